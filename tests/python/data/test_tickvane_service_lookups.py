"""The lookups of TickvaneService against the fake market-data API: quotes, kline
helpers, intraday and historical bars, the company snapshot, the market-wide lookups
and the company data, with the cache in a temporary file and the pinned clock."""
import json
import logging
import time as real_time
from datetime import datetime, timedelta, timezone

import pytest

from qorvex.data import tickvane_service as tv
from qorvex.data.cache.kv_cache import KvCache
from qorvex.utils.exceptions import DataProviderError, SymbolNotFoundError
from support.children import interrupt_child
from support.fake_market_data import Reply, envelope

LOGGER = "qorvex.data.tickvane_service"
NOW = 1_705_312_800  # 2024-01-15T10:00:00Z
T = NOW * 1000


class FakeTime:
    def sleep(self, seconds):
        pass

    def monotonic(self):
        return real_time.monotonic()


class CountingCache:
    """A KvCache that counts reads and writes."""

    def __init__(self, path):
        self.inner = KvCache(path)
        self.gets, self.sets = [], []

    def get(self, key):
        self.gets.append(key)
        return self.inner.get(key)

    def set(self, key, value, ttl):
        self.sets.append((key, ttl))
        self.inner.set(key, value, ttl)


@pytest.fixture
def cache(tmp_path):
    return CountingCache(str(tmp_path / "cache.db"))


@pytest.fixture
def md(fake_market_data, monkeypatch):
    monkeypatch.setattr(tv, "time", FakeTime())
    return fake_market_data


@pytest.fixture
def svc(md, cache, clock):
    clock(NOW)
    return tv.TickvaneService(md.url, timeout=15, cache=cache)


def paths(md):
    return [r.path for r in md.requests]


def messages(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


def failure(excinfo):
    return str(excinfo.value)


# --- the segment rule and the kline helpers --------------------------------------------


@pytest.mark.parametrize("symbol, market", [
    ("P01", "BNB"), ("P5X", "BNB"), ("p01", "BNB"), ("  p05gis ", "BNB"), ("P\u0663X", "BNB"),
    ("PSO", "REG"), ("PPL", "REG"), ("P", "REG"), ("", "REG"), (None, "REG"), (123, "REG"), ("OGDC", "REG"),
])
def test_segment_rule(symbol, market):
    assert tv._psx_ticks_market(symbol) == market


@pytest.mark.parametrize("interval, token", [
    (None, "1d"), ("", "1d"), (0, "1d"), (" 1H ", "1h"), ("15M", "15m"), ("1M", "1m"), ("4h", "4h"),
    ("1min", "1d"), ("60m", "1d"), ("D", "1d"), ("weekly", "1d"), (5, "1d"),
])
def test_normalised_timeframes(interval, token):
    assert tv._normalize_psx_kline_interval(interval) == token
    assert tv._psx_kline_omit_start_use_latest_only(interval) == (token in ("1h", "4h", "1d"))


def test_default_starts_follow_the_pinned_clock(clock):
    clock(NOW + 0.5)
    assert tv.default_psx_kline_start_ms("1m") == str((NOW - 432_000) * 1000 + 500)
    for interval in ("1d", "weekly", None):
        assert tv.default_psx_kline_start_ms(interval) == str((NOW - 8_640_000) * 1000 + 500)
    assert tv.resolve_psx_kline_start_ms(None, "5m") == str((NOW - 1_728_000) * 1000 + 500)
    assert tv.resolve_psx_kline_start_ms("1d", "1m") == str((NOW - 432_000) * 1000 + 500)
    assert tv.resolve_psx_kline_start_ms("0", "1m") == "0"
    assert tv.resolve_psx_kline_start_ms(NOW, "1h") == str(T)


MIDNIGHT = 1_705_276_800_000  # 2024-01-15T00:00:00Z in ms


@pytest.mark.parametrize("value, expected", [
    (None, None), (0, None), (-5, None), (-5.0, None), ("", None), ("   ", None),
    (NOW, str(T)), (NOW + 0.9, str(T)), (T, str(T)), (True, "1000"),
    (str(NOW), str(T)), ("0", "0"), ("20240115", "20240115000"), ("007", "7000"),
    (" 1D ", None), ("4h", None), ("15m", None),
    ("2024-01-15", str(MIDNIGHT)),
    ("2024-01-15T10:00:00Z", str(MIDNIGHT + 36_000_000)),
    ("2024-01-15 10:00", str(MIDNIGHT + 36_000_000)),
    ("2024-01-15T10:00:00+00:00", str(MIDNIGHT + 36_000_000)),
    ("2024-01-15T15:00:00+05:00", str(MIDNIGHT + 36_000_000)),
    ("2024-01-15T10:00:00.123456", str(MIDNIGHT + 36_000_123)),
    (datetime(2024, 1, 15, 10), str(MIDNIGHT + 36_000_000)),
    (datetime(2024, 1, 15, 10, tzinfo=timezone(timedelta(hours=5))), str(MIDNIGHT + 36_000_000 - 18_000_000)),
    ("1969-12-31T23:59:59Z", "-1000"),
    ("yesterday", None), ("-5", None), ("1.5e9", None), ("2024-01-15T10:00:00z", None),
    ("20240115T100000", None), ("2024-02-30", None), ("0001-01-01T00:00:00+05:00", None),
    ([1], None), (datetime(2024, 1, 15).date(), None),
])
def test_query_times(value, expected):
    assert tv._to_psx_kline_query_ts(value) == expected


def test_a_float_that_cannot_be_cut_raises():
    with pytest.raises(ValueError, match="cannot convert float NaN to integer"):
        tv._to_psx_kline_query_ts(float("nan"))
    with pytest.raises(OverflowError):
        tv.resolve_psx_kline_start_ms(float("inf"), "1m")


# --- quotes -------------------------------------------------------------------------------


def test_tick_quote_of_a_bills_and_bonds_symbol(svc, md, cache):
    tick = {"symbol": "P05GIS", "price": 100.0, "change": -1, "changePercent": 0.005, "volume": 10, "high": 101,
            "low": 99, "bid": 0, "ask": 101.0, "st": "OPN", "timestamp": NOW, "extra": 1}
    md.set_data("/ticks/BNB/P05GIS", tick)
    q = svc.get_price("p05gis")
    assert paths(md) == ["/ticks/BNB/P05GIS"]
    assert list(q) == ["symbol", "price", "change", "change_percent", "volume", "high", "low", "bid", "ask",
                       "market_state", "st", "timestamp", "last_updated"]
    assert q == {"symbol": "P05GIS", "price": 100.0, "change": -1, "change_percent": 0.5, "volume": 10,
                 "high": 101, "low": 99, "bid": 99.95, "ask": 100.05, "market_state": "OPN", "st": "OPN",
                 "timestamp": NOW, "last_updated": "2024-01-15T10:00:00+00:00"}
    assert cache.sets == [("price::p05gis", 30)]


@pytest.mark.parametrize("tick, expected", [
    ({"price": 0}, {"bid": 0.0, "ask": 0.0, "change_percent": 0}),
    ({"price": "50", "bid": "49.9", "ask": 50.1, "changePercent": 0.5}, {"bid": 49.9, "ask": 50.1, "change_percent": 50.0}),
    ({"price": 10.0, "bid": 9.9}, {"bid": 10.0, "ask": 10.0}),
    ({"price": 100.0, "timestamp": NOW + 0.25}, {"last_updated": "2024-01-15T10:00:00.250000+00:00"}),
])
def test_tick_quote_figures(svc, md, tick, expected):
    md.set_data("/ticks/BNB/P01", dict({"symbol": "P01"}, **tick))
    q = svc.get_price("P01", use_cache=False)
    assert {k: q[k] for k in expected} == expected


def test_tick_quote_without_timestamp_is_stamped_now(svc, md):
    md.set_data("/ticks/BNB/P01", {"symbol": "P01", "price": 1.0})
    q = svc.get_price("P01")
    assert q["timestamp"] is None and q["last_updated"] == "2024-01-15T10:00:00+00:00"


@pytest.mark.parametrize("tick, cached_text, error_type", [
    ({}, "Symbol p01 not found", SymbolNotFoundError),
    ({"price": "abc"}, "could not convert string to float: 'abc'", ValueError),
    ({"price": 1, "changePercent": None}, "unsupported operand type(s) for *: 'NoneType' and 'int'", TypeError),
    ({"price": 1, "timestamp": "x"}, None, TypeError),
    ({"price": 1, "timestamp": T}, None, ValueError),  # milliseconds read as seconds: beyond year 9999
])
def test_tick_quote_failures(svc, md, cache, tick, cached_text, error_type):
    md.set_data("/ticks/BNB/P01", tick)
    with pytest.raises(error_type) as direct:
        svc.get_price("p01", use_cache=False)
    with pytest.raises(DataProviderError) as wrapped:
        svc.get_price("p01")
    assert failure(wrapped) == "Tickvane API call failed: " + failure(direct)
    if cached_text:
        assert failure(direct) == cached_text
    assert cache.sets == [] and svc._mem_tick_cache == {}


def test_tick_request_failure_has_no_fallback(svc, md):
    md.on("/ticks/BNB/P01", Reply(status=404))
    with pytest.raises(DataProviderError) as e:
        svc.get_price("P01", use_cache=False)
    assert type(e.value) is DataProviderError and failure(e) == "Data not found: /ticks/BNB/P01"
    with pytest.raises(DataProviderError, match="^Tickvane API call failed: Data not found: /ticks/BNB/P01$"):
        svc.get_price("P01")
    assert paths(md) == ["/ticks/BNB/P01"] * 2


def test_synthesised_quote(svc, md):
    md.set_data("/fundamentals/OGDC", {"price": 100.0, "change": 1.5, "changePercent": 1.234})
    md.set_data("/klines/OGDC/1d", [{"timestamp": T + 123, "open": 1, "high": 102, "low": 98.5, "close": 99,
                                     "volume": 1234.9}, {"close": 1}])
    q = svc.get_price("ogdc")
    assert sorted(paths(md)) == ["/fundamentals/OGDC", "/klines/OGDC/1d"]
    (kline_req,) = md.requests_to("/klines/OGDC/1d")
    assert kline_req.query_string == "limit=1"
    assert q == {"symbol": "OGDC", "price": 100.0, "change": 1.5, "change_percent": 1.23, "volume": 1234,
                 "high": 102, "low": 98.5, "bid": 99.95, "ask": 100.05, "market_state": "UNKNOWN",
                 "st": "UNKNOWN", "timestamp": (T + 123) / 1000,
                 "last_updated": "2024-01-15T10:00:00.123000+00:00"}
    assert "/ticks/REG/OGDC" not in paths(md)


@pytest.mark.parametrize("interval, in_flight", [(0.0, 2), (60.0, 1)])
def test_ctrl_c_stops_both_workers_of_the_synthesis(fake_market_data, tmp_path, interval, in_flight):
    # Both replies would take a minute. With no spacing both requests are in flight when the signal
    # comes; with a minute's spacing one is, and the other worker waits for its turn. Either way the
    # signal stops both workers and get_price raises KeyboardInterrupt; nothing more is asked.
    for path in ("/fundamentals/OGDC", "/klines/OGDC/1d"):
        fake_market_data.on(path, Reply(json=envelope({}), delay=60))
    code = r"""
import sys
from qorvex.data import tickvane_service as tv
from qorvex.data.cache.kv_cache import KvCache
s = tv.TickvaneService(sys.argv[1], timeout=60, cache=KvCache(sys.argv[2]))
s._min_request_interval = float(sys.argv[3])
try:
    s.get_price("OGDC")
    print("answered")
except KeyboardInterrupt:
    print("KeyboardInterrupt")
"""
    done = interrupt_child(code, fake_market_data.url, tmp_path / "cache.db", interval,
                           ready=lambda: len(fake_market_data.requests) == in_flight)
    assert (done.returncode, done.stdout) == (0, "KeyboardInterrupt\n"), done.stderr
    assert len(fake_market_data.requests) == in_flight


def test_synthesis_from_one_reply(svc, md, caplog):
    md.on("/fundamentals/OGDC", Reply(status=404))
    md.set_data("/klines/OGDC/1d", [{"close": 12.5}])
    q = svc.get_price("OGDC")
    assert (q["price"], q["change"], q["change_percent"], q["high"], q["low"], q["volume"]) == (
        12.5, 0.0, 0.0, 12.5, 12.5, 0)
    assert q["timestamp"] == NOW and q["last_updated"] == "2024-01-15T10:00:00+00:00"
    assert "Fallback synthesis fetch failed for /fundamentals/OGDC: Data not found: /fundamentals/OGDC" in \
        messages(caplog, logging.WARNING)

    md.set_data("/fundamentals/HBL", {"price": 100.0})
    md.set_data("/klines/HBL/1d", [])
    q = svc.get_price("HBL")
    assert (q["volume"], q["high"], q["low"], q["bid"], q["ask"], q["timestamp"]) == (0, 100.0, 100.0, 99.95, 100.05, NOW)


@pytest.mark.parametrize("fund, kline, text, error_type", [
    ({"price": 1, "changePercent": "1.5"}, [], "type str doesn't define __round__ method", TypeError),
    ({}, [{"close": 1, "timestamp": "17"}], "unsupported operand type(s) for /: 'str' and 'int'", TypeError),
    ({}, [{"close": 1, "volume": "1.5"}], "invalid literal for int() with base 10: '1.5'", ValueError),
    ([1], [], "'list' object has no attribute 'get'", AttributeError),
])
def test_synthesis_conversion_failures(svc, md, fund, kline, text, error_type):
    md.set_data("/fundamentals/OGDC", fund)
    md.set_data("/klines/OGDC/1d", kline)
    with pytest.raises(error_type, match=None) as e:
        svc.get_price("OGDC", use_cache=False)
    assert failure(e) == text


def test_synthesis_failing_on_both_sides(svc, md, cache):
    md.on("/fundamentals/ZZZ", Reply(status=500))
    md.set_data("/klines/ZZZ/1d", {"not": "a list"})
    with pytest.raises(SymbolNotFoundError, match="^Symbol zzz not found \\(synthesis failed\\)$"):
        svc.get_price("zzz", use_cache=False)
    with pytest.raises(DataProviderError) as e:
        svc.get_price("zzz")
    assert failure(e) == "Tickvane API call failed: Symbol zzz not found (synthesis failed)"
    assert cache.sets == [] and svc._mem_tick_cache == {}


def test_memory_then_persistent_cache(svc, md, cache, clock):
    first = svc.get_price("ogdc")
    assert cache.gets == ["price::ogdc"] and len(md.requests) == 2
    clock(NOW + 0.5)
    assert svc.get_price("OGDC") is first and cache.gets == ["price::ogdc"]  # memory: no cache read
    clock(NOW + 1.0)
    assert svc.get_price("OGDC") == first and cache.gets == ["price::ogdc"] * 2 and len(md.requests) == 2
    assert svc._mem_tick_cache["OGDC"][0] == NOW + 1.0
    clock(NOW + 31)
    svc.get_price("OGDC")
    assert len(md.requests) == 4  # the persistent entry expired: one fetch per lifetime


def test_without_cache_every_call_fetches(svc, md, cache):
    a = svc.get_price("OGDC", use_cache=False)
    svc.get_price("OGDC", use_cache=False)
    assert len(md.requests) == 4 and cache.gets == [] and cache.sets == []
    assert svc.get_price("OGDC") == a and cache.gets == []


def test_batches(svc, md):
    md.set_data("/fundamentals/NULLPX", {"price": None, "change": 1})
    md.set_data("/klines/NULLPX/1d", [{"close": None, "volume": 5}])
    prices = svc.get_latest_prices(["ogdc", "NOPE", "nullpx", "OGDC"])
    assert list(prices) == ["OGDC", "NULLPX"] and isinstance(prices["OGDC"], float)
    assert prices["NULLPX"] == 0.0  # a missing price is 0.0 in a synthesised quote
    watch = svc.get_market_watch_bulk(("ogdc", "nope"))
    (entry,) = watch.values()
    assert list(entry) == ["symbol", "current_price", "current", "change", "change_percent", "volume", "bid", "ask"]
    assert entry["current_price"] == entry["current"] == svc.get_price("OGDC")["price"]
    assert svc.get_market_watch_bulk([]) == {}


# --- intraday and historical bars -----------------------------------------------------------------


ROW = {"timestamp": T, "open": 100.5, "high": 101, "low": 99.5, "close": 100.9, "volume": 500}


def test_intraday(svc, md, cache):
    md.set_data("/klines/OGDC/1m", [ROW, {"timestamp": T + 60_000}])
    records = svc.get_intraday("ogdc", 30)
    (req,) = md.requests
    assert req.path == "/klines/OGDC/1m"
    assert req.query_string == f"limit=100&start={(NOW - 432_000) * 1000}"
    assert records == [{"timestamp": T, "price": 100.9, "volume": 500, "open": 100.5, "high": 101, "low": 99.5},
                       {"timestamp": T + 60_000, "price": None, "volume": None, "open": None, "high": None,
                        "low": None}]
    assert list(records[0]) == ["timestamp", "price", "volume", "open", "high", "low"]
    assert type(records[0]["high"]) is int
    assert svc.get_intraday("OGDC", 2) == records and len(md.requests) == 1
    assert cache.sets == [("intraday::ogdc", 60)]


@pytest.mark.parametrize("payload", [[], {"rows": []}, None])
def test_intraday_payload_not_a_list(svc, md, cache, payload):
    md.set_data("/klines/OGDC/1m", payload)
    assert svc.get_intraday("OGDC") == []
    assert cache.sets == [("intraday::ogdc", 60)]


def test_intraday_without_cache_and_failures(svc, md, cache, caplog):
    svc.get_intraday("OGDC", use_cache=False)
    svc.get_intraday("OGDC", use_cache=False)
    assert len(md.requests) == 2 and cache.gets == [] and cache.sets == []
    md.on("/klines/HBL/1m", Reply(status=404))
    with pytest.raises(DataProviderError) as e:
        svc.get_intraday("HBL", use_cache=False)
    assert failure(e) == "Data not found: /klines/HBL/1m"
    with pytest.raises(DataProviderError, match="^Tickvane API call failed: Data not found: /klines/HBL/1m$"):
        svc.get_intraday("HBL")
    assert messages(caplog, logging.ERROR) == ["Error calling fetch_intraday: Data not found: /klines/HBL/1m"]
    md.set_data("/klines/LUCK/1m", [ROW, 5])
    with pytest.raises(DataProviderError, match="'int' object has no attribute 'get'"):
        svc.get_intraday("LUCK")
    assert cache.sets == []


@pytest.mark.parametrize("args, path, query, key", [
    (("OGDC",), "/klines/OGDC/1d", "limit=100", "historical::ogdc::none::none::1d"),
    (("OGDC", T, T + 1, "1h"), "/klines/OGDC/1h", "limit=100", f"historical::ogdc::{T}::{T + 1}::1h"),
    (("OGDC", "2024-01-15", None, "5m"), "/klines/OGDC/5m", f"limit=100&start={MIDNIGHT}",
     "historical::ogdc::2024-01-15::none::5m"),
    (("OGDC", None, "2024-01-15T10:00:00Z", "15m"), "/klines/OGDC/15m",
     f"limit=100&start={(NOW - 5_184_000) * 1000}&end={MIDNIGHT + 36_000_000}",
     "historical::ogdc::none::2024-01-15t10:00:00z::15m"),
    (("OGDC", "yesterday", "junk", "1m"), "/klines/OGDC/1m", f"limit=100&start={(NOW - 432_000) * 1000}",
     "historical::ogdc::yesterday::junk::1m"),
    (("ogdc", None, None, "1M"), "/klines/OGDC/1m", f"limit=100&start={(NOW - 432_000) * 1000}",
     "historical::ogdc::none::none::1m"),
    (("OGDC", None, None, "weekly"), "/klines/OGDC/1d", "limit=100", "historical::ogdc::none::none::1d"),
])
def test_historical_requests(svc, md, cache, args, path, query, key):
    md.set_data(path, [])
    record = svc.get_historical(*args)
    (req,) = md.requests
    assert (req.path, req.query_string) == (path, query)
    assert cache.sets == [(key, 3600)]
    assert record == {"symbol": args[0], "interval": path.rsplit("/", 1)[1], "data": []}


def test_historical_bars(svc, md):
    md.set_data("/klines/OGDC/1d", [ROW, {"close": 1}])
    record = svc.get_historical("ogdc")
    assert record["symbol"] == "ogdc" and record["interval"] == "1d"
    assert record["data"] == [
        {"Date": "2024-01-15T10:00:00+00:00", "Open": 100.5, "High": 101, "Low": 99.5, "Close": 100.9,
         "Volume": 500, "timestamp": T},
        {"Date": "1970-01-01T00:00:00+00:00", "Open": None, "High": None, "Low": None, "Close": 1,
         "Volume": None, "timestamp": 0}]
    assert list(record["data"][0]) == ["Date", "Open", "High", "Low", "Close", "Volume", "timestamp"]
    md.set_data("/klines/HBL/1d", {"unexpected": True})
    assert svc.get_historical("HBL") == {"symbol": "HBL", "interval": "1d", "data": []}


@pytest.mark.parametrize("timestamp, date", [
    (T, "2024-01-15T10:00:00+00:00"),
    (T + 123, "2024-01-15T10:00:00.123000+00:00"),
    (str(T), "2024-01-15T10:00:00+00:00"),
    (f" {T}.0 ", "2024-01-15T10:00:00+00:00"),
    ("1.7051328e12", "2024-01-13T08:00:00+00:00"),
    ("2024-01-15T10:00:00Z", "2024-01-15T10:00:00+00:00"),
    ("2024-01-15T15:00:00+05:00", "2024-01-15T10:00:00+00:00"),
    ("1990-01-01", "1990-01-01T00:00:00+00:00"),  # an instant, not a count: no seconds rule
    (None, "1970-01-01T00:00:00+00:00"),
    ("junk", "1970-01-01T00:00:00+00:00"),
    ("nan", "1970-01-01T00:00:00+00:00"),
    ([1], "1970-01-01T00:00:00+00:00"),
    ({"a": 1}, "1970-01-01T00:00:00+00:00"),
    # epoch seconds get their true date (below 10**12 a count of seconds)
    (NOW, "2024-01-15T10:00:00+00:00"),
    (str(NOW), "2024-01-15T10:00:00+00:00"),
    (NOW + 0.5, "2024-01-15T10:00:00+00:00"),
    (True, "1970-01-01T00:00:01+00:00"),
    (-1000, "1969-12-31T23:59:59+00:00"),
])
def test_bar_dates(timestamp, date):
    body = json.dumps([{"timestamp": timestamp, "close": 1}])
    (bar,) = tv._historical_from_klines("OGDC", "1d", body)["data"]
    assert bar["Date"] == date and bar["timestamp"] == timestamp


@pytest.mark.parametrize("timestamp", [10**16, 2**64, -10**15, "99999999999999999999", 1e300])
def test_bar_dates_beyond_year_9999_fail(svc, md, cache, timestamp):
    body = json.dumps([{"timestamp": timestamp}])
    with pytest.raises((ValueError, OverflowError, OSError)):
        tv._historical_from_klines("OGDC", "1d", body)
    md.set_data("/klines/OGDC/1d", [{"timestamp": timestamp}])
    with pytest.raises(DataProviderError, match="^Tickvane API call failed: "):
        svc.get_historical("OGDC")
    assert cache.sets == []


def test_historical_nan_start_fails_before_any_request(svc, md, cache):
    with pytest.raises(DataProviderError, match="cannot convert float NaN to integer"):
        svc.get_historical("OGDC", float("nan"), None, "1m")
    assert md.requests == [] and cache.sets == []


def test_bars_match_the_host(svc):
    rows = [{"timestamp": T + i * 60_123 + (i % 7), "open": i, "high": i + 0.5, "low": i - 0.5, "close": i * 1.1,
             "volume": i * 100} for i in range(500)]
    got = tv._historical_from_klines("OGDC", "1m", json.dumps(rows))
    expected = [{"Date": datetime.fromtimestamp(r["timestamp"] / 1000, tz=timezone.utc).isoformat(),
                 "Open": r["open"], "High": r["high"], "Low": r["low"], "Close": r["close"], "Volume": r["volume"],
                 "timestamp": r["timestamp"]} for r in rows]
    assert got == {"symbol": "OGDC", "interval": "1m", "data": expected}


# --- the company snapshot ----------------------------------------------------------------------------


SNAPSHOT_KEYS = ["symbol", "current", "change", "change_pct", "volume", "value", "high", "low", "bid_price",
                 "bid_volume", "ask_price", "ask_volume", "market_cap", "shares", "free_float", "free_float_pct",
                 "business_description", "key_people"]


def test_snapshot_of_a_regular_symbol(svc, md, cache):
    snap = svc.get_company_snapshot("OGDC")
    assert paths(md) == ["/ticks/REG/OGDC", "/companies/OGDC"]
    assert list(snap) == SNAPSHOT_KEYS and cache.sets == [("snapshot::ogdc", 30)]
    tick = md.market.tick_reply(md.market.get("OGDC"))
    assert (snap["current"], snap["bid_price"], snap["ask_volume"]) == (tick["price"], tick["bid"], tick["askVol"])
    assert snap["change_pct"] == tick["changePercent"] * 100
    assert isinstance(snap["market_cap"], float) and snap["key_people"] and snap["business_description"]
    assert svc.get_company_snapshot("ogdc") == snap and len(md.requests) == 2


def test_snapshot_of_bills_and_bonds(svc, md):
    snap = svc.get_company_snapshot("p05gis")
    assert paths(md) == ["/ticks/BNB/P05GIS"]
    assert [snap[k] for k in SNAPSHOT_KEYS[12:]] == [None, None, None, None, None, []]


@pytest.mark.parametrize("tick, company, expected", [
    ({"changePercent": 0.0123}, {}, {"change_pct": 1.23}),
    ({"changePercent": 1}, {}, {"change_pct": 100}),
    ({}, {}, {"change_pct": 0, "bid_price": None, "key_people": []}),
    ({}, {"financialStats": {"marketCap": {"numeric": 5}, "shares": 7, "freeFloatPercent": {"numeric": 25.5}}},
     {"market_cap": 5, "shares": None, "free_float": None, "free_float_pct": 25.5}),
    ({}, {"keyPeople": None, "businessDescription": "x"}, {"key_people": None, "business_description": "x"}),
])
def test_snapshot_members(svc, md, tick, company, expected):
    md.set_data("/ticks/REG/XYZ", dict({"symbol": "XYZ", "price": 1, "extra": 2}, **tick))
    md.set_data("/companies/XYZ", company)
    snap = svc.get_company_snapshot("XYZ")
    assert list(snap) == SNAPSHOT_KEYS
    assert {k: snap[k] for k in expected} == expected


@pytest.mark.parametrize("reply", [Reply(status=404), Reply(status=503), Reply(status=500), Reply(drop=True)])
def test_snapshot_survives_a_failed_company_request(svc, md, reply):
    md.on("/companies/OGDC", reply)
    snap = svc.get_company_snapshot("OGDC")
    assert [snap[k] for k in SNAPSHOT_KEYS[12:]] == [None, None, None, None, None, []]
    assert snap["current"] is not None


@pytest.mark.parametrize("tick, company, text", [
    ({}, {}, "Symbol ogdc not found"),
    ([1], {}, "'list' object has no attribute 'get'"),
    ({"price": 1}, None, "'NoneType' object has no attribute 'get'"),
    ({"price": 1}, {"financialStats": None}, "'NoneType' object has no attribute 'get'"),
    ({"price": 1, "changePercent": None}, {}, "unsupported operand type(s) for *: 'NoneType' and 'int'"),
])
def test_snapshot_failures(svc, md, cache, caplog, tick, company, text):
    md.set_data("/ticks/REG/OGDC", tick)
    md.set_data("/companies/OGDC", company)
    with pytest.raises(DataProviderError) as e:
        svc.get_company_snapshot("ogdc")
    assert type(e.value) is DataProviderError
    assert failure(e) == "Tickvane API call failed: " + text
    assert messages(caplog, logging.ERROR) == ["Error calling fetch_snapshot: " + text]
    assert cache.sets == []


# --- market-wide lookups ------------------------------------------------------------------------------


def test_symbols(svc, md, cache):
    md.set_data("/symbols", ["OGDC", 5, None, "HBL"])
    assert svc.get_symbols() == ["OGDC", "HBL"]
    assert cache.sets == [("symbols", 86400)]
    md.set_data("/symbols", {"OGDC": 1})
    svc.cache.inner.invalidate()
    assert svc.get_symbols() == []


def test_market_stats(svc, md, cache):
    stats = svc.get_market_stats()
    assert stats["market"] == "REG" and svc.get_market_stats("reg") == stats
    assert paths(md) == ["/stats/REG"] and cache.sets == [("stats::reg", 30)]
    md.set_data("/stats/BNB", None)
    assert svc.get_market_stats("bnb") == {}


def test_sectors_have_a_cache_kind_of_their_own(svc, md, cache):
    md.set_data("/stats/sectors", {"Banks": {"totalVolume": 1, "avgChangePercent": 0.01}, "Junk": 5,
                                   "Cement": {"symbols": ["LUCK"], "gainers": 2}})
    sectors = svc.get_sectors()
    assert [s["name"] for s in sectors] == ["Banks", "Cement"]
    assert list(sectors[0]) == ["name", "totalVolume", "totalValue", "totalTrades", "gainers", "losers",
                                "unchanged", "avgChange", "avgChangePercent", "symbols"]
    assert sectors[0]["symbols"] == [] and sectors[0]["avgChangePercent"] == 0.01
    md.set_data("/stats/SECTORS", {"market": "SECTORS"})
    stats = svc.get_market_stats("sectors")
    assert stats == {"market": "SECTORS"}
    assert svc.get_sectors() == sectors and svc.get_market_stats("SECTORS") == stats
    assert [k for k, _ in cache.sets] == ["sectors", "stats::sectors"]


@pytest.mark.parametrize("reply, level, line", [
    (Reply(status=500), logging.WARNING, "Sectors endpoint error: Request failed for /stats/sectors: "),
    (Reply(json=envelope([1, 2])), logging.ERROR, "Error fetching sectors: 'list' object has no attribute 'items'"),
])
def test_failing_sectors_are_an_empty_list(svc, md, cache, caplog, reply, level, line):
    md.on("/stats/sectors", reply)
    assert svc.get_sectors() == [] and svc.get_sectors() == []
    assert len(md.requests) == 1 and cache.sets == [("sectors", 30)]
    assert messages(caplog, level)[0].startswith(line)


def test_indices_in_order_with_one_failing(svc, md, caplog):
    md.on("/ticks/IDX/KSE30", Reply(status=404))
    md.set_data("/ticks/IDX/KMI30", {})
    records = svc.get_indices()
    assert [r["symbol"] for r in records] == ["KSE100", "ALLSHR", "KMIALLSHR"]
    assert paths(md) == ["/ticks/IDX/" + i for i in ("KSE100", "KSE30", "ALLSHR", "KMI30", "KMIALLSHR")]
    assert "Failed to fetch index KSE30: Data not found: /ticks/IDX/KSE30" in messages(caplog, logging.WARNING)
    first = records[0]
    assert list(first) == ["symbol", "name", "value", "change", "change_pct", "high", "low"]
    reply = md.market.index_reply("KSE100")
    assert first["name"] == first["symbol"] and first["value"] == reply["price"]
    assert first["change_pct"] == reply["changePercent"] * 100


def test_index_overview(svc, md, cache):
    md.set_data("/ticks/IDX/KSE100", {"symbol": "KSE100", "price": 1, "changePercent": 0.0125})
    assert svc.get_index_overview("kse100") == {"symbol": "KSE100", "price": 1, "changePercent": 0.0125,
                                                "change_pct": 1.25}
    assert paths(md) == ["/ticks/IDX/KSE100"] and cache.sets == [("index::kse100", 30)]
    md.set_data("/ticks/IDX/KSE30", {"symbol": "KSE30", "changePercent": 0.5, "change_pct": 7})
    assert svc.get_index_overview("KSE30")["change_pct"] == 7


def test_index_overview_fallback(svc, md):
    md.on("/ticks/IDX/ALLSHR", Reply(status=503), Reply(status=503), Reply(status=503), Reply(status=503),
          Reply(status=503), Reply(json=envelope({"symbol": "ALLSHR", "price": 5, "changePercent": 0.1})))
    record = svc.get_index_overview("allshr")
    assert record["symbol"] == "ALLSHR" and record["value"] == 5 and "price" not in record
    md.set_data("/ticks/IDX/XYZ", {"symbol": "XYZ", "changePercent": None})
    assert svc.get_index_overview("xyz") == {}


def test_live_summary(svc, md, cache):
    summary = svc.get_live_summary()
    assert list(summary) == ["kse100_value", "kse100_change", "kse100_change_pct", "total_volume", "total_value",
                             "total_trades", "gainers", "losers", "unchanged", "advancers", "decliners",
                             "top_gainers", "top_losers", "top_decliners", "top_volume"]
    stats = svc.get_market_stats()
    assert summary["advancers"] == summary["gainers"] == stats["gainers"]
    assert summary["decliners"] == summary["losers"] and summary["top_decliners"] == summary["top_losers"]
    mover = summary["top_gainers"][0]
    item = stats["topGainers"][0]
    assert mover == {"symbol": item["symbol"], "current": item["price"], "price": item["price"],
                     "change": item["change"], "change_percent": item["changePercent"] * 100,
                     "volume": item["volume"], "value": item["value"]}
    assert summary["kse100_value"] == md.market.index_reply("KSE100")["price"]
    assert [k for k, _ in cache.sets] == ["index::kse100", "live_summary", "stats::reg"]


def test_live_summary_overview_cases(svc, md):
    stats = {"gainers": 1, "topGainers": [{"symbol": 5, "price": 1}, {"symbol": "A", "price": 2,
                                                                       "changePercent": 0.5}]}
    md.set_data("/stats/REG", stats)
    md.on("/ticks/IDX/KSE100", Reply(status=404))
    md.set_data("/ticks/IDX/KSE30", {})
    md.set_data("/ticks/IDX/ALLSHR", {})
    md.set_data("/ticks/IDX/KMI30", {})
    md.set_data("/ticks/IDX/KMIALLSHR", {})
    s = svc.get_live_summary()
    assert (s["kse100_value"], s["kse100_change"], s["kse100_change_pct"]) == (None, None, 0)
    assert [m["symbol"] for m in s["top_gainers"]] == ["A"] and s["top_gainers"][0]["change_percent"] == 50.0
    assert s["top_losers"] == [] and s["gainers"] == 1 and s["total_volume"] is None


def test_live_summary_takes_the_index_record_value(svc, md):
    # The overview answered by the index list's record holds its price under `value`.
    md.on("/ticks/IDX/KSE100", Reply(status=404), Reply(json=envelope({"symbol": "KSE100", "price": 7,
                                                                        "change": 1, "changePercent": 0.01})))
    s = svc.get_live_summary()
    assert (s["kse100_value"], s["kse100_change"], s["kse100_change_pct"]) == (7, 1, 1.0)


@pytest.mark.parametrize("stats, text", [
    ([1], "'list' object has no attribute 'get'"),
    ({"topGainers": 5}, "'int' object is not iterable"),
    ({"topLosers": [3]}, "'int' object has no attribute 'get'"),
    ({"topVolume": [{"symbol": "A", "changePercent": None}]}, "unsupported operand type(s) for *: 'NoneType' and 'int'"),
])
def test_summary_and_active_prices_failures(svc, md, cache, stats, text):
    md.set_data("/stats/REG", stats)
    for lookup in (svc.get_live_summary, svc.get_all_prices):
        with pytest.raises(DataProviderError) as e:
            lookup()
        assert failure(e) == "Tickvane API call failed: " + text
    assert [k for k, _ in cache.sets if k in ("live_summary", "all_prices")] == []


def test_active_prices(svc, md, cache):
    md.set_data("/stats/REG", {
        "topGainers": [{"symbol": "A", "price": 1, "changePercent": 0.01, "volume": 5}, {"symbol": 7, "price": 2}],
        "topLosers": [{"symbol": "", "price": 3}, {"symbol": "B", "price": 4}],
        "topVolume": [{"symbol": "A", "price": 9}, {"symbol": "C", "price": 5}]})
    out = svc.get_all_prices()
    assert out == {"symbols": [
        {"symbol": "A", "price": 1, "change": None, "change_pct": 1.0, "volume": 5},
        {"symbol": 7, "price": 2, "change": None, "change_pct": 0, "volume": None},
        {"symbol": "B", "price": 4, "change": None, "change_pct": 0, "volume": None},
        {"symbol": "C", "price": 5, "change": None, "change_pct": 0, "volume": None}]}
    assert svc.get_all_prices() == out and paths(md) == ["/stats/REG"]
    assert cache.sets == [("all_prices", 30)]
    md.set_data("/stats/REG", {})
    svc.cache.inner.invalidate()
    assert svc.get_all_prices() == {"symbols": []}


# --- company data ---------------------------------------------------------------------------------------


def test_fundamentals(svc, md, cache):
    f = svc.get_company_fundamentals("ogdc")
    assert f["symbol"] == "OGDC" and svc.get_company_fundamentals("OGDC") == f
    assert paths(md) == ["/fundamentals/OGDC"] and cache.sets == [("fundamentals::ogdc", 86400)]
    assert svc.get_company_fundamentals("P05GIS") == {} and len(md.requests) == 1
    md.set_data("/fundamentals/HBL", None)
    assert svc.get_company_fundamentals("HBL") == {}


def test_company_information(svc, md, cache, caplog):
    info = svc.get_company_information("  ogdc ")
    assert info["symbol"] == "OGDC" and svc.get_company_information("OGDC") == info
    assert paths(md) == ["/companies/OGDC"] and cache.sets == [("company_info::ogdc", 86400)]
    for empty in ("", None, "  ", "p05gis"):
        assert svc.get_company_information(empty) == {}
    assert len(md.requests) == 1
    md.set_data("/companies/HBL", [1, 2])
    assert svc.get_company_information("HBL") == {}


def test_company_information_does_not_keep_a_failure(svc, md, cache, caplog):
    md.on("/companies/OGDC", Reply(status=404), Reply(json=envelope({"symbol": "OGDC"})))
    assert svc.get_company_information("ogdc") == {}
    assert messages(caplog, logging.WARNING)[-1] == \
        "get_company_information failed for OGDC: Data not found: /companies/OGDC"
    assert cache.sets == []
    assert svc.get_company_information("ogdc") == {"symbol": "OGDC"}
    assert len(md.requests_to("/companies/OGDC")) == 2


@pytest.mark.parametrize("payload, expected", [
    ([{"amount": 1}], [{"amount": 1}]),
    ({"data": [{"amount": 2}]}, [{"amount": 2}]),
    ({"other": 1}, []),
    ("text", []),
])
def test_dividends(svc, md, cache, payload, expected):
    md.set_data("/dividends/OGDC", payload)
    assert svc.get_dividends("ogdc") == expected and svc.get_dividends("OGDC") == expected
    assert len(md.requests) == 1 and cache.sets == [("dividends::ogdc", 30)]


def test_dividends_data_null_is_not_stored(svc, md, cache):
    md.set_data("/dividends/OGDC", {"data": None})
    assert svc.get_dividends("OGDC") is None and cache.sets == []


def test_snapshot_aliases_and_metadata(svc, md):
    md.set_data("/fundamentals/OGDC", {"current": "fund wins", "eps": 3})
    meta = svc.get_metadata("OGDC")
    snap = svc.get_company_snapshot("OGDC")
    assert list(meta) == SNAPSHOT_KEYS + ["eps"] and meta["current"] == "fund wins"
    assert svc.get_market_watch("OGDC") == snap
    assert svc.get_business_description("OGDC") == snap["business_description"]
    assert svc.get_business_description("P05GIS") is None
    assert svc.get_metadata("P05GIS") == svc.get_company_snapshot("P05GIS")
    md.on("/companies/HBL", Reply(status=404))
    assert svc.get_business_description("HBL") is None
    md.set_data("/ticks/REG/NOPE", {})
    assert svc.get_metadata("nope") == {"symbol": "nope"}
    with pytest.raises(DataProviderError, match="^Tickvane API call failed: Symbol nope not found$"):
        svc.get_market_watch("nope")


# --- request paths ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("symbol", ["x/../hbl", "hbl?limit=1", "hbl#x", ".."])
def test_caller_input_stays_inside_its_path_segment(svc, md, symbol):
    assert svc.get_company_fundamentals(symbol) == {}
    assert svc.get_company_information(symbol) == {}
    (fund, info) = md.requests
    assert fund.path == "/fundamentals/" + symbol.upper() and fund.query_string == ""
    assert info.path == "/companies/" + symbol.upper()
    assert md.requests_to("/fundamentals/HBL") == []


def test_messages_and_keys_keep_the_plain_text(svc, md, cache):
    md.on("/dividends/A/B", Reply(status=404))
    with pytest.raises(DataProviderError) as e:
        svc.get_dividends("a/b")
    assert failure(e) == "Tickvane API call failed: Data not found: /dividends/A/B"
    with pytest.raises(DataProviderError, match="^Tickvane API call failed: Data not found: /stats/REG/../BNB$"):
        svc.get_market_stats("reg/../bnb")  # one segment: the fake knows no such market
    assert paths(md)[-1] == "/stats/REG/../BNB" and md.requests_to("/stats/BNB") == []
    md.set_data("/ticks/BNB/P01?X", {"symbol": "P01?X", "price": 2.0})
    assert svc.get_price("p01?x")["symbol"] == "P01?X"
    assert cache.sets[-1] == ("price::p01?x", 30)


def test_a_reply_that_is_not_json(svc, md):
    md.on("/symbols", Reply(text='{"success": true, "data": [NaN]}'))
    with pytest.raises(DataProviderError, match="^Tickvane API call failed: Invalid JSON response from /symbols$"):
        svc.get_symbols()
    md.on("/dividends/OGDC", Reply(text="[1, 2]"))
    with pytest.raises(DataProviderError, match="Invalid API response from /dividends/OGDC: not a JSON object"):
        svc.get_dividends("OGDC")
