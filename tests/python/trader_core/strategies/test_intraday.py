"""The four session-anchored intraday strategies, both forms.

The worked cases come first, one table per strategy; then a generated
multi-session frame on which the per-bar form of every prefix agrees with the
full-range form, and both agree with the plain pandas versions in
bench/peers/intraday.py.
"""
import dataclasses
import datetime as dt
import inspect

import numpy as np
import pandas as pd
import pytest

from qorvex.trader_core.strategies import intraday as I
from qorvex.trader_core.strategies.base import BaseStrategy

from bench.peers import intraday as peer

CLASSES = [I.OpeningRangeBreakoutStrategy, I.GapStrategy, I.VWAPIntradayStrategy, I.TimeOfDayMomentumStrategy]
SIGNAL = {1: "BUY", -1: "SELL", 0: "HOLD"}
ZONE = "Asia/Karachi"


def frame(rows, zone=ZONE, start_label=100):
    """rows: (timestamp text, fields...) -> bar table with labels from start_label."""
    df = pd.DataFrame(rows)
    df["ts"] = pd.to_datetime(df["ts"])
    if zone:
        df["ts"] = df["ts"].dt.tz_localize(zone)
    df.index = range(start_label, start_label + len(df))
    return df


def minutes(day, start, end):
    return [t.strftime("%Y-%m-%d %H:%M") for t in pd.date_range(f"{day} {start}", f"{day} {end}", freq="1min")]


def per_bar_at(strategy, df, label):
    """The per-bar answer on the table that ends at `label`."""
    return strategy.generate_signal("SYM", df.loc[:label])


def check_both_forms(strategy, df, checks):
    before = df.copy()
    full = strategy.generate_signals(df)
    pd.testing.assert_frame_equal(df, before)
    assert full["signal"].dtype == np.int64
    for label, per_bar, mark in checks:
        assert (per_bar_at(strategy, df, label), int(full.loc[label, "signal"])) == (per_bar, mark), label
    return full


# --- class layout ------------------------------------------------------------------

def test_classes_are_dataclasses_on_the_mixin_and_the_base():
    table = {
        I.OpeningRangeBreakoutStrategy: [("range_minutes", int, 30), ("direction", str, "both"),
                                         ("session_end_time", str, "15:25")],
        I.GapStrategy: [("gap_threshold_pct", float, 1.5), ("trade_fade", bool, False)],
        I.VWAPIntradayStrategy: [("threshold_pct", float, 0.5), ("direction", str, "reversion")],
        I.TimeOfDayMomentumStrategy: [("entry_time", str, "14:30"), ("exit_time", str, "15:15"),
                                      ("direction", str, "long"), ("lookback_bars", int, 5)],
    }
    mixin = I._SessionAnchoredMixin
    assert mixin.__bases__ == (object,)
    assert mixin._bounds_own_history_window is True and mixin._precompute_signals_ok is True
    for cls, fields in table.items():
        assert dataclasses.is_dataclass(cls) and cls.__bases__ == (mixin, BaseStrategy)
        assert cls.__mro__[1:] == (mixin, BaseStrategy, object)
        assert [(f.name, f.type, f.default) for f in dataclasses.fields(cls)] == fields
        assert cls.__module__ == "qorvex.trader_core.strategies.intraday"
        assert "generate_signal" in cls.__dict__ and "generate_signals" in cls.__dict__
        assert str(inspect.signature(cls.generate_signal)) == "(self, symbol, historical_data)"
        assert cls._precompute_signals_ok is True and cls._bounds_own_history_window is True
    assert "_precompute_signals_ok" in I.OpeningRangeBreakoutStrategy.__dict__
    assert issubclass(I.GapStrategy, BaseStrategy)


def test_construction_and_derived_attributes():
    orb = I.OpeningRangeBreakoutStrategy(15, "long", "15:25:30")
    assert (orb.range_minutes, orb.direction, orb.min_history_bars) == (15, "long", 2)
    assert orb._end_t == dt.time(15, 25, 30) and orb._end_minute == 925
    tod = I.TimeOfDayMomentumStrategy(entry_time="14:30:00", lookback_bars=3)
    assert (tod.min_history_bars, tod._entry_t, tod._exit_t, tod._entry_minute, tod._exit_minute) == (
        5, dt.time(14, 30), dt.time(15, 15), 870, 915)
    assert I.TimeOfDayMomentumStrategy(lookback_bars=0).min_history_bars == 2
    assert I.GapStrategy().min_history_bars == 2 and I.VWAPIntradayStrategy().min_history_bars == 2
    assert repr(I.GapStrategy(2.0, True)) == "GapStrategy(gap_threshold_pct=2.0, trade_fade=True)"
    assert I.VWAPIntradayStrategy() == I.VWAPIntradayStrategy(0.5, "reversion")
    with pytest.raises(TypeError, match=r"__init__\(\) got an unexpected keyword argument 'symbol'"):
        I.GapStrategy(symbol="X")


@pytest.mark.parametrize("text, parsed", [
    ("14:30", dt.time(14, 30)),
    ("14", dt.time(14)),
    ("14:30:15", dt.time(14, 30, 15)),
    ("14:30:15.123", dt.time(14, 30, 15, 123000)),
    ("14:30:15.123456", dt.time(14, 30, 15, 123456)),
    ("14:30+05:00", dt.time(14, 30, tzinfo=dt.timezone(dt.timedelta(hours=5)))),
    ("2:30", "Invalid isoformat string: '2:30'"),
    ("1430", "Invalid isoformat string: '1430'"),  # accepted by 3.11, not by 3.10
    ("T14:30", "Invalid isoformat string: 'T14:30'"),
    ("14:30Z", "Invalid isoformat string: '14:30Z'"),
    ("14:30:00.1234", "Invalid isoformat string: '14:30:00.1234'"),
    ("14:3", "Invalid isoformat string: '14:3'"),
    ("", "Invalid isoformat string: ''"),
    ("25:00", "hour must be in 0..23"),
])
def test_time_of_day_parameters_follow_the_310_reader(text, parsed):
    if isinstance(parsed, dt.time):
        s = I.TimeOfDayMomentumStrategy(entry_time=text)
        assert s._entry_t == parsed and s._entry_minute == parsed.hour * 60 + parsed.minute
        assert I.OpeningRangeBreakoutStrategy(session_end_time=text)._end_t == parsed
    else:
        with pytest.raises(ValueError) as e:
            I.TimeOfDayMomentumStrategy(exit_time=text)
        assert str(e.value) == parsed
        with pytest.raises(ValueError):
            I.OpeningRangeBreakoutStrategy(session_end_time=text)
    with pytest.raises(TypeError, match="fromisoformat: argument must be str"):
        I.OpeningRangeBreakoutStrategy(session_end_time=1525)


# --- errors common to the four -------------------------------------------------------

def test_missing_ts_and_columns():
    df = frame([{"ts": "2024-03-04 09:30", "open": 1.0, "high": 1.0, "low": 1.0, "close": 1.0, "volume": 1.0}])
    no_ts = df.rename(columns={"ts": "timestamp"})
    for cls in CLASSES:
        name = cls.__name__
        per_bar = f"{name} requires 'ts' and 'volume' columns" if cls is I.VWAPIntradayStrategy \
            else f"{name} requires a 'ts' column"
        with pytest.raises(ValueError) as e:
            cls().generate_signal("X", no_ts)
        assert str(e.value) == per_bar
        with pytest.raises(ValueError) as e:
            cls().generate_signals(no_ts)
        assert str(e.value) == f"{name} requires a 'ts' column"
        assert cls().generate_signal("X", df.iloc[:0]) == "HOLD"
    with pytest.raises(ValueError, match="^VWAPIntradayStrategy requires a 'volume' column$"):
        I.VWAPIntradayStrategy().generate_signals(df.drop(columns="volume"))
    with pytest.raises(ValueError, match="^VWAPIntradayStrategy requires 'ts' and 'volume' columns$"):
        I.VWAPIntradayStrategy().generate_signal("X", df.drop(columns="volume").iloc[:0])
    # `price` is not taken for `close`: the frame's own missing-column error
    prices = frame([{"ts": t, "price": 100.0, "volume": 10.0} for t in minutes("2024-03-04", "14:00", "15:20")])
    for cls in (I.VWAPIntradayStrategy, I.TimeOfDayMomentumStrategy):
        with pytest.raises(KeyError, match="close"):
            cls().generate_signal("X", prices)
    with pytest.raises(KeyError, match="close"):
        I.VWAPIntradayStrategy().generate_signals(prices)
    # a ts column of numbers: the date-time accessor's error
    numbers = df.assign(ts=[1])
    for cls in CLASSES:
        with pytest.raises(AttributeError, match="Can only use .dt accessor with datetimelike values"):
            cls().generate_signals(numbers)


# --- opening range breakout -------------------------------------------------------------

def orb_day(closes, day="2024-03-04", end="15:30"):
    """Range bars 09:30-09:59 (high 101, low 99, close 100); later bars close
    at 100 unless `closes` says otherwise ({"HH:MM": close})."""
    rows = []
    for t in minutes(day, "09:30", end):
        hhmm = t[-5:]
        in_range = hhmm < "10:00"
        c = closes.get(hhmm, 100.0)
        rows.append({"ts": t, "high": 101.0 if in_range else max(c, 100.0),
                     "low": 99.0 if in_range else min(c, 100.0), "close": c})
    return frame(rows)


def label_of(df, hhmm):
    return df.index[df["ts"].dt.strftime("%H:%M") == hhmm][0]


ORB_CASES = [
    # params, closes, [(time, per-bar, full)]
    ({}, {"10:00": 102.0, "10:01": 102.0}, [("10:00", "HOLD", 0), ("10:01", "HOLD", 0)]),
    ({}, {"10:00": 100.5, "10:01": 101.5}, [("10:01", "BUY", 1), ("10:02", "HOLD", 0)]),
    ({}, {"10:00": 100.5, "10:01": 101.0, "10:02": 101.5}, [("10:01", "HOLD", 0), ("10:02", "BUY", 1)]),
    ({}, {"10:01": 102.0, "10:02": 100.0, "10:03": 102.0}, [("10:01", "BUY", 1), ("10:02", "HOLD", 0),
                                                           ("10:03", "BUY", 1)]),
    ({}, {"10:01": 98.0}, [("10:01", "SELL", -1), ("10:02", "HOLD", 0)]),
    ({}, {"15:26": 102.0}, [("15:24", "HOLD", 0), ("15:25", "SELL", -1), ("15:26", "HOLD", 0)]),
    ({}, {"15:25": 102.0}, [("15:25", "SELL", -1)]),
    ({"direction": "short"}, {"10:01": 98.5, "10:05": 102.0}, [("10:01", "SELL", -1), ("10:05", "HOLD", 0),
                                                              ("15:25", "BUY", 1)]),
    ({"direction": "long"}, {"10:01": 98.0, "10:05": 102.0}, [("10:01", "HOLD", 0), ("10:05", "BUY", 1),
                                                             ("15:25", "SELL", -1)]),
    ({"direction": "Long"}, {"10:01": 102.0, "10:05": 98.0}, [("10:01", "HOLD", 0), ("10:05", "HOLD", 0),
                                                             ("15:25", "SELL", -1)]),
    ({"range_minutes": 10}, {"09:40": 100.0, "09:41": 101.5}, [("09:41", "BUY", 1)]),
]


@pytest.mark.parametrize("params, closes, checks", ORB_CASES)
def test_opening_range_breakout_cases(params, closes, checks):
    df = orb_day(closes)
    s = I.OpeningRangeBreakoutStrategy(**params)
    check_both_forms(s, df, [(label_of(df, t), p, f) for t, p, f in checks])


def test_opening_range_breakout_edges():
    s = I.OpeningRangeBreakoutStrategy()
    one = orb_day({}).iloc[:1]
    assert s.generate_signal("X", one) == "HOLD"
    assert s.generate_signals(one)["signal"].tolist() == [0]
    # A day whose bars all lie in the opening range: the per-bar form still
    # exits at the session end, the full-range form marks nothing.
    late = frame([{"ts": t, "high": 1.0, "low": 1.0, "close": 1.0} for t in minutes("2024-03-04", "15:20", "15:30")])
    assert s.generate_signal("X", late.iloc[:6]) == "SELL"
    assert s.generate_signals(late)["signal"].abs().sum() == 0
    # Seconds in the session end: the full-range form waits for the next bar.
    sec = I.OpeningRangeBreakoutStrategy(session_end_time="15:25:30")
    df = orb_day({})
    full = sec.generate_signals(df)
    assert per_bar_at(sec, df, label_of(df, "15:25")) == "SELL"
    assert (full.loc[label_of(df, "15:25"), "signal"], full.loc[label_of(df, "15:26"), "signal"]) == (0, -1)
    # No re-entry after the day-end exit in the full-range form either.
    df = orb_day({"15:27": 102.0, "15:29": 97.0})
    assert s.generate_signals(df).loc[label_of(df, "15:26"):, "signal"].abs().sum() == 0
    # A missing high in the opening range stops upward breakouts in the
    # per-bar form only.
    df = orb_day({"10:00": 100.5, "10:01": 101.5})
    df.loc[label_of(df, "09:35"), "high"] = np.nan
    assert per_bar_at(s, df, label_of(df, "10:01")) == "HOLD"
    assert s.generate_signals(df).loc[label_of(df, "10:01"), "signal"] == 1
    # Missing price columns: the frame's error, once a day has enough rows.
    with pytest.raises(KeyError, match="high"):
        s.generate_signal("X", orb_day({}).drop(columns="high").iloc[:2])
    assert s.generate_signal("X", orb_day({}).drop(columns="high").iloc[:1]) == "HOLD"


def test_opening_range_breakout_three_days():
    days = [orb_day({"10:01": 102.0}, day="2024-03-04"), orb_day({"10:01": 98.0}, day="2024-03-05"),
            orb_day({"11:00": 102.0}, day="2024-03-06")]
    df = pd.concat(days)
    df.index = range(len(df))
    before = df.copy()
    full = I.OpeningRangeBreakoutStrategy().generate_signals(df)
    pd.testing.assert_frame_equal(df, before)
    assert "signal" not in df.columns and list(full.columns) == list(df.columns) + ["signal"]
    marks = full[full["signal"] != 0]
    assert [(t.strftime("%m-%d %H:%M"), s) for t, s in zip(marks["ts"], marks["signal"])] == [
        ("03-04 10:01", 1), ("03-04 15:25", -1), ("03-05 10:01", -1), ("03-05 15:25", -1),
        ("03-06 11:00", 1), ("03-06 15:25", -1)]


# --- gap ------------------------------------------------------------------------------

def gap_frame(prev_close, day_open, second_day="2024-03-05"):
    rows = [{"ts": t, "open": 100.0, "close": 100.0} for t in minutes("2024-03-04", "15:27", "15:30")]
    rows[-1]["close"] = prev_close
    rows += [{"ts": t, "open": day_open, "close": day_open} for t in minutes(second_day, "09:30", "09:32")]
    return frame(rows)


GAP_CASES = [
    # prev close, day open, params, per-bar on the first bar of day 2, its full mark
    (100.0, 101.5, {}, "BUY", 1),
    (100.0, 101.5, {"trade_fade": True}, "SELL", -1),
    (100.0, 98.5, {}, "SELL", -1),
    (100.0, 98.5, {"trade_fade": True}, "BUY", 1),
    (100.0, 101.49, {}, "HOLD", 0),
    (100.0, 100.0, {"gap_threshold_pct": 0}, "SELL", -1),
    (100.0, 100.0, {"gap_threshold_pct": 0, "trade_fade": True}, "BUY", 1),
    (0.0, 5.0, {}, "HOLD", 0),
]


@pytest.mark.parametrize("prev_close, day_open, params, per_bar, mark", GAP_CASES)
def test_gap_cases(prev_close, day_open, params, per_bar, mark):
    df = gap_frame(prev_close, day_open)
    s = I.GapStrategy(**params)
    first = df.index[4]
    full = check_both_forms(s, df, [(first, per_bar, mark), (first + 1, "HOLD", 0), (df.index[3], "HOLD", 0)])
    assert full["signal"].abs().sum() == abs(mark)


def test_gap_edges():
    s = I.GapStrategy()
    one_day = gap_frame(100.0, 110.0).iloc[:4]
    assert [per_bar_at(s, one_day, i) for i in one_day.index] == ["HOLD"] * 4
    assert s.generate_signals(one_day)["signal"].tolist() == [0] * 4
    # a weekend between the two days is bridged
    df = gap_frame(100.0, 102.0, second_day="2024-03-11")
    assert per_bar_at(s, df, df.index[4]) == "BUY"
    # A missing open on the day's first bar: no trade from missing data in the
    # per-bar form; the full-range form takes the day's first open present.
    df = gap_frame(100.0, 102.0)
    df.loc[df.index[4], "open"] = np.nan
    assert per_bar_at(s, df, df.index[4]) == "HOLD"
    assert s.generate_signals(df).loc[df.index[4], "signal"] == 1
    df = gap_frame(np.nan, 102.0)
    assert per_bar_at(s, df, df.index[4]) == "HOLD"
    with pytest.raises(KeyError, match="open"):
        s.generate_signals(df.drop(columns="open").iloc[:0])


# --- VWAP -----------------------------------------------------------------------------

def vwap_day(closes, volumes=None, day="2024-03-04"):
    volumes = volumes or [10.0] * len(closes)
    return frame([{"ts": t, "close": c, "volume": v}
                  for t, c, v in zip(minutes(day, "09:30", "15:30"), closes, volumes)])


VWAP_CASES = [
    # closes, volumes, params, per-bar on the last bar, full mark of the last bar
    ([100.0, 100.0, 99.4], None, {}, "HOLD", 0),
    ([100.0, 100.0, 99.0], None, {}, "BUY", 1),
    ([100.0, 100.0, 99.0], None, {"direction": "trend"}, "SELL", -1),
    ([100.0, 100.0, 99.0], None, {"direction": "Reversion"}, "SELL", -1),
    ([100.0, 100.0, 99.0, 99.0], None, {}, "HOLD", 0),
    ([100.0, 100.0, 99.0, 101.0], None, {}, "SELL", -1),
    ([100.0, 100.0, 99.0, 100.0], None, {}, "HOLD", 0),
    ([100.0, 100.0, 99.0], [0.0, -5.0, 0.0], {}, "HOLD", 0),
    ([100.0, 100.0, 99.0], [10.0, 10.0, -10.0], {}, "BUY", 1),  # a negative volume counts as 0
    # a missing close or volume leaves the day's sums missing from its bar on
    ([100.0, np.nan, 99.0], None, {}, "HOLD", 0),
    ([100.0, 100.0, 100.0, 99.0], [10.0, np.nan, 10.0, 10.0], {}, "HOLD", 0),
    ([100.0, 100.0, 99.0, np.nan], None, {}, "HOLD", 0),
]


@pytest.mark.parametrize("closes, volumes, params, per_bar, mark", VWAP_CASES)
def test_vwap_cases(closes, volumes, params, per_bar, mark):
    df = vwap_day(closes, volumes)
    full = check_both_forms(I.VWAPIntradayStrategy(**params), df, [(df.index[-1], per_bar, mark)])
    assert list(full.columns) == ["ts", "close", "volume", "vwap", "signal"]
    assert full["vwap"].dtype == np.float64


def test_vwap_sums_and_sessions():
    s = I.VWAPIntradayStrategy()
    df = vwap_day([100.0, 100.0, 99.0])
    assert s.generate_signals(df)["vwap"].tolist()[2] == (1000.0 + 1000.0 + 990.0) / 30.0
    # all volumes zero: no VWAP and no signal
    full = s.generate_signals(vwap_day([100.0, 99.0, 98.0], [0.0, 0.0, 0.0]))
    assert full["vwap"].isna().all() and full["signal"].abs().sum() == 0
    # sums are left to right in double precision (a compensated sum differs here)
    vols = [1e16, 1.0, 1.0, 1.0]
    full = s.generate_signals(vwap_day([1.0, 1.0, 1.0, 1.0], vols))
    cv = cpv = 0.0
    expected = []
    for v in vols:
        cv += v
        cpv += 1.0 * v
        expected.append(cpv / cv)
    assert full["vwap"].tolist() == expected
    # the average restarts each day; a one-bar last day holds
    two = pd.concat([vwap_day([100.0, 90.0]), vwap_day([50.0], day="2024-03-05")])
    two.index = range(3)
    assert s.generate_signal("X", two) == "HOLD"
    assert s.generate_signals(two)["vwap"].tolist()[2] == 50.0
    # a missing close stops the day's average, and the next day starts afresh
    gap = pd.concat([vwap_day([100.0, np.nan, 100.0]), vwap_day([100.0, 100.0, 99.0], day="2024-03-05")])
    gap.index = range(6)
    full = s.generate_signals(gap)
    assert full["vwap"].isna().tolist() == [False, True, True, False, False, False]
    assert full["signal"].tolist() == [0, 0, 0, 0, 0, 1] and s.generate_signal("X", gap) == "BUY"
    # a 1001-row table is cut to its last 1000 rows in the per-bar form
    long = frame([{"ts": t, "close": 100.0, "volume": 10.0}
                  for t in pd.date_range("2024-03-04 00:00", periods=1001, freq="1min").strftime("%Y-%m-%d %H:%M")])
    long.loc[long.index[0], "volume"] = 1e9
    long.loc[long.index[0], "close"] = 50.0
    long.loc[long.index[-1], "close"] = 99.0
    assert s.generate_signal("X", long) == "BUY"  # the heavy first row is not seen
    assert s.generate_signal("X", long.iloc[1:]) == "BUY"
    exactly = long.iloc[:-1].copy()
    exactly.loc[exactly.index[-1], "close"] = 99.0
    assert s.generate_signal("X", exactly) == "HOLD"  # exactly 1000 rows: used whole


# --- time-of-day momentum ---------------------------------------------------------------

def tod_day(closes, day="2024-03-04", start="09:30", end="15:30", drop=()):
    rows = [{"ts": t, "close": closes.get(t[-5:], 100.0)} for t in minutes(day, start, end) if t[-5:] not in drop]
    return frame(rows)


TOD_CASES = [
    # params, closes, dropped bars, [(time, per-bar, full)]
    ({}, {"14:30": 101.0}, (), [("14:30", "BUY", 1), ("14:31", "HOLD", 0), ("15:15", "SELL", -1)]),
    ({}, {"14:30": 100.0}, (), [("14:30", "HOLD", 0)]),
    ({}, {"14:30": 101.0, "14:31": 102.0}, (), [("14:31", "HOLD", 0)]),
    ({"direction": "short"}, {"14:30": 100.0}, (), [("14:30", "SELL", -1), ("15:15", "BUY", 1)]),
    ({"direction": "short"}, {"14:30": 99.0}, (), [("14:30", "SELL", -1)]),
    ({"direction": "short"}, {"14:30": 101.0}, (), [("14:30", "HOLD", 0)]),
    ({}, {"14:31": 101.0}, ("14:30",), [("14:31", "BUY", 1)]),
    ({}, {"14:25": 99.0, "14:31": 101.0}, ("14:30",), [("14:31", "BUY", 1)]),
    ({"lookback_bars": 0}, {"14:30": 101.0}, (), [("14:30", "HOLD", 0)]),
    ({"lookback_bars": 0, "direction": "short"}, {"14:30": 101.0}, (), [("14:30", "SELL", -1)]),
    ({"direction": "both"}, {"14:30": 101.0}, (), [("14:30", "HOLD", 0), ("15:15", "BUY", 1)]),
    ({"entry_time": "15:15"}, {"15:15": 101.0}, (), [("15:15", "SELL", -1)]),
    ({"exit_time": "10:00"}, {"14:30": 101.0}, (), [("10:00", "SELL", -1), ("14:30", "BUY", 1)]),
    ({"entry_time": "14:30:30"}, {"14:30": 101.0, "14:31": 101.0}, (), [("14:30", "BUY", 0), ("14:31", "HOLD", 1)]),
]


@pytest.mark.parametrize("params, closes, drop, checks", TOD_CASES)
def test_time_of_day_cases(params, closes, drop, checks):
    df = tod_day(closes, drop=drop)
    s = I.TimeOfDayMomentumStrategy(**params)
    check_both_forms(s, df, [(label_of(df, t), p, f) for t, p, f in checks])


def test_time_of_day_edges():
    s = I.TimeOfDayMomentumStrategy()
    late = tod_day({}, start="15:20")
    assert per_bar_at(s, late, late.index[0]) == "SELL"
    assert s.generate_signals(late)["signal"].tolist()[:2] == [-1, 0]
    assert I.TimeOfDayMomentumStrategy(direction="short").generate_signal("X", late.iloc[:1]) == "BUY"
    short_history = tod_day({"14:30": 200.0}, start="14:27")
    assert per_bar_at(s, short_history, label_of(short_history, "14:30")) == "HOLD"
    assert s.generate_signals(short_history).loc[label_of(short_history, "14:30"), "signal"] == 0
    # close is read by the full-range form only for an entry with enough bars
    assert s.generate_signals(short_history.iloc[:3].drop(columns="close"))["signal"].tolist() == [0, 0, 0]
    with pytest.raises(KeyError, match="close"):
        s.generate_signals(tod_day({}).drop(columns="close"))
    days = pd.concat([tod_day({"14:30": 101.0}, day=d) for d in ("2024-03-04", "2024-03-05", "2024-03-06")])
    days.index = [f"r{i}" for i in range(len(days))]
    full = s.generate_signals(days)
    assert list(full.index) == list(days.index)
    assert full.groupby(full["ts"].dt.date)["signal"].apply(lambda x: sorted(x[x != 0].tolist())).tolist() == [
        [-1, 1]] * 3


# --- history trimming and the mixin -------------------------------------------------------

def dated_rows(per_date, dates):
    rows = []
    for d in dates:
        rows += [{"ts": t, "close": 1.0} for t in
                 pd.date_range(f"{d} 09:00", periods=per_date, freq="1min").strftime("%Y-%m-%d %H:%M")]
    return frame(rows)


def test_truncate_to_recent_sessions():
    t = I._truncate_to_recent_sessions
    empty = dated_rows(1, ["2024-03-04"]).iloc[:0]
    assert t(empty) is empty
    two = dated_rows(300, ["2024-03-04", "2024-03-05"])
    assert t(two) is two
    three = dated_rows(300, ["2024-03-04", "2024-03-05", "2024-03-06"])
    pd.testing.assert_frame_equal(t(three), three.iloc[-600:])
    five = dated_rows(300, ["2024-03-04", "2024-03-05", "2024-03-06", "2024-03-07", "2024-03-08"])
    pd.testing.assert_frame_equal(t(five), five.iloc[-600:])
    pd.testing.assert_frame_equal(t(five, sessions=1), five.iloc[-300:])
    pd.testing.assert_frame_equal(t(five, 3), five.iloc[-900:])
    for df, sessions in [(five, 2), (three, 1), (five, 4)]:
        pd.testing.assert_frame_equal(t(df, sessions), peer.truncate_to_recent_sessions(df, sessions))
    with pytest.raises(KeyError, match="ts"):
        t(five.rename(columns={"ts": "when"}))
    assert str(inspect.signature(t)) == "(df, sessions=2)"


def test_mixin_trims_and_hands_on_to_the_base():
    seen = []

    @dataclasses.dataclass
    class Probe(I._SessionAnchoredMixin, BaseStrategy):
        def generate_signals(self, historical_data):
            seen.append(len(historical_data))
            return historical_data.assign(signal=1)

    three = dated_rows(300, ["2024-03-04", "2024-03-05", "2024-03-06"])
    assert Probe().generate_signal("X", three) == "BUY" and seen == [600]
    assert Probe().generate_signal("X", three.rename(columns={"ts": "when"})) == "BUY" and seen[-1] == 900
    # the four define their own per-bar form
    for cls in CLASSES:
        assert cls.generate_signal is not I._SessionAnchoredMixin.generate_signal


# --- a generated multi-session frame ---------------------------------------------------------

def sessions_frame(seed=11, zone=ZONE):
    """Aware one-minute bars: three full days with a bridged weekday, a
    missing bar, a Friday with its break, a short late session."""
    segments = [("2024-03-04", "09:30", "15:30"), ("2024-03-05", "09:30", "15:30"),
                ("2024-03-07", "09:30", "15:30"), ("2024-03-08", "09:17", "12:00"),
                ("2024-03-08", "14:15", "16:30"), ("2024-03-11", "14:00", "15:30")]
    gaps = {"2024-03-05": -0.025, "2024-03-07": 0.02, "2024-03-08": 0.004, "2024-03-11": 0.03}
    rng = np.random.default_rng(seed)
    rows, price, last_day = [], 100.0, None
    for day, start, end in segments:
        for t in minutes(day, start, end):
            if t == "2024-03-05 14:30":
                continue  # a missing bar
            if day != last_day:
                price *= 1 + gaps.get(day, 0.0)
                last_day = day
            open_ = price
            price = round(price * (1 + rng.normal(0, 0.0015)), 2)
            rows.append({"ts": t, "open": open_, "high": max(open_, price) + 0.05,
                         "low": min(open_, price) - 0.05, "close": price,
                         "volume": float(rng.integers(0, 500))})
    df = frame(rows, zone=zone, start_label=5000)
    return df


STRATEGIES = [
    I.OpeningRangeBreakoutStrategy(), I.OpeningRangeBreakoutStrategy(range_minutes=15, direction="short"),
    I.GapStrategy(), I.GapStrategy(gap_threshold_pct=0.3, trade_fade=True),
    I.VWAPIntradayStrategy(), I.VWAPIntradayStrategy(threshold_pct=0.3, direction="trend"),
    I.TimeOfDayMomentumStrategy(), I.TimeOfDayMomentumStrategy(direction="short", lookback_bars=3),
]


def peer_of(strategy):
    fields = {f.name: getattr(strategy, f.name) for f in dataclasses.fields(strategy)}
    return peer.PEERS[type(strategy).__name__](**fields)


@pytest.mark.parametrize("zone", [ZONE, None])
@pytest.mark.parametrize("strategy", STRATEGIES, ids=repr)
def test_per_bar_form_agrees_with_full_range_form(strategy, zone):
    df = sessions_frame(zone=zone)
    before = df.copy()
    full = strategy.generate_signals(df)
    pd.testing.assert_frame_equal(df, before)
    assert list(full.index) == list(df.index)
    assert full["signal"].dtype == np.int64 and not {"_date", "_time"} & set(full.columns)
    per_bar = [strategy.generate_signal("SYM", df.iloc[:i + 1]) for i in range(len(df))]
    assert per_bar == [SIGNAL[s] for s in full["signal"]]
    assert {"BUY", "SELL"} <= set(per_bar) or isinstance(strategy, I.GapStrategy)
    assert {"BUY", "SELL"} & set(per_bar)


@pytest.mark.parametrize("strategy", STRATEGIES, ids=repr)
def test_both_forms_agree_with_the_pandas_versions(strategy):
    df = sessions_frame(seed=5)
    ours, theirs = strategy.generate_signals(df), peer_of(strategy).generate_signals(df)
    if "vwap" in theirs:
        np.testing.assert_allclose(ours.pop("vwap"), theirs.pop("vwap"), rtol=1e-12)
    pd.testing.assert_frame_equal(ours, theirs)
    for i in range(0, len(df), 7):
        prefix = df.iloc[:i + 1]
        assert strategy.generate_signal("SYM", prefix) == peer_of(strategy).generate_signal("SYM", prefix), i


def test_strided_columns_and_naive_times():
    base = sessions_frame(seed=3, zone=None)
    values = np.ascontiguousarray(base[["open", "high", "low", "close", "volume"]].to_numpy())
    strided = pd.DataFrame(values, columns=["open", "high", "low", "close", "volume"], index=base.index)
    strided.insert(0, "ts", base["ts"])
    assert strided["close"].to_numpy().strides == (40,)  # a column of a 2-D block
    for s in STRATEGIES:
        pd.testing.assert_frame_equal(s.generate_signals(strided), s.generate_signals(base))
        assert s.generate_signal("X", strided.iloc[:900]) == s.generate_signal("X", base.iloc[:900])
