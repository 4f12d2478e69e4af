"""Plain pandas versions of the four session-anchored intraday strategies.

One step after another, as the native classes compute them: the same
per-bar forms (last 1000 rows, today's rows, arrays) and full-range forms (a
copy, a loop over the days in ascending date order, marks set by row label). Used as the benchmark peer and
as the tests' oracle.
"""
from datetime import time

import numpy as np
import pandas as pd

WINDOW = 1000


def _window(df):
    return df.iloc[-WINDOW:] if len(df) > WINDOW else df


def _today(win):
    dates = win["ts"].dt.date.to_numpy()
    return win[dates == dates[-1]]


def _minutes(ts):
    return (ts.dt.hour * 60 + ts.dt.minute).to_numpy()


def _time_of_day(text):
    t = time.fromisoformat(text)
    return t, t.hour * 60 + t.minute


def _require_ts(df, name):
    if "ts" not in df.columns:
        raise ValueError(f"{name} requires a 'ts' column")


def _marked_copy(df, name):
    """The full-range form's copy: `signal` 0 everywhere and the `_date` column."""
    _require_ts(df, name)
    out = df.copy()
    out["signal"] = 0
    out["_date"] = out["ts"].dt.date
    return out


def truncate_to_recent_sessions(df, sessions=2):
    if len(df) == 0:
        return df
    tail = max(sessions * 400, 1000)
    win = df.iloc[-tail:] if len(df) > tail else df
    dates = win["ts"].dt.date
    distinct = list(pd.unique(dates))
    if len(distinct) <= sessions:
        return win
    cutoff = distinct[-sessions]
    return win[dates >= cutoff]


class OpeningRangeBreakout:
    name = "OpeningRangeBreakoutStrategy"

    def __init__(self, range_minutes=30, direction="both", session_end_time="15:25"):
        self.range_minutes = range_minutes
        self.direction = direction
        self._end_t, self._end_minute = _time_of_day(session_end_time)

    def generate_signal(self, symbol, df):
        _require_ts(df, self.name)
        if len(df) == 0:
            return "HOLD"
        today = _today(_window(df))
        if len(today) < 2:
            return "HOLD"
        mod = _minutes(today["ts"])
        high = today["high"].to_numpy(float)
        low = today["low"].to_numpy(float)
        close = today["close"].to_numpy(float)
        range_end = mod[0] + self.range_minutes
        if mod[-1] >= self._end_minute:
            first = int(np.argmax(mod >= self._end_minute))
            if first == len(mod) - 1:
                return "BUY" if self.direction == "short" else "SELL"
            return "HOLD"
        if mod[-1] < range_end:
            return "HOLD"
        in_range = mod < range_end
        if not in_range.any():
            return "HOLD"
        or_high, or_low = high[in_range].max(), low[in_range].min()
        post = close[~in_range]
        if len(post) < 2:
            return "HOLD"
        prev, cur = post[-2], post[-1]
        if self.direction in ("long", "both") and prev <= or_high < cur:
            return "BUY"
        if self.direction in ("short", "both") and prev >= or_low > cur:
            return "SELL"
        return "HOLD"

    def generate_signals(self, df):
        out = _marked_copy(df, self.name)
        for _, day in out.groupby("_date", sort=True):
            range_end = day["ts"].iloc[0] + pd.Timedelta(minutes=self.range_minutes)
            in_range = (day["ts"] < range_end).to_numpy()
            if not in_range.any() or in_range.all():
                continue
            opening, post = day[in_range], day[~in_range]
            or_high, or_low = opening["high"].max(), opening["low"].min()
            prev = post["close"].shift(1)
            if self.direction in ("long", "both"):
                out.loc[post.index[((prev <= or_high) & (post["close"] > or_high)).to_numpy()], "signal"] = 1
            if self.direction in ("short", "both"):
                out.loc[post.index[((prev >= or_low) & (post["close"] < or_low)).to_numpy()], "signal"] = -1
            at_end = np.flatnonzero((day["ts"].dt.time >= self._end_t).to_numpy())
            if len(at_end):
                pos = at_end[0]
                out.loc[day.index[pos], "signal"] = 1 if self.direction == "short" else -1
                out.loc[day.index[pos + 1:], "signal"] = 0  # no re-entry after the day-end exit
        return out.drop(columns="_date")


class Gap:
    name = "GapStrategy"

    def __init__(self, gap_threshold_pct=1.5, trade_fade=False):
        self.gap_threshold_pct = gap_threshold_pct
        self.trade_fade = trade_fade

    def _mark(self, gap_pct):
        up = gap_pct > 0
        return (-1 if up else 1) if self.trade_fade else (1 if up else -1)

    def generate_signal(self, symbol, df):
        _require_ts(df, self.name)
        if len(df) == 0:
            return "HOLD"
        win = _window(df)
        dates = win["ts"].dt.date.to_numpy()
        last = dates[-1]
        if (dates == last).sum() != 1:
            return "HOLD"
        earlier = np.array([d < last for d in dates])
        if not earlier.any():
            return "HOLD"
        close = win["close"].to_numpy(float)
        open_ = win["open"].to_numpy(float)
        prev_close = close[np.flatnonzero(earlier)[-1]]
        if prev_close == 0:
            return "HOLD"
        gap_pct = (open_[-1] - prev_close) / prev_close * 100
        if np.isnan(gap_pct):
            return "HOLD"
        if abs(gap_pct) < self.gap_threshold_pct:
            return "HOLD"
        return "BUY" if self._mark(gap_pct) == 1 else "SELL"

    def generate_signals(self, df):
        out = _marked_copy(df, self.name)
        groups = out.groupby("_date", sort=True)
        last_close = groups["close"].last()
        first_open = groups["open"].first()
        first_label = [day.index[0] for _, day in groups]
        for i in range(1, len(last_close)):
            prev_close = last_close.iloc[i - 1]
            if prev_close == 0:
                continue
            gap_pct = (first_open.iloc[i] - prev_close) / prev_close * 100
            if abs(gap_pct) < self.gap_threshold_pct:
                continue
            out.loc[first_label[i], "signal"] = self._mark(gap_pct)
        return out.drop(columns="_date")


class VWAPIntraday:
    name = "VWAPIntradayStrategy"

    def __init__(self, threshold_pct=0.5, direction="reversion"):
        self.threshold_pct = threshold_pct
        self.direction = direction

    def generate_signal(self, symbol, df):
        if "ts" not in df.columns or "volume" not in df.columns:
            raise ValueError(f"{self.name} requires 'ts' and 'volume' columns")
        if len(df) == 0:
            return "HOLD"
        today = _today(_window(df))
        close = today["close"].astype(float)
        volume = today["volume"].astype(float).clip(lower=0)
        if len(today) < 2:
            return "HOLD"
        cum_v = np.cumsum(volume.to_numpy())
        cum_pv = np.cumsum((close * volume).to_numpy())
        if cum_v[-1] <= 0:
            return "HOLD"
        with np.errstate(divide="ignore", invalid="ignore"):
            vwap = cum_pv / cum_v
        if vwap[-1] == 0 or np.isnan(vwap[-1]):
            return "HOLD"
        with np.errstate(divide="ignore", invalid="ignore"):
            dev = (close.to_numpy() - vwap) / vwap * 100
        t = self.threshold_pct
        if self.direction == "reversion":
            state = np.where(dev <= -t, 1, np.where(dev >= t, -1, 0))
        else:
            state = np.where(dev >= t, 1, np.where(dev <= -t, -1, 0))
        if state[-1] != state[-2]:
            return {1: "BUY", -1: "SELL"}.get(int(state[-1]), "HOLD")
        return "HOLD"

    def generate_signals(self, df):
        if "ts" not in df.columns:
            raise ValueError(f"{self.name} requires a 'ts' column")
        if "volume" not in df.columns:
            raise ValueError(f"{self.name} requires a 'volume' column")
        out = df.copy()
        key = out["ts"].dt.date
        volume = out["volume"].astype(float).clip(lower=0)
        pv = out["close"] * volume
        cum_v = volume.groupby(key).cumsum(skipna=False).replace(0, np.nan)
        cum_pv = pv.groupby(key).cumsum(skipna=False)
        out["vwap"] = cum_pv / cum_v
        dev = (out["close"] - out["vwap"]) / out["vwap"] * 100
        t = self.threshold_pct
        if self.direction == "reversion":
            buy, sell = dev <= -t, dev >= t
        else:
            buy, sell = dev >= t, dev <= -t
        sig = pd.Series(0, index=out.index)
        sig[buy] = 1
        sig[sell] = -1
        change = sig.diff().fillna(0)
        sig[change == 0] = 0
        out["signal"] = sig.astype("int64")
        return out


class TimeOfDayMomentum:
    name = "TimeOfDayMomentumStrategy"

    def __init__(self, entry_time="14:30", exit_time="15:15", direction="long", lookback_bars=5):
        self.direction = direction
        self.lookback_bars = lookback_bars
        self._entry_t, self._entry_minute = _time_of_day(entry_time)
        self._exit_t, self._exit_minute = _time_of_day(exit_time)

    def generate_signal(self, symbol, df):
        _require_ts(df, self.name)
        if len(df) == 0:
            return "HOLD"
        today = _today(_window(df))
        if len(today) == 0:
            return "HOLD"
        mod = _minutes(today["ts"])
        close = today["close"].to_numpy(float)
        last = len(mod) - 1
        exits = np.flatnonzero(mod >= self._exit_minute)
        if len(exits) and exits[0] == last:
            return "SELL" if self.direction == "long" else "BUY"
        entries = np.flatnonzero(mod >= self._entry_minute)
        if len(entries) and entries[0] == last and last >= self.lookback_bars:
            momentum = close[last] - close[last - self.lookback_bars]
            if self.direction == "long" and momentum > 0:
                return "BUY"
            if self.direction == "short" and not momentum > 0:
                return "SELL"
        return "HOLD"

    def generate_signals(self, df):
        out = _marked_copy(df, self.name)
        out["_time"] = out["ts"].dt.time
        for _, day in out.groupby("_date", sort=True):
            entries = np.flatnonzero((day["_time"] >= self._entry_t).to_numpy())
            if len(entries) and entries[0] >= self.lookback_bars:
                p = entries[0]
                close = day["close"].to_numpy(float)
                momentum = close[p] - close[p - self.lookback_bars]
                if self.direction == "long" and momentum > 0:
                    out.loc[day.index[p], "signal"] = 1
                elif self.direction == "short" and not momentum > 0:
                    out.loc[day.index[p], "signal"] = -1
            exits = np.flatnonzero((day["_time"] >= self._exit_t).to_numpy())
            if len(exits):
                out.loc[day.index[exits[0]], "signal"] = -1 if self.direction == "long" else 1
        return out.drop(columns=["_date", "_time"])


PEERS = {
    "OpeningRangeBreakoutStrategy": OpeningRangeBreakout,
    "GapStrategy": Gap,
    "VWAPIntradayStrategy": VWAPIntraday,
    "TimeOfDayMomentumStrategy": TimeOfDayMomentum,
}
