"""The per-item quote and fee helpers beside their plain-Python versions.

Each case calls one function once per item over 1,000,000 items, from a
Python loop as callers do, and checks that both give the same answers.
Run by `make bench` (bench/run.py), or alone:
    PYTHONPATH=build/package /usr/bin/python3 bench/accounting.py
"""
import os
import random
import sys
from itertools import repeat

sys.path.append(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # the repository root, after the package

from bench.peers import accounting as peer  # noqa: E402
from qorvex.data import quote_spread as qs  # noqa: E402
from qorvex.trader_core.portfolio import fees  # noqa: E402

ITEMS = 1_000_000


def _prices(rng):
    return [rng.choice((rng.randint(1, 500_000) / 100, rng.uniform(0.5, 5000.0))) for _ in range(ITEMS)]


def _quotes(rng):
    # Stream quotes carry both sides; a pool of distinct maps, cycled.
    pool = []
    for _ in range(1000):
        price = rng.randint(100, 500_000) / 100
        pool.append({"symbol": "OGDC", "price": price, "bid": round(price * 0.999, 2), "ask": round(price * 1.001, 2),
                     "volume": rng.randint(1, 10_000)})
    return [pool[i % len(pool)] for i in range(ITEMS)]


# The loops run in C (map), the same for both sides, so that what is timed is
# the call itself rather than the interpreter's loop around it.
def _synthetic(fn):
    return lambda data: list(map(fn, data["prices"]))


def _execution(fn):
    return lambda data: list(map(fn, data["quotes"], data["sides"]))


def _mark(fn):
    return lambda data: list(map(lambda q, n: fn(q, qty=n), data["quotes"], data["qtys"]))


def _commission(fn):
    return lambda data: list(map(fn, data["values"], repeat(0.0015)))


def _cdc(fn):
    return lambda data: list(map(fn, data["values"], data["flags"]))


def _cgt(fn):
    return lambda data: list(map(fn, data["profits"], data["flags"]))


def cases():
    rng = random.Random(2024)
    data = {
        "prices": _prices(rng),
        "quotes": _quotes(rng),
        "sides": [rng.choice(("BUY", "SELL", "buy")) for _ in range(ITEMS)],
        "qtys": [rng.choice((-100, 0, 250, 37.5)) for _ in range(ITEMS)],
        "values": [rng.uniform(1_000.0, 2_000_000.0) for _ in range(ITEMS)],
        "profits": [rng.uniform(-50_000.0, 50_000.0) for _ in range(ITEMS)],
        "flags": [rng.random() < 0.5 for _ in range(ITEMS)],
    }
    rows = [
        ("synthetic_bid_ask_from_last", _synthetic, qs.synthetic_bid_ask_from_last, peer.synthetic_bid_ask_from_last),
        ("mark_execution_price", _execution, qs.mark_execution_price, peer.mark_execution_price),
        ("mark_to_market_price", _mark, qs.mark_to_market_price, peer.mark_to_market_price),
        ("calc_commission", _commission, fees.calc_commission, peer.calc_commission),
        ("calc_cdc_transaction_fee", _cdc, fees.calc_cdc_transaction_fee, peer.calc_cdc_transaction_fee),
        ("calc_cgt", _cgt, fees.calc_cgt, peer.calc_cgt),
    ]
    for name, loop, native, python in rows:
        yield {
            "name": f"{name}, per item over {ITEMS:,} items",
            "data": data,
            "native": {"native (fast call)": loop(native)},
            "peer": loop(python),
            "items": ITEMS,
        }


if __name__ == "__main__":
    import time

    for case in cases():
        start = time.perf_counter()
        py_result = case["peer"](case["data"])
        py_time = time.perf_counter() - start
        for label, fn in case["native"].items():
            start = time.perf_counter()
            result = fn(case["data"])
            native_time = time.perf_counter() - start
            same = "same answer" if result == py_result else "MISMATCH"
            print(f"{case['name']}: python {py_time * 1e9 / ITEMS:.0f} ns, {label} {native_time * 1e9 / ITEMS:.0f} ns,"
                  f" {py_time / native_time:.2f}x [{same}]")
