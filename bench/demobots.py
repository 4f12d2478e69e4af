"""generate_signals of the demo score strategy beside its pandas version
(bench/peers/demobots.py), at 200 rows (the engine's cycle) and at 1,000,000
rows (a backtest). Goal: at least 5x the peer's speed at 200 rows and 2x at
1,000,000 rows. The answers must be the same tables, bit for bit.
"""
import os
import sys

sys.path.append(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # the repository root, after the package

from _strategy_frames import BACKTEST_ROWS, CYCLE_ROWS, bars, strategy_cases  # noqa: E402
from bench.peers import demobots as peer  # noqa: E402

from qorvex.trader_core.strategies import demobots  # noqa: E402


def cases():
    # Volumes around the 250,000 mark and wider moves, so that every condition
    # of the score holds somewhere and the walk enters and leaves often.
    def frame(rows):
        return bars(rows, step=0.6, volume=(150_000, 450_000))
    classes = [("DemoBotsMomentumStrategy", demobots.DemoBotsMomentumStrategy)]
    peers = {"DemoBotsMomentumStrategy": peer.generate_signals}
    yield from strategy_cases(classes, peers, frame(CYCLE_ROWS), frame(BACKTEST_ROWS))
