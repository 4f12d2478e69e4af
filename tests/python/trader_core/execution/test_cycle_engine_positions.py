"""Position rows of TradingEngine (_build_positions_snapshot) against the rule written
here in Python: rows, totals, the kinds of their numbers, and the errors."""

import copy
import random
from collections import OrderedDict, UserDict, defaultdict
from decimal import Decimal

import numpy as np
import pytest

from qorvex.trader_core.execution.cycle_engine import TradingEngine


def oracle(summary_positions, prices=None):
    prices = prices or {}
    rows = []
    total_value = 0.0
    total_unrealized = 0.0
    for entry in summary_positions:
        qty = entry.get("qty", 0)
        if qty <= 0:
            continue
        symbol = entry["symbol"]
        avg_cost = float(entry.get("avg_cost", 0.0))
        price = float(prices.get(symbol, avg_cost))
        market_value = price * qty
        unrealized = (price - avg_cost) * qty
        rows.append({"symbol": symbol, "qty": qty, "avg_cost": avg_cost, "current_price": price,
                     "market_value": market_value, "unrealized_pnl": unrealized})
        total_value += market_value
        total_unrealized += unrealized
    return rows, total_value, total_unrealized


def build(*args, **kwargs):
    return TradingEngine.__new__(TradingEngine)._build_positions_snapshot(*args, **kwargs)


def kinds(result):
    rows, value, unrealized = result
    return [[(k, type(v)) for k, v in row.items()] for row in rows], type(value), type(unrealized)


def assert_same(got, expected):
    assert type(got) is tuple and len(got) == 3 and type(got[0]) is list
    assert got == expected
    assert kinds(got) == kinds(expected)
    assert [[k for k in row] for row in got[0]] == [[k for k in row] for row in expected[0]]


def random_entry(rng, symbols):
    entry = {}
    if rng.random() < 0.95:
        entry["symbol"] = rng.choice(symbols)
    if rng.random() < 0.9:
        entry["qty"] = rng.choice([rng.randint(-50, 5000), rng.uniform(-10, 1000), 0, -0.0, 10.7])
    if rng.random() < 0.85:
        entry["avg_cost"] = rng.choice([rng.uniform(0.01, 900), rng.randint(1, 500), 0, "12.5"])
    return entry


def random_prices(rng, symbols):
    choice = rng.random()
    if choice < 0.15:
        return None
    if choice < 0.25:
        return {}
    return {s: rng.choice([rng.uniform(0.5, 1000), rng.randint(0, 700), 0, 0.0])
            for s in symbols if rng.random() < 0.7}


@pytest.mark.parametrize("seed", range(40))
def test_random_entries_against_the_rule(seed):
    rng = random.Random(seed)
    symbols = ["OGDC", "HBL", "PPL", "ENGRO", "LUCK"]
    entries = [random_entry(rng, symbols) for _ in range(rng.randint(0, 12))]
    prices = random_prices(rng, symbols)
    before = copy.deepcopy((entries, prices))
    try:
        expected = oracle(entries, prices)
    except Exception as error:
        with pytest.raises(type(error)) as ours:
            build(entries, prices)
        assert str(ours.value) == str(error)
    else:
        assert_same(build(entries, prices), expected)
    assert (entries, prices) == before


@pytest.mark.parametrize("entries, prices, rows, value, unrealized", [
    ([], None, [], 0.0, 0.0),
    ([{"symbol": "A", "qty": 10, "avg_cost": 100.0}], {"A": 110.0},
     [{"symbol": "A", "qty": 10, "avg_cost": 100.0, "current_price": 110.0, "market_value": 1100.0,
       "unrealized_pnl": 100.0}], 1100.0, 100.0),
    ([{"symbol": "A", "qty": 0, "avg_cost": 5.0}, {"symbol": "B", "qty": -20, "avg_cost": 5.0}], {"A": 9, "B": 9},
     [], 0.0, 0.0),
    ([{"symbol": "A", "qty": 10, "avg_cost": 100.0}], {"B": 1.0},
     [{"symbol": "A", "qty": 10, "avg_cost": 100.0, "current_price": 100.0, "market_value": 1000.0,
       "unrealized_pnl": 0.0}], 1000.0, 0.0),
    ([{"symbol": "A", "qty": 10, "avg_cost": 100.0}], {"A": 0},
     [{"symbol": "A", "qty": 10, "avg_cost": 100.0, "current_price": 0.0, "market_value": 0.0,
       "unrealized_pnl": -1000.0}], 0.0, -1000.0),
    ([{"symbol": "A", "qty": 4}], {"A": 2.5},
     [{"symbol": "A", "qty": 4, "avg_cost": 0.0, "current_price": 2.5, "market_value": 10.0,
       "unrealized_pnl": 10.0}], 10.0, 10.0),
    ([{"symbol": "A"}], {"A": 2.5}, [], 0.0, 0.0),
], ids=["none", "gain", "flat-and-short", "no-price", "price-zero", "no-cost", "no-qty"])
def test_worked_cases(entries, prices, rows, value, unrealized):
    got = build(entries, prices)
    assert got == (rows, value, unrealized)
    assert_same(got, oracle(entries, prices))


class Mapping(UserDict):
    """A map that is not a dict."""


@pytest.mark.parametrize("entries, prices", [
    # quantities of other kinds, computed with as the host computes
    ([{"symbol": "A", "qty": np.int64(7), "avg_cost": 3.0}], {"A": 4.0}),
    ([{"symbol": "A", "qty": np.float64(7.5), "avg_cost": np.float64(3.0)}], {"A": np.float32(4.5)}),
    ([{"symbol": "A", "qty": True, "avg_cost": 3}], {"A": 4}),
    ([{"symbol": "A", "qty": 10**30, "avg_cost": 1.0}], {"A": 2.0}),
    # maps of other kinds
    ([Mapping(symbol="A", qty=3, avg_cost=2.0), OrderedDict(symbol="B", qty=2)], Mapping(A=5.0)),
    ([defaultdict(lambda: 1, symbol="A")], {"A": 2.0}),
    (({"symbol": s, "qty": 1, "avg_cost": 1.0} for s in "AB"), {"B": 3.0}),
    # symbols of other kinds
    ([{"symbol": 7, "qty": 1, "avg_cost": 1.0}, {"symbol": None, "qty": 1, "avg_cost": 2.0}], {7: 9.0}),
])
def test_other_kinds_against_the_rule(entries, prices):
    copies = copy.deepcopy(entries) if isinstance(entries, list) else list(entries)
    assert_same(build(copies, prices), oracle(copy.deepcopy(copies), prices))


@pytest.mark.parametrize("entries, prices", [
    ([{"qty": 5, "avg_cost": 1.0}], None),
    ([{"symbol": "A", "qty": "10"}], None),
    ([{"symbol": "A", "qty": None}], None),
    ([{"symbol": "A", "qty": 1, "avg_cost": "abc"}], None),
    ([{"symbol": "A", "qty": 1, "avg_cost": None}], None),
    ([{"symbol": "A", "qty": 1, "avg_cost": 1.0}], {"A": "n/a"}),
    ([{"symbol": "A", "qty": 1, "avg_cost": 1.0}], {"A": None}),
    ([{"symbol": ["A"], "qty": 1, "avg_cost": 1.0}], None),
    ([{"symbol": ["A"], "qty": 1, "avg_cost": 1.0}], {"B": 1.0}),
    ([{"symbol": "A", "qty": Decimal("2"), "avg_cost": 1.0}], None),
    ([{"symbol": "A", "qty": 10**400, "avg_cost": 1.0}], None),
    ([["A", 1, 1.0]], None),
    (None, None),
    ([{"symbol": "A", "qty": 1, "avg_cost": 1.0}, {"symbol": "B", "qty": 1, "avg_cost": "x"}], None),
], ids=["no-symbol", "qty-text", "qty-none", "cost-text", "cost-none", "price-text", "price-none",
        "unhashable-symbol", "unhashable-symbol-priced", "qty-decimal", "qty-huge", "entry-a-list",
        "no-entries", "second-entry-bad"])
def test_errors_are_those_of_the_rule(entries, prices):
    with pytest.raises(Exception) as expected:
        oracle(entries, prices)
    with pytest.raises(type(expected.value)) as ours:
        build(entries, prices)
    assert str(ours.value) == str(expected.value)


def test_prices_of_an_unclear_truth_value_fail_as_in_the_rule():
    prices = np.array([1.0, 2.0])
    with pytest.raises(ValueError) as expected:
        oracle([], prices)
    with pytest.raises(ValueError) as ours:
        build([], prices)
    assert str(ours.value) == str(expected.value)


def test_arguments_by_name_and_rows_are_new_objects():
    entry = {"symbol": "A", "qty": 2, "avg_cost": 1.5}
    rows, _, _ = build(summary_positions=[entry], prices={"A": 2.0})
    assert rows[0] is not entry and rows[0]["qty"] is entry["qty"]
    assert build([entry]) == build([entry], None) == build([entry], {})
