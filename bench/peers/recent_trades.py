"""The recent trades of the engine's reports written plainly in Python: the same rules and the same rows as
TradingEngine._get_recent_trades (the market day's trades of the portfolio as display rows; rows with a trade
time first, in time order, a time without a zone read as the host's local time; then rows whose timestamp is
text, by that text; then the rest, as the portfolio listed them). The tests use it as their oracle, reading
texts with the 3.10 grammar (`fromisoformat`)."""
import operator
from datetime import datetime, timezone

from qorvex.trader_core.utils import now_tz


def _trade_time(ts, fromisoformat):
    if isinstance(ts, datetime):
        return ts
    if isinstance(ts, str):
        try:
            return fromisoformat(ts.replace("Z", "+00:00"))
        except ValueError:
            return None
    return None


def get_recent_trades(engine, limit=None, fromisoformat=datetime.fromisoformat):
    try:
        if limit is not None:
            limit = operator.index(limit)
            if limit < 0:
                limit = None
        trades = engine.portfolio.get_trades(limit=limit or 10000)
        if not trades:
            return []
        today = engine._today_date or now_tz().date()
        zone = engine._local_tz
        timed, texts, others = [], [], []
        for trade in trades:
            ts = trade.get("ts", "")
            when = _trade_time(ts, fromisoformat)
            if when is not None and (when.astimezone(zone) if zone is not None else when).date() != today:
                continue
            row = {"timestamp": ts.isoformat() if isinstance(ts, datetime) else ts,
                   "symbol": trade.get("symbol", ""), "side": trade.get("side", ""),
                   "quantity": trade.get("quantity", 0), "price": float(trade.get("price", 0.0)),
                   "pnl_realized": float(trade.get("pnl_realized", 0.0))}
            if when is not None:
                timed.append((when.astimezone(timezone.utc), row))
            elif isinstance(row["timestamp"], str):
                texts.append((row["timestamp"], row))
            else:
                others.append(row)
        timed.sort(key=lambda pair: pair[0])
        texts.sort(key=lambda pair: pair[0])
        rows = [row for _, row in timed] + [row for _, row in texts] + others
        return rows[-limit:] if limit else rows
    except Exception as err:
        print(f"Could not retrieve recent trades: {err}")
        return []
