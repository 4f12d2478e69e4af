"""The engine's intraday history load in plain Python and pandas, step by step: the
benchmark's peer and the tests' oracle.

`PandasHistory` holds the engine state the load reads and writes (`service`,
`config.lookback_days`, `_today_date`, `_local_tz`, the first-trade maps,
`_last_seen_ts`, `_intraday_cache`, `_telemetry`) and gives `_load_symbol_history`
with the helpers it calls. Console lines go to `log_line`, system events to
`events`.
"""
from datetime import datetime
from types import SimpleNamespace
from zoneinfo import ZoneInfo

import pandas as pd
from pandas.api.types import is_numeric_dtype

from qorvex.utils.exceptions import DataProviderError


def empty_intraday_frame():
    return pd.DataFrame({"ts": pd.Series(dtype="datetime64[ns]"), "price": pd.Series(dtype="float64"),
                         "volume": pd.Series(dtype="float64")})


def _number(value):
    try:
        return float(value)
    except (TypeError, ValueError, OverflowError):
        return float("nan")


def records_frame(records):
    """Steps 4 to 9 of the load: the frame of the records with `ts` in UTC, the rows
    with a time and a price, volumes as numbers, in ascending order of `ts`."""
    df = pd.DataFrame(records)
    if "timestamp" in df.columns and "ts" not in df.columns:
        df = df.rename(columns={"timestamp": "ts"})
    if "price" not in df.columns and "PRICE" in df.columns:
        df = df.rename(columns={"PRICE": "price"})
    if "volume" not in df.columns:
        if "VOLUME" in df.columns:
            df = df.rename(columns={"VOLUME": "volume"})
        else:
            df["volume"] = 0
    if is_numeric_dtype(df["ts"]):
        first = _number(df["ts"].iloc[0])
        unit = "ms" if first > 1e12 else "s"
        try:
            df["ts"] = pd.to_datetime(df["ts"], unit=unit, utc=True, errors="coerce")
        except Exception:
            df["ts"] = pd.to_datetime(df["ts"], utc=True, errors="coerce")
    else:
        df["ts"] = pd.to_datetime(df["ts"], utc=True, errors="coerce")
    df = df.dropna(subset=["ts", "price"])
    volume = df["volume"]
    if not is_numeric_dtype(volume):
        volume = volume.map(_number).astype("float64")
    df["volume"] = volume.fillna(0)
    return df.sort_values("ts", kind="stable")


def give_load_state(target, service, *, config=None, today=None, local_tz=None, telemetry=None):
    """Gives `target` (an engine, or a PandasHistory) the state the load reads and writes, as
    an engine has it after construction; `_local_tz` only when a zone is given."""
    target.service = service
    target.config = config if config is not None else SimpleNamespace(lookback_days=2)
    target._using_websocket = False
    target._today_date = today
    if local_tz is not None:
        target._local_tz = local_tz
    target._symbol_first_trade_time = {}
    target._symbol_open_price_today = {}
    target._last_seen_ts = {}
    target._intraday_cache = {}
    target._telemetry = telemetry


class PandasHistory:
    def __init__(self, service, *, today=None, local_tz=None, telemetry=None, settings_zone="Asia/Karachi",
                 now=None):
        self._local_tz = None
        give_load_state(self, service, today=today, local_tz=local_tz, telemetry=telemetry)
        self._settings_zone = settings_zone
        self._now = now
        self.lines = []
        self.events = []

    def log_line(self, text):
        self.lines.append(text)

    def _log_system_event(self, event, message, level="info", **context):
        self.events.append((event, message, level, context))

    def _zone(self):
        if self._local_tz is None:
            try:
                self._local_tz = ZoneInfo(self._settings_zone)
            except Exception:
                return None
        return self._local_tz

    def _now_tz(self):
        return self._now if self._now is not None else datetime.now(self._zone())

    def _to_utc_timestamp(self, value):
        ts = pd.Timestamp(value)
        if ts is pd.NaT:
            raise ValueError("Cannot convert NaT to UTC timestamp")
        if ts.tzinfo is None:
            tz = self._zone()
            if tz is not None:
                ts = ts.replace(tzinfo=tz)
        if ts.tzinfo is None:
            return ts
        return ts.tz_convert("UTC")

    def _record_symbol_first_trade(self, symbol, ts_utc, price):
        if symbol in self._symbol_first_trade_time:
            return
        tz = self._zone()
        local = ts_utc.tz_convert(tz) if tz is not None else ts_utc
        local = local.to_pydatetime(warn=False)
        self._symbol_first_trade_time[symbol] = local
        self._symbol_open_price_today[symbol] = float(price)
        self.log_line(f"[{symbol}] First trade today: {local.strftime('%H:%M:%S %Z')} @ {float(price):.2f}")

    def _get_symbol_session_start(self, symbol):
        return self._symbol_first_trade_time.get(symbol)

    def _market_day(self, store):
        today = self._today_date
        if today is None:
            today = self._now_tz().date()
            if store:
                self._today_date = today
        return today

    def _load_symbol_history(self, symbol, *, up_to, use_cache, publish, fallback_to_recent=False):
        try:
            records = self.service.get_intraday(symbol, lookback_days=self.config.lookback_days,
                                                use_cache=use_cache)
        except DataProviderError as exc:
            message = f"Intraday fetch failed for {symbol}: {exc}"
            self.log_line(message)
            self._log_system_event(event="data_provider_error", message=message, level="error", symbol=symbol)
            stored = self._intraday_cache.get(symbol)
            if stored is not None:
                if fallback_to_recent:
                    return stored
                if len(stored):
                    tz = self._zone() or "UTC"
                    if stored["ts"].iloc[-1].tz_convert(tz).date() == self._market_day(store=False):
                        return stored
            return empty_intraday_frame()
        if not records:
            return empty_intraday_frame()
        df = records_frame(records)
        market_day = self._market_day(store=True)
        tz = self._zone() or "UTC"
        df["ts_local"] = df["ts"].dt.tz_convert(tz)
        df["ts_date"] = df["ts_local"].dt.date
        target = market_day
        if not (df["ts_date"] == market_day).any() and fallback_to_recent and len(df):
            target = df["ts_date"].max()
            self.log_line(f"[{symbol}] No data for today. Falling back to most recent data: {target}")
        df = df[df["ts_date"] == target]
        if target == market_day:
            df = df[df["ts"] <= self._to_utc_timestamp(up_to)]
            if len(df):
                first = df.iloc[0]
                self._record_symbol_first_trade(symbol, first["ts"], float(first["price"]))
        start = self._get_symbol_session_start(symbol)
        if start is not None:
            df = df[df["ts"] >= self._to_utc_timestamp(start)]
        if len(df):
            seen = self._last_seen_ts.get(symbol)
            new = df[df["ts"] > seen] if seen is not None else df
            if publish and len(new):
                first_trade = self._symbol_first_trade_time.get(symbol)
                rows = []
                for ts, price, volume in zip(new["ts"], new["price"], new["volume"]):
                    when = ts.to_pydatetime(warn=False)
                    if when.astimezone(tz).date() != self._today_date:
                        continue
                    if first_trade is not None and when < first_trade:
                        continue
                    rows.append({"ts": when.isoformat(), "price": float(price), "volume": float(volume)})
                if rows:
                    self._telemetry.publish_intraday(symbol, rows)
            self._last_seen_ts[symbol] = df["ts"].max()
        return df.drop(columns=["ts_local", "ts_date"]).reset_index(drop=True)
