"""TickStreamSource, its stream shard and its tick intake.

Messages are handed to the intake directly where only the intake is tested,
and pushed by the fake backend on 127.0.0.1 where the connection takes part.
Times that matter come from the pinned clock."""
import asyncio
import base64
import inspect
import logging
import math
from datetime import datetime, timedelta, timezone

import pytest

from qorvex import _native
from qorvex.data import tick_stream_source as tss
from qorvex.data.bar_builder import AggregatedBar, TickData
from qorvex.data.feed_mode import TradingMode
from qorvex.data.tick_stream_source import TickStreamSource
from support.fake_backend import Close, Drop, hb, market_prices, market_ticks, ping

UTC = timezone.utc
LOGGER = "qorvex.data.tick_stream_source"
T0 = datetime(2025, 1, 6, 4, 30, tzinfo=UTC)


def ms(dt):
    return int(dt.timestamp() * 1000)


@pytest.fixture
def pinned():
    def pin(dt):
        _native._pin_clock(dt)
    yield pin
    _native._pin_clock(None)


def source(**kw):
    kw.setdefault("websocket_url", "ws://127.0.0.1:9/ws/market")
    return TickStreamSource(**kw)


def logged(caplog, level):
    """The messages of this module's logger at `level` or above (other loggers and levels may be captured too)."""
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= level]


def handle(src, *messages):
    async def run():
        for m in messages:
            await src._handle_shard_message(m)
    asyncio.run(run())


# ---- construction ---------------------------------------------------------------------------

def test_lines_go_through_the_module_logger_as_it_is(caplog, monkeypatch):
    monkeypatch.setattr(tss, "logger", logging.getLogger("elsewhere"))
    with caplog.at_level(logging.INFO):
        source()
    assert [r.name for r in caplog.records if r.getMessage().startswith("TickStreamSource initialized")] == ["elsewhere"]


def test_surface_and_attributes(caplog):
    assert tss.__all__ == ["TickStreamSource"]
    assert str(inspect.signature(TickStreamSource)) == (
        "(symbols=None, interval_minutes=15, max_bar_history=500, websocket_url=None, token=None, "
        "mode=<TradingMode.LIVE: 'live'>)")
    assert (TickStreamSource.MAX_SUBS_PER_SHARD, TickStreamSource.MAX_SHARDS) == (20, 5)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        s = TickStreamSource(["OGDC", "ogdc", " hbl"], 5, 7, "ws://h/ws/market", "tok", TradingMode.WARM_START)
    assert list(vars(s)) == ["user_symbols", "interval_minutes", "token", "websocket_url", "mode",
                             "enable_virtual_ticks", "_shards", "_running", "_aggregator", "_bar_close_callbacks",
                             "_error_callbacks", "_latest_prices", "_mtm_marks", "_raw_tick_callbacks"]
    assert s.user_symbols == {"OGDC", " HBL"} and s.mode is TradingMode.WARM_START
    assert (s._aggregator.interval_minutes, s._aggregator.max_history) == (5, 7)
    assert s.is_connected is False and s._shards == [] and s._running is False
    assert "TickStreamSource initialized: mode=warm_start, symbols=2" in caplog.messages
    empty = source()
    assert empty.user_symbols == set() and empty.get_latest_prices() == {} and empty.get_latest_price("X") is None


@pytest.mark.parametrize("mode", [TradingMode.BACKTEST, "live"])
def test_refused_modes(mode):
    text = "backtest" if mode is TradingMode.BACKTEST else "live"
    with pytest.raises(ValueError, match=f"^TickStreamSource only supports LIVE and WARM_START modes, got {text}$"):
        source(mode=mode)


def test_capacity_warning(caplog):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        source(symbols=[f"S{i}" for i in range(100)])
        assert caplog.messages == []
        source(symbols=[f"S{i}" for i in range(101)])
    assert caplog.messages == ["Symbol count (101) exceeds max capacity (100). Some symbols may not be subscribed."]


def test_address_from_the_settings(monkeypatch):
    class Settings:
        def resolve_backend_ws_base(self, paper):
            assert paper is True
            return "wss://paper.example/base"
    monkeypatch.setattr(tss, "settings", Settings())
    assert TickStreamSource(websocket_url="").websocket_url == "wss://paper.example/base/ws/market"
    assert TickStreamSource(websocket_url="ws://given?x=1").websocket_url == "ws://given?x=1"


@pytest.mark.parametrize("value, on", [(None, True), ("1", True), (" TRUE ", True), ("On", True), ("yes", True),
                                       ("0", False), ("false", False), ("", False), ("y", False), ("off", False)])
def test_virtual_tick_switch(monkeypatch, value, on):
    if value is None:
        monkeypatch.delenv("VELQUIN_VIRTUAL_TICKS", raising=False)
    else:
        monkeypatch.setenv("VELQUIN_VIRTUAL_TICKS", value)
    assert source().enable_virtual_ticks is on


def test_add_symbols_and_queries(caplog):
    s = source(symbols=["OGDC"])
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        s.add_symbols(["ogdc"])
        assert logged(caplog, logging.WARNING) == []
        s.add_symbols(["luck", "OGDC"])
    assert logged(caplog, logging.WARNING) == ["Dynamic symbol addition not fully supported in sharded mode yet. Restart recommended."]
    assert s.user_symbols == {"OGDC", "LUCK"}
    s._latest_prices.update({"OGDC": 101.0, "HBL": 50.0})
    assert s.get_latest_prices(["ogdc", "XYZ"]) == {"ogdc": 101.0}
    assert s.get_latest_prices([]) == {"OGDC": 101.0, "HBL": 50.0}
    assert s.get_latest_price("ogdc") == 101.0
    got = s.get_latest_prices()
    got["OGDC"] = 0.0
    s.get_mtm_prices()["X"] = 1.0
    assert s._latest_prices["OGDC"] == 101.0 and s._mtm_marks == {}


# ---- the conversion of one payload -----------------------------------------------------------

def test_normalize_symbol():
    assert [tss._normalize_symbol(v) for v in (None, "", 0, "  ogdc\t", "hBl", 12)] == ["", "", "", "OGDC", "HBL",
                                                                                          "12"]


@pytest.mark.parametrize("payload, expected", [
    ({"last": 0, "price": 101.5}, dict(price=101.5, volume=0, bid=None, ask=None, high=None, low=None)),
    ({"current": "99.5", "volume": 250.9}, dict(price=99.5, volume=250)),
    ({}, dict(price=0.0)),
    ({"last": 10.0, "bid": "", "ask": 10.05, "high": 11, "low": None}, dict(bid=None, ask=10.05, high=11.0, low=None)),
    ({"last": 10.0, "bid": 0}, dict(bid=0.0)),
])
def test_tick_from_backend_tick(payload, expected):
    tick = tss._tick_from_backend_tick(" ogdc ", payload, ts=T0)
    assert isinstance(tick, TickData) and tick.symbol == "OGDC" and tick.timestamp is T0
    assert tick.open_price is None
    for name, value in expected.items():
        assert getattr(tick, name) == value


def test_tick_without_time_gets_the_receive_time(pinned):
    pinned(T0)
    assert tss._tick_from_backend_tick("X", {"last": 1.0}).timestamp == T0
    with pytest.raises(ValueError):
        tss._tick_from_backend_tick("X", {"last": 1.0, "high": ""})


# ---- the intake ---------------------------------------------------------------------------------

@pytest.mark.parametrize("stamp, expected", [
    (ms(T0), T0), (str(ms(T0)), T0), (ms(T0) + 0.5, T0 + timedelta(microseconds=500)),
    ("soon", None), (None, None), (10**20, None),
])
def test_tick_times(pinned, stamp, expected):
    now = T0 + timedelta(hours=3)
    pinned(now)
    s = source(interval_minutes=1)
    got = []
    s.on_raw_tick(got.append)
    payload = {"last": 100.0}
    if stamp is not None:
        payload["timestamp_ms"] = stamp
    handle(s, {"type": "market_ticks", "ticks": {"OGDC": payload}})
    assert got[0].timestamp == (expected or now) and got[0].timestamp.tzinfo is UTC


def test_ticks_update_prices_marks_bars_and_callbacks_in_order(caplog):
    s = source(interval_minutes=1)
    seen = []
    s.on_bar_close(lambda bar: seen.append(("bar", bar, dict(s._latest_prices), dict(s._mtm_marks))))
    s.on_raw_tick(lambda tick: seen.append(("tick", tick.symbol, tick.price, tick.bid)))
    with caplog.at_level(logging.INFO, logger=LOGGER):
        handle(s,
               {"type": "market_ticks", "ticks": {"ogdc": {"last": 100.0, "volume": 5, "bid": 99.9,
                                                           "timestamp_ms": ms(T0)},
                                                  "NEW": {"price": 10.0, "timestamp_ms": ms(T0)}}},
               {"type": "market_ticks", "ticks": {"OGDC": {"last": 101.0, "volume": 7, "bid": 0,
                                                           "timestamp_ms": ms(T0 + timedelta(seconds=61))}}})
    bar = seen[2][1]
    assert [e[0] for e in seen] == ["tick", "tick", "bar", "tick"]
    assert bar == AggregatedBar("OGDC", T0, 100.0, 100.0, 100.0, 100.0, 5, 1)
    # the closing tick's own prices are in the maps before the bar callbacks run; bid 0 marks synthetically
    assert seen[2][2] == {"OGDC": 101.0, "NEW": 10.0} and seen[2][3] == {"OGDC": 100.95, "NEW": 10.0}
    assert seen[3] == ("tick", "OGDC", 101.0, 0.0)
    assert "📊 Bar closed: OGDC @ 2025-01-06 04:30:00+00:00" in caplog.messages
    assert len(s.get_bar_history("OGDC")) == 1 and len(s.get_bar_history("ogdc")) == 0


def test_unusable_ticks_change_nothing():
    s = source()
    calls = []
    s.on_raw_tick(calls.append)
    handle(s, {"type": "market_ticks", "ticks": {"A": {"volume": 3}, "B": {"last": -1.0}, "   ": {"last": 5.0},
                                                 "C": [1, 2], "D": "x"}},
           {"type": "market_ticks", "ticks": [1]}, {"type": "market_ticks"},
           {"type": "market_prices", "prices": {"E": 0, "F": "abc", "G": None}},
           {"type": "kline", "kline": {"close": 1.0}}, {"type": "pong"}, {"prices": {"H": 1.0}})
    assert s._latest_prices == {} and s._mtm_marks == {} and calls == [] and s._aggregator._bar_history == {}


def test_only_finite_positive_prices_reach_the_maps():
    s = source()
    calls = []
    s.on_raw_tick(calls.append)
    for price in (0.0, -5.0, math.nan, math.inf):
        asyncio.run(s._push_tick(TickData("OGDC", price, 1, T0)))
    handle(s, {"type": "market_ticks", "ticks": {"NAN": {"last": "nan"}}})
    assert s._latest_prices == {} and s._mtm_marks == {} and calls == []
    asyncio.run(s._push_tick(TickData("OGDC", 10.0, 1, T0, bid=9.5)))
    assert s._latest_prices == {"OGDC": 10.0} and s._mtm_marks == {"OGDC": 9.5} and len(calls) == 1


def test_price_maps(pinned):
    pinned(T0)
    s = source()
    got = []
    s.on_raw_tick(got.append)
    handle(s, {"type": "market_prices", "prices": {"A": 100, " b ": "50.5", "C": 200.0},
               "bid": {" b ": 50.4, "B": 1.0, "C": 199.9}, "ask": {"B": 50.6}})
    a, b, c = got
    assert (a.symbol, a.price, a.bid, a.ask, a.high, a.low, a.volume) == ("A", 100.0, 99.95, 100.05, 100.0, 100.0, 0)
    assert (b.symbol, b.bid, b.ask) == ("B", 50.4, 50.6)  # the key as received first, then the symbol
    assert (c.bid, c.ask) == (199.9, 200.1)  # no ask: both sides synthetic
    assert {t.timestamp for t in got} == {T0}
    assert s.get_mtm_prices() == {"A": 99.95, "B": 50.4, "C": 199.9}


def test_a_bad_member_ends_the_message_but_keeps_what_came_before():
    s = source()
    with pytest.raises(ValueError):
        handle(s, {"type": "market_ticks", "ticks": {"A": {"last": 1.0}, "B": {"last": 2.0, "high": ""},
                                                     "C": {"last": 3.0}}})
    assert s._latest_prices == {"A": 1.0}


def test_error_messages_are_logged(caplog):
    s = source()
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        handle(s, {"type": "error", "message": "bad symbol"}, {"type": "error"}, {"type": "error", "message": None})
    assert logged(caplog, logging.ERROR) == ["WebSocket error from shard: bad symbol",
                                             "WebSocket error from shard: Unknown error",
                                             "WebSocket error from shard: None"]


def test_raising_callbacks_are_logged_and_the_others_run(caplog):
    s = source(interval_minutes=1)
    order = []

    def bad(_):
        raise RuntimeError("boom")
    s.on_bar_close(bad)
    s.on_bar_close(lambda bar: order.append("bar"))
    s.on_raw_tick(bad)
    s.on_raw_tick(lambda t: order.append("tick"))
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        for minute in (0, 1):
            handle(s, {"type": "market_ticks", "ticks": {"X": {"last": 1.0,
                                                               "timestamp_ms": ms(T0 + timedelta(minutes=minute))}}})
    assert order == ["tick", "bar", "tick"]
    assert logged(caplog, logging.ERROR) == ["Raw tick callback error: boom", "Callback error: boom",
                                             "Raw tick callback error: boom"]


def test_seed_historical_bars(caplog):
    s = source(interval_minutes=15)
    records = [
        {"timestamp": T0, "Date": "ignored", "open": 1, "high": 2, "low": 0.5, "price": 1.5},
        {"Date": "2025-01-06 09:45:00", "Open": "2", "High": 3, "Low": 1, "Close": 2.5, "Volume": 12.9},
        {"ts": "2025-01-06T10:00:00+05:00", "open": 0, "high": 1, "low": 1, "close": 1},  # open 0: skipped
        {"ts": datetime(2025, 1, 6, 10, 15), "open": 1, "high": 1, "low": 1, "close": 1},
    ]
    with caplog.at_level(logging.INFO, logger=LOGGER):
        s.seed_historical_bars("ogdc", records, interval_minutes=99)
    frame = s.get_bar_history("OGDC")
    assert list(frame["close"]) == [1.5, 2.5, 1.0] and list(frame["volume"]) == [0, 12, 0]
    bars = list(s._aggregator._bar_history["OGDC"])
    assert bars[0].timestamp is T0 and bars[1].timestamp == datetime(2025, 1, 6, 9, 45)
    assert all(b.symbol == "OGDC" and b.trades == 0 for b in bars)
    assert caplog.messages[-1] == ("✅ Seeded 3 historical bars for ogdc from qorvex_toolkit library (separate "
                                   "installation). Strategy can now evaluate immediately.")
    with pytest.raises(ValueError):
        s.seed_historical_bars("OGDC", [records[0], {"ts": 1736137800, "open": 1, "high": 1, "low": 1, "close": 1}])
    assert len(s.get_bar_history("OGDC")) == 3
    with caplog.at_level(logging.INFO, logger=LOGGER):
        s.seed_historical_bars("OGDC", [])
    assert caplog.messages[-1].startswith("✅ Seeded 0 historical bars for OGDC")


# ---- virtual ticks --------------------------------------------------------------------------------

def shard_with(handler, enabled=True):
    return tss._WebSocketShard(0, [], "ws://127.0.0.1:9/ws/market", handler, enable_virtual_ticks=enabled)


def recorded():
    messages = []

    async def handler(message):
        messages.append(message)
    return messages, handler


@pytest.mark.parametrize("gap, fractions", [
    (1.9, []), (2.0, [1 / 2]), (4.0, [1 / 4, 2 / 4, 3 / 4]), (30.0, [i / 11 for i in range(1, 11)]), (-3.0, []),
])
def test_virtual_ticks_on_the_line_between_pulses(gap, fractions):
    messages, handler = recorded()
    shard = shard_with(handler)
    shard._last_price["OGDC"] = 100.0
    shard._last_ts["OGDC"] = T0
    new_ts = T0 + timedelta(seconds=gap)
    asyncio.run(shard._emit_virtual_ticks(" ogdc", 104.0, new_ts))
    expected = []
    for f in fractions:
        t = T0 + (new_ts - T0) * f
        p = 100.0 + (104.0 - 100.0) * f
        expected.append({"type": "market_ticks", "ticks": {"OGDC": {"symbol": "OGDC", "price": p, "last": p,
                                                                     "timestamp_ms": int(t.timestamp() * 1000),
                                                                     "source": "virtual"}}})
    assert messages == expected
    assert list(messages[0]["ticks"]["OGDC"]) == ["symbol", "price", "last", "timestamp_ms", "source"] if messages \
        else True
    assert shard._last_price == {"OGDC": 100.0}  # the step only reads


def test_no_virtual_ticks_without_a_previous_pulse_or_when_off():
    messages, handler = recorded()
    shard = shard_with(handler)
    asyncio.run(shard._emit_virtual_ticks("OGDC", 1.0, T0))
    off = shard_with(handler, enabled=False)
    off._last_price["OGDC"], off._last_ts["OGDC"] = 1.0, T0 - timedelta(seconds=5)
    asyncio.run(off._emit_virtual_ticks("OGDC", 1.0, T0))
    assert messages == []


# ---- against the fake backend ----------------------------------------------------------------------

async def until(predicate, timeout=5.0):
    deadline = asyncio.get_running_loop().time() + timeout
    while not predicate():
        if asyncio.get_running_loop().time() > deadline:
            raise AssertionError("condition not reached")
        await asyncio.sleep(0.01)


def live(fake_backend, **kw):
    kw.setdefault("token", fake_backend.TOKEN)
    return TickStreamSource(websocket_url=fake_backend.ws_url + "/ws/market", **kw)


def test_stream_into_bars_and_pongs(fake_backend, caplog):
    src = live(fake_backend, symbols=["OGDC"], interval_minutes=1, token="  test-token ")
    bars, ticks = [], []
    src.on_bar_close(bars.append)
    src.on_raw_tick(ticks.append)

    async def run():
        await src.start()
        assert src.is_connected
        (conn,) = fake_backend.connections()
        assert conn.query == {"token": "test-token"}
        fake_backend.push(ping(77))
        fake_backend.push(ping(None))
        fake_backend.push(market_ticks({"OGDC": {"last": 100.0, "volume": 5, "timestamp_ms": ms(T0)},
                                        "HBL": {"last": 50.0, "timestamp_ms": ms(T0)}}))
        fake_backend.push(market_ticks({"OGDC": {"last": 101.0, "volume": 1,
                                                 "timestamp_ms": ms(T0 + timedelta(minutes=1))}}))
        fake_backend.push("not json")
        fake_backend.push([1, 2])
        fake_backend.push(hb({"LUCK": 700.0}, None, None))
        await until(lambda: "LUCK" in src._latest_prices and len(conn.received) >= 2)  # the pongs travel apart
        assert [m for m in conn.received] == [{"type": "pong", "timestamp": 77}, {"type": "pong", "timestamp": None}]
        await src.stop()
        await src.stop()

    with caplog.at_level(logging.INFO, logger=LOGGER):
        asyncio.run(run())
    assert bars == [AggregatedBar("OGDC", T0, 100.0, 100.0, 100.0, 100.0, 5, 1)]
    assert [t.symbol for t in ticks] == ["OGDC", "HBL", "OGDC", "LUCK"]
    assert ticks[-1].bid == 699.65 and src.get_mtm_prices()["LUCK"] == 699.65
    assert src._shards == [] and not src._running and not src.is_connected
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert [r.getMessage() for r in errors] == ["Shard 0: Message error: 'list' object has no attribute 'get'"]
    assert errors[0].exc_info is not None
    assert "All WebSocket shards stopped" in caplog.messages and "Shard 0: Disconnected" in caplog.messages


def test_virtual_ticks_between_sparse_pulses(fake_backend, pinned):
    src = live(fake_backend, interval_minutes=1)
    ticks = []
    src.on_raw_tick(ticks.append)

    async def run():
        await src.start()
        pinned(T0)
        fake_backend.push(market_prices({"OGDC": 100.0}))
        await until(lambda: len(ticks) == 1)
        pinned(T0 + timedelta(seconds=4))
        fake_backend.push(market_prices({"OGDC": 104.0}))
        await until(lambda: len(ticks) == 5)
        await src.stop()

    asyncio.run(run())
    assert [(t.price, t.timestamp, t.volume, t.bid) for t in ticks[1:4]] == [
        (101.0, T0 + timedelta(seconds=1), 0, None), (102.0, T0 + timedelta(seconds=2), 0, None),
        (103.0, T0 + timedelta(seconds=3), 0, None)]
    assert ticks[4].price == 104.0 and ticks[4].bid == 103.95
    assert src.get_bar_history("OGDC").empty


def test_start_failure_then_a_new_start(fake_backend, caplog):
    src = live(fake_backend, token="wrong-token")

    async def run():
        with pytest.raises(ConnectionError, match="^Failed to start WebSocket shards: ") as info:
            await src.start()
        assert not src.is_connected and src._shards == [] and not src._running
        assert info.value.__cause__ is not None
        src.token = fake_backend.TOKEN
        await src.start()
        assert src.is_connected and len(src._shards) == 1
        await src.start()  # started already: nothing more
        assert len(fake_backend.connections()) == 1
        await src.stop()

    with caplog.at_level(logging.INFO, logger=LOGGER):
        asyncio.run(run())
    failed = [m for m in caplog.messages if "Connection failed" in m]
    assert len(failed) == 1 and failed[0].startswith("Shard 0: Connection failed: ")
    assert caplog.messages.index(failed[0]) < caplog.messages.index("All WebSocket shards stopped")


@pytest.mark.parametrize("how", ["clean", "abnormal"])
def test_a_closed_stream_is_not_connected(fake_backend, caplog, how):
    src = live(fake_backend)

    async def run():
        await src.start()
        fake_backend.push(Close(1000) if how == "clean" else Drop())
        await until(lambda: not src.is_connected)
        assert src._running  # the source itself stays started until stop
        await src.stop()

    with caplog.at_level(logging.INFO, logger=LOGGER):
        asyncio.run(run())
    loop_errors = [m for m in caplog.messages if "Loop error" in m]
    assert len(loop_errors) == (1 if how == "abnormal" else 0)


def test_a_cancelled_start_leaves_the_source_stopped(fake_backend):
    fake_backend.on("/ws/market", lambda req: __import__("sim.scripting", fromlist=["Reply"]).Reply(delay=2.0))
    src = live(fake_backend)

    async def run():
        task = asyncio.create_task(src.start())
        await until(lambda: len(src._shards) == 1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert not src._running and src._shards == [] and not src.is_connected

    asyncio.run(run())


def test_stop_empties_the_shards_when_a_shard_fails_to_stop():
    src = source()

    class Broken:
        running = True

        async def stop(self):
            raise RuntimeError("cannot close")
    src._shards.append(Broken())
    src._running = True
    with pytest.raises(RuntimeError, match="cannot close"):
        asyncio.run(src.stop())
    assert src._shards == [] and not src._running


def logged_and_refused(caplog, src, bad_url, token, while_running=lambda: None):
    """Starts and stops `src`, then starts a source at `bad_url`, which fails:
    everything logged meanwhile (at DEBUG) and that ConnectionError."""

    async def run():
        await src.start()
        while_running()
        await src.stop()
        with pytest.raises(ConnectionError) as info:
            await TickStreamSource(websocket_url=bad_url, token=token).start()
        return info.value

    with caplog.at_level(logging.DEBUG):
        error = asyncio.run(run())
    return "\n".join(r.getMessage() for r in caplog.records), error


def test_the_token_is_encoded_and_never_shown(fake_backend, caplog):
    token = "s3cret&x=1 /?"
    fake_backend.valid_tokens.add(token)
    src = live(fake_backend, token=token)

    def sent():
        assert fake_backend.connections()[0].query["token"] == token

    text, error = logged_and_refused(caplog, src, "ws://[bad/ws/market", token, sent)
    assert "GET /ws/market?token=***" in text  # the connection library's own debug line, redacted
    for secret in (token, "s3cret", "s3cret%26x%3D1"):
        assert secret not in text and secret not in str(error) and secret not in repr(src)
        assert secret not in str(error.__cause__ or "")


def test_a_password_in_the_address_is_never_shown(fake_backend, caplog):
    password = "pw-9f3k"
    src = TickStreamSource(websocket_url=fake_backend.ws_url.replace("//", f"//bot:{password}@") + "/ws/market",
                           token=fake_backend.TOKEN)
    shown = fake_backend.ws_url.replace("//", "//***@") + "/ws/market"
    text, error = logged_and_refused(caplog, src, f"ws://bot:{password}@/ws/market", fake_backend.TOKEN)
    assert f"Connecting to {shown}" in text and "> Authorization: Basic ***" in text
    assert str(error) == ("Failed to start WebSocket shards: ws://***@/ws/market isn't a valid URI: "
                          "hostname isn't provided")
    basic = base64.b64encode(f"bot:{password}".encode()).decode()
    for secret in (password, basic):
        assert secret not in text and secret not in str(error) and secret not in str(error.__cause__ or "")


def test_a_shard_with_its_own_handler_gets_python_messages(fake_backend):
    messages, handler = recorded()

    async def run():
        shard = tss._WebSocketShard(shard_id=3, symbols=["X"], websocket_url=fake_backend.ws_url + "/ws/market",
                                    message_handler=handler, token=fake_backend.TOKEN)
        await shard.start()
        fake_backend.push(hb({"OGDC": 1.0}, None, {"OGDC": 1.1}))
        fake_backend.push(market_ticks({"X": {"last": 2.0}}))
        fake_backend.push({"type": "mystery", "n": 2**70})
        await until(lambda: len(messages) == 3)
        assert shard._last_price == {"OGDC": 1.0} and set(shard._last_ts) == {"OGDC"}
        await shard.stop()
        await shard.stop()
        assert shard.ws is None and not shard.running

    asyncio.run(run())
    assert messages == [{"type": "market_prices", "prices": {"OGDC": 1.0}, "bid": {}, "ask": {"OGDC": 1.1}},
                        {"type": "market_ticks", "ticks": {"X": {"last": 2.0}}}, {"type": "mystery", "n": 2**70}]
