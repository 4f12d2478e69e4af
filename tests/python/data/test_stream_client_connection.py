"""PSXStreamClient against the fake backend's /ws/market: the address and its
credentials, pings, the receive loop with its time-out and its one reconnection
attempt, start and stop, and what the logs may show."""
import asyncio
import base64
import logging
import threading

import pytest

from qorvex.data import stream_client as sc
from qorvex.data.stream_client import PSXStreamClient
from support.fake_backend import MARKET_PATH, FakeBackend, Reply, market_ticks, ping

LOGGER = "qorvex.data.stream_client"
MAIN = threading.current_thread()


def run(coro, timeout=10):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def client_for(fb, **kw):
    kw.setdefault("token", FakeBackend.TOKEN)
    return PSXStreamClient(ws_url=fb.ws_url + MARKET_PATH, **kw)


def lines(caplog, level=logging.DEBUG):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= level]


async def until(predicate, timeout=5.0):
    for _ in range(int(timeout / 0.005)):
        if predicate():
            return
        await asyncio.sleep(0.005)
    raise AssertionError("condition not met")


@pytest.fixture
def fast_sleep(monkeypatch):
    """The reconnection wait of this thread's loop without its real second; the
    waits asked for are recorded."""
    real = asyncio.sleep
    asked = []

    async def sleep(delay, result=None):
        if threading.current_thread() is MAIN and delay in (1.0, 2.0):
            asked.append(delay)
            delay = 0.01
        return await real(delay, result)

    monkeypatch.setattr(asyncio, "sleep", sleep)
    return asked


# -- address and credentials ------------------------------------------------------------
@pytest.mark.parametrize("kw, query", [
    (dict(api_key="test-key", secret_key="test-secret", token="ignored"),
     {"api_key": "test-key", "secret_key": "test-secret"}),
    (dict(api_key="test-key", secret_key="", token="  test-token "), {"token": "test-token"}),
    (dict(secret_key="test-secret", token="test-token"), {"token": "test-token"}),
    (dict(token="   "), {}),
    (dict(token=None), {}),
])
def test_credentials_in_the_query(fake_backend, kw, query):
    fake_backend.check_credentials = False
    c = client_for(fake_backend, **kw)

    async def go():
        assert await c.connect() is True
        await c.disconnect()

    run(go())
    (req,) = fake_backend.requests_to(MARKET_PATH)
    assert req.query == query


def test_credentials_are_encoded_and_joined_to_an_existing_query(fake_backend):
    fake_backend.valid_tokens = {"a b&c=d+é"}
    c = PSXStreamClient(ws_url=fake_backend.ws_url + MARKET_PATH + "?feed=x", token="a b&c=d+é")

    async def go():
        assert await c.connect() is True
        await c.disconnect()

    run(go())
    (req,) = fake_backend.requests_to(MARKET_PATH)
    assert req.query == {"feed": "x", "token": "a b&c=d+é"}


def test_the_address_rule_of_the_constructor(monkeypatch):
    asked = []

    class Settings:
        def resolve_backend_ws_base(self, *, paper):
            asked.append(paper)
            return "wss://paper.example" if paper else "wss://live.example/"

    monkeypatch.setattr("qorvex.config.settings", Settings())
    assert PSXStreamClient().ws_url == "wss://paper.example/ws/market"
    assert PSXStreamClient(ws_url="", paper=False).ws_url == "wss://live.example//ws/market"
    assert PSXStreamClient(ws_url="ws://given").ws_url == "ws://given"
    assert asked == [True, False]
    with pytest.raises(TypeError):
        PSXStreamClient("ws://given")


def test_constructor_state(caplog):
    caplog.set_level(logging.INFO, LOGGER)
    c = PSXStreamClient(ws_url="ws://h/ws/market?token=secret", market_type="BNB", heartbeat_interval=5)
    assert (c.ws, c.is_connected, c.is_running, c.reconnect_delay, c.max_reconnect_delay) == (None, False, False,
                                                                                              1.0, 60.0)
    assert (c.market_type, c.auto_reconnect, c.heartbeat_interval, c._receive_task) == ("BNB", True, 5, None)
    assert c.subscribed_symbols == set() and c.tick_cache == {} and c.subscription_keys == []
    assert lines(caplog) == ["PSXStreamClient initialized: ws://h/ws/market?token=***"]
    assert "secret" not in repr(c)


def test_a_password_in_the_address_is_never_shown(fake_backend, caplog):
    caplog.set_level(logging.DEBUG)
    password = "pw-9f3k"
    c = PSXStreamClient(ws_url=fake_backend.ws_url.replace("//", f"//bot:{password}@") + MARKET_PATH,
                        token=FakeBackend.TOKEN)
    shown = fake_backend.ws_url.replace("//", "//***@") + MARKET_PATH

    async def go():
        assert await c.connect() is True
        await c.disconnect()

    run(go())
    assert lines(caplog, logging.INFO)[:3] == [f"PSXStreamClient initialized: {shown}", f"Connecting to {shown}...",
                                               "✅ WebSocket connected"]
    text = "\n".join(r.getMessage() for r in caplog.records)
    assert "> Authorization: Basic ***" in text  # the connection library's own debug line, redacted
    for secret in (password, base64.b64encode(f"bot:{password}".encode()).decode()):
        assert secret not in text


# -- connect, pings, messages -------------------------------------------------------------
def test_connect_pongs_and_ticks(fake_backend, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    fake_backend.on_connect(MARKET_PATH, [ping(17), ping("t"), ping(), market_ticks({"ogdc": {"last": 100}})])
    c = client_for(fake_backend)
    got, flags = [], []
    c.register_tick_callback(got.append)
    c.register_connection_callback(flags.append)

    async def go():
        assert await c.start(["ogdc", "hbl"]) is True
        assert c.is_running and c.is_connected and c.ws.ping_interval == 30 and c.ws.ping_timeout == 10
        await until(lambda: got)
        await c.stop()

    run(go())
    conn = fake_backend.connections(MARKET_PATH)[0]
    assert conn.messages("pong") == [{"type": "pong", "timestamp": 17}, {"type": "pong", "timestamp": "t"},
                                     {"type": "pong", "timestamp": None}]
    assert [t.symbol for t in got] == ["OGDC"]
    assert c.subscribed_symbols == {"OGDC", "HBL"}
    assert flags == [True, False, False]
    assert lines(caplog) == [
        f"PSXStreamClient initialized: {c.ws_url}", f"Connecting to {c.ws_url}...", "✅ WebSocket connected",
        "WebSocket client started", "WebSocket disconnected", "WebSocket disconnected", "WebSocket client stopped"]
    assert not c.is_running and not c.is_connected and c._receive_task.cancelled()
    assert c.get_cached_prices() == {"OGDC": 100.0}


def test_refused_and_unreachable_connections(fake_backend, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    flags = []
    c = client_for(fake_backend, token="wrong")
    c.register_connection_callback(flags.append)
    c.subscribed_symbols = {"OLD"}

    async def go():
        assert await c.start(["a"]) is False
        return await PSXStreamClient(ws_url="ws://127.0.0.1:1/ws/market").connect()

    assert run(go()) is False
    assert not c.is_running and not c.is_connected and flags == [] and c._receive_task is None
    assert c.subscribed_symbols == {"A"}
    errors = lines(caplog, logging.ERROR)
    assert errors[0] == "WebSocket connection failed: server rejected WebSocket connection: HTTP 403"
    assert errors[1].startswith("WebSocket connection failed: ")


def test_no_log_line_shows_a_credential(fake_backend, caplog):
    caplog.set_level(logging.DEBUG)
    fake_backend.valid_key_pairs = {("k-123", "s-456")}
    ok = PSXStreamClient(ws_url=fake_backend.ws_url + MARKET_PATH, api_key="k-123", secret_key="s-456")
    bad_uri = PSXStreamClient(ws_url="not a uri", token="tok-789")
    refused = PSXStreamClient(ws_url=fake_backend.ws_url + MARKET_PATH, token="tok-789")

    async def go():
        assert await ok.start() is True
        await ok.stop()
        assert await bad_uri.connect() is False
        assert await refused.connect() is False

    run(go())
    text = "\n".join(r.getMessage() for r in caplog.records)
    assert "websockets.client" in {r.name for r in caplog.records}  # its debug lines were there
    for secret in ("k-123", "s-456", "tok-789"):
        assert secret not in text
    assert "WebSocket connection failed: not a uri isn't a valid URI" in text


def test_a_raising_connection_callback_is_logged(fake_backend, caplog):
    calls = []
    c = client_for(fake_backend)

    def bad(flag):
        calls.append(("bad", flag))
        raise ValueError("nope")

    c.register_connection_callback(bad)
    c.register_connection_callback(lambda f: calls.append(("next", f)))

    async def go():
        assert await c.connect() is True
        await c.disconnect()

    run(go())
    assert calls == [("bad", True), ("next", True), ("bad", False), ("next", False)]
    assert lines(caplog, logging.ERROR) == ["Connection callback error: nope"] * 2


def test_start_while_running_and_stop_while_idle(fake_backend, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    c = client_for(fake_backend)

    async def go():
        await c.stop()  # nothing to stop: no line
        assert await c.start(["a"]) is True
        task = c._receive_task
        assert await c.start(["b"]) is False
        assert c.subscribed_symbols == {"A"} and c._receive_task is task
        await c.stop()
        assert await c.start() is True  # a stopped client starts again, on a fresh task
        assert c._receive_task is not task and c.subscribed_symbols == {"A"}
        await c.stop()

    run(go())
    assert "WebSocket client already running" in lines(caplog, logging.WARNING)
    assert lines(caplog).count("WebSocket client stopped") == 2


def test_a_receive_time_out_keeps_the_connection(fake_backend, monkeypatch, caplog):
    real = asyncio.wait_for
    asked = []

    async def wait_for(aw, timeout):
        if threading.current_thread() is MAIN and timeout == 60:
            asked.append(timeout)
            timeout = 0.02
        return await real(aw, timeout)

    monkeypatch.setattr(asyncio, "wait_for", wait_for)
    c = client_for(fake_backend)
    got = []
    c.register_tick_callback(got.append)

    async def go():
        assert await c.start() is True
        ws = c.ws
        await until(lambda: len(asked) >= 3)
        fake_backend.push(market_ticks({"A": {"last": 1}}))
        await until(lambda: got)
        assert c.ws is ws and c.is_connected
        await c.stop()

    run(go())
    assert lines(caplog, logging.WARNING).count("WebSocket receive timeout (60s)") >= 2
    assert len(fake_backend.connections(MARKET_PATH)) == 1


# -- a lost connection: one reconnection attempt ----------------------------------------------
def test_a_closed_connection_is_reconnected_once(fake_backend, fast_sleep, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    c = client_for(fake_backend)
    flags, got = [], []
    c.register_connection_callback(flags.append)
    c.register_tick_callback(got.append)

    async def go():
        assert await c.start() is True
        first = c._receive_task
        caplog.clear()
        fake_backend.close_connections(MARKET_PATH)
        await until(lambda: c._receive_task is not first and c.is_connected)
        await first
        assert c.reconnect_delay == 1.0
        fake_backend.push(market_ticks({"A": {"last": 1}}))
        await until(lambda: got)
        await c.stop()

    run(go())
    assert fast_sleep == [1.0]
    assert lines(caplog)[:6] == ["WebSocket connection closed", "WebSocket disconnected",
                                 "Attempting reconnection in 1.0s...", f"Connecting to {c.ws_url}...",
                                 "✅ WebSocket connected", "WebSocket disconnected"]
    assert flags == [True, False, True, False, False]


def test_a_failed_reconnection_leaves_the_client_down(fake_backend, fast_sleep, caplog):
    handshakes = []

    def second_refused(req):
        handshakes.append(req)
        return None if len(handshakes) == 1 else Reply(status=500, json={})

    fake_backend.on(MARKET_PATH, second_refused)
    c = client_for(fake_backend)
    c.max_reconnect_delay = 1.5

    async def go():
        assert await c.start() is True
        first = c._receive_task
        fake_backend.close_connections(MARKET_PATH)
        await first
        assert c._receive_task is first and first.done()
        assert c.is_running and not c.is_connected and c.reconnect_delay == 1.5
        assert await c.start() is False
        await c.stop()
        assert not c.is_running

    run(go())
    assert fast_sleep == [1.0] and len(handshakes) == 2
    assert "WebSocket connection failed: server rejected WebSocket connection: HTTP 500" in lines(caplog,
                                                                                                  logging.ERROR)


def test_without_auto_reconnect_a_lost_connection_ends_the_loop(fake_backend, fast_sleep, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    c = client_for(fake_backend, auto_reconnect=False)

    async def go():
        assert await c.start() is True
        caplog.clear()
        fake_backend.close_connections(MARKET_PATH)
        await c._receive_task
        await c.stop()

    run(go())
    assert fast_sleep == []
    assert lines(caplog) == ["WebSocket connection closed", "WebSocket disconnected", "WebSocket disconnected",
                             "WebSocket client stopped"]


def test_stop_during_the_reconnection_wait(fake_backend, monkeypatch, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    real = asyncio.sleep
    waiting = []

    async def slow(delay, result=None):
        if threading.current_thread() is MAIN and delay == 1.0:
            waiting.append(delay)
            delay = 30
        return await real(delay, result)

    monkeypatch.setattr(asyncio, "sleep", slow)
    c = client_for(fake_backend)

    async def go():
        assert await c.start() is True
        fake_backend.close_connections(MARKET_PATH)
        await until(lambda: waiting)
        await c.stop()
        assert c._receive_task.cancelled()

    run(go())
    assert len(fake_backend.requests_to(MARKET_PATH)) == 1
    assert lines(caplog)[-1] == "WebSocket client stopped"
    assert "Connecting to" not in "".join(lines(caplog)[-4:])


def test_a_cancelled_receive_loop_makes_no_reconnection_attempt(fake_backend, fast_sleep, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    c = client_for(fake_backend)

    async def go():
        assert await c.start() is True
        await asyncio.sleep(0.05)  # the loop waits for a message
        caplog.clear()
        task = c._receive_task
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert c.is_running and not c.is_connected
        await c.stop()

    run(go())
    assert fast_sleep == []
    assert lines(caplog) == ["WebSocket disconnected", "WebSocket disconnected", "WebSocket client stopped"]
    assert len(fake_backend.requests_to(MARKET_PATH)) == 1


def test_the_receive_loop_keeps_its_client_visible_to_the_collector(fake_backend):
    import gc
    import weakref

    async def go():
        c = client_for(fake_backend)
        assert await c.start() is True
        await c.stop()
        return weakref.ref(c)

    ref = run(go())
    gc.collect()
    assert ref() is None


def test_module_members():
    assert sc.logger.name == LOGGER
    assert not hasattr(sc, "main")
    assert {"TickData", "PSXStreamClient"} <= set(dir(sc))


class _Undecidable:
    """A connection whose bool() fails, as a broken stand-in would."""

    def __bool__(self):
        raise RuntimeError("no truth value")


def test_a_connection_whose_truth_value_fails_raises_at_once(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    c = PSXStreamClient(ws_url="ws://127.0.0.1:9/ws/market")
    c.ws = _Undecidable()

    async def go():
        with pytest.raises(RuntimeError, match="no truth value"):
            await c.disconnect()
        with pytest.raises(RuntimeError, match="no truth value"):
            await c._send_pong(1)

    run(go())
    # Nothing ran on after the failure, and no error was left pending for a later call.
    assert "WebSocket disconnected" not in lines(caplog)
    assert c.get_cached_prices() == {}


def test_lines_go_through_the_module_logger_as_it_is(caplog, monkeypatch):
    monkeypatch.setattr(sc, "logger", logging.getLogger("elsewhere"))
    with caplog.at_level(logging.INFO):
        PSXStreamClient(ws_url="ws://127.0.0.1:9/ws/market")
    assert [r.name for r in caplog.records if "initialized" in r.getMessage()] == ["elsewhere"]
