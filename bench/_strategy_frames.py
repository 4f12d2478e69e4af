"""Shared by the strategy benchmarks: the bar tables, the bit-for-bit
comparison of two result tables, and repeated calls."""
import numpy as np
import pandas as pd

CYCLE_ROWS, CYCLE_CALLS = 200, 200
BACKTEST_ROWS = 1_000_000


def bars(rows, seed=7, step=0.2, volume=(0, 5000)):
    rng = np.random.default_rng(seed)
    close = 100 + np.cumsum(rng.standard_normal(rows) * step)
    spread = np.abs(rng.standard_normal(rows)) * 0.3
    return pd.DataFrame({
        "ts": pd.date_range("2024-01-02 09:30", periods=rows, freq="min"),
        "open": close + rng.standard_normal(rows) * 0.05,
        "high": close + spread,
        "low": close - spread,
        "close": close,
        "volume": rng.integers(volume[0], volume[1], rows),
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


def repeated(fn, calls):
    def run(table):
        result = None
        for _ in range(calls):
            result = fn(table)
        return result
    return run


def strategy_cases(classes, peers, cycle, backtest):
    """A case per class at the cycle's size (many calls) and at a backtest's."""
    for name, cls in classes:
        yield {
            "name": f"{name}.generate_signals, {CYCLE_ROWS} rows, {CYCLE_CALLS} calls (goal 5x)",
            "data": cycle,
            "native": {name: repeated(cls().generate_signals, CYCLE_CALLS)},
            "peer": repeated(peers[name], CYCLE_CALLS),
            "items": CYCLE_CALLS,
            "same": same_table,
        }
    for name, cls in classes:
        yield {
            "name": f"{name}.generate_signals, {BACKTEST_ROWS:,} rows (goal 2x)",
            "data": backtest,
            "native": {name: cls().generate_signals},
            "peer": peers[name],
            "items": BACKTEST_ROWS,
            "same": same_table,
        }
