"""The trading core of the product (stand-in).

The engines and their configuration records are exported from here:

| name | module |
|---|---|
| `EngineConfig`, `TradingEngine` | `qorvex.trader_core.execution.cycle_engine` |
| `BacktestEngine`, `BacktestConfig` | `qorvex.trader_core.backtesting.engine` |

They are loaded on first access, so that importing a subpackage (the fee
helpers, a strategy) does not load an engine and everything the engine needs.
"""

from qorvex import _lazy_exports

_LAZY_EXPORTS = {
    "EngineConfig": "qorvex.trader_core.execution.cycle_engine",
    "TradingEngine": "qorvex.trader_core.execution.cycle_engine",
    "BacktestEngine": "qorvex.trader_core.backtesting.engine",
    "BacktestConfig": "qorvex.trader_core.backtesting.engine",
}

__all__ = list(_LAZY_EXPORTS)


__getattr__, __dir__ = _lazy_exports(globals(), _LAZY_EXPORTS)
