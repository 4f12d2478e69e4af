"""Start-up of TradingEngine: the saved wallet's positions restored into a real portfolio file
(_restore_positions_from_account) and the first valuation with its "running" report
(_sync_initial_portfolio), on engines from `TradingEngine.__new__` given the attributes they read."""

import json
import math
import sqlite3
from datetime import datetime
from zoneinfo import ZoneInfo

import pandas as pd
import pytest

from qorvex.trader_core.execution.cycle_engine import EngineConfig, TradingEngine
from qorvex.trader_core.execution.telemetry import CycleReport
from qorvex.trader_core.portfolio.metrics import TradeMetrics
from qorvex.trader_core.portfolio.service import PortfolioService, PortfolioSummary, Position, Session
from support.sinks import RecordingSink

BOT = "bot-3"
PKT = ZoneInfo("Asia/Karachi")
T0 = datetime(2025, 1, 6, 10, 20, tzinfo=PKT)
NAN = float("nan")


def service_at(path, initial_cash=1_000_000.0):
    return PortfolioService(initial_cash=initial_cash, db_url=f"sqlite:///{path}")


def put_rows(service, rows):
    with Session(service.engine) as session:
        for symbol, qty, avg_cost in rows:
            session.add(Position(symbol=symbol, quantity=qty, avg_cost=avg_cost))
        session.commit()


def rows_in(path):
    with sqlite3.connect(path) as db:
        return db.execute("SELECT symbol, quantity, avg_cost FROM positions ORDER BY rowid").fetchall()


def engine_with(portfolio=None):
    engine = TradingEngine.__new__(TradingEngine)
    if portfolio is not None:
        engine.portfolio = portfolio
    return engine


# --- positions restore ------------------------------------------------------------------


RESTORE_CASES = {
    "new-row": (
        [], {"HBL": {"qty": 100, "avg_cost": 95.5}},
        [("HBL", 100, 95.5)],
        ["Restored position: HBL x 100 @ 95.50", "Restored 1 positions from account state"]),
    "zero-or-no-qty": (
        [], {"A": {"qty": 0, "avg_cost": 5.0}, "B": {"avg_cost": 3.0}, "C": {"qty": 5}},
        [("C", 5, 0.0)],
        ["Restored position: C x 5 @ 0.00", "Restored 3 positions from account state"]),
    "fraction-and-short": (
        [], {"OGDC": {"qty": 10.7, "avg_cost": 120.125}, "PPL": {"qty": -50, "avg_cost": "80"}},
        [("OGDC", 10, 120.125), ("PPL", -50, 80.0)],
        ["Restored position: OGDC x 10 @ 120.12", "Restored position: PPL x -50 @ 80.00",
         "Restored 2 positions from account state"]),
    "existing-row-updated": (
        [("HBL", 10, 50.0), ("LUCK", 7, 700.0)], {"HBL": {"qty": 20, "avg_cost": 60}},
        [("HBL", 20, 60.0), ("LUCK", 7, 700.0)],
        ["Updated position: HBL x 20 @ 60.00", "Restored 1 positions from account state"]),
    "lower-case-key": (
        [("HBL", 10, 50.0)], {"hbl": {"qty": 3, "avg_cost": 1.005}},
        [("HBL", 10, 50.0), ("hbl", 3, 1.005)],
        ["Restored position: hbl x 3 @ 1.00", "Restored 1 positions from account state"]),
    "zero-entry-leaves-its-row": (
        [("HBL", 10, 50.0)], {"HBL": {"qty": 0, "avg_cost": 99.0}, "ENGRO": {"qty": "15", "avg_cost": 1e6}},
        [("HBL", 10, 50.0), ("ENGRO", 15, 1e6)],
        ["Restored position: ENGRO x 15 @ 1000000.00", "Restored 2 positions from account state"]),
}


@pytest.mark.parametrize("name", list(RESTORE_CASES))
def test_restore_writes_rows_and_lines(name, tmp_path, capsys):
    before, wallet, after, lines = RESTORE_CASES[name]
    path = tmp_path / "p.db"
    service = service_at(path)
    put_rows(service, before)
    cash = service.get_summary().cash

    assert engine_with(service)._restore_positions_from_account(wallet) is None

    assert rows_in(path) == after
    assert capsys.readouterr().out.splitlines() == lines
    assert service.get_summary().cash == cash


@pytest.mark.parametrize("wallet", [{}, None])
def test_an_empty_wallet_does_nothing(wallet, capsys):
    # No portfolio at all: nothing is opened or read.
    assert engine_with()._restore_positions_from_account(wallet) is None
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("second, error, message", [
    ({"qty": "many"}, ValueError, "invalid literal for int() with base 10: 'many'"),
    ({"qty": 1, "avg_cost": "n/a"}, ValueError, "could not convert string to float: 'n/a'"),
    ({"qty": 1, "avg_cost": NAN}, ValueError, "Invalid avg_cost: nan. Must be a finite number"),
    ([1, 2], AttributeError, "'list' object has no attribute 'get'"),
    ({"qty": None}, TypeError, None),
], ids=["qty-text", "cost-text", "cost-nan", "not-a-map", "qty-none"])
def test_a_failing_entry_commits_nothing(second, error, message, tmp_path, capsys):
    path = tmp_path / "p.db"
    service = service_at(path)
    put_rows(service, [("LUCK", 7, 700.0)])
    wallet = {"HBL": {"qty": 100, "avg_cost": 95.5}, "OGDC": second, "PPL": {"qty": 5, "avg_cost": 1.0}}

    with pytest.raises(error) as raised:
        engine_with(service)._restore_positions_from_account(wallet)

    if message:
        assert str(raised.value) == message
    assert rows_in(path) == [("LUCK", 7, 700.0)]
    assert capsys.readouterr().out.splitlines() == ["Restored position: HBL x 100 @ 95.50"]
    # The file is left usable.
    engine_with(service)._restore_positions_from_account({"HBL": {"qty": 1, "avg_cost": 2.0}})
    assert rows_in(path) == [("LUCK", 7, 700.0), ("HBL", 1, 2.0)]


def test_a_database_error_at_the_commit_commits_nothing(tmp_path, capsys):
    path = tmp_path / "p.db"
    service = service_at(path)
    with sqlite3.connect(path) as db:
        db.execute("CREATE TRIGGER refuse BEFORE INSERT ON positions WHEN NEW.symbol = 'PPL' "
                   "BEGIN SELECT RAISE(ABORT, 'PPL is refused'); END")
    wallet = {"HBL": {"qty": 100, "avg_cost": 95.5}, "OGDC": {"qty": 4, "avg_cost": 1.0},
              "PPL": {"qty": 5, "avg_cost": 1.0}}
    with pytest.raises(Exception, match="PPL is refused"):
        engine_with(service)._restore_positions_from_account(wallet)
    assert rows_in(path) == []
    assert capsys.readouterr().out.splitlines() == [
        "Restored position: HBL x 100 @ 95.50", "Restored position: OGDC x 4 @ 1.00",
        "Restored position: PPL x 5 @ 1.00"]


def test_a_portfolio_without_engine_fails():
    with pytest.raises(AttributeError):
        engine_with(object())._restore_positions_from_account({"HBL": {"qty": 1}})


def test_rows_show_in_the_next_summary(tmp_path):
    service = service_at(tmp_path / "p.db")
    engine_with(service)._restore_positions_from_account({"HBL": {"qty": 100, "avg_cost": 95.5}})
    assert service.get_summary().positions == [{"symbol": "HBL", "qty": 100, "avg_cost": 95.5}]


# --- initial sync -----------------------------------------------------------------------


class Portfolio:
    """A portfolio that hands out a fixed summary and records its revaluations."""

    def __init__(self, positions, cash=500_000.0):
        self.summary = PortfolioSummary(cash=cash, positions=positions, unrealized_pnl=0.0, realized_pnl=0.0,
                                        equity=cash)
        self.revaluations = []

    def get_summary(self):
        return self.summary

    def revalue_and_snapshot(self, ts, prices):
        self.revaluations.append((ts, dict(prices)))


def sync_engine(portfolio, sink, cache=None, seen=None):
    engine = TradingEngine.__new__(TradingEngine)
    engine.bot_id = BOT
    engine.portfolio = portfolio
    engine._telemetry = sink
    engine._intraday_cache = cache or {}
    engine._last_seen_price = seen or {}
    return engine


def frame(**columns):
    return pd.DataFrame(columns)


# name -> (position, cached frame or None, last-seen price or "absent", price in the map or None)
SOURCES = {
    "close-and-price": ({"avg_cost": 90.0}, frame(price=[1.0, 2.0], close=[99.5, 101.25]), 50.0, 101.25),
    "price-only": ({"avg_cost": 90.0}, frame(price=[97.0, 98.5], volume=[1.0, 2.0]), 50.0, 98.5),
    "neither-column": ({"avg_cost": 90.0}, frame(volume=[1.0]), 50.0, 50.0),
    "empty-frame": ({"avg_cost": 90.0}, frame(close=[], price=[]), 51.0, 51.0),
    "close-zero": ({"avg_cost": 90.0}, frame(close=[10.0, 0.0]), 52.0, 52.0),
    "close-nan": ({"avg_cost": 90.0}, frame(close=[10.0, NAN], price=[9.0, 9.5]), 53.0, 53.0),
    "close-text": ({"avg_cost": 90.0}, frame(close=["12.5"]), 53.0, 12.5),
    "seen-only": ({"avg_cost": 90.0}, None, 54.0, 54.0),
    "seen-zero": ({"avg_cost": 90.0}, None, 0, 90.0),
    "seen-none": ({"avg_cost": 90.0}, None, None, 90.0),
    "seen-nan": ({"avg_cost": 90.0}, None, NAN, 90.0),
    "seen-inf": ({"avg_cost": 90.0}, None, math.inf, 90.0),
    "avg-cost-only": ({"avg_cost": 90.0}, None, "absent", 90.0),
}


@pytest.mark.parametrize("name", list(SOURCES))
def test_price_sources(name, clock, capsys):
    extra, cached, seen, price = SOURCES[name]
    clock(T0)
    position = {"symbol": "HBL", "qty": 100, **extra}
    portfolio = Portfolio([position], cash=990_450.0)
    sink = RecordingSink()
    engine = sync_engine(portfolio, sink, {"HBL": cached} if cached is not None else {},
                         {} if seen == "absent" else {"HBL": seen})

    assert engine._sync_initial_portfolio() is None

    assert portfolio.revaluations == [(T0, {"HBL": price})]
    (report,) = sink.reports
    assert report.prices == {"HBL": price} and type(report.prices["HBL"]) is float
    assert report.positions == [{"symbol": "HBL", "qty": 100, "avg_cost": 90.0, "current_price": price,
                                 "market_value": price * 100, "unrealized_pnl": (price - 90.0) * 100}]
    equity = 990_450.0 + price * 100
    assert (report.equity, report.cash, report.positions_value) == (equity, 990_450.0, price * 100)
    assert capsys.readouterr().out.splitlines() == [
        f"✅ Synced initial portfolio to backend: 1 position(s), equity Rs. {equity:,.2f}",
        "   Positions: HBL x 100"]


def test_the_report_and_the_worked_example(tmp_path, clock, capsys):
    clock(T0)
    service = service_at(tmp_path / "p.db")
    service.buy("HBL", 100, 95.5)
    put_rows(service, [("PPL", -50, 80.0)])
    sink = RecordingSink()
    engine = sync_engine(service, sink, seen={"PPL": 82.0})

    engine._sync_initial_portfolio()

    (report,) = sink.reports
    assert type(report) is CycleReport
    assert report.timestamp == T0 and report.timestamp.tzinfo is not None
    assert (report.bot_id, report.status) == (BOT, "running")
    assert (report.equity, report.cash, report.positions_value) == (1_000_000.0, 990_450.0, 9550.0)
    assert report.metrics == TradeMetrics() and type(report.metrics) is TradeMetrics
    assert report.trades == [] and report.batches == []
    # The short position is priced and revalued but has no row and adds nothing.
    assert report.prices == {"HBL": 95.5, "PPL": 82.0}
    assert [row["symbol"] for row in report.positions] == ["HBL"]
    defaults = CycleReport(bot_id="x", timestamp=T0, status="ok", equity=0.0, cash=0.0, positions_value=0.0,
                           metrics=None, positions=[], trades=[], prices={}, batches=[])
    assert (report.total_fees, report.avg_slippage_bps, report.recent_trades, report.initial_cash) == (
        defaults.total_fees, defaults.avg_slippage_bps, defaults.recent_trades, defaults.initial_cash)
    assert service.equity_curve[-1]["timestamp"] == T0.isoformat()
    assert capsys.readouterr().out.splitlines() == [
        "✅ Synced initial portfolio to backend: 1 position(s), equity Rs. 1,000,000.00",
        "   Positions: HBL x 100"]


def test_positions_without_a_row_and_without_a_price(clock, capsys):
    clock(T0)
    positions = [{"symbol": "A", "qty": 10, "avg_cost": 5.0}, {"symbol": "", "qty": 3, "avg_cost": 9.0},
                 {"symbol": "Z", "qty": 0, "avg_cost": 2.0}, {"symbol": "N", "qty": 6, "avg_cost": 0.0},
                 {"symbol": "M", "qty": 2}]
    portfolio = Portfolio(positions, cash=100.0)
    sink = RecordingSink()
    sync_engine(portfolio, sink)._sync_initial_portfolio()
    (report,) = sink.reports
    # No price for an empty symbol nor for a cost of 0; a flat position is priced but has no row.
    assert report.prices == {"A": 5.0, "Z": 2.0}
    assert [(row["symbol"], row["current_price"]) for row in report.positions] == [
        ("A", 5.0), ("", 9.0), ("N", 0.0), ("M", 0.0)]
    assert capsys.readouterr().out.splitlines() == [
        "✅ Synced initial portfolio to backend: 4 position(s), equity Rs. 177.00",
        "   Positions: A x 10,  x 3, N x 6, M x 2"]


def test_the_report_read_back_from_the_session_files(tmp_path, clock):
    clock(T0)
    service = service_at(tmp_path / "p.db")
    service.buy("OGDC", 40, 110.0)
    engine = sync_engine(service, None, cache={"OGDC": frame(close=[111.0, 112.5])})
    engine.symbols = ["OGDC"]
    engine.config = EngineConfig(log_dir=tmp_path / "logs", local_mode=True)
    engine._telemetry, _ = engine._build_telemetry(None, None)

    engine._sync_initial_portfolio()

    folder = tmp_path / "logs" / BOT
    session_dir = folder / engine.session_keeper.current_session.session_id
    (equity,) = [json.loads(line) for line in (session_dir / "equity_history.jsonl").read_text().splitlines()]
    assert equity["timestamp"] == T0.isoformat() and equity["status"] == "running"
    assert (equity["equity"], equity["cash"], equity["positions_value"]) == (1_000_100.0, 995_600.0, 4500.0)
    (snapshot,) = [json.loads(line) for line in (session_dir / "positions_snapshot.jsonl").read_text().splitlines()]
    assert snapshot["prices"] == {"OGDC": 112.5}
    assert snapshot["positions"] == [{"symbol": "OGDC", "qty": 40, "avg_cost": 110.0, "current_price": 112.5,
                                      "market_value": 4500.0, "unrealized_pnl": 100.0}]
    (metrics,) = [json.loads(line) for line in (folder / "metrics.jsonl").read_text().splitlines()]
    assert metrics["status"] == "running" and metrics["metrics"]["total_return_pct"] == 0.0


@pytest.mark.parametrize("sink", ["absent", None, object()], ids=["absent", "none", "no-publish"])
def test_no_sink_or_no_publish_reads_nothing(sink, capsys):
    engine = TradingEngine.__new__(TradingEngine)  # no portfolio: reading it would fail loudly
    if sink != "absent":
        engine._telemetry = sink
    engine._sync_initial_portfolio()
    assert capsys.readouterr().out == ""


def test_an_empty_portfolio_publishes_nothing(tmp_path, capsys):
    sink = RecordingSink()
    engine = TradingEngine.__new__(TradingEngine)
    engine._telemetry = sink
    engine.portfolio = service_at(tmp_path / "p.db")
    engine._sync_initial_portfolio()
    assert sink.reports == [] and capsys.readouterr().out == ""
    assert engine.portfolio.equity_curve == []


def test_both_warnings_without_any_price(capsys):
    positions = [{"symbol": "A", "qty": 10, "avg_cost": 0.0}, {"symbol": "B", "qty": 5}]
    portfolio = Portfolio(positions)
    sink = RecordingSink()
    sync_engine(portfolio, sink, cache={"A": frame(close=[0.0])}, seen={"B": NAN})._sync_initial_portfolio()
    assert capsys.readouterr().out.splitlines() == [
        "⚠️ No market prices available for initial sync, using avg_cost",
        "⚠️ No prices available for initial portfolio sync, will sync on first cycle"]
    assert portfolio.revaluations == [] and sink.reports == []


def test_a_failing_publish_keeps_the_revaluation(tmp_path, clock, capsys):
    clock(T0)
    service = service_at(tmp_path / "p.db")
    service.buy("HBL", 100, 95.5)
    sink = RecordingSink(RuntimeError("sink down"))
    engine = sync_engine(service, sink, seen={"HBL": 120.0})

    assert engine._sync_initial_portfolio() is None

    captured = capsys.readouterr()
    assert captured.out.splitlines() == ["⚠️ Failed to sync initial portfolio: sink down"]
    assert captured.err.startswith("Traceback (most recent call last):\n")
    assert "in publish" in captured.err and captured.err.endswith("RuntimeError: sink down\n")
    assert len(sink.reports) == 1
    assert service.get_summary().equity == 990_450.0 + 12_000.0


@pytest.mark.parametrize("make_engine", [
    lambda: sync_engine(Portfolio([{"symbol": "A", "qty": 1, "avg_cost": 1.0}]), RecordingSink(),
                        cache={"A": "not a frame"}),
    lambda: sync_engine(Portfolio([{"symbol": "A", "qty": 1, "avg_cost": object()}]), RecordingSink()),
    lambda: sync_engine(Portfolio([{"symbol": "A", "qty": 1, "avg_cost": 1.0}]), RecordingSink(),
                        seen=["not", "a", "map"]),
], ids=["cache-not-a-frame", "cost-not-a-number", "seen-not-a-map"])
def test_other_failures_are_printed_not_raised(make_engine, capsys):
    make_engine()._sync_initial_portfolio()
    captured = capsys.readouterr()
    (line,) = captured.out.splitlines()
    assert line.startswith("⚠️ Failed to sync initial portfolio: ")
    # The trace ends with the error as the host's traceback module shows it.
    message = line[len("⚠️ Failed to sync initial portfolio: "):]
    assert captured.err.endswith(f"Error: {message}\n")


def test_interruptions_pass():
    sink = RecordingSink(KeyboardInterrupt())
    engine = sync_engine(Portfolio([{"symbol": "A", "qty": 1, "avg_cost": 1.0}]), sink)
    with pytest.raises(KeyboardInterrupt):
        engine._sync_initial_portfolio()


def test_two_runs_publish_two_reports(clock):
    clock(T0)
    sink = RecordingSink()
    engine = sync_engine(Portfolio([{"symbol": "A", "qty": 1, "avg_cost": 1.0}]), sink)
    engine._sync_initial_portfolio()
    engine._sync_initial_portfolio()
    assert [r.status for r in sink.reports] == ["running", "running"]
