"""One polling cycle of TradingEngine (_process_cycle) on real parts: the portfolio service on SQLite,
TickvaneService against the fake market-data API (its `time` replaced, so requests are not spaced), the
market status and the order queue of the fake backend, the paper logger, wallet and sheet files read back.

The pass (gate, window, empty frames, the signal states across cycles, fills sharing the cash, the single
hand-over to the backend, per-symbol failures), then the close (the cycle without prices, fees and slippage,
returns and re-basing, the wallet, the change logs, the sheets, the metrics record and the history entry,
failures after the pass)."""

import csv
import json
import math
import time
from datetime import datetime, timedelta
from zoneinfo import ZoneInfo

import pytest

from qorvex.client import Velquin
from qorvex.data import tickvane_service as tv
from qorvex.data.cache.kv_cache import KvCache
from qorvex.data.feed_mode import TradingMode
from qorvex.trader_core.execution import cycle_engine as ce
from qorvex.trader_core.execution.cycle_engine import EngineConfig, TradingEngine
from qorvex.trader_core.execution.telemetry import CycleReport
from qorvex.trader_core.portfolio.metrics import TradeMetrics
from qorvex.utils.exchange_hours_service import ExchangeHoursService
from sim.backend import open_market_status
from support.fake_market_data import FakeMarketData, Reply
from support.paper_engine import BOT, paper_engine, portfolio_lines, price_lines, system_events
from support.sinks import RecordingSink

PKT = ZoneInfo("Asia/Karachi")
SESSION_START = datetime(2024, 3, 4, 9, 30, tzinfo=PKT)  # a Monday
MARKET_NOW = datetime(2024, 3, 4, 11, 0, tzinfo=PKT)
MINUTE_MS = 60_000
OPEN_MS = int(SESSION_START.timestamp() * 1000)


def end(minutes):
    """The cycle end `minutes` after the session start."""
    return SESSION_START + timedelta(minutes=minutes)


C1, C2, C3, C4 = end(15), end(30), end(45), end(60)


class NoSleep:
    """The service module's `time`: the spacing between requests is not slept."""

    def sleep(self, seconds):
        pass

    def monotonic(self):
        return time.monotonic()


class Signals:
    """A strategy whose signal per symbol the test sets between cycles (HOLD when none)."""

    name = "cycle-probe"

    def __init__(self):
        self.by_symbol = {}

    def generate_signal(self, symbol, df):
        return self.by_symbol.get(symbol, "HOLD")


class Sink(RecordingSink):
    """The telemetry sink: cycle reports, and the intraday rows the loads publish."""

    def __init__(self):
        super().__init__()
        self.intraday = []

    def publish_intraday(self, symbol, rows):
        self.intraday.append((symbol, rows))


class Lines(list):
    def __call__(self, text, exc_info=False):
        self.append(text)


class World:
    def __init__(self, md, backend, tmp_path):
        self.md, self.backend, self.tmp_path = md, backend, tmp_path
        self.strategy = Signals()
        self.sink = Sink()

    def prices(self, symbol, *points):
        """The symbol's one-minute klines of the day: (minute after 09:30, close[, volume]) each."""
        rows = []
        for point in points:
            minute, close, volume = (point + (1000,))[:3]
            rows.append({"timestamp": OPEN_MS + minute * MINUTE_MS, "open": close, "high": close, "low": close,
                         "close": close, "volume": volume})
        self.md.set_data(f"/klines/{symbol}/1m", rows)

    def market(self, can_trade):
        status = open_market_status()
        if not can_trade:
            status.update(is_open=False, can_trade=False, can_paper_trade=False, status="CLS",
                          status_text="Market Closed")
        self.backend.market_status = status

    def engine(self, symbols=("OGDC",), *, backend=True, **config):
        """An engine of the symbols on the fake services, its session started at 09:30. The bias threshold
        is so wide that the strategy's signal alone decides."""
        config.setdefault("bias_threshold_pct", 1e9)
        service = tv.TickvaneService(self.md.url, timeout=2, cache=KvCache(str(self.tmp_path / "cache.db")))
        e = paper_engine(self.tmp_path, service, symbols=symbols, strategy=self.strategy, telemetry=self.sink,
                         **config)
        # The status is asked afresh each time: tests change it between cycles.
        e._exchange_hours_service = ExchangeHoursService(backend_url=self.backend.url, api_token="t",
                                                         cache_ttl_seconds=0)
        e._backend_client = Velquin(bot_id=BOT, api_token="t", backend_url=self.backend.url) if backend else None
        e._session_start = SESSION_START
        return e


@pytest.fixture
def world(monkeypatch, tmp_path, clock, fake_backend):
    monkeypatch.setattr(tv, "time", NoSleep())
    monkeypatch.chdir(tmp_path)  # the paper wallet's folder
    clock(MARKET_NOW)
    with FakeMarketData() as md:
        w = World(md, fake_backend, tmp_path)
        w.market(can_trade=True)
        yield w


@pytest.fixture
def lines(monkeypatch):
    out = Lines()
    monkeypatch.setattr(ce, "log_line", out)
    return out


def run(e, cycle_end, telemetry=True, warm_start=False, **keywords):
    e._process_cycle(cycle_end, telemetry=telemetry, warm_start=warm_start, log_warm=False, **keywords)


def batches(world):
    """The batch summaries of the last published cycle report."""
    return world.sink.reports[-1].batches


def events(e, name):
    return [(x["message"], x["level"], x["context"]) for x in system_events(e) if x["event"] == name]


def orders_posted(world):
    return world.backend.requests_to("/orders", method="POST")


def read_csv(path):
    if not path.exists():
        return []
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


def sheets(e):
    metrics = e.csv_writer.metrics_path
    return (read_csv(metrics), read_csv(e.csv_writer.trades_path),
            read_csv(metrics.parent / (metrics.stem + "_positions.csv")))



# --- the entry and the window -------------------------------------------------------------------------------
def test_live_stream_gate_raises_on_every_call_and_changes_nothing(world, lines):
    e = world.engine()
    e._using_websocket, e._trading_mode = True, TradingMode.LIVE
    del lines[:]
    for _ in range(2):
        with pytest.raises(RuntimeError) as caught:
            run(e, C1)
        assert str(caught.value) == (
            "_process_cycle() should not be called in WebSocket LIVE mode. Strategy execution happens via "
            "_on_websocket_bar_close() callback.")
    assert e._last_cycle_close is None and lines == [] and world.md.requests_to("/klines/OGDC/1m") == []


def test_without_a_session_start_nothing_happens(world, lines):
    e = world.engine()
    e._session_start = None
    run(e, C1)
    assert e._last_cycle_close is None and e.metrics_history == [] and world.sink.reports == []
    assert world.md.requests_to("/klines/OGDC/1m") == []


def test_the_window_starts_at_the_session_start_then_at_the_last_cycle_end(world, lines):
    world.prices("OGDC", (1, 100.0), (20, 101.0))
    e = world.engine()
    run(e, C1)
    assert e._last_cycle_close == C1
    run(e, C2)
    assert e._last_cycle_close == C2
    first, second = (r.batches[0] for r in world.sink.reports)
    assert (first["window_start"], first["window_end"]) == (SESSION_START.isoformat(), C1.isoformat())
    # The batch summary of a symbol with records covers the day so far; the pass's window shows in the
    # error and empty summaries (below).
    assert second["window_end"] == C2.isoformat() and second["last_price"] == 101.0
    assert e._last_seen_price == {"OGDC": 101.0} and e._intraday_cache["OGDC"] is e._session_data["OGDC"]


# --- empty frames and the cycle without prices ----------------------------------------------------------------
@pytest.mark.parametrize("warm_start", [False, True])
def test_empty_frames_before_and_after_the_first_trade(world, lines, warm_start):
    world.prices("OGDC")
    world.prices("HBL")
    world.prices("PPL", (1, 50.0))
    e = world.engine(("OGDC", "HBL", "PPL"))
    e._symbol_first_trade_time["HBL"] = SESSION_START + timedelta(minutes=1)
    e._active_signals["OGDC"] = active = ce.SignalSnapshot(
        symbol="OGDC", side="BUY", strategy_signal="BUY", bias="NEUTRAL", generated_at=C1, signal_price=100.0,
        vwap=100.0, target_qty=10)
    e._last_cycle_close = C2
    del lines[:]
    run(e, C3, warm_start=warm_start)

    (report,) = world.sink.reports
    assert report.batches[:2] == [e._summarize_empty_batch("OGDC", C2, C3), e._summarize_empty_batch("HBL", C2, C3)]
    assert report.batches[0]["status"] == "no_data" and list(report.prices) == ["PPL"]
    assert e._active_signals["OGDC"] is active and active.executed_at is None  # left as it was
    shown = [line for line in lines if "OGDC" in line or "HBL" in line]
    if warm_start:
        assert shown == [] and events(e, "missing_market_data") == []
    else:
        assert shown == ["[OGDC] Waiting for today's first trade...", "No data available for HBL in cycle 10:15 PKT."]
        assert events(e, "missing_market_data") == [
            ("No data available for HBL in cycle 10:15 PKT.", "warning", {"symbol": "HBL", "cycle_end": C3.isoformat()})]
    assert events(e, "price_missing") == [] and e._last_cycle_close == C3


@pytest.mark.parametrize("telemetry", [True, False])
def test_the_cycle_without_prices(world, lines, telemetry):
    world.prices("OGDC")
    e = world.engine(cash=900_000.0, positions={"OGDC": (1000, 100.0)})
    wallet = e.account_manager.account_file
    saved = wallet.read_text() if wallet.exists() else None
    run(e, C1, telemetry=telemetry)
    if telemetry:
        (report,) = world.sink.reports
        assert (report.status, report.equity, report.cash, report.positions_value) == (
            "no_prices", 1_000_000.0, 900_000.0, 100_000.0)
    else:
        assert world.sink.reports == []
    # Valued at the average cost: no unrealised profit.
    assert portfolio_lines(e) == [{"timestamp": C1.isoformat(), "cash": 900_000.0, "positions_value": 100_000.0,
                                   "equity": 1_000_000.0, "realized_pnl": 0.0, "unrealized_pnl": 0.0}]
    assert events(e, "price_missing") == [("No prices available for cycle", "warning", {"cycle_end": C1.isoformat()})]
    assert e.metrics_history == [] and price_lines(e) == []
    assert (wallet.read_text() if wallet.exists() else None) == saved
    assert sheets(e) == ([], [], [])
    assert e._last_cycle_close == C1


# --- the signal states across cycles -------------------------------------------------------------------------
def status_of(world, symbol="OGDC"):
    return [b["signal_status"] for b in batches(world) if b["symbol"] == symbol][0]


def test_refreshed_unchanged_and_dropped(world, lines):
    world.prices("OGDC", (1, 100.0))
    world.strategy.by_symbol["OGDC"] = "BUY"
    e = world.engine(position_notional=10_000.0)
    run(e, C1)
    first = e._active_signals["OGDC"]
    assert status_of(world) == "refreshed" and first.executed_at == C1 and batches(world)[0]["executed_qty"] == 100
    run(e, C2)
    assert status_of(world) == "unchanged" and e._active_signals["OGDC"] is first
    assert batches(world)[0]["note"] == "strategy-driven trade" and batches(world)[0]["executed_qty"] == 0
    world.strategy.by_symbol["OGDC"] = "HOLD"
    run(e, C3)
    assert status_of(world) == "no_signal" and "OGDC" not in e._active_signals
    assert [x[2] for x in events(e, "signal_status")] == [
        {"symbol": "OGDC", "status": "refreshed", "side": "BUY", "qty": 100},
        {"symbol": "OGDC", "status": "unchanged", "side": "BUY", "qty": 100},
        {"symbol": "OGDC", "status": "no_signal", "side": None, "qty": 0}]
    assert [x[0] for x in events(e, "signal_status")][0] == "OGDC signal refreshed"
    assert len(e.portfolio.get_trades(limit=100)) == 1


def test_a_fill_refused_for_cash_stays_pending_and_is_tried_again(world, lines):
    world.prices("OGDC", (1, 100.0))
    world.strategy.by_symbol["OGDC"] = "BUY"
    e = world.engine(cash=50.0, position_notional=10_000.0)
    run(e, C1)
    assert status_of(world) == "refreshed" and batches(world)[0]["note"] == "insufficient_cash"
    world.strategy.by_symbol["OGDC"] = "HOLD"  # no fresh snapshot: the pending one is tried all the same
    run(e, C2)
    assert status_of(world) == "execute_pending" and batches(world)[0]["note"] == "insufficient_cash"
    assert e._active_signals["OGDC"].executed_at is None


def test_a_pending_snapshot_is_filled_at_this_cycles_price_before_a_fresh_one_replaces_it(world, lines):
    world.prices("OGDC", (1, 100.0))
    world.strategy.by_symbol["OGDC"] = "BUY"
    e = world.engine(position_notional=10_000.0)
    run(e, C1, warm_start=True)  # decided, not executed
    pending = e._active_signals["OGDC"]
    assert pending.target_qty == 100 and pending.executed_at is None and batches(world)[0]["note"]

    world.prices("OGDC", (1, 100.0), (20, 125.0))
    run(e, C2)
    fresh = e._active_signals["OGDC"]
    (batch,) = batches(world)
    assert batch["signal_status"] == "execute_pending" and fresh is not pending and fresh.target_qty == 80
    assert pending.executed_at == C2 and pending.signal_price == 125.0 and pending.target_qty == 100
    assert (batch["executed_qty"], batch["execution_price_raw"]) == (100, 125.0)
    run(e, C3)
    (batch,) = batches(world)
    assert batch["signal_status"] == "execute_pending" and batch["executed_qty"] == 80 and fresh.executed_at == C3
    assert [t["quantity"] for t in e.portfolio.get_trades(limit=100)] == [100, 80]


def test_two_buys_share_the_cash_of_the_pass(world, lines):
    world.prices("OGDC", (1, 100.0))
    world.prices("HBL", (1, 100.0))
    world.strategy.by_symbol.update(OGDC="BUY", HBL="BUY")
    e = world.engine(("OGDC", "HBL"), cash=15_000.0, position_notional=10_000.0, commission_pct_notional=0.0)
    run(e, C1)
    ogdc, hbl = batches(world)
    assert (ogdc["executed_qty"], hbl["executed_qty"]) == (100, 50)
    assert e.portfolio.get_summary().cash == 0.0
    report = world.sink.reports[-1]
    assert [t["symbol"] for t in report.trades] == ["OGDC", "HBL"]


def test_without_telemetry_fills_happen_but_nothing_is_written_or_published(world, lines):
    world.prices("OGDC", (1, 100.0))
    world.strategy.by_symbol["OGDC"] = "BUY"
    e = world.engine(position_notional=10_000.0)
    wallet = e.account_manager.account_file
    saved = wallet.read_text() if wallet.exists() else None
    del lines[:]
    run(e, C1, telemetry=False)
    assert e.portfolio.get_summary().positions[0]["qty"] == 100
    assert world.sink.reports == [] and world.sink.intraday == [] and sheets(e) == ([], [], [])
    assert (wallet.read_text() if wallet.exists() else None) == saved
    assert len(e.metrics_history) == 1 and "equity" in e.metrics_history[0]
    assert len(price_lines(e)) == 1 and len(portfolio_lines(e)) == 1
    assert not any("Publishing" in line for line in lines) and e._last_cycle_close == C1


# --- the hand-over to the backend ---------------------------------------------------------------------------
def test_a_decision_is_handed_over_once_and_not_filled_when_trading_opens(world, lines):
    world.prices("OGDC", (1, 100.0))
    world.strategy.by_symbol["OGDC"] = "BUY"
    world.market(can_trade=False)
    e = world.engine(position_notional=10_000.0)
    del lines[:]
    run(e, C1)
    snapshot = e._active_signals["OGDC"]
    (batch,) = batches(world)
    assert (batch["signal_status"], batch["note"], batch["execution_side"], batch["executed_qty"],
            batch["execution_price"]) == ("refreshed", "queued_to_backend", "BUY", 0, None)
    assert "[fills-bot] ✓ Order queued to backend: OGDC BUY x 100" in lines
    assert events(e, "signal_stored") == [
        ("OGDC BUY signal queued to backend for next market open", "info", {"symbol": "OGDC", "side": "BUY", "qty": 100})]
    for cycle_end in (C2, C3):
        run(e, cycle_end)
        assert status_of(world) == "unchanged"
    world.market(can_trade=True)
    run(e, C4)
    assert status_of(world) == "unchanged" and e.portfolio.get_trades(limit=100) == []
    (order,) = world.backend.orders
    assert (order["symbol"], order["side"], order["quantity"], order["order_type"], order["bot_id"]) == (
        "OGDC", "BUY", 100, "MARKET", BOT)
    assert e._active_signals["OGDC"] is snapshot and snapshot.executed_at is None
    assert len(events(e, "signal_stored")) == 1


def test_a_differing_fresh_decision_is_handed_over_in_its_turn(world, lines):
    world.prices("OGDC", (1, 100.0))
    world.strategy.by_symbol["OGDC"] = "BUY"
    world.market(can_trade=False)
    e = world.engine(position_notional=10_000.0)
    run(e, C1)
    world.prices("OGDC", (1, 100.0), (20, 125.0))
    run(e, C2)
    assert status_of(world) == "refreshed" and [o["quantity"] for o in world.backend.orders] == [100, 80]


def test_a_failed_hand_over_is_tried_again(world, lines):
    world.prices("OGDC", (1, 100.0))
    world.strategy.by_symbol["OGDC"] = "BUY"
    world.market(can_trade=False)
    world.backend.on("/orders", lambda request: Reply(status=500, json={"detail": "down"}), None, method="POST")
    e = world.engine(position_notional=10_000.0)
    run(e, C1)
    assert batches(world)[0]["note"] == "order_store_failed"
    assert any(line.startswith("[fills-bot] ❌ FAILED to queue order to backend: 500 Server Error") for line in lines)
    run(e, C2)
    assert status_of(world) == "execute_pending" and batches(world)[0]["note"] == "queued_to_backend"
    run(e, C3)
    assert status_of(world) == "unchanged"
    assert len(orders_posted(world)) == 2 and len(world.backend.orders) == 1


def test_without_a_backend_client_the_decision_stays_pending(world, lines):
    world.prices("OGDC", (1, 100.0))
    world.strategy.by_symbol["OGDC"] = "BUY"
    world.market(can_trade=False)
    e = world.engine(backend=False, position_notional=10_000.0)
    del lines[:]
    run(e, C1)
    run(e, C2)
    assert status_of(world) == "execute_pending" and batches(world)[0]["note"] == "no_backend_client"
    assert lines.count("[fills-bot] ⚠️ No backend client configured - cannot queue order") == 2
    world.market(can_trade=True)
    run(e, C3)
    assert status_of(world) == "execute_pending" and batches(world)[0]["executed_qty"] == 100


@pytest.mark.parametrize("held, allow_short, queued, note", [
    (30, False, 30, "queued_to_backend"),      # the smaller of the target and the holding
    (500, False, 100, "queued_to_backend"),
    (0, False, None, "no_position_to_sell"),
    (0, True, 100, "queued_to_backend"),
])
def test_a_sale_is_handed_over_for_what_the_pass_holds(world, lines, held, allow_short, queued, note):
    world.prices("OGDC", (1, 100.0))
    world.strategy.by_symbol["OGDC"] = "SELL"
    world.market(can_trade=False)
    e = world.engine(position_notional=10_000.0, allow_short=allow_short,
                     positions={"OGDC": (held, 100.0)} if held else None)
    del lines[:]
    run(e, C1)
    assert batches(world)[0]["note"] == note
    if queued is None:
        assert orders_posted(world) == [] and events(e, "signal_stored") == []
        assert e._active_signals["OGDC"].executed_at is None
    else:
        assert [o["quantity"] for o in world.backend.orders] == [queued]
        assert f"[fills-bot] ✓ Order queued to backend: OGDC SELL x {queued}" in lines
        assert events(e, "signal_stored")[0][2]["qty"] == queued


# --- failures of one symbol ------------------------------------------------------------------------------------
def error_batch(symbol, start, cycle_end, note):
    return {"symbol": symbol, "window_start": start.isoformat(), "window_end": cycle_end.isoformat(),
            "status": "error", "note": note, "bias": "NEUTRAL", "delta_pct": 0.0, "total_volume": 0.0, "trades": 0,
            "vwap": None, "strategy_signal": "HOLD", "execution_side": "HOLD", "executed_qty": 0,
            "execution_price": None, "last_price": None}


def test_a_load_that_raises_fails_that_symbol_only(world, lines):
    world.prices("OGDC", (1, 100.0))
    world.prices("HBL", (1, 50.0))
    e = world.engine(("HBL", "OGDC"))
    real = e._load_symbol_history

    def load(symbol, **keywords):
        if symbol == "HBL":
            raise KeyError("HBL")
        return real(symbol, **keywords)

    e._load_symbol_history = load
    run(e, C1)
    hbl, ogdc = batches(world)
    assert hbl == error_batch("HBL", SESSION_START, C1, "'HBL'")
    assert ogdc["status"] == "ok" and world.sink.reports[-1].prices == {"OGDC": 100.0}
    assert "Error processing HBL in cycle 2024-03-04 09:45:00+05:00: 'HBL'. Continuing..." in lines
    assert all(x["event"] != "error" for x in system_events(e))


def test_a_trade_line_that_raises_leaves_the_summary_and_the_error_summary(world, lines):
    world.prices("OGDC", (1, 100.0))
    world.prices("HBL", (1, 50.0))
    world.strategy.by_symbol.update(OGDC="BUY", HBL="BUY")
    e = world.engine(("OGDC", "HBL"), position_notional=10_000.0)

    def log_trade(**line):
        if line["symbol"] == "OGDC":
            raise OSError("disk full")

    e._paper_logger.log_trade = log_trade
    run(e, C1)
    summary, failed, hbl = batches(world)
    assert summary["symbol"] == "OGDC" and summary["signal_status"] == "refreshed"
    assert failed == error_batch("OGDC", SESSION_START, C1, "disk full")
    assert hbl["executed_qty"] == 200
    assert "Error processing OGDC in cycle 2024-03-04 09:45:00+05:00: disk full. Continuing..." in lines
    # The fill was recorded before the line failed; its price counts and its cash was spent in the pass.
    assert [t["symbol"] for t in e.portfolio.get_trades(limit=100)] == ["OGDC", "HBL"]
    assert world.sink.reports[-1].prices == {"OGDC": 100.0, "HBL": 50.0}
    assert [t["symbol"] for t in world.sink.reports[-1].trades] == ["HBL"]


@pytest.mark.parametrize("price, shown", [(0.0, "0.0"), (-2.5, "-2.5")])
def test_an_invalid_last_price_fails_the_symbol(world, lines, price, shown):
    world.prices("OGDC", (1, 100.0), (5, price))
    world.prices("HBL", (1, 50.0))
    e = world.engine(("OGDC", "HBL"))
    e._last_seen_price["OGDC"] = 99.0
    run(e, C1)
    failed, hbl = batches(world)
    assert failed == error_batch("OGDC", SESSION_START, C1, f"Invalid last price for OGDC: {shown}")
    assert world.sink.reports[-1].prices == {"HBL": 50.0} and e._last_seen_price == {"OGDC": 99.0, "HBL": 50.0}


# --- revaluation, metrics and the wallet -------------------------------------------------------------------
def test_fees_and_the_quantity_weighted_slippage(world, lines, monkeypatch):
    world.prices("OGDC", (1, 300.0))
    world.prices("HBL", (1, 100.0))
    world.strategy.by_symbol.update(OGDC="BUY", HBL="BUY")
    e = world.engine(("OGDC", "HBL"), position_notional=30_000.0)
    bps = {"OGDC": 4.0, "HBL": 8.0}

    def execute(snapshot, *rest):
        e.config.slippage_bps = bps[snapshot.symbol]
        return TradingEngine._execute_signal(e, snapshot, *rest)

    e._execute_signal = execute
    run(e, C1)
    ogdc, hbl = batches(world)
    assert (ogdc["executed_qty"], hbl["executed_qty"]) == (100, 300)
    metrics = e.metrics_history[-1]
    assert metrics["avg_slippage_bps"] == 7.0
    assert metrics["total_fees"] == 0.0 + ogdc["commission"] + hbl["commission"]
    report = world.sink.reports[-1]
    assert (report.total_fees, report.avg_slippage_bps) == (metrics["total_fees"], 7.0)


def test_no_fills_give_zero_fees_and_slippage(world, lines):
    world.prices("OGDC", (1, 100.0))
    e = world.engine()
    run(e, C1)
    metrics = e.metrics_history[-1]
    assert (metrics["total_fees"], metrics["avg_slippage_bps"]) == (0.0, 0.0)
    assert sheets(e)[1] == []


@pytest.mark.parametrize("price, session_start_equity, expected", [
    (112.345678, None, 1.23),     # equity 1,012,345.678 against 1,000,000.0
    (90.0, None, -1.0),
    (112.345678, 0.0, 0.0),       # a zero baseline: the equity itself
])
def test_session_and_cumulative_returns(world, lines, price, session_start_equity, expected):
    world.prices("OGDC", (1, price))
    e = world.engine(cash=900_000.0, positions={"OGDC": (1000, 100.0)})
    assert e._session_start_equity == e._initial_equity == 1_000_000.0
    if session_start_equity is not None:
        e._session_start_equity = session_start_equity
    run(e, C1)
    metrics = e.metrics_history[-1]
    assert metrics["session_return_pct"] == expected
    equity = 900_000.0 + 1000 * price
    assert metrics["equity"] == equity
    assert metrics["cumulative_return_pct"] == round((equity - 1_000_000.0) / 1_000_000.0 * 100, 2)


def test_absent_baselines_are_taken_from_the_starting_cash(world, lines):
    world.prices("OGDC", (1, 100.0))
    e = world.engine(cash=500_000.0)
    e._initial_equity = e._session_start_equity = None
    run(e, C1)
    assert e._initial_equity == e._session_start_equity == 500_000.0


def test_re_basing_shows_session_figures_while_the_sheet_keeps_the_raw_ones(world, lines):
    world.prices("OGDC", (1, 114.0))
    e = world.engine(cash=900_000.0, positions={"OGDC": (1000, 100.0)})
    e.portfolio.record_trade(ts=C1, symbol="OGDC", side="SELL", quantity=500, price=114.0)  # realises 7,000
    e._metrics_baseline.update(realized_pnl=2_000.0, unrealized_pnl=1_000.0)
    run(e, C1)
    metrics = e.metrics_history[-1]
    assert (metrics["realized_pnl"], metrics["unrealized_pnl"]) == (5_000.0, 6_000.0)
    (line,) = portfolio_lines(e)
    assert (line["realized_pnl"], line["unrealized_pnl"]) == (5_000.0, 6_000.0)
    assert e.portfolio.get_summary().realized_pnl == 7_000.0
    (row,), _, _ = sheets(e)
    assert (row["realized_pnl"], row["unrealized_pnl"]) == ("7000.0", "7000.0")
    e.config.reset_session_metrics_on_warm_start = False
    run(e, C2)
    assert (e.metrics_history[-1]["realized_pnl"], e.metrics_history[-1]["unrealized_pnl"]) == (7_000.0, 7_000.0)


def test_the_saved_wallet_is_restored_by_a_new_engine(world, lines):
    world.prices("OGDC", (1, 100.0))
    world.strategy.by_symbol["OGDC"] = "BUY"
    e = world.engine(position_notional=10_000.0)
    run(e, C1)
    with open(e.account_manager.account_file, encoding="utf-8") as f:
        saved = json.load(f)
    (position,) = e.portfolio.get_summary().positions
    assert saved["positions"] == {"OGDC": {"qty": 100, "avg_cost": position["avg_cost"]}}
    assert saved["cash"] == e.portfolio.get_summary().cash and saved["equity"] == e.metrics_history[-1]["equity"]

    again = TradingEngine(["OGDC"], Signals(), data_service=e.service, bot_id=BOT, telemetry=Sink(),
                          config=EngineConfig(log_dir=world.tmp_path / "logs2"))
    (restored,) = again.portfolio.get_summary().positions
    assert (restored["symbol"], restored["qty"], restored["avg_cost"]) == ("OGDC", 100, position["avg_cost"])


def test_a_warm_start_cycle_saves_no_wallet(world, lines):
    world.prices("OGDC", (1, 100.0))
    e = world.engine()
    wallet = e.account_manager.account_file
    saved = wallet.read_text() if wallet.exists() else None
    run(e, C1, warm_start=True)
    assert (wallet.read_text() if wallet.exists() else None) == saved and len(e.metrics_history) == 1


def test_a_metrics_error_leaves_the_window_where_it_was(world, lines, monkeypatch):
    world.prices("OGDC", (1, 100.0))
    world.prices("HBL")
    e = world.engine(("OGDC", "HBL"))
    run(e, C1)
    real = ce.compute_portfolio_metrics

    def broken(*args, **keywords):
        raise ArithmeticError("metrics down")

    monkeypatch.setattr(ce, "compute_portfolio_metrics", broken)
    with pytest.raises(ArithmeticError, match="metrics down"):
        run(e, C2)
    assert e._last_cycle_close == C1 and len(e.metrics_history) == 1
    monkeypatch.setattr(ce, "compute_portfolio_metrics", real)
    run(e, C3)
    assert batches(world)[1]["window_start"] == C1.isoformat() and e._last_cycle_close == C3


# --- change logs ------------------------------------------------------------------------------------------------
def resize(e):
    e.portfolio.record_trade(ts=C1, symbol="OGDC", side="BUY", quantity=10, price=100.0)


def zero_logged_price(e):
    e._last_logged_price["OGDC"] = 0.0


EXACT = {"price_log_threshold_pct": 25.0, "unrealized_log_threshold": 250.0}

# name -> (engine options, held quantity at 100.0, first price, second price, change between, line due)
CHANGE_LOG_CASES = {
    "default thresholds, 0.2 percent flat": ({}, 0, 100.0, 100.2, None, False),
    "price change below the threshold": (EXACT, 0, 100.0, 124.0, None, False),
    "price change equal to the threshold": (EXACT, 0, 100.0, 125.0, None, True),
    "unrealised change equal to the threshold": (EXACT, 100, 100.0, 102.5, None, True),
    "unrealised change below the threshold": (EXACT, 100, 100.0, 102.4, None, False),
    "position resized, price still": (EXACT, 100, 100.0, 100.0, resize, True),
    "last logged price 0": (EXACT, 0, 100.0, 100.0, zero_logged_price, True),
}


@pytest.mark.parametrize("name", CHANGE_LOG_CASES)
def test_price_line_thresholds(world, lines, name):
    options, held, first, second, change, due = CHANGE_LOG_CASES[name]
    world.prices("OGDC", (1, first))
    e = world.engine(positions={"OGDC": (held, 100.0)} if held else None, **options)
    run(e, C1)
    (line,) = price_lines(e)  # the first cycle always writes one
    assert (line["old_price"], line["new_price"], line["position_qty"]) == (None, first, held)
    if change:
        change(e)
    world.prices("OGDC", (1, first), (20, second))
    run(e, C2)
    written = price_lines(e)[1:]
    assert len(written) == (1 if due else 0)
    if due:
        qty = held + (10 if change is resize else 0)
        (line,) = written
        assert line == {"timestamp": C2.isoformat(), "symbol": "OGDC", "old_price": first, "new_price": second,
                        "position_qty": qty, "unrealized_pnl": (second - 100.0) * qty if qty else 0.0,
                        "equity": e.metrics_history[-1]["equity"]}
        assert (e._last_logged_price["OGDC"], e._last_logged_qty["OGDC"]) == (second, qty)
    else:
        assert e._last_logged_price["OGDC"] == first
    assert e._last_seen_price["OGDC"] == second and len(portfolio_lines(e)) == 2


def test_a_slow_drift_is_measured_from_the_last_line(world, lines):
    world.prices("OGDC", (1, 100.0))
    e = world.engine(**EXACT)
    for cycle_end, minute, price in [(C1, 1, 100.0), (C2, 20, 112.0), (C3, 35, 125.0)]:
        world.prices("OGDC", (minute, price))
        run(e, cycle_end)
    # 12 percent, then 25 percent since the last line (11.6 percent since the last cycle).
    assert [(x["old_price"], x["new_price"]) for x in price_lines(e)] == [(None, 100.0), (112.0, 125.0)]


def test_without_a_paper_logger_nothing_is_logged_and_the_sheets_are_written(world, lines):
    world.prices("OGDC", (1, 100.0))
    e = world.engine()
    logger, e._paper_logger = e._paper_logger, None
    run(e, C1)
    assert not (logger.log_dir / "prices.jsonl").exists() and not (logger.log_dir / "portfolio.jsonl").exists()
    assert e._last_logged_price == e._last_logged_qty == e._last_logged_unrealized == {}
    assert len(sheets(e)[0]) == 1 and len(world.sink.reports) == 1


# --- sheets, the metrics record, the history entry -------------------------------------------------------------
def test_sheet_rows_of_a_cycle_with_three_fills_and_of_one_without(world, lines):
    for symbol, price in [("OGDC", 100.0), ("HBL", 50.0), ("PPL", 40.0)]:
        world.prices(symbol, (1, price))
        world.strategy.by_symbol[symbol] = "BUY"
    e = world.engine(("OGDC", "HBL", "PPL"), position_notional=10_000.0, slippage_bps=10.0)
    run(e, C1)
    run(e, C2)  # unchanged: no fill
    metrics_rows, trade_rows, position_rows = sheets(e)
    assert [r["timestamp"] for r in metrics_rows] == [C1.isoformat(), C2.isoformat()]
    first = metrics_rows[0]
    assert len(trade_rows) == 3 and {(r["cash_after"], r["equity_after"]) for r in trade_rows} == {
        (first["cash"], first["equity"])}
    trades = world.sink.reports[0].trades
    assert [(r["timestamp"], r["symbol"], r["side"], r["quantity"], r["price"], r["slippage_value"])
            for r in trade_rows] == [
        (C1.isoformat(), t["symbol"], "BUY", str(t["quantity"]), repr(t["price_executed"]), repr(t["slippage_value"]))
        for t in trades]
    assert [(r["timestamp"], r["symbol"]) for r in position_rows] == [
        (c.isoformat(), s) for c in (C1, C2) for s in ("OGDC", "HBL", "PPL")]
    assert json.loads(first["positions_snapshot"]) == world.sink.reports[0].positions
    assert first["sharpe_ratio"] == "" and float(first["equity"]) == e.metrics_history[0]["equity"]


def with_record(record=None, **figures):
    """compute_portfolio_metrics with its `metrics` entry replaced and further figures added."""
    real = ce.compute_portfolio_metrics

    def compute(*args, **keywords):
        result = real(*args, **keywords)
        result["metrics"] = record
        result.update(figures)
        return result
    return compute


def test_a_given_record_is_used_as_it_is(world, lines, monkeypatch):
    record = TradeMetrics(total_return_pct=1.5, sharpe_ratio=0.0, sharpe_ratio_available=True, sortino_ratio=2.0,
                          session_sharpe_ratio=0.75, session_sharpe_ratio_available=True, win_loss_ratio=3.0)
    monkeypatch.setattr(ce, "compute_portfolio_metrics", with_record(record))
    world.prices("OGDC", (1, 100.0))
    e = world.engine()
    run(e, C1)
    (row,), _, _ = sheets(e)
    assert (row["total_return_pct"], row["sharpe_ratio"], row["sortino_ratio"], row["session_sharpe_ratio"],
            row["win_loss_ratio"]) == ("1.5", "0.0", "", "0.75", "")
    assert e.metrics_history[-1]["session_sharpe_ratio"] == 0.75
    assert world.sink.reports[-1].metrics is record


def test_a_record_is_built_from_the_map_when_there_is_none(world, lines, monkeypatch):
    monkeypatch.setattr(ce, "compute_portfolio_metrics", with_record(
        None, total_return_pct="2.5", sharpe_ratio=0.0, sortino_ratio=1.5, win_loss_ratio=0, volatility_pct=4.0,
        session_sharpe_ratio=0.0))
    world.prices("OGDC", (1, 100.0))
    e = world.engine()
    reports = []  # the console report reads a record under `metrics`: the map carries none here
    e._log_metrics = lambda payload, cycle_end, warm_start, recent_trades: reports.append(payload)
    run(e, C1)
    (row,), _, _ = sheets(e)
    assert reports[0]["metrics"] is e.metrics_history[-1]
    assert (row["total_return_pct"], row["sharpe_ratio"], row["sortino_ratio"], row["win_loss_ratio"],
            row["volatility_pct"], row["session_sharpe_ratio"]) == ("2.5", "", "1.5", "", "4.0", "")
    metrics = e.metrics_history[-1]
    assert metrics["session_sharpe_ratio"] is None and metrics["metrics"] is None  # the record is not kept
    assert row["session_return_pct"] == repr(metrics["session_return_pct"])


def test_a_figure_that_is_no_number_ends_the_call(world, lines, monkeypatch):
    monkeypatch.setattr(ce, "compute_portfolio_metrics", with_record(None, sharpe_ratio="n/a"))
    world.prices("OGDC", (1, 100.0))
    e = world.engine()
    with pytest.raises(ValueError):
        run(e, C1)
    assert e._last_cycle_close == SESSION_START and world.sink.reports == []


def test_the_history_entry_is_the_published_map(world, lines):
    world.prices("OGDC", (1, 100.0))
    world.strategy.by_symbol["OGDC"] = "BUY"
    e = world.engine(position_notional=10_000.0)
    run(e, C1)
    (entry,) = e.metrics_history
    for key in ("total_fees", "avg_slippage_bps", "session_return_pct", "cumulative_return_pct", "realized_pnl",
                "unrealized_pnl", "equity", "cash", "positions_value", "session_sharpe_ratio", "positions"):
        assert key in entry, key
    report = world.sink.reports[-1]
    assert type(report) is CycleReport and report.status == "ok"
    assert report.metrics is entry["metrics"] and report.positions is entry["positions"]
    assert (report.equity, report.cash, report.positions_value) == (entry["equity"], entry["cash"],
                                                                     entry["positions_value"])
    assert entry["positions"][0]["symbol"] == "OGDC" and report.batches[0]["executed_qty"] == 100


def test_a_sheet_error_leaves_the_close_where_it_was(world, lines, monkeypatch):
    world.prices("OGDC", (1, 100.0))
    e = world.engine(**EXACT)
    run(e, C1)
    writer = type(e.csv_writer)

    def fail(self, **row):
        raise OSError("sheet locked")

    monkeypatch.setattr(writer, "write_metrics", fail)
    world.prices("OGDC", (1, 100.0), (20, 130.0))
    with pytest.raises(OSError, match="sheet locked"):
        run(e, C2)
    assert e._last_cycle_close == C1 and len(world.sink.reports) == 1
    # What came before the sheet stays: the price line, the logged state and the history entry.
    assert [x["new_price"] for x in price_lines(e)] == [100.0, 130.0] and e._last_logged_price["OGDC"] == 130.0
    assert len(e.metrics_history) == 2 and e.metrics_history[-1]["equity"] == e.metrics_history[0]["equity"]
