"""Logging of the product (stand-in): the console line and the paper logger.

`log_line` writes one line to the process's standard output as it is at the time
of the call (so a redirected or captured `sys.stdout` receives it).

`PaperSimLogger(*, bot_id, log_root, backend_hook=None)` makes `log_root` with its
parents and keeps JSON lines in `log_root`/`bot_id`/ (the bot identifier follows
the session keeper's folder rule). Every call takes keywords only and appends one
line of them, in order, with date-times as ISO text and none and non-finite
numbers as null; a failed write raises.

| call | file | line |
|---|---|---|
| `log_system` | "system.jsonl" | ts (the clock's time), event, message, level, context |
| `log_trade` | "trades.jsonl" | timestamp, symbol, side, quantity, price, cost, commission, cash_before, cash_after, position_before, position_after, realized_pnl, equity_after, unrealized_after, slippage_value |
| `log_price_update` | "prices.jsonl" | timestamp, symbol, old_price, new_price, position_qty, unrealized_pnl, equity |
| `log_portfolio_snapshot` | "portfolio.jsonl" | timestamp, cash, positions_value, equity, realized_pnl, unrealized_pnl |

Only system events go to the backend: after its line, `log_system` calls
`backend_hook(level=, message=, context=context or {}, stream="system")` when a
hook is given.
"""

from __future__ import annotations

import sys
import traceback
from pathlib import Path
from typing import Any, Callable, Dict, Optional

from qorvex.utils import clock_utils as _clock_utils
from qorvex.utils._record_files import append_text, checked_folder_name, json_lines

__all__ = ["PaperSimLogger", "log_line"]

SYSTEM_FILE = "system.jsonl"
TRADES_FILE = "trades.jsonl"
PRICES_FILE = "prices.jsonl"
PORTFOLIO_FILE = "portfolio.jsonl"
SYSTEM_STREAM = "system"


def log_line(text, exc_info: bool = False) -> None:
    """Print `text` as one console line.

    With `exc_info` true and a failure being handled, its trace follows the line.
    """
    line = str(text)
    if exc_info and sys.exc_info()[0] is not None:
        line = line + "\n" + traceback.format_exc().rstrip("\n")
    print(line, file=sys.stdout, flush=True)


class PaperSimLogger:
    """The paper-trading logger of one bot: system events, trades, prices and
    portfolio snapshots as JSON lines."""

    def __init__(self, *, bot_id: str, log_root: Any, backend_hook: Optional[Callable[..., Any]] = None):
        self.bot_id = checked_folder_name(bot_id)
        self.log_root = Path(log_root)
        self.log_dir = self.log_root / bot_id
        self.backend_hook = backend_hook
        self.log_dir.mkdir(parents=True, exist_ok=True)

    def _append(self, file_name: str, record: Dict[str, Any]) -> None:
        line = json_lines([record])
        self.log_dir.mkdir(parents=True, exist_ok=True)
        append_text(self.log_dir / file_name, line)

    def log_system(self, *, event: str, message: str, level: str, context: Optional[Dict[str, Any]]) -> None:
        self._append(SYSTEM_FILE, {"ts": _clock_utils.now_tz(), "event": event, "message": message,
                                   "level": level, "context": context})
        if self.backend_hook is not None:
            self.backend_hook(level=level, message=message, context=context or {}, stream=SYSTEM_STREAM)

    def log_trade(self, *, timestamp, symbol, side, quantity, price, cost, commission, cash_before, cash_after,
                  position_before, position_after, realized_pnl, equity_after, unrealized_after,
                  slippage_value) -> None:
        self._append(TRADES_FILE, {
            "timestamp": timestamp, "symbol": symbol, "side": side, "quantity": quantity, "price": price,
            "cost": cost, "commission": commission, "cash_before": cash_before, "cash_after": cash_after,
            "position_before": position_before, "position_after": position_after,
            "realized_pnl": realized_pnl, "equity_after": equity_after, "unrealized_after": unrealized_after,
            "slippage_value": slippage_value,
        })

    def log_price_update(self, *, timestamp, symbol, old_price=None, new_price, position_qty, unrealized_pnl,
                         equity) -> None:
        self._append(PRICES_FILE, {
            "timestamp": timestamp, "symbol": symbol, "old_price": old_price, "new_price": new_price,
            "position_qty": position_qty, "unrealized_pnl": unrealized_pnl, "equity": equity,
        })

    def log_portfolio_snapshot(self, *, timestamp, cash, positions_value, equity, realized_pnl,
                               unrealized_pnl) -> None:
        self._append(PORTFOLIO_FILE, {
            "timestamp": timestamp, "cash": cash, "positions_value": positions_value, "equity": equity,
            "realized_pnl": realized_pnl, "unrealized_pnl": unrealized_pnl,
        })
