"""TradingEngine._summarize_batch beside the plain pandas summary of the same rule
(bench/peers/cycle_engine_decisions.py): 50 symbols with intraday frames of 375
one-minute records each (`ts` in UTC, float `price` and `volume`, the frame of the
history load), each summarised twice, as two cycles would: the first time against
its first and last prices, the second against the VWAP the first left. Both give the
same summaries and the same memory of VWAPs.

For bench/run.py: `cases()` yields the cases in its convention. Alone:
    PYTHONPATH=build/package /usr/bin/python3 bench/cycle_engine_decisions.py
Goal: at least 5x the pandas summary.
"""
import os
import sys
from datetime import datetime, timedelta
from zoneinfo import ZoneInfo

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from peers.cycle_engine_decisions import PandasSummaries  # noqa: E402

from qorvex.trader_core.execution.cycle_engine import EngineConfig, TradingEngine  # noqa: E402

KARACHI = ZoneInfo("Asia/Karachi")
SESSION_START = datetime(2025, 1, 6, 9, 30, tzinfo=KARACHI)
CYCLE_ENDS = [datetime(2025, 1, 6, 15, 30, tzinfo=KARACHI), datetime(2025, 1, 6, 15, 45, tzinfo=KARACHI)]
SYMBOLS = [f"S{k:02d}" for k in range(50)]
MINUTES = 375  # 09:30 to 15:45


def _frames():
    rng = np.random.default_rng(5)
    ts = pd.date_range("2025-01-06 04:30", periods=MINUTES, freq="min", tz="UTC")
    out = {}
    for symbol in SYMBOLS:
        price = np.round(rng.uniform(20, 500) * np.cumprod(1 + rng.normal(0, 0.001, MINUTES)), 2)
        volume = (rng.integers(1, 200, MINUTES) * 100).astype(float)
        out[symbol] = pd.DataFrame({"ts": ts, "price": price, "volume": volume, "open": price,
                                    "high": price * 1.0005, "low": price * 0.9995})
    return out


def _engine():
    engine = TradingEngine.__new__(TradingEngine)
    engine.config = EngineConfig()
    engine._last_vwap = {}
    return engine


def _summarize_all(target, frames):
    summaries = [target._summarize_batch(symbol, frames[symbol], SESSION_START, cycle_end)
                 for cycle_end in CYCLE_ENDS for symbol in SYMBOLS]
    return summaries, dict(target._last_vwap)


def cases():
    frames = _frames()
    yield {
        "name": f"batch summaries: {len(SYMBOLS)} symbols x {MINUTES} records, {len(CYCLE_ENDS)} cycles",
        "data": frames,
        "peer": lambda data: _summarize_all(PandasSummaries(), data),
        "native": {"_summarize_batch": lambda data: _summarize_all(_engine(), data)},
        "items": len(SYMBOLS) * len(CYCLE_ENDS),
    }


if __name__ == "__main__":
    import run

    for case in cases():
        run.run_case(case, 5)
