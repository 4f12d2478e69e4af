"""The in-bar fill rules and the volume cap beside their plain-Python versions.

Each case calls one function once per item over 1,000,000 items (one minute
row and open order each), from a Python loop as callers do, and checks that
both give the same answers.
Run by `make bench` (bench/run.py), or alone through the same runner:
    PYTHONPATH=build/package /usr/bin/python3 bench/inbar_rules.py [--build build]
"""
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from peers import inbar_rules as peer  # noqa: E402
from qorvex.trader_core.backtesting import inbar  # noqa: E402

ITEMS = 1_000_000


def _bars(rng):
    """Minute bars around 100 (open, high, low) and order levels near them."""
    opens, highs, lows, levels, limits = [], [], [], [], []
    for _ in range(ITEMS):
        o = round(rng.uniform(95.0, 105.0), 2)
        opens.append(o)
        highs.append(round(o + rng.uniform(0.0, 2.0), 2))
        lows.append(round(o - rng.uniform(0.0, 2.0), 2))
        level = round(o + rng.uniform(-2.5, 2.5), 2)
        levels.append(level)
        limits.append(round(level + rng.uniform(-1.0, 1.0), 2))
    return {"open": opens, "high": highs, "low": lows, "level": levels, "limit": limits}


# The loops run in C (map), the same for both sides, so that what is timed is
# the call itself rather than the interpreter's loop around it.
def _three(fn, extreme):
    return lambda data: list(map(fn, data["open"], data[extreme], data["level"]))


def _four(fn, extreme):
    return lambda data: list(map(fn, data["open"], data[extreme], data["level"], data["limit"]))


def _cap(fn):
    return lambda data: list(map(fn, data["qtys"], data["volumes"], data["caps"], data["rates"]))


def cases():
    rng = random.Random(2026)
    data = _bars(rng)
    data["qtys"] = [rng.choice((100, 500, 1000, 5000)) for _ in range(ITEMS)]
    data["volumes"] = [rng.choice((None, float("nan"), 0.0, float(rng.randint(1, 20_000)))) for _ in range(ITEMS)]
    data["caps"] = [rng.random() < 0.9 for _ in range(ITEMS)]
    data["rates"] = [0.1] * ITEMS
    rows = [
        ("_limit_buy_fill", _three, "low"),
        ("_limit_sell_fill", _three, "high"),
        ("_stop_market_sell_fill", _three, "low"),
        ("_stop_limit_sell_fill", _four, "low"),
        ("_stop_limit_buy_fill", _four, "high"),
    ]
    for name, loop, extreme in rows:
        yield {
            "name": f"{name}, per item over {ITEMS:,} items",
            "data": data,
            "native": {"native (fast call)": loop(getattr(inbar, name), extreme)},
            "peer": loop(getattr(peer, name), extreme),
            "items": ITEMS,
        }
    yield {
        "name": f"apply_volume_cap, per item over {ITEMS:,} items",
        "data": data,
        "native": {"native (fast call)": _cap(inbar.apply_volume_cap)},
        "peer": _cap(peer.apply_volume_cap),
        "items": ITEMS,
    }


if __name__ == "__main__":
    import run  # the runner of `make bench`, for this file alone

    sys.exit(run.main(["inbar_rules", *sys.argv[1:]]))
