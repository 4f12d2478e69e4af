"""The risk ratios beside their plain-Python versions on statistics.mean and
statistics.stdev (the exact peer): Sharpe, Sortino and volatility of 250 and
of 100,000 daily returns, same answers checked.

Run by `make bench` (bench/run.py), or alone through it:
    PYTHONPATH=build/package /usr/bin/python3 bench/run.py risk
"""
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from peers import risk as peer  # noqa: E402
from qorvex.trader_core.utils import risk  # noqa: E402


def _returns(rng, n):
    # Daily returns around 0.05 % with 1.2 % deviation, some exact zeros.
    return [0.0 if rng.random() < 0.02 else rng.gauss(0.0005, 0.012) for _ in range(n)]


def _same(a, b):
    return a == b or (a != a and b != b)


def cases():
    rng = random.Random(46)
    for n in (250, 100_000):
        data = _returns(rng, n)
        # Several calls per timed round at the short length, so that the
        # timer's own resolution does not count.
        repeat = 200 if n == 250 else 1
        for name in ("calculate_sharpe_ratio", "calculate_sortino_ratio", "calculate_volatility"):
            native, python = getattr(risk, name), getattr(peer, name)
            yield {
                "name": f"{name}, {n:,} returns" + (f" ({repeat} calls)" if repeat > 1 else ""),
                "data": data,
                "native": {"native": lambda d, f=native, k=repeat: [f(d) for _ in range(k)]},
                "peer": lambda d, f=python, k=repeat: [f(d) for _ in range(k)],
                "items": n * repeat,
                "same": lambda a, b: all(_same(x, y) for x, y in zip(a, b)) and len(a) == len(b),
            }
