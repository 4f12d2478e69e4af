import re

import pytest

from qorvex.utils import execution


@pytest.mark.parametrize("base, side, price", [
    (101.0, "buy", 101.2), (101.0, "sell", 100.8), (37.45, "buy", 37.52), (37.45, "sell", 37.38),
    (101.0, "Buy", 101.2), (101.0, "SELL", 100.8),
])
def test_execution_price(base, side, price):
    assert execution.calculate_execution_price(base, side) == price


def test_execution_price_without_adjustment_and_bad_sides():
    assert execution.calculate_execution_price(12.345, "buy", 0, 0) == 12.35
    with pytest.raises(ValueError) as e:
        execution.calculate_execution_price(100.0, "HOLD")
    assert str(e.value) == "Invalid side: HOLD. Must be 'buy' or 'sell'"
    for side in (None, 1):
        with pytest.raises(TypeError):
            execution.calculate_execution_price(100.0, side)


def test_commission_is_flat():
    assert {execution.calculate_commission(v, 15.0) for v in (0, 1e6, -5)} == {15.0}
    assert execution.calculate_commission(1000.0, 2.675) == 2.67
    assert execution.calculate_commission(1000.0, 0.125) == 0.12
    assert execution.calculate_commission(1000.0) == 0.0


def test_delay_bounds():
    assert {execution.simulate_execution_delay(250, 250) for _ in range(20)} == {0.25}
    seen = {execution.simulate_execution_delay() for _ in range(4000)}
    assert seen <= {k / 1000.0 for k in range(100, 501)} and len(seen) > 300
    with pytest.raises(ValueError, match=re.escape("empty range for randrange() (5, 2, -3)")):
        execution.simulate_execution_delay(5, 1)
    with pytest.raises(ValueError, match="non-integer arg 1 for randrange()"), pytest.warns(DeprecationWarning):
        execution.simulate_execution_delay(1.5, 3)


QUOTE = {"bid": 99.0, "ask": 101.0, "last_price": 100.0}


def test_worked_market_orders():
    buy = execution.execute_market_order(dict(QUOTE), "buy", 10, commission_per_trade=15.0)
    assert list(buy) == ["execution_price", "slippage_applied", "commission", "total_cost", "execution_delay",
                         "base_price", "order_value"]
    delay = buy.pop("execution_delay")
    assert buy == {"execution_price": 101.2, "slippage_applied": 0.001, "commission": 15.0, "total_cost": 1027.0,
                   "base_price": 101.0, "order_value": 1012.0}
    assert 0.1 <= delay <= 0.5 and round(delay * 1000) == delay * 1000
    sell = execution.execute_market_order(dict(QUOTE), "SELL", 10, 0.001, 15.0)
    sell.pop("execution_delay")
    assert sell == {"execution_price": 98.8, "slippage_applied": 0.001, "commission": 15.0, "total_cost": 973.0,
                    "base_price": 99.0, "order_value": 988.0}


def test_market_order_base_price_fallbacks():
    r = execution.execute_market_order({"ask": 0, "last_price": 100.0}, "buy", 1)
    assert r["base_price"] == 100.0
    with pytest.raises(ValueError) as e:
        execution.execute_market_order({"ask": 101.0}, "sell", 1)
    assert str(e.value) == "Quote must contain 'last_price', 'bid', or 'ask'"
    r = execution.execute_market_order({"bid": None, "last_price": 0}, "buy", 5, commission_per_trade=7.5)
    assert (r["execution_price"], r["order_value"], r["total_cost"]) == (0.0, 0.0, 7.5)
    # An unknown side fails only after the base price check.
    with pytest.raises(ValueError, match="Quote must contain"):
        execution.execute_market_order({}, "hold", 1)
    with pytest.raises(ValueError, match="Invalid side: hold"):
        execution.execute_market_order(dict(QUOTE), "hold", 1)
    r = execution.execute_market_order(dict(QUOTE), "buy", 1, execution_delay_ms=(250, 250, 999))
    assert r["execution_delay"] == 0.25
    with pytest.raises(IndexError):
        execution.execute_market_order(dict(QUOTE), "buy", 1, execution_delay_ms=(250,))


def test_execution_rounds_through_the_currency_functions_it_holds(monkeypatch):
    monkeypatch.setattr(execution, "format_price", lambda p: 42.0)
    assert execution.calculate_execution_price(100.0, "buy") == 42.0
