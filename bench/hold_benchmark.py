"""The hold benchmark beside its plain Python and pandas version (same result
maps checked): one-minute tables of 10 symbols x 100,000 rows with the
detailed fee model on, and daily tables of 20 symbols x 1,250 days.

Run by `make bench` (bench/run.py), or alone through it:
    PYTHONPATH=build/package /usr/bin/python3 bench/run.py hold_benchmark
"""
import os
import sys
import types

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from peers import hold_benchmark as peer  # noqa: E402
from qorvex.trader_core.backtesting import hold_benchmark  # noqa: E402


def config(detailed):
    return types.SimpleNamespace(
        min_lot=100, liquidate_at_end=True, enable_detailed_fees=detailed, commission_rate=0.15,
        commission_per_share=0.0, commission_pct_notional=0.0015, enable_cdc_transaction_fee=True,
        enable_cdc_custody_fee=True, enable_cgt=True, is_filer=True)


def _stamps(minutes_per_day, days):
    # Weekday sessions from 09:30, one row per minute (or one per day).
    bdays = pd.bdate_range("2020-01-01", periods=days)
    offsets = np.arange(minutes_per_day, dtype="timedelta64[m]") + np.timedelta64(570, "m")
    stamps = (bdays.values[:, None] + offsets[None, :]).ravel()
    return np.datetime_as_string(stamps, unit="s")


def _tables(symbols, rows, minutes_per_day, seed):
    rng = np.random.default_rng(seed)
    days = -(-rows // minutes_per_day)
    texts = _stamps(minutes_per_day, days)[:rows].astype(object)
    data = {}
    for i in range(symbols):
        close = 50.0 * (1 + i) * np.exp(np.cumsum(rng.normal(0.0, 0.001, rows)))
        data[f"SYM{i:02d}"] = pd.DataFrame({
            "datetime": texts,
            "open": close * (1 + rng.normal(0.0, 0.0005, rows)),
            "high": close * 1.001, "low": close * 0.999, "close": close,
            "volume": rng.integers(100, 10_000, rows),
        })
    return data


def cases():
    minute = _tables(10, 100_000, 375, 47)
    daily = _tables(20, 1_250, 1, 48)
    for name, data, detailed, start, end in [
        ("10 symbols x 100,000 one-minute rows, detailed fees", minute, True, "2020-01-01", "2021-12-31"),
        ("20 symbols x 1,250 daily rows", daily, False, "2020-01-01", "2024-12-31"),
    ]:
        symbols = list(data)
        cfg = config(detailed)
        rows = sum(len(df) for df in data.values())
        yield {
            "name": f"compute_hold_benchmark, {name}",
            "data": data,
            "native": {"native": lambda d, s=symbols, a=start, b=end, c=cfg:
                       hold_benchmark.compute_hold_benchmark(d, s, a, b, 10_000_000, c)},
            "peer": lambda d, s=symbols, a=start, b=end, c=cfg: peer.compute_hold_benchmark(d, s, a, b, 10_000_000, c),
            "items": rows,
        }
