"""The paper fill of a pending decision (_execute_signal) and the trade record (_serialize_trade).

Fills run on engines built by their constructor (support/paper_engine.py): the portfolio stand-in
on a real SQLite file, the paper logger's files read back. Money is checked against the plain
Python of the rule, bit for bit."""

from datetime import datetime, timedelta, timezone
from types import SimpleNamespace
from zoneinfo import ZoneInfo

import numpy as np
import pandas as pd
import pytest

from qorvex.trader_core.execution.cycle_engine import SignalSnapshot, TradingEngine
from support.paper_engine import BOT, fill_money, paper_engine, same_float, system_events, trade_lines

PKT = ZoneInfo("Asia/Karachi")
UTC = timezone.utc
CYCLE_END = datetime(2024, 3, 4, 11, 0, tzinfo=PKT)
SEEN = {"OGDC": 97.0, "HBL": 51.5}

RESULT_KEYS = ["summary", "trade", "commission", "slippage_bps"]
RECORD_KEYS = ["id", "timestamp", "symbol", "side", "quantity", "price", "cost", "pnl_realized", "commission",
               "slippage_bps", "source", "strategy_name", "execution_type", "bias", "strategy_signal", "vwap",
               "volume", "window_end", "slippage_value", "price_raw", "price_executed"]
LINE_KEYS = ["timestamp", "symbol", "side", "quantity", "price", "cost", "commission", "cash_before", "cash_after",
             "position_before", "position_after", "realized_pnl", "equity_after", "unrealized_after", "slippage_value"]
FILL_KEYS = ["executed_qty", "execution_price", "execution_price_raw", "slippage_bps", "slippage_value", "commission",
             "realized_pnl"]


@pytest.fixture
def scratch(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def snapshot(side="BUY", price=100.0, target=100, symbol="OGDC"):
    return SignalSnapshot(symbol=symbol, side=side, strategy_signal="BUY", bias="SELL",
                          generated_at=CYCLE_END - timedelta(minutes=15), signal_price=price, vwap=99.25,
                          target_qty=target, batch_label="10:45-11:00")


def batch(symbol="OGDC"):
    return {"symbol": symbol, "status": "ok", "total_volume": 12_500.0, "window_end": CYCLE_END}


def stored_trades(engine):
    return engine.portfolio.get_trades(limit=None)


# --- the worked cases --------------------------------------------------------------------------------------
# id: (config and portfolio, snapshot (side, price, target), positions map, cash box or None for the portfolio's
#      cash) -> the filled quantity
FILL_CASES = {
    "default-buy": ({}, ("BUY", 100.0, 100), {}, None, 100),
    "slippage-buy": ({"slippage_bps": 10.0}, ("BUY", 100.0, 100), {}, None, 100),
    "slippage-sell": ({"slippage_bps": 10.0, "positions": {"OGDC": (100, 95.0)}}, ("SELL", 100.0, 100),
                      {"OGDC": 100}, None, 100),
    "sale-without-slippage": ({"positions": {"OGDC": (100, 95.0)}}, ("SELL", 100.0, 100), {"OGDC": 100}, None, 100),
    "odd-figures": ({"slippage_bps": 7.5, "commission_per_share": 0.03, "commission_pct_notional": 0.0011},
                    ("BUY", 123.47, 37), {"OGDC": 5}, None, 37),
    "target-0": ({}, ("BUY", 100.0, 0), {}, None, 1),
    "target-1": ({}, ("BUY", 100.0, 1), {}, None, 1),
    "capped-by-cash": ({}, ("BUY", 100.0, 100), {}, 5000.0, 49),
    "lots": ({"min_lot": 100}, ("BUY", 100.0, 250), {}, 1_000_000.0, 200),
    "one-lot-over-the-cash": ({"min_lot": 100}, ("BUY", 100.0, 250), {}, 5000.0, 100),
    "sell-capped-by-holding": ({"min_lot": 100, "positions": {"OGDC": (30, 95.0)}}, ("SELL", 100.0, 100),
                               {"OGDC": 30}, None, 30),
    "short-sale": ({"allow_short": True}, ("SELL", 100.0, 100), {}, None, 100),
    "short-capped-by-holding": ({"allow_short": True, "positions": {"OGDC": (30, 95.0)}}, ("SELL", 100.0, 100),
                                {"OGDC": 30}, None, 30),
    "short-below-zero": ({"allow_short": True}, ("SELL", 100.0, 20), {"OGDC": -5}, None, 20),
}


@pytest.mark.parametrize("setup, order, held, box, filled", FILL_CASES.values(), ids=FILL_CASES)
def test_worked_fills(scratch, setup, order, held, box, filled):
    setup = dict(setup)
    positions = setup.pop("positions", {"HBL": (10, 48.0)})
    engine = paper_engine(scratch, positions=positions, **setup)
    engine._last_seen_price.update(SEEN)
    side, price, target = order
    snap, summary = snapshot(side, price, target), batch()
    cash = engine.portfolio.get_summary().cash if box is None else box
    cash_box, positions_map = {"value": cash}, dict(held)

    result = engine._execute_signal(snap, summary, CYCLE_END, positions_map, cash_box)

    rates = {k: setup[k] for k in ("slippage_bps", "commission_per_share", "commission_pct_notional") if k in setup}
    money = fill_money(price, filled, side, **rates)
    assert list(result) == RESULT_KEYS and result["summary"] is summary
    assert same_float(result["commission"], money["commission"]) and same_float(result["slippage_bps"],
                                                                                 money["applied"])
    # the batch summary
    assert list(summary)[4:] == ["execution_side", "requested_qty"] + FILL_KEYS
    assert summary["execution_side"] == side and summary["requested_qty"] == max(target, 1)
    stored = stored_trades(engine)[-1]
    assert [summary[k] for k in FILL_KEYS] == [filled, money["executed"], price, money["applied"],
                                               money["slippage_value"], money["commission"], stored["pnl_realized"]]
    assert same_float(summary["slippage_bps"], money["applied"]) and type(summary["realized_pnl"]) is float
    # the portfolio, the run's maps and the snapshot
    assert (stored["side"], stored["quantity"], stored["price"], stored["fees"]) == (
        side, filled, money["executed"], money["commission"])
    before = held.get("OGDC", 0)
    assert positions_map["OGDC"] == (before + filled if side == "BUY" else before - filled)
    left = cash - money["cost"] - money["commission"] if side == "BUY" else cash + money["cost"] - money["commission"]
    assert same_float(cash_box["value"], max(0.0, left) if side == "BUY" else left)
    assert snap.executed_at is CYCLE_END
    assert engine._last_seen_price == SEEN
    # the trade record
    record = result["trade"]
    assert list(record) == RECORD_KEYS
    assert record == {
        "id": stored["id"], "timestamp": CYCLE_END.astimezone(UTC).isoformat(), "symbol": "OGDC", "side": side,
        "quantity": filled, "price": money["executed"], "cost": stored["cost"], "pnl_realized": stored["pnl_realized"],
        "commission": money["commission"], "slippage_bps": money["applied"], "source": BOT, "strategy_name": "probe",
        "execution_type": "average_cost", "bias": "SELL", "strategy_signal": "BUY", "vwap": 99.25, "volume": 12_500.0,
        "window_end": CYCLE_END, "slippage_value": money["slippage_value"], "price_raw": price,
        "price_executed": money["executed"]}
    assert type(record["quantity"]) is int
    # the trade line
    after = engine.portfolio.get_summary()
    _, value, unrealized = engine._build_positions_snapshot(after.positions, {**SEEN, "OGDC": money["executed"]})
    (line,) = trade_lines(engine)
    assert line == {
        "timestamp": CYCLE_END.isoformat(), "symbol": "OGDC", "side": side, "quantity": filled,
        "price": money["executed"], "cost": money["cost"], "commission": money["commission"], "cash_before": cash,
        "cash_after": cash_box["value"], "position_before": before, "position_after": positions_map["OGDC"],
        "realized_pnl": stored["pnl_realized"], "equity_after": after.cash + value, "unrealized_after": unrealized,
        "slippage_value": money["slippage_value"]}
    assert list(line) == LINE_KEYS


def test_the_figures_of_the_worked_values(scratch):
    engine = paper_engine(scratch, slippage_bps=10.0, positions={"OGDC": (100, 95.0)})
    buy = engine._execute_signal(snapshot("BUY", 100.0, 100), batch(), CYCLE_END, {}, {"value": 50_000.0})
    sell = engine._execute_signal(snapshot("SELL", 100.0, 100), batch(), CYCLE_END, {"OGDC": 200}, {"value": 0.0})
    assert buy["summary"]["execution_price"] == pytest.approx(100.1) and buy["slippage_bps"] == 10.0
    assert sell["summary"]["execution_price"] == pytest.approx(99.9) and sell["slippage_bps"] == -10.0
    assert buy["summary"]["slippage_value"] == pytest.approx(0.1) == sell["summary"]["slippage_value"]
    plain = paper_engine(scratch / "plain")
    result = plain._execute_signal(snapshot("BUY", 100.0, 100), batch(), CYCLE_END, {}, {"value": 1e6})
    assert (result["trade"]["cost"], result["commission"]) == (10_000.0, 15.0)


DECLINES = {
    "hold": ({}, "HOLD", {}, 1e6, "HOLD", "no_signal"),
    "empty-side": ({}, "", {}, 1e6, "HOLD", "no_signal"),
    "no-side": ({}, None, {}, 1e6, "HOLD", "no_signal"),
    "lower-case-buy": ({}, "buy", {}, 1e6, "buy", "no_signal"),
    "no-cash": ({}, "BUY", {}, 50.0, "BUY", "insufficient_cash"),
    "cash-box-missing": ({}, "BUY", {}, None, "BUY", "insufficient_cash"),
    "nothing-to-sell": ({}, "SELL", {}, 1e6, "SELL", "no_position_to_sell"),
    "short-held-no-short-selling": ({}, "SELL", {"OGDC": -5}, 1e6, "SELL", "no_position_to_sell"),
}


@pytest.mark.parametrize("config, side, held, box, shown, note", DECLINES.values(), ids=DECLINES)
def test_declined_fills_change_only_the_summary(scratch, config, side, held, box, shown, note):
    engine = paper_engine(scratch, **config)
    trades = stored_trades(engine)
    if note == "no_signal":
        engine.portfolio = None  # the portfolio is not asked at all
    snap, summary = snapshot(side, 100.0, 0), batch()
    cash_box = {} if box is None else {"value": box}
    boxes = (dict(cash_box), dict(held))

    result = engine._execute_signal(snap, summary, CYCLE_END, held, cash_box)

    assert result == {"summary": summary, "trade": None, "commission": 0.0, "slippage_bps": 0.0}
    assert list(result) == RESULT_KEYS and result["summary"] is summary
    extra = ["execution_side", "note"] if note == "no_signal" else ["execution_side", "requested_qty", "note"]
    assert list(summary)[4:] == extra
    assert (summary["execution_side"], summary["note"], summary.get("requested_qty")) == (
        shown, note, None if note == "no_signal" else 1)
    assert (cash_box, held) == boxes and snap.executed_at is None
    if engine.portfolio is not None:
        assert stored_trades(engine) == trades
    assert trade_lines(engine) == [] and system_events(engine) == []


def test_two_buys_share_the_cash_box(scratch):
    engine = paper_engine(scratch)
    cash_box, held = {"value": 15_000.0}, {}
    first = engine._execute_signal(snapshot("BUY", 100.0, 100), batch(), CYCLE_END, held, cash_box)
    second = engine._execute_signal(snapshot("BUY", 100.0, 100, "HBL"), batch("HBL"), CYCLE_END, held, cash_box)
    assert first["summary"]["executed_qty"] == 100
    # 4985.0 left pays for 49 shares at 100 with the commission
    assert second["summary"]["executed_qty"] == 49 and held == {"OGDC": 100, "HBL": 49}
    one, two = trade_lines(engine)
    assert one["cash_after"] == two["cash_before"] == 15_000.0 - 10_000.0 - 15.0
    assert cash_box["value"] == two["cash_after"]


def test_a_rejection_is_a_note_and_an_event(scratch):
    # one lot of 100 is more than the 5000 of cash pays for: the portfolio refuses it
    engine = paper_engine(scratch, cash=5000.0, min_lot=100)
    trades = stored_trades(engine)
    snap, summary, cash_box, held = snapshot("BUY", 100.0, 250), batch(), {"value": 5000.0}, {"HBL": 3}

    result = engine._execute_signal(snap, summary, CYCLE_END, held, cash_box)

    text = "Insufficient cash: need 10015.00, have 5000.00"
    assert result == {"summary": summary, "trade": None, "commission": 0.0, "slippage_bps": 0.0}
    assert summary["note"] == "insufficient_cash:_need_10015.00,_have_5000.00" and summary["requested_qty"] == 250
    assert "executed_qty" not in summary
    (event,) = system_events(engine)
    assert {k: event[k] for k in ("event", "message", "level", "context")} == {
        "event": "order_rejected", "message": text, "level": "warning", "context": {"symbol": "OGDC", "side": "BUY"}}
    assert (cash_box, held, snap.executed_at) == ({"value": 5000.0}, {"HBL": 3}, None)
    assert stored_trades(engine) == trades and trade_lines(engine) == []


def test_a_rejection_text_is_lower_cased_with_underscores(scratch):
    engine = paper_engine(scratch)

    def refuse(**_):
        raise ValueError("Symbol  HALTED Today\tby PSX")
    engine.portfolio.record_trade = refuse
    summary = batch()
    engine._execute_signal(snapshot("BUY"), summary, CYCLE_END, {}, {"value": 1e6})
    assert summary["note"] == "symbol__halted_today\tby_psx"
    assert system_events(engine)[0]["message"] == "Symbol  HALTED Today\tby PSX"


def test_without_a_paper_logger(scratch):
    engine = paper_engine(scratch)
    paper_logger, engine._paper_logger = engine._paper_logger, None
    summaries = []
    original = engine.portfolio.get_summary
    engine.portfolio.get_summary = lambda *a: summaries.append(a) or original(*a)
    result = engine._execute_signal(snapshot("BUY"), batch(), CYCLE_END, {}, {"value": 1e6})
    assert result["summary"]["executed_qty"] == 100 and list(result["trade"]) == RECORD_KEYS
    assert summaries == []
    engine._paper_logger = paper_logger
    assert trade_lines(engine) == []


def test_an_error_after_the_trade_keeps_what_was_done(scratch):
    engine = paper_engine(scratch)

    def broken(trade):
        raise RuntimeError("no record")
    engine._serialize_trade = broken  # called through the instance
    snap, summary, cash_box, held = snapshot("BUY"), batch(), {"value": 1e6}, {}
    with pytest.raises(RuntimeError, match="^no record$"):
        engine._execute_signal(snap, summary, CYCLE_END, held, cash_box)
    assert len(stored_trades(engine)) == 1 and held == {"OGDC": 100} and cash_box["value"] == 1e6 - 10_015.0
    assert summary["executed_qty"] == 100 and snap.executed_at is CYCLE_END and trade_lines(engine) == []


@pytest.mark.parametrize("price, error", [(None, TypeError), ("100", TypeError)])
def test_a_price_that_is_no_number_fails_before_anything_changes(scratch, price, error):
    engine = paper_engine(scratch)
    snap = snapshot("BUY")
    snap.signal_price = price
    with pytest.raises(error):
        engine._execute_signal(snap, batch(), CYCLE_END, {}, {"value": 1e6})
    assert stored_trades(engine) == []


def test_arguments_by_name(scratch):
    engine = paper_engine(scratch)
    result = engine._execute_signal(cash_bucket={"value": 1e6}, positions_snapshot={}, cycle_end=CYCLE_END,
                                    summary=batch(), snapshot=snapshot("HOLD"))
    assert result["summary"]["note"] == "no_signal"
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'cash_bucket'"):
        engine._execute_signal(snapshot(), batch(), CYCLE_END, {})


# --- the trade record --------------------------------------------------------------------------------------
def trade(**fields):
    base = {"id": "t-1", "ts": datetime(2024, 3, 4, 6, 0, tzinfo=UTC), "symbol": "OGDC", "side": "BUY",
            "quantity": 100, "price": 101.5, "cost": 10_150.0, "pnl_realized": 0.0, "fees": 15.23,
            "slippage_bps": 2.5}
    base.update(fields)
    return SimpleNamespace(**{k: v for k, v in base.items() if v is not ABSENT})


ABSENT = object()


def serializer():
    engine = TradingEngine.__new__(TradingEngine)
    engine.bot_id, engine._strategy_name = BOT, "probe"
    return engine


TIMESTAMPS = {
    "aware-utc": (datetime(2024, 3, 4, 6, 0, 0, 500, tzinfo=UTC), "2024-03-04T06:00:00.000500+00:00"),
    "aware-local": (datetime(2024, 3, 4, 11, 0, tzinfo=PKT), "2024-03-04T11:00:00+05:00"),
    "naive": (datetime(2024, 3, 4, 11, 0, 5), "2024-03-04T11:00:05"),
    "timestamp": (pd.Timestamp("2024-03-04 06:00:00.000000123", tz="UTC"), "2024-03-04T06:00:00.000000123+00:00"),
    "text": ("2024-03-04T06:00:00", None),
    "none": (None, None),
}


@pytest.mark.parametrize("ts, text", TIMESTAMPS.values(), ids=TIMESTAMPS)
def test_record_timestamps(ts, text):
    assert serializer()._serialize_trade(trade(ts=ts))["timestamp"] == text


def test_record_keys_and_kinds():
    record = serializer()._serialize_trade(trade(quantity=np.int64(7), price=101, cost=707, pnl_realized=-3))
    assert list(record) == RECORD_KEYS[:13]
    assert record == {"id": "t-1", "timestamp": "2024-03-04T06:00:00+00:00", "symbol": "OGDC", "side": "BUY",
                      "quantity": 7, "price": 101.0, "cost": 707.0, "pnl_realized": -3.0, "commission": 15.23,
                      "slippage_bps": 2.5, "source": BOT, "strategy_name": "probe",
                      "execution_type": "average_cost"}
    assert type(record["quantity"]) is np.int64
    assert [type(record[k]) for k in ("price", "cost", "pnl_realized", "commission", "slippage_bps")] == [float] * 5
    assert type(serializer()._serialize_trade(trade())["quantity"]) is int


def test_record_without_fees_and_slippage():
    record = serializer()._serialize_trade(trade(fees=ABSENT, slippage_bps=ABSENT))
    assert (record["commission"], record["slippage_bps"]) == (0.0, 0.0)


@pytest.mark.parametrize("name", ["id", "ts", "symbol", "side", "quantity", "price", "cost", "pnl_realized"])
def test_record_needs_each_trade_attribute(name):
    with pytest.raises(AttributeError, match=f"'{name}'"):
        serializer()._serialize_trade(trade(**{name: ABSENT}))


@pytest.mark.parametrize("fields, error", [({"fees": None}, TypeError), ({"slippage_bps": "n/a"}, ValueError),
                                           ({"price": None}, TypeError)])
def test_record_figures_must_be_numbers(fields, error):
    with pytest.raises(error):
        serializer()._serialize_trade(trade(**fields))
