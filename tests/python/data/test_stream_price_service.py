"""StreamPriceService against the fake backend's market stream (no credential
is sent), the market-data API behind the stream client's REST lookup, and the
delayed-data library with rebound names."""
import copy
import logging
import threading
import time
import warnings
from datetime import datetime, timedelta, timezone

import pytest

from qorvex.config import settings
from qorvex.data import qorvex_service as qs
from qorvex.data import stream_price_service as sps
from qorvex.data.stream_client import PSXStreamClient
from qorvex.data.stream_price_service import StreamPriceService
from support.delayed_data import bind, cache, missing_text, read_back, unbind_library  # noqa: F401
from support.fake_backend import MARKET_PATH, market_ticks

LOGGER = "qorvex.data.stream_price_service"
CLIENT_LOGGER = "qorvex.data.stream_client"
INIT_LINE = "StreamPriceService initialized (WebSocket-first with REST fallback)"


def stream_threads():
    """The service's stream threads alive now (the thread body is run_ws)."""
    return [t for t in threading.enumerate() if t.name.endswith("(run_ws)")]


def lines(caplog, level=logging.INFO, logger=LOGGER):
    """The logger's lines at one level (every level with None)."""
    return [r.getMessage() for r in caplog.records if r.name == logger and level in (None, r.levelno)]


def new_service(cls=StreamPriceService, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return cls(**kwargs)


def wait_until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in time")
        time.sleep(0.005)


@pytest.fixture(autouse=True)
def no_stream_thread_outlives_the_test():
    assert stream_threads() == []
    yield
    for thread in stream_threads():
        thread.join(5)
    assert stream_threads() == []


@pytest.fixture
def backend(fake_backend, monkeypatch):
    fake_backend.check_credentials = False
    monkeypatch.setattr(settings, "backend_ws_paper", fake_backend.ws_url)
    return fake_backend


@pytest.fixture
def api(fake_market_data, monkeypatch, tmp_path):
    """The market-data API of the stream client's REST lookup (its cache in the test's folder)."""
    monkeypatch.setenv("TICKVANE_BASE_URL", fake_market_data.url)
    monkeypatch.setenv("VELQUIN_CACHE_DB", str(tmp_path / "rest-cache.db"))
    return fake_market_data


@pytest.fixture
def service(cache, backend, api, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    caplog.set_level(logging.DEBUG, CLIENT_LOGGER)
    svc = new_service(cache=cache)
    yield svc
    svc.stop()


def started(service, caplog):
    """Waits until the client's start on the stream thread is over, connected or not; the client."""
    client = service.ws_client

    def over():
        client_lines = lines(caplog, None, CLIENT_LOGGER)
        failed = any(line.startswith("WebSocket connection failed: ") for line in client_lines)
        return "WebSocket client started" in client_lines or (failed and not client.is_running)

    wait_until(over)
    return client


def streamed(service, backend, caplog, ticks):
    """Starts the stream, pushes `ticks` ({symbol: last}) and waits until the client holds them."""
    service.ensure_websocket(list(ticks))
    client = started(service, caplog)
    backend.push(market_ticks({s: {"last": p} for s, p in ticks.items()}))
    wait_until(lambda: all(client.get_cached_prices().get(s) == p for s, p in ticks.items()))
    return client


# -- construction and the start -------------------------------------------------------------


def test_a_new_service_logs_its_line_and_starts_nothing(cache, backend, api, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    with pytest.warns(DeprecationWarning, match="15-minute data delay") as seen:
        svc = StreamPriceService(cache)  # everything goes to the base constructor
    assert seen[0].filename == __file__
    assert svc.cache is cache and isinstance(svc, qs.QorvexService)
    assert (svc.ws_client, svc._ws_loop, svc._ws_started, svc._subscribed_symbols) == (None, None, False, set())
    svc.stop()  # idle: nothing to stop
    assert lines(caplog, None) == [INIT_LINE]
    assert stream_threads() == [] and backend.connections() == [] and api.requests == []
    assert sps.__all__ == ["StreamPriceService"]


def test_the_first_lookup_starts_the_stream_and_later_ones_only_add_symbols(service, backend, api, caplog):
    prices = service.get_latest_prices(["ogdc", "PPL", "OGDC"])
    (thread,) = stream_threads()
    assert thread.daemon
    assert lines(caplog) == ["✅ WebSocket client started for 3 symbols"]
    client = started(service, caplog)
    assert service._ws_started is True and isinstance(client, PSXStreamClient)
    assert service._subscribed_symbols == {"OGDC", "PPL"} and client.subscribed_symbols == {"OGDC", "PPL"}
    (connection,) = backend.connections(MARKET_PATH)
    assert connection.query == {}  # no credential
    # No tick yet: every symbol through the client's REST lookup, the repeated one from its cache.
    assert list(prices) == ["ogdc", "PPL", "OGDC"] and prices["ogdc"] == prices["OGDC"] > 0
    asked = [r.path for r in api.requests]
    assert {path.split("/")[2] for path in asked} == {"OGDC", "PPL"}
    assert asked == [p for p in asked if "OGDC" in p] + [p for p in asked if "PPL" in p]

    caplog.clear()
    service.get_latest_prices(["OGDC", "hbl"])
    assert lines(caplog) == [] and lines(caplog, logging.DEBUG, CLIENT_LOGGER) == ["Added symbol: HBL"]
    assert service._subscribed_symbols == {"OGDC", "PPL", "HBL"} and "HBL" in client.subscribed_symbols
    assert stream_threads() == [thread] and service.ws_client is client
    with pytest.raises(AttributeError):  # a later call has no guard
        service.ensure_websocket(["SYS", 5])


def test_a_failed_start_is_logged_and_the_lookups_go_on_without_the_stream(service, backend, bind, caplog):
    bind("get_market_watch", [{"symbol": "OGDC", "current": "101.25"}])
    service.ensure_websocket(["OGDC", 5])
    assert lines(caplog, logging.WARNING) == [
        "Failed to start WebSocket client: 'int' object has no attribute 'upper'. Will use REST API fallback."]
    assert service.ws_client is None and service._ws_started is False and service._subscribed_symbols == set()
    assert service._ws_loop.is_closed()  # made, never run
    assert stream_threads() == [] and backend.connections() == []
    assert service.get_current_price("ogdc") == 101.25


def test_a_client_that_cannot_be_made_leaves_the_service_idle(service, monkeypatch, bind, caplog):
    def no_client():
        raise RuntimeError("no stream here")

    monkeypatch.setattr(sps, "PSXStreamClient", no_client)
    bind("get_market_watch", [{"symbol": "HBL", "current": 0, "CURRENT": 0}, {"symbol": "PPL", "price": 7}])
    assert service.get_latest_prices(["HBL", "PPL"]) == {"PPL": 7.0}  # the market watch's 0.0 is dropped
    assert service.get_current_price("HBL") == 0.0
    assert lines(caplog, logging.WARNING) == [
        "Failed to start WebSocket client: no stream here. Will use REST API fallback."]
    assert service.ws_client is None and service._ws_started is False and service._ws_loop is None


# -- prices -------------------------------------------------------------------------------------


def test_stream_prices_are_read_from_the_callers_thread_while_ticks_arrive(service, backend, api, caplog):
    streamed(service, backend, caplog, {"OGDC": 100.0, "PPL": 50.0})
    pushed = [100.0 + i for i in range(1, 41)]

    def push_all():
        for price in pushed:
            backend.push(market_ticks({"OGDC": {"last": price}}))

    pusher = threading.Thread(target=push_all)
    pusher.start()
    seen = []
    try:
        while not seen or seen[-1]["ogdc"] != pushed[-1]:
            seen.append(service.get_latest_prices(["ogdc", "PPL"]))
    finally:
        pusher.join()
    assert all(list(p) == ["ogdc", "PPL"] and p["PPL"] == 50.0 for p in seen)
    ogdc = [p["ogdc"] for p in seen]
    assert ogdc == sorted(ogdc) and set(ogdc) <= {100.0, *pushed}
    assert service.get_current_price("ogdc") == pushed[-1]
    assert api.requests == []  # nothing through the REST lookup


def test_the_clients_rest_lookup_and_its_cached_answer_next_time(service, backend, api, caplog):
    api.market.set_quote("OGDC", price=123.5)
    assert service.get_latest_prices(["ogdc"]) == {"ogdc": 123.5}
    started(service, caplog)
    asked = len(api.requests)
    api.market.set_quote("OGDC", price=130.0)
    assert service.get_latest_prices(["Ogdc"]) == {"Ogdc": 123.5}  # the snapshot holds the REST answer
    assert service.get_current_price("OGDC") == 123.5
    assert len(api.requests) == asked


def test_a_stream_price_of_zero(service, backend, api, bind, caplog):
    rows = [{"close": 10.0, "ts": 1}, {"close": 11.0, "ts": 2}]
    bind("get_intraday", copy.deepcopy(rows))
    api.market.set_quote("OGDC", price=0.0)  # the client keeps the REST answer's 0.0 as its tick
    assert service.get_latest_prices(["ogdc"]) == {}  # a 0.0 of get_current_price is dropped
    started(service, caplog)
    assert service.get_latest_prices(["ogdc"]) == {"ogdc": 0.0}  # a 0.0 of the snapshot is taken
    price = service.get_current_price("ogdc")
    assert price == 0.0 and type(price) is float
    assert service.get_intraday("OGDC") == rows
    assert lines(caplog, logging.DEBUG) == []


PRICE_KEY_CASES = [
    ({"current": "1,234.50"}, 1234.5),
    ({"current": " 12.5\n"}, 12.5),
    ({"current": "1,000_000"}, 1000000.0),
    ({"current": 0, "price": 7}, 7.0),
    ({"current": "", "CURRENT": "3", "price": 8}, 3.0),
    ({"CLOSE": 5}, 5.0),
    ({"close": "n/a", "last": 9}, 9.0),
    ({"current": [1], "price": None, "PRICE": "-4"}, -4.0),
    ({"current": "inf"}, float("inf")),
    ({"current": True}, 1.0),
    ({"current": 0, "CURRENT": 0}, 0.0),
    ({"current": 0, "price": False, "close": "", "last": {}}, None),
    ({"change": 1.5}, None),
]


@pytest.mark.parametrize("quote, price", PRICE_KEY_CASES)
def test_the_market_watch_price_keys(service, bind, quote, price, caplog):
    bind("get_market_watch", [{"symbol": "OGDC", **quote}])
    assert service.get_current_price("ogdc") == price
    assert lines(caplog, None) == []


class BadNumber:
    def __float__(self):
        raise RuntimeError("bad number")


@pytest.mark.parametrize("arrange, error", [
    (lambda svc, mp, bind: unbind_library(mp), "Library call failed: " + missing_text("market watch")),
    (lambda svc, mp, bind: setattr(svc, "get_market_watch_quote", lambda symbol: ["OGDC", 1.0]),
     "'list' object has no attribute 'get'"),
    (lambda svc, mp, bind: bind("get_market_watch", [{"symbol": "OGDC", "current": BadNumber(), "price": 2}]),
     "bad number"),
], ids=["library-missing", "quote-not-a-map", "conversion-raising"])
def test_market_watch_failures_are_logged_without_a_stream(service, monkeypatch, bind, caplog, arrange, error):
    arrange(service, monkeypatch, bind)
    assert service.get_current_price("ogdc") is None
    assert lines(caplog, logging.ERROR) == ["Failed to get price for ogdc: " + error]


# -- intraday rows ------------------------------------------------------------------------------


@pytest.mark.parametrize("last, changed", [
    ({"Close": 99.0, "time": "15:00"}, {"Close", "time"}),
    ({"close": 99.0, "ts": 1, "time": "15:00"}, {"close", "ts"}),
    ({"Close": 99.0, "Date": "2024-05-31"}, {"Close", "Date"}),
    ({"close": 99.0}, {"close"}),
    ({"price": 99.0, "volume": 5}, set()),
])
def test_the_last_intraday_record_takes_the_stream_price_and_the_time_in_utc(
        service, backend, cache, bind, caplog, last, changed):
    rows = [{"Close": 98.0, "close": 98.0, "ts": 0, "time": "14:59", "Date": "2024-05-31"}, last]
    bind("get_intraday", copy.deepcopy(rows))
    streamed(service, backend, caplog, {"OGDC": 101.5})
    for _ in range(2):  # from the library, then from the cache entry: each call updates again
        before = datetime.now(timezone.utc)
        got = service.get_intraday("ogdc")
        after = datetime.now(timezone.utc)
        assert got[0] == rows[0] and set(got[1]) == set(last)
        assert {k for k in last if got[1][k] != last[k]} == changed
        for key in changed & {"Close", "close"}:
            assert got[1][key] == 101.5
        for key in changed - {"Close", "close"}:
            stamp = got[1][key]
            assert type(stamp) is datetime and stamp.utcoffset() == timedelta(0)
            assert before <= stamp <= after
    assert cache.get("qorvex_intraday::ogdc").value == read_back(rows)
    assert lines(caplog, logging.DEBUG) == ["Updated ogdc latest price with WebSocket: 101.5"] * 2


@pytest.mark.parametrize("reply", [[], {"close": 1.0}, None])
def test_intraday_replies_without_rows_stay_as_they_are(service, backend, bind, caplog, reply):
    bind("get_intraday", reply)
    streamed(service, backend, caplog, {"OGDC": 101.5})
    assert service.get_intraday("OGDC") == reply
    assert lines(caplog, logging.DEBUG) == []


def test_intraday_arguments_reach_the_base_by_keyword_only(cache, bind, caplog):
    calls = []

    class Recorder(qs.QorvexService):
        def get_intraday(self, *args, **kwargs):
            calls.append((args, kwargs))
            return super().get_intraday(*args, **kwargs)

    class Probe(StreamPriceService, Recorder):
        pass

    rows = [{"ts": 1, "price": 10.0}]
    lib = bind("get_intraday", rows)
    probe = new_service(Probe, cache=cache)
    assert probe.get_intraday("OGDC", "5m", 100) == rows
    assert probe.get_intraday("OGDC", interval="1d", limit=5, lookback_days=3, use_cache=False) == rows
    assert calls == [(("OGDC",), {}), (("OGDC",), {"lookback_days": 3, "use_cache": False})]
    assert len(lib.calls) == 2  # use_cache=False read no entry


# -- stop --------------------------------------------------------------------------------------


def test_stop_while_the_client_runs(service, backend, caplog):
    client = streamed(service, backend, caplog, {"OGDC": 101.5})
    (thread,) = stream_threads()
    loop = service._ws_loop
    caplog.clear()
    service.stop()
    assert lines(caplog) == ["WebSocket client stopped"] and lines(caplog, logging.WARNING) == []
    assert "WebSocket client stopped" in lines(caplog, logger=CLIENT_LOGGER)
    assert client.is_running is False
    assert service.ws_client is None and service._ws_started is False
    assert service._ws_loop is loop and service._subscribed_symbols == {"OGDC"}
    thread.join(5)
    assert not thread.is_alive() and loop.is_closed()
    backend.wait_until(lambda: backend.connections(MARKET_PATH)[0].closed)
    service.stop()  # a second stop: nothing to do
    assert lines(caplog) == ["WebSocket client stopped"]


def test_a_refused_connection_leaves_the_service_started_and_stop_submits_nothing(
        service, backend, api, bind, caplog):
    backend.check_credentials = True  # the service's client sends no credential
    bind("get_market_watch", [{"symbol": "ZZZ", "current": "5"}])
    service.ensure_websocket(["OGDC", "ZZZ"])
    client = started(service, caplog)
    assert lines(caplog, logging.ERROR, CLIENT_LOGGER)[0].startswith("WebSocket connection failed: ")
    assert backend.connections(MARKET_PATH) == [] and backend.requests_to(MARKET_PATH)
    assert service._ws_started is True and service.ws_client is client and not client.is_running
    (thread,) = stream_threads()

    api.market.set_quote("OGDC", price=120.0)
    assert service.get_latest_prices(["OGDC", "ZZZ"]) == {"OGDC": 120.0, "ZZZ": 5.0}
    assert lines(caplog, logging.ERROR, CLIENT_LOGGER)[-1].startswith("Fallback get_tick failed for ZZZ: ")

    submitted = []
    client.stop = lambda: submitted.append(True)
    caplog.clear()
    service.stop()
    assert submitted == [] and lines(caplog) == ["WebSocket client stopped"]
    assert service.ws_client is None and service._ws_started is False
    thread.join(5)
    assert not thread.is_alive() and service._ws_loop.is_closed()


def test_stop_when_the_stream_thread_has_ended_and_a_new_start(service, backend, monkeypatch, caplog):
    class BrokenStart(PSXStreamClient):
        async def start(self, symbols=None):
            self.is_running = True
            raise RuntimeError("start broke")

    monkeypatch.setattr(sps, "PSXStreamClient", BrokenStart)
    monkeypatch.setattr(sps, "_STOP_TIMEOUT_SECONDS", 0.2)
    service.ensure_websocket(["OGDC"])
    wait_until(lambda: lines(caplog, logging.ERROR))
    (failure,) = [r for r in caplog.records if r.name == LOGGER and r.levelno == logging.ERROR]
    assert failure.getMessage() == "Stream thread failed: start broke" and failure.exc_info[0] is RuntimeError
    old_thread = failure.threadName  # names are never reused
    wait_until(lambda: stream_threads() == [])
    old_client, old_loop = service.ws_client, service._ws_loop
    assert service._ws_started is True and old_client.is_running and not old_loop.is_closed()

    caplog.clear()
    service.stop()
    assert lines(caplog, logging.WARNING) == ["Error stopping WebSocket client: "] and lines(caplog) == []
    assert service.ws_client is None and service._ws_started is False and service._ws_loop is old_loop

    monkeypatch.setattr(sps, "PSXStreamClient", PSXStreamClient)
    service.ensure_websocket(["HBL"])
    (new_thread,) = stream_threads()
    assert new_thread.name != old_thread and old_thread not in [t.name for t in threading.enumerate()]
    assert service.ws_client is not old_client and service._ws_loop is not old_loop
    started(service, caplog)
    assert service._subscribed_symbols == {"HBL"}
    with warnings.catch_warnings():  # the stop that never ran goes with the dead loop
        warnings.simplefilter("ignore", RuntimeWarning)
        old_loop.close()


def test_a_stop_right_after_the_start_still_ends_the_thread_and_the_connection(service, backend, caplog):
    for _ in range(5):
        service.ensure_websocket(["OGDC"])
        (thread,) = stream_threads()
        loop = service._ws_loop
        service.stop()
        thread.join(5)
        assert not thread.is_alive() and loop.is_closed()
    backend.wait_until(lambda: len(backend.connections(MARKET_PATH)) == 5 and
                       all(c.closed for c in backend.connections(MARKET_PATH)))
    assert lines(caplog) == ["✅ WebSocket client started for 1 symbols", "WebSocket client stopped"] * 5
    assert lines(caplog, logging.WARNING) + lines(caplog, logging.ERROR) == []
