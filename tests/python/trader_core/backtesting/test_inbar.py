"""The in-bar helpers of the backtest: the module's names, the fill rules and the
volume cap, the data-gap positions and the naive-UTC time base.

The rules are checked on the worked cases, then against the plain-Python
versions in bench/peers/inbar_rules.py on values of every kind (the answer must
be the very same object, and errors must match); the gap positions against an
oracle written here on pandas' own dates.
"""
import datetime as dt
import decimal
import fractions
import inspect
import os
import random
import sys
import warnings
import zoneinfo

import numpy as np
import pandas as pd
import pytest

from qorvex.trader_core.backtesting import inbar as I

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "bench"))
from peers import inbar_rules as peer  # noqa: E402

RULES = ["_limit_buy_fill", "_limit_sell_fill", "_stop_market_sell_fill", "_stop_limit_sell_fill",
         "_stop_limit_buy_fill"]


def outcome(fn, *args, **kwargs):
    """The answer, or the error's class and text."""
    try:
        return ("ok", fn(*args, **kwargs))
    except Exception as exc:  # noqa: BLE001 - compared with the host's
        return (type(exc), str(exc))


# --- the module --------------------------------------------------------------------

def test_export_list_in_order_and_the_private_time_base():
    assert I.__all__ == ["InbarReplayEngine", "apply_volume_cap", "compute_gap_boundary_indices",
                         "compute_gap_forced_exit_indices", "_INTERVAL_TIMEDELTA", *RULES]
    for name in I.__all__:
        assert hasattr(I, name), name
    assert callable(I._to_naive_utc) and "_to_naive_utc" not in I.__all__
    namespace = {}
    exec("from qorvex.trader_core.backtesting.inbar import *", namespace)
    assert "_limit_buy_fill" in namespace and "_to_naive_utc" not in namespace


def test_interval_table():
    table = I._INTERVAL_TIMEDELTA
    assert type(table) is dict
    assert list(table.items()) == [
        ("1m", dt.timedelta(minutes=1)), ("5m", dt.timedelta(minutes=5)), ("15m", dt.timedelta(minutes=15)),
        ("30m", dt.timedelta(minutes=30)), ("1h", dt.timedelta(hours=1)), ("1d", dt.timedelta(days=1)),
        ("1w", dt.timedelta(days=7)), ("1M", dt.timedelta(days=31)), ("1Y", dt.timedelta(days=366)),
    ]
    assert all(type(v) is dt.timedelta for v in table.values())
    assert table["1m"] != table["1M"]


def test_signatures_and_log_line_bound_at_load():
    from qorvex.utils import logger

    assert I.log_line is logger.log_line
    want = {
        "_limit_buy_fill": "(open_, low, limit_price)",
        "_limit_sell_fill": "(open_, high, limit_price)",
        "_stop_market_sell_fill": "(open_, low, trigger_price)",
        "_stop_limit_sell_fill": "(open_, low, trigger_price, limit_price)",
        "_stop_limit_buy_fill": "(open_, high, trigger_price, limit_price)",
        "apply_volume_cap": "(remaining_qty, volume, use_caps, participation_rate)",
        "compute_gap_boundary_indices": "(df, gap_ranges)",
        "compute_gap_forced_exit_indices": "(df, gap_ranges)",
        "_to_naive_utc": "(ts)",
    }
    for name, params in want.items():
        fn = getattr(I, name)
        assert str(inspect.signature(fn)) == params, name
        assert fn.__module__ == "qorvex.trader_core.backtesting.inbar" and fn.__name__ == name


def test_argument_errors_are_the_hosts():
    assert outcome(I._limit_buy_fill, 1.0, 2.0) == (
        TypeError, "_limit_buy_fill() missing 1 required positional argument: 'limit_price'")
    assert outcome(I._limit_buy_fill, 1.0, 2.0, 3.0, low=2.0) == (
        TypeError, "_limit_buy_fill() got multiple values for argument 'low'")
    assert outcome(I.apply_volume_cap, 1, 2, True, 0.1, 5) == (
        TypeError, "apply_volume_cap() takes 4 positional arguments but 5 were given")


# --- fill rules ----------------------------------------------------------------------

# (rule, arguments, fill): the worked cases; a fill names the argument it is.
WORKED = [
    ("_limit_buy_fill", (98, 97, 100), "open_"),
    ("_limit_buy_fill", (102, 99.5, 100), "limit_price"),
    ("_limit_buy_fill", (102, 100, 100), "limit_price"),
    ("_limit_buy_fill", (102, 100.01, 100), None),
    ("_limit_buy_fill", (100, 99, 100), "open_"),
    ("_limit_sell_fill", (103, 104, 100), "open_"),
    ("_limit_sell_fill", (99, 100, 100), "limit_price"),
    ("_limit_sell_fill", (99, 99.99, 100), None),
    ("_stop_market_sell_fill", (94, 93, 95), "open_"),
    ("_stop_market_sell_fill", (97, 95, 95), "trigger_price"),
    ("_stop_market_sell_fill", (97, 95.01, 95), None),
    ("_stop_limit_sell_fill", (97, 93, 95, 94), "limit_price"),
    ("_stop_limit_sell_fill", (93.5, 92, 95, 94), None),
    ("_stop_limit_sell_fill", (97, 95.5, 95, 94), None),
    ("_stop_limit_sell_fill", (97, 94.5, 95, 94), "limit_price"),
    ("_stop_limit_buy_fill", (104, 105, 105, 106), "limit_price"),
    ("_stop_limit_buy_fill", (106.5, 108, 105, 106), None),
    ("_stop_limit_buy_fill", (104, 104.9, 105, 106), None),
]

KINDS = [float, np.float64, decimal.Decimal]


def _as(kind, value):
    return kind(str(value)) if kind is decimal.Decimal else kind(value)


@pytest.mark.parametrize("rule,args,fill", WORKED)
def test_worked_cases_in_every_kind_by_position_and_by_name(rule, args, fill):
    fn = getattr(I, rule)
    names = list(inspect.signature(fn).parameters)
    for kind in KINDS + ["int levels"]:
        if kind == "int levels":
            # Bar prices as floats, the order's levels as ints.
            values = [float(v) if n in ("open_", "low", "high") else int(v) for n, v in zip(names, args)]
            if any(int(v) != v for n, v in zip(names, args) if n not in ("open_", "low", "high")):
                continue
        else:
            values = [_as(kind, v) for v in args]
        for got in (fn(*values), fn(**dict(zip(names, values))), fn(values[0], *values[1:-1], **{names[-1]: values[-1]})):
            if fill is None:
                assert got is None, (rule, kind)
            else:
                assert got is values[names.index(fill)], (rule, kind)


def test_an_int_limit_stays_an_int():
    got = I._limit_buy_fill(102.0, 99.5, 100)
    assert type(got) is int and got == 100
    assert type(I._stop_limit_buy_fill(104.0, 105.0, 105, 106)) is int


def _random_price(rng):
    pick = rng.random()
    base = rng.choice([rng.randint(90, 110), round(rng.uniform(90, 110), 2), 2 ** 53 + 1, float(2 ** 53)])
    if pick < 0.3:
        return float(base)
    if pick < 0.5:
        return int(base)
    if pick < 0.6:
        return np.float64(base)
    if pick < 0.7:
        return decimal.Decimal(str(base))
    if pick < 0.75:
        return fractions.Fraction(int(base), 1)
    if pick < 0.8:
        return float("nan")
    if pick < 0.85:
        return rng.choice([None, "100", True])
    return rng.choice([float("inf"), -float("inf"), 100, 100.0])


def test_rules_equal_the_plain_versions_on_every_kind():
    rng = random.Random(48)
    for _ in range(20000):
        rule = rng.choice(RULES)
        count = 4 if "stop_limit" in rule else 3
        args = [_random_price(rng) for _ in range(count)]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            ours, theirs = outcome(getattr(I, rule), *args), outcome(getattr(peer, rule), *args)
        assert ours[0] == theirs[0], (rule, args, ours, theirs)
        if ours[0] == "ok":
            assert ours[1] is theirs[1], (rule, args, ours, theirs)
        else:
            assert ours[1] == theirs[1], (rule, args)


@pytest.mark.parametrize("args,text", [
    ((None, 97.0, 100.0), None),
    ((98.0, None, 100.0), "'<=' not supported between instances of 'NoneType' and 'float'"),
    ((98.0, 97.0, None), "'<=' not supported between instances of 'float' and 'NoneType'"),
    ((98.0, "97", 100.0), "'<=' not supported between instances of 'str' and 'float'"),
    ((None, 97.0, 100), "'<' not supported between instances of 'int' and 'NoneType'"),
])
def test_unusable_prices_raise_the_hosts_type_error(args, text):
    ours = outcome(I._limit_buy_fill, *args)
    assert ours == outcome(peer._limit_buy_fill, *args)
    if text:
        assert ours == (TypeError, text)
    # An open of None fills nothing when the low does not reach the limit.
    assert I._limit_buy_fill(None, 101.0, 100.0) is None


# --- volume cap ----------------------------------------------------------------------

@pytest.mark.parametrize("args,want", [
    ((1000, 5000.0, True, 0.1), 500),
    ((300, 5000.0, True, 0.1), 300),
    ((1000, 1999, True, 0.1), 199),
    ((1000, 9, True, 0.1), 0),
    ((1000, None, True, 0.1), 1000),
    ((1000, float("nan"), True, 0.1), 1000),
    ((1000, np.nan, True, 0.1), 1000),
    ((1000, pd.NA, True, 0.1), 1000),
    ((1000, np.float64("nan"), True, 0.1), 1000),
    ((1000, 0, True, 0.1), 1000),
    ((1000, -5, True, 0.1), 1000),
    ((1000, 5000.0, False, 0.1), 1000),
    ((-5, 5000.0, True, 0.1), 0),
    ((-5, 5000.0, False, 0.1), -5),
    ((1000, 1e300, True, 0.1), 1000),
    ((1000, 5000.0, True, -0.1), 0),
    ((1000, np.float64(5000.0), True, 0.1), 500),
    ((1000, decimal.Decimal("1999"), True, decimal.Decimal("0.1")), 199),
    ((1000, 5000, True, 1), 1000),
    ((2 ** 70, 5000.0, True, 0.1), 500),
    ((0, 5000.0, True, 0.1), 0),
])
def test_volume_cap_cases(args, want):
    got = I.apply_volume_cap(*args)
    assert got == want and type(got) is int
    assert I.apply_volume_cap(remaining_qty=args[0], volume=args[1], use_caps=args[2],
                              participation_rate=args[3]) == want


def test_volume_cap_keeps_the_quantity_object_it_does_not_cap():
    qty = 1000.0
    assert I.apply_volume_cap(qty, None, True, 0.1) is qty
    assert I.apply_volume_cap(qty, 5000.0, False, "never read") is qty
    assert I.apply_volume_cap(qty, 50000.0, True, 0.1) is qty
    assert type(I.apply_volume_cap(qty, 5000.0, True, 0.1)) is int
    # max(0, …) gives the int 0 for a quantity of 0.0.
    assert type(I.apply_volume_cap(0.0, 5000.0, True, 0.1)) is int


@pytest.mark.parametrize("args,error", [
    ((1000, 5000.0, True, float("nan")), (ValueError, "cannot convert float NaN to integer")),
    ((1000, 1e308, True, 10.0), (OverflowError, "cannot convert float infinity to integer")),
    ((1000, float("inf"), True, 0.1), (OverflowError, "cannot convert float infinity to integer")),
    ((1000, np.float64(5000.0), True, np.float64("nan")), (ValueError, "cannot convert float NaN to integer")),
    ((1000, "5000", True, 0.1), (TypeError, "'<=' not supported between instances of 'str' and 'int'")),
    ((1000, 5000.0, True, None), (TypeError, "unsupported operand type(s) for *: 'float' and 'NoneType'")),
    ((None, 5000.0, True, 0.1), (TypeError, "'<' not supported between instances of 'int' and 'NoneType'")),
])
def test_volume_cap_errors_are_the_hosts(args, error):
    assert outcome(I.apply_volume_cap, *args) == error == outcome(peer.apply_volume_cap, *args)


def test_volume_cap_flag_is_read_by_truthiness():
    for flag in (0, "", [], np.bool_(False), None):
        assert I.apply_volume_cap(1000, 5000.0, flag, 0.1) == 1000
    for flag in (1, "yes", [0], np.bool_(True)):
        assert I.apply_volume_cap(1000, 5000.0, flag, 0.1) == 500
    assert outcome(I.apply_volume_cap, 1000, 5000.0, np.array([1, 2]), 0.1)[0] is ValueError


def test_volume_cap_equals_the_plain_version_on_every_kind():
    rng = random.Random(4848)
    volumes = [None, float("nan"), pd.NA, 0, -5, 0.0, 1999, 5000.0, np.float64(7321.0), decimal.Decimal("1999"),
               10 ** 30, 1e19, 2.5]
    rates = [0.1, 0.25, 1.0, 1, np.float64(0.1), 0.0, -0.1, 1e-30]
    qtys = [1000, 0, -5, 300, 1000.0, 2 ** 70, np.int64(250)]
    for _ in range(5000):
        args = (rng.choice(qtys), rng.choice(volumes), rng.random() < 0.8, rng.choice(rates))
        ours, theirs = outcome(I.apply_volume_cap, *args), outcome(peer.apply_volume_cap, *args)
        assert ours == theirs, args
        if ours[0] == "ok":
            assert type(ours[1]) is type(theirs[1]), args
            if type(args[0]) is not int:
                assert (ours[1] is args[0]) == (theirs[1] is args[0]), args


# --- data-gap positions ----------------------------------------------------------------

def oracle(df, gap_ranges, forced_exit):
    """The positions by the text, on the dates pandas gives for `ts`."""
    if len(df) == 0 or not gap_ranges:
        return set() if forced_exit else []
    dates = list(df["ts"].dt.date)
    out = []
    for i in range(1, len(dates)):
        earlier, later = dates[i - 1], dates[i]
        if earlier == later:
            continue
        for gap_start, _gap_end in gap_ranges:
            if earlier < gap_start <= later:
                out.append(i - 1 if forced_exit else i)
                break
    return set(out) if forced_exit else out


def table(dates, zone=None, hour=10):
    ts = pd.to_datetime([f"{d} {hour:02d}:00" for d in dates])
    if zone:
        ts = ts.tz_localize(zone)
    return pd.DataFrame({"ts": ts, "close": np.arange(len(dates), dtype=float)}, index=np.arange(100, 100 + len(dates)))


D = dt.date
JUNE = table(["2026-06-19"] * 3 + ["2026-06-30"] * 3)
DAILY = table(["2026-06-19", "2026-06-22", "2026-06-23", "2026-06-30"])


@pytest.mark.parametrize("df,ranges,boundaries", [
    (JUNE, [(D(2026, 6, 22), D(2026, 6, 29))], [3]),
    (JUNE, [(D(2026, 6, 30), D(2026, 7, 2))], [3]),
    (JUNE, [(D(2026, 6, 19), D(2026, 6, 20))], []),
    (DAILY, [(D(2026, 6, 22), D(2026, 6, 29))], [1]),
    (JUNE, [(D(2026, 6, 1), D(2026, 6, 30))], []),
    (JUNE, [(D(2026, 7, 1), D(2026, 7, 30))], []),
    (JUNE, [(D(2026, 6, 20), D(2026, 6, 21)), (D(2026, 6, 25), D(2026, 6, 26))], [3]),
    (DAILY, [(D(2026, 6, 30), D(2026, 7, 1)), (D(2026, 6, 20), D(2026, 6, 21))], [1, 3]),
    (table(["2026-06-19", "2026-06-19", "2026-06-22"]), [(D(2026, 6, 20), D(2026, 6, 21))], [2]),
    (table(["2026-06-19"]), [(D(2026, 6, 19), D(2026, 6, 21))], []),
    (table(["2026-06-19"] * 4), [(D(2026, 6, 19), D(2026, 6, 21))], []),
    (JUNE, [], []),
    (table([]), [(D(2026, 6, 22), D(2026, 6, 29))], []),
])
def test_worked_gap_cases(df, ranges, boundaries):
    got = I.compute_gap_boundary_indices(df, ranges)
    exits = I.compute_gap_forced_exit_indices(gap_ranges=ranges, df=df)
    assert type(got) is list and type(exits) is set
    assert got == boundaries
    assert exits == {i - 1 for i in boundaries}
    assert all(type(i) is int for i in got + list(exits))


def _random_dates(rng, rows):
    day = D(2026, 1, 1) + dt.timedelta(days=rng.randint(0, 30))
    out = []
    for _ in range(rows):
        step = rng.choice([0, 0, 0, 1, 1, 2, 3, 7])
        day += dt.timedelta(days=step)
        out.append(day)
    if rng.random() < 0.3:  # rows out of order are taken as given
        rng.shuffle(out)
    return out


@pytest.mark.parametrize("zone", [None, "UTC", "Asia/Karachi"])
def test_gap_positions_equal_the_oracle_on_random_tables(zone):
    rng = random.Random(hash(zone) % 1000)
    for _ in range(300):
        dates = _random_dates(rng, rng.randint(0, 40))
        # Hours on both sides of UTC midnight, so that the column's own zone decides the date.
        ts = [pd.Timestamp(d) + pd.Timedelta(minutes=rng.choice([1, 60 * 3, 60 * 23 + 30])) for d in dates]
        ts = pd.DatetimeIndex(ts)
        if zone:
            ts = ts.tz_localize(zone)
        df = pd.DataFrame({"ts": ts})
        last = max(dates) if dates else D(2026, 1, 1)
        ranges = []
        for _ in range(rng.randint(0, 5)):
            start = D(2026, 1, 1) + dt.timedelta(days=rng.randint(0, (last - D(2026, 1, 1)).days + 10))
            ranges.append((start, start + dt.timedelta(days=rng.randint(0, 9))))
        if rng.random() < 0.2:
            ranges.append((last + dt.timedelta(days=5), last + dt.timedelta(days=40)))
        boundaries = I.compute_gap_boundary_indices(df, ranges)
        assert boundaries == oracle(df, ranges, False), (dates, ranges)
        assert I.compute_gap_forced_exit_indices(df, ranges) == oracle(df, ranges, True), (dates, ranges)
        assert boundaries == sorted(set(boundaries))
        # Only the starts count: any end gives the same positions.
        moved = [(start, end + dt.timedelta(days=rng.randint(-30, 30))) for start, end in ranges]
        assert I.compute_gap_boundary_indices(df, moved) == boundaries


def test_dates_are_taken_in_the_columns_own_zone():
    # 2026-06-19 23:30 UTC is 2026-06-20 04:30 in Karachi.
    utc = pd.DataFrame({"ts": pd.to_datetime(["2026-06-19 10:00", "2026-06-19 23:30"]).tz_localize("UTC")})
    karachi = pd.DataFrame({"ts": utc["ts"].dt.tz_convert("Asia/Karachi")})
    ranges = [(D(2026, 6, 20), D(2026, 6, 21))]
    assert I.compute_gap_boundary_indices(utc, ranges) == []
    assert I.compute_gap_boundary_indices(karachi, ranges) == [1]
    assert I.compute_gap_forced_exit_indices(karachi, ranges) == {0}


def test_weekend_gap_start_between_friday_and_monday():
    df = table(["2026-06-19", "2026-06-19", "2026-06-22", "2026-06-22"])
    ranges = [(D(2026, 6, 20), D(2026, 6, 21))]
    assert I.compute_gap_boundary_indices(df, ranges) == [2]
    assert I.compute_gap_forced_exit_indices(df, ranges) == {1}


def test_missing_times_compare_as_the_host_compares_them():
    df = pd.DataFrame({"ts": pd.to_datetime(["2026-06-19", None, "2026-06-22", "2026-06-22", None])})
    ranges = [(D(2026, 6, 20), D(2026, 6, 21)), (dt.datetime(2026, 6, 20), None)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        assert outcome(I.compute_gap_boundary_indices, df, ranges) == outcome(oracle, df, ranges, False)
        ranges = ranges[:1]
        assert I.compute_gap_boundary_indices(df, ranges) == oracle(df, ranges, False) == []
        df = pd.DataFrame({"ts": pd.to_datetime(["2026-06-19", "2026-06-22", None])})
        assert I.compute_gap_boundary_indices(df, ranges) == [1]


def test_bad_ranges_fail_where_they_are_first_tested():
    date_time = (dt.datetime(2026, 6, 22), D(2026, 6, 29))
    # Tested at the first day change: the host's comparison error.
    assert outcome(I.compute_gap_boundary_indices, JUNE, [date_time]) == (
        TypeError, "can't compare datetime.datetime to datetime.date")
    # Never tested (an earlier range matches, or no day change): no error.
    assert I.compute_gap_boundary_indices(JUNE, [(D(2026, 6, 22), None), date_time]) == [3]
    assert I.compute_gap_forced_exit_indices(table(["2026-06-19"] * 3), [date_time, 5]) == set()
    for bad, error in [
        ((D(2026, 6, 22),), (ValueError, "not enough values to unpack (expected 2, got 1)")),
        ((D(2026, 6, 22), D(2026, 6, 23), D(2026, 6, 24)), (ValueError, "too many values to unpack (expected 2)")),
        (5, (TypeError, "cannot unpack non-iterable int object")),
        ("2026-06-22", (ValueError, "too many values to unpack (expected 2)")),
        (("2026-06-22", "x"), (TypeError, "'<' not supported between instances of 'datetime.date' and 'str'")),
    ]:
        for fn, forced in ((I.compute_gap_boundary_indices, False), (I.compute_gap_forced_exit_indices, True)):
            assert outcome(fn, JUNE, [bad]) == error == outcome(oracle, JUNE, [bad], forced), bad


def test_tables_without_date_times_fail_only_with_rows_and_ranges():
    ranges = [(D(2026, 6, 22), D(2026, 6, 29))]
    no_ts = pd.DataFrame({"close": [1.0, 2.0]})
    text = pd.DataFrame({"ts": ["2026-06-19", "2026-06-30"]})
    assert outcome(I.compute_gap_boundary_indices, no_ts, ranges) == (KeyError, "'ts'")
    assert outcome(I.compute_gap_forced_exit_indices, text, ranges) == (
        AttributeError, "Can only use .dt accessor with datetimelike values")
    assert I.compute_gap_boundary_indices(no_ts, []) == []
    assert I.compute_gap_forced_exit_indices(text, []) == set()
    assert I.compute_gap_boundary_indices(pd.DataFrame({"close": []}), ranges) == []


def test_the_table_is_left_as_it_was():
    df = table(["2026-06-19", "2026-06-30"], zone="Asia/Karachi")
    before = df.copy()
    I.compute_gap_boundary_indices(df, [(D(2026, 6, 22), D(2026, 6, 29))])
    pd.testing.assert_frame_equal(df, before)


# --- naive UTC --------------------------------------------------------------------------

KARACHI = zoneinfo.ZoneInfo("Asia/Karachi")


@pytest.mark.parametrize("value,want", [
    (dt.datetime(2026, 1, 5, 10, 0, tzinfo=KARACHI), pd.Timestamp("2026-01-05 05:00")),
    (dt.datetime(2026, 1, 5, 10, 0, tzinfo=dt.timezone(dt.timedelta(hours=5))), pd.Timestamp("2026-01-05 05:00")),
    (pd.Timestamp("2026-01-05 10:00", tz="Asia/Karachi"), pd.Timestamp("2026-01-05 05:00")),
    (pd.Timestamp("2026-01-05 10:00", tz="UTC"), pd.Timestamp("2026-01-05 10:00")),
    (dt.datetime(2026, 1, 5, 10, 0), pd.Timestamp("2026-01-05 10:00")),
    (D(2026, 1, 5), pd.Timestamp("2026-01-05 00:00")),
    ("2026-01-05 10:00", pd.Timestamp("2026-01-05 10:00")),
    ("2026-01-05T14:30:00+05:00", pd.Timestamp("2026-01-05 09:30")),
    (np.datetime64("2026-01-05T10:00"), pd.Timestamp("2026-01-05 10:00")),
])
def test_to_naive_utc(value, want):
    got = I._to_naive_utc(value)
    assert type(got) is pd.Timestamp and got.tzinfo is None
    assert got == want


def test_to_naive_utc_keeps_a_naive_timestamp_and_passes_the_facilitys_errors():
    ts = pd.Timestamp("2026-01-05 10:00")
    assert I._to_naive_utc(ts) is ts
    assert I._to_naive_utc(ts=ts) is ts
    assert I._to_naive_utc(None) is pd.NaT
    assert outcome(I._to_naive_utc, "not a time")[0] is ValueError
    assert outcome(I._to_naive_utc, [1, 2])[0] is TypeError
