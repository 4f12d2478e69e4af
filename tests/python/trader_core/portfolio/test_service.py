"""The paper portfolio service on real SQLite files: accounting, storage, valuation, threads."""

import dataclasses
import math
import sqlite3
import threading
import uuid
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

import pytest
import sqlalchemy.exc

from qorvex.trader_core.portfolio import service as service_module
from qorvex.trader_core.portfolio.service import (PortfolioService, PortfolioSummary, Position, Session,
                                                  Trade)
from support.sqlite_files import columns, dump, rows, tables

KARACHI = ZoneInfo("Asia/Karachi")
T0 = datetime(2025, 3, 4, 10, 0, tzinfo=KARACHI)


def account_row(path):
    return rows(path, "SELECT id, cash, initial_cash, realized_pnl, updated_at FROM account")


def position_rows(path):
    return rows(path, "SELECT symbol, quantity, avg_cost FROM positions ORDER BY rowid")


def trade_rows(path):
    return rows(path, "SELECT symbol, side, quantity, price, cost, pnl_realized, fees, slippage_bps "
                      "FROM trades ORDER BY rowid")


def trade(svc, side, qty, price, symbol="OGDC", fees=0.0, slippage_bps=0.0, ts=T0):
    return svc.record_trade(ts=ts, symbol=symbol, side=side, quantity=qty, price=price, fees=fees,
                            slippage_bps=slippage_bps)


# ---- the file ---------------------------------------------------------------------------


def test_new_file_gets_its_tables_and_starts_at_initial_cash(db_path, db_url):
    svc = PortfolioService(initial_cash=5000, db_url=db_url)
    assert tables(db_path) == ["account", "positions", "trades"]
    assert [c[:2] for c in columns(db_path, "positions")] == [
        ("symbol", "VARCHAR"), ("quantity", "INTEGER"), ("avg_cost", "FLOAT")]
    assert [c[0] for c in columns(db_path, "account")] == ["id", "cash", "initial_cash", "realized_pnl",
                                                          "updated_at"]
    assert [c[0] for c in columns(db_path, "trades")] == [f.name for f in dataclasses.fields(Trade)]
    assert account_row(db_path) == [(1, 5000.0, 5000.0, 0.0, None)]
    assert svc.initial_cash == 5000.0
    summary = svc.get_summary()
    assert summary == PortfolioSummary(cash=5000.0, positions=[], unrealized_pnl=0.0, realized_pnl=0.0,
                                       equity=5000.0, last_updated=None)


def test_reopened_file_keeps_its_whole_state(db_path, db_url, clock):
    clock(T0)
    first = PortfolioService(initial_cash=10_000, db_url=db_url, allow_short=True)
    trade(first, "BUY", 10, 100.0, fees=5.0)
    trade(first, "SELL", 4, 110.0)
    trade(first, "SELL", 20, 50.0, symbol="HUBC")
    first.apply_cash_adjustment(-100.0)
    before = (first.get_summary(), first.get_trades(limit=None))

    again = PortfolioService(initial_cash=999.0, db_url=db_url)
    assert again.initial_cash == 10_000.0
    assert (again.get_summary(), again.get_trades(limit=None)) == before
    assert before[0].last_updated == T0.astimezone(timezone.utc)


def test_without_db_url_each_service_has_its_own_memory_database(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    one, two = PortfolioService(initial_cash=100.0), PortfolioService(initial_cash=200.0)
    one.buy("OGDC", 1, 10.0)
    assert (one.get_summary().cash, two.get_summary().cash) == (90.0, 200.0)
    assert two.get_summary().positions == [] and list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("kwargs, fragment", [
    ({"db_url": "postgresql://localhost/portfolio"}, "Must be an SQLite URL"),
    ({"initial_cash": -1.0}, "Invalid initial_cash"),
    ({"initial_cash": math.nan}, "Invalid initial_cash"),
    ({"initial_cash": "lots"}, "Invalid initial_cash"),
])
def test_construction_refuses_bad_arguments(kwargs, fragment):
    with pytest.raises(ValueError, match=fragment):
        PortfolioService(**kwargs)


def test_a_database_of_another_layout_is_refused_untouched(db_path, db_url):
    db_path.parent.mkdir()
    with sqlite3.connect(db_path) as db:
        db.execute("CREATE TABLE positions (symbol TEXT PRIMARY KEY, qty REAL)")
    before = dump(db_path)
    with pytest.raises(ValueError, match="'positions' without the columns quantity, avg_cost"):
        PortfolioService(db_url=db_url)
    # create_all only adds the missing tables; the foreign table itself is left alone.
    assert [line for line in dump(db_path) if "positions" in line] == [
        line for line in before if "positions" in line]


def test_keeps_the_backend_arguments(db_url):
    client = object()
    svc = PortfolioService(db_url=db_url, api_client=client, bot_id="b1")
    assert svc.api_client is client and svc.bot_id == "b1" and svc.allow_short is False


# ---- accounting ------------------------------------------------------------------------

# (allow_short, trades as (side, qty, price, fees[, symbol])) -> cash, positions, realised, pnl per trade
SEQUENCES = {
    "open": (False, [("BUY", 10, 100.0, 5.0)],
             8995.0, [("OGDC", 10, 100.0)], 0.0, [0.0]),
    "add": (False, [("BUY", 10, 100.0, 0.0), ("BUY", 30, 120.0, 0.0)],
            5400.0, [("OGDC", 40, 115.0)], 0.0, [0.0, 0.0]),
    "partial close": (False, [("BUY", 100, 10.0, 0.0), ("SELL", 40, 12.0, 2.0)],
                      9478.0, [("OGDC", 60, 10.0)], 80.0, [0.0, 80.0]),
    "full close": (False, [("BUY", 100, 10.0, 0.0), ("SELL", 100, 9.0, 0.0)],
                   9900.0, [], -100.0, [0.0, -100.0]),
    "cross through zero": (True, [("BUY", 100, 10.0, 0.0), ("SELL", 150, 12.0, 0.0)],
                           10800.0, [("OGDC", -50, 12.0)], 200.0, [0.0, 200.0]),
    "short covered": (True, [("SELL", 100, 20.0, 0.0), ("BUY", 100, 18.0, 1.0)],
                      10199.0, [], 200.0, [0.0, 200.0]),
    "short added, covered in part, crossed to long": (
        True, [("SELL", 10, 20.0, 0.0), ("SELL", 30, 24.0, 0.0), ("BUY", 10, 21.0, 0.0), ("BUY", 40, 25.0, 0.0)],
        9710.0, [("OGDC", 10, 25.0)], -40.0, [0.0, 0.0, 20.0, -60.0]),
    "whole cash spent, 100.0 shares": (False, [("BUY", 100.0, 100.0, 0.0)],
                                       0.0, [("OGDC", 100, 100.0)], 0.0, [0.0]),
    "positions in opening order": (
        False, [("BUY", 1, 50.0, 0.0, "HUBC"), ("BUY", 1, 100.0, 0.0), ("BUY", 1, 52.0, 0.0, "HUBC"),
                ("BUY", 1, 30.0, 0.0, "LUCK")],
        9768.0, [("HUBC", 2, 51.0), ("OGDC", 1, 100.0), ("LUCK", 1, 30.0)], 0.0, [0.0] * 4),
    "a closed position reopens last": (
        False, [("BUY", 1, 50.0, 0.0, "HUBC"), ("BUY", 1, 100.0, 0.0), ("SELL", 1, 50.0, 0.0, "HUBC"),
                ("BUY", 2, 40.0, 0.0, "HUBC")],
        9820.0, [("OGDC", 1, 100.0), ("HUBC", 2, 40.0)], 0.0, [0.0] * 4),
}


@pytest.mark.parametrize("name", SEQUENCES)
def test_trade_sequences(name, db_path, db_url):
    allow_short, steps, cash, positions, realized, pnls = SEQUENCES[name]
    svc = PortfolioService(initial_cash=10_000, allow_short=allow_short, db_url=db_url)
    made = [trade(svc, side, qty, price, fees=fees, symbol=rest[0] if rest else "OGDC", slippage_bps=3.5)
            for side, qty, price, fees, *rest in steps]

    summary = svc.get_summary()
    assert summary.cash == pytest.approx(cash)
    assert [(p["symbol"], p["qty"], p["avg_cost"]) for p in summary.positions] == [
        (s, q, pytest.approx(a)) for s, q, a in positions]
    assert all(type(p["qty"]) is int for p in summary.positions)
    assert summary.realized_pnl == pytest.approx(realized)
    assert [t.pnl_realized for t in made] == pytest.approx(pnls)
    # The file holds the same state, and one row per trade.
    assert position_rows(db_path) == [(s, q, pytest.approx(a)) for s, q, a in positions]
    assert account_row(db_path)[0][1:4] == (pytest.approx(cash), 10_000.0, pytest.approx(realized))
    assert trade_rows(db_path) == [
        (rest[0] if rest else "OGDC", side, int(qty), price, qty * price, pytest.approx(pnl), fees, 3.5)
        for (side, qty, price, fees, *rest), pnl in zip(steps, pnls)]


def test_record_trade_returns_the_stored_trade(db_url):
    svc = PortfolioService(initial_cash=10_000, db_url=db_url)
    made = svc.record_trade(ts=T0, symbol=" ogdc ", side="buy", quantity=10, price=100.5, fees=2.25,
                            slippage_bps=-4.0)
    assert isinstance(made, Trade)
    assert uuid.UUID(made.id).version == 4
    assert (made.ts, made.ts.tzinfo) == (T0, timezone.utc)
    assert (made.symbol, made.side, made.quantity, made.price, made.cost, made.pnl_realized, made.fees,
            made.slippage_bps) == ("OGDC", "BUY", 10, 100.5, 1005.0, 0.0, 2.25, -4.0)
    stored = svc.get_trades()
    assert stored == [{"id": made.id, "ts": "2025-03-04T05:00:00+00:00", "symbol": "OGDC", "side": "BUY",
                       "quantity": 10, "price": 100.5, "cost": 1005.0, "pnl_realized": 0.0, "fees": 2.25,
                       "slippage_bps": -4.0}]


def test_a_naive_trade_time_is_exchange_local(db_url):
    svc = PortfolioService(db_url=db_url)
    made = trade(svc, "BUY", 1, 10.0, ts=datetime(2025, 3, 4, 10, 0))
    assert made.ts == datetime(2025, 3, 4, 5, 0, tzinfo=timezone.utc)


REJECTIONS = [
    ({"side": "BUY", "quantity": 6}, "Insufficient cash: need 600.00, have 500.00"),
    ({"side": "BUY", "quantity": 5, "fees": 0.5}, "Insufficient cash: need 500.50, have 500.00"),
    ({"side": "SELL", "quantity": 6}, "Insufficient position: have 5, need 6"),
    ({"side": "SELL", "quantity": 1, "symbol": "HUBC"}, "Insufficient position: have 0, need 1"),
    ({"side": "HOLD"}, "Invalid side: 'HOLD'"),
    ({"side": None}, "Invalid side: None"),
    ({"quantity": 25.5}, "Invalid quantity: 25.5"),
    ({"quantity": 0}, "Invalid quantity: 0"),
    ({"quantity": -3}, "Invalid quantity: -3"),
    ({"quantity": math.nan}, "Invalid quantity: nan"),
    ({"quantity": True}, "Invalid quantity: True"),
    ({"quantity": "ten"}, "Invalid quantity: 'ten'"),
    ({"price": 0.0}, "Invalid price: 0.0"),
    ({"price": -1.0}, "Invalid price: -1.0"),
    ({"price": math.nan}, "Invalid price: nan"),
    ({"price": math.inf}, "Invalid price: inf"),
    ({"price": None}, "Invalid price: None"),
    ({"fees": -0.01}, "Invalid fees: -0.01"),
    ({"fees": math.nan}, "Invalid fees: nan"),
    ({"slippage_bps": math.inf}, "Invalid slippage_bps: inf"),
    ({"symbol": "  "}, "Invalid symbol: '  '"),
    ({"symbol": None}, "Invalid symbol: None"),
    ({"ts": "2025-03-04T10:00:00"}, "Invalid ts: '2025-03-04T10:00:00'"),
]


@pytest.mark.parametrize("change, message", REJECTIONS, ids=[m for _, m in REJECTIONS])
def test_a_rejected_trade_changes_nothing(change, message, db_path, db_url):
    svc = PortfolioService(initial_cash=1000, db_url=db_url)
    trade(svc, "BUY", 5, 100.0)
    svc.revalue_and_snapshot(T0, {"OGDC": 104.0})
    before = dump(db_path), svc.get_summary(), list(svc.equity_curve)
    args = dict(ts=T0, symbol="OGDC", side="BUY", quantity=1, price=100.0) | change
    with pytest.raises(ValueError) as err:
        svc.record_trade(**args)
    assert str(err.value).startswith(message)
    assert (dump(db_path), svc.get_summary(), list(svc.equity_curve)) == before


@pytest.mark.parametrize("table, event, trades_before", [
    ("trades", "INSERT", 0), ("positions", "INSERT", 0), ("positions", "UPDATE", 1),
    ("positions", "DELETE", 1), ("account", "UPDATE", 0)])
def test_a_failing_write_leaves_no_row(table, event, trades_before, db_path, db_url):
    svc = PortfolioService(initial_cash=1000, db_url=db_url)
    for _ in range(trades_before):
        trade(svc, "BUY", 5, 100.0)
    with sqlite3.connect(db_path) as db:
        db.execute(f"CREATE TRIGGER refuse BEFORE {event} ON {table} BEGIN SELECT RAISE(ABORT, 'disk says no'); END")
    before = dump(db_path), svc.get_summary()
    side = "SELL" if event == "DELETE" else "BUY"
    with pytest.raises(sqlalchemy.exc.IntegrityError, match="disk says no"):
        trade(svc, side, 5, 100.0)
    assert (dump(db_path), svc.get_summary()) == before
    with sqlite3.connect(db_path) as db:
        db.execute("DROP TRIGGER refuse")
    trade(svc, side, 5, 100.0)
    assert len(svc.get_trades()) == trades_before + 1


def test_buy_and_sell_are_stamped_by_the_clock_without_fees(db_path, db_url, clock):
    clock(T0)
    svc = PortfolioService(initial_cash=1000, db_url=db_url)
    bought = svc.buy("OGDC", 10.0, 20.0)
    clock(T0 + timedelta(minutes=5))
    sold = svc.sell("OGDC", 4.0, 25.0)
    assert bought.ts == T0 and bought.ts.tzinfo is timezone.utc
    assert sold.ts == T0 + timedelta(minutes=5)
    assert (bought.fees, sold.fees, sold.pnl_realized, sold.quantity) == (0.0, 0.0, 20.0, 4)
    summary = svc.get_summary()
    assert summary.last_updated == T0 + timedelta(minutes=5) and summary.last_updated.tzinfo == timezone.utc
    assert summary.cash == 900.0
    assert account_row(db_path)[0][4] == "2025-03-04T05:05:00+00:00"
    assert [t["ts"] for t in svc.get_trades()] == ["2025-03-04T05:00:00+00:00", "2025-03-04T05:05:00+00:00"]


# ---- reading ---------------------------------------------------------------------------


def test_get_trades_newest_limit_oldest_first(db_url):
    svc = PortfolioService(initial_cash=10_000, db_url=db_url)
    for i in range(5):
        trade(svc, "BUY", 1, 10.0 + i, ts=T0 - timedelta(hours=i))  # recording order, not ts, decides
    prices = lambda got: [t["price"] for t in got]  # noqa: E731
    assert prices(svc.get_trades()) == [10.0, 11.0, 12.0, 13.0, 14.0]
    assert prices(svc.get_trades(limit=2)) == [13.0, 14.0]
    assert prices(svc.get_trades(limit=None)) == prices(svc.get_trades(limit=10_000))
    assert svc.get_trades(limit=0) == []
    first = svc.get_trades(limit=1)
    first[0]["price"] = -1.0
    assert prices(svc.get_trades(limit=1)) == [14.0]
    for bad in (-1, 2.5, "3", True):
        with pytest.raises(ValueError, match="Invalid limit"):
            svc.get_trades(limit=bad)


def test_summary_with_and_without_a_price_map(db_url):
    svc = PortfolioService(initial_cash=10_000, allow_short=True, db_url=db_url)
    trade(svc, "BUY", 10, 100.0)
    trade(svc, "SELL", 100, 20.0, symbol="HUBC")  # a short: cash 11000
    at_cost = svc.get_summary()
    assert (at_cost.cash, at_cost.equity, at_cost.unrealized_pnl) == (11_000.0, 10_000.0, 0.0)
    assert at_cost.positions == [{"symbol": "OGDC", "qty": 10, "avg_cost": 100.0},
                                 {"symbol": "HUBC", "qty": -100, "avg_cost": 20.0}]
    priced = svc.get_summary({"OGDC": 110.0, "HUBC": 18.0, "LUCK": 500.0})
    # 11000 + 10 x 110 - 100 x 18; unrealised 10 x 10 on the long, 100 x 2 on the short.
    assert (priced.equity, priced.unrealized_pnl) == (10_300.0, 300.0)
    # A price map leaves no mark behind.
    assert svc.get_summary() == at_cost
    assert svc.get_summary({}) == at_cost
    priced.equity = 1.0
    assert svc.get_summary().equity == 10_000.0


def test_marks_ignore_prices_that_are_not_finite_above_zero(db_url):
    svc = PortfolioService(initial_cash=10_000, db_url=db_url)
    trade(svc, "BUY", 10, 100.0)
    for price in (0.0, -5.0, math.nan, math.inf, None, "abc"):
        svc.revalue_and_snapshot(T0, {"OGDC": price})
        assert svc.get_summary().equity == 10_000.0, price
    svc.revalue_and_snapshot(T0, {"OGDC": 110.0, "HUBC": 50.0})
    svc.revalue_and_snapshot(T0, {"OGDC": 0.0})
    assert svc.get_summary().equity == 10_100.0  # the mark stays
    assert svc.get_summary({"OGDC": math.nan}).equity == 10_100.0
    assert svc.get_summary({"OGDC": 120.0}).equity == 10_200.0
    # HUBC was not held when priced: it opens at its cost.
    trade(svc, "BUY", 10, 40.0, symbol="HUBC")
    assert svc.get_summary().equity == 10_100.0
    # A closed position loses its mark; reopened, it is valued at its new cost.
    trade(svc, "SELL", 10, 100.0)
    trade(svc, "BUY", 10, 90.0)
    assert svc.get_summary().unrealized_pnl == 0.0


def test_revalue_and_snapshot_appends_curve_points(db_url, monkeypatch):
    svc = PortfolioService(initial_cash=10_000, db_url=db_url)
    trade(svc, "BUY", 10, 100.0)
    point = svc.revalue_and_snapshot(T0, {"OGDC": 105.0})
    assert point == {"timestamp": "2025-03-04T10:00:00+05:00", "equity": 10_050.0, "cash": 9000.0,
                     "positions_value": 1050.0}
    assert svc.equity_curve == [point]
    assert svc.revalue_and_snapshot(datetime(2025, 3, 4, 10, 15), {})["timestamp"] == "2025-03-04T10:15:00+05:00"
    monkeypatch.setattr(service_module, "EQUITY_CURVE_LIMIT", 3)
    for i in range(5):
        svc.revalue_and_snapshot(T0 + timedelta(minutes=i), {"OGDC": 100.0 + i})
    assert [p["equity"] for p in svc.equity_curve] == [10_020.0, 10_030.0, 10_040.0]
    with pytest.raises(ValueError, match="Invalid ts"):
        svc.revalue_and_snapshot("now", {})


def test_positions_written_through_a_session_show_in_the_next_summary(db_path, db_url):
    svc = PortfolioService(initial_cash=1000, db_url=db_url)
    with Session(svc.engine, expire_on_commit=False) as session:
        assert session.get(Position, "OGDC") is None
        session.add(Position(symbol="OGDC", quantity=100, avg_cost=50.0))
        session.add(Position(symbol="HUBC", quantity=0, avg_cost=10.0))
        session.commit()
    assert svc.get_summary().positions == [{"symbol": "OGDC", "qty": 100, "avg_cost": 50.0}]
    with Session(svc.engine, expire_on_commit=False) as session:
        row = session.get(Position, "OGDC")
        row.quantity, row.avg_cost = 120, 55.0
        session.commit()
    assert row.quantity == 120  # still readable after the commit
    assert svc.get_summary().positions == [{"symbol": "OGDC", "qty": 120, "avg_cost": 55.0}]
    # The restored position trades like any other.
    assert trade(svc, "SELL", 20, 60.0).pnl_realized == 100.0
    assert position_rows(db_path) == [("OGDC", 100, 55.0), ("HUBC", 0, 10.0)]


@pytest.mark.parametrize("kwargs, fragment", [
    ({"symbol": "", "quantity": 1, "avg_cost": 1.0}, "Invalid symbol"),
    ({"symbol": "OGDC", "quantity": 25.5, "avg_cost": 1.0}, "Invalid quantity: 25.5"),
    ({"symbol": "OGDC", "quantity": 1, "avg_cost": math.nan}, "Invalid avg_cost"),
])
def test_position_rows_refuse_bad_values(kwargs, fragment):
    with pytest.raises(ValueError, match=fragment):
        Position(**kwargs)
    assert Position(symbol="OGDC", quantity=100.0, avg_cost=5).quantity == 100


def test_summary_and_trade_records():
    assert [f.name for f in dataclasses.fields(PortfolioSummary)] == [
        "cash", "positions", "unrealized_pnl", "realized_pnl", "equity", "last_updated"]
    assert [f.name for f in dataclasses.fields(Trade)] == [
        "id", "ts", "symbol", "side", "quantity", "price", "cost", "pnl_realized", "fees", "slippage_bps"]


# ---- cash ------------------------------------------------------------------------------


def test_cash_calls(db_path, db_url, clock):
    clock(T0)
    svc = PortfolioService(initial_cash=1000, db_url=db_url)
    svc.overwrite_cash(2500.5)
    assert svc.get_summary().cash == 2500.5
    svc.apply_cash_adjustment(-500)
    assert svc.get_summary().cash == 2000.5
    assert svc.get_summary().last_updated == T0
    before = dump(db_path)
    for bad in (math.nan, math.inf, -math.inf, None, "lots"):
        with pytest.raises(ValueError, match="Invalid cash"):
            svc.overwrite_cash(bad)
        with pytest.raises(ValueError, match="Invalid amount"):
            svc.apply_cash_adjustment(bad)
    assert dump(db_path) == before
    assert svc.initial_cash == 1000.0


@pytest.mark.parametrize("price, per_share, pct, slippage, cash, expected", [
    (100.0, 0.0, 0.0, 0.0, 1000.0, 10),
    (100.0, 0.0, 0.0, 0.0, 999.99, 9),
    (100.0, 1.0, 0.001, 10.0, 10_000.0, 98),  # 100 x 1.001 x 1.001 + 1 = 101.2001 a share
    (100.0, 0.0, 0.0, -10.0, 1000.0, 10),  # a price improvement makes a share cheaper
    (0.0, 0.0, 0.0, 0.0, 1000.0, 0),
    (-1.0, 0.0, 0.0, 0.0, 1000.0, 0),
    (math.nan, 0.0, 0.0, 0.0, 1000.0, 0),
    (None, 0.0, 0.0, 0.0, 1000.0, 0),
    (100.0, 0.0, 0.0, 0.0, 0.0, 0),
    (100.0, 0.0, 0.0, 0.0, -50.0, 0),
    (100.0, 0.0, 0.0, 0.0, math.inf, 0),
    (100.0, 0.0, 0.0, -10_000.0, 1000.0, 0),  # a share costing nothing is no answer
])
def test_calculate_affordable_quantity(price, per_share, pct, slippage, cash, expected):
    got = PortfolioService().calculate_affordable_quantity(
        price=price, fees_per_share=per_share, fees_pct_notional=pct, slippage_bps=slippage, available_cash=cash)
    assert got == expected and type(got) is int


# ---- threads ---------------------------------------------------------------------------


def test_readers_and_writers_on_two_threads(db_url):
    svc = PortfolioService(initial_cash=1_000_000, db_url=db_url)
    errors, done = [], threading.Event()
    count = 80

    def writer():
        try:
            for i in range(count):
                symbol = ("OGDC", "HUBC", "LUCK")[i % 3]
                trade(svc, "BUY", 1, 10.0 + i % 7, symbol=symbol)
                svc.revalue_and_snapshot(T0 + timedelta(seconds=i), {symbol: 11.0 + i % 5})
        except Exception as e:  # pragma: no cover - the assertion below shows it
            errors.append(e)
        finally:
            done.set()

    def reader():
        from qorvex.trader_core.portfolio.metrics import compute_portfolio_metrics
        try:
            while not done.is_set():
                summary = svc.get_summary({"OGDC": 12.0})
                assert sum(p["qty"] for p in summary.positions) <= count
                svc.get_trades(limit=10)
                compute_portfolio_metrics(svc, timestamp=T0)
        except Exception as e:  # pragma: no cover
            errors.append(e)

    threads = [threading.Thread(target=writer), threading.Thread(target=reader)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert errors == []
    trades = svc.get_trades(limit=None)
    assert len(trades) == count
    summary = svc.get_summary()
    assert sum(p["qty"] for p in summary.positions) == count
    assert summary.cash == pytest.approx(1_000_000 - sum(t["cost"] for t in trades))
    assert len(svc.equity_curve) == count
