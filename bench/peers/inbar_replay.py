"""A plain pandas and Python version of the minute-level replay engine, the peer
of qorvex.trader_core.backtesting.inbar.InbarReplayEngine in the benchmark and
its oracle in the tests: the tables prepared with pandas, windows found with
numpy's searchsorted, each window's rows walked in a Python loop under the
same fill rules (peers/inbar_rules.py)."""
import numpy as np
import pandas as pd

from .inbar_rules import _limit_buy_fill, _limit_sell_fill, _stop_market_sell_fill, apply_volume_cap

COLUMNS = ["ts", "open", "high", "low", "close", "volume"]


def log_line(text):
    print(text)


def _to_naive_utc(ts):
    ts = ts if isinstance(ts, pd.Timestamp) else pd.Timestamp(ts)
    if ts.tzinfo is None:
        return ts
    return ts.tz_convert("UTC").tz_localize(None)


class InbarReplayEngine:
    def __init__(self, gap_ranges, coverage_start, source=None):
        self._cache = {}
        self._ts_arr = {}
        self._gap_ranges = gap_ranges
        self._coverage_start = coverage_start
        self.globally_available = False
        self._warned = set()
        self._source = source  # get_historical_data

    def load(self, symbols, start, end):
        data = self._source(symbols, pd.Timestamp(start).strftime("%Y-%m-%d"),
                            pd.Timestamp(end).strftime("%Y-%m-%d"), "1m")
        for symbol, df in data.items():
            if df is None or df.empty:
                continue
            df = df.copy()
            df["ts"] = pd.to_datetime(df["datetime"], utc=True).dt.tz_localize(None)
            df = df.sort_values("ts", kind="stable").reset_index(drop=True)
            self._cache[symbol] = df
            self._ts_arr[symbol] = df["ts"].values
        self.globally_available = True

    def _available_for_window(self, symbol, window_start, window_end):
        if not self.globally_available or symbol not in self._cache:
            return False
        ws, we = _to_naive_utc(window_start), _to_naive_utc(window_end)
        if ws.date() < self._coverage_start:
            return False
        for gap_start, gap_end in self._gap_ranges:
            if ws.date() <= gap_end and we.date() >= gap_start:
                return False
        return True

    def get_subbars(self, symbol, window_start, window_end):
        if not self._available_for_window(symbol, window_start, window_end):
            return None
        arr, df = self._ts_arr.get(symbol), self._cache.get(symbol)
        if arr is None or df is None or len(df) == 0:
            return None
        ws, we = _to_naive_utc(window_start), _to_naive_utc(window_end)
        left = int(np.searchsorted(arr, ws.to_datetime64(), side="left"))
        right = int(np.searchsorted(arr, we.to_datetime64(), side="left"))
        if right <= left:
            key = (symbol, ws.date().isoformat())
            if key not in self._warned:
                self._warned.add(key)
                log_line(f"[inbar] No 1-minute rows for {symbol} in [{window_start}, {window_end}) despite being "
                         f"inside intraday coverage -- falling back to outer-bar OHLC for this window.")
            return None
        return df.iloc[left:right]

    def _rows(self, symbol, window_start, window_end, o, h, l, c, ts):
        sub = self.get_subbars(symbol, window_start, window_end)
        if sub is None or len(sub) == 0:
            return [(ts, o, h, l, c, None)]
        return list(zip(*(sub[c].tolist() for c in COLUMNS)))

    def resolve_bracket_exit(self, symbol, sl_price, tp_price, remaining_qty, window_start, window_end,
                             fallback_o, fallback_h, fallback_l, fallback_c, fallback_ts, use_volume_caps,
                             participation_rate, same_minute_conflict):
        if remaining_qty <= 0 or (sl_price is None and tp_price is None):
            return []
        rows = self._rows(symbol, window_start, window_end, fallback_o, fallback_h, fallback_l, fallback_c,
                          fallback_ts)
        events, sl, tp, remaining = [], sl_price, tp_price, remaining_qty
        for ts, o, h, l, c, v in rows:
            if remaining <= 0:
                break
            sl_fill = _stop_market_sell_fill(o, l, sl) if sl is not None else None
            tp_fill = _limit_sell_fill(o, h, tp) if tp is not None else None
            if sl_fill is not None and tp_fill is not None:
                if same_minute_conflict == "OPEN_TO_CLOSE_DIRECTION" and c is not None:
                    leg, price = ("TP", tp_fill) if c >= o else ("SL", sl_fill)
                else:
                    leg, price = "SL", sl_fill
            elif sl_fill is not None:
                leg, price = "SL", sl_fill
            elif tp_fill is not None:
                leg, price = "TP", tp_fill
            else:
                continue
            qty = apply_volume_cap(remaining, v, use_volume_caps, participation_rate)
            if qty <= 0:
                continue
            events.append({"price": price, "qty": qty, "ts": ts, "leg": leg})
            remaining -= qty
            if leg == "SL":
                tp = None
            else:
                sl = None
        return events

    def resolve_entry_order(self, symbol, order_kind, limit_price, stop_trigger_price, stop_triggered,
                            remaining_qty, window_start, window_end, fallback_o, fallback_h, fallback_l, fallback_c,
                            fallback_ts, use_volume_caps, participation_rate):
        if remaining_qty <= 0:
            return [], stop_triggered
        rows = self._rows(symbol, window_start, window_end, fallback_o, fallback_h, fallback_l, fallback_c,
                          fallback_ts)
        events, remaining, triggered = [], remaining_qty, stop_triggered
        for ts, o, h, l, c, v in rows:
            if remaining <= 0:
                break
            if order_kind == "BUY_STOP_LIMIT" and not triggered:
                if stop_trigger_price is not None and h >= stop_trigger_price:
                    triggered = True
                else:
                    continue
            price = _limit_buy_fill(o, l, limit_price)
            if price is None:
                continue
            qty = apply_volume_cap(remaining, v, use_volume_caps, participation_rate)
            if qty <= 0:
                continue
            events.append({"price": price, "qty": qty, "ts": ts})
            remaining -= qty
        return events, triggered
