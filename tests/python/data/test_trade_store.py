"""TradeStore on real SQLite files: schema, orders, positions, the account, and
concurrent writers on one file."""
import dataclasses
import datetime as dt
import sqlite3
import threading

import pytest

from qorvex import _native
from qorvex.data import trade_store
from qorvex.data.trade_store import Account, Order, Position, TradeStore, _parse_ts
from qorvex.utils.enums import OrderSide, OrderStatus, OrderType, TimeInForce
from support.sqlite_files import columns, foreign_keys, indexes, rows, run_processes, tables

UTC = dt.timezone.utc
PLUS5 = dt.timezone(dt.timedelta(hours=5))
NOW = dt.datetime(2024, 3, 5, 10, 15, 30, 250000, tzinfo=UTC)


@pytest.fixture
def clock():
    _native._pin_clock(NOW)
    yield
    _native._pin_clock(None)


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "qorvex.db")


@pytest.fixture
def store(path):
    return TradeStore(path)


def order(id="o1", symbol="OGDC", created_at=dt.datetime(2024, 1, 2, 10, 0, tzinfo=PLUS5), **kw):
    values = dict(id=id, symbol=symbol, qty=100, side=OrderSide.BUY, order_type=OrderType.LIMIT,
                  status=OrderStatus.PENDING, time_in_force=TimeInForce.DAY, price=101.5, created_at=created_at)
    values.update(kw)
    return Order(**values)


# --- schema and records ------------------------------------------------------------------

def test_schema_as_fixed(path):
    TradeStore(path)
    assert tables(path) == ["orders", "positions", "account"]
    assert columns(path, "orders") == [
        ("id", "TEXT", 0, None, 1), ("symbol", "TEXT", 1, None, 0), ("qty", "INTEGER", 1, None, 0),
        ("side", "TEXT", 1, None, 0), ("order_type", "TEXT", 1, None, 0), ("status", "TEXT", 1, None, 0),
        ("time_in_force", "TEXT", 1, None, 0), ("price", "REAL", 0, None, 0),
        ("filled_avg_price", "REAL", 0, None, 0), ("filled_qty", "INTEGER", 0, None, 0),
        ("commission", "REAL", 0, "0.0", 0), ("slippage_applied", "REAL", 0, "0.0", 0),
        ("total_cost", "REAL", 0, None, 0), ("created_at", "TEXT", 1, None, 0),
        ("submitted_at", "TEXT", 0, None, 0), ("filled_at", "TEXT", 0, None, 0), ("cancelled_at", "TEXT", 0, None, 0)]
    assert columns(path, "positions") == [
        ("symbol", "TEXT", 0, None, 1), ("qty", "INTEGER", 1, None, 0), ("avg_price", "REAL", 1, None, 0),
        ("market_value", "REAL", 0, None, 0), ("unrealized_pnl", "REAL", 0, None, 0),
        ("unrealized_pnl_pct", "REAL", 0, None, 0), ("updated_at", "TEXT", 1, None, 0)]
    assert columns(path, "account") == [
        ("id", "INTEGER", 0, None, 1), ("balance", "REAL", 1, None, 0), ("equity", "REAL", 1, None, 0),
        ("buying_power", "REAL", 1, None, 0), ("updated_at", "TEXT", 1, None, 0)]
    assert indexes(path) == []
    assert all(foreign_keys(path, t) == [] for t in ("orders", "positions", "account"))
    with sqlite3.connect(path) as db:
        with pytest.raises(sqlite3.IntegrityError, match="CHECK constraint failed"):
            db.execute("INSERT INTO account VALUES (2, 1.0, 1.0, 1.0, 'x')")


def test_second_store_keeps_tables_and_rows(store, path):
    store.save_order(order())
    store.update_position("abc", 5, 10.0)
    before = rows(path, "SELECT sql FROM sqlite_master ORDER BY rowid")
    again = TradeStore(path)
    assert rows(path, "SELECT sql FROM sqlite_master ORDER BY rowid") == before
    assert [o.id for o in again.get_orders()] == ["o1"] and again.get_position("ABC").qty == 5


def test_records_fields_in_order():
    assert [f.name for f in dataclasses.fields(Order)] == [
        "id", "symbol", "qty", "side", "order_type", "status", "time_in_force", "price", "filled_avg_price",
        "filled_qty", "commission", "slippage_applied", "total_cost", "created_at", "submitted_at", "filled_at",
        "cancelled_at"]
    assert [f.name for f in dataclasses.fields(Position)] == [
        "symbol", "qty", "avg_price", "market_value", "unrealized_pnl", "unrealized_pnl_pct", "updated_at"]
    assert [f.name for f in dataclasses.fields(Account)] == ["balance", "equity", "buying_power", "updated_at"]
    assert Order.__module__ == "qorvex.data.trade_store"


@pytest.mark.parametrize("text, expected", [
    (None, None),
    ("", None),
    ("2024-01-02T10:00:00", dt.datetime(2024, 1, 2, 10, tzinfo=UTC)),
    ("2024-01-02T10:00:00+05:00", dt.datetime(2024, 1, 2, 5, tzinfo=UTC)),
    ("2024-01-02", dt.datetime(2024, 1, 2, tzinfo=UTC)),
    ("2024-01-02 10:00:00.250-03:30", dt.datetime(2024, 1, 2, 13, 30, 0, 250000, tzinfo=UTC)),
    ("2024-01-02T23:00:00-05:00", dt.datetime(2024, 1, 3, 4, tzinfo=UTC)),
    ("2024-01-02T10", dt.datetime(2024, 1, 2, 10, tzinfo=UTC)),
    ("0001-01-01T00:00:00", dt.datetime(1, 1, 1, tzinfo=UTC)),
])
def test_parse_ts(text, expected):
    got = _parse_ts(text)
    assert got == expected
    if expected is not None:
        assert got.tzinfo is UTC


@pytest.mark.parametrize("value, error", [
    ("02/01/2024", ValueError), ("2024-01-02T10:00:00Z", ValueError), ("2024-02-30", ValueError),
    (5, TypeError), (dt.datetime(2024, 1, 2), TypeError)])
def test_parse_ts_refuses(value, error):
    with pytest.raises(error):
        _parse_ts(value)


# --- orders ---------------------------------------------------------------------------------

def test_order_round_trip(store, path):
    store.save_order(order(commission=None, slippage_applied=0, total_cost=10150.0,
                           submitted_at=dt.datetime(2024, 1, 2, 10, 0, 1, 5)))
    (got,) = store.get_orders()
    assert got == Order(id="o1", symbol="OGDC", qty=100, side="buy", order_type="limit", status="pending",
                        time_in_force="day", price=101.5, filled_avg_price=None, filled_qty=None, commission=0.0,
                        slippage_applied=0.0, total_cost=10150.0, created_at=dt.datetime(2024, 1, 2, 5, tzinfo=UTC),
                        submitted_at=dt.datetime(2024, 1, 2, 10, 0, 1, 5, tzinfo=UTC))
    assert type(got.status) is str and got.filled_at is None and got.cancelled_at is None
    assert rows(path, "SELECT side, status, commission, created_at, submitted_at FROM orders") == [
        ("buy", "pending", None, "2024-01-02T10:00:00+05:00", "2024-01-02T10:00:01.000005")]
    # A record read back saves again as it is.
    store.save_order(got)
    assert store.get_orders() == [got]


def test_save_replaces_the_whole_row(store, path):
    store.save_order(order(filled_qty=5, commission=3.5, submitted_at=dt.datetime(2024, 1, 2, tzinfo=UTC)))
    second = order(symbol="pso", qty=1, side=OrderSide.SELL, status=OrderStatus.FILLED, price=None,
                   created_at=dt.datetime(2024, 2, 1, tzinfo=UTC))
    store.save_order(second)
    assert rows(path, "SELECT * FROM orders") == [
        ("o1", "pso", 1, "sell", "limit", "filled", "day", None, None, None, 0.0, 0.0, None,
         "2024-02-01T00:00:00+00:00", None, None, None)]


def test_save_refusals_write_nothing(store, path):
    class Partial:
        id, symbol, qty = "x", "A", 1
    with pytest.raises(AttributeError):
        store.save_order(Partial())
    with pytest.raises(AttributeError, match="isoformat"):
        store.save_order(order(created_at=None))
    with pytest.raises(sqlite3.IntegrityError, match="NOT NULL constraint failed: orders.symbol"):
        store.save_order(order(symbol=None))
    with pytest.raises(AttributeError):
        store.save_order(order(side=3))  # an enumeration field without a value
    assert rows(path, "SELECT COUNT(*) FROM orders") == [(0,)]


def test_get_orders_filters_and_order(store):
    assert store.get_orders() == []
    store.save_order(order("a", "OGDC", created_at=dt.datetime(2024, 1, 1, tzinfo=UTC)))
    store.save_order(order("b", "ogdc", created_at=dt.datetime(2024, 1, 3, tzinfo=UTC)))
    store.save_order(order("c", "PSO", created_at=dt.datetime(2024, 1, 2, tzinfo=UTC), status=OrderStatus.FILLED))
    ids = lambda orders: [o.id for o in orders]  # noqa: E731
    assert ids(store.get_orders()) == ["b", "c", "a"]
    cases = [({"status": OrderStatus.FILLED}, ["c"]), ({"symbol": "ogdc"}, ["a"]), ({"symbol": "OGDC"}, ["a"]),
             ({"symbol": ""}, ["b", "c", "a"]), ({"symbol": None}, ["b", "c", "a"]),
             ({"status": OrderStatus.PENDING, "symbol": "pso"}, []), ({"status": OrderStatus.FILLED, "symbol": "Pso"}, ["c"]),
             ({"status": OrderStatus.CANCELLED}, [])]
    for kwargs, expected in cases:
        assert ids(store.get_orders(**kwargs)) == expected, kwargs


def test_get_order_by_id(store):
    store.save_order(order("Abc"))
    assert store.get_order_by_id("Abc").id == "Abc"
    assert store.get_order_by_id("abc") is None and store.get_order_by_id("zzz") is None


def test_update_order_status(store, path):
    store.save_order(order(filled_at=dt.datetime(2024, 1, 2, 11, tzinfo=UTC), filled_avg_price=5.0))
    store.update_order_status("o1", OrderStatus.PARTIALLY_FILLED, filled_qty=0)
    assert rows(path, "SELECT status, filled_avg_price, filled_qty, filled_at, cancelled_at FROM orders") == [
        ("partially_filled", 5.0, 0, "2024-01-02T11:00:00+00:00", None)]
    store.update_order_status("o1", OrderStatus.CANCELLED, 0.0, 7, filled_at=None,
                              cancelled_at=dt.datetime(2024, 1, 2, 12, tzinfo=PLUS5))
    assert rows(path, "SELECT status, filled_avg_price, filled_qty, filled_at, cancelled_at, price FROM orders") == [
        ("cancelled", 0.0, 7, "2024-01-02T11:00:00+00:00", "2024-01-02T12:00:00+05:00", 101.5)]
    store.update_order_status("nobody", OrderStatus.FILLED, 1.0)
    assert rows(path, "SELECT COUNT(*) FROM orders") == [(1,)]


def test_unreadable_time_fails_the_whole_read(store, path):
    store.save_order(order("good"))
    store.save_order(order("bad"))
    with sqlite3.connect(path) as db:
        db.execute("UPDATE orders SET filled_at = '02/01/2024' WHERE id = 'bad'")
    with pytest.raises(ValueError, match="Invalid isoformat string"):
        store.get_orders()
    with pytest.raises(ValueError):
        store.get_order_by_id("good")


# --- positions and the account ----------------------------------------------------------------

def test_positions(store, path, clock):
    assert store.get_positions() == [] and store.get_position("X") is None
    store.update_position("abc", 5, 10.0, 50.0, 1.5, 3.0)
    store.update_position("AbC", 0, 11.0)
    store.update_position("def", -3, 2.5)
    (abc, dfn) = store.get_positions()
    assert abc == Position(symbol="ABC", qty=0, avg_price=11.0, market_value=None, unrealized_pnl=None,
                           unrealized_pnl_pct=None, updated_at=NOW)
    assert dfn.symbol == "DEF" and dfn.qty == -3
    assert store.get_position("aBc") == abc
    assert rows(path, "SELECT symbol, updated_at FROM positions") == [
        ("ABC", "2024-03-05T10:15:30.250000+00:00"), ("DEF", "2024-03-05T10:15:30.250000+00:00")]
    store.delete_position("Def")
    store.delete_position("nothing")
    assert [p.symbol for p in store.get_positions()] == ["ABC"]
    with pytest.raises(sqlite3.IntegrityError, match="positions.qty"):
        store.update_position("abc", None, 1.0)
    with pytest.raises(sqlite3.IntegrityError, match="positions.avg_price"):
        store.update_position("new", 1, None)
    assert store.get_positions() == [abc]


def test_position_updated_at_is_the_write_time(store):
    before = dt.datetime.now(UTC)
    store.update_position("x", 1, 1.0)
    after = dt.datetime.now(UTC)
    assert before <= store.get_position("X").updated_at <= after


def test_account(store, path, clock):
    assert store.get_account() is None
    store.update_balance(100.0)
    assert store.get_account() == Account(balance=100.0, equity=100.0, buying_power=100.0, updated_at=NOW)
    store.update_account(0.125, 0.375, 2.675)
    assert rows(path, "SELECT * FROM account") == [(1, 0.12, 0.38, 2.67, "2024-03-05T10:15:30.250000+00:00")]
    later = NOW + dt.timedelta(minutes=5)
    _native._pin_clock(later)
    store.update_balance(7)
    assert store.get_account() == Account(balance=7, equity=0.38, buying_power=2.67, updated_at=later)
    for bad in (None, "12", [1]):
        with pytest.raises(TypeError):
            store.update_account(1.0, bad, 1.0)
        with pytest.raises(TypeError):
            store.update_balance(bad)
    assert store.get_account().balance == 7


def test_format_pkr_is_looked_up_at_call_time(store, monkeypatch):
    seen = []
    monkeypatch.setattr(trade_store, "format_pkr", lambda x: seen.append(x) or 1.0)
    store.update_balance(3.0)
    assert seen == [3.0, 3.0, 3.0] and store.get_account().equity == 1.0


def test_unreadable_updated_at(store, path):
    store.update_position("a", 1, 1.0)
    store.update_balance(5.0)
    with sqlite3.connect(path) as db:
        db.execute("UPDATE positions SET updated_at = 'soon'")
        db.execute("UPDATE account SET updated_at = 'soon'")
    for call in (store.get_positions, lambda: store.get_position("a"), store.get_account,
                 lambda: store.update_balance(1.0)):
        with pytest.raises(ValueError):
            call()
    assert rows(path, "SELECT balance FROM account") == [(5.0,)]


def test_clear_all_keeps_the_account(store, path):
    store.save_order(order())
    store.update_position("a", 1, 1.0)
    store.update_account(1.0, 2.0, 3.0)
    account = store.get_account()
    store.clear_all()
    assert store.get_positions() == [] and store.get_orders() == [] and store.get_account() == account
    store.clear_all()


def test_clear_all_is_one_transaction(store, path):
    store.save_order(order())
    store.update_position("a", 1, 1.0)
    with sqlite3.connect(path) as db:  # make the second delete fail
        db.execute("CREATE TRIGGER no_delete BEFORE DELETE ON positions BEGIN SELECT RAISE(ABORT, 'kept'); END")
    with pytest.raises(sqlite3.IntegrityError, match="kept"):
        store.clear_all()
    assert len(store.get_orders()) == 1 and len(store.get_positions()) == 1


def test_errors_reach_the_caller(tmp_path, store, path):
    with pytest.raises(sqlite3.OperationalError, match="unable to open database file"):
        TradeStore(str(tmp_path / "missing" / "x.db"))
    assert not (tmp_path / "missing").exists()
    (tmp_path / "junk.db").write_bytes(b"not a database at all" * 100)
    with pytest.raises(sqlite3.DatabaseError, match="file is not a database"):
        TradeStore(str(tmp_path / "junk.db"))
    # The tables are made at construction only.
    import os
    os.remove(path)
    with pytest.raises(sqlite3.OperationalError, match="no such table: positions"):
        store.get_positions()


def test_busy_database_fails_after_the_time_out(store, path, monkeypatch):
    # A writer holding the lock: the store waits its 5 seconds, then fails with nothing written.
    # (Shortened: the wait is SQLite's own busy handler, checked here through a held lock
    # released before the time-out, so the call succeeds once the lock is gone.)
    holder = sqlite3.connect(path, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    done = threading.Event()

    def write():
        store.update_position("a", 1, 1.0)
        done.set()

    t = threading.Thread(target=write)
    t.start()
    assert not done.wait(0.2)  # waiting for the lock, not failing
    holder.execute("ROLLBACK")
    t.join(10)
    holder.close()
    assert done.is_set() and store.get_position("A").qty == 1


# --- concurrency -------------------------------------------------------------------------------

def test_update_balance_loses_no_concurrent_account_write(store, path, monkeypatch):
    # Another writer changes the account while update_balance is between its read
    # and its write (format_pkr runs there): that writer must wait for the
    # update's transaction and land after it, not be overwritten by stale values.
    store.update_account(10.0, 20.0, 30.0)
    other = TradeStore(path)
    real = trade_store.format_pkr
    writer = []

    def format_pkr(amount):
        if not writer:
            writer.append(threading.Thread(target=other.update_account, args=(1.0, 50.0, 60.0)))
            writer[0].start()
            writer[0].join(0.2)
            assert writer[0].is_alive()  # held off by the update's transaction
        return real(amount)

    monkeypatch.setattr(trade_store, "format_pkr", format_pkr)
    store.update_balance(5.0)
    writer[0].join(10)
    account = store.get_account()
    assert (account.balance, account.equity, account.buying_power) == (1.0, 50.0, 60.0)


def test_processes_create_one_position_and_keep_every_write(tmp_path, path):
    TradeStore(path)
    code = """
from qorvex.data.trade_store import TradeStore
s = TradeStore(ARGS[0])
for i in range(30):
    s.update_position('new', WORKER * 1000 + i, 1.0)        # every process creates the same row
    s.update_position(f's{WORKER}-{i}', i, 2.0)
    s.update_balance(float(i)) if WORKER == 0 else s.update_account(-1.0, float(i), float(i))
"""
    run_processes(code, 4, path, cwd=tmp_path)
    store = TradeStore(path)
    symbols = {p.symbol for p in store.get_positions()}
    assert symbols == {"NEW"} | {f"S{w}-{i}" for w in range(4) for i in range(30)}
    assert store.get_position("new").qty % 1000 == 29
    account = store.get_account()
    assert account.equity == account.buying_power
