"""The local stores written plainly with Python's sqlite3, json and datetime, on
the same schemas and with the same answers as qorvex.data.trade_store,
qorvex.trader_core.execution.signal_store and qorvex.data.order_store (the
operations the benchmarks time)."""
import json
import sqlite3
import threading
from contextlib import closing
from datetime import datetime, timedelta, timezone

from qorvex.data.trade_store import Position, _parse_ts
from qorvex.utils.exchange_hours import PSXExchangeHours


def _connect(path):
    return sqlite3.connect(path, timeout=5.0)


class TradeStore:
    def __init__(self, db_path):
        self.db_path = db_path

    def update_position(self, symbol, qty, price, market_value=None, unrealized_pnl=None, unrealized_pnl_pct=None):
        now = datetime.now(timezone.utc).isoformat()
        with closing(_connect(self.db_path)) as conn:
            conn.execute(
                "INSERT INTO positions (symbol, qty, avg_price, market_value, unrealized_pnl, unrealized_pnl_pct, "
                "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(symbol) DO UPDATE SET qty = excluded.qty, "
                "avg_price = excluded.avg_price, market_value = excluded.market_value, "
                "unrealized_pnl = excluded.unrealized_pnl, unrealized_pnl_pct = excluded.unrealized_pnl_pct, "
                "updated_at = excluded.updated_at",
                (symbol.upper(), qty, price, market_value, unrealized_pnl, unrealized_pnl_pct, now))
            conn.commit()

    def get_positions(self):
        with closing(_connect(self.db_path)) as conn:
            rows = conn.execute("SELECT * FROM positions").fetchall()
        return [Position(symbol=r[0], qty=r[1], avg_price=r[2], market_value=r[3], unrealized_pnl=r[4],
                         unrealized_pnl_pct=r[5], updated_at=_parse_ts(r[6])) for r in rows]


class SignalStore:
    def __init__(self, db_path, bot_id="default", user_id="default", log_line=print):
        self.db_path = str(db_path)
        self.bot_id = bot_id
        self.user_id = user_id
        self._lock = threading.Lock()
        self._log_line = log_line

    def enqueue_signal(self, symbol, side, strategy_signal, bias, generated_at, signal_price, vwap, target_qty,
                       note="", delta_pct=0.0, batch_label=None):
        signal_id = f"{self.bot_id}_{symbol}_{generated_at.isoformat()}"
        with self._lock:
            with closing(_connect(self.db_path)) as conn:
                conn.execute(
                    "INSERT OR REPLACE INTO signal_store (signal_id, bot_id, user_id, symbol, side, strategy_signal, "
                    "bias, generated_at, signal_price, vwap, target_qty, note, delta_pct, batch_label, status, "
                    "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'queued', ?)",
                    (signal_id, self.bot_id, self.user_id, symbol, side, strategy_signal, bias,
                     generated_at.isoformat(), signal_price, vwap, target_qty, note, delta_pct, batch_label,
                     datetime.now(timezone.utc).isoformat()))
                conn.commit()
        self._log_line(f"[SignalStore] Queued signal: {symbol} {side} @ {signal_price:.2f} (ID: {signal_id})")
        return signal_id

    def get_queued_signals(self, status="queued"):
        with self._lock:
            with closing(_connect(self.db_path)) as conn:
                rows = conn.execute(
                    "SELECT signal_id, symbol, side, strategy_signal, bias, generated_at, signal_price, vwap, "
                    "target_qty, note, delta_pct, batch_label, status, executed_at FROM signal_store "
                    "WHERE bot_id = ? AND user_id = ? AND status = ? ORDER BY generated_at ASC",
                    (self.bot_id, self.user_id, status)).fetchall()
            return [{"signal_id": r[0], "symbol": r[1], "side": r[2], "strategy_signal": r[3], "bias": r[4],
                     "generated_at": datetime.fromisoformat(r[5]), "signal_price": r[6], "vwap": r[7],
                     "target_qty": r[8], "note": r[9], "delta_pct": r[10], "batch_label": r[11], "status": r[12],
                     "executed_at": datetime.fromisoformat(r[13]) if r[13] else None} for r in rows]

    def mark_executed(self, signal_id, executed_at=None):
        at = (executed_at or datetime.now(timezone.utc)).isoformat()
        with self._lock:
            with closing(_connect(self.db_path)) as conn:
                changed = conn.execute(
                    "UPDATE signal_store SET status = 'executed', executed_at = ? "
                    "WHERE signal_id = ? AND bot_id = ? AND user_id = ?",
                    (at, signal_id, self.bot_id, self.user_id)).rowcount
                conn.commit()
        if changed:
            self._log_line(f"[SignalStore] Marked signal {signal_id} as executed")


class OrderStore:
    def __init__(self, db_path):
        self.db_path = db_path
        self._lock = threading.Lock()

    def enqueue_order(self, order, bot_id=None):
        with self._lock:
            due = PSXExchangeHours.get_next_market_open()
            data = {"id": order.id, "symbol": order.symbol, "qty": order.qty, "side": order.side.value,
                    "order_type": order.order_type.value, "price": order.price,
                    "time_in_force": order.time_in_force.value}
            with closing(_connect(self.db_path)) as conn:
                conn.execute("INSERT OR REPLACE INTO order_store (order_id, order_data, queued_at, execute_at, "
                             "status, bot_id) VALUES (?, ?, ?, ?, 'queued', ?)",
                             (order.id, json.dumps(data), datetime.now(timezone.utc).isoformat(), due.isoformat(),
                              bot_id))
                conn.commit()

    def dequeue_orders(self, bot_id=None):
        try:
            from qorvex.utils.exchange_hours_service import get_exchange_hours_service
            is_open = get_exchange_hours_service().is_market_open()
        except Exception:
            is_open = PSXExchangeHours.is_market_open()
        if not is_open:
            return []
        with self._lock:
            now = datetime.now(timezone.utc)
            sql = ("SELECT order_id, order_data, queued_at, bot_id, execute_at FROM order_store "
                   "WHERE status = 'queued'")
            params = []
            if bot_id:
                sql += " AND bot_id = ?"
                params.append(bot_id)
            sql += " ORDER BY queued_at ASC"
            with closing(sqlite3.connect(self.db_path, timeout=5.0, isolation_level=None)) as conn:
                conn.execute("BEGIN IMMEDIATE")
                try:
                    out, ids = [], []
                    for order_id, data, queued_at, row_bot, execute_at in conn.execute(sql, params):
                        if datetime.fromisoformat(execute_at) > now:
                            continue
                        record = json.loads(data)
                        record["queued_at"] = queued_at
                        record["bot_id"] = row_bot
                        out.append(record)
                        ids.append(order_id)
                    if ids:
                        conn.execute(f"UPDATE order_store SET status = 'processing' WHERE order_id IN "
                                     f"({','.join('?' * len(ids))})", ids)
                    conn.execute("COMMIT")
                except BaseException:
                    conn.execute("ROLLBACK")
                    raise
            return out
