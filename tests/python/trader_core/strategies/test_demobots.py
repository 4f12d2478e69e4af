"""qorvex.trader_core.strategies.demobots: the demo score strategy, its presets
and adapt_weights; the position walk on hand-made frames that drive each
branch; every column and signal against the pandas version
(bench/peers/demobots.py) bit for bit on random frames."""
import inspect
import zlib

import numpy as np
import pandas as pd
import pytest

from bench.peers import demobots as oracle
from qorvex.trader_core.strategies import demobots as D
from qorvex.trader_core.strategies.base import BaseStrategy
from support.bar_frames import VARIANTS, assert_same_table, random_frame

CLASSES = ["DemoBotsMomentumStrategy", "BuyingOnUpStrategy", "BuyingOnDownStrategy", "MLLayerMomentumStrategy"]
DEFAULT_WEIGHTS = list(oracle.DEFAULT_WEIGHTS.items())


def bars(closes, opens=None, volume=1000.0):
    closes = [float(c) for c in closes]
    return pd.DataFrame({"open": closes if opens is None else [float(o) for o in opens], "high": closes,
                         "low": closes, "close": closes, "volume": [volume] * len(closes)})


def strategy(cls=D.DemoBotsMomentumStrategy, **attrs):
    s = cls()
    for name, value in attrs.items():
        setattr(s, name, value)
    return s


def params_of(s):
    """The oracle's view of an instance's attributes."""
    return oracle.Params(s.min_score_norm, s.max_hold_days, dict(s.weights), s.EARLY_EXIT_PCT, s.STOP_LOSS)


def signals(s, table):
    return list(s.generate_signals(table)["signal"])


# ---- the classes -------------------------------------------------------------------

def test_module_names_and_flag():
    assert D.__all__ == CLASSES + ["TA_AVAILABLE"]
    assert D.TA_AVAILABLE is True
    for name in CLASSES:
        assert getattr(D, name).__module__ == "qorvex.trader_core.strategies.demobots"


def test_class_shape():
    cls = D.DemoBotsMomentumStrategy
    assert cls.__bases__ == (BaseStrategy,)
    for preset in CLASSES[1:]:
        assert getattr(D, preset).__bases__ == (cls,)
    assert [n for n in vars(cls) if not n.startswith("__")] == ["_dynamic_hold_days", "generate_signals"]
    assert isinstance(inspect.getattr_static(cls, "_dynamic_hold_days"), staticmethod)
    assert "_precompute_signals_ok" not in vars(cls) and cls._precompute_signals_ok is False
    assert "_bounds_own_history_window" not in vars(cls)
    assert str(inspect.signature(cls)) == "(symbol=None, min_score_norm=0.45, max_hold_days=5)"
    assert str(inspect.signature(D.BuyingOnUpStrategy)) == "(symbol=None)"
    assert str(inspect.signature(D.BuyingOnDownStrategy)) == "(symbol=None)"
    assert str(inspect.signature(D.MLLayerMomentumStrategy)) == "(symbol=None, learning_rate=0.1)"
    assert "adapt_weights" in vars(D.MLLayerMomentumStrategy)


def test_constructor_sets_the_attributes_in_order():
    s = D.DemoBotsMomentumStrategy()
    assert list(vars(s)) == ["symbol", "min_score_norm", "max_hold_days", "min_history_bars", "weights",
                             "EARLY_EXIT_PCT", "STOP_LOSS"]
    assert (s.symbol, s.min_score_norm, s.max_hold_days, s.min_history_bars) == (None, 0.45, 5, 60)
    assert list(s.weights.items()) == DEFAULT_WEIGHTS and sum(s.weights.values()) == pytest.approx(8.6)
    assert (s.EARLY_EXIT_PCT, s.STOP_LOSS) == (7.0, 4.0)
    t = D.DemoBotsMomentumStrategy("OGDC", "0.5", 6.9)
    assert (t.symbol, t.min_score_norm, t.max_hold_days) == ("OGDC", 0.5, 6)
    assert type(t.min_score_norm) is float and type(t.max_hold_days) is int
    assert D.DemoBotsMomentumStrategy(max_hold_days="7").max_hold_days == 7
    with pytest.raises(ValueError):
        D.DemoBotsMomentumStrategy(min_score_norm="high")
    with pytest.raises(TypeError):
        D.DemoBotsMomentumStrategy(max_hold_days=None)
    with pytest.raises(TypeError):
        D.DemoBotsMomentumStrategy(threshold=0.5)


def test_every_instance_has_its_own_weight_map():
    a, b = D.DemoBotsMomentumStrategy(), D.DemoBotsMomentumStrategy()
    a.weights["Gap_Up"] = 9.0
    del a.weights["BB_Breakout"]
    assert b.weights == dict(DEFAULT_WEIGHTS)
    assert D.BuyingOnDownStrategy().weights is not D.BuyingOnDownStrategy().weights
    assert D.DemoBotsMomentumStrategy().weights == dict(DEFAULT_WEIGHTS)


@pytest.mark.parametrize("name", CLASSES)
def test_construction_fails_without_the_indicator_facility(name, monkeypatch):
    monkeypatch.setattr(D, "TA_AVAILABLE", False)
    cls = getattr(D, name)
    instance = cls.__new__(cls)
    with pytest.raises(ImportError) as e:
        instance.__init__("OGDC")
    assert str(e.value) == "libqorvex_native library is required. Install via: make install"
    assert vars(instance) == {}
    monkeypatch.setattr(D, "TA_AVAILABLE", True)
    assert cls("OGDC").symbol == "OGDC"


@pytest.mark.parametrize(
    "args,hold",
    [
        ((50, 2.0, 10, 9, 5), 5),   # rule 3 gives 6, capped at 5
        ((60, 1.0, 10, 9, 10), 6),
        ((50, 3.5, 9, 10, 5), 3),
        ((40, 5.0, 9, 10, 5), 2),
        ((55, 3.99, 10, 9, 10), 5),  # rule 2 with a rising average, rule 3 not (ATR)
        ((45, 0.0, 1, 1, 10), 3),
        ((48, 2.0, 10, 9, 10), 6),   # rule 3 alone
        ((np.nan, 1.0, 10, 9, 10), 2),
        ((50, 1.0, 10, 9, 1), 1),
    ],
)
def test_dynamic_hold_days(args, hold):
    got = D.DemoBotsMomentumStrategy._dynamic_hold_days(*args)
    assert got == hold and type(got) is int
    assert D.DemoBotsMomentumStrategy()._dynamic_hold_days(*args) == hold
    assert oracle.dynamic_hold_days(*args) == hold


def test_the_cap_is_returned_itself():
    cap = 2.5
    assert D.DemoBotsMomentumStrategy._dynamic_hold_days(50, 1.0, 10, 9, cap) is cap


# ---- the presets ----------------------------------------------------------------------

@pytest.mark.parametrize(
    "name,min_score,max_hold,early,stop,total",
    [
        ("BuyingOnUpStrategy", 0.55, 7, 7.0, 4.0, 8.6),
        ("BuyingOnDownStrategy", 0.35, 4, 5.0, 5.5, 8.3),
        ("MLLayerMomentumStrategy", 0.5, 6, 7.0, 4.0, 8.6),
    ],
)
def test_preset_values(name, min_score, max_hold, early, stop, total):
    s = getattr(D, name)("PSO")
    assert (s.symbol, s.min_score_norm, s.max_hold_days, s.EARLY_EXIT_PCT, s.STOP_LOSS, s.min_history_bars) == (
        "PSO", min_score, max_hold, early, stop, 60)
    assert list(s.weights) == [k for k, _ in DEFAULT_WEIGHTS]
    assert sum(s.weights.values()) == pytest.approx(total)
    assert getattr(D, name)().symbol is None


def test_buying_on_down_reweights_three_conditions_in_place():
    w = D.BuyingOnDownStrategy().weights
    changed = {k: v for k, v in w.items() if oracle.DEFAULT_WEIGHTS[k] != v}
    assert changed == {"C_Ret5d_positive": 0.4, "C_Price_in_range": 0.6, "Gap_Up": 0.2}


def test_ml_layer_keeps_its_learning_rate_as_passed():
    assert D.MLLayerMomentumStrategy().learning_rate == 0.1
    assert D.MLLayerMomentumStrategy(learning_rate=1).learning_rate == 1
    marker = object()
    assert D.MLLayerMomentumStrategy("X", marker).learning_rate is marker
    assert "learning_rate" not in vars(D.DemoBotsMomentumStrategy())


# ---- adapt_weights ------------------------------------------------------------------------

@pytest.mark.parametrize(
    "returns,learning_rate,factor",
    [
        ([2.0, 2.0, 2.0, 2.0, 2.0], 0.1, 1.2),
        ([9.0, -100.0, 1.0, 3.0, 2.0, 2.0, 2.0], 0.1, 1.2),  # only the last five count
        ([1.0, 3.0], 0.1, 1.2),                               # fewer than five: all of them
        ([4.0, None, np.nan, 0.0, 2.0], 0.1, 1.2),            # empties dropped from the window
        ([2, 2, 2], 0.1, 1.2),
        ([5.0], 0.0, 1.0),
        (np.array([3.0, 1.0]), 0.1, 1.2),
        (pd.Series([2.0, 2.0], index=[10, 20]), 0.1, 1.2),
    ],
)
def test_adapt_weights_scales_every_weight(returns, learning_rate, factor):
    s = D.MLLayerMomentumStrategy(learning_rate=learning_rate)
    s.adapt_weights(returns)
    assert s.weights == pytest.approx({k: v * factor for k, v in DEFAULT_WEIGHTS})
    assert list(s.weights) == [k for k, _ in DEFAULT_WEIGHTS]


def test_adapt_weights_floor_and_scores():
    s = D.MLLayerMomentumStrategy()
    s.adapt_weights([-10.0] * 5)  # adjustment 0: every weight held at 0.1
    assert list(s.weights.values()) == [0.1] * 14 and sum(s.weights.values()) == pytest.approx(1.4)
    half = D.MLLayerMomentumStrategy()
    half.adapt_weights([-5.0])
    assert half.weights["BB_Breakout"] == 0.1
    assert half.weights["C_SMA3_gt_SMA20"] == 0.5 and half.weights["Gap_Up"] == 0.2
    weird = D.MLLayerMomentumStrategy()
    weird.weights["Gap_Up"] = float("nan")
    weird.weights["OBV_Positive"] = -3.0
    weird.adapt_weights([1.0])
    assert weird.weights["Gap_Up"] == 0.1 and weird.weights["OBV_Positive"] == 0.1
    # Scaling every weight alike leaves score_norm as it was; at the floor every condition weighs 1/14.
    table = random_frame(np.random.default_rng(4), 120, "plain", step=1.5, volume=(100000, 600000),
                         open_spread=0.02)
    before = D.MLLayerMomentumStrategy().generate_signals(table)
    scaled = D.MLLayerMomentumStrategy()
    scaled.adapt_weights([2.0] * 5)
    after = scaled.generate_signals(table)
    assert np.allclose(after["score_norm"], before["score_norm"], rtol=1e-12)
    floor = s.generate_signals(table)
    assert np.allclose(floor["score_norm"] * 14, np.round(floor["score_norm"] * 14))


def test_adapt_weights_is_cumulative_and_changes_nothing_without_values():
    s = D.MLLayerMomentumStrategy()
    for empty in ([], [np.nan] * 7 + [1.0] + [None] * 5, [None]):
        s.adapt_weights(empty)
    s.adapt_weights([1.0, 2.0, 3.0, 4.0, 5.0, None, None, None, None, None])
    assert s.weights == dict(DEFAULT_WEIGHTS)
    s.adapt_weights([2.0])
    s.adapt_weights([2.0])
    assert s.weights == pytest.approx({k: v * 1.44 for k, v in DEFAULT_WEIGHTS})


def test_adapt_weights_failures():
    s = D.MLLayerMomentumStrategy(learning_rate="fast")
    with pytest.raises(TypeError):
        s.adapt_weights([1.0])
    assert s.weights == dict(DEFAULT_WEIGHTS)
    t = D.MLLayerMomentumStrategy()
    with pytest.raises(TypeError):
        t.adapt_weights([1.0, "x"])
    u = D.MLLayerMomentumStrategy()
    u.weights["MACD_Bullish"] = "heavy"
    with pytest.raises(TypeError):
        u.adapt_weights([2.0])
    keys = list(u.weights)
    stop = keys.index("MACD_Bullish")
    assert [u.weights[k] for k in keys[:stop]] == pytest.approx([v * 1.2 for _, v in DEFAULT_WEIGHTS[:stop]])
    assert [u.weights[k] for k in keys[stop + 1:]] == [v for _, v in DEFAULT_WEIGHTS[stop + 1:]]


# ---- the table --------------------------------------------------------------------------

@pytest.mark.parametrize("missing", ["open", "high", "low", "close", "volume"])
def test_a_missing_column_is_named(missing):
    table = bars([10, 11, 12]).drop(columns=[missing])
    with pytest.raises(ValueError) as e:
        D.DemoBotsMomentumStrategy().generate_signals(table)
    assert str(e.value) == f"DataFrame must include '{missing}' column"
    with pytest.raises(ValueError) as e:
        D.DemoBotsMomentumStrategy().generate_signals(pd.DataFrame({"price": [1.0], "volume": [1]}))
    assert str(e.value) == "DataFrame must include 'open' column"


def test_output_columns_and_the_input_untouched():
    table = bars([10, 11, 12, 11])
    table.insert(0, "ts", pd.date_range("2024-01-02", periods=4))
    table["gain_pct"] = "old"
    before = table.copy()
    got = D.DemoBotsMomentumStrategy().generate_signals(table)
    assert list(got.columns) == ["ts", "open", "high", "low", "close", "volume", "gain_pct", "signal", "score",
                                 "score_norm"]
    assert got["signal"].dtype == np.int64
    assert got["gain_pct"].tolist()[1:] == pytest.approx([10.0, 100 / 11, -100 / 12])
    pd.testing.assert_frame_equal(table, before)


def test_non_numeric_values_fail_the_call():
    table = bars([10, 11, 12])
    table["high"] = ["a", "b", "c"]
    with pytest.raises(ValueError, match="could not convert string to float"):
        D.DemoBotsMomentumStrategy().generate_signals(table)


def test_entries_need_the_threshold_of_the_default_weights():
    table = random_frame(np.random.default_rng(12), 300, "plain", step=1.5, volume=(100000, 600000),
                         open_spread=0.02)
    got = D.DemoBotsMomentumStrategy().generate_signals(table)
    entries = got[got["signal"] == 1]
    assert len(entries) > 3
    assert (entries["score"] >= 0.45 * 8.6 - 1e-12).all()
    assert (got["score_norm"] == got["score"] / sum(oracle.DEFAULT_WEIGHTS.values())).all()
    # Entries and exits alternate, starting with an entry.
    marks = [v for v in got["signal"] if v]
    assert marks == [1, -1] * (len(marks) // 2) + [1] * (len(marks) % 2)


def test_thresholds_at_the_ends_of_the_range():
    table = random_frame(np.random.default_rng(13), 80, "plain", step=1.5, volume=(100000, 600000))
    assert signals(strategy(min_score_norm=0.0), table)[0] == 1
    assert signals(strategy(min_score_norm=-1.0), table)[0] == 1
    assert set(signals(strategy(min_score_norm=1.01), table)) == {0}
    nothing = strategy(weights={})
    got = nothing.generate_signals(table)
    assert got["score_norm"].isna().all() and (got["score"] == 0).all() and set(got["signal"]) == {0}


def test_a_weight_that_names_no_condition_only_counts_in_the_total():
    table = random_frame(np.random.default_rng(14), 120, "plain", step=1.5, volume=(100000, 600000),
                         open_spread=0.02)
    plain = D.DemoBotsMomentumStrategy().generate_signals(table)
    extra = strategy(weights={**oracle.DEFAULT_WEIGHTS, "Moon_Phase": 1.4}).generate_signals(table)
    assert extra["score"].equals(plain["score"])
    assert np.allclose(extra["score_norm"], plain["score"] / 10.0)
    lower = plain["score"] > 0
    assert (extra["score_norm"][lower] < plain["score_norm"][lower]).all()


# ---- the walk on hand-made frames -----------------------------------------------------------

def test_entry_on_the_bar_that_reaches_the_threshold():
    gap_only = {"weights": {"Gap_Up": 1.0}, "min_score_norm": 1.0}
    table = bars([10] * 6, opens=[10, 10, 10.3, 10, 10, 10])
    got = strategy(**gap_only).generate_signals(table)
    assert list(got["score_norm"]) == [0, 0, 1, 0, 0, 0]
    assert list(got["signal"]) == [0, 0, 1, 0, 0, 0]  # still inside its hold period of 5 bars
    # A gap of at most 2 % is no gap.
    assert set(signals(strategy(**gap_only), bars([10] * 4, opens=[10, 10.2, 10, 10]))) == {0}


@pytest.mark.parametrize(
    "closes,expected",
    [
        ([100, 95, 93, 93], [1, 0, -1, 1]),       # -5 % stays, -7 % leaves; the next bar may enter again
        ([100, 107, 107], [1, -1, 1]),            # +7 % leaves
        ([100, 106.9, 93.1], [1, 0, 0]),          # inside the band
        ([100, 0, -5, 93], [1, 0, 0, -1]),        # a close of 0 or below changes nothing
    ],
)
def test_early_exit_band_during_the_hold_period(closes, expected):
    # Entry on the first bar (min_score_norm 0): its short average is still
    # empty, so the hold period is 3 bars and the stop does not act in it.
    assert signals(strategy(min_score_norm=0.0), bars(closes)) == expected


def test_narrower_band_of_buying_on_down():
    s = D.BuyingOnDownStrategy()
    s.min_score_norm = 0.0
    assert signals(s, bars([100, 95, 95])) == [1, -1, 1]  # -5 % leaves inside the hold period
    assert signals(s, bars([100, 96, 96, 94.6])) == [1, 0, 0, 0]  # -5.4 % after it: the stop is 5.5 %
    assert signals(s, bars([100, 96, 96, 94.5])) == [1, 0, 0, -1]


@pytest.mark.parametrize(
    "closes,expected",
    [
        ([100, 95, 97, 96], [1, 0, 0, -1]),        # stop of 4 % after the hold period
        ([100, 95, 97, 96.5, 96], [1, 0, 0, 0, -1]),
        ([10, 10.1, 10.2, 10.34, 10.35], [1, 0, 0, 0, -1]),  # target 10 + 0.35
        ([100, 101, 101, 102.49, 102.5], [1, 0, 0, 0, -1]),  # target 100 + 2.5
        ([100, 101, 101, 102.49, 102.49], [1, 0, 0, 0, 0]),
    ],
)
def test_target_and_stop_after_the_hold_period(closes, expected):
    assert signals(strategy(min_score_norm=0.0), bars(closes)) == expected


def test_a_hold_period_of_two_bars():
    s = strategy(min_score_norm=0.0, max_hold_days=2)
    # The first bar after the entry is inside the hold period, the second is tested by the later rules.
    assert signals(s, bars([100, 95.5, 95.5])) == [1, 0, -1]


@pytest.mark.parametrize(
    "gap_row,max_hold,exit_row",
    [
        (1, 5, 4),    # short average empty: 3 bars
        (3, 5, 8),    # short average above the (empty) long one: 6, capped at 5
        (3, 10, 9),   # 6
        (3, 4, 7),
        (3, 1, 4),
    ],
)
def test_dynamic_hold_period_of_an_entry(gap_row, max_hold, exit_row):
    opens = [10.0] * 12
    opens[gap_row] = 10.5
    s = strategy(weights={"Gap_Up": 1.0}, min_score_norm=1.0, max_hold_days=max_hold)
    expected = [0] * 12
    expected[gap_row], expected[exit_row] = 1, -1  # the score drops away the first bar after the hold
    assert signals(s, bars([10.0] * 12, opens=opens)) == expected


def test_a_replaced_hold_period_is_called_through_the_instance():
    calls = []

    class OneBar(D.DemoBotsMomentumStrategy):
        @staticmethod
        def _dynamic_hold_days(rsi, atr_pct, sma_short, sma_long, max_hold_days):
            calls.append((rsi, atr_pct, sma_short, sma_long, max_hold_days))
            return 1

    s = OneBar(min_score_norm=0.0)
    assert signals(s, bars([100, 96, 96, 96])) == [1, -1, 1, 0]
    assert calls == [(50.0, 0.0, 0.0, 0.0, 5), (50.0, 0.0, (100 + 96 + 96) / 3, 0.0, 5)]
    assert all(type(v) is float for v in calls[0][:4])
    t = strategy(min_score_norm=0.0)
    t._dynamic_hold_days = lambda *args: 0
    assert signals(t, bars([100, 96, 96])) == [1, -1, 1]
    broken = strategy(min_score_norm=0.0)
    broken._dynamic_hold_days = lambda *args: "long"
    with pytest.raises(TypeError):
        broken.generate_signals(bars([1, 2]))


def test_per_bar_decision_from_the_base_class():
    s = strategy(min_score_norm=0.0)
    assert s.generate_signal("X", bars([100, 107])) == "SELL"
    assert s.generate_signal("X", bars([100])) == "BUY"
    assert s.generate_signal("X", bars([100, 101])) == "HOLD"


# ---- against the pandas version -----------------------------------------------------------------

def configurations():
    yield "defaults", D.DemoBotsMomentumStrategy()
    yield "up", D.BuyingOnUpStrategy()
    yield "down", D.BuyingOnDownStrategy()
    ml = D.MLLayerMomentumStrategy()
    ml.adapt_weights([-6.0, 1.0])
    yield "adapted", ml
    yield "custom", strategy(min_score_norm=0.3, max_hold_days=3, EARLY_EXIT_PCT=2.0, STOP_LOSS=1.0,
                             weights={"Gap_Up": 2, "Moon": 1, "OBV_Positive": 1.5, "C_RSI_Bullish": -0.5,
                                      "StochRSI_Bull": 1, "MACD_Bullish": 1, "C_Volume_gt_250k": 0.5})
    yield "always", strategy(min_score_norm=0.0)


@pytest.mark.parametrize("variant", VARIANTS)
def test_columns_and_signals_equal_the_pandas_version_bit_for_bit(variant):
    rng = np.random.default_rng(zlib.crc32(f"demobots/{variant}".encode()))
    for label, s in configurations():
        for n in (0, 1, 2, 7, 60, 240):
            df = random_frame(rng, n, variant, step=1.2, volume=(150000, 450000), open_spread=0.015)
            before = df.copy()
            try:
                theirs = oracle.generate_signals(df, params_of(s))
            except ValueError as e:
                assert variant == "price"
                with pytest.raises(ValueError) as ours:
                    s.generate_signals(df)
                assert str(ours.value) == str(e)
                continue
            ours = s.generate_signals(df)
            assert_same_table(ours, theirs)
            assert ours.index.equals(df.index), label
            pd.testing.assert_frame_equal(df, before)


def test_indicator_columns_of_a_long_table_drive_the_later_exit_rules():
    # Over a long random table every exit rule after the hold period fires
    # somewhere, and the native walk still equals the pandas one.
    df = random_frame(np.random.default_rng(21), 2000, "plain", step=1.2, volume=(150000, 450000),
                      open_spread=0.015)
    s = strategy(min_score_norm=0.3)
    assert_same_table(s.generate_signals(df), oracle.generate_signals(df, params_of(s)))
    close, c, _ = oracle.columns(df)
    got = s.generate_signals(df)
    exits = got.index[got["signal"] == -1]
    reasons = {"rsi": (c["rsi"] < 50), "macd": (c["macd_hist"] < 0), "sma20": (close < c["sma20"])}
    for name, mask in reasons.items():
        assert mask[exits].any(), name


def test_object_integer_and_infinite_values_equal_the_pandas_version():
    df = random_frame(np.random.default_rng(22), 120, "integers", step=1.5, volume=(150000, 450000),
                      open_spread=0.02)
    df["open"] = df["open"].astype(object)
    df.loc[df.index[30], "close"] = 0
    df["high"] = df["high"].astype(float)
    df.loc[df.index[40], "high"] = np.inf
    df["volume"] = df["volume"].astype(float)
    df.loc[df.index[50], "volume"] = -np.inf
    s = strategy(min_score_norm=0.2)
    assert_same_table(s.generate_signals(df), oracle.generate_signals(df, params_of(s)))
