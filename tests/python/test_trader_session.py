"""qorvex.trader: the paper and live sessions (start_paper_sim, run_paper_sim) and connect with its
LiveTraderHandle, on the real EngineConfig and a subclass of the real engine whose run is scripted."""

import asyncio
import json
import logging
import os
import signal
import subprocess
import sys
import textwrap
import time
from datetime import datetime, timezone
from pathlib import Path
from types import SimpleNamespace

import pytest

import qorvex.dashboard.runtime as runtime
import qorvex.trader as trader_module
from qorvex.config import settings
from qorvex.data.feed_mode import TradingMode
from qorvex.data.tick_stream_source import TickStreamSource
from qorvex.strategy import Strategy
from qorvex.trader import LiveTraderHandle, Trader
from qorvex.trader_core import EngineConfig, TradingEngine
from sim.market import SimClock
from support.child import PACKAGE_ROOT, run_child
from support.strategy_checks import assert_same_error
from support.token_spy import spy_on_require_token

TOKEN = "tok-SECRET-1234"
LIVE_ACCOUNT = ("Trader.start_paper_sim() supports paper accounts only. Use "
                "QorvexClient(account_id='live-brokerage', ...) for live brokerage reads and orders.")


class Engine(TradingEngine):
    """The real engine, its construction recorded; its run does what the test sets in `run`."""

    built = []
    run = None

    def __init__(self, *args, **kwargs):
        self.received = kwargs
        super().__init__(*args, **kwargs)
        Engine.built.append(self)

    async def run_forever(self, max_cycles=None):
        self.max_cycles = max_cycles
        self.events = getattr(self, "events", [])
        if Engine.run is not None:
            await Engine.run(self)


class Sources(list):
    """The stream sources a session builds, through a subclass of the real class."""


@pytest.fixture
def session(monkeypatch, tmp_path):
    """A scratch working directory, the recorded engine as the module's TradingEngine, a spy on
    require_token, no credential in the environment and the settings' address "http://settings.test/"."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(settings, "alignment_minutes", 15)
    monkeypatch.setattr(settings, "backend_url", "http://settings.test//")
    monkeypatch.delenv("QORVEX_API_KEY_ID", raising=False)
    monkeypatch.delenv("VELQUIN_ALLOW_FAST_CYCLE", raising=False)
    Engine.built, Engine.run = [], None
    monkeypatch.setattr(trader_module, "TradingEngine", Engine)
    tokens = spy_on_require_token(monkeypatch)
    sources = Sources()

    class Source(TickStreamSource):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            self.received = kwargs
            sources.append(self)

    monkeypatch.setattr(trader_module, "TickStreamSource", Source)
    return SimpleNamespace(tokens=tokens, sources=sources, dir=tmp_path)


class Ending(Strategy):
    """A user strategy that records its on_end."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.ended = 0
        self.log = []

    def on_end(self):
        self.ended += 1
        self.log.append("on_end")


def config_of(engine):
    return engine.received["config"]


# --- start-up -------------------------------------------------------------------------------------------------------
def test_a_local_session_builds_its_engine_without_a_token(session):
    trader = Trader("sma_momentum", ["ogdc"], bot_id="my-bot")
    assert trader.run_paper_sim(max_cycles=2) is None
    (engine,) = Engine.built
    config = config_of(engine)
    assert (config.backend_url, config.api_token, config.require_token, config.use_jwt_auth, config.local_mode,
            config.account_id, config.user_id) == (None, None, False, False, True, None, "local-user")
    assert (config.cycle_minutes, config.position_notional, config.warm_start, config.revaluation_interval) == (
        15, 100000.0, False, 30)
    assert config.log_dir == EngineConfig().log_dir and config.initial_cash is None
    assert session.tokens == []
    assert trader._engine is engine and engine.max_cycles == 2
    assert engine.received["symbols"] == ["OGDC"] and engine.received["strategy"] is trader._strategy
    assert engine.received["trading_mode"] is TradingMode.LIVE and engine.received["in_process_push"] is None
    (source,) = session.sources
    assert engine.received["data_service"] is source
    assert source.received == {"symbols": ["OGDC"], "interval_minutes": 15, "token": None, "mode": TradingMode.LIVE}


def test_the_account_context_is_resolved_as_paper_and_replaces_the_bot(session, monkeypatch):
    asked = []

    def resolve(**kwargs):
        asked.append(kwargs)
        return SimpleNamespace(account_id="acct-9", bot_id="ctx-bot", mode="PAPER", is_paper=True)

    monkeypatch.setattr(trader_module, "resolve_account_context", resolve)
    trader = Trader("sma_momentum", ["ogdc"], bot_id="mine")
    trader.run_paper_sim(account_id="acct-9")
    assert asked == [{"account_id": "acct-9", "bot_id": "mine", "mode": "PAPER"}]
    assert trader.bot_id == "ctx-bot" and Engine.built[0].received["bot_id"] == "ctx-bot"
    # a local session: no account-scoped checks, no jwt
    config = config_of(Engine.built[0])
    assert (config.use_jwt_auth, config.account_id, config.local_mode) == (False, None, True)


@pytest.mark.parametrize("kwargs, env, expected_url, expected_token", [
    ({}, TOKEN, "http://settings.test", TOKEN),                                     # only the variable
    ({"api_key": "key-1", "api_token": "tok-2"}, None, "http://settings.test", "key-1"),
    ({"api_token": "tok-2"}, "env-3", "http://settings.test", "tok-2"),
    ({"api_key": "", "api_token": "tok-2"}, None, "http://settings.test", "tok-2"),
    ({"api_token": "tok-2", "base_url": " http://base.test/ ", "backend_url": "http://back.test"}, None,
     "http://base.test/", "tok-2"),                                                 # base_url wins, slash kept
    ({"api_token": "tok-2", "backend_url": "http://back.test/"}, None, "http://back.test/", "tok-2"),
    ({"api_token": "tok-2", "base_url": "   "}, None, "http://settings.test", "tok-2"),  # blank: settings
], ids=["variable-only", "api-key-first", "api-token-over-variable", "empty-key", "base-url-first",
        "backend-url", "blank-address"])
def test_credential_and_address(session, monkeypatch, kwargs, env, expected_url, expected_token):
    if env is not None:
        monkeypatch.setenv("QORVEX_API_KEY_ID", env)
    trader = Trader("sma_momentum", ["ogdc"])
    trader.run_paper_sim(**kwargs)
    assert session.tokens == [{"api_token": expected_token, "backend_url": expected_url}]
    config = config_of(Engine.built[0])
    assert (config.backend_url, config.api_token, config.require_token, config.local_mode) == (
        expected_url, expected_token, True, False)
    assert config.user_id == trader._compute_user_id(expected_token)
    assert session.sources[0].received["token"] == expected_token


def test_an_address_without_a_credential_is_used_and_its_token_refused(session):
    trader = Trader("sma_momentum", ["ogdc"])
    with pytest.raises(ValueError, match="An API token is required"):
        trader.run_paper_sim(backend_url="http://back.test")
    assert session.tokens == [{"api_token": None, "backend_url": "http://back.test"}]
    assert Engine.built == [] and trader._engine is None


def test_account_scoped_paper_trading(session):
    trader = Trader("sma_momentum", ["ogdc"])
    trader.run_paper_sim(account_id="acct-1", api_key=TOKEN, user_id="u-7", backend_url="http://back.test")
    config = config_of(Engine.built[0])
    assert session.tokens == []  # the credential is the token, unchecked here
    assert (config.api_token, config.use_jwt_auth, config.require_token, config.account_id, config.user_id) == (
        TOKEN, True, True, "acct-1", "u-7")


@pytest.mark.parametrize("kwargs, message", [
    ({}, "api_key is required for account-scoped paper trading."),
    ({"user_id": "u-7"}, "api_key is required for account-scoped paper trading."),
    ({"api_key": TOKEN}, "user_id is required for account-scoped paper trading."),
    ({"account_id": "live-brokerage", "api_key": TOKEN, "user_id": "u"}, LIVE_ACCOUNT),
], ids=["nothing", "no-key-first", "no-user", "live-account"])
def test_account_scoped_refusals_in_order(session, kwargs, message):
    trader = Trader("sma_momentum", ["ogdc"], bot_id="b")
    with pytest.raises(ValueError) as refused:
        trader.run_paper_sim(**{"account_id": "acct-1", "backend_url": "http://back.test", **kwargs})
    assert str(refused.value) == message
    assert Engine.built == [] and session.tokens == []


def test_a_live_account_is_refused_also_in_a_local_session(session):
    with pytest.raises(ValueError) as refused:
        Trader("sma_momentum", ["ogdc"]).run_paper_sim(account_id="LIVE-1")
    assert str(refused.value) == LIVE_ACCOUNT


def test_user_id_given_wins_over_the_token(session):
    Trader("sma_momentum", ["ogdc"]).run_paper_sim(api_token=TOKEN, user_id="me")
    assert config_of(Engine.built[0]).user_id == "me"


@pytest.mark.parametrize("trader_cash, expected", [(None, None), (0, None), (0.0, None), (250000.0, 250000.0)])
def test_initial_cash_reaches_the_configuration_only_when_not_zero(session, trader_cash, expected):
    Trader("sma_momentum", ["ogdc"], initial_cash=trader_cash).run_paper_sim()
    assert config_of(Engine.built[0]).initial_cash == expected


def test_extras_and_the_trader_configuration(session):
    trader = Trader("sma_momentum", ["ogdc"], cycle_minutes=30, position_notional=5000.0)
    trader.run_paper_sim(cycle_minutes=60, detailed_logs=True, warm_start=True, revaluation_interval=7)
    config = config_of(Engine.built[0])
    assert (config.cycle_minutes, config.position_notional, config.detailed_logs, config.warm_start,
            config.revaluation_interval) == (60, 5000.0, True, True, 7)
    assert session.sources[0].received["interval_minutes"] == 60


def test_log_dir_and_the_dashboard_directory(session, monkeypatch):
    seen = []

    def activate(self, **kwargs):
        seen.append(kwargs)
        return None, False

    monkeypatch.setattr(Trader, "_activate_dashboard", activate)
    trader = Trader("sma_momentum", ["ogdc"])
    trader.run_paper_sim(log_dir="")
    trader.run_paper_sim(log_dir=str(session.dir / "here"))
    assert [s["log_dir"] for s in seen] == [Path("logs"), session.dir / "here"]
    assert [config_of(e).log_dir for e in Engine.built] == [Path(""), session.dir / "here"]
    assert seen[0] == {"enable": False, "host": "127.0.0.1", "port": 8787, "auto_open": True,
                       "log_level": "warning", "log_dir": Path("logs")}


@pytest.mark.parametrize("mode, service, expected", [
    (TradingMode.BACKTEST, None, "data_service is required"),
    ("live", None, "data_service is required"),
    (TradingMode.LIVE, object(), "LIVE mode requires TickStreamSource, but got object. "
                                 "Ensure data_service is a TickStreamSource instance."),
], ids=["backtest", "text-mode", "live-foreign-service"])
def test_data_service_refusals(session, mode, service, expected):
    with pytest.raises(ValueError, match=expected.replace(".", r"\.")):
        Trader("sma_momentum", ["ogdc"]).run_paper_sim(mode=mode, data_service=service)
    assert Engine.built == []


def test_a_given_service_is_used_in_any_other_mode_and_warm_start_builds_a_source(session):
    class Polling:
        pass

    service = Polling()
    trader = Trader("sma_momentum", ["ogdc"])
    trader.run_paper_sim(mode=TradingMode.BACKTEST, data_service=service)
    trader.run_paper_sim(mode=TradingMode.WARM_START)
    assert Engine.built[0].received["data_service"] is service
    assert Engine.built[1].received["data_service"] is session.sources[-1]
    assert session.sources[-1].received["mode"] is TradingMode.WARM_START


def test_the_shim_is_wired_to_the_engine(session):
    trader = Trader(Ending, ["ogdc"])
    trader.run_paper_sim()
    (engine,) = Engine.built
    assert trader._adapter.portfolio_service is engine.portfolio and trader._strategy_instance.engine is engine


# --- the dashboard on failures after its activation -------------------------------------------------------------------
class Handle:
    """A dashboard handle that records its calls."""

    made = []

    def __init__(self, **kwargs):
        self.kwargs, self.calls = kwargs, []
        Handle.made.append(self)

    def mark_owned(self, owned):
        self.calls.append(("mark_owned", owned))

    def start(self, auto_open=True):
        self.calls.append(("start", auto_open))

    def publish(self, payload):
        self.calls.append(("publish", payload))

    def close(self):
        self.calls.append(("close",))


@pytest.fixture
def handles(monkeypatch):
    Handle.made = []
    monkeypatch.setattr(runtime, "DashboardHandle", Handle)
    return Handle.made


def test_an_undeclared_extra_closes_the_dashboard_this_call_started(session, handles):
    trader = Trader("sma_momentum", ["ogdc"])
    with pytest.raises(TypeError, match="unexpected keyword argument 'no_such_field'"):
        trader.run_paper_sim(dashboard=True, dashboard_auto_open=False, no_such_field=1)
    (handle,) = handles
    assert handle.calls == [("mark_owned", True), ("start", False), ("close",)]
    assert Engine.built == [] and trader._dashboard_handle is handle


def test_a_dashboard_attached_earlier_is_left_open(session, handles):
    trader = Trader("sma_momentum", ["ogdc"])
    attached = Handle()
    trader._dashboard_handle = attached
    for dashboard in (True, False):
        with pytest.raises(TypeError):
            trader.run_paper_sim(dashboard=dashboard, no_such_field=1)
    assert ("close",) not in attached.calls


def test_an_owned_dashboard_is_the_push_and_is_closed_at_the_end(session, handles):
    trader = Trader(Ending, ["ogdc"])
    trader.run_paper_sim(dashboard=True)
    (handle,) = handles
    assert handle.calls == [("mark_owned", True), ("start", True), ("close",)]
    Engine.built[0].received["in_process_push"]({"x": 1})
    assert handle.calls[-1] == ("publish", {"x": 1})
    # an attached one the session does not own stays open
    trader.run_paper_sim()
    assert handle.calls[-1] == ("start", False)


# --- run and clean-up ----------------------------------------------------------------------------------------------
@pytest.fixture
def order(monkeypatch, handles):
    """The clean-up steps in the order they ran, each optionally raising."""
    steps, failing = [], {}

    def stop(self):
        steps.append("stop")
        if "stop" in failing:
            raise failing["stop"]
        return TradingEngine.stop(self)

    def close(self):
        steps.append("close")
        if "close" in failing:
            raise failing["close"]

    monkeypatch.setattr(Engine, "stop", stop)
    monkeypatch.setattr(Handle, "close", close)

    class Recording(Ending):
        def on_end(self):
            steps.append("on_end")
            if "on_end" in failing:
                raise failing["on_end"]

    return SimpleNamespace(steps=steps, failing=failing, strategy=Recording)


def test_clean_up_runs_every_step_in_order(session, order):
    Trader(order.strategy, ["ogdc"]).run_paper_sim(dashboard=True)
    assert order.steps == ["stop", "on_end", "close"]


def test_a_failing_stop_no_longer_skips_the_rest(session, order):
    order.failing.update(stop=RuntimeError("stop broke"), close=OSError("port stuck"))
    with pytest.raises(RuntimeError, match="stop broke") as raised:
        Trader(order.strategy, ["ogdc"]).run_paper_sim(dashboard=True)
    assert order.steps == ["stop", "on_end", "close"]
    assert isinstance(raised.value.__context__, OSError)


def test_a_failing_run_reaches_the_caller_after_the_clean_up_with_the_others_chained(session, order):
    async def broken(engine):
        raise LookupError("run broke")

    Engine.run = broken
    order.failing["stop"] = RuntimeError("stop broke")
    with pytest.raises(LookupError, match="run broke") as raised:
        Trader(order.strategy, ["ogdc"]).run_paper_sim(dashboard=True)
    assert order.steps == ["stop", "on_end", "close"]
    assert str(raised.value.__context__) == "stop broke"


def test_a_failing_on_end_is_ignored_with_a_warning(session, order, caplog):
    order.failing["on_end"] = ValueError("end broke")
    with caplog.at_level(logging.WARNING, logger="qorvex.trader"):
        Trader(order.strategy, ["ogdc"]).run_paper_sim(dashboard=True)
    assert order.steps == ["stop", "on_end", "close"]
    (record,) = [r for r in caplog.records if r.name == "qorvex.trader"]
    assert "on_end() failed and was skipped: ValueError: end broke" in record.getMessage()


@pytest.mark.parametrize("error", [KeyboardInterrupt, asyncio.CancelledError])
def test_an_interrupt_or_a_cancellation_in_the_run_ends_the_session_normally(session, order, error):
    async def interrupted(engine):
        raise error()

    Engine.run = interrupted
    assert Trader(order.strategy, ["ogdc"]).run_paper_sim(dashboard=True) is None
    assert order.steps == ["stop", "on_end", "close"]


def test_a_cancelled_session_task_cleans_up_and_ends_normally(session, order):
    started = []

    async def forever(engine):
        started.append(True)
        await asyncio.sleep(3600)

    Engine.run = forever
    trader = Trader(order.strategy, ["ogdc"])

    async def main():
        task = asyncio.create_task(trader.start_paper_sim())
        while not started:
            await asyncio.sleep(0.01)
        task.cancel()
        return await task

    assert asyncio.run(main()) is None
    assert order.steps == ["stop", "on_end"]


def test_start_paper_sim_runs_nothing_until_awaited(session):
    trader = Trader("sma_momentum", ["ogdc"])
    coro = trader.start_paper_sim(api_token=TOKEN)
    assert session.tokens == [] and Engine.built == []
    asyncio.run(coro)
    assert len(Engine.built) == 1 and len(session.tokens) == 1


def test_the_sessions_argument_errors(session):
    trader = Trader("sma_momentum", ["ogdc"])

    def reference(self, api_token=None, api_key=None, account_id=None, user_id=None, backend_url=None,
                  base_url=None, warm_start=False, max_cycles=None, log_dir=None, dashboard=False,
                  dashboard_host="127.0.0.1", dashboard_port=8787, dashboard_auto_open=True,
                  dashboard_log_level="warning", mode=TradingMode.LIVE, revaluation_interval=30, **kwargs):
        pass

    for name in ("run_paper_sim", "start_paper_sim"):
        reference.__qualname__ = f"Trader.{name}"
        method = getattr(trader, name)
        assert_same_error(lambda: method(*range(17)), lambda: reference(trader, *range(17)))
        assert_same_error(lambda: method(None, api_token="x"), lambda: reference(trader, None, api_token="x"))
    assert Engine.built == []


# --- run_paper_sim and the event loop ---------------------------------------------------------------------------------
CHILD_PRELUDE = """
    import asyncio, sys
    import qorvex.trader as trader_module
    from qorvex.trader import Trader
    from qorvex.trader_core import TradingEngine

    class Engine(TradingEngine):
        async def run_forever(self, max_cycles=None):
            print("ran", max_cycles, flush=True)
"""


def test_run_paper_sim_inside_a_running_loop_through_nest_asyncio(tmp_path):
    out = run_child(CHILD_PRELUDE + """
    trader_module.TradingEngine = Engine
    async def main():
        Trader("sma_momentum", ["ogdc"]).run_paper_sim(max_cycles=3)
        print("returned", flush=True)
    asyncio.run(main())
    """, tmp_path)
    assert [line for line in out.splitlines() if line in ("ran 3", "returned")] == ["ran 3", "returned"]


def test_run_paper_sim_inside_a_running_loop_without_nest_asyncio(session):
    sys.modules["nest_asyncio"] = None
    try:
        async def main():
            Trader("sma_momentum", ["ogdc"]).run_paper_sim()

        with pytest.raises(RuntimeError) as refused:
            asyncio.run(main())
    finally:
        del sys.modules["nest_asyncio"]
    first, second = str(refused.value).split("\n")
    assert first == "Cannot run paper trading inside an existing event loop."
    assert "nest_asyncio" in second and '"await trader.start_paper_sim(...)"' in second
    assert Engine.built == []


def test_run_paper_sim_closes_its_loop_and_leaves_none_set(session):
    loops = []

    async def remember(engine):
        loops.append(asyncio.get_running_loop())

    Engine.run = remember
    Trader("sma_momentum", ["ogdc"]).run_paper_sim()
    assert loops[0].is_closed()


def test_an_interrupt_while_the_loop_waits_cleans_up_then_reaches_the_caller(tmp_path):
    script = textwrap.dedent(CHILD_PRELUDE + """
    import json, os
    from qorvex.strategy import Strategy

    class Engine(TradingEngine):
        async def run_forever(self, max_cycles=None):
            self.start()
            print("waiting", flush=True)
            await asyncio.sleep(3600)

    class Demo(Strategy):
        def on_end(self):
            print("on_end ran", flush=True)

    trader_module.TradingEngine = Engine
    try:
        Trader(Demo, ["ogdc"], bot_id="sig-bot").run_paper_sim(log_dir="logs")
    except KeyboardInterrupt:
        print("interrupt reached the caller", flush=True)
    """)
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
    child = subprocess.Popen([sys.executable, "-c", script], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    lines = []
    for line in child.stdout:
        lines.append(line.rstrip("\n"))
        if line.startswith("waiting"):
            break
    time.sleep(0.3)
    child.send_signal(signal.SIGINT)
    rest, err = child.communicate(timeout=60)
    lines += rest.splitlines()
    assert child.returncode == 0, err
    assert "on_end ran" in lines and lines[-1] == "interrupt reached the caller"
    assert lines.index("on_end ran") < lines.index("interrupt reached the caller")
    assert any(line.startswith("Session ended: ") for line in lines)
    registry = [json.loads(line) for line in (tmp_path / "logs" / "sig-bot" / "sessions.jsonl").read_text().splitlines()]
    assert registry[-1]["end_time"] is not None  # the session ended
    wallet = json.loads((tmp_path / "user_data" / "accounts" / "local-user-sig-bot.json").read_text())
    assert wallet["cash"] == 1000000.0  # the wallet saved on stop


# --- connect and run_live ----------------------------------------------------------------------------------------------
def test_connect_stores_its_arguments_and_checks_nothing(session):
    handle = Trader.connect(user_id="u", bot_id="b", bot_api_key=TOKEN, symbols=["ogdc", "Hbl", "ogdc"],
                            cycle_minutes=1)
    assert type(handle) is LiveTraderHandle and handle._trader_class is Trader
    assert (handle._user_id, handle._bot_id, handle._bot_api_key, handle._symbols, handle._backend_url,
            handle._cycle_minutes, handle._initial_cash, handle._position_notional) == (
        "u", "b", TOKEN, ["OGDC", "HBL", "OGDC"], None, 1, None, 100000.0)
    assert session.tokens == [] and Engine.built == []
    assert TOKEN not in repr(handle) and TOKEN not in str(handle)


def test_connect_argument_errors(session):
    def reference(cls, *, user_id, bot_id, bot_api_key, symbols, backend_url=None, cycle_minutes=15,
                  initial_cash=None, position_notional=100000.0):
        pass

    reference.__qualname__ = "Trader.connect"
    for kwargs in [{}, {"user_id": "u", "bot_id": "b", "symbols": []}, {"user_id": "u"}]:
        assert_same_error(lambda: Trader.connect(**kwargs), lambda: reference(Trader, **kwargs))
    assert_same_error(lambda: Trader.connect("u"), lambda: reference(Trader, "u"))


class Spy(Trader):
    """A Trader whose session records its options instead of running."""

    sessions = []

    def run_paper_sim(self, **kwargs):
        Spy.sessions.append((self, kwargs))


@pytest.fixture
def spy():
    Spy.sessions = []
    return Spy.sessions


def test_run_live_builds_a_trader_and_runs_a_live_session(session, spy):
    handle = Spy.connect(user_id="u", bot_id="bot-1", bot_api_key=TOKEN, symbols=["ogdc"], initial_cash=5.0,
                         backend_url="http://given.test/", position_notional=7.0, cycle_minutes=30)
    assert handle.run_live(Ending, max_cycles=4) is None
    ((trader, options),) = spy
    assert options == {"api_token": TOKEN, "backend_url": "http://given.test/", "warm_start": True,
                       "mode": TradingMode.LIVE, "revaluation_interval": 30}
    assert type(trader) is Spy and trader.symbols == ["OGDC"] and trader.bot_id == "bot-1"
    assert trader._config == {"cycle_minutes": 30, "initial_cash": 5.0, "position_notional": 7.0, "max_cycles": 4}
    assert trader._strategy_instance.symbols == ["OGDC"]


@pytest.mark.parametrize("given", [None, ""])
def test_run_live_falls_back_to_the_settings_address_unchanged(session, spy, given):
    Spy.connect(user_id="u", bot_id="b", bot_api_key=TOKEN, symbols=[], backend_url=given).run_live("sma_momentum")
    assert spy[0][1]["backend_url"] == "http://settings.test//"


def test_run_live_without_any_address_fails_after_the_trader(session, spy, monkeypatch):
    monkeypatch.setattr(trader_module, "settings", SimpleNamespace(alignment_minutes=15))
    with pytest.raises(AttributeError):
        Spy.connect(user_id="u", bot_id="b", bot_api_key=TOKEN, symbols=[]).run_live("sma_momentum")
    assert spy == []


@pytest.mark.parametrize("name", ["symbols", "bot_id", "cycle_minutes", "initial_cash", "position_notional"])
def test_run_live_refuses_a_doubled_keyword_before_a_trader_is_built(session, spy, name, monkeypatch):
    built = []
    monkeypatch.setattr(Spy, "_load_strategy", lambda self, s: built.append(s))
    handle = Spy.connect(user_id="u", bot_id="b", bot_api_key=TOKEN, symbols=[])

    def theirs():
        Spy("x", symbols=[], cycle_minutes=15, initial_cash=None, position_notional=1.0, bot_id="b", **{name: 1})

    with pytest.raises(TypeError) as expected:
        theirs()
    with pytest.raises(TypeError) as got:
        handle.run_live("sma_momentum", **{name: 1})
    assert str(got.value) == str(expected.value) and built == []


def test_run_live_raises_the_cycle_error_before_any_session(session, spy):
    handle = Spy.connect(user_id="u", bot_id="b", bot_api_key=TOKEN, symbols=[], cycle_minutes=1)
    with pytest.raises(ValueError, match="cycle_minutes=1 is shorter"):
        handle.run_live("sma_momentum")
    assert spy == []


def test_run_live_runs_a_real_live_session(session):
    handle = Trader.connect(user_id="u", bot_id="bot-live", bot_api_key=TOKEN, symbols=["ogdc"],
                            backend_url="http://given.test")
    handle.run_live("sma_momentum")
    config = config_of(Engine.built[0])
    assert (config.api_token, config.backend_url, config.warm_start, config.revaluation_interval) == (
        TOKEN, "http://given.test", True, 30)
    assert session.tokens == [{"api_token": TOKEN, "backend_url": "http://given.test"}]


# --- no token shown ---------------------------------------------------------------------------------------------------
def test_no_token_in_output_log_records_or_errors(session, capsys, caplog, handles):
    caplog.set_level(logging.DEBUG)
    trader = Trader(Ending, ["ogdc"])
    trader.run_paper_sim(api_key=TOKEN, backend_url="http://back.test", dashboard=True)
    with pytest.raises(ValueError) as refused:
        trader.run_paper_sim(account_id="acct", api_key=TOKEN, backend_url="http://back.test")
    handle = Trader.connect(user_id="u", bot_id="b", bot_api_key=TOKEN, symbols=["ogdc"])
    shown = [capsys.readouterr().out, capsys.readouterr().err, caplog.text, str(refused.value), repr(trader),
             repr(handle), *[r.getMessage() for r in caplog.records]]
    assert all(TOKEN not in text for text in shown)


# --- real sessions on the market simulator ----------------------------------------------------------------------------
OPENED = datetime(2024, 3, 4, 5, 0, tzinfo=timezone.utc)  # a Monday, 10:00 in Karachi


class Buyer(Strategy):
    """Buys 10 shares of each of its symbols it does not hold; at the end notes what the portfolio traded."""

    def on_data(self, data):
        for symbol in data:
            if symbol in self.symbols and not any(p.get("symbol") == symbol for p in self.context.get("positions") or []):
                self.buy(symbol, 10)

    def on_end(self):
        self.trades_at_end = self.engine.portfolio.get_trades(limit=100)


def test_a_real_session_on_the_simulator_fills_the_strategys_orders_until_stopped(market_sim, clock, monkeypatch,
                                                                                   tmp_path):
    # The engine's clock is pinned at a Monday's trading hour; the simulator's runs 300 times fast from it.
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(settings, "backend_url", market_sim.url)
    monkeypatch.setenv("VELQUIN_VIRTUAL_TICKS", "0")
    monkeypatch.delenv("QORVEX_API_KEY_ID", raising=False)
    market_sim.market.clock = SimClock(300.0, start=OPENED.timestamp())
    clock(OPENED)
    trader = Trader(Buyer, ["ogdc", "hbl"], bot_id="sim-bot")

    async def main():
        session = asyncio.create_task(trader.start_paper_sim(log_dir="logs"))
        deadline = time.monotonic() + 90  # an emulated run on a busy machine takes a while
        while time.monotonic() < deadline and not session.done():
            engine = trader._engine
            if engine is not None and len(engine.portfolio.get_trades(limit=100)) >= 2:
                break
            await asyncio.sleep(0.1)
        trader.stop()  # from the running loop, as a timer would
        await asyncio.wait_for(session, 60)

    asyncio.run(main())
    trades = trader._strategy_instance.trades_at_end
    assert sorted(t["symbol"] for t in trades) == ["HBL", "OGDC"]
    assert all(t["side"] == "BUY" and t["quantity"] == 10 for t in trades)
    assert trader._engine.is_running is False
    registry = (tmp_path / "logs" / "sim-bot" / "sessions.jsonl").read_text().splitlines()
    assert json.loads(registry[-1])["end_time"] is not None
