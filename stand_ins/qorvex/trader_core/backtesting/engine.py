"""The backtest engine of the product (stand-in): its configuration record and its shell.

`BacktestConfig` holds every setting of one backtest. `BacktestEngine` is built
from the symbols, the strategy, a configuration and a bot identifier, and owns a
portfolio service on a SQLite file in a temporary directory of its own.
"""

from __future__ import annotations

import os
import tempfile
from dataclasses import dataclass, field
from datetime import date
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

__all__ = ["BacktestConfig", "BacktestEngine"]


@dataclass
class BacktestConfig:
    """Settings of one backtest. Money is PKR; fields named `*_pct` are percentages
    (0.01 means 0.01 %) unless said otherwise.

    Sizing and cash:
      position_notional   PKR put into each new position
      initial_cash        starting cash
      min_lot             trading unit in shares
      capital_allocation  fraction of equity that may be invested (None: all)
      max_positions       most positions open at once (None: no limit)
      max_position_pct    largest position in percent of equity (None: no limit)
      allow_short         whether sales may open short positions
      max_leverage, risk_per_trade_pct
                          kept on the record for callers that pass them; the
                          backtest does not apply them

    Bars:
      csv_path, csv_column_mapping, csv_delimiter, csv_encoding
                          a CSV file of bars instead of the market data; the
                          mapping renames file columns to the canonical ones
      interval            bar interval code ("1d", "15m", ...)
      min_volume_threshold, skip_illiquid_days
                          days below the volume threshold are skipped when
                          `skip_illiquid_days` is set

    Charges:
      slippage_pct        slippage on market fills, percent
      commission_per_share, commission_pct_notional (a fraction of the trade value)
                          the simple commission model
      enable_detailed_fees switches to the detailed model: commission_rate
                          (percent of trade value), the CDC transaction and
                          custody fees and capital-gains tax (`is_filer`), each
                          behind its own switch

    Minute-level fills:
      inbar_fill_resolution  fill entries and brackets inside each bar from
                             one-minute rows
      use_volume_caps, participation_rate (fraction of a minute's volume)
      same_minute_conflict   "STOP_LOSS_FIRST" or "OPEN_TO_CLOSE_DIRECTION", when
                             both legs of a bracket are reached in one minute
      gap_ranges             (start, end) date pairs, both ends included, without
                             one-minute data
      inbar_coverage_start   first date with one-minute data (None: no limit)
      entry_order_kind       "MARKET", "BUY_LIMIT" or "BUY_STOP_LIMIT"
      entry_limit_offset_pct, entry_stop_offset_pct
      stop_loss_pct, take_profit_pct  bracket legs; None leaves a leg out

    liquidate_at_end sells every open position after the last bar.
    """

    position_notional: float = 100000.0
    initial_cash: float = 1000000.0
    csv_path: Optional[Union[str, Path]] = None
    csv_column_mapping: Optional[Dict[str, str]] = None
    csv_delimiter: str = ","
    csv_encoding: str = "utf-8"
    interval: str = "1d"
    min_lot: int = 1
    slippage_pct: float = 0.01
    commission_per_share: float = 0.0
    commission_pct_notional: float = 0.0
    allow_short: bool = False
    capital_allocation: Optional[float] = None
    max_positions: Optional[int] = None
    max_position_pct: Optional[float] = None
    min_volume_threshold: Optional[float] = None
    skip_illiquid_days: bool = False
    max_leverage: Optional[float] = None
    risk_per_trade_pct: Optional[float] = None
    liquidate_at_end: bool = True
    enable_detailed_fees: bool = False
    commission_rate: float = 0.15
    enable_cdc_transaction_fee: bool = True
    enable_cdc_custody_fee: bool = True
    enable_cgt: bool = True
    is_filer: bool = True
    inbar_fill_resolution: bool = False
    use_volume_caps: bool = False
    participation_rate: float = 0.1
    same_minute_conflict: str = "STOP_LOSS_FIRST"
    gap_ranges: List[Tuple[date, date]] = field(default_factory=list)
    inbar_coverage_start: Optional[date] = None
    entry_order_kind: str = "MARKET"
    entry_limit_offset_pct: float = 0.0
    entry_stop_offset_pct: float = 0.0
    stop_loss_pct: Optional[float] = None
    take_profit_pct: Optional[float] = None


class BacktestEngine:
    """Runs a strategy over historical bars.

    `portfolio` is the engine's portfolio service, starting at
    `config.initial_cash`, on a SQLite file in a temporary directory that the
    engine owns and removes on `close` (or when the engine is collected).
    `run` replays the bars once (an engine serves one run); during the run a
    strategy that holds the engine fills orders at once with `execute_immediate`.
    """

    def __init__(self, *, symbols: Sequence[str], strategy: Any,
                 config: Optional[BacktestConfig] = None, bot_id: str = "default") -> None:
        # Loaded here rather than with this module: the records above are read by
        # callers that never build an engine.
        from qorvex.trader_core.portfolio.service import PortfolioService

        self.symbols: List[str] = list(symbols)
        self.strategy = strategy
        self.config: BacktestConfig = BacktestConfig() if config is None else config
        self.bot_id = bot_id
        self._workdir = tempfile.TemporaryDirectory(prefix="qorvex-backtest-")
        try:
            self.db_path = os.path.join(self._workdir.name, "portfolio.db")
            self.portfolio = PortfolioService(
                initial_cash=self.config.initial_cash,
                allow_short=self.config.allow_short,
                db_url="sqlite:///" + self.db_path,
                bot_id=bot_id,
            )
        except BaseException:
            self._workdir.cleanup()
            raise
        self._run = None
        self._ran = False

    def run(self, *, start: Optional[str] = None, end: Optional[str] = None,
            progress_callback: Optional[Callable[[int, str], Any]] = None) -> Dict[str, Any]:
        """Replays the bars from `start` to `end` (dates, both days included) and
        returns the result map; see the module's text for the rules."""
        if self._ran:
            raise RuntimeError("This BacktestEngine has run already; build a new one for another backtest")
        self._ran = True
        from qorvex.trader_core.backtesting._replay import BacktestRun

        run = BacktestRun(self, start, end, progress_callback)
        self._run = run
        try:
            return run.execute()
        finally:
            self._run = None

    def execute_immediate(self, symbol: str, side: str, quantity: Any, *, price: Optional[float] = None) -> Dict[str, Any]:
        """Fills an order at once during a run, at `price` or the symbol's latest
        close; answers the order result map (`success`, `trade` or `error`,
        `execution_price`, `quantity`, `commission`, `slippage_bps`)."""
        if self._run is None:
            return {"success": False, "error": "No backtest is running", "execution_price": None,
                    "quantity": quantity, "commission": 0.0, "slippage_bps": 0.0}
        return self._run.immediate(symbol, side, quantity, price)

    def close(self) -> None:
        """Close the portfolio's database and remove the engine's temporary directory."""
        database = getattr(self.portfolio, "engine", None)
        if database is not None:
            database.dispose()
        self._workdir.cleanup()
