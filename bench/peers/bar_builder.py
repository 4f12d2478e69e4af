"""The bar builder written plainly in Python (dataclasses, dicts, a deque per
symbol, datetime arithmetic, a pandas frame from a list of rows), with the
same rules as qorvex.data.bar_builder."""
import logging
from collections import deque
from dataclasses import dataclass
from datetime import datetime
from typing import Dict, List, Optional

import pandas as pd

logger = logging.getLogger("bench.peers.bar_builder")

COLUMNS = ["timestamp", "open", "high", "low", "close", "volume"]


@dataclass
class TickData:
    symbol: str
    price: float
    volume: int
    timestamp: datetime
    high: Optional[float] = None
    low: Optional[float] = None
    open_price: Optional[float] = None
    bid: Optional[float] = None
    ask: Optional[float] = None


@dataclass
class AggregatedBar:
    symbol: str
    timestamp: datetime
    open: float
    high: float
    low: float
    close: float
    volume: int
    trades: int = 0


class BarBuilder:
    def __init__(self, interval_minutes: int = 15, max_history: int = 500):
        self.interval_minutes = interval_minutes
        self.max_history = max_history
        self._current_bars: Dict[str, dict] = {}
        self._bar_history: Dict[str, deque] = {}
        logger.info(f"BarBuilder initialized: interval={interval_minutes}m, max_history={max_history}")

    def _align_to_interval(self, ts: datetime) -> datetime:
        minute = (ts.minute // self.interval_minutes) * self.interval_minutes
        return ts.replace(minute=minute, second=0, microsecond=0)

    def add_tick(self, tick: TickData) -> Optional[AggregatedBar]:
        symbol = tick.symbol
        bar_ts = self._align_to_interval(tick.timestamp)
        if symbol not in self._bar_history:
            self._bar_history[symbol] = deque(maxlen=self.max_history)
        current = self._current_bars.get(symbol)
        if current is not None:
            if bar_ts > current["ts"]:
                closed = self._close_bar(symbol)
                self._reset_bar(symbol, tick, bar_ts)
                return closed
            self._update_bar(symbol, tick)
            return None
        self._reset_bar(symbol, tick, bar_ts)
        return None

    def _reset_bar(self, symbol, tick, bar_ts):
        self._current_bars[symbol] = {"ts": bar_ts, "open": tick.price, "high": tick.price, "low": tick.price,
                                      "close": tick.price, "volume": tick.volume, "trades": 1}

    def _update_bar(self, symbol, tick):
        bar = self._current_bars[symbol]
        if tick.price > bar["high"]:
            bar["high"] = tick.price
        if tick.price < bar["low"]:
            bar["low"] = tick.price
        bar["close"] = tick.price
        bar["volume"] += tick.volume
        bar["trades"] += 1

    def _close_bar(self, symbol) -> AggregatedBar:
        b = self._current_bars[symbol]
        bar = AggregatedBar(symbol=symbol, timestamp=b["ts"], open=b["open"], high=b["high"], low=b["low"],
                            close=b["close"], volume=b["volume"], trades=b["trades"])
        self._bar_history[symbol].append(bar)
        if logger.isEnabledFor(logging.DEBUG):
            logger.debug(f"Bar closed: {symbol} @ {bar.timestamp} | O:{bar.open:.2f} H:{bar.high:.2f} "
                         f"L:{bar.low:.2f} C:{bar.close:.2f} V:{bar.volume}")
        return bar

    def get_history(self, symbol: str, bars: Optional[int] = None) -> pd.DataFrame:
        history = self._bar_history.get(symbol)
        if not history:
            return pd.DataFrame(columns=COLUMNS)
        rows = list(history)
        if bars:
            rows = rows[-bars:]
        return pd.DataFrame([{"timestamp": b.timestamp, "open": b.open, "high": b.high, "low": b.low,
                              "close": b.close, "volume": b.volume} for b in rows])

    def seed_history(self, symbol: str, bars: List[AggregatedBar]) -> None:
        symbol = symbol.upper()
        if not bars:
            return
        if symbol not in self._bar_history:
            self._bar_history[symbol] = deque(maxlen=self.max_history)
        for bar in bars:
            self._bar_history[symbol].append(bar)
        logger.info(f"Seeded {len(bars)} historical bars for {symbol}")

    def get_current_bar(self, symbol: str) -> Optional[dict]:
        return self._current_bars.get(symbol)

    def force_close_all_bars(self) -> List[AggregatedBar]:
        closed = [self._close_bar(symbol) for symbol in list(self._current_bars)]
        self._current_bars.clear()
        return closed
