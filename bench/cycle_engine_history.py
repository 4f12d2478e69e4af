"""TradingEngine._load_symbol_history beside the plain pandas load of the same rule
(bench/peers/cycle_engine_history.py): 50 symbols of 375 one-minute records each, in
get_intraday's shape (timestamp in epoch ms, price, volume, open, high, low), from an
in-process service. The first load of the day publishes every row; a repeat load over the
same records publishes none. Both give the same frames, published rows and console lines.

For bench/run.py: `cases()` yields the cases in its convention. Alone:
    PYTHONPATH=build/package /usr/bin/python3 bench/cycle_engine_history.py
Goal: at least 3x the pandas load on both.
"""
import os
import random
import sys
from datetime import date, datetime
from zoneinfo import ZoneInfo

import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from peers.cycle_engine_history import PandasHistory, give_load_state  # noqa: E402

from qorvex.data.feed_mode import TradingMode  # noqa: E402
from qorvex.trader_core.execution import cycle_engine as ce  # noqa: E402
from qorvex.trader_core.execution.cycle_engine import EngineConfig, TradingEngine  # noqa: E402

KARACHI = ZoneInfo("Asia/Karachi")
TODAY = date(2025, 1, 6)
UP_TO = datetime(2025, 1, 6, 16, 0, tzinfo=KARACHI)
SYMBOLS = [f"S{k:02d}" for k in range(50)]
MINUTES = 375  # 09:30 to 15:45


class Service:
    def __init__(self, records):
        self.records = records

    def get_intraday(self, symbol, lookback_days=2, *, use_cache=True):
        return self.records[symbol]


class Sink:
    def __init__(self):
        self.intraday = []

    def publish_intraday(self, symbol, rows):
        self.intraday.append((symbol, rows))


def _records():
    rng = random.Random(5)
    start = int(datetime(2025, 1, 6, 9, 30, tzinfo=KARACHI).timestamp() * 1000)
    out = {}
    for symbol in SYMBOLS:
        price = rng.uniform(20, 500)
        rows = []
        for m in range(MINUTES):
            open_ = round(price, 2)
            price = max(1.0, price * (1 + rng.gauss(0, 0.001)))
            close = round(price, 2)
            rows.append({"timestamp": start + m * 60_000, "price": close, "volume": rng.randint(1, 200) * 100,
                         "open": open_, "high": round(max(open_, close) * 1.0005, 2),
                         "low": round(min(open_, close) * 0.9995, 2)})
        out[symbol] = rows
    return out


def _engine(service):
    engine = TradingEngine.__new__(TradingEngine)
    give_load_state(engine, service, config=EngineConfig(), today=TODAY, local_tz=KARACHI, telemetry=Sink())
    engine._trading_mode = TradingMode.WARM_START
    return engine


def _peer(service):
    return PandasHistory(service, today=TODAY, local_tz=KARACHI, telemetry=Sink())


def _load_all(target, lines):
    frames = [target._load_symbol_history(s, up_to=UP_TO, use_cache=False, publish=True) for s in SYMBOLS]
    return frames, target._telemetry.intraday, lines


def _native(make):
    """Loads every symbol on an engine from make(), its console lines collected."""
    def run(data):
        lines = []
        saved, ce.log_line = ce.log_line, lines.append
        try:
            return _load_all(make(data), lines)
        finally:
            ce.log_line = saved
    return run


def _peer_run(make):
    def run(data):
        target = make(data)
        return _load_all(target, target.lines)
    return run


def _repeat(make_target):
    """A target that has loaded every symbol once (its rows seen), fresh sinks per run."""
    prepared = {}

    def make(data):
        if "target" not in prepared:
            prepared["target"] = target = make_target(Service(data))
            saved, ce.log_line = ce.log_line, (lambda text: None)
            try:
                _load_all(target, [])
            finally:
                ce.log_line = saved
        target = prepared["target"]
        target._telemetry = Sink()
        if hasattr(target, "lines"):
            target.lines = []
        return target
    return make


def _same(a, b):
    frames_a, rows_a, lines_a = a
    frames_b, rows_b, lines_b = b
    if rows_a != rows_b or lines_a != lines_b or len(frames_a) != len(frames_b):
        return False
    try:
        for x, y in zip(frames_a, frames_b):
            pd.testing.assert_frame_equal(x, y, check_exact=True)
    except AssertionError:
        return False
    return True


def cases():
    data = _records()
    items = len(SYMBOLS) * MINUTES
    yield {
        "name": f"first load of the day: {len(SYMBOLS)} symbols x {MINUTES} records, every row published",
        "data": data,
        "peer": _peer_run(lambda d: _peer(Service(d))),
        "native": {"_load_symbol_history": _native(lambda d: _engine(Service(d)))},
        "items": items,
        "same": _same,
    }
    yield {
        "name": f"repeat load: {len(SYMBOLS)} symbols x {MINUTES} records, none published",
        "data": data,
        "peer": _peer_run(_repeat(_peer)),
        "native": {"_load_symbol_history": _native(_repeat(_engine))},
        "items": items,
        "same": _same,
    }


if __name__ == "__main__":
    import run

    for case in cases():
        run.run_case(case, 3)
