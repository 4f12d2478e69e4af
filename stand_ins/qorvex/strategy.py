"""The base class of user strategies (stand-in).

A user strategy derives from `Strategy` and overrides `on_data`; there it reads
`self.context` (prices, positions, portfolio figures and trades, set before each
run) and places orders with `buy` and `sell`:

    class Crossover(Strategy):
        def on_data(self, data):
            for symbol, bars in data.items():
                if bars["close"].iloc[-1] > bars["close"].mean():
                    self.buy(symbol, 10)

`data` maps each upper-cased symbol to its bar table. The hooks `on_start` and
`on_end` and the attribute `min_history_bars` are not defined here: the host
looks for them on a subclass and uses them only when the subclass defines them.
"""

from __future__ import annotations

from typing import Any, Dict, Iterable, List, Optional

__all__ = ["Strategy"]


class Strategy:
    """Base of user strategies: keeps the symbols, the context, the engine and the orders."""

    def __init__(self, symbols: Optional[Iterable[str]] = None, **params: Any) -> None:
        self.symbols: List[str] = [] if symbols is None else list(symbols)
        self.context: Dict[str, Any] = {}
        self.engine: Any = None
        self._orders: List[Dict[str, Any]] = []
        # Every further keyword is a parameter of the subclass, kept under its own name.
        for name, value in params.items():
            setattr(self, name, value)

    # The order list is made on first use as well, so that a subclass whose own
    # constructor does not call this one can still place orders.
    def _order_list(self) -> List[Dict[str, Any]]:
        orders = self.__dict__.get("_orders")
        if orders is None:
            orders = self.__dict__["_orders"] = []
        return orders

    def set_engine(self, engine: Any) -> None:
        """Keep the engine that runs this strategy (its `execute_immediate` fills an order at once)."""
        self.engine = engine

    def set_context(self, context: Dict[str, Any]) -> None:
        """Keep the context of the coming run."""
        self.context = context

    def on_data(self, data: Dict[str, Any]) -> None:
        """Decide on the latest bars; `data` maps upper-cased symbol to bar table. Does nothing here."""

    def buy(self, symbol: str, quantity: Any) -> None:
        """Record an order to buy `quantity` shares of `symbol`."""
        self._order_list().append({"symbol": symbol, "side": "BUY", "quantity": quantity})

    def sell(self, symbol: str, quantity: Any) -> None:
        """Record an order to sell `quantity` shares of `symbol`."""
        self._order_list().append({"symbol": symbol, "side": "SELL", "quantity": quantity})

    def get_orders(self) -> List[Dict[str, Any]]:
        """The orders recorded since the last `clear_orders`, oldest first, as a new list."""
        return [dict(order) for order in self._order_list()]

    def clear_orders(self) -> None:
        """Drop the recorded orders."""
        self._order_list().clear()
