"""The SDK's tick feeds, TickFeed and Streamer, on PSXStreamClient and the fake
backend: the address rule, symbols, the run-and-stop bracket, stop from other
threads and Ctrl+C under the blocking start."""
import asyncio
import logging
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from qorvex import streamer as streamer_module
from qorvex import tick_feed as tick_feed_module
from qorvex.streamer import Streamer
from qorvex.tick_feed import TickFeed
from support.fake_backend import MARKET_PATH, FakeBackend, Reply, market_ticks

FEEDS = [TickFeed, Streamer]


def run(coro, timeout=10):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def lines(caplog, name):
    return [r.getMessage() for r in caplog.records if r.name == name]


class Settings:
    def __init__(self):
        self.asked = []

    def resolve_backend_ws_base(self, *, paper):
        self.asked.append(paper)
        return "wss://paper.example/" if paper else "wss://live.example/api/ws/v2"


@pytest.mark.parametrize("cls, module", [(TickFeed, tick_feed_module), (Streamer, streamer_module)])
@pytest.mark.parametrize("ws_url, paper, expected", [
    ("  ws://h:1  ", True, "ws://h:1/ws/market"),
    ("ws://h:1///", True, "ws://h:1/ws/market"),
    ("ws://h:1/ws", True, "ws://h:1/ws/ws/market"),
    (" ws://h:1/ws/custom/ ", True, "ws://h:1/ws/custom/"),
    (None, True, "wss://paper.example/ws/market"),
    ("   ", False, "wss://live.example/api/ws/v2"),
])
def test_the_feed_address(monkeypatch, cls, module, ws_url, paper, expected):
    settings = Settings()
    monkeypatch.setattr(module, "settings", settings)
    feed = cls(ws_url=ws_url, paper=paper, token="t")
    assert feed._client.ws_url == expected and feed._client.token == "t"
    assert settings.asked == ([] if ws_url and ws_url.strip() else [paper])
    with pytest.raises(TypeError):
        cls("ws://h")


def test_tick_feed_symbols():
    feed = TickFeed(ws_url="ws://h", symbols=["ogdc", " hbl", "ogdc"])
    assert feed._symbols == ["OGDC", " HBL", "OGDC"]
    feed.subscribe(" hbl ")
    feed.subscribe("HBL")
    assert feed._symbols == ["OGDC", " HBL", "OGDC", "HBL"]
    assert feed._client.subscribed_symbols == {"HBL"}
    feed.unsubscribe("ogdc")
    assert feed._symbols == [" HBL", "HBL"] and feed._client.subscribed_symbols == {"HBL"}
    feed.unsubscribe("never")
    with pytest.raises(AttributeError):
        feed.subscribe(5)
    assert TickFeed(ws_url="ws://h")._symbols == []


def test_on_tick_results():
    feed = TickFeed(ws_url="ws://h")
    assert feed.on_tick(print).on_tick(len) is feed and feed._client.tick_callbacks == [print, len]
    s = Streamer(ws_url="ws://h")
    assert s.on_tick(print) is None and s._client.tick_callbacks == [print]


@pytest.mark.parametrize("cls, message", [(TickFeed, "TickFeed: failed to connect to backend WebSocket"),
                                          (Streamer, "Streamer failed to connect to backend WebSocket")])
def test_a_failed_connection_raises(fake_backend, cls, message):
    feed = cls(ws_url=fake_backend.ws_url, token="wrong")
    with pytest.raises(ConnectionError, match=message):
        run(feed.start_async() if cls is TickFeed else feed.run())
    assert not feed._client.is_running


def test_tick_feed_start_until_stopped_from_a_callback(fake_backend, caplog):
    caplog.set_level(logging.INFO)
    fake_backend.on_connect(MARKET_PATH, [market_ticks({"OGDC": {"last": 1}}), market_ticks({"HBL": {"last": 2}})])
    feed = TickFeed(ws_url=fake_backend.ws_url, token=FakeBackend.TOKEN, symbols=["ogdc"])
    got = []

    def on_tick(t):
        got.append(t.symbol)
        if len(got) == 2:
            feed.stop()

    feed.on_tick(on_tick)
    feed.start()
    assert got == ["OGDC", "HBL"] and not feed._client.is_running and not feed._client.is_connected
    assert "TickFeed connected — streaming ['OGDC']" in lines(caplog, "qorvex.tick_feed")
    assert feed._client.subscribed_symbols == {"OGDC"}


def test_tick_feed_stop_from_another_thread(fake_backend, caplog):
    caplog.set_level(logging.INFO)
    feed = TickFeed(ws_url=fake_backend.ws_url, token=FakeBackend.TOKEN)
    threading.Thread(target=lambda: (fake_backend.wait_for_connection(open_only=True), time.sleep(0.05),
                                     feed.stop()), daemon=True).start()
    started = time.monotonic()
    feed.start()
    assert time.monotonic() - started < 5 and not feed._client.is_running
    assert "TickFeed connected — streaming all symbols" in lines(caplog, "qorvex.tick_feed")


def test_tick_feed_start_refuses_a_running_loop():
    async def inside():
        TickFeed(ws_url="ws://h").start()

    with pytest.raises(RuntimeError, match="running event loop"):
        run(inside())


def test_stop_without_a_run_never_raises():
    feed = TickFeed(ws_url="ws://h")
    threading.Thread(target=feed.stop).start()  # a thread without a loop
    feed.stop()


@pytest.mark.parametrize("cls", FEEDS)
def test_a_lost_connection_ends_the_run_after_the_reconnection(fake_backend, monkeypatch, cls):
    real = asyncio.sleep
    waits = []

    async def fast(delay, result=None):
        if delay == 1.0:
            waits.append(delay)
            delay = 0.01
        return await real(delay, result)

    monkeypatch.setattr(asyncio, "sleep", fast)
    feed = cls(ws_url=fake_backend.ws_url, token=FakeBackend.TOKEN)
    threading.Thread(target=lambda: (fake_backend.wait_for_connection(open_only=True),
                                     fake_backend.close_connections(MARKET_PATH)), daemon=True).start()
    if cls is TickFeed:
        feed.start()
    else:
        run(feed.run(["ogdc"]))
        assert feed._client.subscribed_symbols == {"OGDC"}
    assert waits == [1.0] and len(fake_backend.requests_to(MARKET_PATH)) == 2
    assert not feed._client.is_running and not feed._client.is_connected


def test_streamer_stopped_from_a_task_and_run_again(fake_backend, caplog):
    caplog.set_level(logging.INFO)
    s = Streamer(ws_url=fake_backend.ws_url, token=FakeBackend.TOKEN)
    got = []
    s.on_tick(got.append)

    async def go():
        runner = asyncio.create_task(s.run())
        while not s._client.is_connected:
            await asyncio.sleep(0.01)
        with pytest.raises(ConnectionError):
            await s.run()  # the client already runs
        fake_backend.push(market_ticks({"A": {"last": 1}}))
        while not got:
            await asyncio.sleep(0.01)
        await s.stop()
        assert await runner is None
        second = asyncio.create_task(s.run())
        while not s._client.is_connected:
            await asyncio.sleep(0.01)
        second.cancel()
        assert await second is None  # a cancelled run completes after stopping the client

    run(go())
    assert [t.symbol for t in got] == ["A"] and not s._client.is_running
    assert lines(caplog, "qorvex.streamer") == ["Streamer connected; waiting for backend pulses…"] * 2


def test_tick_feed_start_async_and_stop_async(fake_backend):
    feed = TickFeed(ws_url=fake_backend.ws_url, token=FakeBackend.TOKEN)

    async def go():
        runner = asyncio.create_task(feed.start_async())
        while not feed._client.is_connected:
            await asyncio.sleep(0.01)
        assert feed._loop is asyncio.get_running_loop()
        await feed.stop_async()
        await runner
        assert feed._loop is None

    run(go())


def test_ctrl_c_under_start(fake_backend, tmp_path):
    script = textwrap.dedent(f"""
        import logging, sys
        logging.basicConfig(level=logging.INFO, stream=sys.stderr, format="%(message)s")
        from qorvex.tick_feed import TickFeed
        feed = TickFeed(ws_url={fake_backend.ws_url!r}, token={FakeBackend.TOKEN!r})
        feed.on_tick(lambda t: None)
        feed._client.register_connection_callback(lambda up: print("up" if up else "down", flush=True))
        feed.start()
        print("returned", feed._client.is_running, flush=True)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env, cwd=tmp_path)
    try:
        first = proc.stdout.readline()
        assert first == "up\n", proc.stderr.read() if not first else first
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    assert out.splitlines()[-1] == "returned False"
    assert "WebSocket client stopped" in err and "Traceback" not in err
