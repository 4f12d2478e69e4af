"""The package of built-in strategies (stand-in).

It re-exports the strategy classes of the built-in registry and their base:

| names | module |
|---|---|
| `BaseStrategy` | `base` |
| the moving-average, RSI, MACD, stochastic, Williams %R, CCI, ATR and OBV strategies | `momentum` |
| `BollingerBandReversalStrategy`, `VWAPReversionStrategy` | `band_reversal` |
| the four session-anchored intraday strategies | `intraday` |

The three strategy modules import only `base`, so importing any of them (which
runs this file first) is safe. The demo score strategies (`demobots`) stay
in their own module.
"""

from .base import BaseStrategy
from .momentum import (
    ATRBreakoutStrategy,
    CCIStrategy,
    DualSMAMomentumStrategy,
    MACDCrossoverStrategy,
    OBVMomentumStrategy,
    RSIMomentumStrategy,
    SMAMomentumStrategy,
    StochasticStrategy,
    WilliamsRStrategy,
)
from .band_reversal import BollingerBandReversalStrategy, VWAPReversionStrategy
from .intraday import (
    GapStrategy,
    OpeningRangeBreakoutStrategy,
    TimeOfDayMomentumStrategy,
    VWAPIntradayStrategy,
)

__all__ = [
    "BaseStrategy",
    "SMAMomentumStrategy",
    "DualSMAMomentumStrategy",
    "RSIMomentumStrategy",
    "MACDCrossoverStrategy",
    "BollingerBandReversalStrategy",
    "VWAPReversionStrategy",
    "StochasticStrategy",
    "WilliamsRStrategy",
    "CCIStrategy",
    "ATRBreakoutStrategy",
    "OBVMomentumStrategy",
    "OpeningRangeBreakoutStrategy",
    "GapStrategy",
    "VWAPIntradayStrategy",
    "TimeOfDayMomentumStrategy",
]
