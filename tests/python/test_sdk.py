"""qorvex.sdk: the one-call helpers' parameter lists, symbol cleaning, strategy
resolution from the registry, date ranges, the percentage conversions and the
exact keywords that reach the facade (through a recording Trader put in its
place)."""

import decimal
import inspect
import math
import os
from pathlib import Path

import numpy as np
import pytest

from qorvex import sdk
from qorvex import strategy_finder as finder
from qorvex import trader as trader_module
from qorvex.trader_core.strategies import intraday, momentum
from qorvex.trader_core.strategies.base import BaseStrategy
from support.backtest_engines import kept_backtest_engines

NAN = float("nan")
INF = float("inf")

BACKTEST_PARAMS = [
    ("strategy_name", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty),
    ("symbols", inspect.Parameter.KEYWORD_ONLY, inspect.Parameter.empty),
    ("config", inspect.Parameter.KEYWORD_ONLY, None),
    ("date_range", inspect.Parameter.KEYWORD_ONLY, None),
    ("start", inspect.Parameter.KEYWORD_ONLY, None),
    ("end", inspect.Parameter.KEYWORD_ONLY, None),
    ("api_token", inspect.Parameter.KEYWORD_ONLY, None),
    ("backend_url", inspect.Parameter.KEYWORD_ONLY, None),
    ("base_url", inspect.Parameter.KEYWORD_ONLY, None),
    ("initial_cash", inspect.Parameter.KEYWORD_ONLY, None),
    ("position_notional", inspect.Parameter.KEYWORD_ONLY, 100000.0),
    ("interval", inspect.Parameter.KEYWORD_ONLY, "1d"),
    ("min_lot", inspect.Parameter.KEYWORD_ONLY, 1),
    ("slippage_pct", inspect.Parameter.KEYWORD_ONLY, 0.01),
    ("commission_per_share", inspect.Parameter.KEYWORD_ONLY, 0.0),
    ("commission_pct_notional", inspect.Parameter.KEYWORD_ONLY, 0.0),
    ("allow_short", inspect.Parameter.KEYWORD_ONLY, False),
    ("capital_allocation_pct", inspect.Parameter.KEYWORD_ONLY, None),
    ("max_leverage", inspect.Parameter.KEYWORD_ONLY, None),
    ("max_position_pct", inspect.Parameter.KEYWORD_ONLY, None),
    ("max_positions", inspect.Parameter.KEYWORD_ONLY, None),
    ("risk_per_trade_pct", inspect.Parameter.KEYWORD_ONLY, None),
    ("min_volume_threshold", inspect.Parameter.KEYWORD_ONLY, None),
    ("skip_illiquid_days", inspect.Parameter.KEYWORD_ONLY, False),
    ("progress_callback", inspect.Parameter.KEYWORD_ONLY, None),
]

PAPER_PARAMS = [
    ("strategy_name", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty),
    ("symbols", inspect.Parameter.KEYWORD_ONLY, inspect.Parameter.empty),
    ("config", inspect.Parameter.KEYWORD_ONLY, None),
    ("api_token", inspect.Parameter.KEYWORD_ONLY, None),
    ("api_key", inspect.Parameter.KEYWORD_ONLY, None),
    ("account_id", inspect.Parameter.KEYWORD_ONLY, None),
    ("user_id", inspect.Parameter.KEYWORD_ONLY, None),
    ("backend_url", inspect.Parameter.KEYWORD_ONLY, None),
    ("base_url", inspect.Parameter.KEYWORD_ONLY, None),
    ("capital", inspect.Parameter.KEYWORD_ONLY, 1000000.0),
    ("position_notional", inspect.Parameter.KEYWORD_ONLY, 100000.0),
    ("cycle_minutes", inspect.Parameter.KEYWORD_ONLY, 15),
    ("warm_start", inspect.Parameter.KEYWORD_ONLY, True),
    ("max_cycles", inspect.Parameter.KEYWORD_ONLY, None),
    ("log_dir", inspect.Parameter.KEYWORD_ONLY, None),
    ("metrics_path", inspect.Parameter.KEYWORD_ONLY, None),
    ("trades_path", inspect.Parameter.KEYWORD_ONLY, None),
    ("detailed_logs", inspect.Parameter.KEYWORD_ONLY, False),
    ("dashboard", inspect.Parameter.KEYWORD_ONLY, False),
    ("dashboard_host", inspect.Parameter.KEYWORD_ONLY, "127.0.0.1"),
    ("dashboard_port", inspect.Parameter.KEYWORD_ONLY, 8787),
    ("dashboard_auto_open", inspect.Parameter.KEYWORD_ONLY, True),
    ("dashboard_log_level", inspect.Parameter.KEYWORD_ONLY, "warning"),
]

# What reaches Trader.run_backtest when only the name, the symbols and a start are given.
BACKTEST_DEFAULTS = {
    "start": "2024-01-02",
    "end": "2024-01-02",
    "api_token": None,
    "backend_url": None,
    "base_url": None,
    "interval": "1d",
    "min_lot": 1,
    "slippage_pct": 0.01,
    "commission_per_share": 0.0,
    "commission_pct_notional": 0.0,
    "allow_short": False,
    "capital_allocation": None,
    "max_leverage": None,
    "max_position_pct": None,
    "max_positions": None,
    "risk_per_trade_pct": None,
    "min_volume_threshold": None,
    "skip_illiquid_days": False,
    "progress_callback": None,
}

# What reaches Trader.run_paper_sim when only the name and the symbols are given.
PAPER_DEFAULTS = {
    "api_token": None,
    "api_key": None,
    "account_id": None,
    "user_id": None,
    "backend_url": None,
    "base_url": None,
    "warm_start": True,
    "max_cycles": None,
    "log_dir": "logs",
    "metrics_path": None,
    "trades_path": None,
    "detailed_logs": False,
    "dashboard": False,
    "dashboard_host": "127.0.0.1",
    "dashboard_port": 8787,
    "dashboard_auto_open": True,
    "dashboard_log_level": "warning",
}

BACKTEST_RESULT = {"kind": "backtest result"}


class Calls(list):
    def of(self, name):
        return [kwargs for called, kwargs in self if called == name]


@pytest.fixture
def calls(monkeypatch):
    """The facade's construction and runs, recorded by a Trader subclass set as sdk.Trader."""
    made = Calls()

    class RecordingTrader(trader_module.Trader):
        def __init__(self, *args, **kwargs):
            assert not args
            made.append(("Trader", kwargs))
            super().__init__(*args, **kwargs)

        def run_backtest(self, *args, **kwargs):
            assert not args
            made.append(("run_backtest", kwargs))
            return BACKTEST_RESULT

        def run_paper_sim(self, *args, **kwargs):
            assert not args
            made.append(("run_paper_sim", kwargs))
            return "the session's return value"

        def start_paper_sim(self, *args, **kwargs):
            made.append(("start_paper_sim", kwargs))

    monkeypatch.setattr(sdk, "Trader", RecordingTrader)
    return made


@pytest.fixture(autouse=True)
def registry():
    """Each test starts from the built-in registry."""
    saved = dict(finder.BUILTIN_STRATEGIES)
    yield finder.BUILTIN_STRATEGIES
    finder.BUILTIN_STRATEGIES.clear()
    finder.BUILTIN_STRATEGIES.update(saved)


class Recorder(BaseStrategy):
    """Keeps the keywords it was built with; declares `alpha` and `beta` only."""

    def __init__(self, alpha=1, beta=2):
        self.received = {"alpha": alpha, "beta": beta}


class CatchAll(BaseStrategy):
    def __init__(self, alpha=1, **kwargs):
        self.received = {"alpha": alpha, **kwargs}


class SignatureFails(type):
    error = TypeError

    @property
    def __signature__(cls):
        raise cls.error("no readable parameter list")


class Unreadable(BaseStrategy, metaclass=SignatureFails):
    def __init__(self, **kwargs):
        self.received = kwargs


class UnreadableValue(Unreadable):
    error = ValueError


class UnreadableOther(Unreadable):
    error = RuntimeError


class UnreadableStrict(BaseStrategy, metaclass=SignatureFails):
    def __init__(self):
        pass


class RaisesTypeError(BaseStrategy):
    def __init__(self, alpha=1):
        raise TypeError("alpha must be a whole number")


def backtest(**overrides):
    args = {"symbols": ["OGDC"], "start": "2024-01-02"}
    args.update(overrides)
    return sdk.run_backtest("sma_momentum", **args)


def paper(**overrides):
    args = {"symbols": ["OGDC"]}
    args.update(overrides)
    return sdk.start_paper_sim("sma_momentum", **args)


# --- the module ----------------------------------------------------------------------


@pytest.mark.parametrize("fn, params", [(sdk.run_backtest, BACKTEST_PARAMS), (sdk.start_paper_sim, PAPER_PARAMS)])
def test_parameter_lists(fn, params):
    sig = inspect.signature(fn)
    assert [(p.name, p.kind, p.default) for p in sig.parameters.values()] == params
    # 100000.0 is a float, 1 an int, False a bool: the defaults' kinds too.
    assert [type(p.default) for p in sig.parameters.values()] == [type(d) for _, _, d in params]
    assert fn.__name__ == fn.__qualname__ and fn.__module__ == "qorvex.sdk"
    assert repr(fn) == f"<built-in function {fn.__name__}>"
    assert fn.__doc__


def test_module_names():
    assert sdk.__all__ == ["run_backtest", "start_paper_sim"]
    assert sdk.Trader is trader_module.Trader
    assert sdk.BUILTIN_STRATEGIES is finder.BUILTIN_STRATEGIES
    for name in ("_normalise_symbols", "_resolve_strategy", "_resolve_date_range", "DateRange"):
        assert hasattr(sdk, name)
    assert list(inspect.signature(sdk._resolve_strategy).parameters) == ["strategy_name", "config"]
    assert list(inspect.signature(sdk._resolve_date_range).parameters) == ["date_range", "start", "end"]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: sdk.run_backtest(), "run_backtest() missing 1 required positional argument: 'strategy_name'"),
        (lambda: sdk.run_backtest("cci"), "run_backtest() missing 1 required keyword-only argument: 'symbols'"),
        (lambda: sdk.run_backtest("cci", ["OGDC"]), "run_backtest() takes 1 positional argument but 2 were given"),
        (
            lambda: sdk.start_paper_sim("cci", symbols=["OGDC"], mode="live"),
            "start_paper_sim() got an unexpected keyword argument 'mode'",
        ),
        (
            lambda: sdk.start_paper_sim("cci", symbols=["OGDC"], strategy_name="cci"),
            "start_paper_sim() got multiple values for argument 'strategy_name'",
        ),
    ],
)
def test_binding_errors_are_the_hosts(call, message, calls):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert calls == []


# --- symbols -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "symbols, expected",
    [
        (["ogdc", "  hbl \t", "", "   ", "OGDC"], ["OGDC", "HBL", "OGDC"]),
        ([None, "mebl"], ["MEBL"]),
        (("luck",), ["LUCK"]),
        ((s for s in ["ppl", "Ppl"]), ["PPL", "PPL"]),
    ],
)
def test_normalise_symbols(symbols, expected):
    assert sdk._normalise_symbols(symbols) == expected


@pytest.mark.parametrize("symbols", [[], ["", "  ", None], ["\n"]])
def test_no_symbol_left(symbols):
    with pytest.raises(ValueError, match=r"^At least one symbol must be provided\.$"):
        sdk._normalise_symbols(symbols)


# --- validation order ------------------------------------------------------------------

SYMBOL_MESSAGE = "At least one symbol must be provided."
START_MESSAGE = "Start date is required when date_range is not provided."


@pytest.mark.parametrize(
    "run, kwargs, message",
    [
        ("backtest", {"strategy_name": "nope", "symbols": ["  "], "start": None}, SYMBOL_MESSAGE),
        ("backtest", {"strategy_name": "nope", "start": None}, "Strategy 'nope' is not registered."),
        ("backtest", {"config": {"fast_period": 40}, "start": None, "strategy_name": "dual_sma_momentum"},
         "fast_period must be < slow_period"),
        ("backtest", {"start": None}, START_MESSAGE),
        ("backtest", {"start": "", "end": "2024-01-05"}, START_MESSAGE),
        ("backtest", {"start": None, "date_range": ()}, START_MESSAGE),
        ("paper", {"symbols": [""], "strategy_name": "nope"}, SYMBOL_MESSAGE),
        ("paper", {"strategy_name": "nope"}, "Strategy 'nope' is not registered."),
    ],
)
def test_validation_order_builds_no_facade(run, kwargs, message, calls):
    name = kwargs.pop("strategy_name", "sma_momentum")
    base = {"symbols": ["OGDC"], "start": "2024-01-02"} if run == "backtest" else {"symbols": ["OGDC"]}
    base.update(kwargs)
    fn = sdk.run_backtest if run == "backtest" else sdk.start_paper_sim
    with pytest.raises(ValueError) as info:
        fn(name, **base)
    assert str(info.value).startswith(message)
    assert calls == []


# --- the strategy --------------------------------------------------------------------


def test_name_with_blanks_and_capitals(calls):
    name = " SMA_Momentum "
    assert sdk.run_backtest(name, symbols=["ogdc"], start="2024-01-02") is BACKTEST_RESULT
    sdk.start_paper_sim(name, symbols=["ogdc"])
    built = calls.of("Trader")
    assert [kw["bot_id"] for kw in built] == ["backtest- SMA_Momentum ", "paper- SMA_Momentum "]
    for kw in built:
        assert type(kw["strategy"]) is momentum.SMAMomentumStrategy
        assert kw["symbols"] == ["OGDC"]
    assert built[0]["strategy"] is not built[1]["strategy"]


def test_registry_message_sorted_with_a_registered_key(registry):
    finder.register_strategy("Hbl_Custom", Recorder)
    keys = sorted(registry)
    assert keys.index("hbl_custom") == keys.index("gap_strategy") + 1
    with pytest.raises(ValueError) as info:
        sdk._resolve_strategy(" Nope ", None)
    assert str(info.value) == "Strategy ' Nope ' is not registered. Available templates: " + ", ".join(keys)
    assert str(info.value).split(": ", 1)[1].startswith("atr_breakout, ")
    assert str(info.value).endswith(", williams_r")


def test_registry_sorts_by_code_point(registry):
    # Upper case sorts before lower case, and "_" between them.
    registry["Zeta"] = Recorder
    registry["_under"] = Recorder
    with pytest.raises(ValueError) as info:
        sdk._resolve_strategy("nope", None)
    listed = str(info.value).split("Available templates: ", 1)[1].split(", ")
    assert listed[0] == "Zeta" and listed[1] == "_under" and listed[2] == "atr_breakout"


def test_later_registration_is_seen(calls):
    finder.register_strategy("recorder", Recorder)
    sdk.run_backtest("Recorder", symbols=["OGDC"], start="2024-01-02", config={"alpha": 5})
    strategy = calls.of("Trader")[0]["strategy"]
    assert type(strategy) is Recorder and strategy.received == {"alpha": 5, "beta": 2}


@pytest.mark.parametrize(
    "cls, config, received",
    [
        # NaN and None go; an undeclared key and a key differing in case go silently.
        (Recorder, {"alpha": NAN, "beta": None, "gamma": 3, "Alpha": 4}, {"alpha": 1, "beta": 2}),
        (Recorder, {"alpha": np.float64("nan"), "beta": 7}, {"alpha": 1, "beta": 7}),
        # Ints, bools, texts, infinities, zero and non-float NaNs stay.
        (Recorder, {"alpha": 0, "beta": False}, {"alpha": 0, "beta": False}),
        (Recorder, {"alpha": "", "beta": INF}, {"alpha": "", "beta": INF}),
        (Recorder, {"alpha": -INF, "beta": True}, {"alpha": -INF, "beta": True}),
        (Recorder, {"alpha": decimal.Decimal("NaN")}, {"alpha": "Decimal('NaN')", "beta": 2}),
        (Recorder, None, {"alpha": 1, "beta": 2}),
        (Recorder, {}, {"alpha": 1, "beta": 2}),
        # **kwargs gains nothing but its own name.
        (CatchAll, {"alpha": 3, "other": 1, "kwargs": 9}, {"alpha": 3, "kwargs": 9}),
        # An unreadable parameter list keeps every cleaned entry.
        (Unreadable, {"any": 1, "Other": "x", "gone": None}, {"any": 1, "Other": "x"}),
        (UnreadableValue, {"any": 1, "nan": NAN}, {"any": 1}),
    ],
)
def test_configuration_filtering(registry, cls, config, received):
    registry["custom"] = cls
    original = None if config is None else dict(config)
    strategy = sdk._resolve_strategy("custom", config)
    got = dict(strategy.received)
    if isinstance(got.get("alpha"), decimal.Decimal):
        got["alpha"] = repr(got["alpha"])
    assert got == received
    if config is not None:  # the caller's map is left as it was
        assert list(config) == list(original)


def test_builtin_configuration():
    strategy = sdk._resolve_strategy("sma_momentum", {"ma_period": 7, "MA_PERIOD": 3, "symbol": NAN, "x": 1})
    assert type(strategy) is momentum.SMAMomentumStrategy
    assert strategy.ma_period == 7 and strategy.symbol is None
    default = sdk._resolve_strategy("rsi_momentum", None)
    assert (default.period, default.lower_threshold, default.upper_threshold) == (14, 30.0, 70.0)


def test_reading_error_other_than_type_or_value_passes(registry):
    registry["custom"] = UnreadableOther
    with pytest.raises(RuntimeError, match="no readable parameter list"):
        sdk._resolve_strategy("custom", {"any": 1})


@pytest.mark.parametrize(
    "key, cls, config",
    [
        ("sma_momentum", None, {"ma_period": "ten"}),
        ("custom", RaisesTypeError, {"alpha": 2}),
        ("custom", UnreadableStrict, {"alpha": 2}),  # every entry kept, and refused
    ],
)
def test_type_error_becomes_invalid_configuration(registry, key, cls, config):
    if cls is not None:
        registry[key] = cls
    name = key.upper() + " "
    with pytest.raises(ValueError) as info:
        sdk._resolve_strategy(name, config)
    cause = info.value.__cause__
    assert type(cause) is TypeError
    assert str(info.value) == f"Invalid configuration for '{name}': {cause}"
    assert info.value.__suppress_context__


@pytest.mark.parametrize(
    "key, config, error, message",
    [
        ("dual_sma_momentum", {"fast_period": 30}, ValueError, "fast_period must be < slow_period"),
        ("rsi_momentum", {"lower_threshold": 80.0}, ValueError, "lower_threshold must be < upper_threshold"),
    ],
)
def test_builtin_checks_pass_unconverted(key, config, error, message):
    with pytest.raises(error) as info:
        sdk._resolve_strategy(key, config)
    assert str(info.value) == message and info.value.__cause__ is None


def test_builtin_value_error_of_a_clock_time_passes():
    with pytest.raises(ValueError) as info:
        sdk._resolve_strategy("opening_range_breakout", {"session_end_time": "late"})
    assert not str(info.value).startswith("Invalid configuration")
    assert type(sdk._resolve_strategy("opening_range_breakout", None)) is intraday.OpeningRangeBreakoutStrategy


# --- dates ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "date_range, start, end, expected",
    [
        (("2024-01-01", "2024-02-01"), "2023-05-05", "2023-06-06", ("2024-01-01", "2024-02-01")),
        (["2024-01-01", None], None, None, ("2024-01-01", None)),
        (("", "2024-02-01"), None, None, ("", "2024-02-01")),  # the range's start is not tested
        (None, "2024-01-01", None, ("2024-01-01", None)),
        ((), "2024-01-01", "2024-01-09", ("2024-01-01", "2024-01-09")),
    ],
)
def test_resolve_date_range(date_range, start, end, expected):
    assert sdk._resolve_date_range(date_range, start, end) == expected


@pytest.mark.parametrize(
    "kwargs, start, end",
    [
        ({"date_range": ("2024-03-01", "2024-03-05"), "start": "2020-01-01", "end": "2020-02-01"},
         "2024-03-01", "2024-03-05"),
        ({"date_range": ("2024-03-01", None)}, "2024-03-01", "2024-03-01"),
        ({"date_range": ("2024-03-01", "")}, "2024-03-01", "2024-03-01"),
        ({"start": "2024-03-01"}, "2024-03-01", "2024-03-01"),
        ({"start": "2024-03-01", "end": "2024-03-08"}, "2024-03-01", "2024-03-08"),
    ],
)
def test_backtest_period(calls, kwargs, start, end):
    sdk.run_backtest("cci", symbols=["OGDC"], **kwargs)
    run = calls.of("run_backtest")[0]
    assert (run["start"], run["end"]) == (start, end)


# --- percentages ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "pct, allocation",
    [(25, 0.25), (25.0, 0.25), (250, 2.5), (0, 0.0), (-5, 0.0), (-0.0, 0.0), (NAN, 0.0), (None, None),
     (np.float64(25), 0.25)],
)
def test_capital_allocation(calls, pct, allocation):
    backtest(capital_allocation_pct=pct)
    got = calls.of("run_backtest")[0]["capital_allocation"]
    # The quotient keeps the host's kind (a numpy float stays one).
    assert got == allocation and type(got) is (type(None) if pct is None else type(pct / 100.0))


@pytest.mark.parametrize("pct, fraction", [(0.15, 0.15 / 100.0), (None, 0.0), (0, 0.0), (0.0, 0.0), (2, 0.02)])
def test_commission_fraction(calls, pct, fraction):
    backtest(commission_pct_notional=pct)
    got = calls.of("run_backtest")[0]["commission_pct_notional"]
    assert got == fraction and type(got) is float


# --- what reaches the facade ------------------------------------------------------------


def test_backtest_defaults_reach_the_facade(calls):
    assert backtest() is BACKTEST_RESULT
    (made,) = calls.of("Trader")
    assert set(made) == {"strategy", "symbols", "initial_cash", "position_notional", "bot_id"}
    assert (made["symbols"], made["initial_cash"], made["position_notional"], made["bot_id"]) == (
        ["OGDC"], None, 100000.0, "backtest-sma_momentum")
    (run,) = calls.of("run_backtest")
    assert list(run) == list(BACKTEST_DEFAULTS) and run == BACKTEST_DEFAULTS
    assert [name for name, _ in calls] == ["Trader", "run_backtest"]


def test_backtest_arguments_reach_the_facade(calls):
    def progress(step, text):
        pass

    backtest(
        symbols=["hbl", " ogdc"], config={"ma_period": 5}, start="2024-01-02", end="2024-01-31",
        api_token="tok", backend_url="http://b", base_url="http://m", initial_cash=5e5, position_notional=2e4,
        interval="1h", min_lot=100, slippage_pct=0.2, commission_per_share=0.05, commission_pct_notional=0.15,
        allow_short=True, capital_allocation_pct=25, max_leverage=2.0, max_position_pct=10.0, max_positions=3,
        risk_per_trade_pct=1.5, min_volume_threshold=1000.0, skip_illiquid_days=True, progress_callback=progress,
    )
    (made,) = calls.of("Trader")
    assert (made["symbols"], made["initial_cash"], made["position_notional"]) == (["HBL", "OGDC"], 5e5, 2e4)
    assert made["strategy"].ma_period == 5
    (run,) = calls.of("run_backtest")
    assert run == {
        "start": "2024-01-02", "end": "2024-01-31", "api_token": "tok", "backend_url": "http://b",
        "base_url": "http://m", "interval": "1h", "min_lot": 100, "slippage_pct": 0.2,
        "commission_per_share": 0.05, "commission_pct_notional": 0.15 / 100.0, "allow_short": True,
        "capital_allocation": 0.25, "max_leverage": 2.0, "max_position_pct": 10.0, "max_positions": 3,
        "risk_per_trade_pct": 1.5, "min_volume_threshold": 1000.0, "skip_illiquid_days": True,
        "progress_callback": progress,
    }


def test_paper_defaults_reach_the_facade(calls):
    assert paper() is None
    (made,) = calls.of("Trader")
    assert set(made) == {"strategy", "symbols", "cycle_minutes", "initial_cash", "position_notional", "bot_id"}
    assert (made["symbols"], made["cycle_minutes"], made["initial_cash"], made["position_notional"],
            made["bot_id"]) == (["OGDC"], 15, 1000000.0, 100000.0, "paper-sma_momentum")
    (run,) = calls.of("run_paper_sim")
    assert list(run) == list(PAPER_DEFAULTS) and run == PAPER_DEFAULTS
    assert [name for name, _ in calls] == ["Trader", "run_paper_sim"]  # never the awaitable form


def test_paper_arguments_reach_the_facade(calls, tmp_path):
    log_dir = tmp_path / "logs here"
    paper(
        symbols=["mebl"], config={"ma_period": 9}, api_token="tok", api_key="key", account_id="acc",
        user_id="u1", backend_url="http://b", base_url="http://m", capital=2e6, position_notional=5e4,
        cycle_minutes=30, warm_start=False, max_cycles=4, log_dir=log_dir, metrics_path="m.csv",
        trades_path=tmp_path / "t.csv", detailed_logs=True, dashboard=True, dashboard_host="0.0.0.0",
        dashboard_port=9000, dashboard_auto_open=False, dashboard_log_level="info",
    )
    (made,) = calls.of("Trader")
    assert (made["symbols"], made["cycle_minutes"], made["initial_cash"], made["position_notional"]) == (
        ["MEBL"], 30, 2e6, 5e4)
    assert made["strategy"].ma_period == 9
    (run,) = calls.of("run_paper_sim")
    assert run == {
        "api_token": "tok", "api_key": "key", "account_id": "acc", "user_id": "u1", "backend_url": "http://b",
        "base_url": "http://m", "warm_start": False, "max_cycles": 4, "log_dir": log_dir,
        "metrics_path": "m.csv", "trades_path": tmp_path / "t.csv", "detailed_logs": True, "dashboard": True,
        "dashboard_host": "0.0.0.0", "dashboard_port": 9000, "dashboard_auto_open": False,
        "dashboard_log_level": "info",
    }
    assert run["log_dir"] is log_dir


@pytest.mark.parametrize("log_dir", [None, ""])
def test_paper_log_dir_default(calls, log_dir):
    paper(log_dir=log_dir)
    assert calls.of("run_paper_sim")[0]["log_dir"] == "logs"


def test_facade_errors_reach_the_caller(calls):
    with pytest.raises(ValueError, match=r"^cycle_minutes=5 is shorter than the PSX bar interval"):
        paper(cycle_minutes=5)
    assert [name for name, _ in calls] == ["Trader"]


def test_facade_looked_up_at_each_call(monkeypatch, calls):
    seen = []

    class Other(sdk.Trader):
        def run_backtest(self, **kwargs):
            seen.append(self.bot_id)
            return "other"

    monkeypatch.setattr(sdk, "Trader", Other)
    assert backtest() == "other" and seen == ["backtest-sma_momentum"]


# --- end to end ----------------------------------------------------------------------


@pytest.fixture
def closed_engines(monkeypatch):
    yield from kept_backtest_engines(monkeypatch)


def test_backtest_through_the_real_facade(history_db, closed_engines):
    from datetime import date

    from sim.history import sample_rows

    history_db.write(sample_rows(["OGDC", "HBL"], date(2026, 1, 5), days=8, seed=5))
    steps = []
    result = sdk.run_backtest(
        " SMA_Momentum", symbols=["ogdc", " hbl"], config={"ma_period": 5, "ma": 1, "symbol": None},
        date_range=("2026-01-05", "2026-01-14"), api_token="t", interval="15m", initial_cash=500000.0,
        position_notional=50000.0, commission_pct_notional=0.15, capital_allocation_pct=80, min_lot=10,
        progress_callback=lambda step, text: steps.append(step),
    )
    assert (result["bot_id"], result["symbols"], result["start"], result["end"], result["interval"]) == (
        "backtest- SMA_Momentum", ["OGDC", "HBL"], "2026-01-05", "2026-01-14", "15m")
    assert result["initial_cash"] == 500000.0 and result["trades_count"] == len(result["trades"]) > 0
    assert all(t["quantity"] % 10 == 0 for t in result["trades"])
    assert steps
    (engine,) = closed_engines
    config = engine.config
    assert (config.commission_pct_notional, config.capital_allocation, config.min_lot, config.position_notional) == (
        0.15 / 100.0, 0.8, 10, 50000.0)
    assert type(engine.strategy) is momentum.SMAMomentumStrategy and engine.strategy.ma_period == 5


def test_start_paper_sim_through_the_real_facade_ends_on_an_interrupt_after_the_session_files(tmp_path):
    import json
    import signal
    import subprocess
    import sys
    import textwrap
    import time

    from support.child import PACKAGE_ROOT

    script = textwrap.dedent("""
        import asyncio
        import qorvex.trader as trader_module
        from qorvex import sdk
        from qorvex.trader_core import TradingEngine

        class Engine(TradingEngine):
            async def run_forever(self, max_cycles=None):
                self.start()
                print("waiting", flush=True)
                await asyncio.sleep(3600)

        trader_module.TradingEngine = Engine
        try:
            sdk.start_paper_sim("sma_momentum", symbols=["ogdc"], log_dir="logs")
        except KeyboardInterrupt:
            print("interrupt reached the caller", flush=True)
    """)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QORVEX_", "VELQUIN_"))}
    env["PYTHONPATH"] = PACKAGE_ROOT
    child = subprocess.Popen([sys.executable, "-c", script], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    for line in child.stdout:
        if line.startswith("waiting"):
            break
    time.sleep(0.3)
    child.send_signal(signal.SIGINT)
    rest, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    assert rest.splitlines()[-1] == "interrupt reached the caller"
    (registry,) = (tmp_path / "logs").glob("*/sessions.jsonl")
    assert json.loads(registry.read_text().splitlines()[-1])["end_time"] is not None  # ended before the interrupt
