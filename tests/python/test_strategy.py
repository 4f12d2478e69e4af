"""The user strategy base: keywords as attributes, the recorded orders, the members it leaves out."""

import pandas as pd
import pytest

from qorvex.strategy import Strategy


def test_plain_construction():
    s = Strategy()
    assert s.symbols == [] and s.context == {} and s.engine is None
    assert s.get_orders() == []


def test_symbols_become_a_new_list_and_keywords_attributes():
    given = ("ogdc", "HBL")
    s = Strategy(given, lookback=5, threshold=0.5, label=None)
    assert s.symbols == ["ogdc", "HBL"] and isinstance(s.symbols, list)
    assert (s.lookback, s.threshold, s.label) == (5, 0.5, None)
    mine = ["OGDC"]
    t = Strategy(symbols=mine)
    t.symbols.append("HUBC")
    assert mine == ["OGDC"]


def test_registered_subclass_built_with_keywords_alone():
    class Breakout(Strategy):
        window = 20

        def on_data(self, data):
            for symbol, bars in data.items():
                if bars["close"].iloc[-1] > self.level:
                    self.buy(symbol, self.size)

    s = Breakout(level=10.0, size=50, window=5)
    assert s.symbols == [] and s.window == 5 and Breakout.window == 20
    s.on_data({"OGDC": pd.DataFrame({"close": [9.0, 11.0]}), "HBL": pd.DataFrame({"close": [12.0, 8.0]})})
    assert s.get_orders() == [{"symbol": "OGDC", "side": "BUY", "quantity": 50}]
    assert type(s).__name__ == "Breakout"


def test_orders_recorded_in_order_listed_as_new_lists_and_cleared():
    s = Strategy(["OGDC"])
    s.buy("ogdc", 10)
    s.sell("HBL", 2.5)
    s.buy("OGDC", 0)
    expected = [
        {"symbol": "ogdc", "side": "BUY", "quantity": 10},
        {"symbol": "HBL", "side": "SELL", "quantity": 2.5},
        {"symbol": "OGDC", "side": "BUY", "quantity": 0},
    ]
    first = s.get_orders()
    assert first == expected
    # What a caller does with a listing does not reach the recorded orders.
    first.clear()
    s.get_orders()[0]["side"] = "SELL"
    assert s.get_orders() == expected
    assert s.get_orders() is not s.get_orders()
    s.clear_orders()
    assert s.get_orders() == [] and first == []
    s.sell("HUBC", 1)
    assert s.get_orders() == [{"symbol": "HUBC", "side": "SELL", "quantity": 1}]


def test_subclass_without_base_construction_still_places_orders():
    class Own(Strategy):
        def __init__(self, symbols=None):
            self.symbols = list(symbols or [])

    s = Own(["OGDC"])
    assert s.get_orders() == []
    s.sell("OGDC", 3)
    assert s.get_orders() == [{"symbol": "OGDC", "side": "SELL", "quantity": 3}]
    s.clear_orders()
    assert s.get_orders() == []


def test_engine_and_context_are_kept_and_on_data_does_nothing():
    s = Strategy(["OGDC"])
    engine, context = object(), {"current_prices": {"OGDC": 101.5}, "positions": []}
    assert s.set_engine(engine) is None and s.engine is engine
    assert s.set_context(context) is None and s.context is context
    assert s.on_data({"OGDC": None}) is None
    assert s.get_orders() == []


@pytest.mark.parametrize("name", ["on_start", "on_end", "min_history_bars", "name"])
def test_optional_members_are_left_to_subclasses(name):
    assert not hasattr(Strategy, name)
    assert not hasattr(Strategy(["OGDC"], lookback=3), name)
