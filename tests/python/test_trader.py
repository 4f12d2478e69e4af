"""qorvex.trader: the module's face, Trader's construction (symbols, the cycle check and its place
before the strategy, the strategy intake, the user strategy's on_start, the configuration map),
get_metrics and stop on a real engine, and the package root's lazy exports."""

import inspect
import logging
import os
import textwrap
from types import SimpleNamespace

import pytest

import qorvex.trader as trader_module
from qorvex.auth import resolve_account_context
from qorvex.config import settings
from qorvex.data.feed_mode import TradingMode
from qorvex.data.tick_stream_source import TickStreamSource
from qorvex.strategy import Strategy
from qorvex.strategy_finder import load_strategy
from qorvex.strategy_shim import StrategyShim
from qorvex.trader import Trader
from qorvex.trader_core import BacktestConfig, BacktestEngine, EngineConfig, TradingEngine
from qorvex.trader_core.strategies.base import BaseStrategy
from qorvex.trader_core.strategies.momentum import SMAMomentumStrategy
from support.child import run_child
from support.paper_engine import paper_engine
from support.strategy_checks import assert_same_error

CYCLE_MESSAGE = ("cycle_minutes={} is shorter than the PSX bar interval ({}m). "
                 "Set VELQUIN_ALLOW_FAST_CYCLE=1 if you really need sub-interval testing.")


@pytest.fixture(autouse=True)
def bar_interval(monkeypatch):
    """The settings' bar interval is 15 and the fast-cycle override is unset unless a test says otherwise."""
    monkeypatch.setattr(settings, "alignment_minutes", 15)
    monkeypatch.delenv("VELQUIN_ALLOW_FAST_CYCLE", raising=False)


class Recorder(Strategy):
    """A user strategy that records how it was built and how often on_start ran."""

    built = []

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.received = kwargs
        self.starts = 0
        Recorder.built.append(self)

    def on_start(self):
        self.starts += 1


@pytest.fixture
def recorder():
    Recorder.built = []
    return Recorder


class Failing(Strategy):
    """A user strategy whose on_start raises the error it is given."""

    def __init__(self, error, **kwargs):
        super().__init__(**kwargs)
        self.error = error
        self.halfway = None

    def on_start(self):
        self.halfway = True
        raise self.error


class Builtin(BaseStrategy):
    """An internal strategy with an on_start of its own, which the facade never calls."""

    def __init__(self):
        self.starts = 0

    def on_start(self):
        self.starts += 1


# --- the module's face ------------------------------------------------------------------------------------------
def test_module_exports_trader_and_binds_its_collaborators_at_load():
    assert trader_module.__all__ == ["Trader"]
    bound = {"Strategy": Strategy, "BaseStrategy": BaseStrategy, "StrategyShim": StrategyShim,
             "load_strategy": load_strategy, "settings": settings, "resolve_account_context": resolve_account_context,
             "BacktestEngine": BacktestEngine, "BacktestConfig": BacktestConfig, "EngineConfig": EngineConfig,
             "TradingEngine": TradingEngine, "TradingMode": TradingMode, "TickStreamSource": TickStreamSource}
    assert [n for n in vars(trader_module) if n in bound] == list(bound)
    for name, value in bound.items():
        assert getattr(trader_module, name) is value, name
    assert Trader.__module__ == "qorvex.trader" and Trader.__bases__ == (object,)
    assert [n for n in vars(Trader) if not n.startswith("__")] == [
        "connect", "_load_strategy", "run_backtest", "run_paper_sim", "start_paper_sim", "stop", "get_metrics",
        "_compute_user_id", "_validate_cycle_minutes", "_activate_dashboard"]


def test_signature_and_the_hosts_argument_errors():
    K = inspect.Parameter
    params = inspect.signature(Trader).parameters
    assert [(p.name, p.kind, p.default) for p in params.values()] == [
        ("strategy", K.POSITIONAL_OR_KEYWORD, K.empty), ("symbols", K.POSITIONAL_OR_KEYWORD, K.empty),
        ("cycle_minutes", K.KEYWORD_ONLY, 15), ("initial_cash", K.KEYWORD_ONLY, None),
        ("position_notional", K.KEYWORD_ONLY, 100000.0), ("bot_id", K.KEYWORD_ONLY, "default"),
        ("kwargs", K.VAR_KEYWORD, K.empty)]

    class Reference:
        def __init__(self, strategy, symbols, *, cycle_minutes=15, initial_cash=None, position_notional=100000.0,
                     bot_id="default", **kwargs):
            pass

    Reference.__init__.__qualname__ = "Trader.__init__"
    for args, kwargs in [((), {}), (("sma_momentum",), {}), (("sma_momentum", [], 15), {}),
                         (("sma_momentum", []), {"strategy": "cci"}), ((), {"symbols": []})]:
        assert_same_error(lambda: Trader(*args, **kwargs), lambda: Reference(*args, **kwargs))


def test_loading_binds_every_name_and_leaves_the_dashboard_runtime_unloaded(tmp_path):
    out = run_child("""
        import sys
        import qorvex.trader
        print("qorvex.dashboard.runtime" in sys.modules)
        qorvex.trader.Trader("sma_momentum", ["ogdc"])
        print("qorvex.dashboard.runtime" in sys.modules)
    """, tmp_path)
    assert out.splitlines() == ["False", "False"]


def test_a_name_that_cannot_be_bound_fails_the_load(tmp_path):
    out = run_child("""
        import sys
        import qorvex.auth
        del qorvex.auth.resolve_account_context
        try:
            import qorvex.trader
        except ImportError as e:
            cause = e.__cause__
            print(type(cause).__name__, cause.name)
            print(str(cause).startswith("cannot import name 'resolve_account_context' from 'qorvex.auth'"))
            print("qorvex.trader" in sys.modules)
    """, tmp_path)
    assert out.splitlines() == ["ImportError qorvex.auth", "True", "False"]


# --- construction: symbols and attributes -----------------------------------------------------------------------
class Shouting(str):
    def upper(self):
        return "LOUD"


@pytest.mark.parametrize("symbols, expected", [
    (["ogdc", "Hbl", "ogdc"], ["OGDC", "HBL", "OGDC"]),
    ([" ogdc", "hbl "], [" OGDC", "HBL "]),
    ([], []),
    (("ogdc", "hbl"), ["OGDC", "HBL"]),
    ((s for s in ["mebl"]), ["MEBL"]),
    ([Shouting("ogdc")], ["LOUD"]),  # each element's own upper
], ids=["order-and-duplicates", "blanks-kept", "empty", "tuple", "generator", "own-upper"])
def test_symbols_are_upper_cased_into_a_new_list(symbols, expected):
    trader = Trader("sma_momentum", symbols)
    assert trader.symbols == expected and type(trader.symbols) is list and trader.symbols is not symbols


@pytest.mark.parametrize("symbols", [["ogdc", 7], 5, None], ids=["non-text-element", "number", "none"])
def test_symbols_that_cannot_be_upper_cased_fail_with_the_hosts_error(symbols):
    assert_same_error(lambda: Trader("sma_momentum", symbols), lambda: [s.upper() for s in symbols])


def test_attributes_after_construction_and_dynamic_attributes():
    trader = Trader("sma_momentum", ["ogdc"], bot_id=17)
    assert list(vars(trader)) == ["symbols", "bot_id", "_strategy_instance", "_engine", "_backtest_engine",
                                  "_dashboard_handle", "_adapter", "_strategy", "_config"]
    assert trader.bot_id == 17
    assert (trader._engine, trader._backtest_engine, trader._dashboard_handle) == (None, None, None)
    trader._dashboard_handle = "attached from outside"
    trader.anything = 1
    assert trader.anything == 1


def test_config_keeps_the_three_values_unchanged_then_the_extra_keywords():
    cash, notional = 5e5, 250_000
    trader = Trader("sma_momentum", [], cycle_minutes=30, initial_cash=cash, position_notional=notional,
                    bot_id="b", metrics_path="m.csv", detailed_logs=True, warm=None)
    assert list(trader._config.items()) == [("cycle_minutes", 30), ("initial_cash", cash),
                                            ("position_notional", notional), ("metrics_path", "m.csv"),
                                            ("detailed_logs", True), ("warm", None)]
    assert trader._config["initial_cash"] is cash and trader._config["position_notional"] is notional
    assert trader.bot_id == "b" and trader.symbols == []
    assert list(Trader("sma_momentum", [])._config.items()) == [
        ("cycle_minutes", 15), ("initial_cash", None), ("position_notional", 100000.0)]


# --- the cycle check --------------------------------------------------------------------------------------------
ABSENT = object()


@pytest.mark.parametrize("alignment, variable, cycle, floor", [
    (15, None, 15, None),
    (15, None, 14, 15),
    (15, None, 10_000, None),  # no upper bound
    (15, "TRUE", 14, None),
    (15, "Yes", 14, None),
    (15, "1", 0, None),
    (15, "yes", -5, None),
    (15, "on", 14, 15),
    (15, " yes", 14, 15),
    (15, "0", 14, 15),
    (15, "", 14, 15),
    (0, None, 1, None),
    (0, None, 0, 1),
    (1, None, 0, 1),
    (5, None, 4.5, 5),
    (ABSENT, None, 15, None),
    (ABSENT, None, 14, 15),
])
def test_cycle_check(monkeypatch, alignment, variable, cycle, floor):
    if alignment is ABSENT:
        monkeypatch.setattr(trader_module, "settings", SimpleNamespace())
    else:
        monkeypatch.setattr(settings, "alignment_minutes", alignment)
    if variable is not None:
        monkeypatch.setenv("VELQUIN_ALLOW_FAST_CYCLE", variable)
    if floor is None:
        assert Trader("sma_momentum", [], cycle_minutes=cycle)._config["cycle_minutes"] == cycle
    else:
        with pytest.raises(ValueError) as got:
            Trader("sma_momentum", [], cycle_minutes=cycle)
        assert str(got.value) == CYCLE_MESSAGE.format(cycle, floor)


def test_cycle_check_message_in_full():
    with pytest.raises(ValueError) as got:
        Trader("sma_momentum", [], cycle_minutes=14)
    assert str(got.value) == ("cycle_minutes=14 is shorter than the PSX bar interval (15m). "
                              "Set VELQUIN_ALLOW_FAST_CYCLE=1 if you really need sub-interval testing.")


def test_cycle_check_reads_the_setting_and_the_variable_anew(monkeypatch):
    trader = Trader("sma_momentum", [], cycle_minutes=30)
    trader._validate_cycle_minutes(20)
    monkeypatch.setattr(settings, "alignment_minutes", 30)
    with pytest.raises(ValueError, match=r"\(30m\)"):
        trader._validate_cycle_minutes(20)
    monkeypatch.setenv("VELQUIN_ALLOW_FAST_CYCLE", "true")
    assert trader._validate_cycle_minutes(20) is None
    monkeypatch.setenv("VELQUIN_ALLOW_FAST_CYCLE", "no")
    with pytest.raises(ValueError):
        trader._validate_cycle_minutes(20)
    monkeypatch.setattr(trader_module, "settings", SimpleNamespace(alignment_minutes=10))
    assert trader._validate_cycle_minutes(20) is None


def test_a_cycle_value_that_does_not_compare_fails_with_the_hosts_error():
    assert_same_error(lambda: Trader("sma_momentum", [], cycle_minutes=None), lambda: None < 15)


def test_a_cycle_error_comes_before_the_strategy_is_touched(monkeypatch, recorder):
    resolved = []
    monkeypatch.setattr(trader_module, "load_strategy", lambda *a, **k: resolved.append((a, k)))
    given = Recorder()
    for strategy in (recorder, "sma_momentum", "strategies/mine.py", given):
        with pytest.raises(ValueError, match="shorter than the PSX bar interval"):
            Trader(strategy, ["ogdc"], cycle_minutes=5)
    assert resolved == [] and Recorder.built == [given] and given.starts == 0


# --- strategy intake --------------------------------------------------------------------------------------------
def test_a_user_strategy_object_is_used_as_it_is(recorder):
    strategy = Recorder(symbols=["X"])
    trader = Trader(strategy, ["ogdc"])
    assert trader._load_strategy(strategy) is strategy
    assert trader._strategy_instance is strategy and strategy.starts == 1
    assert type(trader._adapter) is StrategyShim and trader._adapter.user_strategy is strategy
    assert trader._strategy is trader._adapter and trader._adapter.portfolio_service is None
    assert Recorder.built == [strategy]


def test_a_user_strategy_class_is_built_once_with_the_upper_cased_list(recorder):
    trader = Trader(recorder, ["ogdc", "Hbl"])
    (built,) = Recorder.built
    assert built.received == {"symbols": ["OGDC", "HBL"]} and built.received["symbols"] is trader.symbols
    assert built.starts == 1
    assert trader._strategy_instance is built and trader._adapter.user_strategy is built
    assert trader._strategy is trader._adapter


def test_an_internal_strategy_object_is_used_directly_without_on_start():
    strategy = Builtin()
    trader = Trader(strategy, ["ogdc"])
    assert trader._strategy is strategy and trader._adapter is None and trader._strategy_instance is None
    assert strategy.starts == 0
    assert trader._load_strategy(strategy) is strategy


def test_text_goes_to_the_strategy_finder_with_the_facades_symbols(monkeypatch):
    calls = []
    made = SMAMomentumStrategy()

    def finder(text, **kwargs):
        calls.append((text, kwargs))
        return made

    monkeypatch.setattr(trader_module, "load_strategy", finder)
    trader = Trader("Whatever.Key", ["ogdc"])
    assert calls == [("Whatever.Key", {"symbols": ["OGDC"]})] and calls[0][1]["symbols"] is trader.symbols
    assert trader._strategy is made and trader._adapter is None


@pytest.mark.parametrize("text, cls", [
    ("SMA_Momentum", SMAMomentumStrategy),
    ("qorvex.trader_core.strategies.momentum.SMAMomentumStrategy", SMAMomentumStrategy),
], ids=["registry-key", "dotted-path"])
def test_texts_resolved_by_the_real_finder(text, cls):
    trader = Trader(text, ["ogdc"])
    assert type(trader._strategy) is cls and trader._adapter is None and trader._strategy_instance is None


def test_a_strategy_source_file_with_three_symbols(tmp_path, monkeypatch):
    source = tmp_path / "crossover.py"
    source.write_text(textwrap.dedent("""
        from qorvex.strategy import Strategy

        class Crossover(Strategy):
            started = []

            def on_start(self):
                Crossover.started.append(list(self.symbols))

            def on_data(self, data):
                pass
    """))
    monkeypatch.delitem(__import__("sys").modules, "strategy_module", raising=False)
    trader = Trader(str(source), ["OGDC", "hbl", "MEBL"])
    user = trader._strategy_instance
    assert type(user).__name__ == "Crossover" and user.symbols == ["OGDC", "HBL", "MEBL"]
    assert type(user).started == [["OGDC", "HBL", "MEBL"]]
    assert type(trader._strategy) is StrategyShim and trader._strategy.user_strategy is user


class Meta(type):
    pass


class WithMeta(metaclass=Meta):
    pass


class Neither:
    pass


@pytest.mark.parametrize("strategy", [Builtin, SMAMomentumStrategy, Neither, WithMeta, 5, 2.5, None, {}, b"cci"],
                         ids=["internal-class", "builtin-class", "plain-class", "metaclass", "int", "float", "none",
                              "mapping", "bytes"])
def test_unsupported_strategies_name_the_arguments_type(strategy):
    with pytest.raises(ValueError) as got:
        Trader(strategy, ["ogdc"])
    assert str(got.value) == f"Invalid strategy type: {type(strategy)}"
    assert got.value.args == (str(got.value),)


def test_errors_of_the_finder_and_of_the_users_class_pass_unchanged(tmp_path):
    class Refuses(Strategy):
        def __init__(self, **kwargs):
            raise RuntimeError("no symbols for me")

    with pytest.raises(RuntimeError, match="^no symbols for me$"):
        Trader(Refuses, ["ogdc"])
    with pytest.raises(ValueError, match="^Strategy 'nope' not found"):
        Trader("nope", [])
    with pytest.raises(ModuleNotFoundError):
        Trader("no_such_package.Cls", [])


# --- the user strategy's on_start -------------------------------------------------------------------------------
def test_a_failing_on_start_is_reported_once_and_construction_goes_on(caplog, capsys):
    strategy = Failing(RuntimeError("feed not ready"))
    with caplog.at_level(logging.DEBUG):
        trader = Trader(strategy, ["ogdc"])
    assert strategy.halfway is True
    assert trader._strategy_instance is strategy and trader._strategy.user_strategy is strategy
    assert list(trader._config) == ["cycle_minutes", "initial_cash", "position_notional"]
    (record,) = caplog.records
    assert (record.name, record.levelno) == ("qorvex.trader", logging.WARNING)
    message = record.getMessage()
    assert "Failing" in message and "on_start" in message and "RuntimeError: feed not ready" in message
    assert record.exc_info[0] is RuntimeError and record.exc_info[1] is strategy.error
    assert record.exc_info[2] is not None
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)], ids=["interrupt", "exit"])
def test_interrupts_and_exit_requests_in_on_start_pass(error, caplog):
    with pytest.raises(type(error)):
        Trader(Failing(error), ["ogdc"])
    assert caplog.records == []


def test_a_user_strategy_without_on_start_is_wrapped_quietly(caplog):
    strategy = Strategy(symbols=["OGDC"])
    trader = Trader(strategy, ["ogdc"])
    assert trader._strategy.user_strategy is strategy and caplog.records == []


# --- members through the instance -------------------------------------------------------------------------------
def test_a_subclass_replaces_the_check_and_the_intake(recorder):
    class Relaxed(Trader):
        def _validate_cycle_minutes(self, cycle_minutes):
            self.checked = cycle_minutes

        def _load_strategy(self, strategy):
            return Recorder(symbols=["Z"])

    trader = Relaxed("ignored", ["ogdc"], cycle_minutes=1)
    assert trader.checked == 1 and trader._strategy_instance is Recorder.built[0]
    assert isinstance(trader, Trader) and trader._strategy.user_strategy.starts == 1


# --- get_metrics and stop ---------------------------------------------------------------------------------------
@pytest.fixture
def engine(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # the engine's paper wallet goes to the working directory
    return paper_engine(tmp_path)


def test_get_metrics_and_stop_before_any_session():
    trader = Trader("sma_momentum", [])
    assert trader.get_metrics() is None
    assert trader.stop() is None


def test_get_metrics_reads_the_engines_own_last_map(engine):
    trader = Trader("sma_momentum", [])
    trader._engine = engine
    assert engine.metrics_history == [] and trader.get_metrics() is None
    first, last = {"total_return_pct": 0.1}, {"total_return_pct": 0.2}
    engine.metrics_history.append(first)
    assert trader.get_metrics() is first
    engine.metrics_history.append(last)
    assert trader.get_metrics() is last and trader.get_metrics() is engine.metrics_history[-1]


@pytest.mark.skipif(not hasattr(TradingEngine, "stop"), reason="TradingEngine.stop is not built yet")
def test_stop_reaches_a_real_engine_and_may_be_repeated(engine):
    trader = Trader("sma_momentum", [])
    trader._engine = engine
    assert trader.stop() is None
    assert trader.stop() is None
    assert trader._engine is engine


class StopRecorder:
    """Stands in for an engine where only the delegation of stop is under test."""

    def __init__(self, error=None):
        self.stops = 0
        self.error = error

    def stop(self):
        self.stops += 1
        if self.error is not None:
            raise self.error


def test_stop_calls_the_engines_stop_each_time_and_keeps_the_engine():
    trader = Trader("sma_momentum", [])
    trader._engine = engine = StopRecorder()
    trader.stop()
    trader.stop()
    assert engine.stops == 2 and trader._engine is engine
    trader._engine = StopRecorder(OSError("wallet not saved"))
    with pytest.raises(OSError, match="^wallet not saved$"):
        trader.stop()


# --- the package root -------------------------------------------------------------------------------------------
def test_the_package_root_exports_the_sdk():
    import qorvex
    from qorvex import Streamer, TickFeed
    from qorvex import Trader as RootTrader
    from qorvex.streamer import Streamer as StreamerClass
    from qorvex.tick_feed import TickFeed as TickFeedClass

    assert qorvex.__all__ == ["Trader", "TickFeed", "Streamer"]
    assert (RootTrader, TickFeed, Streamer) == (Trader, TickFeedClass, StreamerClass)
    assert {"Trader", "TickFeed", "Streamer", "__version__"} <= set(dir(qorvex))
    with pytest.raises(AttributeError) as got:
        qorvex.Nothing
    assert str(got.value) == "module 'qorvex' has no attribute 'Nothing'"
    with pytest.raises(ImportError, match="cannot import name 'Nothing' from 'qorvex'"):
        from qorvex import Nothing  # noqa: F401


def test_importing_a_submodule_loads_none_of_the_sdk(tmp_path):
    out = run_child("""
        import sys
        import qorvex.config
        import qorvex
        print(sorted(m for m in ("qorvex.trader", "qorvex.tick_feed", "qorvex.streamer") if m in sys.modules))
        print(qorvex.__version__)
        qorvex.TickFeed
        print(sorted(m for m in ("qorvex.trader", "qorvex.tick_feed", "qorvex.streamer") if m in sys.modules))
    """, tmp_path)
    assert out.splitlines() == ["[]", "0.1.0", "['qorvex.tick_feed']"]
