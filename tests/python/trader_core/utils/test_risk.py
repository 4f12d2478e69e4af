"""qorvex.trader_core.utils.risk: the worked figures, the exact mean and
deviation against rational arithmetic, and the host's rules for other number
kinds, short series and bad entries."""
import inspect
import math
import random
import statistics
from fractions import Fraction
from math import isqrt

import numpy as np
import pytest

from bench.peers import risk as peer
from support.results import same
from qorvex.trader_core.utils import risk

NAMES = ["calculate_sharpe_ratio", "calculate_sortino_ratio", "calculate_max_drawdown", "calculate_volatility",
         "calculate_returns", "calculate_cagr"]
NAN = float("nan")
INF = float("inf")


# --- the oracle: rational mean and variance, a correctly rounded root ----------

def rounded_sqrt(v):
    """The double nearest sqrt(v) for a Fraction v > 0, ties to even, from the integer root."""
    num, den = v.numerator, v.denominator
    k = (112 - (num.bit_length() - den.bit_length())) // 2
    if k >= 0:
        num <<= 2 * k
    else:
        den <<= -2 * k
    m, rest = divmod(num, den)
    r = isqrt(m)
    exact = rest == 0 and r * r == m
    lsb = max(r.bit_length() - 1 - k - 52, -1074)
    shift = lsb + k
    q, rem = divmod(r, 1 << shift)
    half = 1 << (shift - 1)
    if rem > half or (rem == half and (not exact or q & 1)):
        q += 1
    return float(Fraction(q) * Fraction(2) ** lsb)


def exact_mean(xs):
    total = sum((Fraction(x) for x in xs), Fraction(0))
    mean = total / len(xs)
    if all(isinstance(x, int) for x in xs):
        return int(mean) if mean.denominator == 1 else float(mean)
    return float(mean)


def exact_stdev(xs):
    vals = [Fraction(x) for x in xs]
    mean = sum(vals, Fraction(0)) / len(vals)
    var = sum(((x - mean) ** 2 for x in vals), Fraction(0)) / (len(vals) - 1)
    return 0.0 if var == 0 else rounded_sqrt(var)


def oracle_ratio(mean, std, rf, ppy):
    if std == 0:
        return None
    annual_std = std * math.sqrt(ppy)
    if annual_std <= 0:
        return None
    return round((mean * ppy - rf) / annual_std, 4)


def oracle_sharpe(xs, rf=0.0, ppy=252):
    if len(xs) < 2:
        return None
    return oracle_ratio(exact_mean(xs), exact_stdev(xs), rf, ppy)


def oracle_sortino(xs, rf=0.0, ppy=252):
    if len(xs) < 2:
        return None
    down = [x for x in xs if x < rf]
    if len(down) < 2:
        return None
    return oracle_ratio(exact_mean(xs), exact_stdev(down), rf, ppy)


def oracle_volatility(xs, ppy=252):
    if len(xs) < 2:
        return None
    return round(exact_stdev(xs) * math.sqrt(ppy), 4)


# --- the module -----------------------------------------------------------------

def test_export_list_and_signatures():
    assert risk.__all__ == NAMES
    sigs = {name: str(inspect.signature(getattr(risk, name))) for name in NAMES}
    assert sigs == {
        "calculate_sharpe_ratio": "(returns, risk_free_rate=0.0, periods_per_year=252)",
        "calculate_sortino_ratio": "(returns, risk_free_rate=0.0, periods_per_year=252)",
        "calculate_max_drawdown": "(portfolio_values)",
        "calculate_volatility": "(returns, periods_per_year=252)",
        "calculate_returns": "(portfolio_values)",
        "calculate_cagr": "(initial_value, final_value, days)",
    }


@pytest.mark.parametrize("call, message", [
    (lambda: risk.calculate_cagr(1, 2), "calculate_cagr() missing 1 required positional argument: 'days'"),
    (lambda: risk.calculate_sharpe_ratio(), "calculate_sharpe_ratio() missing 1 required positional argument: 'returns'"),
    (lambda: risk.calculate_returns([], [1]), "calculate_returns() takes 1 positional argument but 2 were given"),
    (lambda: risk.calculate_volatility([1.0], ppy=3), "calculate_volatility() got an unexpected keyword argument 'ppy'"),
])
def test_argument_errors_are_the_hosts(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_parameters_by_name():
    r = [0.01, -0.005, 0.02, -0.01]
    assert risk.calculate_sharpe_ratio(periods_per_year=12, returns=r, risk_free_rate=0.01) == \
        risk.calculate_sharpe_ratio(r, 0.01, 12)
    assert risk.calculate_cagr(days=730, final_value=121, initial_value=100) == 10.0
    assert risk.calculate_volatility(returns=r, periods_per_year=252.0) == risk.calculate_volatility(r)


# --- the worked cases -----------------------------------------------------------

WORKED = [
    (risk.calculate_sharpe_ratio, ([0.01, -0.005, 0.02, 0.0],), 8.949),
    (risk.calculate_volatility, ([0.01, -0.005, 0.02, 0.0],), 0.176),
    (risk.calculate_sortino_ratio, ([0.01, -0.005, 0.02, -0.01],), 16.8375),
    (risk.calculate_sharpe_ratio, ([0.01, -0.005, 0.02, -0.01],), 4.3235),
    (risk.calculate_sortino_ratio, ([0.01, -0.005, 0.02, 0.03],), None),  # one downside return
    (risk.calculate_sharpe_ratio, ([0.01, -0.005, 0.02, 0.03],), 14.6195),  # ... where Sharpe exists
    (risk.calculate_sharpe_ratio, ([0.01],), None),
    (risk.calculate_sharpe_ratio, ([],), None),
    (risk.calculate_sortino_ratio, ([-0.01],), None),
    (risk.calculate_volatility, ([0.01],), None),
    (risk.calculate_volatility, ([],), None),
    (risk.calculate_sharpe_ratio, ([0.01, 0.01, 0.01],), None),
    (risk.calculate_volatility, ([0.01, 0.01, 0.01],), 0.0),
    (risk.calculate_sortino_ratio, ([-0.02, -0.02, 0.01],), None),  # flat downside
    (risk.calculate_max_drawdown, ([100, 120, 90, 130, 110],),
     {"max_drawdown": 30, "max_drawdown_pct": 25.0, "peak_value": 130, "trough_value": 90,
      "peak_index": 3, "trough_index": 2}),
    (risk.calculate_max_drawdown, ([100, 110, 120],),
     {"max_drawdown": 0.0, "max_drawdown_pct": 0.0, "peak_value": 120, "trough_value": 100,
      "peak_index": 2, "trough_index": 0}),
    (risk.calculate_max_drawdown, ([],),
     {"max_drawdown": 0.0, "max_drawdown_pct": 0.0, "peak_value": 0.0, "trough_value": 0.0,
      "peak_index": 0, "trough_index": 0}),
    (risk.calculate_max_drawdown, ([50],),
     {"max_drawdown": 0.0, "max_drawdown_pct": 0.0, "peak_value": 50, "trough_value": 50,
      "peak_index": 0, "trough_index": 0}),
    (risk.calculate_returns, ([100, 0, 50, 60],), [-1.0, 0.2]),
    (risk.calculate_cagr, (100, 121, 730), 10.0),
    (risk.calculate_cagr, (100, 110, 365), 10.0),
    (risk.calculate_cagr, (100, 110, 0), None),
    (risk.calculate_cagr, (0, 110, 365), None),
    (risk.calculate_cagr, (100, -5, 365), None),
]


@pytest.mark.parametrize("fn, args, expected", WORKED)
def test_worked_cases(fn, args, expected):
    got = fn(*args)
    assert same(got, expected), got
    assert same(got, getattr(peer, fn.__name__)(*args))


# --- exactness against the oracle ------------------------------------------------

def random_series(rng, kind, n):
    if kind == "returns":
        return [rng.gauss(0.0005, 0.012) for _ in range(n)]
    if kind == "magnitudes":
        return [rng.uniform(-1, 1) * 10.0 ** rng.randint(-300, 300) for _ in range(n)]
    if kind == "cancelling":
        half = [rng.uniform(-1, 1) * 10.0 ** rng.randint(-20, 20) for _ in range(n // 2)]
        xs = half + [-x for x in half] + [rng.gauss(0, 1e-9)]
        rng.shuffle(xs)
        return xs
    if kind == "constant runs":
        c = rng.choice([0.1, 1e-300, 1e300, -3.7, 5e-324])
        return [c] * n + ([] if rng.random() < 0.5 else [c * (1 + 2 ** -52)])
    if kind == "ints":
        return [rng.randint(-10**18, 10**18) for _ in range(n)]
    if kind == "mixed":
        return [rng.choice([rng.randint(-5, 5), rng.gauss(0, 0.01), 2**60 + rng.randint(0, 9)]) for _ in range(n)]
    raise AssertionError(kind)


KINDS = ["returns", "magnitudes", "cancelling", "constant runs", "ints", "mixed"]


def outcome(fn, *args):
    try:
        return fn(*args)
    except OverflowError as exc:  # a deviation beyond the float range, for both
        return ("OverflowError", str(exc))


@pytest.mark.parametrize("kind", KINDS)
def test_ratios_equal_the_rational_oracle(kind):
    rng = random.Random(KINDS.index(kind))
    for _ in range(60):
        xs = random_series(rng, kind, rng.randint(2, 40))
        rf = rng.choice([0.0, 0.0, 0.001, -0.002, 0])
        ppy = rng.choice([252, 12, 52.0, 365])
        for ours, theirs, args in [
            (risk.calculate_sharpe_ratio, oracle_sharpe, (xs, rf, ppy)),
            (risk.calculate_sortino_ratio, oracle_sortino, (xs, rf, ppy)),
            (risk.calculate_volatility, oracle_volatility, (xs, ppy)),
        ]:
            want = outcome(theirs, *args)
            assert same(outcome(ours, *args), want), (ours.__name__, xs, rf, ppy)
            # statistics (exact in this host) as a second opinion
            assert same(outcome(getattr(peer, ours.__name__), *args), want)


def test_float_two_pass_deviation_would_be_wrong_here():
    # A series where the float formula leaves a remainder: the exact one does not.
    xs = [1e300, 1e300, 1e300]
    assert risk.calculate_volatility(xs) == 0.0
    xs = [0.1] * 10
    assert math.fsum((x - sum(xs) / 10) ** 2 for x in xs) != 0.0
    assert risk.calculate_volatility(xs) == 0.0 and risk.calculate_sharpe_ratio(xs) is None
    big = [1e300, -1e300, 3e-300]
    assert risk.calculate_volatility(big) == oracle_volatility(big)


def test_sequence_kinds():
    xs = [0.01, -0.02, 0.015, -0.004, 0.0]
    want = (risk.calculate_sharpe_ratio(xs), risk.calculate_sortino_ratio(xs), risk.calculate_volatility(xs))
    for seq in (tuple(xs), np.array(xs), [np.float64(x) for x in xs]):
        got = (risk.calculate_sharpe_ratio(seq), risk.calculate_sortino_ratio(seq), risk.calculate_volatility(seq))
        assert got == want and all(type(v) is float for v in got)
    assert risk.calculate_returns(tuple(xs)) == risk.calculate_returns(xs)
    with pytest.raises(TypeError, match="object of type 'generator' has no len()"):
        risk.calculate_sharpe_ratio(x for x in xs)


def test_series_of_ints_keep_the_hosts_int_mean():
    # mean 10**17 + 1 is an int: times 252 it stays exact until the one
    # conversion, as the host computes it.
    xs = [10**17, 10**17 + 2, 10**17 + 7]
    assert risk.calculate_sharpe_ratio(xs) == peer.calculate_sharpe_ratio(xs) == oracle_sharpe(xs)
    assert risk.calculate_sortino_ratio(xs, 10**17 + 3) == peer.calculate_sortino_ratio(xs, 10**17 + 3)
    assert risk.calculate_sharpe_ratio([True, False, True]) == peer.calculate_sharpe_ratio([True, False, True])
    with pytest.raises(OverflowError, match="int too large to convert to float"):
        risk.calculate_volatility([2**1024, 0])


def test_periods_and_rate_kinds():
    r = [0.01, -0.005, 0.02, -0.01, 0.004]
    for ppy in (252, 252.0, 12, 0, 1):
        for rf in (0.0, 0, 0.05, -1):
            assert same(risk.calculate_sharpe_ratio(r, rf, ppy), peer.calculate_sharpe_ratio(r, rf, ppy))
            assert same(risk.calculate_sortino_ratio(r, rf, ppy), peer.calculate_sortino_ratio(r, rf, ppy))
        assert same(risk.calculate_volatility(r, ppy), peer.calculate_volatility(r, ppy))
    assert risk.calculate_sharpe_ratio(r, 0.0, 0) is None  # no annual deviation
    assert risk.calculate_volatility(r, Fraction(4)) == peer.calculate_volatility(r, Fraction(4))
    for fn in (risk.calculate_sharpe_ratio, risk.calculate_volatility):
        with pytest.raises(ValueError, match="math domain error"):
            fn(r, periods_per_year=-252)


def test_non_finite_entries_give_nan():
    for bad in (NAN, INF, -INF):
        xs = [0.01, bad, -0.02, 0.005]
        assert math.isnan(risk.calculate_sharpe_ratio(xs))
        assert math.isnan(risk.calculate_volatility(xs))
    # NaN is not below the rate: the downside deviation is finite, the mean is not
    assert math.isnan(risk.calculate_sortino_ratio([0.01, NAN, -0.02, -0.005]))
    assert math.isnan(risk.calculate_sortino_ratio([0.01, -INF, -0.02, -0.005]))
    # a constant series beside an infinity: still no deviation to divide by
    assert math.isnan(risk.calculate_volatility([INF, INF]))


def test_non_numeric_entries_raise_the_hosts_type_error():
    for fn in (risk.calculate_sharpe_ratio, risk.calculate_volatility):
        for bad, name in (("0.01", "str"), (None, "NoneType"), (1j, "complex")):
            with pytest.raises(TypeError) as info:
                fn([0.01, bad, 0.02])
            assert str(info.value) == f"can't convert type '{name}' to numerator/denominator"
    # the Sortino ratio compares each return with the rate first
    with pytest.raises(TypeError, match="'<' not supported between instances of 'str' and 'float'"):
        risk.calculate_sortino_ratio([0.01, "x", -0.02])
    # ... and reads them as numbers only when two or more are below it
    assert risk.calculate_sortino_ratio([Wrapped(1.0), -0.02, 0.03]) is None
    with pytest.raises(TypeError, match="can't convert type 'Wrapped' to numerator/denominator"):
        risk.calculate_sortino_ratio([Wrapped(1.0), -0.02, -0.03])


class Wrapped:
    """Compares like a number, but is none."""

    def __init__(self, v):
        self.v = v

    def __lt__(self, other):
        return self.v < other


def test_overflowing_deviation_is_the_hosts_overflow_error():
    xs = [-1.7e308, 1.7e308]
    with pytest.raises(OverflowError, match="integer division result too large for a float"):
        risk.calculate_volatility(xs)
    with pytest.raises(OverflowError):
        statistics.stdev(xs)


# --- drawdown, returns, CAGR ---------------------------------------------------------

@pytest.mark.parametrize("values", [
    [100.0, 80.0, 100.0, 80.0, 120.0],        # two equal falls: the first is kept
    [100.0, 100.0, 90.0, 100.0, 90.0],        # equal peaks: the first index
    [100.0, 50.0, 200.0, 150.0],              # the largest fall is after the highest peak
    [100.0, 40.0, 60.0, 300.0, 250.0],        # the peak after the trough is reported
    [0.0, -10.0, -5.0],                       # peak of 0: the fall counts, its percentage 0.0
    [-5.0, -10.0, -20.0],                     # negative peak
    [100, 120, 90, 130, 110],                 # ints keep their type
    [100, 95.5, 130, 80],                     # mixed kinds
    [np.float64(10.0), np.float64(4.0)],      # a float subclass keeps its type
    [3.0, 3.0, 3.0],
    [1e308, -1e308, 5.0],                     # a fall beyond the float range
])
def test_drawdown_equals_the_plain_walk(values):
    assert same(risk.calculate_max_drawdown(values), peer.calculate_max_drawdown(values))


def test_drawdown_record_layout():
    d = risk.calculate_max_drawdown([100.0, 40.0, 60.0, 300.0, 250.0])
    assert list(d) == ["max_drawdown", "max_drawdown_pct", "peak_value", "trough_value", "peak_index",
                       "trough_index"]
    assert d == {"max_drawdown": 60.0, "max_drawdown_pct": 60.0, "peak_value": 300.0, "trough_value": 40.0,
                 "peak_index": 3, "trough_index": 1}
    assert risk.calculate_max_drawdown([100, 66.666])["max_drawdown_pct"] == round(33.334 / 100 * 100, 2)


@pytest.mark.parametrize("values", [
    [100.0, 0.0, 50.0, 60.0], [100.0, -20.0, -10.0, 5.0, 10.0], [0.0, 0.0, 1.0], [5.0], [],
    [100, 110, 99], [100, 110.5, 0, 7], [1e-300, 1e300], [NAN, 1.0, 2.0], [2**60, 2**60 + 1],
])
def test_returns(values):
    assert same(risk.calculate_returns(values), peer.calculate_returns(values))


@pytest.mark.parametrize("args", [
    (100, 121, 730), (100.0, 121.0, 730), (100, 121, 730.0), (100000.0, 95000.0, 180), (1.0, 1.0, 10),
    (100, 110, 0), (100, 110, -3), (-1, 110, 365), (100, 0, 365), (100.0, NAN, 365), (NAN, 100.0, 365),
    (100.0, 110.0, NAN), (1, 2, 10**30), (3, 10**20, 365), (Fraction(1), Fraction(3, 2), 365), (100, 121, 2 ** 60),
])
def test_cagr(args):
    assert same(risk.calculate_cagr(*args), peer.calculate_cagr(*args))


def test_cagr_overflow_is_the_hosts():
    with pytest.raises(OverflowError) as ours:
        risk.calculate_cagr(1.0, 1e300, 1)
    with pytest.raises(OverflowError) as theirs:
        peer.calculate_cagr(1.0, 1e300, 1)
    assert ours.value.args == theirs.value.args == (34, "Numerical result out of range")
