"""The cycle form's revaluation between cycles (_continuous_revaluation_loop): its own stream client against the
fake backend's /ws/market, the tick callback that revalues at the client's cached prices, and the polling passes
over a scripted data service and the real ExchangeHoursService answering from the fake backend's market status.
Engines are made with `TradingEngine.__new__` and given the members the loop reads; the real revaluation
publication delivers to a callback sink."""

import asyncio
import gc
import logging
import sys
import threading
import time
import weakref
from datetime import datetime, timedelta
from zoneinfo import ZoneInfo

import pytest

import qorvex.config
from qorvex.data import stream_client
from qorvex.data.feed_mode import TradingMode
from qorvex.data.stream_client import PSXStreamClient
from qorvex.trader_core.execution import cycle_engine as ce
from qorvex.trader_core.execution.cycle_engine import EngineConfig, TradingEngine
from qorvex.trader_core.execution.telemetry import CallbackTelemetry
from qorvex.trader_core.portfolio.service import PortfolioService
from qorvex.utils.exceptions import DataProviderError
from qorvex.utils.exchange_hours_service import ExchangeHoursService
from support.fake_backend import market_ticks
from support.waits import ended, until

PKT = ZoneInfo("Asia/Karachi")
BOT = "bot-7"
T0 = datetime(2025, 1, 6, 10, 20, tzinfo=PKT)
LOGGER = "qorvex.trader_core.execution.cycle_engine"
REAL_SLEEP = asyncio.sleep
CONNECTED = "✅ WebSocket connected - real-time streaming active"
REFUSED = ("ARCHITECTURE VIOLATION: _continuous_revaluation_loop() should not be called in WebSocket LIVE mode. "
           "Use _websocket_revaluation_loop() instead.")
LIVE_POLLING = ("❌ ARCHITECTURE VIOLATION: REST fallback attempted in LIVE mode! This should never happen. "
                "WebSocket should be the only data source. Stopping revaluation loop.")


# --- what the loop talks to ---------------------------------------------------------------------------------------
@pytest.fixture
def backend(fake_backend, monkeypatch):
    """The fake backend, serving the paper stream address the client derives from the settings."""
    fake_backend.check_credentials = False  # the loop's client sends none
    monkeypatch.setattr(qorvex.config.settings, "backend_url", fake_backend.url)
    monkeypatch.setattr(qorvex.config.settings, "backend_ws_paper", None)
    return fake_backend


@pytest.fixture
def lines(monkeypatch):
    out = []
    monkeypatch.setattr(ce, "log_line", out.append)
    return out


class Sleeps(list):
    """asyncio.sleep replaced: each sleep of the test's thread is recorded and lasts 0.005 s, or for its whole
    length when that length is in `held`; sleeps of other threads (the fake backend's) and of the websockets
    library (its keep-alive pings) are left alone."""

    def __init__(self):
        super().__init__()
        self.held = set()
        self.thread = threading.get_ident()

    async def __call__(self, seconds, *args, **keywords):
        caller = sys._getframe(1).f_globals.get("__name__", "")
        if threading.get_ident() != self.thread or caller.split(".")[0] == "websockets":
            return await REAL_SLEEP(seconds, *args, **keywords)
        self.append(seconds)
        return await REAL_SLEEP(seconds if seconds in self.held else min(seconds, 0.005), *args, **keywords)


@pytest.fixture
def sleeps(monkeypatch):
    fake = Sleeps()
    monkeypatch.setattr(asyncio, "sleep", fake)
    return fake


class Client(PSXStreamClient):
    """The real stream client, recording how it was built, what it was started with, the ticks its callbacks
    got (a callback of its own registered after the engine's), add_symbol and stop; its cached prices are read
    through `cache_view`."""

    made = []

    def __init__(self, *args, **keywords):
        super().__init__(*args, **keywords)
        self.built_with = (args, keywords)
        self.started_with = None
        self.seen, self.added, self.stops = [], [], 0
        self.cache_view = dict
        Client.made.append(self)

    def register_tick_callback(self, callback):
        super().register_tick_callback(callback)
        super().register_tick_callback(self.seen.append)

    async def start(self, symbols=None):
        self.started_with = symbols
        return await super().start(symbols=symbols)

    def add_symbol(self, symbol):
        self.added.append(symbol)
        super().add_symbol(symbol)

    def get_cached_prices(self):
        return self.cache_view(super().get_cached_prices())

    async def stop(self):
        self.stops += 1
        await super().stop()


@pytest.fixture
def clients(monkeypatch):
    """The loop's client class replaced by `Client`; yields the clients made."""
    Client.made = []
    monkeypatch.setattr(stream_client, "PSXStreamClient", Client)
    return Client.made


class Quotes:
    """A polling data service: each symbol's quote from `quotes` (a map, a copy handed out each time; an error is
    raised); the symbols asked are recorded."""

    def __init__(self, **quotes):
        self.quotes = quotes
        self.asked = []

    def get_price(self, symbol):
        self.asked.append(symbol)
        quote = self.quotes.get(symbol)
        if isinstance(quote, BaseException):
            raise quote
        return dict(quote) if isinstance(quote, dict) else quote


class NoQuotes:
    """A data service that offers no get_price (the delayed-data services)."""


class Hours:
    """The real market-status service, counting its calls; an error in `errors` is raised instead of one answer."""

    def __init__(self, backend):
        self.real = ExchangeHoursService(backend.url, "tok")
        self.calls = 0
        self.errors = []

    def get_status(self):
        self.calls += 1
        if self.errors:
            raise self.errors.pop(0)
        return self.real.get_status()


class Book(PortfolioService):
    """A real paper portfolio holding `positions` ({symbol: (qty, avg_cost)}, a short one with a negative qty),
    recording the prices of each revaluation; `fail` is raised by get_summary, `fail_revalue` by the next
    revaluation (only the tick callback revalues in the stream form, while the loop's own passes read summaries)."""

    def __init__(self, positions=None):
        super().__init__(initial_cash=1_000_000.0, allow_short=True)
        for symbol, (qty, cost) in (positions or {}).items():
            self.open(symbol, qty, cost)
        self.revalued = []
        self.fail = None
        self.fail_revalue = None

    def open(self, symbol, qty, cost):
        (self.buy if qty > 0 else self.sell)(symbol, abs(qty), cost)

    def get_summary(self, *args, **keywords):
        if self.fail:
            error, self.fail = self.fail, None
            raise error
        return super().get_summary(*args, **keywords)

    def revalue_and_snapshot(self, ts, prices):
        if self.fail_revalue:
            error, self.fail_revalue = self.fail_revalue, None
            raise error
        self.revalued.append(dict(prices))
        return super().revalue_and_snapshot(ts, prices)


def engine(backend, book=None, service=None, interval=0.02, **members):
    """An engine of the cycle form on a polling service, publishing to a callback sink (`e.payloads`)."""
    e = TradingEngine.__new__(TradingEngine)
    e.payloads = []
    base = {
        "bot_id": BOT, "config": EngineConfig(revaluation_interval=interval), "symbols": ["OGDC", "HBL"],
        "_using_websocket": False, "_trading_mode": None, "portfolio": book if book is not None else Book(),
        "service": service if service is not None else Quotes(),
        "_exchange_hours_service": Hours(backend), "_last_seen_price": {},
        "_backend_client": None, "_initial_capital": None, "_telemetry": CallbackTelemetry(e.payloads.append),
        "_revaluation_stop_event": None,
    }
    base.update(members)
    for name, value in base.items():
        setattr(e, name, value)
    return e


async def start(e):
    e._revaluation_stop_event = asyncio.Event()
    return asyncio.create_task(e._continuous_revaluation_loop(), name="revaluation")


async def stop(e, task):
    """As the engine's stop does: the event set and the task cancelled."""
    e._revaluation_stop_event.set()
    task.cancel()
    assert await ended(task) is None


def records(caplog, name=LOGGER):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == name]


def quote_calls(e):
    return len(e.service.asked)


def marked(payload):
    """The prices a published revaluation valued the positions at."""
    return {p["symbol"]: p["current_price"] for p in payload["positions"]}


# --- the guards ---------------------------------------------------------------------------------------------------
def test_the_stream_source_in_live_mode_is_refused_before_anything(backend, clients, lines, caplog):
    e = engine(backend, _using_websocket=True, _trading_mode=TradingMode.LIVE)
    e._websocket_revaluation_loop = lambda: pytest.fail("the stream form ran")

    async def run():
        e._revaluation_stop_event = asyncio.Event()
        with pytest.raises(RuntimeError) as refused:
            await e._continuous_revaluation_loop()
        return refused.value

    assert str(asyncio.run(run())) == REFUSED
    assert clients == [] and backend.connections() == [] and lines == [] and records(caplog) == []


@pytest.mark.parametrize("mode", [None, TradingMode.WARM_START, TradingMode.BACKTEST], ids=str)
def test_a_stream_source_outside_live_mode_hands_over_to_the_stream_form(backend, clients, mode):
    e = engine(backend, _using_websocket=True, _trading_mode=mode)
    ran = []

    async def stream_form():
        ran.append("stream form")
        await REAL_SLEEP(0)
        if mode is TradingMode.BACKTEST:
            raise ValueError("stream form failed")

    e._websocket_revaluation_loop = stream_form

    async def run():
        e._revaluation_stop_event = asyncio.Event()
        return await e._continuous_revaluation_loop()

    if mode is TradingMode.BACKTEST:  # whatever the stream form raises passes on
        with pytest.raises(ValueError, match="^stream form failed$"):
            asyncio.run(run())
    else:
        assert asyncio.run(run()) is None
    assert ran == ["stream form"] and clients == [] and quote_calls(e) == 0


# --- set-up of the stream client -------------------------------------------------------------------------------------
def test_a_connected_start_streams_the_engine_and_held_symbols(backend, clients, sleeps, lines, caplog):
    book = Book({"HBL": (10, 150.0), "MARI": (5, 400.0), "OGDC": (20, 200.0), "PPL": (-30, 90.0)})
    e = engine(backend, book=book, service=Quotes(OGDC={"price": 210.0}))

    async def run():
        with caplog.at_level(logging.DEBUG):
            task = await start(e)
            await until(lambda: sleeps.count(5.0) >= 3)
            (client,) = clients
            assert client.is_connected and backend.connections("/ws/market")[0].closed is False
            await stop(e, task)
            await until(lambda: backend.connections("/ws/market")[0].closed)
        return client

    client = asyncio.run(run())
    assert client.built_with == ((), {})  # all its defaults: the paper address, no credentials
    assert client.ws_url == backend.ws_url + "/ws/market" and client.token is None
    (connection,) = backend.connections("/ws/market")
    assert connection.query == {}
    assert client.started_with == ["OGDC", "HBL", "MARI", "PPL"]
    assert client.subscribed_symbols == {"OGDC", "HBL", "MARI", "PPL"} and client.added == []
    assert records(caplog)[:2] == [(logging.INFO, "🔌 Starting WebSocket for 4 symbols..."),
                                   (logging.INFO, CONNECTED)]
    # stream passes: the 5-second pause, no quote asked; the clean-up stopped the client
    assert set(sleeps) == {5.0} and quote_calls(e) == 0 and book.revalued == []
    assert client.stops == 1 and client.is_running is False and lines == []


def test_a_start_reporting_failure_keeps_the_client_and_polls(backend, clients, sleeps, lines, caplog):
    backend.check_credentials = True  # the fake refuses a client without credentials: 403
    book = Book({"OGDC": (100, 200.0)})
    e = engine(backend, book=book, service=Quotes(OGDC={"price": 210.0, "bid": 209.5, "ask": 210.5}))

    async def run():
        with caplog.at_level(logging.DEBUG):
            task = await start(e)
            await until(lambda: quote_calls(e) >= 3)
            await stop(e, task)

    asyncio.run(run())
    (client,) = clients
    assert backend.connections("/ws/market") == [] and len(backend.requests_to("/ws/market")) == 1
    assert records(caplog)[0] == (logging.INFO, "🔌 Starting WebSocket for 2 symbols...")
    assert CONNECTED not in [m for _, m in records(caplog)]
    assert any(m.startswith("WebSocket connection failed: ") for _, m in records(caplog, "qorvex.data.stream_client"))
    # polling passes, each ending with the stop-event wait (no sleep); the client held to the end
    assert sleeps == [] and book.revalued[:3] == [{"OGDC": 209.5}] * 3
    assert [marked(p) for p in e.payloads[:3]] == [{"OGDC": 209.5}] * 3
    assert e._last_seen_price == {"OGDC": 209.5}
    assert client.stops == 1 and lines == []


class FailingStart(Client):
    """Connects, then fails: its receive task runs until it is stopped."""

    async def start(self, symbols=None):
        await super().start(symbols=symbols)
        raise RuntimeError("subscription refused")


class FailingBuild(Client):
    def __init__(self):
        raise OSError("no sockets left")


@pytest.mark.parametrize("cls", [FailingStart, FailingBuild], ids=["start-raises", "creation-raises"])
def test_a_failed_set_up_polls_only_and_stops_its_client(backend, clients, sleeps, lines, caplog, monkeypatch,
                                                         cls):
    monkeypatch.setattr(stream_client, "PSXStreamClient", cls)
    book = Book({"OGDC": (100, 200.0)})
    e = engine(backend, book=book, service=Quotes(OGDC={"price": 100.0}))
    error = "subscription refused" if cls is FailingStart else "no sockets left"

    async def run():
        with caplog.at_level(logging.DEBUG):
            task = await start(e)
            await until(lambda: quote_calls(e) >= 2)
            if cls is FailingStart:
                (client,) = clients
                # stopped before the first pass: its connection closed, its receive task gone
                assert client.stops == 1 and client.is_running is False and client.is_connected is False
                assert client._receive_task.done()
                await until(lambda: backend.connections("/ws/market")[0].closed)
                assert backend.push(market_ticks({"OGDC": {"last": 300.0}})) == 0
            await stop(e, task)

    asyncio.run(run())
    assert (logging.WARNING, f"WebSocket failed: {error}. Using REST fallback (traditional mode only).") in \
        records(caplog)
    assert CONNECTED not in [m for _, m in records(caplog)]
    assert sleeps == [] and book.revalued and all(r == {"OGDC": 99.95} for r in book.revalued)
    if cls is FailingStart:
        (client,) = clients
        assert client.stops == 1 and client.seen == []  # dropped after the stop: the clean-up has none to stop
    assert lines == []


# --- stream passes --------------------------------------------------------------------------------------------------
def test_a_position_opened_after_the_start_is_handed_to_add_symbol(backend, clients, sleeps, caplog):
    book = Book({"OGDC": (20, 200.0)})
    e = engine(backend, book=book)

    async def run():
        with caplog.at_level(logging.DEBUG):
            task = await start(e)
            await until(lambda: sleeps.count(5.0) >= 2)
            (client,) = clients
            assert client.added == []
            book.open("LUCK", 10, 700.0)
            before = len(sleeps)
            await until(lambda: client.added)
            assert len(sleeps) > before  # after the pause of the next stream pass
            await until(lambda: sleeps.count(5.0) >= before + 3)
            await stop(e, task)
        return client

    client = asyncio.run(run())
    assert client.added == ["LUCK"] and client.subscribed_symbols == {"OGDC", "HBL", "LUCK"}
    assert (logging.DEBUG, "Added symbol: LUCK") in records(caplog, "qorvex.data.stream_client")
    assert quote_calls(e) == 0


def test_a_dropped_connection_polls_until_the_client_reconnects(backend, clients, sleeps):
    book = Book({"OGDC": (100, 200.0)})
    e = engine(backend, book=book, service=Quotes(OGDC={"price": 210.0, "bid": 209.5, "ask": 210.5}))
    sleeps.held.add(1.0)  # the client's reconnection pause lasts its whole second

    async def run():
        task = await start(e)
        await until(lambda: sleeps.count(5.0) >= 2)
        (client,) = clients
        assert quote_calls(e) == 0
        backend.drop_connections("/ws/market")
        await until(lambda: not client.is_connected)
        await until(lambda: quote_calls(e) >= 2)  # polling while the client is away
        streamed_before = sleeps.count(5.0)
        await until(lambda: client.is_connected, timeout=10)  # its own reconnection
        asked = quote_calls(e)
        await until(lambda: sleeps.count(5.0) >= streamed_before + 3)
        assert quote_calls(e) <= asked + 1  # at most the pass under way when it came back
        await stop(e, task)
        await until(lambda: all(c.closed for c in backend.connections("/ws/market")))
        return client

    client = asyncio.run(run())
    assert 1.0 in sleeps and len(backend.connections("/ws/market")) == 2
    assert book.revalued and all(r == {"OGDC": 209.5} for r in book.revalued)
    assert client.stops == 1


# --- the tick callback -----------------------------------------------------------------------------------------------
def tick(symbol, last):
    return market_ticks({symbol: {"last": last, "timestamp_ms": int(T0.timestamp() * 1000)}})


class Ticking:
    """A run of the loop with a connected client; `at(seconds)` pins the clock that long after the run began,
    `send(symbol, last)` pushes one tick and waits until the engine's callback has had it."""

    def __init__(self, backend, clients, clock, e):
        self.backend, self.clients, self.clock, self.e = backend, clients, clock, e
        self.task = None

    async def __aenter__(self):
        self.clock(T0)
        self.task = await start(self.e)
        await until(lambda: self.clients and self.clients[0].is_connected)
        self.client = self.clients[0]
        return self

    async def __aexit__(self, *exc):
        await stop(self.e, self.task)

    def at(self, seconds):
        self.clock(T0 + timedelta(seconds=seconds))

    async def send(self, symbol, last):
        count = len(self.client.seen) + 1
        assert self.backend.push(tick(symbol, last)) == 1
        await until(lambda: len(self.client.seen) >= count)


def test_ticks_revalue_at_most_once_a_second(backend, clients, sleeps, clock, lines, caplog):
    book = Book({"OGDC": (100, 200.0), "HBL": (-50, 150.0)})
    e = engine(backend, book=book)
    # seconds after the run began, tick -> the prices revalued (None: ignored)
    script = [
        (0.5, ("OGDC", 201.0), None),                              # within a second of the start
        (0.999, ("HBL", 149.0), None),
        (1.0, ("OGDC", 202.0), {"OGDC": 202.0, "HBL": 149.0}),     # every cached price, not only the tick's
        (1.5, ("OGDC", 203.0), None),                              # within a second of that revaluation
        (1.99, ("HBL", 148.0), None),
        (2.0, ("MARI", 50.0), {"OGDC": 203.0, "HBL": 148.0}),      # a tick of a symbol not held revalues too
        (2.5, ("OGDC", 204.0), None),
        (3.5, ("OGDC", 205.0), {"OGDC": 205.0, "HBL": 148.0}),
    ]

    async def run():
        with caplog.at_level(logging.DEBUG):
            async with Ticking(backend, clients, clock, e) as run_:
                for seconds, (symbol, last), expected in script:
                    run_.at(seconds)
                    before = len(book.revalued)
                    await run_.send(symbol, last)
                    assert book.revalued[before:] == ([expected] if expected else []), seconds

    asyncio.run(run())
    revalued = [expected for _, _, expected in script if expected]
    assert book.revalued == revalued and [marked(p) for p in e.payloads] == revalued
    assert {p["timestamp"] for p in e.payloads} == {(T0 + timedelta(seconds=s)).isoformat()
                                                    for s, _, x in script if x}
    assert e._last_seen_price == {"OGDC": 205.0, "HBL": 148.0}
    assert [r for r in records(caplog) if r[0] == logging.DEBUG] == [] and lines == []


@pytest.mark.parametrize("case", ["no-positions", "empty-cache"])
def test_a_tick_with_nothing_to_value_leaves_the_throttle_alone(backend, clients, sleeps, clock, case):
    book = Book({} if case == "no-positions" else {"OGDC": (100, 200.0)})
    e = engine(backend, book=book)

    async def run():
        async with Ticking(backend, clients, clock, e) as run_:
            if case == "empty-cache":
                run_.client.cache_view = lambda cached: {}
            run_.at(1.5)
            await run_.send("OGDC", 201.0)
            assert book.revalued == [] and e.payloads == []
            if case == "no-positions":
                book.open("OGDC", 100, 200.0)
            run_.client.cache_view = dict
            run_.at(1.6)  # a second after the run began, not after the tick that did nothing
            await run_.send("OGDC", 202.0)

    asyncio.run(run())
    assert book.revalued == [{"OGDC": 202.0}] and len(e.payloads) == 1


def test_held_symbols_without_a_usable_cached_price(backend, clients, sleeps, clock):
    book = Book({"OGDC": (100, 200.0), "HBL": (10, 150.0), "PPL": (-30, 90.0), "MARI": (5, 400.0)})
    e = engine(backend, book=book, _last_seen_price={"HBL": 151.0, "MARI": 0.0, "LUCK": 700.0})

    async def run():
        async with Ticking(backend, clients, clock, e) as run_:
            # the stream drops ticks without a price above 0: a cache that holds such prices all the same
            run_.client.cache_view = lambda cached: {**cached, "OGDC": float("nan"), "HBL": 0.0}
            run_.at(1.0)
            await run_.send("PPL", 91.0)
            run_.client.cache_view = dict
            run_.at(2.0)
            await run_.send("OGDC", 205.0)

    asyncio.run(run())
    # OGDC cached at NaN and never seen, HBL cached at 0 and last seen at 151, MARI not cached and last seen at
    # 0: only what has a price above 0 is valued, and no 0 enters a last seen price
    assert book.revalued == [{"HBL": 151.0, "PPL": 91.0}, {"OGDC": 205.0, "HBL": 151.0, "PPL": 91.0}]
    assert [marked(p)["HBL"] for p in e.payloads] == [151.0, 151.0]
    assert e._last_seen_price == {"HBL": 151.0, "MARI": 0.0, "LUCK": 700.0, "PPL": 91.0, "OGDC": 205.0}


def test_a_tick_when_no_held_symbol_has_a_price_still_counts_for_the_throttle(backend, clients, sleeps, clock):
    book = Book({"OGDC": (100, 200.0)})
    e = engine(backend, book=book)

    async def run():
        async with Ticking(backend, clients, clock, e) as run_:
            run_.at(1.0)
            await run_.send("MARI", 50.0)  # OGDC has no price anywhere: nothing valued, nothing published
            assert book.revalued == [] and e.payloads == []
            run_.at(1.5)
            await run_.send("OGDC", 201.0)
            assert book.revalued == []  # within a second of the tick that valued nothing
            run_.at(2.0)
            await run_.send("MARI", 51.0)

    asyncio.run(run())
    assert book.revalued == [{"OGDC": 201.0}] and len(e.payloads) == 1 and e._last_seen_price == {"OGDC": 201.0}


def test_a_failing_callback_is_one_debug_record_and_the_next_tick_tries_again(backend, clients, sleeps, clock,
                                                                               caplog):
    book = Book({"OGDC": (100, 200.0)})
    e = engine(backend, book=book)

    async def run():
        with caplog.at_level(logging.DEBUG):
            async with Ticking(backend, clients, clock, e) as run_:
                run_.at(1.0)
                book.fail_revalue = OSError("database is locked")
                await run_.send("OGDC", 201.0)
                assert book.revalued == []
                await run_.send("OGDC", 202.0)  # the same moment: the failure left the throttle alone

    asyncio.run(run())
    assert book.revalued == [{"OGDC": 202.0}]
    assert [r for r in records(caplog) if r[0] == logging.DEBUG] == [
        (logging.DEBUG, "Error in WebSocket callback: database is locked")]
    assert "Tick callback error" not in caplog.text


# --- polling passes ---------------------------------------------------------------------------------------------------
FETCH_FAILED = "Could not fetch OGDC: "
# quote (or the service), last seen OGDC -> the price of a long and of a short position (None: left out), line
QUOTE_CASES = {
    "bid-and-ask": ({"price": 210.0, "bid": 209.5, "ask": 210.5}, 100.0, 209.5, 210.5, None),
    "price-only": ({"price": 100.0}, 50.0, 99.95, 100.05, None),
    "one-side": ({"price": 100.0, "bid": 99.0}, 50.0, 99.95, 100.05, None),
    "price-text": ({"price": "100.0"}, 50.0, 99.95, 100.05, None),
    "no-price": ({"bid": 209.5, "ask": 210.5}, 100.0, None, None, None),
    "price-none": ({"price": None, "bid": 209.5}, 100.0, 209.5, None, None),
    "price-0": ({"price": 0, "bid": 0.0}, 100.0, None, None, None),
    "empty": ({}, 100.0, None, None, None),
    "missing": (None, 100.0, None, None, None),
    "raising": (DataProviderError("no quote for OGDC"), 100.0, 99.95, 100.05, "no quote for OGDC"),
    "raising-never-seen": (DataProviderError("no quote for OGDC"), None, None, None, "no quote for OGDC"),
    "raising-seen-at-0": (DataProviderError("no quote for OGDC"), 0.0, None, None, "no quote for OGDC"),
    "not-a-quote": (["OGDC"], 100.0, None, None, None),
    "unvaluable": ({"price": "n/a"}, 100.0, 99.95, 100.05, "could not convert string to float: 'n/a'"),
    "no-get_price": (NoQuotes, 100.0, 99.95, 100.05, "'NoQuotes' object has no attribute 'get_price'"),
}


@pytest.mark.parametrize("side", ["long", "short"])
@pytest.mark.parametrize("quote, seen, long, short, error", QUOTE_CASES.values(), ids=QUOTE_CASES)
def test_a_polling_pass_values_each_quote_for_its_side(backend, clients, sleeps, lines, caplog, quote, seen, long,
                                                       short, error, side):
    backend.check_credentials = True  # the client's start fails: every pass polls
    book = Book({"OGDC": (100 if side == "long" else -100, 200.0)})
    service = NoQuotes() if quote is NoQuotes else Quotes(OGDC=quote)
    e = engine(backend, book=book, service=service, interval=30,
               _last_seen_price={} if seen is None else {"OGDC": seen})

    async def run():
        with caplog.at_level(logging.DEBUG):
            task = await start(e)
            await until(lambda: e._exchange_hours_service.calls)
            await REAL_SLEEP(0.02)
            e._revaluation_stop_event.set()  # during the stop-event wait: the run ends at once
            assert await ended(task, timeout=1.0) is None

    asyncio.run(run())
    price = long if side == "long" else short
    if price is None:
        assert book.revalued == [] and e.payloads == []
        assert e._last_seen_price == ({} if seen is None else {"OGDC": seen})
    else:
        assert book.revalued == [{"OGDC": price}] and [marked(p) for p in e.payloads] == [{"OGDC": price}]
        assert e._last_seen_price == {"OGDC": price} and type(e._last_seen_price["OGDC"]) is float
    debug = [m for level, m in records(caplog) if level == logging.DEBUG]
    assert debug == ([FETCH_FAILED + error] if error else [])
    assert e._exchange_hours_service.calls == 1 and sleeps == [] and clients[0].stops == 1 and lines == []


def test_polling_prices_every_held_symbol_in_one_revaluation(backend, clients, sleeps, caplog):
    backend.check_credentials = True
    book = Book({"OGDC": (100, 200.0), "HBL": (-10, 150.0), "PPL": (30, 90.0), "MARI": (5, 400.0)})
    service = Quotes(OGDC={"price": 210.0, "bid": 209.5, "ask": 210.5}, HBL={"price": 100.0},
                     PPL=DataProviderError("PPL unlisted"), MARI={})
    e = engine(backend, book=book, service=service, _last_seen_price={"PPL": 92.0})

    async def run():
        with caplog.at_level(logging.DEBUG):
            task = await start(e)
            await until(lambda: len(book.revalued) >= 2)
            await stop(e, task)

    asyncio.run(run())
    expected = {"OGDC": 209.5, "HBL": 100.05, "PPL": 91.95}  # MARI's empty quote: left out
    held = [p["symbol"] for p in book.get_summary().positions]
    assert book.revalued[0] == expected and list(book.revalued[0]) == [s for s in held if s in expected]
    # the next pass falls back on the price the first one valued PPL at
    assert book.revalued[1] == {**expected, "PPL": 91.9}
    assert service.asked[:8] == held * 2
    assert (logging.DEBUG, "Could not fetch PPL: PPL unlisted") in records(caplog)


@pytest.mark.parametrize("interval, pause", [(30, 120), (100, 300), (0.02, 0.08)])
def test_a_closed_market_pauses_four_intervals_at_most_five_minutes(backend, clients, sleeps, interval, pause):
    backend.check_credentials = True
    backend.market_status = {"is_open": False, "status": "CLS", "status_text": "Market Closed"}
    book = Book({"OGDC": (100, 200.0)})
    e = engine(backend, book=book, service=Quotes(OGDC={"price": 210.0}), interval=interval)

    async def run():
        task = await start(e)
        await until(lambda: len(sleeps) >= 3)
        await stop(e, task)

    asyncio.run(run())
    assert sleeps[:3] == [pause] * 3 and quote_calls(e) == 0 and book.revalued == []
    assert len(backend.requests_to("/market/status")) == 1  # the service's reply is reused


def test_no_positions_pause_one_interval_and_ask_nothing(backend, clients, sleeps):
    backend.check_credentials = True
    e = engine(backend, service=Quotes(OGDC={"price": 210.0}), interval=0.25)

    async def run():
        task = await start(e)
        await until(lambda: len(sleeps) >= 3)
        await stop(e, task)

    asyncio.run(run())
    assert sleeps[:3] == [0.25] * 3 and quote_calls(e) == 0
    assert backend.requests_to("/market/status") == [] and e.payloads == []


def test_a_polling_pass_in_live_mode_ends_the_run(backend, clients, sleeps, lines, caplog):
    backend.check_credentials = True
    e = engine(backend, book=Book({"OGDC": (100, 200.0)}), service=Quotes(OGDC={"price": 210.0}),
               _trading_mode=TradingMode.LIVE)

    async def run():
        with caplog.at_level(logging.DEBUG):
            task = await start(e)
            assert await ended(task) is None

    asyncio.run(run())
    assert records(caplog)[-1] == (logging.ERROR, LIVE_POLLING)
    assert quote_calls(e) == 0 and clients[0].stops == 1 and lines == []


def test_a_failed_pass_is_a_debug_record_then_the_stop_event_wait(backend, clients, sleeps, lines, caplog):
    backend.check_credentials = True
    book = Book({"OGDC": (100, 200.0)})
    e = engine(backend, book=book, service=Quotes(OGDC={"price": 100.0}), interval=0.05)
    e._exchange_hours_service.errors.append(RuntimeError("status service gone"))

    async def run():
        with caplog.at_level(logging.DEBUG):
            task = await start(e)
            began = time.monotonic()
            await until(lambda: book.revalued)
            waited = time.monotonic() - began
            await stop(e, task)
        return waited

    assert asyncio.run(run()) >= 0.04  # the failed pass waited its interval for the stop event
    assert (logging.DEBUG, "Error in revaluation loop: status service gone") in records(caplog)
    assert sleeps == [] and book.revalued[0] == {"OGDC": 99.95} and lines == []


# --- the end of a run -------------------------------------------------------------------------------------------------
@pytest.mark.parametrize("held", [5.0, 0.25])
def test_a_cancel_during_a_sleep_stops_the_client_and_returns(backend, clients, sleeps, lines, held):
    """5.0: the pause of a stream pass; 0.25: the pause without positions (the start failing)."""
    backend.check_credentials = held != 5.0
    sleeps.held.add(held)
    e = engine(backend, interval=0.25)

    async def run():
        task = await start(e)
        await until(lambda: held in sleeps)
        await REAL_SLEEP(0.02)
        task.cancel()  # the task alone, without the stop event
        assert await ended(task, timeout=1.0) is None
        await until(lambda: all(c.closed for c in backend.connections("/ws/market")))

    asyncio.run(run())
    (client,) = clients
    assert sleeps == [held] and client.stops == 1 and client.is_running is False and client.is_connected is False
    assert lines == []


def test_a_failure_outside_the_passes_is_the_fatal_line(backend, clients, sleeps, lines):
    e = engine(backend, book=Book({"OGDC": (100, 200.0)}))

    async def run():
        task = await start(e)
        await until(lambda: clients and clients[0].is_connected)
        e._revaluation_stop_event = None
        assert await ended(task) is None
        await until(lambda: backend.connections("/ws/market")[0].closed)

    asyncio.run(run())
    assert lines == ["Fatal error in revaluation loop: 'NoneType' object has no attribute 'is_set'"]
    assert clients[0].stops == 1


def test_a_finished_run_holds_neither_its_client_nor_the_engine(backend, clients, sleeps):
    """The client's callback shares the run's state: the run lets the client go, so both can be freed."""
    e = engine(backend, book=Book({"OGDC": (100, 200.0)}))

    async def run(e):
        task = await start(e)
        await until(lambda: clients and clients[0].is_connected)
        await stop(e, task)

    asyncio.run(run(e))
    client, kept = weakref.ref(clients.pop()), weakref.ref(e)
    del e
    gc.collect()
    assert client() is None and kept() is None
