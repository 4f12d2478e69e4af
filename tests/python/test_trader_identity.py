"""Trader._compute_user_id against the host's hashlib, and Trader._activate_dashboard: every case
on a recording dashboard runtime put in the module table in the real one's place, then the real
runtime with its real server on 127.0.0.1 (only the web browser replaced)."""

import hashlib
import inspect
import json
import re
import sys
import types
import urllib.request
import webbrowser

import pytest

from qorvex.config import settings
from qorvex.trader import Trader

RUNTIME = "qorvex.dashboard.runtime"


@pytest.fixture(autouse=True)
def bar_interval(monkeypatch):
    monkeypatch.setattr(settings, "alignment_minutes", 15)
    monkeypatch.delenv("VELQUIN_ALLOW_FAST_CYCLE", raising=False)
    monkeypatch.delenv("VELQUIN_ACCOUNT_SALT", raising=False)


def make_trader(bot_id="bot-1", symbols=("ogdc", "hbl")):
    return Trader("sma_momentum", list(symbols), bot_id=bot_id)


# --- the user identifier ----------------------------------------------------------------------------------------
def expected_id(bot_id, token, salt):
    return hashlib.sha1(f"{bot_id}:{token}:{salt}".encode("utf-8")).hexdigest()[:16]


@pytest.mark.parametrize("bot_id, token, salt", [
    ("default", "tok-123", None),
    ("bot-1", "tok-123", "pepper"),
    ("bot-1", "", ""),
    (42, "tok-123", None),  # a number goes through its text form
    ("bøt-ü", "tøken", "sälz"),
    ("bot-1", 987, None),
], ids=["default", "salted", "empty-token", "numeric-bot", "non-ascii", "numeric-token"])
def test_user_id_is_the_first_16_hex_digits_of_the_sha1(monkeypatch, bot_id, token, salt):
    if salt is not None:
        monkeypatch.setenv("VELQUIN_ACCOUNT_SALT", salt)
    got = make_trader(bot_id)._compute_user_id(token)
    assert re.fullmatch("[0-9a-f]{16}", got)
    assert got == expected_id(bot_id, token, salt or "")


def test_user_id_is_stable_and_changes_with_each_part(monkeypatch):
    trader = make_trader()
    unset = trader._compute_user_id("tok")
    assert trader._compute_user_id("tok") == unset == make_trader()._compute_user_id("tok")
    monkeypatch.setenv("VELQUIN_ACCOUNT_SALT", "")
    assert trader._compute_user_id("tok") == unset  # unset and empty are the same
    monkeypatch.setenv("VELQUIN_ACCOUNT_SALT", "pepper")
    salted = trader._compute_user_id("tok")  # read at each call
    assert salted != unset and salted == expected_id("bot-1", "tok", "pepper")
    assert trader._compute_user_id("other") != salted
    trader.bot_id = "replaced-by-session"
    assert trader._compute_user_id("tok") == expected_id("replaced-by-session", "tok", "pepper")


def test_user_id_uses_the_hosts_digest_at_each_call(monkeypatch):
    seen = []
    real = hashlib.sha1

    def sha1(data):
        seen.append(data)
        return real(data)

    monkeypatch.setattr(hashlib, "sha1", sha1)
    make_trader()._compute_user_id("tok")
    assert seen == [b"bot-1:tok:"]


# --- dashboard activation on a recording runtime ----------------------------------------------------------------
class Runtime:
    """A module shaped as the dashboard runtime: DashboardHandle and start_dashboard, every call recorded.

    `fail` names a step ("init", "mark_owned", "start") that raises OSError(<step>)."""

    def __init__(self):
        self.calls = []
        self.fail = None
        self.module = types.ModuleType(RUNTIME)
        runtime = self

        class DashboardHandle:
            def __init__(self, *, bot_id, symbols, host, port, log_level="warning", log_dir=None):
                runtime.calls.append(("init", dict(bot_id=bot_id, symbols=symbols, host=host, port=port,
                                                   log_level=log_level, log_dir=log_dir)))
                runtime.raise_at("init")
                self.owned = False

            def mark_owned(self, owned):
                runtime.calls.append(("mark_owned", owned))
                runtime.raise_at("mark_owned")
                self.owned = owned

            def start(self, auto_open=True):
                runtime.calls.append(("start", auto_open))
                runtime.raise_at("start")

        def start_dashboard(trader, *, host="127.0.0.1", port=8787, auto_open=True, log_level="warning"):
            handle = DashboardHandle(bot_id=trader.bot_id, symbols=trader.symbols, host=host, port=port,
                                     log_level=log_level)
            trader._dashboard_handle = handle
            handle.start(auto_open=auto_open)
            return handle

        self.module.DashboardHandle = DashboardHandle
        self.module.start_dashboard = start_dashboard

    def raise_at(self, step):
        if self.fail == step:
            raise OSError(step)


@pytest.fixture
def runtime(monkeypatch):
    r = Runtime()
    monkeypatch.setitem(sys.modules, RUNTIME, r.module)
    return r


OPTIONS = dict(host="127.0.0.1", port=8790, log_level="info", log_dir="session-logs")


def activate(trader, enable, auto_open=True, **over):
    return trader._activate_dashboard(enable=enable, auto_open=auto_open, **{**OPTIONS, **over})


def test_activation_signature():
    K = inspect.Parameter
    params = list(inspect.signature(Trader._activate_dashboard).parameters.values())[1:]
    assert [(p.name, p.kind, p.default) for p in params] == [
        (n, K.KEYWORD_ONLY, K.empty) for n in ("enable", "host", "port", "auto_open", "log_level", "log_dir")]
    with pytest.raises(TypeError, match=r"missing 1 required keyword-only argument: 'log_dir'"):
        make_trader()._activate_dashboard(enable=False, host="h", port=1, auto_open=True, log_level="x")
    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given"):
        make_trader()._activate_dashboard(True)


def test_disabled_without_a_handle_loads_creates_and_starts_nothing(monkeypatch):
    monkeypatch.setitem(sys.modules, RUNTIME, None)  # any import of the runtime would fail
    trader = make_trader()
    assert activate(trader, False) == (None, False)
    assert trader._dashboard_handle is None


def test_enabled_creates_one_handle_owns_it_and_starts_it(runtime):
    trader = make_trader()
    handle, owned = activate(trader, True, auto_open=False)
    assert owned is True and trader._dashboard_handle is handle
    assert type(handle) is runtime.module.DashboardHandle
    assert runtime.calls == [
        ("init", dict(bot_id="bot-1", symbols=["OGDC", "HBL"], host="127.0.0.1", port=8790, log_level="info",
                      log_dir="session-logs")),
        ("mark_owned", True), ("start", False)]
    assert runtime.calls[0][1]["symbols"] is trader.symbols


def test_two_enabled_activations_share_one_handle(runtime):
    trader = make_trader()
    first = activate(trader, True, auto_open=True)
    second = activate(trader, True, auto_open=False, port=9999)
    assert first == second == (trader._dashboard_handle, True)
    assert [c[0] for c in runtime.calls] == ["init", "mark_owned", "start", "mark_owned", "start"]
    assert runtime.calls[1:] == [("mark_owned", True), ("start", True), ("mark_owned", True), ("start", False)]


@pytest.mark.parametrize("enable, auto_open, expected", [
    (False, True, [("mark_owned", False), ("start", False)]),  # used, not taken charge of, no browser asked
    (True, True, [("mark_owned", True), ("start", True)]),
    (True, False, [("mark_owned", True), ("start", False)]),
], ids=["disabled", "enabled", "enabled-no-browser"])
def test_a_handle_attached_by_start_dashboard_is_reused(runtime, enable, auto_open, expected):
    trader = make_trader()
    attached = runtime.module.start_dashboard(trader, auto_open=False)
    del runtime.calls[:]
    assert activate(trader, enable, auto_open=auto_open) == (attached, enable)
    assert runtime.calls == expected and trader._dashboard_handle is attached


def test_ownership_follows_the_last_activation(runtime):
    trader = make_trader()
    handle, _ = activate(trader, True)
    assert handle.owned is True
    assert activate(trader, False) == (handle, False) and handle.owned is False
    assert activate(trader, True) == (handle, True) and handle.owned is True
    assert [c for c in runtime.calls if c[0] == "init"] == runtime.calls[:1]


def test_a_failed_creation_is_not_kept(runtime):
    trader = make_trader()
    runtime.fail = "init"
    with pytest.raises(OSError, match="^init$"):
        activate(trader, True)
    assert trader._dashboard_handle is None and runtime.calls[-1][0] == "init"
    runtime.fail = None
    handle, owned = activate(trader, True)
    assert owned and trader._dashboard_handle is handle
    assert [c[0] for c in runtime.calls] == ["init", "init", "mark_owned", "start"]


@pytest.mark.parametrize("step", ["start", "mark_owned"])
def test_a_failed_start_keeps_the_handle(runtime, step):
    trader = make_trader()
    runtime.fail = step
    with pytest.raises(OSError, match=f"^{step}$"):
        activate(trader, True)
    kept = trader._dashboard_handle
    assert type(kept) is runtime.module.DashboardHandle
    runtime.fail = None
    assert activate(trader, True) == (kept, True)
    assert [c[0] for c in runtime.calls].count("init") == 1


def test_a_runtime_without_the_handle_class_fails_with_the_hosts_import_error(monkeypatch):
    monkeypatch.setitem(sys.modules, RUNTIME, types.ModuleType(RUNTIME))
    trader = make_trader()
    with pytest.raises(ImportError, match="^cannot import name 'DashboardHandle' from 'qorvex.dashboard.runtime'"):
        activate(trader, True)
    assert trader._dashboard_handle is None


def test_a_runtime_that_cannot_be_loaded_fails_the_enabled_activation_only(monkeypatch):
    monkeypatch.setitem(sys.modules, RUNTIME, None)
    trader = make_trader()
    with pytest.raises(ImportError):
        activate(trader, True)
    assert activate(trader, False) == (None, False)


# --- the real runtime and its server ----------------------------------------------------------------------------
@pytest.fixture
def browser(monkeypatch):
    opened = []
    monkeypatch.setattr(webbrowser, "open", lambda url, new=0, autoraise=True: opened.append(url) or True)
    return opened


@pytest.fixture
def served(tmp_path, monkeypatch):
    """Traders whose real dashboard servers are stopped at the end."""
    monkeypatch.chdir(tmp_path)
    traders = []
    yield traders
    for trader in traders:
        if trader._dashboard_handle is not None:
            trader._dashboard_handle.close()


def state_of(handle):
    with urllib.request.urlopen(handle.url + "api/state", timeout=10) as reply:
        return json.loads(reply.read())


def test_a_session_dashboard_is_created_owned_served_and_closable(tmp_path, browser, served):
    from qorvex.dashboard.runtime import DashboardHandle

    trader = make_trader()
    served.append(trader)
    handle, owned = trader._activate_dashboard(enable=True, host="127.0.0.1", port=0, auto_open=True,
                                               log_level="warning", log_dir=tmp_path / "logs")
    assert owned is True and type(handle) is DashboardHandle and trader._dashboard_handle is handle
    assert handle.owned_by_trader is True and handle.is_running
    assert (handle.server.bot_id, handle.server.symbols, handle.server.log_dir) == (
        "bot-1", ["OGDC", "HBL"], tmp_path / "logs")
    assert browser == [handle.url]
    assert set(state_of(handle)) >= {"session_id", "snapshot"}
    # What the session does with a handle it owns when it ends; the facade keeps the handle.
    handle.close()
    assert not handle.is_running and trader._dashboard_handle is handle
    # A later session starts the kept handle's server again.
    assert trader._activate_dashboard(enable=True, host="127.0.0.1", port=0, auto_open=False,
                                      log_level="warning", log_dir=tmp_path / "logs") == (handle, True)
    assert handle.is_running and len(browser) == 1


def test_a_dashboard_started_by_start_dashboard_outlives_a_session_without_the_option(tmp_path, browser, served):
    from qorvex.dashboard.runtime import start_dashboard

    trader = make_trader()
    served.append(trader)
    handle = start_dashboard(trader, port=0, auto_open=False)
    url = handle.url
    assert activate(trader, False, auto_open=True) == (handle, False)
    assert handle.owned_by_trader is False and handle.is_running and handle.url == url and browser == []
    assert activate(trader, True, auto_open=True) == (handle, True)
    assert handle.owned_by_trader is True and handle.url == url and browser == []  # already running: no browser
