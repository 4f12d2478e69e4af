import dataclasses
import re
from datetime import datetime

import pytest

from qorvex.trader_core.portfolio import lots as L

T0 = datetime(2025, 1, 6, 10, 0)
T1 = datetime(2025, 1, 7, 10, 0)


def ids(*names):
    it = iter(names)
    return lambda: next(it)


def test_public_names_and_records():
    assert L.__all__ == ["Lot", "MatchedSale", "apply_buy", "apply_sell", "weighted_avg_cost", "open_quantity"]
    assert [f.name for f in dataclasses.fields(L.Lot)] == [
        "id", "quantity_original", "quantity_remaining", "cost_per_share", "acquired_at",
        "linked_buy_order_id", "entry_fee_per_share"]
    assert [f.name for f in dataclasses.fields(L.MatchedSale)] == [
        "lot_id", "buy_price", "sell_price", "quantity", "realized_pnl", "acquired_at", "entry_fee_paid"]
    assert L.Lot("a", 1, 1, 2.0, T0) == L.Lot("a", 1, 1, 2.0, T0, None, 0.0)


def test_default_ids_are_uuid4_texts():
    lots = []
    a = L.apply_buy(lots, quantity=1.0, price=1.0, acquired_at=T0)
    b = L.apply_buy(lots, quantity=1.0, price=1.0, acquired_at=T0)
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", a.id)
    assert a.id != b.id
    assert re.fullmatch(r"[0-9a-f-]{36}", L._default_id_factory())


def test_buy_appends_the_lot_it_returns():
    lots = []
    lot = L.apply_buy(lots, quantity=100, price=10.0, acquired_at=T0, order_id="o1", id_factory=ids("L1"),
                      entry_fee_per_share=0.02)
    assert lots == [lot] and lots[-1] is lot
    assert lot == L.Lot("L1", 100, 100, 10.0, T0, "o1", 0.02)


@pytest.mark.parametrize("qty, text", [(0.0, "0.0"), (-5.0, "-5.0"), (0, "0"), (-1e-05, "-1e-05")])
def test_buy_rejects_non_positive_quantities(qty, text):
    lots, called = [], []
    with pytest.raises(ValueError) as e:
        L.apply_buy(lots, quantity=qty, price=1.0, acquired_at=T0, id_factory=lambda: called.append(1) or "x")
    assert str(e.value) == "Invalid lot quantity: " + text
    assert lots == [] and called == []


def test_buy_arguments_after_lots_are_keyword_only():
    with pytest.raises(TypeError, match=r"apply_buy\(\) takes 1 positional argument but 4 were given"):
        L.apply_buy([], 1.0, 1.0, T0)


def test_id_factory_failure_passes_through():
    lots = []

    def boom():
        raise KeyError("nope")

    with pytest.raises(KeyError):
        L.apply_buy(lots, quantity=1.0, price=1.0, acquired_at=T0, id_factory=boom)
    assert lots == []


def test_two_buys_then_a_partial_sell():
    lots = []
    L.apply_buy(lots, quantity=100, price=10.0, acquired_at=T0, id_factory=ids("A"))
    L.apply_buy(lots, quantity=100, price=12.0, acquired_at=T1, id_factory=ids("B"), entry_fee_per_share=0.1)
    updated, matches = L.apply_sell(lots, quantity=150, price=15.0)
    assert matches == [
        L.MatchedSale("A", 10.0, 15.0, 100, 500.0, T0, 0.0),
        L.MatchedSale("B", 12.0, 15.0, 50, 150.0, T1, 0.1 * 50),
    ]
    assert updated == [L.Lot("B", 100, 50, 12.0, T1, None, 0.1)]
    # The input is untouched.
    assert [lot.quantity_remaining for lot in lots] == [100, 100]
    assert repr(matches[0].quantity) == "100" and repr(updated[0].quantity_remaining) == "50"


def test_exhausting_sell_and_tiny_residues():
    lots = []
    L.apply_buy(lots, quantity=0.1, price=1.0, acquired_at=T0, id_factory=ids("A"))
    L.apply_buy(lots, quantity=0.2, price=1.0, acquired_at=T0, id_factory=ids("B"))
    updated, matches = L.apply_sell(lots, quantity=0.3, price=2.0)
    assert [m.quantity for m in matches] == [0.1, 0.19999999999999998]
    assert updated == []


def test_over_sell_tolerance_and_messages():
    lots = [L.Lot("A", 60.0, 60.0, 1.0, T0), L.Lot("B", 40.0, 40.0, 1.0, T0)]
    updated, matches = L.apply_sell(lots, quantity=100.0 + 1e-10, price=1.0)
    assert sum(m.quantity for m in matches) == 100.0 and updated == []
    with pytest.raises(ValueError) as e:
        L.apply_sell(lots, quantity=100.0 + 1e-8, price=1.0)
    assert str(e.value) == f"Insufficient lot quantity to sell: requested={100.0 + 1e-8!r}, available=100.0"
    with pytest.raises(ValueError) as e:
        L.apply_sell([], quantity=2e16, price=1.0)
    assert str(e.value) == "Insufficient lot quantity to sell: requested=2e+16, available=0"


def test_sell_of_zero_and_lots_at_or_below_zero():
    lots = [L.Lot("Z", 5.0, 0.0, 1.0, T0), L.Lot("N", 5.0, -1.0, 1.0, T0), L.Lot("T", 5.0, 5e-10, 1.0, T0),
            L.Lot("K", 5.0, 5.0, 1.0, T0)]
    updated, matches = L.apply_sell(lots, quantity=0, price=9.0)
    assert matches == [] and updated == [lots[3]] and updated[0] is lots[3]
    updated, matches = L.apply_sell(lots, quantity=1.0, price=9.0)
    assert [(m.lot_id, m.quantity) for m in matches] == [("T", 5e-10), ("K", 1.0 - 5e-10)]
    assert [lot.id for lot in updated] == ["K"]


def test_average_cost_and_open_quantity():
    assert L.weighted_avg_cost([]) == 0.0
    assert L.weighted_avg_cost([L.Lot("A", 100, 100, 10.0, T0), L.Lot("B", 50, 50, 13.0, T0)]) == 11.0
    assert L.weighted_avg_cost([L.Lot("A", 1, 5e-10, 10.0, T0)]) == 0.0
    zero = L.open_quantity([])
    assert zero == 0 and type(zero) is int
    assert L.open_quantity([L.Lot("A", 1, 5e-10, 1.0, T0), L.Lot("B", 1, 0, 1.0, T0)]) == 5e-10


def test_long_history_matches_plain_python():
    import random
    rng = random.Random(9)
    lots, ref = [], []
    for step in range(3000):
        if rng.random() < 0.55 or not ref:
            q, p = rng.choice([rng.randint(1, 500), rng.uniform(0.5, 300)]), rng.uniform(5, 500)
            L.apply_buy(lots, quantity=q, price=p, acquired_at=T0, id_factory=ids(f"L{step}"))
            ref.append([f"L{step}", q, p])
        else:
            total = 0
            for r in ref:
                total = total + r[1]
            q = rng.uniform(0, total) if rng.random() < 0.9 else total
            price = rng.uniform(5, 500)
            lots, matches = L.apply_sell(lots, quantity=q, price=price)
            expect, left, kept = [], q, []
            for r in ref:
                if left > 1e-9 and r[1] > 0:
                    take = min(left, r[1])
                    expect.append((r[0], take, (price - r[2]) * take))
                    r[1] = r[1] - take
                    left = left - take
                if r[1] > 1e-9:
                    kept.append(r)
            ref = kept
            assert [(m.lot_id, m.quantity, m.realized_pnl) for m in matches] == expect
        assert [(lot.id, lot.quantity_remaining) for lot in lots] == [(r[0], r[1]) for r in ref]
    total_qty = sum(r[1] for r in ref)
    expected_avg = sum(r[1] * r[2] for r in ref) / total_qty if total_qty > 1e-9 else 0.0
    assert L.weighted_avg_cost(lots) == expected_avg
