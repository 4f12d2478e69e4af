"""The four session-anchored intraday strategies beside plain pandas versions of
the same rules (bench/peers/intraday.py): the full-range form on 1,000,000
one-minute rows, and the per-bar form on a 200-row window.

For bench/run.py: `cases()` yields the cases in its convention. Alone:
    PYTHONPATH=build/package /usr/bin/python3 bench/intraday.py
Goals: at least 5x the peer at 200 rows and 2x at 1,000,000 rows.
"""
import os
import sys

import numpy as np
import pandas as pd

sys.path.append(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # the repository root, after the package

from bench.peers import intraday as peer  # noqa: E402

from qorvex.trader_core.strategies import intraday  # noqa: E402

ROWS = 1_000_000
PER_BAR_CALLS = 500
SESSION = pd.timedelta_range("09:30:00", "15:30:00", freq="1min")  # 361 bars a day


def bar_table(rows=ROWS, seed=1):
    """One-minute bars of whole sessions on weekdays, aware exchange times."""
    days = pd.bdate_range("2012-01-02", periods=rows // len(SESSION) + 1)
    ts = (days.values[:, None] + SESSION.values[None, :]).ravel()[:rows]
    rng = np.random.default_rng(seed)
    close = 100 * np.exp(np.cumsum(rng.normal(0, 0.0012, rows)))
    opens = np.concatenate([[close[0]], close[:-1]])
    day_start = np.flatnonzero(np.diff(ts.astype("datetime64[D]").astype(np.int64), prepend=-1) != 0)
    opens[day_start] *= 1 + rng.choice([-0.02, 0.0, 0.0, 0.018], len(day_start))
    spread = np.abs(rng.normal(0, 0.05, rows))
    return pd.DataFrame({
        "ts": pd.DatetimeIndex(ts).tz_localize("Asia/Karachi"),
        "open": opens,
        "high": np.maximum(opens, close) + spread,
        "low": np.minimum(opens, close) - spread,
        "close": close,
        "volume": rng.integers(0, 5_000, rows).astype(float),
    })


def _same_table(ours, theirs):
    if not ours["signal"].equals(theirs["signal"]):
        return False
    if "vwap" in theirs:
        return bool(np.allclose(ours["vwap"], theirs["vwap"], rtol=1e-12, equal_nan=True))
    return True


def _full(strategy):
    return lambda df: strategy.generate_signals(df)


def _per_bar(strategy):
    def run(window):
        answer = None
        for _ in range(PER_BAR_CALLS):
            answer = strategy.generate_signal("OGDC", window)
        return answer
    return run


def _window_ending(df, hhmm, day_index=40):
    """200 rows ending at `hhmm` (or at a day's first bar) of a day."""
    dates = df["ts"].dt.date
    day = dates.unique()[day_index]
    rows = np.flatnonzero((dates == day).to_numpy())
    end = rows[0] if hhmm is None else rows[0] + int((pd.Timedelta(hhmm + ":00") - SESSION[0]) / pd.Timedelta("1min"))
    return df.iloc[end - 199:end + 1]


def cases():
    df = bar_table()
    small = df.iloc[:30_000]
    strategies = [
        (intraday.OpeningRangeBreakoutStrategy(), "14:30"),
        (intraday.GapStrategy(), None),
        (intraday.VWAPIntradayStrategy(), "14:30"),
        (intraday.TimeOfDayMomentumStrategy(), "14:30"),
    ]
    for strategy, ends in strategies:
        name = type(strategy).__name__
        theirs = peer.PEERS[name]()
        yield {
            "name": f"{name}.generate_signals, {len(df):,} one-minute rows",
            "data": df,
            "native": {"native": _full(strategy)},
            "peer": _full(theirs),
            "items": len(df),
            "same": _same_table,
        }
        window = _window_ending(small, ends)
        yield {
            "name": f"{name}.generate_signal, a {len(window)}-row window",
            "data": window,
            "native": {"native": _per_bar(strategy)},
            "peer": _per_bar(theirs),
            "items": PER_BAR_CALLS,
        }


def main():
    import run  # the runner, beside this file

    for case in cases():
        run.run_case(case, rounds=1)


if __name__ == "__main__":
    main()
