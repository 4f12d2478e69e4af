"""A paper session through the SDK facade: a strategy file, three symbols, a local session.

    python3 examples/paper_demo.py --seconds 40

The session needs no credential or address: it is local (user "local-user"), its market data
comes from the backend stream of the settings' address (QORVEX_BACKEND_URL; `make demo` points
it at the local market simulator). It is stopped after --seconds (DEMO_SECONDS) by
trader.stop(), or by Ctrl-C. --clock-speed (DEMO_CLOCK_SPEED) says how many times faster than
real time this process's clock runs, so that --seconds stays real seconds on a fast clock.
"""

import argparse
import asyncio
import os
from pathlib import Path

from qorvex import Trader

HERE = Path(__file__).resolve().parent


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=float(os.environ.get("DEMO_SECONDS", 40)),
                        help="real seconds before the session is stopped (default: DEMO_SECONDS or 40)")
    parser.add_argument("--clock-speed", type=float, default=float(os.environ.get("DEMO_CLOCK_SPEED", 1)),
                        help="how much faster than real time this process's clock runs (default 1)")
    parser.add_argument("--symbols", default="OGDC,HBL,LUCK", help="comma-separated symbols (default OGDC,HBL,LUCK)")
    args = parser.parse_args()

    symbols = [s.strip() for s in args.symbols.split(",") if s.strip()]
    trader = Trader(str(HERE / "strategies" / "crossover.py"), symbols, cycle_minutes=15, initial_cash=1_000_000.0)

    async def session():
        # trader.stop() on the session's own loop, after the given real seconds
        asyncio.get_running_loop().call_later(args.seconds * args.clock_speed, trader.stop)
        await trader.start_paper_sim(log_dir="logs")

    try:
        asyncio.run(session())
    except KeyboardInterrupt:  # the session has cleaned up by now
        print("Stopped by Ctrl-C.")


if __name__ == "__main__":
    main()
