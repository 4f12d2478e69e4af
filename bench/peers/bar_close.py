"""The engine's bar-close handler and strategy run in plain Python: the peer of
bench/bar_close.py. `PlainBarClose(service, strategy)` gives
`_on_websocket_bar_close(bar)` and `_execute_strategy_for_symbol(symbol, df,
timestamp)` with the same lines, through the same `log_line`.
"""
import math

from qorvex.trader_core.utils import log_line


class PlainBarClose:
    def __init__(self, service, strategy, execute_order=None, position_size_for=None, held=None,
                 allow_short=False):
        self.service = service
        self.strategy = strategy
        self.execute_order = execute_order
        self._position_size_for = position_size_for
        self._held = held
        self._allow_short = allow_short

    def _on_websocket_bar_close(self, bar):
        try:
            symbol = bar.symbol
            history_df = self.service.get_bar_history(symbol)
            bar_time_str = bar.timestamp.strftime("%Y-%m-%d %H:%M:%S UTC")
            empty = history_df is None or history_df.empty
            bar_count = 0 if empty else len(history_df)
            log_line(f"📊 Bar closed: {symbol} @ {bar_time_str} | OHLC: {bar.open:.2f}/{bar.high:.2f}/{bar.low:.2f}/"
                     f"{bar.close:.2f} | V:{bar.volume:,} | Total bars: {bar_count} | "
                     "Source: WebSocket (aggregated from ticks)")
            if empty:
                log_line(f"⚠️  {symbol}: No bar history available yet (first bar)")
                return
            self._execute_strategy_for_symbol(symbol, history_df, bar.timestamp)
        except Exception as e:
            log_line(f"❌ Error handling bar close for {bar.symbol}: {e}", exc_info=True)

    def _sized(self, symbol, side, df, quantity):
        if not isinstance(side, str) or side.upper() not in ("BUY", "SELL"):
            return quantity
        column = "close" if "close" in df.columns else "price" if "price" in df.columns else None
        if column is None or df.empty:
            return None
        close = float(df[column].iloc[-1])
        if not (math.isfinite(close) and close > 0):
            return None
        size = self._position_size_for(close)
        if side.upper() == "BUY":
            return size
        held = self._held(symbol)
        if held <= 0 and not self._allow_short:
            return None
        return min(size, held) if held > 0 else size

    def _execute_strategy_for_symbol(self, symbol, df, timestamp):
        try:
            if hasattr(self.strategy, "on_data"):
                self.strategy.on_data({symbol: df})
            orders = self.strategy.get_orders()
            if not orders:
                return
            for order in orders:
                order_symbol = order.get("symbol", "").upper()
                if order_symbol != symbol.upper() and hasattr(self.strategy, "symbols"):
                    continue
                try:
                    side = order.get("side", "BUY")
                    quantity = order.get("quantity", 0)
                    if quantity is None or not quantity > 0:
                        quantity = self._sized(order_symbol, side, df, quantity)
                        if quantity is None:
                            continue
                    self.execute_order(symbol=order_symbol, side=side, quantity=quantity,
                                       execution_timestamp=timestamp, source="strategy_bar_close")
                except Exception as e:
                    log_line(f"Failed to execute strategy order for {order_symbol}: {e}", exc_info=True)
            self.strategy.clear_orders()
        except Exception as e:
            log_line(f"Strategy execution error for {symbol}: {e}", exc_info=True)
