"""BaseStrategy: a real Python class whose operations work on instances
whose base constructor never ran."""
import dataclasses
import inspect

import numpy as np
import pandas as pd
import pytest

from qorvex.trader_core.strategies import base
from qorvex.trader_core.strategies.base import BaseStrategy


@dataclasses.dataclass
class LastClose(BaseStrategy):
    """Signals the sign of the last close change."""
    scale: float = 1.0
    _precompute_signals_ok = True

    def __post_init__(self):
        self.min_history_bars = 2

    def generate_signals(self, historical_data):
        out = historical_data.copy()
        out["signal"] = np.sign(out["close"].diff().fillna(0)).astype("int64")
        return out


def bars(*closes):
    return pd.DataFrame({"close": list(closes)}, index=[10 + i for i in range(len(closes))])


def test_module_and_class_layout():
    assert base.__all__ == ["BaseStrategy"]
    assert isinstance(BaseStrategy, type) and BaseStrategy.__module__ == "qorvex.trader_core.strategies.base"
    assert BaseStrategy._precompute_signals_ok is False and BaseStrategy._bounds_own_history_window is False
    assert LastClose._precompute_signals_ok is True
    assert str(inspect.signature(BaseStrategy)) == "()"  # no required constructor parameter
    assert str(inspect.signature(BaseStrategy.generate_signal)) == "(self, symbol, historical_data)"
    assert [f.name for f in dataclasses.fields(LastClose)] == ["scale"]
    assert not hasattr(BaseStrategy(), "name")
    assert not hasattr(BaseStrategy, "_order_quantity")  # the engine sizes the orders


@pytest.mark.parametrize("closes, expected", [
    ((1.0, 2.0), "BUY"),
    ((2.0, 1.0), "SELL"),
    ((1.0, 1.0), "HOLD"),
    ((1.0,), "HOLD"),
    ((), "HOLD"),
    ((1.0, np.nan), "HOLD"),
])
def test_per_bar_form_takes_the_last_row_of_the_full_range_form(closes, expected):
    s = LastClose()
    table = bars(*closes)
    before = table.copy()
    assert s.generate_signal("ABC", table) == expected
    pd.testing.assert_frame_equal(table, before)


def test_per_bar_form_without_signal_column_or_with_float_signals():
    class NoSignal(BaseStrategy):
        def generate_signals(self, historical_data):
            return historical_data.copy()

    class FloatSignal(BaseStrategy):
        def generate_signals(self, historical_data):
            return historical_data.assign(signal=[0.0, -1.0])

    assert NoSignal().generate_signal("X", bars(1.0, 2.0)) == "HOLD"
    assert FloatSignal().generate_signal("X", bars(1.0, 2.0)) == "SELL"
    with pytest.raises(NotImplementedError, match="BaseStrategy does not implement generate_signals"):
        BaseStrategy().generate_signal("X", bars(1.0, 2.0))
    with pytest.raises(KeyError):  # an error of the class's own form reaches the caller
        LastClose().generate_signal("X", pd.DataFrame({"price": [1.0, 2.0]}))


def test_orders_from_on_data_without_base_init():
    @dataclasses.dataclass(frozen=True)
    class Frozen(BaseStrategy):
        generate_signals = LastClose.generate_signals

    class Plain(LastClose):
        def __init__(self, k):  # never runs any base constructor
            self.k = k

    for s in (LastClose(), Frozen(), Plain(1)):
        assert s.get_orders() == []
        s.on_data({"AAA": bars(1.0, 2.0), "BBB": bars(2.0, 2.0), "CCC": bars(3.0, 1.0)})
        assert s.get_orders() == [
            {"symbol": "AAA", "side": "BUY", "quantity": None},
            {"symbol": "CCC", "side": "SELL", "quantity": None},
        ]
        s.on_data({"AAA": bars(5.0, 6.0)})
        assert len(s.get_orders()) == 3
        s.clear_orders()
        assert s.get_orders() == []


def test_on_data_uses_a_subclass_per_bar_form():
    class Always(BaseStrategy):
        def generate_signal(self, symbol, historical_data):
            return "SELL" if symbol.startswith("S") else "HOLD"

    s = Always()
    s.on_data({"SX": None, "BX": None})
    assert s.get_orders() == [{"symbol": "SX", "side": "SELL", "quantity": None}]
    orders = s.get_orders()
    orders.clear()  # the caller gets a copy
    assert len(s.get_orders()) == 1


def test_a_quantity_set_by_a_class_or_an_instance_is_carried_unchanged():
    class Five(LastClose):
        _order_quantity = 5

    given = LastClose()
    given._order_quantity = 2.5
    broken = type("Broken", (LastClose,), {"_order_quantity": property(lambda self: 1 / 0)})()
    for strategy, quantity in ((Five(), 5), (given, 2.5)):
        strategy.on_data({"AAA": bars(1.0, 2.0)})
        assert strategy.get_orders() == [{"symbol": "AAA", "side": "BUY", "quantity": quantity}]
    with pytest.raises(ZeroDivisionError):  # only AttributeError means "not set"
        broken.on_data({"AAA": bars(1.0, 2.0)})
