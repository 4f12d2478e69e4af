#!/usr/bin/env python3
"""A loopback market stream for the stream client benchmark (see
_loopback_stream.py).

    python3 bench/_stream_server.py --messages 2000 --symbols 50

pushes to every connection `--messages` "market_ticks" messages of `--symbols`
symbols each, as fast as the client takes them.
"""
import json
import random

from _loopback_stream import main


def frames(symbols, count, seed=11):
    rnd = random.Random(seed)
    names = [f"SYM{i:02d}" for i in range(symbols)]
    prices = {s: rnd.uniform(20, 400) for s in names}
    out = []
    for n in range(count):
        ticks = {}
        for s in names:
            p = round(prices[s] * (1 + rnd.uniform(-0.002, 0.002)), 2)
            prices[s] = p
            quoted = n % 2 == 0
            ticks[s] = {
                "symbol": s, "last": p, "change": round(p * 0.01, 2), "change_percent": 1.01,
                "volume": rnd.randint(1000, 900000), "trades": rnd.randint(1, 5000),
                "high": round(p * 1.01, 2), "low": round(p * 0.99, 2),
                "bid": round(p - 0.05, 2) if quoted else 0, "ask": round(p + 0.05, 2) if quoted else 0,
                "bid_volume": rnd.randint(100, 9000), "ask_volume": rnd.randint(100, 9000),
                "market_state": "OPN", "timestamp_ms": 1_700_000_000_000 + n,
            }
        out.append(json.dumps({"type": "market_ticks", "ticks": ticks}))
    return out


if __name__ == "__main__":
    main(frames, messages=2000, symbols=50)
