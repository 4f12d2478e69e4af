"""Number rules and the fast call entry against plain Python."""
import math
import os
import random
import struct
import sys

sys.path.append(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # the repository root, after the package

from bench.peers import number_text as peer  # noqa: E402

from qorvex import _native  # noqa: E402
from qorvex import _native_testing  # noqa: E402

N = 1_000_000


def _doubles(n, seed=7):
    """Prices, wide magnitudes, subnormals and raw bit patterns."""
    rng = random.Random(seed)
    out = []
    while len(out) < n:
        out.append(round(rng.uniform(0.5, 5000.0), 2))
        out.append(rng.uniform(-1.0, 1.0) * 10.0 ** rng.randint(-30, 30))
        x = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
        out.append(0.0 if math.isnan(x) else x)
        out.append(rng.randint(-(10**9), 10**9) / 100.0)
    return out[:n]


def cases():
    values = _doubles(N)
    yield {
        "name": f"float repr of {N:,} doubles",
        "data": values,
        "native": {"_native._float_repr_list": _native._float_repr_list},
        "peer": peer.float_reprs,
        "items": N,
    }

    rng = random.Random(11)
    xs = [rng.uniform(1.0, 1000.0) for _ in range(N)]
    ys = [rng.uniform(0.99, 1.01) for _ in range(N)]
    yield {
        "name": f"two-float product per call, {N:,} calls (list(map(f, xs, ys)))",
        "data": (xs, ys),
        "native": {
            "fast call": lambda d: list(map(_native_testing._fast_mul, *d)),
            "pybind11 binding": lambda d: list(map(_native_testing._pybind_mul, *d)),
        },
        "peer": peer.products,
        "items": N,
    }

    prices = [x * 0.9995 for x in xs]
    twos = [2] * N
    yield {
        "name": f"round(x, 2) per call, {N:,} calls",
        "data": (prices, twos),
        "native": {"_native._round": lambda d: list(map(_native._round, *d))},
        "peer": peer.rounded,
        "items": N,
    }

    money = [x * 1000.0 for x in xs[: N // 10]]
    yield {
        "name": f"format(x, ',.2f') of {len(money):,} amounts",
        "data": money,
        "native": {"_native._format": lambda d: [_native._format(x, ",.2f") for x in d]},
        "peer": peer.money_texts,
        "items": len(money),
    }
