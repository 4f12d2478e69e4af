#!/usr/bin/env python3
"""A loopback market stream for the stream client benchmark, run as a process of
its own so that its sending does not share the client's interpreter.

    python3 bench/_stream_server.py --messages 2000 --symbols 50

prints "port N" once it listens on 127.0.0.1, then pushes to every connection
`--messages` "market_ticks" messages of `--symbols` symbols each, as fast as the
client takes them, and keeps the connection open until the client closes it.
No compression is negotiated, so every client reads the same plain frames. The
frames are encoded once and written to the socket directly, so the server's
own framing never limits what a client can read.
"""
import argparse
import asyncio
import json
import random
import struct

import websockets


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


def encoded(text):
    """One unmasked, final text frame (a server's frame is never masked)."""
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
        port = server.sockets[0].getsockname()[1]
        print(f"port {port}", flush=True)
        await asyncio.Future()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--messages", type=int, default=2000)
    p.add_argument("--symbols", type=int, default=50)
    asyncio.run(serve(p.parse_args()))


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
