"""The backend account-update listener of TradingEngine (_account_update_listener_loop) against the fake
backend's /ws/account_updates/me: the stream address, cash updates applied to a real portfolio file and saved
to a real wallet file, reconnections with their pauses, what lines and the connection library's logs show,
and how the listener ends. Engines come from `TradingEngine.__new__` with the members the listener reads; the
reconnect pauses are observed through asyncio.sleep without their real seconds."""

import asyncio
import contextlib
import json
import logging
import socket
import ssl
import subprocess

import pytest

from qorvex.trader_core.execution import cycle_engine
from qorvex.trader_core.execution.cycle_engine import EngineConfig, TradingEngine
from qorvex.trader_core.execution.paper_wallet import PaperWalletManager
from qorvex.trader_core.portfolio.service import PortfolioService
from support.fake_backend import ACCOUNT_PATH, Close, FakeBackend, Reply, account_update

BOT = "bot-5"
TASK_NAME = "qorvex-account-update-" + BOT
ACCOUNT = "acct-1"
TOKEN = FakeBackend.TOKEN

CONNECTED = "🔔 ACCOUNT_UPDATE listener connected | account_id="
ERROR = "⚠️ ACCOUNT_UPDATE listener error: "
RECEIVED = "💰 ACCOUNT_UPDATE received | new_cash="
NO_CASH = "⚠️ ACCOUNT_UPDATE without new_cash ignored"
OTHER = "⚠️ ACCOUNT_UPDATE for another account ignored | account_id="

# The portfolio of every engine: 1,000,000 with 100 HBL bought at 100.0.
CASH_BEFORE = 990_000.0
HELD = {"HBL": {"qty": 100, "avg_cost": 100.0}}


# --- the engine and what it talks to ------------------------------------------------------------------------
@pytest.fixture
def lines(monkeypatch):
    """The lines of the module's log_line."""
    out = []
    monkeypatch.setattr(cycle_engine, "log_line", out.append)
    return out


def fail_lines(monkeypatch, lines, marker):
    """log_line raising for a line that holds `marker`; the other lines go to `lines`."""

    def log_line(text):
        if marker in text:
            raise RuntimeError("console gone")
        lines.append(text)

    monkeypatch.setattr(cycle_engine, "log_line", log_line)


def errors(lines):
    return [line for line in lines if line.startswith(ERROR)]


class Pauses:
    """asyncio.sleep as the listener's task sees it: the pauses it asks for are recorded and pass at once;
    every other caller sleeps for real. After `stop_after` pauses the engine's stop event is set."""

    def __init__(self, real):
        self.real = real
        self.asked = []
        self.engine = None
        self.stop_after = 1

    async def __call__(self, delay, result=None):
        task = asyncio.current_task()
        if task is not None and task.get_name() == TASK_NAME:
            self.asked.append(delay)
            if self.engine is not None and len(self.asked) >= self.stop_after:
                self.engine._account_update_stop_event.set()
            delay = 0
        return await self.real(delay, result)


@pytest.fixture
def pauses(monkeypatch):
    recorder = Pauses(asyncio.sleep)
    monkeypatch.setattr(asyncio, "sleep", recorder)
    return recorder


def engine_for(tmp_path, backend_url, token=TOKEN, account=ACCOUNT):
    engine = TradingEngine.__new__(TradingEngine)
    engine.bot_id = BOT
    engine.config = EngineConfig(backend_url=backend_url, api_token=token, account_id=account)
    engine.portfolio = PortfolioService(initial_cash=1_000_000.0, db_url=f"sqlite:///{tmp_path / 'portfolio.db'}")
    engine.portfolio.buy("HBL", 100, 100.0)
    engine.account_manager = PaperWalletManager(user_id="u1", bot_id=BOT, data_dir=tmp_path / "accounts")
    engine._account_update_task = None
    engine._account_update_stop_event = None
    return engine


def cash_of(engine):
    return PortfolioService.get_summary(engine.portfolio).cash


def wallet_of(engine):
    """(cash, positions, equity) of the saved wallet, or None when nothing was saved."""
    if not engine.account_manager.account_file.exists():
        return None
    state = engine.account_manager.load_account()
    return state.cash, state.positions, state.equity


async def until(predicate, timeout=5.0):
    loop = asyncio.get_running_loop()
    end = loop.time() + timeout
    while not predicate():
        if loop.time() > end:
            raise AssertionError("condition not met")
        await asyncio.sleep(0.005)


def start(engine):
    task = asyncio.create_task(engine._account_update_listener_loop(), name=TASK_NAME)
    engine._account_update_task = task
    return task


async def cancel(task):
    """Cancels the listener and returns what it ended with (it ends normally when cancelled while connected)."""
    task.cancel()
    return await asyncio.wait_for(task, 5)


def run(coro, timeout=15):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def listen_until(engine, predicate, pauses=None, stop_after=1):
    """Runs the listener until `predicate()` holds, then cancels it; or, with `pauses`, until it ends by
    itself after `stop_after` reconnect pauses."""

    async def go():
        if pauses is not None:
            pauses.engine, pauses.stop_after = engine, stop_after
        task = start(engine)
        if pauses is not None:
            return await asyncio.wait_for(task, 10)
        await until(predicate)
        return await cancel(task)

    return run(go())


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- the stream address ---------------------------------------------------------------------------------------
@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A self-signed certificate for 127.0.0.1: (certificate file, key file)."""
    folder = tmp_path_factory.mktemp("tls")
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out",
                    str(cert)], check=True, capture_output=True)
    return cert, key


@contextlib.asynccontextmanager
async def tls_front(certificate, port):
    """A TLS endpoint on 127.0.0.1 that relays every connection to the plain `port`; yields its own port."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*certificate)

    async def pipe(reader, writer):
        try:
            while data := await reader.read(65536):
                writer.write(data)
                await writer.drain()
        except (ConnectionError, ssl.SSLError):
            pass
        finally:
            writer.close()

    async def relay(reader, writer):
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", port)
        await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))

    server = await asyncio.start_server(relay, "127.0.0.1", 0, ssl=context)
    async with server:
        yield server.sockets[0].getsockname()[1]


ADDRESSES = {
    "https-one-slash": ("https://127.0.0.1:{tls}/", True),
    "https-several-slashes": ("https://127.0.0.1:{tls}///", True),
    "http": ("http://127.0.0.1:{port}", False),
    "wss": ("wss://127.0.0.1:{tls}", True),
    "ws-with-slash": ("ws://127.0.0.1:{port}/", False),
    "ws-in-capitals": ("WS://127.0.0.1:{port}", False),
}


@pytest.mark.parametrize("template, secure", ADDRESSES.values(), ids=ADDRESSES.keys())
def test_stream_address(fake_backend, tmp_path, lines, certificate, monkeypatch, template, secure):
    monkeypatch.setenv("SSL_CERT_FILE", str(certificate[0]))

    async def go():
        async with tls_front(certificate, fake_backend.port) as tls:
            engine = engine_for(tmp_path, template.format(tls=tls, port=fake_backend.port))
            task = start(engine)
            await until(lambda: lines)
            return await cancel(task)

    assert run(go()) is None
    (req,) = fake_backend.requests_to(ACCOUNT_PATH)
    assert (req.raw_path, req.query) == (ACCOUNT_PATH, {"token": TOKEN, "account_id": ACCOUNT})
    assert lines == [CONNECTED + ACCOUNT]


def test_scheme_in_capitals_is_not_rewritten(fake_backend, tmp_path, lines, pauses):
    engine = engine_for(tmp_path, f"HTTP://127.0.0.1:{fake_backend.port}/")
    assert listen_until(engine, None, pauses) is None
    assert fake_backend.requests_to(ACCOUNT_PATH) == []
    assert lines == [ERROR + f"HTTP://127.0.0.1:{fake_backend.port}{ACCOUNT_PATH} isn't a valid URI: "
                           "scheme isn't ws or wss. Reconnecting in 1.0s"]


@pytest.mark.parametrize("token, account", [
    ("test-token", "acct-1"),
    ("a&b=c", "acct&account_id=other"),
    ("tok#frag", "acct#1"),
    ("two words", " spaced account "),
    (987654321, 42),
], ids=["plain", "ampersand", "hash", "spaces", "numeric"])
def test_token_and_account_reach_the_backend_as_given(fake_backend, tmp_path, lines, token, account):
    fake_backend.valid_tokens = {str(token)}
    engine = engine_for(tmp_path, fake_backend.url, token=token, account=account)
    assert listen_until(engine, lambda: lines) is None
    (req,) = fake_backend.requests_to(ACCOUNT_PATH)
    assert req.query == {"token": str(token), "account_id": str(account)}
    assert lines == [CONNECTED + str(account)]


# --- frames -------------------------------------------------------------------------------------------------------
SENTINEL = account_update(1, account_id="sentinel")
SENTINEL_LINE = OTHER + "sentinel"


def applied(cash, shown):
    equity = cash + 100 * 100.0
    return cash, (cash, HELD, equity), [RECEIVED + shown]


def skipped(*shown):
    return CASH_BEFORE, None, list(shown)


def refused(description):
    return CASH_BEFORE, None, [ERROR + description + ". Reconnecting in 1.0s"]


FRAMES = {
    "whole-number": ([account_update(1050000)], applied(1_050_000.0, "1,050,000")),
    "numeric-text": ([account_update("2500.25")], applied(2500.25, "2,500")),
    "zero": ([account_update(0)], applied(0.0, "0")),
    "zero-float": ([account_update(0.0)], applied(0.0, "0")),
    "zero-text": ([account_update("0")], applied(0.0, "0")),
    "no-new-cash": ([{"event": "ACCOUNT_UPDATE"}], skipped(NO_CASH)),
    "null": ([account_update(None)], skipped(NO_CASH)),
    "true": ([account_update(True)], skipped(NO_CASH)),
    "false": ([account_update(False)], skipped(NO_CASH)),
    "empty-text": ([account_update("")], skipped(NO_CASH)),
    "no-number": ([account_update("abc")], refused("could not convert string to float: 'abc'")),
    "list": ([account_update([5])], refused("float() argument must be a string or a real number, not 'list'")),
    "nan-text": ([account_update("nan")], refused("new_cash is not a finite number: nan")),
    "infinity-text": ([account_update("-inf")], refused("new_cash is not a finite number: -inf")),
    "nan-constant": (['{"event": "ACCOUNT_UPDATE", "new_cash": NaN}'],
                     refused("new_cash is not a finite number: nan")),
    "another-account": ([account_update(5, account_id="acct-2")], skipped(OTHER + "acct-2")),
    "another-account-number": ([account_update(5, account_id=7)], skipped(OTHER + "7")),
    "same-account-null": ([{"event": "ACCOUNT_UPDATE", "new_cash": 12, "account_id": None}], applied(12.0, "12")),
    "same-account": ([account_update(1234.5, account_id=ACCOUNT)], applied(1234.5, "1,234")),
    "lower-case-event": ([{"event": "account_update", "new_cash": 5}], skipped()),
    "no-event": ([{"new_cash": 5}], skipped()),
    "array": ([[account_update(5)]], skipped()),
    "plain-text": (["hello"], skipped()),
    "truncated": (['{"event": "ACCOUNT_UPDATE", "new_cash": 5'], skipped()),
    "bytes": ([json.dumps(account_update(123)).encode()], applied(123.0, "123")),
    "bytes-not-utf8": ([b'{"event": "ACCOUNT_UPDATE", "new_cash": "\xff"}'], skipped()),
    "last-update-counts": ([account_update(10), account_update(20)],
                           (20.0, (20.0, HELD, 10_020.0), [RECEIVED + "10", RECEIVED + "20"])),
}


@pytest.mark.parametrize("frames, expected", FRAMES.values(), ids=FRAMES.keys())
def test_frames(fake_backend, tmp_path, lines, pauses, frames, expected):
    cash, wallet, shown = expected
    refusing = any(line.startswith(ERROR) for line in shown)
    fake_backend.on_connect(ACCOUNT_PATH, frames + [SENTINEL])
    engine = engine_for(tmp_path, fake_backend.url)
    if refusing:
        listen_until(engine, None, pauses)
    else:
        listen_until(engine, lambda: SENTINEL_LINE in lines)
        shown = shown + [SENTINEL_LINE]
    assert lines == [CONNECTED + ACCOUNT] + shown
    assert cash_of(engine) == cash
    assert wallet_of(engine) == wallet
    assert pauses.asked == ([1.0] if refusing else [])
    (conn,) = fake_backend.connections(ACCOUNT_PATH)
    assert fake_backend.wait_until(lambda: conn.closed) and conn.close_code == 1000


def test_same_account_given_as_a_number(fake_backend, tmp_path, lines):
    fake_backend.on_connect(ACCOUNT_PATH, [account_update(77, account_id=42), account_update(78, account_id="42.0")])
    engine = engine_for(tmp_path, fake_backend.url, account=42)
    listen_until(engine, lambda: len(lines) == 3)
    assert lines == [CONNECTED + "42", RECEIVED + "77", OTHER + "42.0"]
    assert cash_of(engine) == 77.0


def test_failing_summary_keeps_the_cash_and_saves_nothing(fake_backend, tmp_path, lines):
    fake_backend.on_connect(ACCOUNT_PATH, [account_update(500)])
    engine = engine_for(tmp_path, fake_backend.url)

    def broken():
        raise RuntimeError("no summary")

    engine.portfolio.get_summary = broken
    listen_until(engine, lambda: len(lines) == 2)
    assert lines == [CONNECTED + ACCOUNT, RECEIVED + "500"]
    assert cash_of(engine) == 500.0
    assert wallet_of(engine) is None


def test_failing_overwrite_reconnects_and_saves_nothing(fake_backend, tmp_path, lines, pauses):
    fake_backend.on_connect(ACCOUNT_PATH, [account_update(500)])
    engine = engine_for(tmp_path, fake_backend.url)

    def broken(cash):
        raise OSError("disk gone")

    engine.portfolio.overwrite_cash = broken
    listen_until(engine, None, pauses)
    assert lines == [CONNECTED + ACCOUNT, ERROR + "disk gone. Reconnecting in 1.0s"]
    assert cash_of(engine) == CASH_BEFORE
    assert wallet_of(engine) is None


def test_failing_received_line_takes_the_error_path(fake_backend, tmp_path, lines, pauses, monkeypatch):
    fake_backend.on_connect(ACCOUNT_PATH, [account_update(500)])
    fail_lines(monkeypatch, lines, RECEIVED)
    engine = engine_for(tmp_path, fake_backend.url)
    listen_until(engine, None, pauses)
    assert lines == [CONNECTED + ACCOUNT, ERROR + "console gone. Reconnecting in 1.0s"]
    assert (cash_of(engine), wallet_of(engine)) == (500.0, (500.0, HELD, 10_500.0))


def test_failing_error_line_ends_the_task(fake_backend, tmp_path, lines, pauses, monkeypatch):
    fake_backend.on(ACCOUNT_PATH, Reply(status=403))
    fail_lines(monkeypatch, lines, ERROR)
    engine = engine_for(tmp_path, fake_backend.url)
    with pytest.raises(RuntimeError, match="console gone"):
        listen_until(engine, None, pauses)
    assert pauses.asked == []


# --- reconnections ------------------------------------------------------------------------------------------------
REFUSED = ERROR + "server rejected WebSocket connection: HTTP 403. Reconnecting in {}s"


def test_pauses_double_and_restart_after_a_connection(fake_backend, tmp_path, lines, pauses):
    fake_backend.on(ACCOUNT_PATH, Reply(status=403), Reply(status=403), Reply(status=403), lambda rec: None)
    fake_backend.on_connect(ACCOUNT_PATH, [Close()])
    engine = engine_for(tmp_path, fake_backend.url)
    listen_until(engine, None, pauses, stop_after=5)
    assert pauses.asked == [1.0, 2.0, 4.0, 1.0, 1.0]
    closed = ERROR + "received 1000 (OK); then sent 1000 (OK). Reconnecting in 1.0s"
    assert lines == [REFUSED.format("1.0"), REFUSED.format("2.0"), REFUSED.format("4.0"),
                           CONNECTED + ACCOUNT, closed, CONNECTED + ACCOUNT, closed]
    assert len(fake_backend.requests_to(ACCOUNT_PATH)) == 5


def test_pauses_are_capped(fake_backend, tmp_path, lines, pauses):
    fake_backend.on(ACCOUNT_PATH, Reply(status=403))
    engine = engine_for(tmp_path, fake_backend.url)
    listen_until(engine, None, pauses, stop_after=8)
    assert pauses.asked == [1.0, 2.0, 4.0, 8.0, 16.0, 30.0, 30.0, 30.0]
    assert errors(lines) == [REFUSED.format(f"{p:.1f}") for p in pauses.asked]


def test_peer_close_while_idle_reconnects(fake_backend, tmp_path, lines, pauses):
    engine = engine_for(tmp_path, fake_backend.url)

    async def go():
        task = start(engine)
        await until(lambda: lines)
        await asyncio.to_thread(fake_backend.close_connections, ACCOUNT_PATH, 1001)
        await until(lambda: len(lines) == 3)
        return await cancel(task)

    assert run(go()) is None
    assert pauses.asked == [1.0]
    assert lines == [CONNECTED + ACCOUNT,
                           ERROR + "received 1001 (going away); then sent 1001 (going away). Reconnecting in 1.0s",
                           CONNECTED + ACCOUNT]


# --- nothing shows the token ----------------------------------------------------------------------------------------
SECRET = "s3cr&t t0ken"


def refused_port(fb):
    return f"http://127.0.0.1:{free_port()}"


def handshake_refused(fb):
    fb.on(ACCOUNT_PATH, Reply(status=403))
    return fb.url


def peer_close(fb):
    fb.on_connect(ACCOUNT_PATH, [Close()])
    return fb.url


def capital_scheme(fb):
    return "HTTPS://127.0.0.1:" + str(fb.port)


@pytest.mark.parametrize("setup", [handshake_refused, refused_port, peer_close, capital_scheme],
                         ids=["403", "refused-port", "peer-close", "capital-scheme"])
def test_no_line_or_library_record_shows_the_token(fake_backend, tmp_path, lines, pauses, caplog, setup):
    caplog.set_level(logging.DEBUG, logger="websockets.client")
    fake_backend.valid_tokens = {SECRET}
    engine = engine_for(tmp_path, setup(fake_backend), token=SECRET, account="acct 9")
    listen_until(engine, None, pauses)
    (error,) = errors(lines)
    assert error.endswith(". Reconnecting in 1.0s")
    for hidden in (SECRET, "s3cr%26t", "token=", "account_id=", "?"):
        assert hidden not in error
    library = [r.getMessage() for r in caplog.records if r.name == "websockets.client"]
    assert not [m for m in library if "s3cr" in m]
    if setup is handshake_refused:
        assert f"> GET {ACCOUNT_PATH}?token=***&account_id=acct%209 HTTP/1.1" in library


# --- how it ends --------------------------------------------------------------------------------------------------
def test_stop_event_set_before_the_start(fake_backend, tmp_path, lines):
    engine = engine_for(tmp_path, fake_backend.url)

    async def go():
        engine._account_update_stop_event = event = asyncio.Event()
        event.set()
        await asyncio.wait_for(engine._account_update_listener_loop(), 5)
        return event

    event = run(go())
    assert engine._account_update_stop_event is event
    assert fake_backend.requests_to(ACCOUNT_PATH) == [] and lines == []


def test_cancel_while_connected_closes_the_connection(fake_backend, tmp_path, lines):
    engine = engine_for(tmp_path, fake_backend.url)

    async def go():
        task = start(engine)
        await until(lambda: lines)
        await asyncio.sleep(0.05)  # idle in its receive
        result = await cancel(task)
        return result, task.cancelled(), isinstance(engine._account_update_stop_event, asyncio.Event)

    assert run(go()) == (None, False, True)
    (conn,) = fake_backend.wait_until(lambda: [c for c in fake_backend.connections(ACCOUNT_PATH) if c.closed])
    assert conn.close_code == 1000
    assert lines == [CONNECTED + ACCOUNT]


def test_stop_event_ends_the_listener_at_its_next_receive(fake_backend, tmp_path, lines, monkeypatch):
    monkeypatch.setattr(asyncio, "wait_for", quick_receive(asyncio.wait_for))
    engine = engine_for(tmp_path, fake_backend.url)

    async def go():
        task = start(engine)
        await until(lambda: lines)
        engine._account_update_stop_event.set()
        return await task

    assert run(go()) is None
    (conn,) = fake_backend.connections(ACCOUNT_PATH)
    assert fake_backend.wait_until(lambda: conn.closed) and conn.close_code == 1000
    assert lines == [CONNECTED + ACCOUNT]


def quick_receive(real):
    """asyncio.wait_for with the listener's 60-second receive time-out cut to 0.05 seconds."""

    async def wait_for(awaitable, timeout):
        if timeout == 60 and asyncio.current_task().get_name() == TASK_NAME:
            timeout = 0.05
        return await real(awaitable, timeout)

    return wait_for


def test_cancel_during_a_pause_cancels_the_task(fake_backend, tmp_path, lines, monkeypatch):
    fake_backend.on(ACCOUNT_PATH, Reply(status=403))
    real = asyncio.sleep
    paused = []

    async def long_pause(delay, result=None):
        if asyncio.current_task().get_name() == TASK_NAME:
            paused.append(delay)
            delay = 60
        return await real(delay, result)

    monkeypatch.setattr(asyncio, "sleep", long_pause)
    engine = engine_for(tmp_path, fake_backend.url)

    async def go():
        task = start(engine)
        await until(lambda: paused)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(go())
    assert lines == [REFUSED.format("1.0")]


def test_failure_after_the_stop_event_ends_without_a_line(fake_backend, tmp_path, lines, pauses):
    fake_backend.on_connect(ACCOUNT_PATH, [account_update(500)])
    engine = engine_for(tmp_path, fake_backend.url)

    def stopping(cash):
        engine._account_update_stop_event.set()
        raise OSError("disk gone")

    engine.portfolio.overwrite_cash = stopping
    assert listen_until(engine, None, pauses) is None
    assert lines == [CONNECTED + ACCOUNT] and pauses.asked == []
    (conn,) = fake_backend.connections(ACCOUNT_PATH)
    assert fake_backend.wait_until(lambda: conn.closed) and conn.close_code == 1000
