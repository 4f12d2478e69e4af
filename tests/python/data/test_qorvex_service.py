import datetime as dt
import logging
import sqlite3
import warnings

import pandas as pd
import pytest

from qorvex.data import qorvex_service as qs
from qorvex.data import tickvane_service as tv
from qorvex.data.cache.kv_cache import KvCache
from qorvex.utils.exceptions import DataProviderError
from support.delayed_data import (LIB_NAMES, LOGGER, T0, Library, bind, cache, messages,  # noqa: F401
                                  missing_text, new_service, read_back, service, unbind_library)

UTC = dt.timezone.utc


# --- loading --------------------------------------------------------------------------------


def test_module_state_after_loading():
    import qorvex_toolkit
    assert qs.qorvex_toolkit is qorvex_toolkit
    for name in LIB_NAMES:
        assert getattr(qs, "lib_" + name) is getattr(qorvex_toolkit, name)
    assert (qs.INTRADAY_TTL_SECONDS, qs.HISTORICAL_TTL_SECONDS, qs.METADATA_TTL_SECONDS,
            qs.PRICES_TTL_SECONDS, qs.MARKET_WATCH_TTL_SECONDS) == (600, 21600, 86400, 60, 30)
    assert qs.logger is logging.getLogger(LOGGER)
    assert qs.KvCache is KvCache and qs.DataProviderError is DataProviderError


# --- the cache key --------------------------------------------------------------------------


@pytest.mark.parametrize("args, key", [
    (("symbols",), "symbols"),
    (("snapshot", "OGDC"), "snapshot::ogdc"),
    (("Intraday", None, 5), "Intraday::none::5"),
    (("metadata", None), "metadata::none"),
    (("k", 1.5, True, "MiXeD", ""), "k::1.5::true::mixed::"),
])
def test_cache_keys(args, key):
    assert qs._build_cache_key(*args) == key


# --- the cache step -------------------------------------------------------------------------


def test_hit_answers_from_the_cache_without_a_line(service, cache, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    cache.set("k", {"price": 1}, 30)
    fetch = Library("fresh")
    assert service._get_cached_or_call("k", 30, fetch) == {"price": 1}
    assert fetch.calls == [] and caplog.records == []


def test_miss_calls_with_the_arguments_and_stores(service, cache, clock):
    when = dt.datetime(2024, 1, 2, 9, 30, tzinfo=UTC)
    fetch = Library({"at": when})
    assert service._get_cached_or_call("k", 60, fetch, 1, b=2) == {"at": when}  # the value itself
    assert fetch.calls == [((1,), {"b": 2})]
    entry = cache.get("k")
    assert entry.value == {"at": "2024-01-02 09:30:00+00:00"}
    assert entry.expires_at == dt.datetime.fromtimestamp(T0 + 60, UTC)
    assert service._get_cached_or_call("k", 60, fetch) == {"at": "2024-01-02 09:30:00+00:00"}  # its text
    clock(T0 + 60)
    fetch.reply = "again"
    assert service._get_cached_or_call("k", 60, fetch) == "again" and len(fetch.calls) == 2


def test_none_is_returned_but_never_stored(service, cache):
    fetch = Library(None)
    assert service._get_cached_or_call("k", 60, fetch) is None
    assert service._get_cached_or_call("k", 60, fetch) is None
    assert len(fetch.calls) == 2 and cache.get("k") is None
    fetch.reply = []
    assert service._get_cached_or_call("k", 60, fetch) == []
    assert cache.get("k").value == []


def fetch_price():
    raise ValueError("boom")


def test_failures_are_logged_and_wrapped(service, cache, clock, caplog):
    cache.set("k", "stale", 1)
    clock(T0 + 5)
    with pytest.raises(DataProviderError) as info:
        service._get_cached_or_call("k", 30, fetch_price)
    assert str(info.value) == "Library call failed: boom"
    assert type(info.value.__cause__) is ValueError and str(info.value.__cause__) == "boom"
    assert messages(caplog, logging.ERROR) == ["Error calling fetch_price: boom"]
    assert cache.get("k").value == "stale"  # the expired entry stays and is not returned


class FailingSet(KvCache):
    def set(self, key, value, ttl_seconds):
        raise sqlite3.OperationalError("database is locked")


class FailingGet(KvCache):
    def get(self, key):
        raise sqlite3.OperationalError("no such table: cache_entries")


def test_a_failing_store_is_a_failed_call(tmp_path, clock, caplog):
    service = new_service(cache=FailingSet(str(tmp_path / "c.db")))
    fetch = Library([1])
    fetch.__name__ = "fetch_syms"
    with pytest.raises(DataProviderError, match="^Library call failed: database is locked$") as info:
        service._get_cached_or_call("k", 30, fetch)
    assert isinstance(info.value.__cause__, sqlite3.OperationalError)
    assert messages(caplog, logging.ERROR) == ["Error calling fetch_syms: database is locked"]


def test_a_failing_read_reaches_the_caller_unwrapped(tmp_path, caplog):
    service = new_service(cache=FailingGet(str(tmp_path / "c.db")))
    fetch = Library(1)
    with pytest.raises(sqlite3.OperationalError, match="no such table"):
        service._get_cached_or_call("k", 30, fetch)
    assert fetch.calls == [] and messages(caplog, logging.ERROR) == []


def test_interrupts_pass_unwrapped(service, cache, caplog):
    fetch = Library(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        service._get_cached_or_call("k", 30, fetch)
    assert messages(caplog, logging.ERROR) == [] and cache.get("k") is None


# --- the lookups ----------------------------------------------------------------------------

STAMP = pd.Timestamp("2024-05-31 09:30", tz="UTC")


def table(rows, index=None, name=None):
    df = pd.DataFrame(rows, index=index)
    df.index.name = name
    return df


def wrap_symbols(v):
    return {"symbols": v}


def wrap_summary(v):
    return {"summary": v} if isinstance(v, list) else v


# lookup, its arguments, the library function, its arguments, key, lifetime, then
# (library reply, value the fetch converts it to) pairs; `wrap` turns the cached
# value into the returned one.
LOOKUPS = {
    "get_symbols": ((), "get_symbols", (), "qorvex_symbols", "METADATA_TTL_SECONDS", None, [
        (["OGDC", "PPL"], [{"symbol": "OGDC"}, {"symbol": "PPL"}]),
        ([{"symbol": "OGDC", "name": "x"}], [{"symbol": "OGDC", "name": "x"}]),
        ([7, "OGDC"], [7, "OGDC"]),
        ([], []),
        (None, []),
        (table({"symbol": ["OGDC"]}), []),
        ("OGDC", []),
    ]),
    "get_indices": ((), "get_indices", (), "qorvex_indices", "MARKET_WATCH_TTL_SECONDS", None, [
        (table({"NAME": ["KSE 100 Index"], "current": [1.5]}, ["KSE100"]),
         [{"symbol": "KSE100", "NAME": "KSE 100 Index", "current": 1.5}]),
        (table({"NAME": ["KSE 100 Index"]}, ["KSE100"], name="code"), [{"code": "KSE100", "NAME": "KSE 100 Index"}]),
        (table({"NAME": ["KSE 100 Index"]}, ["KSE100"], name=0), [{"symbol": "KSE100", "NAME": "KSE 100 Index"}]),
        (table({"NAME": ["KSE 100 Index"]}, ["KSE100"], name="index"), [{"symbol": "KSE100", "NAME": "KSE 100 Index"}]),
        (table({"NAME": []}), []),
        ([{"symbol": "KSE100"}], [{"symbol": "KSE100"}]),
        (None, None),
    ]),
    "get_all_prices": ((), "get_market_watch", (), "qorvex_all_prices", "PRICES_TTL_SECONDS", wrap_symbols, [
        (table({"symbol": ["OGDC", "PPL"], "current": [120.5, 99]}, ["a", "b"], name="row"),
         [{"symbol": "OGDC", "current": 120.5}, {"symbol": "PPL", "current": 99.0}]),
        ([{"symbol": "OGDC"}], [{"symbol": "OGDC"}]),
        (None, None),
    ]),
    "get_live_summary": ((), "get_market_watch", (), "qorvex_live_summary", "MARKET_WATCH_TTL_SECONDS", wrap_summary, [
        (table({"symbol": ["OGDC"], "at": [STAMP]}), [{"symbol": "OGDC", "at": STAMP}]),
        ({"open": True}, {"open": True}),
        ("closed", "closed"),
    ]),
    "get_company_fundamentals": (("OGDC",), "get_company_fundamentals", ("OGDC",), "qorvex_fundamentals::ogdc",
                                 "METADATA_TTL_SECONDS", None, [
        (pd.Series({"price": 120.5, "eps": 30}), {"price": 120.5, "eps": 30.0}),
        (table({"value": [120.5, 30]}, ["price", "eps"]), {"value": {"price": 120.5, "eps": 30.0}}),
        (table({"value": [1]}, [0]), {"value": {0: 1}}),
        (pd.Series(dtype=object), {}),
        ([1, 2], [1, 2]),
    ]),
    "get_business_description": (("OGDC",), "get_business_description", ("OGDC",), "bus_desc::ogdc",
                                 "METADATA_TTL_SECONDS", None, [
        ("Oil and gas.", "Oil and gas."),
        ("", ""),
        (None, None),
    ]),
    "get_company_snapshot": (("OGDC",), "get_snapshot", ("OGDC",), "qorvex_snapshot::ogdc", "PRICES_TTL_SECONDS",
                             None, [
        (table({"current": [120.5, 1.0], "timestamp": [STAMP, STAMP]}, ["x", "y"]),
         {"current": 120.5, "timestamp": STAMP}),
        (table({"current": []}), {}),
        ([{"current": 1}], [{"current": 1}]),
    ]),
    "get_intraday": (("OGDC",), "get_intraday", ("OGDC",), "qorvex_intraday::ogdc", "INTRADAY_TTL_SECONDS", None, [
        (table({"price": [120.5], "volume": [10]}, pd.DatetimeIndex([STAMP]), name="ts"),
         [{"ts": STAMP, "price": 120.5, "volume": 10}]),
        (table({"price": [120.5]}, [5]), [{"index": 5, "price": 120.5}]),
        (table({"price": [120.5]}, [5], name=0), [{0: 5, "price": 120.5}]),
        ({"rows": 0}, {"rows": 0}),
        (None, None),
    ]),
}

LOOKUP_CASES = [pytest.param(name, i, id=f"{name}-{i}")
                for name, entry in LOOKUPS.items() for i in range(len(entry[-1]))]


@pytest.mark.parametrize("name, case", LOOKUP_CASES)
def test_lookups(service, cache, clock, bind, name, case):
    args, lib_name, lib_args, key, ttl_name, wrap, cases = LOOKUPS[name]
    reply, converted = cases[case]
    wrap = wrap or (lambda v: v)
    lib = bind(lib_name, reply)
    lookup = getattr(service, name)
    assert lookup(*args) == wrap(converted)
    assert lib.calls == [(lib_args, {})]
    ttl = getattr(qs, ttl_name)
    if converted is None:  # nothing stored: the next call asks the library again
        assert cache.get(key) is None
        assert lookup(*args) == wrap(None) and len(lib.calls) == 2
        return
    entry = cache.get(key)
    assert entry.value == read_back(converted)
    assert entry.expires_at == dt.datetime.fromtimestamp(T0 + ttl, UTC)
    clock(T0 + ttl - 1)
    assert lookup(*args) == wrap(read_back(converted)) and len(lib.calls) == 1
    clock(T0 + ttl)
    lib.reply = None
    assert lookup(*args) == wrap([] if name == "get_symbols" else None) and len(lib.calls) == 2


def test_metadata_needs_no_library(service, cache, clock, monkeypatch):
    unbind_library(monkeypatch)
    assert service.get_metadata("OGDC") == {"symbol": "OGDC"}
    assert cache.get("metadata::ogdc").value == {"symbol": "OGDC"}
    assert service.get_metadata("ogdc") == {"symbol": "OGDC"}  # the same key, within the day
    clock(T0 + 86400)
    assert service.get_metadata("ogdc") == {"symbol": "ogdc"}


@pytest.mark.parametrize("call, fetch, subject", [
    (("get_symbols",), "fetch_syms", "symbols"),
    (("get_indices",), "fetch_indices", "indices"),
    (("get_all_prices",), "fetch_prices", "prices"),
    (("get_live_summary",), "fetch_summary", "market summary"),
    (("get_intraday", "OGDC"), "fetch_intraday", "intraday data"),
    (("get_company_fundamentals", "OGDC"), "fetch_funds", "fundamentals for OGDC"),
    (("get_business_description", "OGDC"), "fetch_business_desc", "business description for OGDC"),
    (("get_company_snapshot", 7), "fetch_snapshot", "snapshot for 7"),
])
def test_missing_library(cache, clock, monkeypatch, caplog, call, fetch, subject):
    unbind_library(monkeypatch)
    service = new_service(cache=cache)
    assert messages(caplog, logging.ERROR) == ["Qorvex library not available. Service will fail."]
    with pytest.raises(DataProviderError) as info:
        getattr(service, call[0])(*call[1:])
    text = missing_text(subject)
    assert str(info.value) == "Library call failed: " + text
    assert type(info.value.__cause__) is DataProviderError and str(info.value.__cause__) == text
    assert messages(caplog, logging.ERROR)[1:] == [f"Error calling {fetch}: {text}"]
    with sqlite3.connect(cache.db_path) as db:
        assert db.execute("SELECT COUNT(*) FROM cache_entries").fetchone() == (0,)


def test_library_errors_reach_the_caller_wrapped(service, bind, caplog):
    bind("get_snapshot", KeyError("OGDC"))
    with pytest.raises(DataProviderError, match=r"^Library call failed: 'OGDC'$") as info:
        service.get_company_snapshot("OGDC")
    assert type(info.value.__cause__) is KeyError
    assert messages(caplog, logging.ERROR) == ["Error calling fetch_snapshot: 'OGDC'"]


# --- the instance's own cache step ------------------------------------------------------------


class Recording(qs.QorvexService):
    def __init__(self, cache):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            super().__init__(cache)
        self.steps = []

    def _get_cached_or_call(self, cache_key, ttl_seconds, func, *args, **kwargs):
        self.steps.append((cache_key, ttl_seconds, func.__name__, args, kwargs))
        return super()._get_cached_or_call(cache_key, ttl_seconds, func, *args, **kwargs)


@pytest.mark.parametrize("call, key, ttl_name, fetch", [
    (("get_symbols",), "qorvex_symbols", "METADATA_TTL_SECONDS", "fetch_syms"),
    (("get_indices",), "qorvex_indices", "MARKET_WATCH_TTL_SECONDS", "fetch_indices"),
    (("get_all_prices",), "qorvex_all_prices", "PRICES_TTL_SECONDS", "fetch_prices"),
    (("get_live_summary",), "qorvex_live_summary", "MARKET_WATCH_TTL_SECONDS", "fetch_summary"),
    (("get_company_fundamentals", "Ogdc"), "qorvex_fundamentals::ogdc", "METADATA_TTL_SECONDS", "fetch_funds"),
    (("get_business_description", "Ogdc"), "bus_desc::ogdc", "METADATA_TTL_SECONDS", "fetch_business_desc"),
    (("get_metadata", None), "metadata::none", "METADATA_TTL_SECONDS", "fetch_metadata"),
    (("get_company_snapshot", "Ogdc"), "qorvex_snapshot::ogdc", "PRICES_TTL_SECONDS", "fetch_snapshot"),
    (("get_intraday", "Ogdc", 5), "qorvex_intraday::ogdc", "INTRADAY_TTL_SECONDS", "fetch_intraday"),
])
def test_lookups_go_through_the_instance(cache, clock, monkeypatch, call, key, ttl_name, fetch):
    clock(T0)
    monkeypatch.setattr(qs, ttl_name, 7)  # the lifetimes are read at each call
    service = Recording(cache)
    getattr(service, call[0])(*call[1:])
    # The symbol of a lookup reaches its fetch as the step's argument.
    assert service.steps == [(key, 7, fetch, call[1:2], {})]
    assert cache.get(key).expires_at == dt.datetime.fromtimestamp(T0 + 7, UTC)


# --- get_intraday ------------------------------------------------------------------------------


def test_intraday_look_back_stays_out_and_use_cache_false_reads_no_entry(service, cache, bind):
    lib = bind("get_intraday", [{"price": 1}])
    assert service.get_intraday("OGDC", 10) == [{"price": 1}]
    lib.reply = [{"price": 2}]
    assert service.get_intraday("OGDC", lookback_days=3, use_cache=True) == [{"price": 1}]
    assert service.get_intraday("OGDC", 3, use_cache=False) == [{"price": 2}]  # the library asked
    assert cache.get("qorvex_intraday::ogdc").value == [{"price": 2}]  # and the fresh rows stored
    assert lib.calls == [(("OGDC",), {})] * 2
    assert service.get_intraday("OGDC") == [{"price": 2}]


def test_intraday_without_the_cache_reports_failures_alike(service, cache, bind, caplog):
    cache.set("qorvex_intraday::ogdc", [{"price": 1}], 600)
    bind("get_intraday", RuntimeError("down"))
    with pytest.raises(DataProviderError, match="^Library call failed: down$"):
        service.get_intraday("OGDC", use_cache=False)
    assert messages(caplog, logging.ERROR) == ["Error calling fetch_intraday: down"]
    assert cache.get("qorvex_intraday::ogdc").value == [{"price": 1}]
    bind("get_intraday", None)
    assert service.get_intraday("OGDC", use_cache=False) is None
    assert cache.get("qorvex_intraday::ogdc").value == [{"price": 1}]


# --- the keys shared with the market-data REST service ----------------------------------------


def test_tickvane_entries_are_not_answered(fake_market_data, cache, bind):
    rest = tv.TickvaneService(fake_market_data.url, cache=cache)
    rest_symbols = rest.get_symbols()
    assert cache.get("symbols").value == rest_symbols
    bind("get_symbols", ["OGDC"])
    service = new_service(cache=cache)
    assert service.get_symbols() == [{"symbol": "OGDC"}]
    assert cache.get("symbols").value == rest_symbols  # untouched
    assert rest.get_symbols() == rest_symbols  # and the REST service gets its own back
    for kind in ("indices", "all_prices", "live_summary", "snapshot::ogdc", "fundamentals::ogdc", "intraday::ogdc"):
        cache.set(kind, "rest value", 600)
    bind("get_indices", [{"symbol": "KSE100"}])
    bind("get_market_watch", [{"symbol": "OGDC"}])
    bind("get_snapshot", {"current": 1})
    bind("get_company_fundamentals", {"price": 1})
    bind("get_intraday", [{"price": 1}])
    assert service.get_indices() == [{"symbol": "KSE100"}]
    assert service.get_all_prices() == {"symbols": [{"symbol": "OGDC"}]}
    assert service.get_live_summary() == {"summary": [{"symbol": "OGDC"}]}
    assert service.get_company_snapshot("OGDC") == {"current": 1}
    assert service.get_company_fundamentals("OGDC") == {"price": 1}
    assert service.get_intraday("OGDC") == [{"price": 1}]


# --- construction ------------------------------------------------------------------------------

DEPRECATION = ("QorvexService has 15-minute data delay. For live/paper trading, use TickvaneService instead: "
               "from qorvex.data.tickvane_service import TickvaneService")


def test_every_construction_warns_at_the_caller(cache):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        first = qs.QorvexService(cache)
        line = test_every_construction_warns_at_the_caller.__code__.co_firstlineno + 3
        qs.QorvexService(cache=cache)
    assert [(w.category, str(w.message), w.filename, w.lineno) for w in seen] == [
        (DeprecationWarning, DEPRECATION, __file__, line), (DeprecationWarning, DEPRECATION, __file__, line + 2)]
    assert first.cache is cache


class Derived(qs.QorvexService):
    def __init__(self, cache):
        super().__init__(cache=cache)  # the warning's line


def test_a_derived_constructor_is_the_caller(cache):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        Derived(cache)
    (w,) = seen
    assert (w.filename, w.lineno) == (__file__, Derived.__init__.__code__.co_firstlineno + 1)


def test_warnings_as_errors_stop_the_construction(cache):
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning, match="15-minute data delay"):
            qs.QorvexService(cache)


def test_without_a_cache_one_on_the_default_database(tmp_path, monkeypatch):
    monkeypatch.setenv("VELQUIN_CACHE_DB", str(tmp_path / "default.db"))
    first, second = new_service(), new_service(cache=None)
    assert type(first.cache) is KvCache and first.cache is not second.cache
    assert first.cache.db_path == str(tmp_path / "default.db")
    made = []
    monkeypatch.setattr(qs, "KvCache", lambda: made.append(1) or "cache")
    assert new_service().cache == "cache" and made == [1]


def test_signatures():
    import inspect
    assert str(inspect.signature(qs.QorvexService)) == "(cache=None)"
    assert str(inspect.signature(qs.QorvexService.get_intraday)) == "(self, symbol, lookback_days=2, *, use_cache=True)"
    assert str(inspect.signature(qs.QorvexService._get_cached_or_call)) == (
        "(self, cache_key, ttl_seconds, func, *args, **kwargs)")
