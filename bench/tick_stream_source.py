"""The live tick source and its bar builder beside plain Python versions of the
same rules (bench/peers/).

1. BarBuilder.add_tick alone: 200,000 ticks of 200 symbols, one-minute bars,
   a tick of each symbol every 4 s; both must close the same bars.
2. Ticks through TickStreamSource into closed bars: a loopback server in a
   process of its own pushes 1,200 "market_ticks" messages of 200 symbols each,
   one second of market time apart; a bar-close callback counts the bars, and
   the run ends with the last message. Both sides must close the same bars.

For bench/run.py: `cases()` yields the cases in its convention. Alone:
    PYTHONPATH=build/package /usr/bin/python3 bench/tick_stream_source.py
Goal: at least 10x the plain versions' ticks per second on both.
"""
import asyncio
import atexit
import os
import random
import subprocess
import sys
import time
from datetime import datetime, timedelta, timezone

import pandas  # noqa: F401  (before bench/ shadows stdlib names on the path)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.append(os.path.dirname(HERE))  # the repository root, after the package

from bench.peers import bar_builder as peer_bars  # noqa: E402
from bench.peers import tick_stream_source as peer_source  # noqa: E402

from qorvex.data import bar_builder as native_bars  # noqa: E402
from qorvex.data.tick_stream_source import TickStreamSource  # noqa: E402

TICKS = 200_000
SYMBOLS = 200
MESSAGES = 1200
STREAM_SYMBOLS = 200

_server = None


def _start_server():
    global _server
    if _server is None:
        proc = subprocess.Popen([sys.executable, os.path.join(HERE, "_tick_source_server.py"),
                                 "--messages", str(MESSAGES), "--symbols", str(STREAM_SYMBOLS)],
                                stdout=subprocess.PIPE, text=True)
        line = proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "port":
            proc.kill()
            raise RuntimeError("the benchmark stream server did not start")
        atexit.register(proc.kill)
        _server = (proc, int(line[1]))
    return _server[1]


def _bar_key(bar):
    return (bar.symbol, bar.timestamp, bar.open, bar.high, bar.low, bar.close, bar.volume, bar.trades)


def _tick_data():
    rng = random.Random(3)
    start = datetime(2025, 1, 6, 4, 30, tzinfo=timezone.utc)
    names = [f"S{i:03d}" for i in range(SYMBOLS)]
    rows = [(names[i % SYMBOLS], round(rng.uniform(20, 400), 2), rng.randint(1, 5000),
             start + timedelta(milliseconds=20 * i)) for i in range(TICKS)]
    return {"native": [native_bars.TickData(*r) for r in rows], "peer": [peer_bars.TickData(*r) for r in rows]}


def _add_ticks(module, side):
    def run(data):
        builder = module.BarBuilder(1)
        return [_bar_key(b) for b in filter(None, map(builder.add_tick, data[side]))]
    return run


def _through_source(make):
    last_start = datetime.fromtimestamp(1_736_137_800 + (MESSAGES - 1) // 60 * 60, timezone.utc)
    last_trades = MESSAGES - (MESSAGES - 1) // 60 * 60
    last_symbol = f"S{STREAM_SYMBOLS - 1:03d}"

    def run(port):
        async def main():
            src = make(f"ws://127.0.0.1:{port}/ws/market")
            bars = []
            src.on_bar_close(bars.append)
            await src.start()
            # the run ends when the last message's last tick is in
            while (src._aggregator.get_current_bar(last_symbol) or {}).get("trades") != last_trades or \
                    src._aggregator.get_current_bar(last_symbol)["ts"] != last_start:
                await asyncio.sleep(0.001)
            await src.stop()
            return sorted(_bar_key(b) for b in bars)
        return asyncio.run(main())
    return run


def cases():
    yield {
        "name": f"BarBuilder.add_tick, {TICKS:,} ticks of {SYMBOLS} symbols, one-minute bars",
        "data": _tick_data(),
        "native": {"BarBuilder": _add_ticks(native_bars, "native")},
        "peer": _add_ticks(peer_bars, "peer"),
        "items": TICKS,
    }
    port = _start_server()
    yield {
        "name": f"market_ticks through TickStreamSource into bars, {MESSAGES:,} messages of {STREAM_SYMBOLS} symbols",
        "data": port,
        "native": {"TickStreamSource": _through_source(
            lambda url: TickStreamSource(interval_minutes=1, websocket_url=url))},
        "peer": _through_source(lambda url: peer_source.TickStreamSource(url, interval_minutes=1)),
        "items": MESSAGES * STREAM_SYMBOLS,
    }


def main():
    for case in cases():
        results = {}
        for label, fn in [("python (plain)", case["peer"])] + list(case["native"].items()):
            best = None
            for _ in range(3):
                start = time.perf_counter()
                answer = fn(case["data"])
                seconds = time.perf_counter() - start
                best = seconds if best is None else min(best, seconds)
            results[label] = (best, answer)
            print(f"{case['name']}: {label:<18} {case['items'] / best:12,.0f} ticks/s")
        (p_time, p_answer), (n_time, n_answer) = results.values()
        verdict = "same answer" if p_answer == n_answer else "MISMATCH"
        print(f"ratio {p_time / n_time:.2f}x (goal >= 10x)  [{verdict}]")


if __name__ == "__main__":
    main()
