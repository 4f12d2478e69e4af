"""Run the local market simulator: python3 -m sim [options] (from the repository root)."""

from __future__ import annotations

import argparse
import asyncio
import signal
import sys

from .market import DEFAULT_SYMBOLS
from .simulator import Simulator


def parse_args(argv):
    p = argparse.ArgumentParser(prog="python3 -m sim", description=(
        "Serve the product backend's paths and the market-data API's paths on one "
        "loopback address, with a random walk per symbol."))
    p.add_argument("--host", default="127.0.0.1", help="address to bind (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=8765, help="port (default 8765; 0 picks a free one)")
    p.add_argument("--symbols", default=",".join(DEFAULT_SYMBOLS),
                   help="comma-separated PSX symbols (default %(default)s)")
    p.add_argument("--rate", type=float, default=4.0, help="tick messages per second on /ws/market (default 4)")
    p.add_argument("--symbols-per-tick", type=int, default=3, help="symbols moved per tick message (default 3)")
    p.add_argument("--speed", type=float, default=1.0,
                   help="clock speed: timestamps advance this many times faster than real time (default 1)")
    p.add_argument("--hb-interval", type=float, default=5.0, help="seconds between hb messages (0: none)")
    p.add_argument("--ping-interval", type=float, default=20.0, help="seconds between ping messages (0: none)")
    p.add_argument("--seed", type=int, default=7, help="random seed of the walk (default 7)")
    p.add_argument("--token", default=None,
                   help="accept only this token on the streams (default: accept every client)")
    p.add_argument("--duration", type=float, default=None, help="stop after this many seconds")
    args = p.parse_args(argv)
    symbols = [s.strip().upper() for s in args.symbols.split(",") if s.strip()]
    if not symbols:
        p.error("--symbols names no symbol")
    if args.rate <= 0:
        p.error("--rate must be positive")
    if args.speed <= 0:
        p.error("--speed must be positive")
    args.symbol_list = symbols
    return args


async def serve(args) -> None:
    sim = Simulator(args.symbol_list, seed=args.seed, speed=args.speed, rate=args.rate,
                    symbols_per_tick=args.symbols_per_tick, hb_interval=args.hb_interval,
                    ping_interval=args.ping_interval, token=args.token, host=args.host, port=args.port)
    await sim.server.start()
    print(f"listening on {sim.url}", flush=True)
    print(f"  backend (QORVEX_BACKEND_URL):        {sim.url}", flush=True)
    print(f"  market stream:                       {sim.ws_url}/ws/market", flush=True)
    print(f"  market-data API (TICKVANE_BASE_URL): {sim.url}", flush=True)
    print(f"  {len(args.symbol_list)} symbols, {args.rate:g} tick messages/s, clock x{args.speed:g}; "
          "Ctrl-C stops", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    try:
        await asyncio.wait_for(stop.wait(), args.duration)
    except asyncio.TimeoutError:
        pass
    finally:
        await sim.server.close()
    print("simulator stopped", flush=True)


def main(argv=None) -> int:
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        asyncio.run(serve(args))
    except OSError as exc:
        print(f"simulator: cannot serve on {args.host}:{args.port}: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
