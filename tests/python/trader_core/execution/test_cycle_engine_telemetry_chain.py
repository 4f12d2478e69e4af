"""The telemetry chain of TradingEngine (_build_telemetry), the strategy name, system events and the
backend log hook, on engines from `TradingEngine.__new__` given the attributes these members read."""

import gc
import inspect
import json
import weakref
from datetime import datetime
from zoneinfo import ZoneInfo

import pytest

from qorvex.client import Velquin
from qorvex.telemetry import TelemetryClient
from qorvex.trader_core.execution import cycle_engine as ce
from qorvex.trader_core.execution.cycle_engine import EngineConfig, TradingEngine
from qorvex.trader_core.execution.session_keeper import SessionKeeper
from qorvex.trader_core.execution.telemetry import (
    BackendRelayTelemetry, CallbackTelemetry, CompositeTelemetry, FileTelemetry, NullTelemetry, SessionTelemetry,
)
from qorvex.utils.logger import PaperSimLogger
from support.fake_backend import Reply

BOT = "bot-7"
SYMBOLS = ["HBL", "OGDC"]
START = datetime(2025, 1, 6, 10, 0, 5, tzinfo=ZoneInfo("Asia/Karachi"))


def make_engine(log_dir, **config):
    engine = TradingEngine.__new__(TradingEngine)
    engine.bot_id = BOT
    engine.symbols = list(SYMBOLS)
    engine.config = EngineConfig(log_dir=log_dir, **config)
    return engine


def engine_lines(out):
    """The lines of the chain (the session keeper prints lines of its own)."""
    return [line for line in out.splitlines() if line.startswith(f"[{BOT}]")]


def read_registry(log_dir):
    folder = log_dir / BOT
    lines = (folder / "sessions.jsonl").read_text().splitlines()
    return [json.loads(line) for line in lines], json.loads((folder / "active_session.json").read_text())


# --- the chain --------------------------------------------------------------------------


def push(payload):
    pass


# name -> (config, in_process_push, sink classes, client made, lines after "Started session")
CHAIN_CASES = {
    "push-and-backend": (
        dict(backend_url="BACKEND", api_token="test-token"), push,
        [SessionTelemetry, FileTelemetry, CallbackTelemetry], False,
        ["Using CallbackTelemetry (dashboard mode)"]),
    "backend": (
        dict(backend_url="BACKEND", api_token="test-token", account_id="acc-1", user_id="u-9", use_jwt_auth=True),
        None, [SessionTelemetry, FileTelemetry, BackendRelayTelemetry], True,
        ["✓ Initializing BackendRelayTelemetry", "  Backend URL: BACKEND", "  Token: ********",
         "✓ Backend telemetry ready - will push to BACKEND"]),
    "local-mode": (
        dict(backend_url="BACKEND", api_token="test-token", local_mode=True), None,
        [SessionTelemetry, FileTelemetry], False,
        ["📁 Local mode: Using local files only (no backend)"]),
    "neither": (
        dict(), None, [SessionTelemetry, FileTelemetry], False,
        ["⚠ WARNING: No backend telemetry (backend_url=None, token=False)"]),
    "address-only": (
        dict(backend_url="BACKEND"), None, [SessionTelemetry, FileTelemetry], False,
        ["⚠ WARNING: No backend telemetry (backend_url=BACKEND, token=False)"]),
    "token-only": (
        dict(api_token="test-token"), None, [SessionTelemetry, FileTelemetry], False,
        ["⚠ WARNING: No backend telemetry (backend_url=None, token=True)"]),
    "empty-address": (
        dict(backend_url="", api_token="test-token"), None, [SessionTelemetry, FileTelemetry], False,
        ["⚠ WARNING: No backend telemetry (backend_url=, token=True)"]),
}


@pytest.mark.parametrize("name", list(CHAIN_CASES))
def test_the_chain_of_each_configuration(name, tmp_path, fake_backend, clock, capsys):
    config, in_process_push, classes, with_client, tail = CHAIN_CASES[name]
    config = {k: fake_backend.url if v == "BACKEND" else v for k, v in config.items()}
    tail = [line.replace("BACKEND", fake_backend.url) for line in tail]
    clock(START)
    engine = make_engine(tmp_path / "logs", **config)

    sink, client = engine._build_telemetry(None, in_process_push)

    assert type(sink) is CompositeTelemetry
    assert [type(s) for s in sink._sinks] == classes
    session_sink, file_sink = sink._sinks[:2]
    keeper = engine.session_keeper
    assert type(keeper) is SessionKeeper and keeper.bot_id == BOT
    assert session_sink.session_keeper is keeper and session_sink.bot_id == BOT
    assert file_sink.log_dir == tmp_path / "logs" and file_sink.bot_id == BOT
    if CallbackTelemetry in classes:
        assert sink._sinks[2]._callback is push
    if with_client:
        assert type(client) is TelemetryClient and sink._sinks[2].client is client
        assert (client.bot_id, client.bot_label, client.api_token, client.base_url) == (
            BOT, BOT, "test-token", fake_backend.url)
        assert (client.account_id, client.user_id, client.use_jwt_auth) == ("acc-1", "u-9", True)
    else:
        assert client is None

    session_id = keeper.current_session.session_id
    assert session_id.startswith("20250106_050005_")
    assert engine_lines(capsys.readouterr().out) == [f"[{BOT}] Started session: {session_id}"] + [
        f"[{BOT}] {line}" for line in tail]
    # No request reaches the backend while the chain is built.
    assert fake_backend.requests == []


@pytest.mark.parametrize("config, mode, initial_cash", [
    (dict(), "paper-live", 1000000.0),
    (dict(initial_cash=0), "paper-live", 1000000.0),
    (dict(initial_cash=0.0, warm_start=True), "live-warm", 1000000.0),
    (dict(initial_cash=250000.0, cycle_minutes=5, position_notional=20000.0), "paper-live", 250000.0),
], ids=["unset", "zero", "warm-zero", "given"])
def test_the_session_files(config, mode, initial_cash, tmp_path, clock):
    clock(START)
    engine = make_engine(tmp_path / "logs", **config)
    engine._build_telemetry(None, None)

    (record,), pointer = read_registry(tmp_path / "logs")
    session = engine.session_keeper.current_session
    assert pointer["session_id"] == record["session_id"] == session.session_id
    assert record["bot_id"] == BOT and record["mode"] == mode and record["symbols"] == SYMBOLS
    assert record["initial_cash"] == initial_cash and type(record["initial_cash"]) is float
    assert list(record["config"]) == ["cycle_minutes", "position_notional", "warm_start"]
    cfg = engine.config
    assert record["config"] == {"cycle_minutes": cfg.cycle_minutes, "position_notional": cfg.position_notional,
                                "warm_start": cfg.warm_start}
    info = tmp_path / "logs" / BOT / session.session_id / "session_info.json"
    assert json.loads(info.read_text()) == record


def test_a_given_sink_is_returned_as_it_is(tmp_path, fake_backend, capsys):
    engine = make_engine(tmp_path / "logs", backend_url=fake_backend.url, api_token="test-token")
    sink = NullTelemetry()
    got = engine._build_telemetry(sink, push)
    assert type(got) is tuple and got[0] is sink and got[1] is None
    assert not hasattr(engine, "session_keeper")
    assert capsys.readouterr().out == ""
    assert not (tmp_path / "logs").exists()


class EmptySink:
    """A sink that reports itself empty."""

    def __len__(self):
        return 0

    def publish(self, report):
        pass


def test_a_sink_that_reports_itself_empty_counts_as_none(tmp_path):
    engine = make_engine(tmp_path / "logs")
    sink, client = engine._build_telemetry(EmptySink(), None)
    assert type(sink) is CompositeTelemetry and client is None
    assert hasattr(engine, "session_keeper")


@pytest.mark.parametrize("token", ["Zq9", "test-token", "Q" * 200, "eyJhbGciOiJIUzI1NiJ9.e30.ZRrHA1JJJW8opsbC"])
def test_the_token_line_shows_nothing_of_the_token(token, tmp_path, fake_backend, capsys):
    engine = make_engine(tmp_path / "logs", backend_url=fake_backend.url, api_token=token)
    engine._build_telemetry(None, None)
    out = capsys.readouterr().out
    assert engine_lines(out)[3] == f"[{BOT}]   Token: ********"
    assert all(token not in line for line in out.splitlines())


def test_user_information_of_the_address_is_masked(tmp_path, fake_backend, capsys):
    port = fake_backend.url.rsplit(":", 1)[1]
    address = f"http://alice:pa55word@127.0.0.1:{port}"
    shown = f"http://***@127.0.0.1:{port}"
    engine = make_engine(tmp_path / "a", backend_url=address, api_token="test-token")
    _, client = engine._build_telemetry(None, None)
    assert client.base_url == address  # the client itself gets the address as configured
    lines = engine_lines(capsys.readouterr().out)
    assert lines[2] == f"[{BOT}]   Backend URL: {shown}"
    assert lines[4] == f"[{BOT}] ✓ Backend telemetry ready - will push to {shown}"

    engine = make_engine(tmp_path / "b", backend_url=address + "/api?x=1")
    engine._build_telemetry(None, None)
    out = capsys.readouterr().out
    assert engine_lines(out)[1] == (
        f"[{BOT}] ⚠ WARNING: No backend telemetry (backend_url={shown}/api?x=1, token=False)")
    assert "alice" not in out and "pa55word" not in out


def test_a_failing_session_keeper_ends_the_build(tmp_path, monkeypatch):
    def refuse(**kwargs):
        raise PermissionError("no log folder")

    monkeypatch.setattr(ce, "SessionKeeper", refuse)
    engine = make_engine(tmp_path / "logs")
    with pytest.raises(PermissionError, match="no log folder"):
        engine._build_telemetry(None, None)


def test_collaborators_are_read_at_call_time(tmp_path, monkeypatch, fake_backend):
    made = []

    class Client(TelemetryClient):
        def __init__(self, **kwargs):
            made.append(kwargs)
            super().__init__(**kwargs)

    monkeypatch.setattr(ce, "TelemetryClient", Client)
    engine = make_engine(tmp_path / "logs", backend_url=fake_backend.url, api_token="test-token")
    _, client = engine._build_telemetry(None, None)
    assert type(client) is Client
    assert list(made[0]) == ["bot_id", "api_token", "account_id", "backend_url", "bot_label", "user_id",
                             "use_jwt_auth"]


# --- the strategy name ------------------------------------------------------------------


class Named:
    def __init__(self, name):
        self.name = name


class Unnamed:
    pass


class Text(str):
    pass


@pytest.mark.parametrize("strategy, expected", [
    (Named("momentum_rsi"), "momentum_rsi"),
    (Named(""), ""),
    (Named(7), "Named"),
    (Named(None), "Named"),
    (Unnamed(), "Unnamed"),
    (Named(Text("sub")), "sub"),
    (None, "NoneType"),
], ids=["text", "empty-text", "number", "none", "no-name", "text-subclass", "no-strategy"])
def test_strategy_name(strategy, expected):
    got = TradingEngine.__new__(TradingEngine)._determine_strategy_name(strategy)
    assert got == expected and isinstance(got, str)
    if isinstance(getattr(strategy, "name", None), str):
        assert got is strategy.name


# --- system events ----------------------------------------------------------------------


class Recorder:
    def __init__(self, error=None):
        self.calls = []
        self.error = error

    def log_system(self, **kwargs):
        self.calls.append(kwargs)
        if self.error:
            raise self.error


@pytest.mark.parametrize("args, kwargs, expected", [
    (("bot_stopped", "Paper trading engine stopped"), {},
     dict(event="bot_stopped", message="Paper trading engine stopped", level="info", context=None)),
    (("price_missing", "No prices available for cycle", "warning"), {"cycle_end": "2025-01-06T10:15:00+05:00"},
     dict(event="price_missing", message="No prices available for cycle", level="warning",
          context={"cycle_end": "2025-01-06T10:15:00+05:00"})),
    (("signal_status", "HBL signal unchanged"), {"symbol": "HBL", "status": "unchanged", "side": None, "qty": 0},
     dict(event="signal_status", message="HBL signal unchanged", level="info",
          context={"symbol": "HBL", "status": "unchanged", "side": None, "qty": 0})),
    ((), {"event": "cycle_error", "message": "Cycle 3 failed: boom", "level": "error", "cycle": 3,
          "symbols": ["A"], "ratio": 0.5, "flag": True},
     dict(event="cycle_error", message="Cycle 3 failed: boom", level="error",
          context={"cycle": 3, "symbols": ["A"], "ratio": 0.5, "flag": True})),
], ids=["defaults", "level-and-context", "mixed-values", "by-name"])
def test_system_event_handed_to_the_paper_logger(args, kwargs, expected):
    engine = TradingEngine.__new__(TradingEngine)
    engine._paper_logger = Recorder()
    assert engine._log_system_event(*args, **kwargs) is None
    assert engine._paper_logger.calls == [expected]
    assert list(engine._paper_logger.calls[0]) == ["event", "message", "level", "context"]
    if expected["context"]:
        assert list(engine._paper_logger.calls[0]["context"]) == list(expected["context"])


@pytest.mark.parametrize("logger", ["absent", None, 0, ""])
def test_without_a_paper_logger_events_are_dropped(logger):
    engine = TradingEngine.__new__(TradingEngine)
    if logger != "absent":
        engine._paper_logger = logger
    assert engine._log_system_event("bot_started", "Paper trading engine started", symbols=["HBL"]) is None


def test_a_failing_paper_logger_reaches_the_caller():
    engine = TradingEngine.__new__(TradingEngine)
    engine._paper_logger = Recorder(OSError(28, "No space left on device"))
    with pytest.raises(OSError, match="No space left"):
        engine._log_system_event("bot_stopped", "Paper trading engine stopped")


def test_an_event_in_the_real_paper_logger(tmp_path, clock):
    clock(START)
    engine = TradingEngine.__new__(TradingEngine)
    engine._paper_logger = PaperSimLogger(bot_id=BOT, log_root=tmp_path / "streams")
    engine._log_system_event("signal_stored", "HBL BUY signal queued to backend for next market open",
                             symbol="HBL", side="BUY", qty=100)
    (line,) = (tmp_path / "streams" / BOT / "system.jsonl").read_text().splitlines()
    assert json.loads(line) == {"ts": START.isoformat(), "event": "signal_stored",
                                "message": "HBL BUY signal queued to backend for next market open",
                                "level": "info", "context": {"symbol": "HBL", "side": "BUY", "qty": 100}}


# --- the backend log hook ---------------------------------------------------------------


def client_for(backend, bot=BOT):
    return TelemetryClient(bot_id=bot, api_token="test-token", backend_url=backend.url, bot_label=bot)


def wired_engine(backend, tmp_path):
    """An engine whose paper logger forwards to the backend through its hook, as the constructor wires them."""
    engine = TradingEngine.__new__(TradingEngine)
    engine.bot_id = BOT
    engine._backend_client = client_for(backend)
    engine._backend_log_hook = engine._build_backend_log_hook()
    engine._paper_logger = PaperSimLogger(bot_id=BOT, log_root=tmp_path / "streams",
                                          backend_hook=engine._backend_log_hook)
    return engine


@pytest.mark.parametrize("client", [None, 0, ""])
def test_no_hook_without_a_backend_client(client):
    engine = TradingEngine.__new__(TradingEngine)
    engine._backend_client = client
    assert engine._build_backend_log_hook() is None


def test_the_hook_and_its_signature(fake_backend):
    engine = TradingEngine.__new__(TradingEngine)
    engine._backend_client = client = client_for(fake_backend)
    hook = engine._build_backend_log_hook()
    assert callable(hook) and hook.client is client and hook.engine is engine
    assert str(inspect.signature(hook)) == "(level, message, context, stream)"
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'stream'"):
        hook("info", "m", {})
    assert engine._build_backend_log_hook() is not hook


def test_records_reach_the_backend(fake_backend, tmp_path):
    engine = wired_engine(fake_backend, tmp_path)
    engine._log_system_event("bot_started", "Paper trading engine started", symbols=["HBL"], cycle_minutes=15,
                             warm_start=False, joined_mid_session=False)
    engine._log_system_event("bot_stopped", "Paper trading engine stopped")
    assert fake_backend.posted(f"/bots/{BOT}/logs") == [
        {"message": "Paper trading engine started", "level": "info", "stream": "system",
         "context": {"symbols": ["HBL"], "cycle_minutes": 15, "warm_start": False, "joined_mid_session": False}},
        {"message": "Paper trading engine stopped", "level": "info", "context": {}, "stream": "system"},
    ]
    (request, _) = fake_backend.requests_to(f"/bots/{BOT}/logs")
    assert request.headers["X-Velquin-Token"] == "test-token"


def test_one_failure_line_per_failed_record(fake_backend, tmp_path, capsys):
    engine = wired_engine(fake_backend, tmp_path)
    fake_backend.on(f"/bots/{BOT}/logs", Reply(status=500, json={"detail": "down"}), Reply(status=200, json={}),
                    Reply(status=500, json={"detail": "down"}), method="POST")
    for n in range(3):
        engine._log_system_event("cycle_error", f"Cycle {n} failed: x", "error", cycle=n)
    lines = capsys.readouterr().out.splitlines()
    failure = f"[{BOT}] Failed to push system log: 500 Server Error: "
    assert len(lines) == 2 and all(line.startswith(failure) for line in lines)
    assert all(f"{fake_backend.url}/bots/{BOT}/logs" in line for line in lines)
    assert len(fake_backend.requests_to(f"/bots/{BOT}/logs")) == 3
    # Every record stays in the logger's own stream.
    assert len((tmp_path / "streams" / BOT / "system.jsonl").read_text().splitlines()) == 3


def test_the_failure_line_reads_the_bot_at_that_moment(capsys):
    class Down:
        def log_event(self, **kwargs):
            raise ConnectionError("refused")

    engine = TradingEngine.__new__(TradingEngine)
    engine.bot_id = "first"
    engine._backend_client = Down()
    hook = engine._build_backend_log_hook()
    engine.bot_id = "renamed"
    assert hook(level="warning", message="m", context={}, stream="trades") is None
    assert capsys.readouterr().out == "[renamed] Failed to push trades log: refused\n"


def test_cancellation_is_not_caught():
    import asyncio

    class Cancelled:
        def log_event(self, **kwargs):
            raise asyncio.CancelledError()

    engine = TradingEngine.__new__(TradingEngine)
    engine.bot_id = BOT
    engine._backend_client = Cancelled()
    with pytest.raises(asyncio.CancelledError):
        engine._build_backend_log_hook()("info", "m", {}, "system")


def test_the_hook_keeps_the_client_of_its_construction(fake_backend, tmp_path):
    engine = wired_engine(fake_backend, tmp_path)
    engine._backend_client = Velquin(bot_id="other-bot", api_token="test-token", backend_url=fake_backend.url)
    engine._log_system_event("bot_started", "Paper trading engine started")
    engine._backend_client = None
    engine._log_system_event("bot_stopped", "Paper trading engine stopped")
    assert [r.path for r in fake_backend.requests] == [f"/bots/{BOT}/logs"] * 2


def test_engine_and_hook_are_collected_once_dropped(fake_backend, tmp_path):
    engine = wired_engine(fake_backend, tmp_path)
    hook = engine._backend_log_hook
    assert gc.is_tracked(hook)
    dead_engine, dead_hook = weakref.ref(engine), weakref.ref(hook)
    del engine, hook
    gc.collect()
    assert dead_engine() is None and dead_hook() is None
