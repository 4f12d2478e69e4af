"""The trading core package: the engines and their records are exported lazily."""

import types

import pytest

import qorvex.trader_core as trader_core
from support.child import run_child

_ENGINE_MODULES = ("qorvex.trader_core.execution.cycle_engine", "qorvex.trader_core.backtesting.engine")


@pytest.mark.parametrize("subpackage", ["qorvex.trader_core.portfolio.fees", "qorvex.trader_core.strategies.momentum"])
def test_importing_a_subpackage_loads_no_engine(subpackage, tmp_path):
    code = (
        "import sys\n"
        f"import {subpackage}\n"
        f"print(*[int(m in sys.modules) for m in {_ENGINE_MODULES!r}])\n"
        "from qorvex.trader_core import BacktestEngine, BacktestConfig\n"
        f"print(*[int(m in sys.modules) for m in {_ENGINE_MODULES!r}])\n"
    )
    # Before: neither engine; after taking the backtest names: only the backtest module.
    assert run_child(code, tmp_path).split() == ["0", "0", "0", "1"]


def test_exported_names_are_the_engine_modules_own():
    from qorvex.trader_core import BacktestConfig, BacktestEngine
    from qorvex.trader_core.backtesting import engine

    assert BacktestEngine is engine.BacktestEngine and BacktestConfig is engine.BacktestConfig
    assert trader_core.BacktestConfig is engine.BacktestConfig
    assert {"EngineConfig", "TradingEngine", "BacktestEngine", "BacktestConfig"} <= set(dir(trader_core))
    assert sorted(trader_core.__all__) == ["BacktestConfig", "BacktestEngine", "EngineConfig", "TradingEngine"]


def test_other_names_give_the_hosts_errors():
    plain = types.ModuleType("qorvex.trader_core")
    with pytest.raises(AttributeError) as host:
        plain.NoSuchEngine
    with pytest.raises(AttributeError) as ours:
        trader_core.NoSuchEngine
    assert str(ours.value) == str(host.value) == "module 'qorvex.trader_core' has no attribute 'NoSuchEngine'"
    assert not hasattr(trader_core, "__wrapped__")
    with pytest.raises(ImportError, match=r"^cannot import name 'NoSuchEngine' from 'qorvex.trader_core'"):
        from qorvex.trader_core import NoSuchEngine  # noqa: F401
