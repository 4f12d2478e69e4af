import logging

import pandas as pd
import pytest

from qorvex.data import qorvex_service as qs
from qorvex.utils.exceptions import DataProviderError
from support.delayed_data import (T0, bind, cache, messages, missing_text, new_service,  # noqa: F401
                                  service, unbind_library)
from support.fake_market_data import Reply, envelope

BOARD = [
    {"symbol": "OGDC", "current": 120.5},
    {"symbol": "HBL", "current": 150.0},
    {"symbol": "ogdc", "current": 121.0},
    {"current": 1.0},  # no symbol
]


@pytest.fixture
def api(fake_market_data, monkeypatch):
    monkeypatch.setenv("TICKVANE_BASE_URL", fake_market_data.url)
    return fake_market_data


def script(api, symbol, fundamentals, kline):
    api.on(f"/fundamentals/{symbol}", fundamentals)
    api.on(f"/klines/{symbol}/1d", kline)


# --- the board and one symbol's entries ----------------------------------------------------


@pytest.mark.parametrize("asked", [(), (None,), ("",)])
def test_the_whole_board_unfiltered(service, cache, bind, api, asked):
    lib = bind("get_market_watch", pd.DataFrame(BOARD[:3], index=["x", "y", "z"]))
    expected = [{"symbol": "OGDC", "current": 120.5}, {"symbol": "HBL", "current": 150.0},
                {"symbol": "ogdc", "current": 121.0}]
    assert service.get_market_watch(*asked) == expected
    assert service.get_market_watch(*asked) == expected
    assert len(lib.calls) == 1 and cache.get("market_watch::all").value == expected
    assert api.requests == []


def test_case_variants_share_a_key_and_the_entries_match_in_any_case(service, cache, bind, api):
    lib = bind("get_market_watch", BOARD)
    both = [BOARD[0], BOARD[2]]
    assert service.get_market_watch("ogdc") == both
    assert service.get_market_watch("OGDC") == both
    assert len(lib.calls) == 1
    assert cache.get("market_watch::ogdc").value == BOARD  # the board as fetched, before filtering
    assert service.get_market_watch(" OGDC") == []  # its own key; not trimmed
    assert cache.get("market_watch:: ogdc").value == BOARD
    assert service.get_market_watch("PPL") == []  # not on a non-empty board: no fallback
    assert len(lib.calls) == 3 and api.requests == []


def test_a_raising_library_falls_back_for_a_symbol(service, cache, bind, api, caplog):
    bind("get_market_watch", RuntimeError("board down"))
    script(api, "OGDC", Reply(json=envelope({"price": 101.5, "change": 1.5, "changePercent": 1.5})),
           Reply(json=envelope([{"close": 100.0, "volume": 5000}])))
    assert service.get_market_watch("ogdc") == [
        {"symbol": "OGDC", "current": 101.5, "price": 101.5, "change": 1.5, "change_percent": 1.5, "volume": 5000}]
    assert messages(caplog, logging.WARNING) == [
        "Qorvex market watch failed: board down. Attempting synthesis fallback..."]
    assert service.get_market_watch() == []  # without a symbol: nothing to synthesise
    assert len(api.requests) == 2 and cache.get("market_watch::all").value == []


def test_an_empty_board_falls_back_without_a_warning(service, bind, api, caplog):
    bind("get_market_watch", pd.DataFrame(columns=["symbol", "current"]))
    quote = service.get_market_watch_quote("HBL")  # the fake's own figures
    fundamentals = api.requests_to("/fundamentals/HBL")[0]
    assert quote["symbol"] == "HBL" and quote["current"] == quote["price"] > 0
    assert list(quote) == ["symbol", "current", "price", "change", "change_percent", "volume"]
    assert fundamentals.query_string == "" and api.requests_to("/klines/HBL/1d")[0].query_string == "limit=1"
    assert [r.path for r in api.requests] == ["/fundamentals/HBL", "/klines/HBL/1d"]
    assert messages(caplog, logging.WARNING) == []


@pytest.mark.parametrize("call", [("get_market_watch", "OGDC"), ("get_market_watch",),
                                  ("get_market_watch_quote", "OGDC"), ("get_market_watch_bulk", ["OGDC"])])
def test_without_the_library_nothing_is_asked(cache, clock, monkeypatch, api, caplog, call):
    unbind_library(monkeypatch)
    service = new_service(cache=cache)
    caplog.clear()
    with pytest.raises(DataProviderError) as info:
        getattr(service, call[0])(*call[1:])
    text = missing_text("market watch")
    assert str(info.value) == "Library call failed: " + text
    assert messages(caplog, logging.ERROR) == ["Error calling fetch_mw: " + text]
    assert api.requests == [] and cache.get("market_watch::ogdc") is None


# --- the synthesis fallback ----------------------------------------------------------------

FUNDS = {"price": 101.5, "change": -1.25, "changePercent": -1.22, "name": "x"}
KLINE = {"timestamp": 1717113600000, "open": 99.0, "close": 100.0, "volume": 5000}


@pytest.mark.parametrize("fundamentals, kline, record", [
    (Reply(json=envelope(FUNDS)), Reply(json=envelope([KLINE, {"close": 7}])),
     {"current": 101.5, "price": 101.5, "change": -1.25, "change_percent": -1.22, "volume": 5000}),
    (Reply(json=envelope(dict(FUNDS, price=0))), Reply(json=envelope([KLINE])),
     {"current": 100.0, "price": 100.0, "change": -1.25, "change_percent": -1.22, "volume": 5000}),
    (Reply(status=404, json=envelope(FUNDS)), Reply(json=envelope([KLINE])),
     {"current": 100.0, "price": 100.0, "change": None, "change_percent": None, "volume": 5000}),
    (Reply(json={"success": False, "data": FUNDS}), Reply(status=500),
     {"current": 101.5, "price": 101.5, "change": -1.25, "change_percent": -1.22, "volume": None}),
    (Reply(json={"success": True}), Reply(json=envelope([{"volume": 3}])),
     {"current": None, "price": None, "change": None, "change_percent": None, "volume": 3}),
    (Reply(status=302, headers={"Location": "/fundamentals/HBL"}), Reply(json=envelope([KLINE])),
     {"current": 100.0, "price": 100.0, "change": None, "change_percent": None, "volume": 5000}),
], ids=["both", "price-0", "kline-only", "fundamentals-only", "no-data-member", "redirect-not-followed"])
def test_fallback_records(service, cache, bind, api, caplog, fundamentals, kline, record):
    bind("get_market_watch", [])
    script(api, "OGDC", fundamentals, kline)
    expected = [dict({"symbol": "OGDC"}, **record)]
    got = service.get_market_watch("ogdc")
    assert got == expected and list(got[0]) == list(expected[0])
    assert cache.get("market_watch::ogdc").value == expected
    assert [(r.path, r.query_string) for r in api.requests] == [("/fundamentals/OGDC", ""),
                                                                 ("/klines/OGDC/1d", "limit=1")]
    assert messages(caplog, logging.WARNING) == []


@pytest.mark.parametrize("fundamentals, kline", [
    (Reply(status=503), Reply(status=503)),
    (Reply(json=envelope({})), Reply(json=envelope([]))),
    (Reply(json=envelope("")), Reply(json={"success": True})),
])
def test_nothing_from_either_source_is_kept_for_the_lifetime(service, clock, bind, api, caplog, fundamentals, kline):
    bind("get_market_watch", [])
    script(api, "OGDC", fundamentals, kline)
    assert service.get_market_watch_quote("OGDC") is None
    clock(T0 + qs.MARKET_WATCH_TTL_SECONDS - 1)
    assert service.get_market_watch_quote("ogdc") is None
    assert len(api.requests) == 2 and messages(caplog, logging.WARNING) == []
    clock(T0 + qs.MARKET_WATCH_TTL_SECONDS)
    assert service.get_market_watch_quote("OGDC") is None and len(api.requests) == 4


@pytest.mark.parametrize("fundamentals, kline, text", [
    (Reply(text="<html>busy</html>"), Reply(json=envelope([KLINE])), "Expecting value: line 1 column 1 (char 0)"),
    (Reply(json=envelope([1, 2])), Reply(json=envelope([KLINE])), "'list' object has no attribute 'get'"),
    (Reply(json=[1]), Reply(json=envelope([KLINE])), "'list' object has no attribute 'get'"),
    (Reply(json=envelope(FUNDS)), Reply(json=envelope([5])), "'int' object has no attribute 'get'"),
    (Reply(json=envelope(FUNDS)), Reply(json=envelope({"close": 1})), "0"),
])
def test_fallback_failures_warn_and_answer_nothing(service, cache, bind, api, caplog, fundamentals, kline, text):
    bind("get_market_watch", [])
    script(api, "OGDC", fundamentals, kline)
    assert service.get_market_watch("OGDC") == []
    assert messages(caplog, logging.WARNING) == ["Qorvex synthesis fallback failed: " + text]
    assert cache.get("market_watch::ogdc").value == []


def test_a_time_out_ends_the_fallback(service, bind, api, caplog, monkeypatch):
    monkeypatch.setattr(qs, "_SYNTHESIS_TIMEOUT_SECONDS", 0.2)  # read at each fallback
    bind("get_market_watch", [])
    api.on("/fundamentals/OGDC", Reply(json=envelope(FUNDS), delay=2))
    assert service.get_market_watch("OGDC") == []
    (line,) = messages(caplog, logging.WARNING)
    assert line.startswith("Qorvex synthesis fallback failed: ") and "timed out" in line
    assert line.endswith(f" for url: {api.url}/fundamentals/OGDC")
    assert api.requests_to("/klines/OGDC/1d") == []


def test_user_information_in_the_base_address_never_shows(service, bind, api, caplog, monkeypatch):
    monkeypatch.setattr(qs, "_SYNTHESIS_TIMEOUT_SECONDS", 0.2)
    monkeypatch.setenv("TICKVANE_BASE_URL", api.url.replace("http://", "http://user:s3cret@"))
    bind("get_market_watch", RuntimeError("down"))
    api.on("/fundamentals/OGDC", Reply(json=envelope(FUNDS), delay=2))
    assert service.get_market_watch("OGDC") == []
    line = messages(caplog, logging.WARNING)[-1]
    assert "s3cret" not in line and line.endswith(f" for url: {api.url.replace('http://', 'http://***@')}"
                                                  "/fundamentals/OGDC")


@pytest.mark.parametrize("symbol, segment", [("a/b", "A%2FB"), ("..", "%2E%2E"), ("x?y#z", "X%3FY%23Z"),
                                             ("m m", "M%20M")])
def test_the_symbol_is_one_encoded_segment(service, cache, bind, api, symbol, segment):
    bind("get_market_watch", [])
    api.on(f"/fundamentals/{symbol.upper()}", Reply(json=envelope({"price": 5})))
    got = service.get_market_watch(symbol)
    assert [r.raw_path for r in api.requests] == [f"/fundamentals/{segment}", f"/klines/{segment}/1d"]
    assert got == [{"symbol": symbol.upper(), "current": 5, "price": 5, "change": None, "change_percent": None,
                    "volume": None}]
    assert cache.get("market_watch::" + symbol.lower()).value == got


# --- quote and bulk ---------------------------------------------------------------------------


def test_quote_is_the_first_entry(service, bind):
    bind("get_market_watch", BOARD)
    assert service.get_market_watch_quote("Ogdc") == BOARD[0]


class Counting(qs.QorvexService):
    def __init__(self, cache):
        self.cache = cache
        self.asked = []
        self.steps = []

    def get_market_watch(self, symbol=None):
        self.asked.append(symbol)
        return super().get_market_watch(symbol)

    def _get_cached_or_call(self, cache_key, ttl_seconds, func, *args, **kwargs):
        self.steps.append((cache_key, ttl_seconds, func.__name__, args, kwargs))
        return super()._get_cached_or_call(cache_key, ttl_seconds, func, *args, **kwargs)


def test_quote_and_bulk_ask_the_instance(cache, bind, clock):
    clock(T0)
    bind("get_market_watch", BOARD)
    service = Counting(cache)
    service.get_market_watch_quote("hbl")
    service.get_market_watch_bulk(["HBL"])
    assert service.asked == ["hbl", None]
    assert service.steps == [("market_watch::hbl", 30, "fetch_mw", ("hbl",), {}),
                             ("market_watch::all", 30, "fetch_mw", (None,), {})]


def test_bulk_answers_from_the_whole_board(service, cache, bind, api):
    lib = bind("get_market_watch", BOARD + [{"symbol": "HBL", "current": 151.0}])
    got = service.get_market_watch_bulk(("hbl", "OGDC", "ogdc", "PPL"))
    assert got == {"OGDC": BOARD[2], "HBL": {"symbol": "HBL", "current": 151.0}}  # a later record replaces
    assert list(got) == ["OGDC", "HBL"]
    assert service.get_market_watch_bulk(s for s in ["HBL"]) == {"HBL": {"symbol": "HBL", "current": 151.0}}
    assert len(lib.calls) == 1 and api.requests == []
    assert cache.get("market_watch::all") is not None


def test_bulk_of_nothing_still_fetches_the_board(service, cache, bind):
    lib = bind("get_market_watch", BOARD)
    assert service.get_market_watch_bulk([]) == {}
    assert len(lib.calls) == 1 and cache.get("market_watch::all").value == BOARD
