"""The market-data lookups written plainly with requests, json and sqlite3: the
quote with its one-second memory and the persistent cache, the intraday list, and
the conversion of kline rows into historical bars (the same file layout and the
same records as qorvex.data.tickvane_service)."""
import json
import threading
import time
from datetime import datetime, timezone

import requests

from .kv_cache import KvCache  # noqa: F401  (the cache of the peer)

UA = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36")


def build_cache_key(kind, *args):
    return "::".join([kind] + ["none" if a is None else str(a).lower() for a in args])


class TickvaneService:
    def __init__(self, base_url, cache):
        self.base_url = base_url
        self.cache = cache
        self.session = requests.Session()
        self.session.headers.update({"User-Agent": UA, "Accept": "application/json"})
        self._mem_tick_cache = {}
        self._mem_tick_lock = threading.Lock()

    def _make_request(self, endpoint, params=None):
        reply = self.session.get(self.base_url + endpoint, params=params, timeout=30)
        reply.raise_for_status()
        body = reply.json()
        if not body.get("success"):
            raise RuntimeError("API returned success=false for " + endpoint)
        return body.get("data", {})

    def _get_cached_or_call(self, key, ttl, func):
        cached = self.cache.get(key)
        if cached is not None and not cached.expired:
            return cached.value
        result = func()
        if result is not None:
            self.cache.set(key, result, ttl)
        return result

    def get_price(self, symbol, *, use_cache=True):
        sym_upper = symbol.upper()
        if use_cache:
            with self._mem_tick_lock:
                entry = self._mem_tick_cache.get(sym_upper)
                if entry and time.time() - entry[0] < 1.0:
                    return entry[1]

        def fetch_price():
            fund = self._make_request("/fundamentals/" + sym_upper) or {}
            rows = self._make_request("/klines/" + sym_upper + "/1d", {"limit": 1})
            kline = rows[0] if isinstance(rows, list) and rows else {}
            price = fund.get("price") or kline.get("close") or 0.0
            return {"symbol": sym_upper, "price": price}

        result = self._get_cached_or_call(build_cache_key("price", symbol), 30, fetch_price)
        with self._mem_tick_lock:
            self._mem_tick_cache[sym_upper] = (time.time(), result)
        return result

    def get_intraday(self, symbol, lookback_days=2, *, use_cache=True):
        def fetch_intraday():
            start = str(int((time.time() - 432_000) * 1000))
            rows = self._make_request("/klines/" + symbol.upper() + "/1m", {"limit": 100, "start": start})
            if not isinstance(rows, list):
                return []
            return [{"timestamp": r.get("timestamp"), "price": r.get("close"), "volume": r.get("volume"),
                     "open": r.get("open"), "high": r.get("high"), "low": r.get("low")} for r in rows]

        return self._get_cached_or_call(build_cache_key("intraday", symbol), 60, fetch_intraday)


def historical_from_klines(symbol, interval, text):
    rows = json.loads(text)
    data = []
    for row in rows:
        ts = row.get("timestamp", 0)
        ms = int(ts) if isinstance(ts, (int, float)) else 0
        if 0 < ms < 10**12:
            ms *= 1000
        data.append({"Date": datetime.fromtimestamp(ms / 1000, tz=timezone.utc).isoformat(),
                     "Open": row.get("open"), "High": row.get("high"), "Low": row.get("low"),
                     "Close": row.get("close"), "Volume": row.get("volume"), "timestamp": ts})
    return {"symbol": symbol, "interval": interval, "data": data}
