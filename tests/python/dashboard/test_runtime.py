"""DashboardHandle and start_dashboard over the real dashboard server on 127.0.0.1.

Only the web-browser facility is replaced, by a recorder of its calls.
"""

import dataclasses
import inspect
import json
import socket
import urllib.request
import webbrowser
from datetime import datetime, timezone
from pathlib import Path
from types import SimpleNamespace

import pytest

import qorvex.dashboard.server as server_module
from qorvex.dashboard import runtime
from qorvex.dashboard.runtime import DashboardHandle, DashboardOptions, start_dashboard
from qorvex.dashboard.server import DashboardServer
from qorvex.trader_core.execution.telemetry import CallbackTelemetry, CycleReport, FileTelemetry
from support.child import run_child

BOT = "bot-1"
SYMBOLS = ["OGDC", "HUBC"]
T0 = datetime(2025, 1, 6, 4, 30, tzinfo=timezone.utc)


class Browser:
    """Stands in for webbrowser.open: records (url, new, autoraise), then answers or raises."""

    def __init__(self):
        self.calls = []
        self.answer = True
        self.error = None

    def open(self, url, new=0, autoraise=True):
        self.calls.append((url, new, autoraise))
        if self.error is not None:
            raise self.error
        return self.answer


@pytest.fixture
def browser(monkeypatch):
    b = Browser()
    monkeypatch.setattr(webbrowser, "open", b.open)
    return b


@pytest.fixture
def make_handle(tmp_path, monkeypatch):
    """make_handle(**over) -> a DashboardHandle on 127.0.0.1, port 0; every server is stopped at the end."""
    monkeypatch.chdir(tmp_path)  # a server given no log directory reads ./logs
    made = []

    def make(**over):
        kw = dict(bot_id=BOT, symbols=SYMBOLS, host="127.0.0.1", port=0, log_dir=tmp_path / "logs")
        kw.update(over)
        handle = DashboardHandle(**kw)
        made.append(handle)
        return handle

    yield make
    for handle in made:
        handle.server.stop()


def state_of(handle):
    with urllib.request.urlopen(handle.url + "api/state", timeout=10) as reply:
        return json.loads(reply.read())


@pytest.fixture
def taken_port():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        yield taken.getsockname()[1]


# --- the module's face ----------------------------------------------------------------------------------------
def test_names_signatures_and_fields(make_handle):
    assert runtime.__all__ == ["DashboardHandle", "start_dashboard", "DashboardOptions"]
    assert [n for n in vars(DashboardHandle) if not n.startswith("__")] == [
        "url", "owned_by_trader", "mark_owned", "is_running", "start", "ensure_running", "publish", "close",
        "_open_browser"]
    for name in ("url", "owned_by_trader", "is_running"):
        assert isinstance(vars(DashboardHandle)[name], property) and vars(DashboardHandle)[name].fset is None
    K = inspect.Parameter
    params = inspect.signature(DashboardHandle).parameters
    assert [(p.name, p.kind, p.default) for p in params.values()] == [
        ("bot_id", K.KEYWORD_ONLY, K.empty), ("symbols", K.KEYWORD_ONLY, K.empty), ("host", K.KEYWORD_ONLY, K.empty),
        ("port", K.KEYWORD_ONLY, K.empty), ("log_level", K.KEYWORD_ONLY, "warning"),
        ("log_dir", K.KEYWORD_ONLY, None)]
    assert str(inspect.signature(DashboardHandle.start)) == "(self, auto_open: bool = True) -> None"
    assert str(inspect.signature(DashboardHandle.mark_owned)) == "(self, owned: bool) -> None"
    for name in ("ensure_running", "close", "_open_browser"):
        assert list(inspect.signature(getattr(DashboardHandle, name)).parameters) == ["self"]
    assert list(inspect.signature(DashboardHandle.publish).parameters) == ["self", "payload"]
    params = inspect.signature(start_dashboard).parameters
    assert [(p.name, p.kind, p.default) for p in params.values()] == [
        ("trader", K.POSITIONAL_OR_KEYWORD, K.empty), ("host", K.KEYWORD_ONLY, "127.0.0.1"),
        ("port", K.KEYWORD_ONLY, 8787), ("auto_open", K.KEYWORD_ONLY, True), ("log_level", K.KEYWORD_ONLY, "warning")]
    assert inspect.signature(start_dashboard).return_annotation is DashboardHandle

    handle = make_handle()
    assert list(vars(handle)) == ["server", "_owned_by_trader", "_auto_open"]
    assert type(handle.server) is DashboardServer
    assert handle._owned_by_trader is False and handle.owned_by_trader is False and handle._auto_open is True
    assert handle.is_running is False and handle.url == handle.server.url == "http://127.0.0.1:0/"


def test_dashboard_options_is_a_dataclass_of_the_defaults():
    assert dataclasses.is_dataclass(DashboardOptions) and DashboardOptions.__module__ == "qorvex.dashboard.runtime"
    assert [(f.name, f.type, f.default) for f in dataclasses.fields(DashboardOptions)] == [
        ("host", str, "127.0.0.1"), ("port", int, 8787), ("auto_open", bool, True), ("log_level", str, "warning")]
    assert DashboardOptions() == DashboardOptions("127.0.0.1", 8787, True, "warning")
    assert DashboardOptions(port=9000).port == 9000


def test_loading_the_module_loads_neither_the_server_nor_the_trader(tmp_path):
    out = run_child("""
        import sys
        import qorvex.dashboard.runtime as runtime
        print(sorted(m for m in ("qorvex.dashboard.server", "qorvex.trader", "webbrowser") if m in sys.modules))
        runtime.DashboardHandle(bot_id="b", symbols=[], host="127.0.0.1", port=0)
        print("qorvex.dashboard.server" in sys.modules, "qorvex.trader" in sys.modules)
    """, tmp_path)
    assert out.splitlines() == ["[]", "True False"]


# --- the constructor ------------------------------------------------------------------------------------------
class _Reference:
    """A Python class with the handle's parameter lists: the host's own argument errors."""

    def __init__(self, *, bot_id, symbols, host, port, log_level="warning", log_dir=None):
        pass

    def mark_owned(self, owned):
        pass


_Reference.__qualname__ = "DashboardHandle"
_Reference.__init__.__qualname__ = "DashboardHandle.__init__"
_Reference.mark_owned.__qualname__ = "DashboardHandle.mark_owned"
_FULL = dict(bot_id=BOT, symbols=SYMBOLS, host="127.0.0.1", port=0)


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((), dict(bot_id=BOT, symbols=SYMBOLS, host="127.0.0.1")),
    ((), dict(symbols=SYMBOLS, port=0)),
    ((BOT, SYMBOLS, "127.0.0.1", 0), {}),
    ((BOT,), dict(symbols=SYMBOLS, host="127.0.0.1", port=0)),
    ((), dict(_FULL, auto_open=True)),
    ((), dict(_FULL, log_dir=None, **{"x y": 1})),
])
def test_constructor_argument_errors_are_the_hosts(args, kwargs):
    with pytest.raises(TypeError) as ours:
        DashboardHandle(*args, **kwargs)
    with pytest.raises(TypeError) as host:
        _Reference(*args, **kwargs)
    assert str(ours.value) == str(host.value)


def test_mark_owned_requires_its_argument(make_handle):
    handle = make_handle()
    with pytest.raises(TypeError) as ours:
        handle.mark_owned()
    with pytest.raises(TypeError) as host:
        _Reference(**_FULL).mark_owned()
    assert str(ours.value) == str(host.value) == "DashboardHandle.mark_owned() missing 1 required positional argument: 'owned'"
    handle.mark_owned(True)
    assert handle.owned_by_trader is True
    handle.mark_owned(False)
    assert handle.owned_by_trader is False


def test_a_failing_server_constructor_reaches_the_caller(make_handle):
    with pytest.raises(ValueError) as raised:
        make_handle(log_level="loud")
    assert str(raised.value) == "unknown log_level: 'loud'"


@pytest.mark.parametrize("log_dir, expected", [(None, Path("logs")), ("", Path("logs")), ("x/y", Path("x/y"))])
def test_the_server_gets_logs_unless_a_log_directory_is_given(make_handle, log_dir, expected):
    assert make_handle(log_dir=log_dir).server.log_dir == expected
    assert DashboardHandle(bot_id=BOT, symbols=SYMBOLS, host="127.0.0.1", port=0).server.log_dir == Path("logs")


def test_a_given_log_directory_is_restored_from(make_handle, tmp_path):
    FileTelemetry(tmp_path / "elsewhere", BOT).publish(_report())
    handle = make_handle(log_dir=tmp_path / "elsewhere")
    handle.start(False)
    assert state_of(handle)["session_id"] == "file_telemetry"


# --- start, ensure_running and close ----------------------------------------------------------------------------
def _run(handle, steps):
    for step in steps:
        if step == "own":
            handle.mark_owned(True)
        elif step == "start":
            handle.start()
        elif step == "start(True)":
            handle.start(True)
        elif step == "start(False)":
            handle.start(auto_open=False)
        elif step == "close":
            handle.close()
        elif step == "ensure":
            assert handle.ensure_running() is None
        else:
            raise AssertionError(step)


@pytest.mark.parametrize("steps, running, opens, auto_open, owned", [
    (["start", "start"], True, 1, True, False),
    (["start(False)", "start(True)"], True, 0, True, False),
    (["own", "start(False)", "close", "ensure"], True, 0, False, True),
    (["own", "start(True)", "close", "ensure"], True, 2, True, True),
    (["start(True)", "close", "ensure"], True, 1, False, False),
    (["start(False)", "close", "ensure"], True, 0, False, False),
    (["own", "start(True)", "ensure", "ensure"], True, 1, True, True),
    (["ensure"], True, 0, False, False),
    (["own", "ensure"], True, 1, True, True),
    (["own", "start(True)", "close"], False, 1, True, True),
    (["start", "close", "start"], True, 2, True, False),
])
def test_call_sequences(make_handle, browser, steps, running, opens, auto_open, owned):
    handle = make_handle()
    _run(handle, steps)
    assert (handle.is_running, len(browser.calls), handle._auto_open, handle.owned_by_trader) == (
        running, opens, auto_open, owned)
    # Each open names the bound address of that start (a restart may bind another port).
    assert all(url.startswith("http://127.0.0.1:") and not url.endswith(":0/") and (new, raise_) == (2, True)
               for url, new, raise_ in browser.calls)
    if running:
        assert state_of(handle)["snapshot"]["bot"]["id"] == BOT
    else:
        assert handle.url == "http://127.0.0.1:0/"


@pytest.mark.parametrize("error, answer", [(webbrowser.Error("could not locate runnable browser"), True),
                                           (None, False), (OSError("no display"), True)])
def test_a_browser_that_fails_stays_silent(make_handle, browser, capsys, error, answer):
    browser.error, browser.answer = error, answer
    handle = make_handle()
    assert handle.start(True) is None
    assert handle.is_running and len(browser.calls) == 1
    assert capsys.readouterr() == ("", "")


def test_an_address_that_cannot_be_read_stays_silent(make_handle, browser, monkeypatch):
    handle = make_handle()
    monkeypatch.setattr(DashboardServer, "url", property(lambda self: 1 / 0))
    handle.start(True)
    assert handle.is_running and browser.calls == []


def test_a_keyboard_interrupt_in_the_browser_passes(make_handle, browser):
    browser.error = KeyboardInterrupt()
    handle = make_handle()
    with pytest.raises(KeyboardInterrupt):
        handle.start(True)
    assert handle.is_running and len(browser.calls) == 1


def test_a_taken_port_reaches_every_caller(make_handle, browser, taken_port, monkeypatch, tmp_path):
    handle = make_handle(port=taken_port)
    with pytest.raises(OSError):
        handle.start(auto_open=False)
    assert handle._auto_open is False and not handle.is_running
    handle.mark_owned(True)
    handle._auto_open = True
    with pytest.raises(OSError):
        handle.ensure_running()
    assert not handle.is_running

    trader = SimpleNamespace(bot_id=BOT, symbols=SYMBOLS)
    with pytest.raises(OSError):
        start_dashboard(trader, port=taken_port)
    attached = trader._dashboard_handle
    assert type(attached) is DashboardHandle and attached._auto_open is True and not attached.is_running
    assert attached.owned_by_trader is False
    assert browser.calls == []


# --- start_dashboard ----------------------------------------------------------------------------------------------
def test_start_dashboard_with_only_a_trader(make_handle, browser, monkeypatch):
    make_handle()  # the working directory and the clean-up
    built = []

    class Recording(DashboardServer):
        # The default port is recorded but not bound: port 8787 may be in use on this machine.
        def __init__(self, **kw):
            built.append(kw)
            super().__init__(**{**kw, "port": 0})

    monkeypatch.setattr(server_module, "DashboardServer", Recording)
    trader = SimpleNamespace(bot_id=BOT, symbols=SYMBOLS)
    handle = start_dashboard(trader)
    try:
        assert built == [dict(bot_id=BOT, symbols=SYMBOLS, host="127.0.0.1", port=8787, log_level="warning",
                              log_dir="logs")]
        assert trader._dashboard_handle is handle and type(handle) is DashboardHandle
        assert handle.is_running and handle.owned_by_trader is False and handle._auto_open is True
        assert browser.calls == [(handle.url, 2, True)]
        assert state_of(handle)["snapshot"]["bot"]["id"] == BOT
    finally:
        handle.close()


def test_start_dashboard_passes_its_keywords(make_handle, browser):
    make_handle()
    trader = SimpleNamespace(bot_id="other", symbols=("A",), _dashboard_handle=None)
    handle = start_dashboard(trader, host="127.0.0.1", port=0, auto_open=False, log_level="info")
    try:
        assert trader._dashboard_handle is handle and handle.is_running and browser.calls == []
        assert (handle.server.bot_id, handle.server.symbols, handle.server.log_level) == ("other", ["A"], "info")
        assert handle._auto_open is False
    finally:
        handle.close()
    with pytest.raises(TypeError):
        start_dashboard(trader, "127.0.0.1")
    with pytest.raises(AttributeError):
        start_dashboard(SimpleNamespace(bot_id=BOT))


# --- publish ------------------------------------------------------------------------------------------------------
def _report(**over):
    fields = dict(bot_id=BOT, timestamp=T0, status="ok", equity=1_000_100.0, cash=900_000.0,
                  positions_value=100_100.0, metrics={}, positions=[{"symbol": "OGDC", "qty": 100}],
                  trades=[{"id": "t1", "symbol": "OGDC", "side": "BUY", "quantity": 100, "price": 85.5}],
                  prices={"OGDC": 85.5}, batches=[])
    fields.update(over)
    return CycleReport(**fields)


def test_payloads_reach_the_server_through_the_callback_sink(make_handle):
    handle = make_handle()
    handle.start(False)
    sink = CallbackTelemetry(handle.publish)
    sink.publish(_report())
    sink.publish_intraday("OGDC", [{"ts": T0, "price": 85.5, "volume": 10}])
    assert handle.publish(_report(trades=[{"id": "t2"}], equity=5.0)) is None
    handle.publish({"type": "revaluation", "timestamp": T0.isoformat(), "equity": 7.0, "cash": 1.0,
                    "positions_value": 6.0, "positions": []})
    state = state_of(handle)
    assert [t["id"] for t in state["trades"]] == ["t1", "t2"]
    assert [p["equity"] for p in state["equity_history"]] == [1_000_100.0, 5.0, 7.0]
    assert state["snapshot"]["status"] == "ok" and state["snapshot"]["prices"] == {"OGDC": 85.5}


def test_server_failures_of_publish_and_close_pass_unchanged(make_handle):
    handle = make_handle()
    with pytest.raises(TypeError) as raised:
        handle.publish(["not", "a", "map"])
    assert str(raised.value) == "a dashboard payload must be a map or a CycleReport, not list"
    handle.server.stop = lambda: (_ for _ in ()).throw(RuntimeError("stop failed"))
    try:
        with pytest.raises(RuntimeError, match="^stop failed$"):
            handle.close()
    finally:
        del handle.server.stop
