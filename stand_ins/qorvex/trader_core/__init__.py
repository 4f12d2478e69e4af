"""The trading core of the product (stand-in).

The engines and their configuration records are exported from here:

| name | module |
|---|---|
| `EngineConfig`, `TradingEngine` | `qorvex.trader_core.execution.cycle_engine` |
| `BacktestEngine`, `BacktestConfig` | `qorvex.trader_core.backtesting.engine` |

They are loaded on first access, so that importing a subpackage (the fee
helpers, a strategy) does not load an engine and everything the engine needs.
"""

import importlib as _importlib

_LAZY_EXPORTS = {
    "EngineConfig": "qorvex.trader_core.execution.cycle_engine",
    "TradingEngine": "qorvex.trader_core.execution.cycle_engine",
    "BacktestEngine": "qorvex.trader_core.backtesting.engine",
    "BacktestConfig": "qorvex.trader_core.backtesting.engine",
}

__all__ = list(_LAZY_EXPORTS)


def __getattr__(name):
    module_name = _LAZY_EXPORTS.get(name)
    if module_name is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(_importlib.import_module(module_name), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_LAZY_EXPORTS))
