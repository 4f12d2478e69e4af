import math
import random

import pytest

from qorvex.trader_core.portfolio import fees


def test_public_names_and_constants():
    assert fees.__all__ == [
        "calc_commission", "calc_cdc_transaction_fee", "calc_cgt", "calc_daily_custody_fee",
        "CDC_TRANSACTION_FEE_RATE", "CDC_TRANSACTION_FEE_FLOOR", "CDC_CUSTODY_ANNUAL_RATE",
        "CDC_CUSTODY_DAILY_RATE", "CGT_FILER_RATE", "CGT_NON_FILER_RATE", "COMMISSION_RATE_DEFAULT_PCT"]
    assert fees.CDC_TRANSACTION_FEE_RATE == 3.6e-05 and fees.CDC_TRANSACTION_FEE_FLOOR == 5.0
    assert fees.CDC_CUSTODY_DAILY_RATE == 5.625e-05 / 365 == 1.5410958904109588e-07
    assert fees.CGT_FILER_RATE == fees.CGT_NON_FILER_RATE == 0.15
    assert fees.COMMISSION_RATE_DEFAULT_PCT == 0.15


@pytest.mark.parametrize("args, expected", [
    ((100000, False), (5.0, True)), ((100000, True), (3.6, True)),
    ((1000000, False), (36.0, True)), ((1000000, True), (36.0, True)),
    ((0, False), (5.0, True)), ((0, True), (0.0, True)),
    ((-1000.0, False), (5.0, True)), ((-1000.0, True), (-1000.0 * 3.6e-05, True)),
    ((100000, None), (5.0, True)), ((100000, 1), (3.6, True)),
])
def test_cdc_transaction_fee(args, expected):
    assert fees.calc_cdc_transaction_fee(*args) == expected


def test_cdc_fee_of_nan_is_nan_in_both_branches():
    for applied in (False, True):
        fee, state = fees.calc_cdc_transaction_fee(float("nan"), applied)
        assert math.isnan(fee) and state is True


def test_cgt_commission_custody():
    assert fees.calc_cgt(10000, False) == fees.calc_cgt(10000, True) == 1500.0
    assert fees.calc_cgt(0, True) == 0.0 and fees.calc_cgt(-250.0, False) == 0.0
    assert math.isnan(fees.calc_cgt(float("nan"), True))
    assert fees.calc_commission(-1000, 0.0015) == -1.5
    zero = fees.calc_commission(100000, 0)
    assert zero == 0 and type(zero) is int
    assert fees.calc_daily_custody_fee(1000000) == 0.15410958904109587
    assert fees.calc_daily_custody_fee(0) == 0 and fees.calc_daily_custody_fee(-10) < 0


def test_same_bits_as_the_host_arithmetic():
    rng = random.Random(3)
    for _ in range(20000):
        tv = rng.choice([rng.uniform(-1e7, 1e9), rng.randint(0, 10**9)])
        rate = rng.uniform(0, 0.01)
        assert fees.calc_commission(tv, rate) == tv * rate
        raw = tv * 3.6e-05
        assert fees.calc_cdc_transaction_fee(tv, False) == (max(raw, 5.0), True)
        assert fees.calc_cdc_transaction_fee(tv, True) == (raw, True)
        assert fees.calc_cgt(tv, rng.random() < 0.5) == (0.0 if tv <= 0 else tv * 0.15)
        assert fees.calc_daily_custody_fee(tv) == tv * (5.625e-05 / 365)


def test_other_number_kinds_follow_the_host():
    from decimal import Decimal
    from fractions import Fraction
    assert fees.calc_commission(Decimal("100"), Decimal("0.5")) == Decimal("50.0")
    assert fees.calc_commission("ab", 2) == "abab"
    assert fees.calc_cgt(Fraction(100), True) == 15.0
    with pytest.raises(TypeError):
        fees.calc_cdc_transaction_fee(None, False)


def test_formulas_read_the_module_constants(monkeypatch):
    monkeypatch.setattr(fees, "CGT_NON_FILER_RATE", 0.2)
    monkeypatch.setattr(fees, "CDC_TRANSACTION_FEE_FLOOR", 10.0)
    monkeypatch.setattr(fees, "CDC_CUSTODY_DAILY_RATE", 1e-6)
    assert fees.calc_cgt(10000, False) == 2000.0 and fees.calc_cgt(10000, True) == 1500.0
    assert fees.calc_cdc_transaction_fee(100000, False) == (10.0, True)
    assert fees.calc_daily_custody_fee(1000000) == 1.0


def test_arguments_by_name_and_no_defaults():
    assert fees.calc_cdc_transaction_fee(trade_value=1000000, cdc_floor_already_applied=False) == (36.0, True)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'is_filer'"):
        fees.calc_cgt(100)
