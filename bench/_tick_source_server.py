#!/usr/bin/env python3
"""A loopback market stream for the tick source benchmark, run as a process of
its own so that its sending does not share the source's interpreter.

    python3 bench/_tick_source_server.py --messages 1200 --symbols 200

prints "port N" once it listens on 127.0.0.1, then writes to every connection
`--messages` "market_ticks" messages of `--symbols` symbols each, one second of
market time apart (so one-minute bars close every 60 messages), and keeps the
connection open until the client closes it. The frames are encoded once and
written to the socket directly, so the server never limits the reader.
"""
import argparse
import asyncio
import json
import random
import struct

import websockets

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


def encoded(text):
    """One unmasked, final text frame (a server's frames are never masked)."""
    data = text.encode("utf-8")
    n = len(data)
    if n < 126:
        head = struct.pack("!BB", 0x81, n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x81, 126, n)
    else:
        head = struct.pack("!BBQ", 0x81, 127, n)
    return head + data


async def serve(args):
    stream = b"".join(encoded(text) for text in frames(args.symbols, args.messages))

    async def handler(ws, path=None):
        ws.transport.write(stream)
        await ws.wait_closed()

    async with websockets.serve(handler, "127.0.0.1", 0, compression=None, max_queue=None) as server:
        print(f"port {server.sockets[0].getsockname()[1]}", flush=True)
        await asyncio.Future()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--messages", type=int, default=1200)
    p.add_argument("--symbols", type=int, default=200)
    asyncio.run(serve(p.parse_args()))


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
