"""scripts/demo-summary, run as a program over a log folder written by the session keeper
and the engine's telemetry sinks."""
import os
import subprocess
import sys
from datetime import datetime, timedelta, timezone

import pytest

from qorvex.dashboard.state_reader import SessionStateReader
from qorvex.trader_core.execution.session_keeper import SessionKeeper
from qorvex.trader_core.execution.telemetry import CompositeTelemetry, CycleReport, FileTelemetry, SessionTelemetry

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.join(ROOT, os.environ.get("QORVEX_BUILD", "build"))
T0 = datetime(2025, 1, 6, 4, 25, tzinfo=timezone.utc)


def summary(cwd, *args):
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "package"))
    done = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "demo-summary"), *args], env=env,
                          cwd=cwd, capture_output=True, text=True, timeout=30)
    assert done.stderr == ""
    return done.returncode, done.stdout.splitlines()


def position(symbol, qty, avg_cost, price):
    return {"symbol": symbol, "qty": qty, "avg_cost": avg_cost, "current_price": price,
            "market_value": price * qty, "unrealized_pnl": (price - avg_cost) * qty}


class Bot:
    """Sessions of one bot under `logs`: a keeper on the pinned clock and the sinks of its chain."""

    def __init__(self, logs, bot_id, clock, capsys):
        self.logs, self.bot_id, self.clock, self.capsys = logs, bot_id, clock, capsys
        self.keeper = SessionKeeper(bot_id, logs)
        self.chain = CompositeTelemetry([SessionTelemetry(self.keeper, bot_id), FileTelemetry(logs, bot_id)])

    def session(self, at, reports=(), ended=True):
        self.clock(at)
        started = self.keeper.start_session("live", 1_000_000.0, ["OGDC", "HBL", "MEBL"], {"ma_period": 5})
        for i, (positions, trades) in enumerate(reports):
            value = sum(p["market_value"] for p in positions)
            self.chain.publish(CycleReport(
                bot_id=self.bot_id, timestamp=at + timedelta(minutes=15 * (i + 1)), status="running",
                equity=700_000.0 + value, cash=700_000.0, positions_value=value, metrics=None, positions=positions,
                trades=trades, prices={p["symbol"]: p["current_price"] for p in positions}, batches=[],
                initial_cash=1_000_000.0))
        if ended:
            self.clock(at + timedelta(hours=1))
            self.keeper.end_session()
        self.capsys.readouterr()
        return started.session_id


def record(session_id, start, end):
    return ["  session:          " + session_id,
            "  started:          " + start.isoformat(),
            "  ended:            " + (end.isoformat() if end else "still running"),
            "  mode:             live",
            "  initial cash:     1,000,000.00",
            "  symbols:          OGDC, HBL, MEBL"]


def test_the_latest_session_with_its_figures_positions_and_trades(tmp_path, clock, capsys):
    bot = Bot(tmp_path / "logs", "demo", clock, capsys)
    bot.session(T0)  # a first run that left no figures
    held = [position("OGDC", 800, 121.4, 121.9), position("HBL", 870, 114.75, 114.6)]
    trade = {"id": "t-1", "timestamp": T0 + timedelta(days=1), "symbol": "MEBL", "side": "BUY", "quantity": 300,
             "price": 250.5, "cost": 75150.0, "pnl_realized": 0.0, "commission": 11.27, "slippage_bps": 0.0,
             "source": "strategy_bar_close", "strategy_name": "SMA", "execution_type": "SIGNAL"}
    second = T0 + timedelta(days=1)
    latest = bot.session(second, [(held[:1], []), (held, [trade])], ended=False)

    status, out = summary(tmp_path)
    assert status == 0
    state = SessionStateReader("demo", tmp_path / "logs").load_latest_session()
    assert state["session_id"] == latest
    assert out == ["Latest session of bot demo (read back from logs):", *record(latest, second, None),
                   "  equity points:    2",
                   "  last equity:      " + f"{700_000.0 + 800 * 121.9 + 870 * 114.6:,.2f}",
                   "  cash:             700,000.00",
                   "  positions value:  " + f"{800 * 121.9 + 870 * 114.6:,.2f}",
                   "  positions:        2",
                   "    OGDC     qty 800  avg cost 121.40  price 121.90  value 97,520.00  unrealised 400.00",
                   "    HBL      qty 870  avg cost 114.75  price 114.60  value 99,702.00  unrealised -130.50",
                   "  trades:           1",
                   "    " + trade["timestamp"].isoformat() + "  BUY 300 MEBL @ 250.5",
                   "  sessions found:   1"]  # the first run has no equity record


def test_a_latest_session_without_figures_prints_its_record_and_zeros(tmp_path, clock, capsys):
    bot = Bot(tmp_path / "runs", "paper-bot", clock, capsys)
    bot.session(T0, [([position("OGDC", 10, 100.0, 110.0)], [])])
    later = T0 + timedelta(hours=2)
    latest = bot.session(later)

    status, out = summary(tmp_path, "--bot-id", "paper-bot", "--log-dir", "runs")
    assert status == 0
    assert out == ["Latest session of bot paper-bot (read back from runs):",
                   *record(latest, later, later + timedelta(hours=1)),
                   "  equity points:    0", "  last equity:      0.00", "  cash:             0.00",
                   "  positions value:  0.00", "  positions:        0", "  trades:           0",
                   "  sessions found:   1"]


@pytest.mark.parametrize("made", [False, True])
def test_no_session_to_show(tmp_path, made):
    if made:
        (tmp_path / "logs").mkdir()
    status, out = summary(tmp_path)
    assert status == 1
    assert out == ["No session of bot demo under logs.", "  sessions found:   0"]
