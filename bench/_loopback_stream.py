"""What the benchmarks' loopback market streams share: each runs as a process
of its own (so that its sending does not share the reader's interpreter),
prints "port N" once it listens on 127.0.0.1, then writes its frames to every
connection and keeps the connection open until the client closes it.

No compression is negotiated, so every client reads the same plain frames. The
frames are encoded once and written to the socket directly, so the server's
own framing never limits what a client can read.
"""
import argparse
import asyncio
import struct

import websockets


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


async def serve(texts):
    stream = b"".join(encoded(text) for text in texts)

    async def handler(ws, path=None):
        ws.transport.write(stream)
        await ws.wait_closed()

    async with websockets.serve(handler, "127.0.0.1", 0, compression=None, max_queue=None) as server:
        print(f"port {server.sockets[0].getsockname()[1]}", flush=True)
        await asyncio.Future()


def main(frames, messages, symbols):
    """Serves frames(symbols, messages) with both counts as options
    (--messages, --symbols) defaulting to the given ones."""
    p = argparse.ArgumentParser()
    p.add_argument("--messages", type=int, default=messages)
    p.add_argument("--symbols", type=int, default=symbols)
    args = p.parse_args()
    try:
        asyncio.run(serve(frames(args.symbols, args.messages)))
    except KeyboardInterrupt:
        pass
