"""OrderStore on real SQLite files: schema, due times from the exchange calendar
with the pinned clock, the market check through the fake backend and the calendar
fallback, hand-out once, and concurrent hand-outs from threads and processes."""
import datetime as dt
import json
import sqlite3
import sys
import threading
from zoneinfo import ZoneInfo

import pytest

from qorvex import _native
from qorvex.data import order_store
from qorvex.data.order_store import OrderStore
from qorvex.data.trade_store import Order, TradeStore
from qorvex.utils import exchange_hours_service as ehs
from qorvex.utils.enums import OrderSide, OrderStatus, OrderType, TimeInForce
from support.sqlite_files import columns, foreign_keys, indexes, rows, run_processes

PKT = ZoneInfo("Asia/Karachi")
UTC = dt.timezone.utc
WED_11 = dt.datetime(2024, 3, 6, 11, 0, tzinfo=PKT)  # a Wednesday, market open


@pytest.fixture
def clock():
    def pin(moment):
        _native._pin_clock(moment)
    yield pin
    _native._pin_clock(None)


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "qorvex.db")


@pytest.fixture
def store(path):
    return OrderStore(path)


@pytest.fixture
def market(fake_backend, monkeypatch):
    """The process-wide status service asks the fake backend (no caching between calls)."""
    service = ehs.ExchangeHoursService(fake_backend.url, "token", cache_ttl_seconds=0)
    monkeypatch.setattr(ehs, "_global_service", service)

    def set_open(is_open):
        fake_backend.market_status = {"is_open": is_open, "status": "OPN" if is_open else "CLS"}
    set_open(True)
    return set_open


@pytest.fixture
def no_service(monkeypatch):
    """Obtaining the status service fails: the store asks the exchange calendar."""
    def broken():
        raise RuntimeError("no service")
    monkeypatch.setattr(ehs, "get_exchange_hours_service", broken)


def order(id="o1", symbol="OGDC", price=101.5, **kw):
    values = dict(id=id, symbol=symbol, qty=100, side=OrderSide.BUY, order_type=OrderType.LIMIT,
                  status=OrderStatus.PENDING, time_in_force=TimeInForce.DAY, price=price,
                  created_at=dt.datetime(2024, 1, 1, tzinfo=UTC))
    values.update(kw)
    return Order(**values)


def table(path):
    return rows(path, "SELECT order_id, queued_at, execute_at, status, bot_id FROM order_store ORDER BY order_id")


# --- schema ---------------------------------------------------------------------------------

def test_schema_as_fixed(store, path):
    assert columns(path, "order_store") == [
        ("order_id", "TEXT", 0, None, 1), ("order_data", "TEXT", 1, None, 0), ("queued_at", "TEXT", 1, None, 0),
        ("execute_at", "TEXT", 0, None, 0), ("status", "TEXT", 0, "'queued'", 0), ("bot_id", "TEXT", 0, None, 0)]
    assert foreign_keys(path, "order_store") == [("order_id", "orders", "id")]
    assert indexes(path) == [("idx_queue_status", "order_store", ["status"]),
                             ("idx_queue_execute_at", "order_store", ["execute_at"])]


def test_second_store_and_the_trade_store_share_the_file(store, path, clock):
    clock(WED_11)
    store.enqueue_order(order())
    TradeStore(path)
    again = OrderStore(path)
    assert [o["id"] for o in again.get_queued_orders()] == ["o1"]
    assert indexes(path)[:2] == [("idx_queue_status", "order_store", ["status"]),
                                 ("idx_queue_execute_at", "order_store", ["execute_at"])]


# --- queueing ---------------------------------------------------------------------------------

@pytest.mark.parametrize("queued, due", [
    (dt.datetime(2024, 3, 9, 10, 0), "2024-03-11T09:30:00+05:00"),   # Saturday
    (dt.datetime(2024, 3, 10, 23, 0), "2024-03-11T09:30:00+05:00"),  # Sunday
    (dt.datetime(2024, 3, 6, 8, 0), "2024-03-06T09:30:00+05:00"),    # Wednesday before the opening
    (dt.datetime(2024, 3, 7, 11, 0), "2024-03-08T09:17:00+05:00"),   # Thursday during trading
    (dt.datetime(2024, 3, 5, 16, 0), "2024-03-06T09:30:00+05:00"),   # Tuesday after the close
    (dt.datetime(2024, 3, 8, 17, 0), "2024-03-11T09:30:00+05:00"),   # Friday after the close
    (dt.datetime(2024, 3, 8, 13, 0), "2024-03-11T09:30:00+05:00"),   # Friday midday break
    (dt.datetime(2024, 3, 8, 9, 0), "2024-03-08T09:17:00+05:00"),    # Friday before the opening
])
def test_due_times_from_the_calendar(store, path, clock, queued, due):
    moment = queued.replace(tzinfo=PKT)
    clock(moment)
    store.enqueue_order(order())
    queued_at = moment.astimezone(UTC).isoformat()
    assert table(path) == [("o1", queued_at, due, "queued", None)]
    assert queued_at.endswith("+00:00")


def test_order_data_is_compact_json(store, path, clock):
    clock(WED_11)
    store.enqueue_order(order("o1", "ÖGDC", price=None, qty=7, side=OrderSide.SELL, order_type=OrderType.MARKET,
                              time_in_force=TimeInForce.GTC, status=OrderStatus.FILLED, filled_qty=3))
    (text,) = rows(path, "SELECT order_data FROM order_store")[0]
    assert text == ('{"id": "o1", "symbol": "\\u00d6GDC", "qty": 7, "side": "sell", "order_type": "market", '
                    '"price": null, "time_in_force": "gtc"}')


def test_queueing_again_replaces_the_row(store, path, clock, market):
    clock(dt.datetime(2024, 3, 9, 10, 0, tzinfo=PKT))
    store.enqueue_order(order(price=1.0), "b1")
    clock(dt.datetime(2024, 3, 11, 10, 0, tzinfo=PKT))
    assert [o["id"] for o in store.dequeue_orders()] == ["o1"]
    store.enqueue_order(order(price=2.0))
    assert table(path) == [("o1", "2024-03-11T05:00:00+00:00", "2024-03-12T09:30:00+05:00", "queued", None)]
    store.mark_executed("o1")
    store.enqueue_order(order(price=3.0), "b2")
    assert table(path)[0][3:] == ("queued", "b2")
    assert store.get_queued_orders()[0]["price"] == 3.0


def test_queueing_refusals_write_nothing(store, path, clock):
    clock(WED_11)

    class NoPrice:
        id, symbol, qty, side, order_type, time_in_force = "x", "A", 1, "buy", "market", "day"

    for bad, error in [(NoPrice(), AttributeError), (order(side=5), AttributeError),
                       (order(price=object()), TypeError)]:
        with pytest.raises(error):
            store.enqueue_order(bad)
    assert table(path) == []


# --- handing out --------------------------------------------------------------------------------

def test_nothing_is_handed_out_while_the_market_is_closed(store, path, clock, market):
    clock(dt.datetime(2024, 3, 9, 10, 0, tzinfo=PKT))
    store.enqueue_order(order())
    clock(dt.datetime(2024, 3, 12, 10, 0, tzinfo=PKT))  # long due
    market(False)
    before = table(path)
    first = store.dequeue_orders()
    assert first == [] and store.dequeue_orders() is not first
    assert table(path) == before
    market(True)
    assert len(store.dequeue_orders()) == 1


def test_due_from_the_next_opening_and_handed_out_once(store, path, clock, market):
    clock(WED_11)
    store.enqueue_order(order("late"))
    clock(WED_11 - dt.timedelta(hours=1))
    store.enqueue_order(order("early"), "b1")
    clock(dt.datetime(2024, 3, 6, 15, 29, tzinfo=PKT))
    assert store.dequeue_orders() == []                           # queued while open: not due the same day
    clock(dt.datetime(2024, 3, 7, 4, 29, 59, 999999, tzinfo=UTC))
    assert store.dequeue_orders() == []
    clock(dt.datetime(2024, 3, 7, 4, 30, tzinfo=UTC))             # Thursday 09:30 in Karachi
    handed = store.dequeue_orders()
    assert handed == [
        {"id": "early", "symbol": "OGDC", "qty": 100, "side": "buy", "order_type": "limit", "price": 101.5,
         "time_in_force": "day", "queued_at": "2024-03-06T05:00:00+00:00", "bot_id": "b1"},
        {"id": "late", "symbol": "OGDC", "qty": 100, "side": "buy", "order_type": "limit", "price": 101.5,
         "time_in_force": "day", "queued_at": "2024-03-06T06:00:00+00:00", "bot_id": None}]
    assert store.dequeue_orders() == [] and store.get_queued_orders() == []
    assert [r[3] for r in table(path)] == ["processing", "processing"]


def test_bot_filter(store, path, clock, market):
    clock(dt.datetime(2024, 3, 9, 10, 0, tzinfo=PKT))
    for i, bot in enumerate(["b1", "b2", None, "b1"]):
        store.enqueue_order(order(f"o{i}"), bot)
    assert [o["id"] for o in store.get_queued_orders("b1")] == ["o0", "o3"]
    assert len(store.get_queued_orders("")) == 4
    clock(dt.datetime(2024, 3, 11, 10, 0, tzinfo=PKT))
    assert [o["id"] for o in store.dequeue_orders("b1")] == ["o0", "o3"]
    assert [r[3] for r in table(path)] == ["processing", "queued", "queued", "processing"]
    assert [o["id"] for o in store.dequeue_orders("")] == ["o1", "o2"]


def test_waiting_orders_earliest_due_first(store, clock):
    clock(dt.datetime(2024, 3, 8, 17, 0, tzinfo=PKT))   # due Monday
    store.enqueue_order(order("monday"))
    clock(dt.datetime(2024, 3, 5, 16, 0, tzinfo=PKT))   # due Wednesday
    store.enqueue_order(order("wednesday"), "b9")
    (first, second) = store.get_queued_orders()
    assert list(first) == ["id", "symbol", "qty", "side", "order_type", "price", "time_in_force", "queued_at",
                           "execute_at", "bot_id"]
    assert (first["id"], first["execute_at"], first["bot_id"]) == ("wednesday", "2024-03-06T09:30:00+05:00", "b9")
    assert second["id"] == "monday"


def test_mark_and_remove(store, path, clock, market):
    clock(WED_11)
    store.enqueue_order(order("a"))
    store.enqueue_order(order("b"))
    store.mark_executed("nobody")
    store.remove_queued_order("nobody")
    store.mark_executed("a")  # never handed out
    assert [r[3] for r in table(path)] == ["executed", "queued"]
    clock(dt.datetime(2024, 3, 7, 10, 0, tzinfo=PKT))
    assert [o["id"] for o in store.dequeue_orders()] == ["b"]
    store.mark_executed("b")
    store.remove_queued_order("a")
    assert table(path) == [("b", "2024-03-06T06:00:00+00:00", "2024-03-07T09:30:00+05:00", "executed", None)]


@pytest.fixture
def karachi_local_time(monkeypatch):
    """The machine's local time zone is the exchange's (what a text without offset is read in)."""
    import time
    monkeypatch.setenv("TZ", "Asia/Karachi")
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


@pytest.mark.parametrize("execute_at, due_from", [
    ("2024-03-07T09:30:00", dt.datetime(2024, 3, 7, 4, 30, tzinfo=UTC)),        # local clock time, no zone
    ("2024-03-07", dt.datetime(2024, 3, 6, 19, 0, tzinfo=UTC)),                 # local midnight
    ("2024-03-07T09:30:00+05:00:30", dt.datetime(2024, 3, 7, 4, 29, 30, tzinfo=UTC)),
    ("2024-03-07T04:30:00.000001+00:00", dt.datetime(2024, 3, 7, 4, 30, 0, 1, tzinfo=UTC)),
    ("2024-03-07T23:30:00-14:00", dt.datetime(2024, 3, 8, 13, 30, tzinfo=UTC)),
])
def test_due_times_written_in_other_forms(store, path, clock, market, karachi_local_time, execute_at, due_from):
    clock(WED_11)
    store.enqueue_order(order())
    with sqlite3.connect(path) as db:
        db.execute("UPDATE order_store SET execute_at = ?", (execute_at,))
    clock(due_from - dt.timedelta(microseconds=1))
    assert store.dequeue_orders() == []
    clock(due_from)
    assert [o["id"] for o in store.dequeue_orders()] == ["o1"]


def test_unreadable_due_times_are_never_due(store, path, clock, market):
    clock(WED_11)
    for i, text in enumerate([None, "", "soon", "2024-03-07T09:30:00+5"]):
        store.enqueue_order(order(f"o{i}"))
        with sqlite3.connect(path) as db:
            db.execute("UPDATE order_store SET execute_at = ? WHERE order_id = ?", (text, f"o{i}"))
    clock(dt.datetime(2030, 1, 1, tzinfo=UTC))
    assert store.dequeue_orders() == [] and len(store.get_queued_orders()) == 4


def test_corrupt_order_data_changes_no_row(store, path, clock, market):
    clock(WED_11)
    store.enqueue_order(order("a"))
    store.enqueue_order(order("b"))
    with sqlite3.connect(path) as db:
        db.execute("UPDATE order_store SET order_data = '{\"id\": ' WHERE order_id = 'b'")
    clock(dt.datetime(2024, 3, 7, 10, 0, tzinfo=PKT))
    with pytest.raises(json.JSONDecodeError):
        store.dequeue_orders()
    assert [r[3] for r in table(path)] == ["queued", "queued"]
    with pytest.raises(json.JSONDecodeError):
        store.get_queued_orders()
    store.remove_queued_order("b")  # the lock was released
    assert [o["id"] for o in store.dequeue_orders()] == ["a"]


# --- the market check -------------------------------------------------------------------------

@pytest.mark.parametrize("moment, handed", [
    (dt.datetime(2024, 3, 7, 10, 0), True),    # Thursday, open
    (dt.datetime(2024, 3, 8, 13, 0), False),   # Friday break
    (dt.datetime(2024, 3, 9, 10, 0), False),   # Saturday
    (dt.datetime(2024, 3, 8, 14, 15), True),   # Friday afternoon session
])
def test_calendar_fallback_when_the_service_fails(store, clock, no_service, moment, handed):
    clock(dt.datetime(2024, 3, 6, 11, 0, tzinfo=PKT))
    store.enqueue_order(order())
    clock(moment.replace(tzinfo=PKT))
    assert len(store.dequeue_orders()) == (1 if handed else 0)


def test_fallback_when_the_service_cannot_be_loaded_or_answer(store, clock, monkeypatch):
    clock(dt.datetime(2024, 3, 6, 11, 0, tzinfo=PKT))
    store.enqueue_order(order("a"))
    store.enqueue_order(order("b"))
    clock(dt.datetime(2024, 3, 7, 10, 0, tzinfo=PKT))
    monkeypatch.setitem(sys.modules, "qorvex.utils.exchange_hours_service", None)  # import fails
    assert [o["id"] for o in store.dequeue_orders("")] == ["a", "b"]
    monkeypatch.undo()

    class Failing:
        def is_market_open(self):
            raise OSError("backend gone")
    monkeypatch.setattr(ehs, "_global_service", Failing())
    store.enqueue_order(order("c"))
    clock(dt.datetime(2024, 3, 8, 10, 0, tzinfo=PKT))
    assert [o["id"] for o in store.dequeue_orders()] == ["c"]


def test_calendar_failure_reaches_the_caller(store, path, clock, no_service, monkeypatch):
    clock(WED_11)
    store.enqueue_order(order())

    class Broken:
        @staticmethod
        def is_market_open(dt=None):
            raise LookupError("calendar broken")
    monkeypatch.setattr(order_store, "PSXExchangeHours", Broken)
    with pytest.raises(LookupError, match="calendar broken"):
        store.dequeue_orders()
    assert table(path)[0][3] == "queued"


def test_service_without_backend_uses_the_calendar(store, clock, monkeypatch):
    monkeypatch.setattr(ehs, "_global_service", ehs.ExchangeHoursService(None, None, cache_ttl_seconds=0))
    clock(WED_11)
    store.enqueue_order(order())
    clock(dt.datetime(2024, 3, 9, 10, 0, tzinfo=PKT))
    assert store.dequeue_orders() == []
    clock(dt.datetime(2024, 3, 11, 9, 30, tzinfo=PKT))
    assert len(store.dequeue_orders()) == 1


# --- concurrency ---------------------------------------------------------------------------------

def test_no_order_is_handed_out_twice(tmp_path, path, clock, no_service):
    # Processes and threads each keep adding due orders (written straight into the
    # table, as due rows from an earlier queueing) and handing out what is due, on
    # one file: every order comes out exactly once, and no call fails as locked
    # (the test's own inserts wait longer than the store, so a loaded machine
    # does not fail them first).
    clock(dt.datetime(2024, 3, 7, 10, 0, tzinfo=PKT))
    OrderStore(path)
    code = """
import datetime as dt, json, sqlite3
from qorvex import _native
from qorvex.utils import exchange_hours_service as ehs
from qorvex.data.order_store import OrderStore
def broken():
    raise RuntimeError('no service')
ehs.get_exchange_hours_service = broken
_native._pin_clock(dt.datetime(2024, 3, 7, 5, 0, tzinfo=dt.timezone.utc))
s = OrderStore(ARGS[0])
got = []
for i in range(60):
    oid = f'p{WORKER}-{i}'
    db = sqlite3.connect(ARGS[0], timeout=30)
    with db:
        db.execute("INSERT INTO order_store VALUES (?, ?, ?, '2024-03-07T09:30:00+05:00', 'queued', ?)",
                   (oid, json.dumps({'id': oid}), f'2024-03-07T04:00:00.{i:06d}+00:00', f'b{i % 2}'))
    db.close()
    got += [o['id'] for o in s.dequeue_orders(f'b{WORKER % 2}' if WORKER % 3 == 0 else None)]
print(json.dumps(got))
"""
    handed, errors, added = [], [], []

    def thread_work(k):
        try:
            s = OrderStore(path)
            for i in range(40):
                oid = f"t{k}-{i}"
                with sqlite3.connect(path, timeout=30) as db:
                    db.execute("INSERT INTO order_store VALUES (?, ?, '2024-03-07T04:00:00+00:00', "
                               "'2024-03-07T09:30:00+05:00', 'queued', NULL)", (oid, json.dumps({"id": oid})))
                added.append(oid)
                handed.extend(o["id"] for o in s.dequeue_orders())
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=thread_work, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    outputs = run_processes(code, 4, path, cwd=tmp_path)
    for t in threads:
        t.join()
    assert errors == []
    for out in outputs:
        handed.extend(json.loads(out))
    handed.extend(o["id"] for o in OrderStore(path).dequeue_orders())  # what the last calls left
    expected = added + [f"p{w}-{i}" for w in range(4) for i in range(60)]
    assert len(handed) == len(set(handed)) == len(expected)
    assert set(handed) == set(expected)
    assert rows(path, "SELECT DISTINCT status FROM order_store") == [("processing",)]
