"""qorvex.trader_core.strategies.band_reversal: the two records, the worked
tables, the zone rules' edges, and both classes against their pandas versions
(bench/peers/band_reversal.py) bit for bit on random frames."""
import inspect
import zlib

import numpy as np
import pandas as pd
import pytest

from bench.peers import band_reversal as oracle
from qorvex.trader_core.strategies import band_reversal as B
from support.bar_frames import VARIANTS, assert_same_table, random_frame
from support.strategy_checks import (
    assert_exports_in_order, assert_same_error, assert_same_outcome, assert_strategy_record, column_values,
)

NAMES = ["BollingerBandReversalStrategy", "VWAPReversionStrategy"]
FIELDS = {
    "BollingerBandReversalStrategy": [("period", 20), ("std_dev", 2.0), ("symbol", None)],
    "VWAPReversionStrategy": [("lookback", 30), ("threshold_pct", 0.8), ("symbol", None)],
}


# ---- the records -----------------------------------------------------------------

def test_module_exports_the_two_classes_in_order():
    assert_exports_in_order(B, NAMES)


@pytest.mark.parametrize("name", NAMES)
def test_record_fields_defaults_base_and_flag(name):
    cls = getattr(B, name)
    assert_strategy_record(cls, FIELDS[name], "qorvex.trader_core.strategies.band_reversal")
    with pytest.raises(TypeError):
        cls(window=5)


@pytest.mark.parametrize(
    "make,bars",
    [
        (lambda: B.BollingerBandReversalStrategy(), 22),
        (lambda: B.VWAPReversionStrategy(), 32),
        (lambda: B.BollingerBandReversalStrategy(0), 2),
        (lambda: B.BollingerBandReversalStrategy(-5), 2),
        (lambda: B.VWAPReversionStrategy(lookback=5), 7),
        (lambda: B.VWAPReversionStrategy(3, -1.0, "OGDC"), 5),
    ],
)
def test_min_history_bars(make, bars):
    s = make()
    assert s.min_history_bars == bars and type(s.min_history_bars) is int


def test_fields_by_position_and_nothing_is_checked():
    s = B.BollingerBandReversalStrategy(10, 1.5, "HUBC")
    assert (s.period, s.std_dev, s.symbol) == (10, 1.5, "HUBC")
    assert B.BollingerBandReversalStrategy(std_dev=-1.0).std_dev == -1.0
    assert B.VWAPReversionStrategy(threshold_pct=0).threshold_pct == 0
    assert isinstance(inspect.getattr_static(B.BollingerBandReversalStrategy, "_ensure_close"), staticmethod)
    assert not hasattr(B.VWAPReversionStrategy, "_ensure_close")


# ---- the worked tables ----------------------------------------------------------------

def test_bollinger_worked_table():
    got = B.BollingerBandReversalStrategy(period=3, std_dev=1.0).generate_signals(
        pd.DataFrame({"close": [10, 10, 10, 11, 13, 12, 9, 9, 10]}))
    assert list(got.columns) == ["close", "ma", "std", "upper", "lower", "signal"]
    rows = [
        (None, None, None, None, 0), (None, None, None, None, 0),
        (10, 0, 10, 10, -1), (10.3333, 0.5774, 10.9107, 9.7560, -1), (11.3333, 1.5275, 12.8609, 9.8058, -1),
        (12, 1, 13, 11, 0), (11.3333, 2.0817, 13.4150, 9.2517, 1), (10, 1.7321, 11.7321, 8.2679, 0),
        (9.3333, 0.5774, 9.9107, 8.7560, -1),
    ]
    for col, i in (("ma", 0), ("std", 1), ("upper", 2), ("lower", 3)):
        want = [r[i] for r in rows]
        have = column_values(got, col)
        assert [v is None for v in have] == [v is None for v in want], col
        assert [v for v in have if v is not None] == pytest.approx([v for v in want if v is not None], abs=5e-5)
    assert list(got["signal"]) == [r[4] for r in rows]
    assert got["std"][2] == 0.0 and got["ma"][2] == 10.0


def test_vwap_worked_table():
    table = pd.DataFrame({"close": [100, 101, 102, 100, 98, 99, 103, 104, 100],
                          "volume": [1000, 2000, 1000, 3000, 1000, 2000, 1000, 1000, 2000]})
    got = B.VWAPReversionStrategy(lookback=3, threshold_pct=0.8).generate_signals(table)
    assert list(got.columns) == ["close", "volume", "vwap", "signal"]
    assert column_values(got, "vwap") == pytest.approx([None, None, 101, 100.667, 100, 99.333, 99.75, 101.25, 101.75],
                                                 abs=5e-4)
    deviation = (got["close"] - got["vwap"]) / got["vwap"] * 100
    assert list(np.round(deviation[2:], 3)) == [0.990, -0.662, -2.000, -0.336, 3.258, 2.716, -1.720]
    assert list(got["signal"]) == [0, 0, -1, 0, 1, 0, -1, -1, 1]
    assert got["close"].dtype == np.int64 and got["volume"].dtype == np.int64  # not written back as floats


# ---- edges of the rules -----------------------------------------------------------------

def test_bollinger_close_and_price_columns():
    both = pd.DataFrame({"close": [1.0, 2.0, 3.0], "price": [9.0, 9.0, 9.0]})
    got = B.BollingerBandReversalStrategy(2).generate_signals(both)
    assert list(got.columns) == ["close", "price", "ma", "std", "upper", "lower", "signal"]
    assert list(got["ma"][1:]) == [1.5, 2.5]
    priced = pd.DataFrame({"ts": [1, 2, 3], "price": [5, 6, 7]})
    got = B.BollingerBandReversalStrategy(2).generate_signals(priced)
    assert list(got.columns) == ["ts", "price", "close", "ma", "std", "upper", "lower", "signal"]
    assert list(got["close"]) == [5, 6, 7] and got["close"].dtype == np.int64
    assert B.BollingerBandReversalStrategy._ensure_close(both) is both
    assert list(B.BollingerBandReversalStrategy._ensure_close(priced).columns) == ["ts", "price", "close"]
    for call in (lambda t: B.BollingerBandReversalStrategy().generate_signals(t),
                 B.BollingerBandReversalStrategy._ensure_close):
        with pytest.raises(ValueError) as e:
            call(pd.DataFrame({"open": [1.0]}))
        assert str(e.value) == "DataFrame must have 'close' or 'price' column"


@pytest.mark.parametrize("table", [
    pd.DataFrame({"price": [1.0, 2.0], "volume": [1, 2]}),
    pd.DataFrame({"close": [1.0, 2.0]}),
    pd.DataFrame({"Close": [1.0], "Volume": [1]}),
])
def test_vwap_needs_close_and_volume_themselves(table):
    before = table.copy()
    with pytest.raises(ValueError) as e:
        B.VWAPReversionStrategy().generate_signals(table)
    assert str(e.value) == "DataFrame must include 'close' and 'volume'"
    pd.testing.assert_frame_equal(table, before)


def test_a_flat_close_marks_every_defined_bar_as_a_sale():
    got = B.BollingerBandReversalStrategy(period=4).generate_signals(pd.DataFrame({"close": [0.1] * 10}))
    assert list(got["std"][3:]) == [0.0] * 7
    assert list(got["upper"][3:]) == [0.1] * 7 and list(got["lower"][3:]) == [0.1] * 7
    assert list(got["signal"]) == [0, 0, 0] + [-1] * 7


def test_period_one_leaves_the_bands_missing():
    got = B.BollingerBandReversalStrategy(period=1).generate_signals(pd.DataFrame({"close": [3.0, 1.0, 4.0]}))
    assert list(got["ma"]) == [3.0, 1.0, 4.0]
    assert got[["std", "upper", "lower"]].isna().all().all()
    assert list(got["signal"]) == [0, 0, 0]


def test_bands_of_non_positive_width_end_as_sales():
    got = B.BollingerBandReversalStrategy(period=2, std_dev=-1.0).generate_signals(
        pd.DataFrame({"close": [1.0, 2.0, 2.5]}))
    assert (got["upper"][1:] < got["lower"][1:]).all()
    assert list(got["signal"]) == [0, -1, -1]


def test_vwap_zero_and_negative_volumes():
    table = pd.DataFrame({"close": [10.0, 11.0, 12.0, 13.0, 20.0],
                          "volume": [0, -5, 0, 100, 100]})
    got = B.VWAPReversionStrategy(lookback=3, threshold_pct=1.0).generate_signals(table)
    # Rows 2: all three volumes count as 0 -> missing; row 3 only the 100 at 13 counts.
    assert column_values(got, "vwap") == [None, None, None, 13.0, 16.5]
    assert list(got["signal"]) == [0, 0, 0, 0, -1]
    assert list(got["volume"]) == [0, -5, 0, 100, 100]


def test_vwap_threshold_zero_marks_every_defined_bar():
    table = pd.DataFrame({"close": [10.0, 10.0, 12.0, 9.0, 10.5], "volume": [1, 1, 1, 1, 1]})
    got = B.VWAPReversionStrategy(lookback=2, threshold_pct=0.0).generate_signals(table)
    # At or above the average -1, below it 1.
    assert list(got["signal"]) == [0, -1, -1, 1, -1]


def test_fewer_rows_than_the_window():
    table = pd.DataFrame({"close": [1.0, 2.0, 3.0], "volume": [5, 5, 5]})
    for strategy, cols in ((B.BollingerBandReversalStrategy(5), ["ma", "std", "upper", "lower"]),
                           (B.VWAPReversionStrategy(5), ["vwap"])):
        got = strategy.generate_signals(table)
        assert got[cols].isna().all().all() and list(got["signal"]) == [0, 0, 0]
        assert strategy.generate_signal("OGDC", table) == "HOLD"


# ---- against the pandas versions ------------------------------------------------------------

PARAMS = {
    "BollingerBandReversalStrategy": [{}, {"period": 3, "std_dev": 1.0}, {"period": 7, "std_dev": 0.5},
                                      {"period": 1}, {"period": 2, "std_dev": 0}],
    "VWAPReversionStrategy": [{}, {"lookback": 3, "threshold_pct": 0.3}, {"lookback": 8, "threshold_pct": 0.0},
                              {"lookback": 1, "threshold_pct": -0.5}],
}


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("variant", VARIANTS)
def test_each_class_equals_its_pandas_version_bit_for_bit(name, variant):
    rng = np.random.default_rng(zlib.crc32(f"{name}/{variant}".encode()))
    for params in PARAMS[name]:
        for n in (0, 1, 2, 7, 60, 240):
            df = random_frame(rng, n, variant, step=0.3)
            before = df.copy()
            try:
                theirs = oracle.BY_CLASS[name](df, **params)
            except ValueError as e:
                assert variant == "price" and name == "VWAPReversionStrategy"
                with pytest.raises(ValueError, match=str(e)):
                    getattr(B, name)(**params).generate_signals(df)
                continue
            ours = getattr(B, name)(**params).generate_signals(df)
            assert_same_table(ours, theirs)
            pd.testing.assert_frame_equal(df, before)
            assert ours.index.equals(df.index)


def test_columns_already_in_the_input_are_replaced_where_they_stand():
    df = random_frame(np.random.default_rng(8), 80, "plain", step=0.3)
    df.insert(0, "signal", 7.5)
    df["std"] = "old"
    df["vwap"] = 1
    for name in NAMES:
        ours = getattr(B, name)(**PARAMS[name][1]).generate_signals(df)
        assert_same_table(ours, oracle.BY_CLASS[name](df, **PARAMS[name][1]))
        assert list(ours.columns[:len(df.columns)]) == list(df.columns)


def test_object_and_infinite_values_behave_as_in_pandas():
    df = pd.DataFrame({"close": pd.Series([10.0, 11.0, np.inf, 12.0, 11.0, 10.0, 9.0, 9.5], dtype=object),
                       "volume": [10, 20, 30, np.inf, 10, -np.inf, 10, 10]})
    for name in NAMES:
        assert_same_table(getattr(B, name)(**PARAMS[name][1]).generate_signals(df),
                          oracle.BY_CLASS[name](df, **PARAMS[name][1]))


@pytest.mark.parametrize(
    "name,params",
    [
        ("BollingerBandReversalStrategy", {"period": 0}),
        ("BollingerBandReversalStrategy", {"period": -2}),
        ("BollingerBandReversalStrategy", {"period": 2.0}),
        ("BollingerBandReversalStrategy", {"period": True}),
        ("VWAPReversionStrategy", {"lookback": 0}),
        ("VWAPReversionStrategy", {"lookback": -1}),
        ("VWAPReversionStrategy", {"lookback": 2.5}),
        ("VWAPReversionStrategy", {"lookback": np.int64(4)}),
    ],
)
@pytest.mark.filterwarnings("ignore:Mean of empty slice")
def test_window_lengths_the_column_arithmetic_refuses_or_accepts_behave_as_in_pandas(name, params):
    df = random_frame(np.random.default_rng(3), 30, "plain")
    assert_same_outcome(lambda: getattr(B, name)(**params).generate_signals(df),
                        lambda: oracle.BY_CLASS[name](df, **params))


def test_non_numeric_columns_fail_with_the_frame_librarys_error():
    df = pd.DataFrame({"close": ["a", "b", "c"], "volume": [1, 2, 3]})
    for name in NAMES:
        assert_same_error(lambda: getattr(B, name)(**PARAMS[name][1]).generate_signals(df),
                          lambda: oracle.BY_CLASS[name](df, **PARAMS[name][1]))


def test_per_bar_decision_from_the_base_class():
    table = pd.DataFrame({"close": [10.0, 10.0, 10.0, 11.0, 13.0, 12.0, 9.0], "volume": [1] * 7})
    assert B.BollingerBandReversalStrategy(3, 1.0).generate_signal("X", table) == "BUY"
    assert B.BollingerBandReversalStrategy(3, 1.0).generate_signal("X", table.iloc[:5]) == "SELL"
    assert B.VWAPReversionStrategy(3, 50.0).generate_signal("X", table) == "HOLD"


class _Evasive:
    """An object whose class cannot be asked for: isinstance() raises."""

    @property
    def __class__(self):
        raise ZeroDivisionError("no class")


def test_a_table_whose_type_test_raises_gives_that_error():
    with pytest.raises(ZeroDivisionError, match="^no class$"):
        isinstance(_Evasive(), pd.DataFrame)
    for name in NAMES:
        with pytest.raises(ZeroDivisionError, match="^no class$"):
            getattr(B, name)(**PARAMS[name][1]).generate_signals(_Evasive())
