"""The local stores per operation: signals queued, read and settled, orders queued
and handed out, positions updated; each beside a plain-Python sqlite3 version of
the same store (bench/peers/stores.py: same schema, same answers) and beside raw
SQLite (the C API: open, the operation's statements, close) as the floor of a
connection-and-statement.

For bench/run.py: `cases()` yields the cases in its convention. Alone:
    PYTHONPATH=build/package /usr/bin/python3 bench/stores.py
Goals: at least 1.5x the plain-Python operations per second, and within 1.3x
of raw SQLite's cost per connection-and-statement.

The files live on a memory file system when there is one (/dev/shm), so the
figures show the cost of the code rather than of the disk's flushes.
"""
import datetime as dt
import json
import os
import shutil
import sqlite3
import sys

sys.path.append(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # the repository root, after the package

from _scratch import scratch_dir  # noqa: E402
from bench.peers import stores as peer  # noqa: E402

from qorvex import _native  # noqa: E402
from qorvex.data.order_store import OrderStore  # noqa: E402
from qorvex.data.trade_store import Order, TradeStore  # noqa: E402
from qorvex.trader_core.execution import signal_store  # noqa: E402
from qorvex.trader_core.execution.signal_store import SignalStore  # noqa: E402
from qorvex.utils import exchange_hours_service  # noqa: E402
from qorvex.utils.enums import OrderSide, OrderStatus, OrderType, TimeInForce  # noqa: E402

N = 2_000
T0 = dt.datetime(2024, 3, 5, 10, 0, tzinfo=dt.timezone.utc)
DUE = "2024-03-06T09:30:00+05:00"

_root = scratch_dir("qorvex-bench-stores-")


class _OpenMarket:
    def is_market_open(self):
        return True


# Both versions log to nowhere and see an open market.
signal_store.log_line = lambda line: None
exchange_hours_service._global_service = _OpenMarket()


def _fresh(name, template=None):
    path = os.path.join(_root, name)
    for suffix in ("", "-journal"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    if template:
        shutil.copyfile(template, path)
    return path


def _query(path, sql):
    with sqlite3.connect(path) as db:
        return db.execute(sql).fetchall()


def _signal(i):
    return dict(symbol=f"S{i % 20}", side="BUY", strategy_signal="BUY", bias="BUY",
                generated_at=T0 + dt.timedelta(seconds=i), signal_price=100.0 + i, vwap=99.5, target_qty=10)


def _order(i):
    return Order(id=f"o{i}", symbol="OGDC", qty=10 + i, side=OrderSide.BUY, order_type=OrderType.LIMIT,
                 status=OrderStatus.PENDING, time_in_force=TimeInForce.DAY, price=101.25, created_at=T0)


# --- templates: files prepared once, copied per round -----------------------------------------

def _signal_template(count):
    path = _fresh(f"signals-{count}.tmpl")
    store = SignalStore(path, "alpha", "u1")
    for i in range(count):
        store.enqueue_signal(**_signal(i))
    return path


def _due_orders_template(count):
    path = _fresh(f"orders-{count}.tmpl")
    OrderStore(path)
    with sqlite3.connect(path) as db:
        db.executemany("INSERT INTO order_store VALUES (?, ?, ?, ?, 'queued', ?)",
                       [(f"o{i}", json.dumps({"id": f"o{i}", "symbol": "OGDC", "qty": i}),
                         (T0 + dt.timedelta(seconds=i)).isoformat(), DUE, f"b{i}") for i in range(count)])
    return path


# --- the contenders ---------------------------------------------------------------------------

def _enqueue_signals(make):
    def run(n):
        store = make(_fresh("enqueue-signals.db"))
        return [store.enqueue_signal(**_signal(i)) for i in range(n)]
    return run


def _read_signals(make):
    def run(data):
        n, template = data
        store = make(_fresh("read-signals.db", template))
        for _ in range(n):
            got = store.get_queued_signals()
        return got
    return run


def _mark_signals(make):
    def run(data):
        n, template = data
        store = make(_fresh("mark-signals.db", template))
        for i in range(n):
            store.mark_executed(f"alpha_S{i % 20}_{(T0 + dt.timedelta(seconds=i)).isoformat()}")
        return _query(store.db_path, "SELECT status, COUNT(*) FROM signal_store GROUP BY status")
    return run


def _enqueue_orders(make):
    def run(n):
        store = make(_fresh("enqueue-orders.db"))
        for i in range(n):
            store.enqueue_order(_order(i), f"b{i % 3}")
        return _query(store.db_path, "SELECT order_id, order_data, execute_at, status, bot_id FROM order_store")
    return run


def _dequeue_orders(make):
    def run(data):
        n, template = data
        store = make(_fresh("dequeue-orders.db", template))
        return [o["id"] for i in range(n) for o in store.dequeue_orders(f"b{i}")]
    return run


def _update_positions(make):
    def run(n):
        path = _fresh("positions.db")
        TradeStore(path)
        store = make(path)
        for i in range(n):
            store.update_position(f"s{i % 50}", i, 100.0 + i, 10.0 * i, None, 0.5)
        return [(p.symbol, p.qty, p.avg_price, p.market_value) for p in store.get_positions()]
    return run


def _native_signal_store(path):
    return SignalStore(path, "alpha", "u1")


def _peer_signal_store(path):
    SignalStore(path, "alpha", "u1")  # the schema
    return peer.SignalStore(path, "alpha", "u1", log_line=lambda line: None)


def _peer_order_store(path):
    OrderStore(path)  # the schema
    return peer.OrderStore(path)


# --- floors: the same statements through the C API ------------------------------------------

_ENQUEUE_SIGNAL = ("INSERT OR REPLACE INTO signal_store (signal_id, bot_id, user_id, symbol, side, strategy_signal, "
                   "bias, generated_at, signal_price, vwap, target_qty, note, delta_pct, batch_label, status, "
                   "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'queued', ?)")
_READ_SIGNALS = ("SELECT signal_id, symbol, side, strategy_signal, bias, generated_at, signal_price, vwap, "
                 "target_qty, note, delta_pct, batch_label, status, executed_at FROM signal_store "
                 "WHERE bot_id = ? AND user_id = ? AND status = ? ORDER BY generated_at ASC")
_MARK_SIGNAL = ("UPDATE signal_store SET status = 'executed', executed_at = ? "
                "WHERE signal_id = ? AND bot_id = ? AND user_id = ?")
_ENQUEUE_ORDER = ("INSERT OR REPLACE INTO order_store (order_id, order_data, queued_at, execute_at, status, bot_id) "
                  "VALUES (?, ?, ?, ?, 'queued', ?)")
_DUE_ORDERS = ("SELECT order_id, order_data, queued_at, bot_id, execute_at FROM order_store "
               "WHERE status = 'queued' AND execute_at < ? AND bot_id = ? ORDER BY queued_at ASC")
_HAND_OUT = "UPDATE order_store SET status = 'processing' WHERE order_id IN (?)"
_POSITION = ("INSERT INTO positions (symbol, qty, avg_price, market_value, unrealized_pnl, unrealized_pnl_pct, "
             "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(symbol) DO UPDATE SET qty = excluded.qty, "
             "avg_price = excluded.avg_price, market_value = excluded.market_value, "
             "unrealized_pnl = excluded.unrealized_pnl, unrealized_pnl_pct = excluded.unrealized_pnl_pct, "
             "updated_at = excluded.updated_at")
_NOW = "2024-03-07T05:00:00.123456+00:00"


def _floor(prepare, statements, rounds_of):
    def run(data):
        path = prepare(data)
        return _native._sqlite_raw_statement_rounds(path, statements, rounds_of(data))
    return run


def _floor_enqueue_signals(n):
    return [[(f"alpha_S{i % 20}_{(T0 + dt.timedelta(seconds=i)).isoformat()}", "alpha", "u1", f"S{i % 20}", "BUY",
              "BUY", "BUY", (T0 + dt.timedelta(seconds=i)).isoformat(), 100.0 + i, 99.5, 10, "", 0.0, None, _NOW)]
            for i in range(n)]


def cases():
    signals_0 = _signal_template(0)
    signals_20 = _signal_template(20)
    signals_n = _signal_template(N)
    orders_0 = _due_orders_template(0)
    orders_n = _due_orders_template(N)
    yield {"name": f"SignalStore.enqueue_signal, {N:,} operations", "data": N,
           "native": {"SignalStore": _enqueue_signals(_native_signal_store)},
           "peer": _enqueue_signals(_peer_signal_store), "items": N,
           "floor": _floor(lambda n: _fresh("raw.db", signals_0), [_ENQUEUE_SIGNAL], _floor_enqueue_signals)}
    yield {"name": f"SignalStore.get_queued_signals of 20 signals, {N:,} operations", "data": (N, signals_20),
           "native": {"SignalStore": _read_signals(_native_signal_store)},
           "peer": _read_signals(_peer_signal_store), "items": N,
           "floor": _floor(lambda d: _fresh("raw.db", d[1]), [_READ_SIGNALS],
                           lambda d: [[("alpha", "u1", "queued")]] * d[0])}
    yield {"name": f"SignalStore.mark_executed, {N:,} operations", "data": (N, signals_n),
           "native": {"SignalStore": _mark_signals(_native_signal_store)},
           "peer": _mark_signals(_peer_signal_store), "items": N,
           "floor": _floor(lambda d: _fresh("raw.db", d[1]), [_MARK_SIGNAL],
                           lambda d: [[(_NOW, f"alpha_S{i % 20}_{(T0 + dt.timedelta(seconds=i)).isoformat()}",
                                        "alpha", "u1")] for i in range(d[0])])}
    yield {"name": f"OrderStore.enqueue_order, {N:,} operations", "data": N,
           "native": {"OrderStore": _enqueue_orders(OrderStore)},
           "peer": _enqueue_orders(_peer_order_store), "items": N,
           "floor": _floor(lambda n: _fresh("raw.db", orders_0), [_ENQUEUE_ORDER],
                           lambda n: [[(f"n{i}", json.dumps({"id": f"n{i}", "symbol": "OGDC", "qty": 10 + i,
                                                             "side": "buy", "order_type": "limit", "price": 101.25,
                                                             "time_in_force": "day"}),
                                        _NOW, DUE, f"b{i % 3}")] for i in range(n)])}
    yield {"name": f"OrderStore.dequeue_orders, one due order each, {N:,} operations", "data": (N, orders_n),
           "native": {"OrderStore": _dequeue_orders(OrderStore)},
           "peer": _dequeue_orders(_peer_order_store), "items": N,
           "floor": _floor(lambda d: _fresh("raw.db", d[1]), ["BEGIN IMMEDIATE", _DUE_ORDERS, _HAND_OUT, "COMMIT"],
                           lambda d: [[(), ("2024-03-09", f"b{i}"), (f"o{i}",), ()] for i in range(d[0])])}
    yield {"name": f"TradeStore.update_position, {N:,} operations", "data": N,
           "native": {"TradeStore": _update_positions(TradeStore)},
           "peer": _update_positions(peer.TradeStore), "items": N,
           "floor": _floor(lambda n: _positions_file(), [_POSITION],
                           lambda n: [[(f"S{i % 50}", i, 100.0 + i, 10.0 * i, None, 0.5, _NOW)] for i in range(n)])}


def _positions_file():
    path = _fresh("raw-positions.db")
    TradeStore(path)
    return path


if __name__ == "__main__":
    import run  # noqa: E402

    sys.exit(run.main(["stores"]))
