"""PSXStreamClient's message dispatch and its tick record, without a connection:
each frame goes through _handle_message as the receive loop hands it over."""
import asyncio
import dataclasses
import json
import logging
from datetime import datetime

import pytest

from qorvex import _native
from qorvex.data import stream_client as sc
from qorvex.data.stream_client import PSXStreamClient, TickData

LOGGER = "qorvex.data.stream_client"
PINNED = datetime(2024, 3, 4, 10, 15, 30, 250000)


@pytest.fixture
def pinned():
    _native._pin_clock(round(PINNED.timestamp() * 1_000_000))
    yield datetime.fromtimestamp(PINNED.timestamp())
    _native._pin_clock(None)


@pytest.fixture
def client():
    c = PSXStreamClient(ws_url="ws://127.0.0.1:9/ws/market")
    c.seen = []
    c.register_tick_callback(c.seen.append)
    return c


def feed(client, *frames):
    async def go():
        for f in frames:
            await client._handle_message(f if isinstance(f, (str, bytes)) else json.dumps(f))
    asyncio.run(go())


def lines(caplog, level=logging.DEBUG):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= level]


def ticks(payloads):
    return {"type": "market_ticks", "ticks": payloads}


def record(**changes):
    base = dict(symbol="OGDC", price=100.0, change=0.0, change_percent=0.0, volume=0, trades=0, high=100.0,
                low=100.0, bid=99.95, ask=100.05, bid_volume=0, ask_volume=0, timestamp=PINNED,
                market_state="UNKNOWN")
    base.update(changes)
    return TickData(**base)


# -- market_ticks: one record per payload ------------------------------------------------
@pytest.mark.parametrize("payload, expected", [
    ({"last": 100}, {}),
    ({"last": 0, "price": 101.5}, dict(price=101.5, high=101.5, low=101.5, bid=101.45, ask=101.55)),
    ({"price": 0, "current": "100"}, {}),
    ({"last": 100, "bid": 100}, {}),  # one side missing: both synthetic
    ({"last": 100, "bid": 99.5, "ask": 100.5}, dict(bid=99.5, ask=100.5)),
    ({"last": 100, "change": "-1.5", "change_percent": 1.25, "volume": 1234.9, "trades": True},
     dict(change=-1.5, change_percent=1.25, volume=1234, trades=1)),
    ({"last": 100, "high": 0, "low": None}, {}),  # empty values fall back to the price
    ({"last": 100, "high": 103, "low": 97, "bid_volume": "12", "ask_volume": 7},
     dict(high=103.0, low=97.0, bid_volume=12, ask_volume=7)),
    ({"last": 100, "market_state": "", "st": "OPN"}, dict(market_state="OPN")),
    ({"last": 100, "market_state": 5}, dict(market_state="5")),
    ({"symbol": " ogdc", "last": 100}, dict(symbol=" OGDC")),
    ({"symbol": "", "last": 100}, {}),  # the entry's key stands in
])
def test_tick_payload_to_record(client, pinned, payload, expected):
    feed(client, ticks({"ogdc": payload}))
    want = record(**expected)
    assert client.seen == [want]
    assert client.tick_cache == {want.symbol: want}


def test_entries_that_carry_no_price_are_skipped_silently(client, pinned, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    feed(client, ticks({"A": 5, "B": {"last": "abc"}, "C": {"last": -1}, "D": {"last": [1]}, "": {"last": 1},
                        "E": {"last": 7}}))
    assert [t.symbol for t in client.seen] == ["E"]
    for empty in [{"type": "market_ticks"}, ticks(None), ticks({}), ticks([1, 2])]:
        feed(client, empty)
    assert [t.symbol for t in client.seen] == ["E"]
    assert lines(caplog) == []


def test_a_conversion_failure_ends_the_message_and_keeps_what_came_before(client, pinned, caplog):
    feed(client, ticks({"A": {"last": 1}, "B": {"last": 2, "volume": "12.5"}, "C": {"last": 3}}))
    assert [t.symbol for t in client.seen] == ["A"]
    assert lines(caplog) == ["Error handling message: invalid literal for int() with base 10: '12.5'"]


@pytest.mark.parametrize("frame, line", [
    ("[]", "Error handling message: 'list' object has no attribute 'get'"),
    ("", "Invalid JSON message: "),
    ("{" + "x" * 150, "Invalid JSON message: {" + "x" * 99),
    ({"type": "error"}, "WebSocket error message: None"),
    ({"type": "error", "message": "quota"}, "WebSocket error message: quota"),
    ({"type": "subscribeResponse", "status": "failed", "requestId": 7}, "❌ Subscription failed: 7"),
    ({"type": "subscribeResponse", "status": "success"}, "✅ Subscribed: None"),
    ({"type": "subscribeResponse", "status": "success", "subscriptionKey": "k1"}, "✅ Subscribed: k1"),
    ({"prices": {}}, "Unknown message type: None"),
    ({"type": {"a": [1, "b"]}}, "Unknown message type: {'a': [1, 'b']}"),
    ({"type": "kline", "kline": None, "symbol": "X"}, "Error handling message: 'NoneType' object has no attribute 'get'"),
    ({"type": "kline", "kline": {"symbol": "X", "close": 5, "timestamp": "1"}},
     "Error handling message: unsupported operand type(s) for /: 'str' and 'int'"),
])
def test_log_lines_of_the_other_kinds(client, caplog, frame, line):
    caplog.set_level(logging.DEBUG, LOGGER)
    feed(client, frame)
    assert lines(caplog) == [line]
    assert client.seen == []


def test_subscription_keys_are_recorded_as_sent(client):
    feed(client, {"type": "subscribeResponse", "status": "success"},
         {"type": "subscribeResponse", "status": "success", "subscriptionKey": {"k": 1}},
         {"type": "subscribeResponse", "status": "success"},
         {"type": "subscribeResponse", "status": "nope", "subscriptionKey": "x"})
    assert client.subscription_keys == [None, {"k": 1}, None]


def test_bare_nan_is_read_as_json_loads_reads_it(client, pinned):
    feed(client, '{"type": "market_ticks", "ticks": {"A": {"last": NaN}, "B": {"last": 5, "high": Infinity}}}')
    assert [(t.symbol, t.high) for t in client.seen] == [("B", float("inf"))]


NO_PRICES = ["Infinity", "-Infinity", "NaN", '"inf"', '"1e999"', '"-5"']


@pytest.mark.parametrize("figure", NO_PRICES)
def test_only_finite_prices_above_zero_are_taken(client, pinned, figure):
    feed(client, ticks({"X": {"last": 4}}))
    client.seen.clear()
    feed(client, '{"type": "market_ticks", "ticks": {"X": {"last": %s}}}' % figure,
         '{"type": "market_prices", "prices": {"X": %s}}' % figure,
         '{"type": "hb", "prices": {"X": %s}}' % figure,
         '{"type": "kline", "kline": {"symbol": "X", "close": %s}}' % figure)
    assert client.seen == [] and client.get_price("X") == 4.0 and client.get_cached_prices() == {"X": 4.0}
    # a bid or an ask that is no price is replaced by the synthetic pair, as a missing one is
    feed(client, '{"type": "market_ticks", "ticks": {"X": {"last": 100, "bid": %s, "ask": 100.5}}}' % figure,
         '{"type": "hb", "prices": {"X": 100}, "bid": {"X": 99}, "ask": {"X": %s}}' % figure)
    assert [(t.price, t.bid, t.ask) for t in client.seen] == [(100.0, 99.95, 100.05)] * 2


# -- price maps ------------------------------------------------------------------------
def test_price_maps_and_heartbeats(client, pinned):
    feed(client, {"type": "hb", "prices": {"OGDC": 100}})
    assert client.seen == [record()]
    client.seen.clear()
    feed(client, {"type": "market_prices", "prices": {"hbl": 50, "ubl": 60, "mcb": "x", "ppl": 0},
                  "bid": {"hbl": 49.9, "UBL": 59.8}, "ask": {"hbl": 50.1, "UBL": 60.2, "ubl": 0}})
    assert [(t.symbol, t.bid, t.ask, t.volume, t.market_state) for t in client.seen] == [
        ("HBL", 49.9, 50.1, 0, "UNKNOWN"), ("UBL", 59.8, 60.2, 0, "UNKNOWN")]
    client.seen.clear()
    feed(client, {"type": "market_prices", "prices": {"A": 100}, "bid": [1], "ask": "x"})
    assert (client.seen[0].bid, client.seen[0].ask) == (99.95, 100.05)


def test_a_price_map_entry_replaces_the_whole_record(client, pinned):
    feed(client, ticks({"OGDC": {"last": 90, "volume": 10, "change": 1}}), {"type": "hb", "prices": {"OGDC": 100}})
    assert client.tick_cache["OGDC"] == record()


def test_emit_ticks_from_price_maps_raises_to_its_caller(client, pinned):
    client._emit_ticks_from_price_maps({"prices": {"A": 1}})
    assert client.get_cached_prices() == {"A": 1.0}
    with pytest.raises(ValueError):
        client._emit_ticks_from_price_maps({"prices": {"B": 1}, "bid": {"B": "x"}})


# -- bars ----------------------------------------------------------------------------------
def test_a_bar_keeps_the_change_of_the_cached_tick(client, pinned):
    feed(client, ticks({"OGDC": {"last": 90, "change": 2.5, "change_percent": 1.1}}),
         {"type": "kline", "symbol": "ogdc", "kline": {"close": 91, "high": 92, "low": 89, "volume": 7.9,
                                                       "timestamp": 1_000}})
    bar = client.seen[-1]
    assert bar == TickData(symbol="OGDC", price=91.0, change=2.5, change_percent=1.1, volume=7, trades=0,
                           high=92.0, low=89.0, bid=0.0, ask=0.0, bid_volume=0, ask_volume=0,
                           timestamp=datetime.fromtimestamp(1.0), market_state="UNKNOWN")


def test_a_bar_without_kline_member_and_without_time(client, pinned):
    feed(client, {"type": "kline", "symbol": "X", "close": 5})
    assert client.seen == [TickData(symbol="X", price=5.0, change=0.0, change_percent=0.0, volume=0, trades=0,
                                    high=0.0, low=0.0, bid=0.0, ask=0.0, bid_volume=0, ask_volume=0,
                                    timestamp=PINNED, market_state="UNKNOWN")]


@pytest.mark.parametrize("bar", [{"symbol": "X"}, {"symbol": "X", "close": 0}, {"symbol": "X", "close": -2},
                                 {"close": 5}, {"symbol": "", "close": 5}])
def test_a_bar_without_symbol_or_positive_close_changes_nothing(client, bar, caplog):
    feed(client, ticks({"X": {"last": 4}}))
    client.seen.clear()
    feed(client, {"type": "kline", "kline": bar})
    assert client.seen == [] and client.get_cached_prices() == {"X": 4.0}
    assert lines(caplog) == []


# -- callbacks and the cache ------------------------------------------------------------------
def test_callbacks_in_order_guarded_and_sharing_the_cached_record(pinned, caplog):
    c = PSXStreamClient(ws_url="ws://x")
    calls = []

    def bad(t):
        calls.append(("bad", t.symbol))
        raise RuntimeError("boom")

    c.register_tick_callback(lambda t: calls.append(("first", t.symbol)))
    c.register_tick_callback(bad)
    c.register_tick_callback(lambda t: calls.append(("last", t.symbol)))
    held = []
    c.register_tick_callback(held.append)
    feed(c, ticks({"A": {"last": 1}, "B": {"last": 2}}))
    assert calls == [("first", "A"), ("bad", "A"), ("last", "A"), ("first", "B"), ("bad", "B"), ("last", "B")]
    assert lines(caplog, logging.ERROR) == ["Tick callback error: boom"] * 2
    assert [c.tick_cache[t.symbol] is t for t in held] == [True, True]
    assert c.get_tick("A") is held[0]


def test_a_callback_can_query_the_client_and_register_more(pinned):
    c = PSXStreamClient(ws_url="ws://x")
    seen = []

    def first(t):
        seen.append(("price", c.get_price(t.symbol), sorted(c.get_cached_prices())))
        if len(c.tick_callbacks) == 1:
            c.register_tick_callback(lambda t: seen.append(("added", t.symbol)))

    c.register_tick_callback(first)
    feed(c, ticks({"A": {"last": 1}, "B": {"last": 2}}))
    assert seen == [("price", 1.0, ["A"]), ("added", "A"), ("price", 2.0, ["A", "B"]), ("added", "B")]


def test_a_keyboard_interrupt_in_a_callback_is_not_swallowed(client):
    def stop(t):
        raise KeyboardInterrupt

    client.register_tick_callback(stop)
    with pytest.raises(KeyboardInterrupt):
        feed(client, ticks({"A": {"last": 1}}))


def test_cached_prices_are_a_copy_in_arrival_order(client):
    feed(client, ticks({"B": {"last": 2}, "A": {"last": 1}}))
    prices = client.get_cached_prices()
    feed(client, ticks({"C": {"last": 3}, "B": {"last": 9}}))
    assert list(prices.items()) == [("B", 2.0), ("A", 1.0)]
    assert list(client.get_cached_prices().items()) == [("B", 9.0), ("A", 1.0), ("C", 3.0)]


def test_replaced_module_names_are_used(client, monkeypatch, pinned):
    monkeypatch.setattr(sc, "synthetic_bid_ask_from_last", lambda p: (1.0, 2.0))
    feed(client, ticks({"A": {"last": 10}}))
    assert (client.seen[0].bid, client.seen[0].ask) == (1.0, 2.0)

    @dataclasses.dataclass
    class Other:
        symbol: str
        price: float
        change: float
        change_percent: float
        volume: int
        trades: int
        high: float
        low: float
        bid: float
        ask: float
        bid_volume: int
        ask_volume: int
        timestamp: datetime
        market_state: str

    monkeypatch.setattr(sc, "TickData", Other)
    feed(client, {"type": "hb", "prices": {"B": 5}})
    assert type(client.seen[-1]) is Other and client.seen[-1].symbol == "B"


def test_pings_are_not_answered_without_a_connection(client, caplog):
    feed(client, {"type": "ping", "timestamp": 5})
    assert client.seen == [] and lines(caplog) == []


def test_subscribe_market_data_does_nothing(client):
    assert asyncio.run(client._subscribe_market_data()) is None


# -- the record ---------------------------------------------------------------------------
def test_tick_data_is_a_plain_record():
    fields = [f.name for f in dataclasses.fields(TickData)]
    assert fields == ["symbol", "price", "change", "change_percent", "volume", "trades", "high", "low", "bid",
                      "ask", "bid_volume", "ask_volume", "timestamp", "market_state"]
    a = TickData("A", 1.0, 0.0, 0.0, 1, 0, 1.0, 1.0, 0.9, 1.1, 0, 0, PINNED, "OPN")
    b = TickData(**dataclasses.asdict(a))
    assert a == b
    b.price = 2.0
    assert a != b
    with pytest.raises(TypeError):
        TickData("A", 1.0)
    assert TickData.__module__ == "qorvex.data.stream_client"


def test_from_websocket(pinned):
    t = TickData.from_websocket({"tick": {"s": "ogdc", "c": "12.5", "ch": 1, "pch": 0.0125, "v": 12.9,
                                          "tr": "3", "h": 13, "l": 12, "bp": 12.4, "ap": 12.6, "bv": 5,
                                          "av": -3.7, "t": 1000, "st": "OPN"}})
    assert t == TickData(symbol="ogdc", price=12.5, change=1.0, change_percent=1.25, volume=12, trades=3,
                         high=13.0, low=12.0, bid=12.4, ask=12.6, bid_volume=5, ask_volume=-3,
                         timestamp=datetime.fromtimestamp(1.0), market_state="OPN")
    empty = TickData.from_websocket({})
    assert (empty.symbol, empty.price, empty.volume, empty.change_percent, empty.market_state) == ("", 0.0, 0, 0.0,
                                                                                                 "UNKNOWN")
    assert empty.timestamp == pinned
    for bad in [{"tick": {"c": None}}, {"tick": {"v": "1.5"}}, {"tick": {"t": "x"}}, {"tick": 5}, [1]]:
        with pytest.raises((TypeError, ValueError, AttributeError)):
            TickData.from_websocket(bad)
