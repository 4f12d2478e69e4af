#!/usr/bin/env python3
"""A loopback market stream for the tick source benchmark (see
_loopback_stream.py).

    python3 bench/_tick_source_server.py --messages 1200 --symbols 200

writes to every connection `--messages` "market_ticks" messages of `--symbols`
symbols each, one second of market time apart (so one-minute bars close every
60 messages).
"""
import json
import random

from _loopback_stream import main

START_MS = 1_736_137_800_000  # 2025-01-06 04:30:00 UTC


def frames(symbols, count, seed=7):
    rnd = random.Random(seed)
    names = [f"S{i:03d}" for i in range(symbols)]
    prices = {s: rnd.uniform(20, 400) for s in names}
    out = []
    for n in range(count):
        ticks = {}
        for s in names:
            p = round(prices[s] * (1 + rnd.uniform(-0.002, 0.002)), 2)
            prices[s] = p
            ticks[s] = {"symbol": s, "last": p, "volume": rnd.randint(1, 5000), "high": round(p * 1.01, 2),
                        "low": round(p * 0.99, 2), "bid": round(p - 0.05, 2) if n % 2 else 0,
                        "ask": round(p + 0.05, 2) if n % 2 else 0, "timestamp_ms": START_MS + n * 1000}
        out.append(json.dumps({"type": "market_ticks", "ticks": ticks}))
    return out


if __name__ == "__main__":
    main(frames, messages=1200, symbols=200)
