"""TradingEngine._on_websocket_bar_close beside the plain Python handler
(bench/peers/bar_close.py): one bar close for each of 200 symbols of a
TickStreamSource seeded with 300 bars each, a strategy that makes no orders,
the lines written to a null stream (a CRC of what was written is the answer
both must give).

For bench/run.py: `cases()` yields the cases in its convention. Alone:
    PYTHONPATH=build/package /usr/bin/python3 bench/bar_close.py
Goal: at least 1.0x the plain handler (the frame build and the strategy
dominate both).
"""
import contextlib
import os
import sys
import zlib
from datetime import datetime, timedelta, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from peers.bar_close import PlainBarClose  # noqa: E402

from qorvex.data.bar_builder import AggregatedBar  # noqa: E402
from qorvex.data.tick_stream_source import TickStreamSource  # noqa: E402
from qorvex.trader_core.execution.cycle_engine import TradingEngine  # noqa: E402

SYMBOLS = [f"S{k:03d}" for k in range(200)]
BARS = 300
START = datetime(2025, 1, 6, 4, 30, tzinfo=timezone.utc)


class NullStream:
    """Drops what is written, keeping a CRC of it."""

    def __init__(self):
        self.crc = 0

    def write(self, text):
        self.crc = zlib.crc32(text.encode("utf-8", "surrogatepass"), self.crc)
        return len(text)

    def flush(self):
        pass


class NoOrders:
    name = "no-orders"

    def on_data(self, data):
        pass

    def get_orders(self):
        return []

    def clear_orders(self):
        pass


def _data():
    source = TickStreamSource(None, interval_minutes=15, max_bar_history=BARS + 10,
                              websocket_url="ws://127.0.0.1:9/ws/market")
    for n, symbol in enumerate(SYMBOLS):
        records = [{"timestamp": START + timedelta(minutes=15 * i), "open": 100.0 + n + i * 0.01,
                    "high": 101.0 + n, "low": 99.0 + n, "close": 100.5 + n + i * 0.01, "volume": 1000 + i}
                   for i in range(BARS)]
        source.seed_historical_bars(symbol, records)
    closes = [AggregatedBar(symbol, START + timedelta(minutes=15 * BARS), 100.0 + n, 101.25 + n, 99.5, 100.75 + n,
                            123456 + n) for n, symbol in enumerate(SYMBOLS)]
    return source, closes


def _run(handler, closes):
    stream = NullStream()
    with contextlib.redirect_stdout(stream):
        for bar in closes:
            handler._on_websocket_bar_close(bar)
    return stream.crc


def cases():
    source, closes = _data()
    strategy = NoOrders()
    engine = TradingEngine.__new__(TradingEngine)
    engine.service = source
    engine.strategy = strategy
    peer = PlainBarClose(source, strategy)
    yield {
        "name": f"bar closes: {len(SYMBOLS)} symbols x {BARS} seeded bars, a strategy without orders",
        "data": closes,
        "peer": lambda data: _run(peer, data),
        "native": {"_on_websocket_bar_close": lambda data: _run(engine, data)},
        "items": len(closes),
    }


if __name__ == "__main__":
    import run

    for case in cases():
        run.run_case(case, 5)
