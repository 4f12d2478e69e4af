"""Telemetry of the product (stand-in): the cycle report and the sinks it goes to.

Every sink has `publish(report)`, `publish_intraday(symbol, rows)` (rows of
`{"ts", "price", "volume"}`) and `close()`; a failure is raised. No sink defines
a truth value or a length, so every sink is true.

Files are opened, appended with one write of whole lines and closed at each
publication, in UTF-8; a JSON line is `json.dumps(..., allow_nan=False)` of the
record with date-times as ISO text and non-finite numbers as null at every depth;
a CSV file gets its header when it is new or empty, a row's missing keys are
empty and its other keys ignored.

`SessionTelemetry(session_keeper, bot_id)` writes in the folder of the keeper's
current session (`get_session_dir(current_session.session_id)`, read at each
publication):

| file | per report |
|---|---|
| "equity_history.jsonl" | one line: timestamp, bot_id, status, equity, cash, positions_value, total_fees, avg_slippage_bps, initial_cash |
| "positions_snapshot.jsonl" | one line: timestamp, positions (as given), prices |
| "trades.csv" | one row per trade: id, timestamp, symbol, side, quantity, price, cost, pnl_realized, commission, slippage_bps, source, strategy_name, execution_type |

`FileTelemetry(log_dir, bot_id)` writes in `log_dir`/`bot_id`:

| file | per report |
|---|---|
| "metrics.jsonl" | one line: timestamp, bot_id, status, equity, cash, positions_value, metrics (the field map, {} when none) |
| "trades.csv" | one row per trade: timestamp, symbol, side, quantity, price, realized_pnl (the trade's pnl_realized), commission, source, strategy_name |

Neither file sink writes intraday rows, and closing them does nothing. A bot
identifier that names a folder follows the session keeper's rule.

`CallbackTelemetry(callback)` hands `report.to_dict()` and
`{"type": "intraday", "symbol", "rows"}` to the callback (none: nothing).
`BackendRelayTelemetry(client)` pushes each report with the client's
`update_portfolio` and closes the client. `CompositeTelemetry(sinks)` calls every
sink in order, a raising sink not keeping the call from the later ones, then
raises the first error. `NullTelemetry()` drops everything.
"""

from __future__ import annotations

import logging
from dataclasses import dataclass, field
from datetime import datetime
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional

from qorvex.utils._record_files import (
    append_text, checked_folder_name, csv_header, csv_rows, json_lines, json_ready,
)

__all__ = [
    "BackendRelayTelemetry", "CallbackTelemetry", "CompositeTelemetry", "CycleReport", "FileTelemetry",
    "NullTelemetry", "SessionTelemetry",
]

logger = logging.getLogger(__name__)

EQUITY_FILE = "equity_history.jsonl"
POSITIONS_FILE = "positions_snapshot.jsonl"
METRICS_FILE = "metrics.jsonl"
TRADES_FILE = "trades.csv"

EQUITY_KEYS = ("timestamp", "bot_id", "status", "equity", "cash", "positions_value", "total_fees",
               "avg_slippage_bps", "initial_cash")
SESSION_TRADE_COLUMNS = ("id", "timestamp", "symbol", "side", "quantity", "price", "cost", "pnl_realized",
                         "commission", "slippage_bps", "source", "strategy_name", "execution_type")
FILE_TRADE_COLUMNS = ("timestamp", "symbol", "side", "quantity", "price", "realized_pnl", "commission", "source",
                      "strategy_name")


@dataclass(kw_only=True)
class CycleReport:
    """One report of the engine: a cycle, a snapshot or the running state."""

    bot_id: str
    timestamp: datetime
    status: str
    equity: float
    cash: float
    positions_value: float
    metrics: Any
    positions: List[Dict[str, Any]]
    trades: List[Dict[str, Any]]
    prices: Dict[str, float]
    batches: List[Dict[str, Any]]
    total_fees: float = 0.0
    avg_slippage_bps: float = 0.0
    recent_trades: List[Dict[str, Any]] = field(default_factory=list)
    initial_cash: Optional[float] = None

    def to_dict(self) -> Dict[str, Any]:
        """A new map of the fields in order, ready for JSON: date-times as ISO text,
        a `TradeMetrics` as its field map, non-finite numbers as None."""
        return json_ready(self)


def _trades_of(data: Dict[str, Any]) -> list:
    return data["trades"] or []


class SessionTelemetry:
    def __init__(self, session_keeper: Any, bot_id: str):
        self.session_keeper = session_keeper
        self.bot_id = bot_id

    def _session_dir(self) -> Path:
        session = self.session_keeper.current_session
        if session is None:
            raise RuntimeError("SessionTelemetry: the session keeper has no current session")
        folder = Path(self.session_keeper.get_session_dir(session.session_id))
        folder.mkdir(parents=True, exist_ok=True)
        return folder

    def publish(self, report: CycleReport) -> None:
        data = report.to_dict()
        equity = json_lines([{k: data[k] for k in EQUITY_KEYS}])
        positions = json_lines([{"timestamp": data["timestamp"], "positions": data["positions"],
                                 "prices": data["prices"]}])
        trades = csv_rows(SESSION_TRADE_COLUMNS, _trades_of(data))
        folder = self._session_dir()
        append_text(folder / EQUITY_FILE, equity)
        append_text(folder / POSITIONS_FILE, positions)
        append_text(folder / TRADES_FILE, trades, header=csv_header(SESSION_TRADE_COLUMNS))

    def publish_intraday(self, symbol: str, rows: List[Dict[str, Any]]) -> None:
        pass

    def close(self) -> None:
        pass


class FileTelemetry:
    def __init__(self, log_dir: Any, bot_id: str):
        self.bot_id = checked_folder_name(bot_id)
        self.log_dir = Path(log_dir)
        self.bot_dir = self.log_dir / bot_id
        self.bot_dir.mkdir(parents=True, exist_ok=True)

    def publish(self, report: CycleReport) -> None:
        data = report.to_dict()
        metrics = data["metrics"]
        line = json_lines([{
            "timestamp": data["timestamp"], "bot_id": data["bot_id"], "status": data["status"],
            "equity": data["equity"], "cash": data["cash"], "positions_value": data["positions_value"],
            "metrics": {} if metrics is None else metrics,
        }])
        trades = csv_rows(FILE_TRADE_COLUMNS,
                          ({**t, "realized_pnl": t.get("pnl_realized")} if isinstance(t, dict) else t
                           for t in _trades_of(data)))
        self.bot_dir.mkdir(parents=True, exist_ok=True)
        append_text(self.bot_dir / METRICS_FILE, line)
        append_text(self.bot_dir / TRADES_FILE, trades, header=csv_header(FILE_TRADE_COLUMNS))

    def publish_intraday(self, symbol: str, rows: List[Dict[str, Any]]) -> None:
        pass

    def close(self) -> None:
        pass


class CallbackTelemetry:
    """Hands every report, as its JSON-ready map, to a callback (the dashboard push)."""

    def __init__(self, callback: Optional[Callable[[Dict[str, Any]], Any]]):
        self._callback = callback

    def publish(self, report: CycleReport) -> None:
        if self._callback is not None:
            self._callback(report.to_dict())

    def publish_intraday(self, symbol: str, rows: List[Dict[str, Any]]) -> None:
        if self._callback is not None:
            self._callback({"type": "intraday", "symbol": symbol, "rows": json_ready(list(rows))})

    def close(self) -> None:
        pass


class BackendRelayTelemetry:
    """Pushes every report's portfolio to the backend through a telemetry client."""

    def __init__(self, client: Any):
        self.client = client

    def publish(self, report: CycleReport) -> None:
        self.client.update_portfolio(
            equity=report.equity, cash=report.cash, positions_value=report.positions_value,
            positions=report.positions, timestamp=report.timestamp, status=report.status,
            recent_trades=report.recent_trades, initial_cash=report.initial_cash)

    def publish_intraday(self, symbol: str, rows: List[Dict[str, Any]]) -> None:
        pass

    def close(self) -> None:
        self.client.close()


class CompositeTelemetry:
    """The sinks of a chain, called in order."""

    def __init__(self, sinks: List[Any]):
        self._sinks = list(sinks)

    def _call_each(self, operation: str, *args: Any, optional: bool) -> None:
        first: Optional[Exception] = None
        for sink in self._sinks:
            if optional and getattr(sink, operation, None) is None:
                continue
            try:
                getattr(sink, operation)(*args)
            except Exception as err:
                if first is None:
                    first = err
                else:
                    logger.error("%s of %s failed as well: %r", operation, type(sink).__name__, err)
        if first is not None:
            raise first

    def publish(self, report: CycleReport) -> None:
        self._call_each("publish", report, optional=False)

    def publish_intraday(self, symbol: str, rows: List[Dict[str, Any]]) -> None:
        self._call_each("publish_intraday", symbol, rows, optional=True)

    def close(self) -> None:
        self._call_each("close", optional=True)


class NullTelemetry:
    """Drops everything."""

    def publish(self, report: CycleReport) -> None:
        pass

    def publish_intraday(self, symbol: str, rows: List[Dict[str, Any]]) -> None:
        pass

    def close(self) -> None:
        pass
