"""qorvex: a trading toolkit for equities of the Pakistan Stock Exchange.

The SDK's classes are at the top of the package:

    from qorvex import Trader, TickFeed, Streamer

| name | module |
|---|---|
| `Trader` | `qorvex.trader` |
| `TickFeed` | `qorvex.tick_feed` |
| `Streamer` | `qorvex.streamer` |

Each is loaded on first use, so that importing a submodule (the settings, a
fee helper) loads none of the native modules behind them.
"""

import importlib as _importlib

__version__ = "0.1.0"

_LAZY_EXPORTS = {
    "Trader": "qorvex.trader",
    "TickFeed": "qorvex.tick_feed",
    "Streamer": "qorvex.streamer",
}

__all__ = list(_LAZY_EXPORTS)


def _lazy_exports(namespace, exports):
    """The `__getattr__` and `__dir__` of a module whose names in `exports` ({name: module path}) are
    imported from their modules on first access and kept in `namespace`, the module's globals()."""
    module = namespace["__name__"]

    def __getattr__(name):
        module_name = exports.get(name)
        if module_name is None:
            raise AttributeError(f"module {module!r} has no attribute {name!r}")
        value = getattr(_importlib.import_module(module_name), name)
        namespace[name] = value
        return value

    def __dir__():
        return sorted(set(namespace) | set(exports))

    return __getattr__, __dir__


__getattr__, __dir__ = _lazy_exports(globals(), _LAZY_EXPORTS)
