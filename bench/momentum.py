"""generate_signals of every momentum strategy beside its pandas version
(bench/peers/momentum.py), at 200 rows (the engine's cycle) and at 1,000,000
rows (a backtest). Goal: at least 5x the peer's speed at 200 rows and 2x at
1,000,000 rows. The answers must be the same tables, bit for bit.
"""
import numpy as np
import pandas as pd

from peers import momentum as peer

from qorvex.trader_core.strategies import momentum

CYCLE_ROWS, CYCLE_CALLS = 200, 200
BACKTEST_ROWS = 1_000_000


def bars(rows, seed=7):
    rng = np.random.default_rng(seed)
    close = 100 + np.cumsum(rng.standard_normal(rows) * 0.2)
    spread = np.abs(rng.standard_normal(rows)) * 0.3
    return pd.DataFrame({
        "ts": pd.date_range("2024-01-02 09:30", periods=rows, freq="min"),
        "open": close + rng.standard_normal(rows) * 0.05,
        "high": close + spread,
        "low": close - spread,
        "close": close,
        "volume": rng.integers(0, 5000, rows),
    })


def same_table(ours, theirs):
    try:
        pd.testing.assert_frame_equal(ours, theirs, check_exact=True)
    except AssertionError:
        return False
    for col in ours.columns:
        if ours[col].dtype == np.float64:
            a, b = ours[col].to_numpy(), theirs[col].to_numpy()
            present = ~np.isnan(b)
            if not np.array_equal(a[present].view(np.int64), b[present].view(np.int64)):
                return False
    return True


def _repeated(fn, calls):
    def run(table):
        result = None
        for _ in range(calls):
            result = fn(table)
        return result
    return run


def cases():
    cycle, backtest = bars(CYCLE_ROWS), bars(BACKTEST_ROWS)
    for name in momentum.__all__:
        native = getattr(momentum, name)().generate_signals
        pandas_version = peer.BY_CLASS[name]
        yield {
            "name": f"{name}.generate_signals, {CYCLE_ROWS} rows, {CYCLE_CALLS} calls (goal 5x)",
            "data": cycle,
            "native": {"momentum": _repeated(native, CYCLE_CALLS)},
            "peer": _repeated(pandas_version, CYCLE_CALLS),
            "items": CYCLE_CALLS,
            "same": same_table,
        }
    for name in momentum.__all__:
        yield {
            "name": f"{name}.generate_signals, {BACKTEST_ROWS:,} rows (goal 2x)",
            "data": backtest,
            "native": {"momentum": getattr(momentum, name)().generate_signals},
            "peer": peer.BY_CLASS[name],
            "items": BACKTEST_ROWS,
            "same": same_table,
        }
