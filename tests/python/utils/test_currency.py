import math
import random

import pytest

from qorvex.utils import currency


@pytest.mark.parametrize("amount, rounded", [
    (2.675, 2.67), (1.005, 1.0), (0.125, 0.12), (0.375, 0.38), (0.015, 0.01), (0.025, 0.03),
    (99.995, 100.0), (1234.5678, 1234.57), (-2.675, -2.67),
])
def test_money_rounding_worked_values(amount, rounded):
    for fn in (currency.format_pkr, currency.format_balance, currency.format_price):
        assert fn(amount) == rounded and type(fn(amount)) is float


def test_money_rounding_edges():
    neg_zero = currency.format_pkr(-0.004)
    assert neg_zero == 0.0 and math.copysign(1, neg_zero) < 0
    assert currency.format_pkr(10) == 10 and type(currency.format_pkr(10)) is int
    assert math.isnan(currency.format_pkr(float("nan")))
    assert currency.format_pkr(float("-inf")) == float("-inf")
    assert currency.format_pkr(amount=1.239) == 1.24
    for bad in (None, "1.5"):
        with pytest.raises(TypeError):
            currency.format_pkr(bad)


def test_money_rounding_equals_host_round_over_random_doubles():
    rng = random.Random(1)
    for _ in range(50000):
        x = rng.choice([rng.uniform(-1e6, 1e6), rng.randint(-10**7, 10**7) / 1000, rng.uniform(-1, 1)])
        assert repr(currency.format_pkr(x)) == repr(round(x, 2))
