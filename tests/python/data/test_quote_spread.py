import math
import random

import pytest

from qorvex.data import quote_spread as qs

from bench.peers import accounting as peer


@pytest.mark.parametrize(
    "last, pair",
    [
        (100.0, (99.95, 100.05)), (250.0, (249.88, 250.12)), (45.0, (44.98, 45.02)), (12.0, (11.99, 12.01)),
        (10.01, (10.0, 10.02)), (10.0, (10.0, 10.0)), (1.0, (1.0, 1.0)), (0.005, (0.0, 0.01)),
        (0.004, (0.0, 0.0)), (0, (0.0, 0.0)), (-5.0, (0.0, 0.0)), (float("nan"), (0.0, 0.0)),
        (-0.0, (0.0, 0.0)), (100, (99.95, 100.05)), ("100", (99.95, 100.05)), (" 1e2 ", (99.95, 100.05)),
        (float("inf"), (float("inf"), float("inf"))),
    ],
)
def test_synthetic_pair_worked_values(last, pair):
    got = qs.synthetic_bid_ask_from_last(last)
    assert type(got) is tuple and got == pair
    assert all(type(v) is float and not math.copysign(1, v) < 0 for v in got)


def test_synthetic_pair_equals_host_round_over_random_doubles():
    rng = random.Random(11)
    for _ in range(20000):
        last = rng.choice([rng.uniform(0, 5000), rng.randint(1, 500000) / 100, rng.uniform(0, 1e-2)])
        assert qs.synthetic_bid_ask_from_last(last) == (round(last * 0.9995, 2), round(last * 1.0005, 2))


@pytest.mark.parametrize("bad, error", [(None, TypeError), ("abc", ValueError), ([1], TypeError)])
def test_synthetic_pair_rejects_what_float_rejects(bad, error):
    with pytest.raises(error) as ours:
        qs.synthetic_bid_ask_from_last(bad)
    with pytest.raises(error) as host:
        float(bad)
    assert str(ours.value) == str(host.value)


def test_quote_completed_in_place_for_a_buy():
    quote = {"price": 100.0}
    assert qs.mark_execution_price(quote, "buy") == 100.05
    assert quote == {"price": 100.0, "bid": 99.95, "ask": 100.05}
    assert list(quote) == ["price", "bid", "ask"]


def test_complete_quote_is_left_alone():
    quote = {"price": 100.0, "bid": 99.0, "ask": 101.0, "symbol": "OGDC"}
    before = dict(quote)
    assert qs.mark_execution_price(quote, "BUY") == 101.0
    assert qs.mark_execution_price(quote, "SELL") == 99.0
    assert qs.mark_to_market_price(quote, qty=5) == 99.0
    assert qs.mark_to_market_price(quote, qty=-5) == 101.0
    assert quote == before


@pytest.mark.parametrize(
    "quote, sell, buy, after",
    [
        # One side missing: both sides replaced.
        ({"price": 100.0, "bid": 99.0}, 99.95, 100.05, {"price": 100.0, "bid": 99.95, "ask": 100.05}),
        # No usable price: untouched; the bid still serves a sell.
        ({"price": 0, "bid": 99.0}, 99.0, 0.0, {"price": 0, "bid": 99.0}),
        # No value and empty text count as empty.
        ({"price": 100.0, "bid": None, "ask": ""}, 99.95, 100.05, {"price": 100.0, "bid": 99.95, "ask": 100.05}),
        ({}, 0.0, 0.0, {}),
        # Texts holding numbers are read as numbers.
        ({"price": "250", "bid": "0", "ask": "251"}, 249.88, 250.12, {"price": "250", "bid": 249.88, "ask": 250.12}),
        # A NaN price passes the price test; its synthetic pair is (0.0, 0.0).
        ({"price": float("nan")}, 0.0, 0.0, {"price": float("nan"), "bid": 0.0, "ask": 0.0}),
    ],
)
def test_quotes_completed_and_priced(quote, sell, buy, after):
    q1, q2 = dict(quote), dict(quote)
    assert qs.mark_execution_price(q1, "SELL") == sell
    assert qs.mark_execution_price(q2, "buy") == buy
    assert repr(q1) == repr(after) and repr(q2) == repr(after)


@pytest.mark.parametrize("side", [None, "", 1, 0, "HOLD", "B", " BUY", "BUY ", "sell", "bUy\u0301", "ｂｕｙ"])
def test_anything_but_buy_is_a_sell(side):
    assert qs.mark_execution_price({"price": 100.0, "bid": 99.0, "ask": 101.0}, side) == 99.0


@pytest.mark.parametrize("side", ["buy", "Buy", "BUY", "bUy"])
def test_buy_in_any_letter_case(side):
    assert qs.mark_execution_price({"price": 100.0, "bid": 99.0, "ask": 101.0}, side) == 101.0


def test_side_uses_its_text_form():
    class Side:
        def __str__(self):
            return "buy"

    assert qs.mark_execution_price({"price": 100.0, "bid": 99.0, "ask": 101.0}, Side()) == 101.0


@pytest.mark.parametrize("qty", [0, 0.0, float("nan"), 3, True])
def test_flat_long_and_nan_positions_value_at_the_bid(qty):
    assert qs.mark_to_market_price({"price": 100.0, "bid": 99.0, "ask": 101.0}, qty=qty) == 99.0


def test_qty_is_keyword_only_and_required():
    with pytest.raises(TypeError) as e:
        qs.mark_to_market_price({"price": 100.0}, 5)
    assert str(e.value) == "mark_to_market_price() takes 1 positional argument but 2 were given"
    with pytest.raises(TypeError) as e:
        qs.mark_to_market_price({"price": 100.0})
    assert str(e.value) == "mark_to_market_price() missing 1 required keyword-only argument: 'qty'"
    with pytest.raises(TypeError, match="'<' not supported between instances of 'NoneType' and 'int'"):
        qs.mark_to_market_price({"price": 100.0}, qty=None)


def test_ensure_tolerates_anything_that_is_not_a_dict():
    assert qs.ensure_bid_ask_on_quote(None) is None
    items = [1, 2]
    assert qs.ensure_bid_ask_on_quote(items) is items and items == [1, 2]
    quote = {"price": 5.0}
    assert qs.ensure_bid_ask_on_quote(quote) is quote


def test_mark_functions_need_a_map():
    with pytest.raises(AttributeError, match="'list' object has no attribute 'get'"):
        qs.mark_execution_price([], "BUY")
    with pytest.raises(AttributeError):
        qs.mark_to_market_price(None, qty=1)


@pytest.mark.parametrize("call", [
    lambda q: qs.ensure_bid_ask_on_quote(q),
    lambda q: qs.mark_execution_price(q, "BUY"),
    lambda q: qs.mark_to_market_price(q, qty=1),
])
def test_unreadable_price_raises_and_leaves_the_quote(call):
    quote = {"price": "abc", "bid": 0}
    with pytest.raises(ValueError, match="could not convert string to float: 'abc'"):
        call(quote)
    assert quote == {"price": "abc", "bid": 0}


def test_same_answers_as_plain_python_over_random_quotes():
    rng = random.Random(5)
    values = [None, "", 0, 0.0, -1.0, float("nan"), "12.5", 7, True]
    for _ in range(5000):
        quote = {}
        for key in ("price", "bid", "ask"):
            if rng.random() < 0.8:
                quote[key] = rng.choice(values + [round(rng.uniform(0.001, 900), rng.randint(0, 4))] * 6)
        side = rng.choice(["BUY", "sell", None, "Buy"])
        qty = rng.choice([-3, 0, 2.5])
        a, b = dict(quote), dict(quote)
        assert repr(qs.mark_execution_price(a, side)) == repr(peer.mark_execution_price(b, side))
        assert repr(a) == repr(b)
        assert repr(qs.mark_to_market_price(a, qty=qty)) == repr(peer.mark_to_market_price(b, qty=qty))
        assert repr(a) == repr(b)
