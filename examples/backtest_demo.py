#!/usr/bin/python3
"""Backtest of the example user strategy over local minute history, with fills inside each bar.

    PYTHONPATH=build/package /usr/bin/python3 examples/backtest_demo.py

Starts a private history database with sample rows (scripts/history-db), runs
`Trader.run_backtest` on examples/strategies/crossover.py with
`inbar_fill_resolution` on, prints the strategy's figures beside the
buy-and-hold benchmark's, and stops the database.
"""

import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
HISTORY_DB = os.path.join(ROOT, "scripts", "history-db")
SYMBOLS = ["OGDC", "HBL", "LUCK"]

FIGURES = [("final_equity", "final equity", "{:,.2f}"), ("total_return_pct", "return %", "{:+.2f}"),
           ("sharpe_ratio", "Sharpe", "{}"), ("max_drawdown_pct", "max drawdown %", "{}"),
           ("volatility_pct", "volatility %", "{}"), ("cagr_pct", "CAGR %", "{}"),
           ("trades_count", "trades", "{}")]


def show(value, spec):
    return "-" if value is None else spec.format(value)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--strategy", default=os.path.join(HERE, "strategies", "crossover.py"))
    parser.add_argument("--interval", default="1h")
    parser.add_argument("--start", default="2026-01-05")
    parser.add_argument("--end", default="2026-01-30")
    args = parser.parse_args(argv)

    # A folder of its own (the database server runs as another user when this runs as root, so it is
    # not nested in a private temporary folder).
    folder = os.path.join(tempfile.gettempdir(), f"qorvex-backtest-demo-{os.getuid()}-{os.getpid()}")
    command = [sys.executable, HISTORY_DB]
    where = ["--folder", folder]
    dsn = subprocess.run(command + ["start", *where, "--symbols", ",".join(SYMBOLS), "--start", args.start],
                         check=True, capture_output=True, text=True).stdout.strip()
    try:
        os.environ["QORVEX_HISTORY_DSN"] = dsn
        from qorvex import Trader

        trader = Trader(args.strategy, SYMBOLS)
        result = trader.run_backtest(
            start=args.start, end=args.end, api_token="local-demo", interval=args.interval,
            inbar_fill_resolution=True, stop_loss_pct=1.5, take_profit_pct=2.5, position_notional=250000.0,
            enable_detailed_fees=True,
            progress_callback=lambda percent, text: print(f"  {percent:3d}% {text}"))
    finally:
        subprocess.run(command + ["stop", *where], check=False)

    bench = result["hold_benchmark"]
    print(f"\n{', '.join(result['symbols'])} from {result['start']} to {result['end']}, {result['interval']} bars,"
          f" minute fills {'on' if result['inbar_fill_resolution'] else 'off'}")
    print(f"{'':16}{'strategy':>16}{'buy and hold':>16}")
    for key, label, spec in FIGURES:
        print(f"{label:16}{show(result[key], spec):>16}{show(bench[key], spec):>16}")
    print(f"{'fees':16}{result['fee_summary']['total_fees']:>16,.2f}{bench['fee_summary']['total_fees']:>16,.2f}")
    kinds = {}
    for trade in result["trades"]:
        kinds[trade["kind"]] = kinds.get(trade["kind"], 0) + 1
    print("fills by kind: " + ", ".join(f"{kind} {count}" for kind, count in sorted(kinds.items())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
