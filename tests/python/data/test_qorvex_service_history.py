import datetime as dt
import logging
import sys

import pandas as pd
import pytest

import qorvex_toolkit.endpoints.historical as endpoint
from qorvex.data import qorvex_service as qs
from qorvex.utils.exceptions import DataProviderError
from support.delayed_data import (T0, Library, bind, cache, messages, missing_text, new_service,  # noqa: F401
                                  read_back, service, unbind_library)

BARS = pd.DataFrame({"OPEN": [10.0, 11.0], "HIGH": [12.0, 12.5], "LOW": [9.5, 10.5], "CLOSE": [11.0, 12.0],
                     "VOLUME": [100, 200]}, index=pd.DatetimeIndex(["2024-05-02", "2024-05-03"], name="TIME"))
RECORDS = [{"date": "2024-05-02", "open": 10.0, "high": 12.0, "low": 9.5, "close": 11.0, "volume": 100},
           {"date": "2024-05-03", "open": 11.0, "high": 12.5, "low": 10.5, "close": 12.0, "volume": 200}]


@pytest.fixture
def preferred(monkeypatch):
    """The history endpoint's get_historical_data, recording."""
    lib = Library(BARS)
    monkeypatch.setattr(endpoint, "get_historical_data", lib)
    return lib


def endpoint_call(symbol, start, end):
    return ((symbol,), {"start_date": start, "end_date": end, "max_workers": 3, "show_progress": False})


@pytest.mark.parametrize("given, passed, part", [
    ("2024-05-02T10:15:00Z", "2024-05-02", "2024-05-02t10:15:00z"),
    ("2024-05-02T10:15:00.250Z", "2024-05-02", "2024-05-02t10:15:00.250z"),
    ("2024-05-02T23:30:00-05:00", "2024-05-02", "2024-05-02t23:30:00-05:00"),  # no conversion between zones
    ("2024-05-02 09:30", "2024-05-02", "2024-05-02 09:30"),
    ("2024-05-02", "2024-05-02", "2024-05-02"),
    ("02/05/2024", "02/05/2024", "02/05/2024"),                   # day first with slashes: unchanged
    ("2024-02-30", "2024-02-30", "2024-02-30"),                   # no such day: unchanged
    ("2024-05-02T10:15:00+0500", "2024-05-02T10:15:00+0500", "2024-05-02t10:15:00+0500"),  # not 3.10's form
    (dt.date(2024, 5, 2), dt.date(2024, 5, 2), "2024-05-02"),     # not a text: unchanged
    ("", None, ""),
    (None, None, "none"),
])
def test_dates_reach_the_library_as_their_day(service, cache, preferred, caplog, given, passed, part):
    caplog.set_level(logging.INFO, logger="qorvex.data.qorvex_service")
    answer = service.get_historical("OGDC", start_date=given, end_date="2024-05-03Z")
    assert answer == {"symbol": "OGDC", "data": RECORDS} and list(answer) == ["symbol", "data"]
    # "2024-05-03Z" reads as "2024-05-03+00:00": the day, "+" as the separator, midnight.
    assert preferred.calls == [endpoint_call("OGDC", passed, "2024-05-03")]
    assert cache.get(f"historical_v2::ogdc::{part}::2024-05-03z::1d").value == RECORDS
    assert messages(caplog, logging.INFO) == [
        f"[OGDC] Fetching historical data: {passed} to 2024-05-03 (interval: 1d)", "[OGDC] Loaded 2 records"]


def test_the_endpoint_is_preferred_and_the_plain_call_is_the_fallback(service, bind, preferred, monkeypatch):
    plain = bind("get_historical", BARS.iloc[:1])
    assert service.get_historical("OGDC", "2024-05-02")["data"] == RECORDS
    assert plain.calls == [] and len(preferred.calls) == 1
    monkeypatch.setitem(sys.modules, "qorvex_toolkit.endpoints.historical", None)  # the endpoint does not load
    assert service.get_historical("HBL", "2024-05-02")["data"] == RECORDS[:1]
    assert plain.calls == [(("HBL",), {"start_date": "2024-05-02", "end_date": None})]


def test_an_endpoint_without_the_function(service, bind, monkeypatch):
    monkeypatch.delattr(endpoint, "get_historical_data")
    plain = bind("get_historical", BARS)
    assert service.get_historical("OGDC")["data"] == RECORDS and len(plain.calls) == 1


def test_a_missing_member_in_the_call_falls_back(service, bind, preferred):
    preferred.reply = AttributeError("'NoneType' object has no attribute 'json'")
    plain = bind("get_historical", BARS)
    assert service.get_historical("OGDC", end_date="2024-05-03")["data"] == RECORDS
    assert plain.calls == [(("OGDC",), {"start_date": None, "end_date": "2024-05-03"})]


def test_another_failure_of_the_call_is_the_fetch_failing(service, cache, bind, preferred, caplog):
    preferred.reply = RuntimeError("server said no")
    plain = bind("get_historical", BARS)
    with pytest.raises(DataProviderError, match="^Library call failed: server said no$") as info:
        service.get_historical("OGDC")
    assert type(info.value.__cause__) is RuntimeError and plain.calls == []
    assert messages(caplog, logging.ERROR) == ["Error calling fetch_hist: server said no"]
    assert cache.get("historical_v2::ogdc::none::none::1d") is None


def test_without_the_library(cache, clock, monkeypatch, preferred, caplog):
    clock(T0)
    unbind_library(monkeypatch)
    service = new_service(cache=cache)
    with pytest.raises(DataProviderError) as info:
        service.get_historical("OGDC")
    text = missing_text("historical data")
    assert str(info.value) == "Library call failed: " + text
    assert messages(caplog, logging.ERROR)[-1] == "Error calling fetch_hist: " + text
    assert preferred.calls == []


@pytest.mark.parametrize("reply, records", [
    (BARS, RECORDS),
    (BARS.set_axis(pd.DatetimeIndex(["2024-05-02 09:30", "2024-05-02 09:31"], name="TIME")),
     [dict(RECORDS[0], date="2024-05-02 09:30:00"), dict(RECORDS[1], date="2024-05-02 09:31:00")]),
    (pd.DataFrame({"CLOSE": [1.0], "extra": ["x"]}, index=["a"]), [{"index": "a", "close": 1.0, "extra": "x"}]),
    (pd.DataFrame({"TIME": ["02/05/2024"], "Open": [1]}), [{"index": 0, "date": "02/05/2024", "Open": 1}]),
    ([{"date": "x"}], [{"date": "x"}]),
    ("no bars", "no bars"),
])
def test_tables_become_renamed_records(service, cache, preferred, reply, records):
    preferred.reply = reply
    assert service.get_historical("OGDC")["data"] == records
    assert cache.get("historical_v2::ogdc::none::none::1d").value == read_back(records)


def test_no_rows_is_an_empty_list_kept_for_the_lifetime(service, cache, clock, preferred, caplog):
    preferred.reply = BARS.iloc[:0]
    assert service.get_historical("ogdc", "2024-05-02", interval="1h") == {"symbol": "ogdc", "data": []}
    assert messages(caplog, logging.WARNING) == ["[ogdc] No historical data found for 2024-05-02 to None"]
    clock(T0 + qs.HISTORICAL_TTL_SECONDS - 1)
    assert service.get_historical("OGDC", "2024-05-02", interval="1H") == {"symbol": "OGDC", "data": []}
    assert len(preferred.calls) == 1 and cache.get("historical_v2::ogdc::2024-05-02::none::1h").value == []


def test_intervals_are_keys_only(service, cache, preferred, caplog):
    caplog.set_level(logging.INFO, logger="qorvex.data.qorvex_service")
    service.get_historical("OGDC", "2024-05-02", "2024-05-03")
    service.get_historical("OGDC", "2024-05-02", "2024-05-03", "1h")
    assert preferred.calls == [endpoint_call("OGDC", "2024-05-02", "2024-05-03")] * 2
    assert cache.get("historical_v2::ogdc::2024-05-02::2024-05-03::1d") is not None
    assert cache.get("historical_v2::ogdc::2024-05-02::2024-05-03::1h") is not None
    assert messages(caplog, logging.INFO)[2] == "[OGDC] Fetching historical data: 2024-05-02 to 2024-05-03 (interval: 1h)"


def test_a_hit_is_the_stored_copy_and_use_cache_false_asks_again(service, cache, preferred):
    first = service.get_historical("OGDC")
    preferred.reply = BARS.iloc[:1]
    assert service.get_historical("OGDC", use_cache=True) == first
    assert service.get_historical("OGDC", use_cache=False)["data"] == RECORDS[:1]  # the library asked
    assert cache.get("historical_v2::ogdc::none::none::1d").value == RECORDS[:1]  # and the fresh bars stored
    assert len(preferred.calls) == 2


class Recording(qs.QorvexService):
    def __init__(self, cache):
        self.cache = cache
        self.steps = []

    def _get_cached_or_call(self, cache_key, ttl_seconds, func, *args, **kwargs):
        self.steps.append((cache_key, ttl_seconds, func.__name__, args, kwargs))
        return super()._get_cached_or_call(cache_key, ttl_seconds, func, *args, **kwargs)


def test_the_call_goes_through_the_instance_with_its_arguments(cache, clock, preferred):
    clock(T0)
    service = Recording(cache)
    service.get_historical("OGDC", "2024-05-02T10:00:00Z", interval="1w")
    assert service.steps == [("historical_v2::ogdc::2024-05-02t10:00:00z::none::1w", qs.HISTORICAL_TTL_SECONDS,
                              "fetch_hist", ("OGDC", "2024-05-02T10:00:00Z", None, "1w"), {})]
