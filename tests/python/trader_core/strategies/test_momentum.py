"""qorvex.trader_core.strategies.momentum: the nine records, their checks and
normalisers, the worked tables, and every class against its pandas version
(bench/peers/momentum.py) bit for bit on random frames."""
import inspect
import zlib

import numpy as np
import pandas as pd
import pytest

from bench.peers import momentum as oracle
from qorvex.trader_core.strategies import momentum as M
from support.bar_frames import VARIANTS, assert_same_table, random_frame
from support.strategy_checks import (
    assert_exports_in_order, assert_same_error, assert_same_outcome, assert_strategy_record, column_values,
)

NAMES = [
    "SMAMomentumStrategy", "DualSMAMomentumStrategy", "RSIMomentumStrategy", "MACDCrossoverStrategy",
    "StochasticStrategy", "WilliamsRStrategy", "CCIStrategy", "ATRBreakoutStrategy", "OBVMomentumStrategy",
]

FIELDS = {
    "SMAMomentumStrategy": [("ma_period", 20), ("symbol", None)],
    "DualSMAMomentumStrategy": [("fast_period", 12), ("slow_period", 26), ("symbol", None)],
    "RSIMomentumStrategy": [("period", 14), ("lower_threshold", 30.0), ("upper_threshold", 70.0)],
    "MACDCrossoverStrategy": [("fast_period", 12), ("slow_period", 26), ("signal_period", 9)],
    "StochasticStrategy": [("k_period", 14), ("d_period", 3), ("lower_threshold", 20.0), ("upper_threshold", 80.0)],
    "WilliamsRStrategy": [("period", 14), ("lower_threshold", -80.0), ("upper_threshold", -20.0)],
    "CCIStrategy": [("period", 20), ("lower_threshold", -100.0), ("upper_threshold", 100.0)],
    "ATRBreakoutStrategy": [("period", 14)],
    "OBVMomentumStrategy": [("period", 20)],
}

NORMALISER = {
    "SMAMomentumStrategy": "_ensure_close", "DualSMAMomentumStrategy": "_ensure_close",
    "RSIMomentumStrategy": "_ensure_close", "MACDCrossoverStrategy": "_ensure_close",
    "StochasticStrategy": "_ensure_ohlc", "WilliamsRStrategy": "_ensure_ohlc", "CCIStrategy": "_ensure_ohlc",
    "ATRBreakoutStrategy": "_ensure_ohlc", "OBVMomentumStrategy": "_ensure_close_volume",
}

INDICATORS = {
    "SMAMomentumStrategy": ["ma"], "DualSMAMomentumStrategy": ["fast_ma", "slow_ma"],
    "RSIMomentumStrategy": ["rsi"], "MACDCrossoverStrategy": ["ema_fast", "ema_slow", "macd", "macd_signal"],
    "StochasticStrategy": ["stoch_k", "stoch_d"], "WilliamsRStrategy": ["willr"], "CCIStrategy": ["cci"],
    "ATRBreakoutStrategy": ["atr", "atr_upper"], "OBVMomentumStrategy": ["obv", "obv_sma"],
}


def strategy(name, **params):
    return getattr(M, name)(**params)


# ---- the records -----------------------------------------------------------------

def test_module_exports_the_nine_classes_in_order():
    assert_exports_in_order(M, NAMES)


@pytest.mark.parametrize("name", NAMES)
def test_record_fields_defaults_base_and_flag(name):
    cls = getattr(M, name)
    assert_strategy_record(cls, FIELDS[name], "qorvex.trader_core.strategies.momentum")
    assert "_bounds_own_history_window" not in vars(cls)
    assert isinstance(inspect.getattr_static(cls, NORMALISER[name]), staticmethod)


def test_min_history_bars_of_the_defaults():
    assert [getattr(M, n)().min_history_bars for n in NAMES] == [22, 28, 16, 35, 19, 16, 22, 16, 22]


@pytest.mark.parametrize(
    "make,bars",
    [
        (lambda: M.SMAMomentumStrategy(10), 12),
        (lambda: M.SMAMomentumStrategy(0), 2),
        (lambda: M.SMAMomentumStrategy(-7), 2),
        (lambda: M.SMAMomentumStrategy(5), 7),
        (lambda: M.DualSMAMomentumStrategy(3, 9), 11),
        (lambda: M.MACDCrossoverStrategy(slow_period=30, signal_period=4), 34),
        (lambda: M.StochasticStrategy(k_period=5, d_period=2), 9),
        (lambda: M.StochasticStrategy(lower_threshold=90.0, upper_threshold=10.0), 19),
        (lambda: M.CCIStrategy(period=7), 9),
    ],
)
def test_min_history_bars_follow_the_fields(make, bars):
    assert make().min_history_bars == bars


def test_positional_construction_and_computed_once():
    s = M.SMAMomentumStrategy(10)
    assert (s.ma_period, s.symbol) == (10, None)
    s.ma_period = 50  # neither re-validated nor recomputed
    assert s.min_history_bars == 12
    d = M.DualSMAMomentumStrategy(5, 10)
    d.fast_period = 20
    assert d.min_history_bars == 12


@pytest.mark.parametrize(
    "make,message",
    [
        (lambda: M.DualSMAMomentumStrategy(fast_period=20, slow_period=20), "fast_period must be < slow_period"),
        (lambda: M.DualSMAMomentumStrategy(30), "fast_period must be < slow_period"),
        (lambda: M.MACDCrossoverStrategy(fast_period=30), "fast_period must be < slow_period"),
        (lambda: M.RSIMomentumStrategy(lower_threshold=50.0, upper_threshold=50.0),
         "lower_threshold must be < upper_threshold"),
        (lambda: M.RSIMomentumStrategy(14, 80.0), "lower_threshold must be < upper_threshold"),
    ],
)
def test_construction_checks(make, message):
    with pytest.raises(ValueError) as e:
        make()
    assert str(e.value) == message


# ---- normalisers -------------------------------------------------------------------

@pytest.mark.parametrize(
    "name,message",
    [
        ("SMAMomentumStrategy", "DataFrame must have 'close' or 'price' column"),
        ("DualSMAMomentumStrategy", "DataFrame must have 'close' or 'price' column"),
        ("RSIMomentumStrategy", "DataFrame must include 'close' column for RSI strategy"),
        ("MACDCrossoverStrategy", "DataFrame must include 'close' column for MACD strategy"),
        ("StochasticStrategy", "DataFrame must include 'close' column"),
        ("WilliamsRStrategy", "DataFrame must include 'close' column"),
        ("CCIStrategy", "DataFrame must include 'close' column"),
        ("ATRBreakoutStrategy", "DataFrame must include 'close' column"),
        ("OBVMomentumStrategy", "DataFrame must include 'close' column"),
    ],
)
def test_a_table_without_close_or_price_fails_with_the_class_message(name, message):
    table = pd.DataFrame({"open": [1.0, 2.0], "volume": [1, 2]})
    cls = getattr(M, name)
    for call in (lambda: cls().generate_signals(table), lambda: getattr(cls, NORMALISER[name])(table)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == message
    assert list(table.columns) == ["open", "volume"]


def test_volume_is_required_by_obv_only():
    table = pd.DataFrame({"close": np.linspace(10, 12, 30)})
    with pytest.raises(ValueError) as e:
        M.OBVMomentumStrategy().generate_signals(table)
    assert str(e.value) == "OBV strategy requires a 'volume' column"
    with pytest.raises(ValueError):
        M.OBVMomentumStrategy._ensure_close_volume(table)
    for name in NAMES[:-1]:
        assert "signal" in strategy(name).generate_signals(table).columns


def test_normalisers_return_the_table_itself_or_a_copy_with_the_missing_columns():
    full = pd.DataFrame({"close": [1.0], "high": [2.0], "low": [0.5], "volume": [3]})
    assert M.SMAMomentumStrategy._ensure_close(full) is full
    assert M.CCIStrategy._ensure_ohlc(full) is full
    assert M.OBVMomentumStrategy._ensure_close_volume(full) is full
    priced = pd.DataFrame({"price": [5, 6]})
    got = M.ATRBreakoutStrategy._ensure_ohlc(priced)
    assert list(got.columns) == ["price", "close", "high", "low"]
    assert got["close"].dtype == np.int64 and list(got["low"]) == [5, 6]
    assert list(priced.columns) == ["price"]
    both = pd.DataFrame({"close": [1.0], "price": [9.0]})
    assert M.RSIMomentumStrategy._ensure_close(both)["close"].iloc[0] == 1.0
    assert list(M.MACDCrossoverStrategy._ensure_close(priced).columns) == ["price", "close"]


# ---- worked tables -------------------------------------------------------------------

def test_sma_and_dual_tables():
    closes = pd.DataFrame({"close": [10, 11, 12, 11, 10, 10, 12]})
    got = M.SMAMomentumStrategy(ma_period=3).generate_signals(closes)
    assert list(got.columns) == ["close", "ma", "signal"]
    assert column_values(got, "ma") == pytest.approx([None, None, 11.0, 34 / 3, 11.0, 31 / 3, 32 / 3])
    assert list(got["signal"]) == [0, 0, 1, -1, 0, 0, 1]
    dual = M.DualSMAMomentumStrategy(fast_period=2, slow_period=3).generate_signals(closes)
    assert column_values(dual, "fast_ma") == [None, 10.5, 11.5, 11.5, 10.5, 10.0, 11.0]
    assert list(dual["signal"]) == [0, 0, 1, 0, -1, 0, 1]
    for closes, signal in (([10, 12, 12, 14], [0, 1, 0, 1]), ([10, 12, 11, 11, 13], [0, 1, -1, 0, 1])):
        got = M.SMAMomentumStrategy(2).generate_signals(pd.DataFrame({"close": closes}))
        assert list(got["signal"]) == signal


def test_rsi_table():
    got = M.RSIMomentumStrategy(period=2).generate_signals(
        pd.DataFrame({"close": [10, 11, 12, 11, 10, 11, 12, 13, 12, 11]}))
    assert list(got["rsi"]) == pytest.approx([50.0, 50.0, 50.0, 50.0, 25.0, 62.5, 81.25, 90.625, 45.3125, 22.65625])
    assert list(got["signal"]) == [0, 0, 0, 0, 0, 1, 0, 0, -1, 0]


def test_macd_tables():
    got = M.MACDCrossoverStrategy(2, 4, 2).generate_signals(pd.DataFrame({"close": [10, 11, 12, 11, 10, 11]}))
    assert np.round(got["macd"], 6).tolist() == [0.0, 0.266667, 0.515556, 0.161185, -0.219338, 0.029714]
    assert np.round(got["macd_signal"], 6).tolist() == [0.0, 0.177778, 0.402963, 0.241778, -0.065633, -0.002068]
    assert list(got["signal"]) == [0, 1, 0, -1, 0, 1]
    got = M.MACDCrossoverStrategy(2, 4, 2).generate_signals(pd.DataFrame({"close": [10, 10, 11, 12, 11, 10, 10, 11]}))
    assert list(got["signal"]) == [0, 0, 1, 0, -1, 0, 0, 1]


def test_oscillator_tables():
    table = pd.DataFrame({"close": [20, 24, 22, 20, 21, 24, 23, 24]})
    willr = M.WilliamsRStrategy(period=3).generate_signals(table)
    assert column_values(willr, "willr") == pytest.approx([None, None, -50, -100, -50, 0, -100 / 3, 0])
    assert list(willr["signal"]) == [0, 0, 0, 0, 1, 0, -1, 0]
    stoch = M.StochasticStrategy(k_period=3, d_period=2).generate_signals(table)
    assert list(stoch.columns) == ["close", "high", "low", "stoch_k", "stoch_d", "signal"]
    assert column_values(stoch, "stoch_k") == pytest.approx([None, None, 50, 0, 50, 100, 200 / 3, 100])
    assert column_values(stoch, "stoch_d") == pytest.approx([None, None, None, 25, 25, 75, 250 / 3, 250 / 3])
    assert list(stoch["signal"]) == [0, 0, 0, 0, 1, 0, -1, 0]


def test_cci_table():
    got = M.CCIStrategy(period=4).generate_signals(pd.DataFrame({"close": [20, 22, 21, 22, 18, 17, 20, 23, 25, 21]}))
    assert np.round(got["cci"], 2).tolist()[3:] == [66.67, -133.33, -83.33, 28.57, 116.67, 90.91, -47.62]
    assert list(got["signal"]) == [0, 0, 0, 0, 0, 1, 0, 0, -1, 0]


def test_atr_table():
    table = pd.DataFrame({"high": [11, 12, 12, 13, 15, 19, 24, 21, 20], "low": [9, 10, 10, 11, 13, 16, 20, 17, 16],
                          "close": [10, 11, 11, 12, 14, 18, 23, 18, 17]})
    got = M.ATRBreakoutStrategy(period=3).generate_signals(table)
    assert column_values(got, "atr") == pytest.approx([None, None, 2, 2, 7 / 3, 10 / 3, 14 / 3, 17 / 3, 16 / 3])
    assert column_values(got, "atr_upper") == pytest.approx([None, None, None, 13, 43 / 3, 52 / 3, 68 / 3, 86 / 3, 85 / 3])
    assert list(got["signal"]) == [0, 0, 0, 0, 0, 1, 1, 0, 0]
    close_only = M.ATRBreakoutStrategy().generate_signals(pd.DataFrame({"close": [1.0, 2.0]}))
    assert list(close_only.columns) == ["close", "high", "low", "atr", "atr_upper", "signal"]


def test_obv_table():
    table = pd.DataFrame({"close": [10, 11, 10, 10, 12, 13, 12, 11, 12],
                          "volume": [100, 200, 150, 50, 300, -100, 400, 250, 100]})
    got = M.OBVMomentumStrategy(period=3).generate_signals(table)
    assert list(got["obv"]) == [0, 200, 50, 50, 350, 350, -50, -300, -200]
    assert column_values(got, "obv_sma") == pytest.approx([None, None, 250 / 3, 100, 150, 250, 650 / 3, 0, -550 / 3])
    assert list(got["signal"]) == [0, 0, 0, 0, 1, 0, -1, 0, 0]


# ---- against the pandas versions ----------------------------------------------------------

PARAMS = {
    "SMAMomentumStrategy": [{}, {"ma_period": 3}, {"ma_period": 1}],
    "DualSMAMomentumStrategy": [{}, {"fast_period": 2, "slow_period": 5}],
    "RSIMomentumStrategy": [{}, {"period": 3, "lower_threshold": 40.0, "upper_threshold": 60.0}],
    "MACDCrossoverStrategy": [{}, {"fast_period": 2, "slow_period": 5, "signal_period": 3}],
    "StochasticStrategy": [{}, {"k_period": 4, "d_period": 2, "lower_threshold": 30.0, "upper_threshold": 70.0}],
    "WilliamsRStrategy": [{}, {"period": 4, "lower_threshold": -70.0, "upper_threshold": -30.0}],
    "CCIStrategy": [{}, {"period": 5, "lower_threshold": -50.0, "upper_threshold": 50.0}],
    "ATRBreakoutStrategy": [{}, {"period": 3}],
    "OBVMomentumStrategy": [{}, {"period": 4}],
}


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("variant", VARIANTS)
def test_each_class_equals_its_pandas_version_bit_for_bit(name, variant):
    rng = np.random.default_rng(zlib.crc32(f"{name}/{variant}".encode()))
    for params in PARAMS[name]:
        for n in (0, 1, 2, 7, 60, 240):
            df = random_frame(rng, n, variant)
            before = df.copy()
            theirs = oracle.BY_CLASS[name](df, **params)
            ours = strategy(name, **params).generate_signals(df)
            assert_same_table(ours, theirs)
            pd.testing.assert_frame_equal(df, before)
            assert list(ours.columns[len(df.columns):]) == [c for c in theirs.columns if c not in df.columns]
            assert ours.index.equals(df.index)


def test_columns_already_in_the_input_are_replaced_where_they_stand():
    rng = np.random.default_rng(5)
    df = random_frame(rng, 80, "plain")
    df.insert(0, "signal", 7.5)
    df["ma"] = "old"
    df["signal_change"] = 1
    for name in ("SMAMomentumStrategy", "CCIStrategy"):
        ours = strategy(name, **PARAMS[name][1]).generate_signals(df)
        theirs = oracle.BY_CLASS[name](df, **PARAMS[name][1])
        assert_same_table(ours, theirs)
    assert "signal_change" not in M.SMAMomentumStrategy(3).generate_signals(df).columns


def test_attrs_and_unusual_column_labels_are_kept():
    df = pd.DataFrame(np.linspace(10, 20, 40).reshape(20, 2), columns=["close", 3])
    df.attrs["symbol"] = "OGDC"
    ours = M.WilliamsRStrategy(4).generate_signals(df)
    assert_same_table(ours, oracle.williams_r(df, 4))
    assert ours.attrs == {"symbol": "OGDC"}


def test_intraday_frame_of_ts_price_volume_is_accepted_by_all():
    rng = np.random.default_rng(9)
    df = pd.DataFrame({"ts": pd.date_range("2024-01-02", periods=50, freq="min"),
                       "price": 50 + np.cumsum(rng.standard_normal(50)), "volume": rng.integers(0, 500, 50)})
    for name in NAMES:
        ours = strategy(name).generate_signals(df)
        assert list(ours.columns[:4]) == ["ts", "price", "volume", "close"]
        assert_same_table(ours, oracle.BY_CLASS[name](df))
        assert strategy(name).generate_signal("OGDC", df) in ("BUY", "SELL", "HOLD")
    sma = M.SMAMomentumStrategy().generate_signals(df)
    assert list(sma.columns) == ["ts", "price", "volume", "close", "ma", "signal"]


@pytest.mark.parametrize(
    "name,params",
    [
        ("SMAMomentumStrategy", {"ma_period": 0}),
        ("SMAMomentumStrategy", {"ma_period": -1}),
        ("SMAMomentumStrategy", {"ma_period": 2.0}),
        ("SMAMomentumStrategy", {"ma_period": True}),
        ("StochasticStrategy", {"d_period": -2}),
        ("RSIMomentumStrategy", {"period": 0}),
        ("RSIMomentumStrategy", {"period": -3}),
        ("RSIMomentumStrategy", {"period": 2.5}),
        ("MACDCrossoverStrategy", {"fast_period": 0, "slow_period": 5}),
        ("MACDCrossoverStrategy", {"signal_period": 0.5}),
        ("CCIStrategy", {"period": 0}),
        ("ATRBreakoutStrategy", {"period": 0}),
        ("OBVMomentumStrategy", {"period": -4}),
    ],
)
@pytest.mark.filterwarnings("ignore:Mean of empty slice")  # numpy's, in the pandas version's empty windows
def test_periods_the_column_arithmetic_refuses_or_accepts_behave_as_in_pandas(name, params):
    df = random_frame(np.random.default_rng(3), 30, "plain")
    assert_same_outcome(lambda: strategy(name, **params).generate_signals(df),
                        lambda: oracle.BY_CLASS[name](df, **params))


@pytest.mark.parametrize("name", NAMES)
def test_empty_and_one_row_tables(name):
    empty = pd.DataFrame({"close": pd.Series([], dtype=float), "volume": pd.Series([], dtype=float)})
    ours = strategy(name).generate_signals(empty)
    assert_same_table(ours, oracle.BY_CLASS[name](empty))
    assert ours["signal"].dtype == np.int64 and len(ours) == 0
    one = pd.DataFrame({"close": [12.5], "volume": [10]})
    assert_same_table(strategy(name).generate_signals(one), oracle.BY_CLASS[name](one))
    assert strategy(name).generate_signal("X", one) == "HOLD"


def test_a_non_numeric_close_fails_as_the_column_arithmetic_does():
    df = pd.DataFrame({"close": ["a", "b", "c"], "volume": [1, 2, 3]})
    for name in ("SMAMomentumStrategy", "MACDCrossoverStrategy", "StochasticStrategy", "ATRBreakoutStrategy",
                 "OBVMomentumStrategy"):
        assert_same_error(lambda: strategy(name).generate_signals(df), lambda: oracle.BY_CLASS[name](df))


def test_per_bar_decision_is_the_last_rows_signal():
    closes = pd.DataFrame({"close": [10, 11, 12, 11, 10, 11, 12, 13, 12, 11]})
    rsi = M.RSIMomentumStrategy(period=2)
    assert rsi.generate_signal("X", closes.iloc[:6]) == "BUY"
    assert rsi.generate_signal("X", closes.iloc[:9]) == "SELL"
    assert rsi.generate_signal("X", closes) == "HOLD"
