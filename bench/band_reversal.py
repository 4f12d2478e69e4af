"""generate_signals of both band-reversal strategies beside their pandas
versions (bench/peers/band_reversal.py), at 200 rows (the engine's cycle) and
at 1,000,000 rows (a backtest). Goal: at least 5x the peer's speed at 200 rows
and 2x at 1,000,000 rows. The answers must be the same tables, bit for bit.
"""
import os
import sys

sys.path.append(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # the repository root, after the package

from _strategy_frames import BACKTEST_ROWS, CYCLE_ROWS, bars, strategy_cases  # noqa: E402
from bench.peers import band_reversal as peer  # noqa: E402

from qorvex.trader_core.strategies import band_reversal  # noqa: E402


def cases():
    classes = [(name, getattr(band_reversal, name)) for name in band_reversal.__all__]
    yield from strategy_cases(classes, peer.BY_CLASS, bars(CYCLE_ROWS), bars(BACKTEST_ROWS))
