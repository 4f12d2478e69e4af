"""PSXStreamClient's read side: the symbol set, the tick cache, the price queries
with their REST fallback, and reads from other threads while ticks arrive."""
import asyncio
import json
import logging
import sys
import threading
import types
from datetime import datetime

import pytest

from qorvex import _native
from qorvex.data.stream_client import PSXStreamClient, TickData
from support.fake_backend import MARKET_PATH, FakeBackend, market_ticks

LOGGER = "qorvex.data.stream_client"


def lines(caplog, level=logging.DEBUG):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= level]


def handle(client, message):
    asyncio.run(client._handle_message(json.dumps(message)))


@pytest.fixture
def rest(monkeypatch):
    """A stand-in for the REST market-data service, answering from `quotes`."""
    state = types.SimpleNamespace(quotes={}, made=0, asked=[])

    class TickvaneService:
        def __init__(self):
            state.made += 1

        def get_price(self, symbol):
            state.asked.append(symbol)
            quote = state.quotes.get(symbol)
            if isinstance(quote, Exception):
                raise quote
            return quote

    module = types.ModuleType("qorvex.data.tickvane_service")
    module.TickvaneService = TickvaneService
    monkeypatch.setitem(sys.modules, "qorvex.data.tickvane_service", module)
    return state


def test_symbol_set(caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    c = PSXStreamClient(ws_url="ws://x")
    c.add_symbol("ogdc")
    c.add_symbol(" hbl ")
    c.add_symbol("OGDC")
    c.remove_symbol("never")
    assert c.subscribed_symbols == {"OGDC", " HBL "}
    c.remove_symbol("ogdc")
    assert c.subscribed_symbols == {" HBL "}
    assert lines(caplog)[1:] == ["Added symbol: ogdc", "Added symbol:  hbl ", "Added symbol: OGDC",
                                 "Removed symbol: never", "Removed symbol: ogdc"]
    with pytest.raises(AttributeError):
        c.add_symbol(5)


def test_remove_symbol_drops_its_cached_tick_until_the_next(rest):
    c = PSXStreamClient(ws_url="ws://x")
    handle(c, market_ticks({"A": {"last": 1}, "B": {"last": 2}}))
    c.remove_symbol("a")
    assert c.get_cached_prices() == {"B": 2.0}
    assert c.get_tick("A") is None and rest.asked == ["A"]  # a miss goes to REST
    handle(c, market_ticks({"A": {"last": 3}}))
    assert c.get_cached_prices() == {"B": 2.0, "A": 3.0}


def test_a_cache_hit_makes_no_request(rest):
    c = PSXStreamClient(ws_url="ws://x")
    handle(c, market_ticks({"OGDC": {"last": 5}}))
    assert c.get_price("ogdc") == 5.0 and c.get_tick("OGDC").price == 5.0
    assert rest.made == 0 and rest.asked == []


def test_the_rest_fallback(rest):
    rest.quotes["OGDC"] = {"symbol": "OGDC.X", "price": 101, "change": "1.5", "change_percent": 1.2,
                           "volume": 10, "high": 102, "low": 99, "bid": 100.9, "ask": 101.1, "market_state": "OPN",
                           "st": "ignored", "last_updated": "2024-05-06T05:00:00.250000+00:00"}
    c = PSXStreamClient(ws_url="ws://x")
    tick = c.get_tick("ogdc")
    assert tick == TickData(symbol="OGDC.X", price=101, change="1.5", change_percent=1.2, volume=10, trades=0,
                            high=102, low=99, bid=100.9, ask=101.1, bid_volume=0, ask_volume=0,
                            timestamp=datetime(2024, 5, 6, 5, 0, 0, 250000), market_state="OPN")
    assert c.get_tick("OGDC") is tick and c.get_cached_prices() == {"OGDC": 101}
    rest.quotes["HBL"] = {}
    assert c.get_price("HBL") == 0.0
    assert rest.made == 1 and rest.asked == ["OGDC", "HBL"]


def test_the_fallback_time_without_or_with_an_unreadable_stamp(rest):
    _native._pin_clock(1_700_000_000_000_000)
    try:
        now = datetime.fromtimestamp(1_700_000_000)
        rest.quotes.update(A={"price": 1}, B={"price": 1, "last_updated": "yesterday"}, C={"price": 1, "last_updated": 5})
        c = PSXStreamClient(ws_url="ws://x")
        assert c.get_tick("A").timestamp == now and c.get_tick("B").timestamp == now
        assert c.get_tick("C") is None  # a stamp that is no text is a failure
    finally:
        _native._pin_clock(None)


def test_a_failing_fallback_is_logged_and_not_remembered(rest, caplog):
    rest.quotes["X"] = RuntimeError("Tickvane API call failed: down")
    rest.quotes["Y"] = ["not", "a", "map"]
    c = PSXStreamClient(ws_url="ws://x")
    assert c.get_tick("x") is None and c.get_price("x") is None
    assert c.get_tick("Y") is None
    assert rest.asked == ["X", "X", "Y"] and rest.made == 1 and c.get_cached_prices() == {}
    assert lines(caplog, logging.ERROR) == ["Fallback get_tick failed for x: Tickvane API call failed: down"] * 2 + [
        "Fallback get_tick failed for Y: 'list' object has no attribute 'get'"]


def test_without_a_rest_service_the_fallback_fails_quietly(monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, "qorvex.data.tickvane_service", None)
    c = PSXStreamClient(ws_url="ws://x")
    assert c.get_price("A") is None
    assert lines(caplog, logging.ERROR)[0].startswith("Fallback get_tick failed for A: ")


def test_one_rest_service_when_threads_miss_together(rest):
    gate = threading.Barrier(8)
    rest.quotes.update({f"S{i}": {"price": i + 1} for i in range(8)})
    c = PSXStreamClient(ws_url="ws://x")
    results = []

    def ask(i):
        gate.wait()
        results.append(c.get_price(f"S{i}"))

    threads = [threading.Thread(target=ask, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results) == list(range(1, 9)) and rest.made == 1


def test_prices_read_from_other_threads_while_ticks_arrive(fake_backend):
    c = PSXStreamClient(ws_url=fake_backend.ws_url + MARKET_PATH, token=FakeBackend.TOKEN)
    symbols = [f"S{i}" for i in range(20)]
    rounds = 200
    stop = threading.Event()
    seen, errors = [], []

    def reader():
        try:
            while not stop.is_set():
                prices = c.get_cached_prices()
                for s, p in prices.items():
                    if c.get_price(s) < p:  # prices only rise in this stream
                        errors.append((s, p))
                seen.append(len(prices))
                c.add_symbol(symbols[len(seen) % 20])
        except Exception as exc:  # reported below
            errors.append(exc)

    async def go():
        assert await c.start() is True
        for t in threads:
            t.start()
        for n in range(1, rounds + 1):
            fake_backend.push(market_ticks({s: {"last": n} for s in symbols}))
            if n % 20 == 0:
                await asyncio.sleep(0)
        for _ in range(2000):
            if c.get_cached_prices() == {s: float(rounds) for s in symbols}:
                break
            await asyncio.sleep(0.005)
        stop_readers()
        await c.stop()

    def stop_readers():
        stop.set()
        for t in threads:
            if t.ident is not None:
                t.join()

    threads = [threading.Thread(target=reader) for _ in range(3)]
    try:
        asyncio.run(asyncio.wait_for(go(), 60))
    finally:  # readers left running would go on logging into later tests
        stop_readers()
    assert errors == []
    assert c.get_cached_prices() == {s: float(rounds) for s in symbols}
    assert seen and c.subscribed_symbols <= set(symbols)
