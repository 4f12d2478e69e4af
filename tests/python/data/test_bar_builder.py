"""BarBuilder: alignment, bar closes, histories, seeding and the history frame.

The plain-Python builder of the benchmark (bench/peers/bar_builder.py) is the
oracle for long random tick sequences; the cases of the tables are spelled
out."""
import dataclasses
import gc
import inspect
import logging
import random
import weakref
from collections import deque
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

import pandas as pd
import pytest

from bench.peers import bar_builder as peer
from qorvex.data import bar_builder
from qorvex.data.bar_builder import AggregatedBar, BarBuilder, TickData

UTC = timezone.utc
COLUMNS = ["timestamp", "open", "high", "low", "close", "volume"]


def at(h, m, s=0, us=0, tz=UTC, day=6):
    return datetime(2025, 1, day, h, m, s, us, tzinfo=tz)


def tick(ts, price=100.0, volume=1, symbol="OGDC"):
    return TickData(symbol=symbol, price=price, volume=volume, timestamp=ts)


def feed(builder, ticks):
    return [b for b in map(builder.add_tick, ticks) if b is not None]


def as_tuple(bar):
    return (bar.symbol, bar.timestamp, bar.open, bar.high, bar.low, bar.close, bar.volume, bar.trades)


# ---- the module and its records ------------------------------------------------------

def test_module_exports_and_record_layouts():
    assert bar_builder.__all__ == ["BarBuilder", "TickData", "AggregatedBar"]
    assert [(f.name, f.default) for f in dataclasses.fields(TickData)] == [
        ("symbol", dataclasses.MISSING), ("price", dataclasses.MISSING), ("volume", dataclasses.MISSING),
        ("timestamp", dataclasses.MISSING), ("high", None), ("low", None), ("open_price", None), ("bid", None),
        ("ask", None)]
    assert [(f.name, f.default) for f in dataclasses.fields(AggregatedBar)] == [
        ("symbol", dataclasses.MISSING), ("timestamp", dataclasses.MISSING), ("open", dataclasses.MISSING),
        ("high", dataclasses.MISSING), ("low", dataclasses.MISSING), ("close", dataclasses.MISSING),
        ("volume", dataclasses.MISSING), ("trades", 0)]
    assert AggregatedBar("A", at(10, 0), 1.0, 2.0, 0.5, 1.5, 10) == AggregatedBar("A", at(10, 0), 1.0, 2.0, 0.5, 1.5,
                                                                                  10, 0)
    assert str(inspect.signature(BarBuilder)) == "(interval_minutes=15, max_history=500)"
    assert str(inspect.signature(BarBuilder().get_history)) == "(symbol, bars=None)"
    b = BarBuilder(5, max_history=7)
    assert (b.interval_minutes, b.max_history) == (5, 7)
    assert b._current_bars == {} and b._bar_history == {}


def test_argument_errors_are_the_hosts():
    with pytest.raises(TypeError, match=r"BarBuilder.__init__\(\) takes from 1 to 3 positional arguments but 4"):
        BarBuilder(1, 2, 3)
    with pytest.raises(TypeError, match=r"BarBuilder.add_tick\(\) missing 1 required positional argument: 'tick'"):
        BarBuilder().add_tick()
    with pytest.raises(TypeError, match="unexpected keyword argument 'count'"):
        BarBuilder().get_history("OGDC", count=3)
    with pytest.raises(ValueError):
        BarBuilder(15, -1)


def test_init_log_line(caplog):
    with caplog.at_level(logging.INFO, logger="qorvex.data.bar_builder"):
        BarBuilder(interval_minutes=5, max_history=50)
    assert caplog.messages == ["BarBuilder initialized: interval=5m, max_history=50"]


# ---- alignment -----------------------------------------------------------------------------

@pytest.mark.parametrize("interval, minute, second, start", [
    (1, 59, 59, 59), (5, 14, 59, 10), (15, 14, 59, 0), (15, 15, 0, 15), (15, 44, 1, 30), (15, 59, 59, 45),
    (7, 55, 0, 49), (7, 57, 0, 56), (7, 1, 0, 0), (30, 29, 59, 0), (60, 59, 0, 0), (120, 59, 0, 0),
])
def test_alignment_within_the_hour(interval, minute, second, start):
    for tz in (UTC, None, ZoneInfo("Asia/Karachi")):
        ts = datetime(2025, 1, 6, 10, minute, second, 123456, tzinfo=tz)
        aligned = BarBuilder(interval)._align_to_interval(ts)
        assert aligned == datetime(2025, 1, 6, 10, start, tzinfo=tz)
        assert aligned.tzinfo is tz


def test_alignment_keeps_fold_and_follows_subclasses():
    london = ZoneInfo("Europe/London")
    ts = datetime(2024, 10, 27, 1, 40, tzinfo=london, fold=1)
    assert BarBuilder(15)._align_to_interval(ts).fold == 1
    stamp = pd.Timestamp("2025-01-06 10:14:59.5", tz="UTC")
    aligned = BarBuilder(15)._align_to_interval(stamp)
    assert isinstance(aligned, pd.Timestamp) and aligned == pd.Timestamp("2025-01-06 10:00", tz="UTC")


# ---- tick sequences into bars --------------------------------------------------------------

CASES = {
    # name: (interval, [(time, price, volume)], closed bars as (start, o, h, l, c, v, trades), open bar start)
    "boundary tick opens the next bar": (
        15, [(at(10, 14, 59), 100.0, 5), (at(10, 15, 0), 101.0, 7)],
        [(at(10, 0), 100.0, 100.0, 100.0, 100.0, 5, 1)], at(10, 15)),
    "late tick joins the open bar": (
        15, [(at(10, 15, 1), 100.0, 1), (at(10, 14, 0), 98.0, 2), (at(10, 31), 99.0, 1)],
        [(at(10, 15), 100.0, 100.0, 98.0, 98.0, 3, 2)], at(10, 30)),
    "gap of several intervals makes no filler bars": (
        15, [(at(10, 5), 100.0, 1), (at(10, 50), 101.0, 1)],
        [(at(10, 0), 100.0, 100.0, 100.0, 100.0, 1, 1)], at(10, 45)),
    "interval 7 keeps a short last bucket": (
        7, [(at(10, 55), 1.0, 1), (at(10, 57), 2.0, 1), (at(11, 1), 3.0, 1)],
        [(at(10, 49), 1.0, 1.0, 1.0, 1.0, 1, 1), (at(10, 56), 2.0, 2.0, 2.0, 2.0, 1, 1)], at(11, 0)),
    "interval 120 gives hourly bars": (
        120, [(at(10, 59), 1.0, 1), (at(11, 0), 2.0, 1)],
        [(at(10, 0), 1.0, 1.0, 1.0, 1.0, 1, 1)], at(11, 0)),
    "ticks at the high and low change neither": (
        15, [(at(10, 0), 100.0, 1), (at(10, 1), 105.0, 1), (at(10, 2), 95.0, 1), (at(10, 3), 105.0, 1),
             (at(10, 4), 95.0, 1), (at(10, 5), 101.0, 1), (at(10, 15), 1.0, 1)],
        [(at(10, 0), 100.0, 105.0, 95.0, 101.0, 6, 6)], at(10, 15)),
    "across midnight and naive times": (
        60, [(datetime(2025, 1, 6, 23, 59), 1.0, 1), (datetime(2025, 1, 7, 0, 0), 2.0, 1)],
        [(datetime(2025, 1, 6, 23, 0), 1.0, 1.0, 1.0, 1.0, 1, 1)], datetime(2025, 1, 7, 0, 0)),
}


@pytest.mark.parametrize("name", list(CASES))
def test_tick_sequences(name):
    interval, ticks, expected, open_start = CASES[name]
    b = BarBuilder(interval)
    results = [b.add_tick(tick(ts, p, v)) for ts, p, v in ticks]
    closed = [r for r in results if r is not None]
    assert [(c.timestamp, c.open, c.high, c.low, c.close, c.volume, c.trades) for c in closed] == expected
    assert all(c.symbol == "OGDC" for c in closed)
    # each close came from the tick that opened the following bar, and is the stored bar
    assert results[0] is None
    assert b.get_current_bar("OGDC")["ts"] == open_start
    assert list(b._bar_history["OGDC"]) == closed
    assert b._bar_history["OGDC"][-1] is closed[-1]


def test_first_tick_opens_a_bar_and_the_history_is_empty():
    b = BarBuilder(15)
    assert b.add_tick(tick(at(10, 3), 101.5, 40)) is None
    assert b.get_current_bar("OGDC") == {"ts": at(10, 0), "open": 101.5, "high": 101.5, "low": 101.5,
                                         "close": 101.5, "volume": 40, "trades": 1}
    frame = b.get_history("OGDC")
    assert list(frame.columns) == COLUMNS and len(frame) == 0
    assert b.get_current_bar("HBL") is None


def test_symbols_are_kept_apart_and_matched_exactly():
    b = BarBuilder(1)
    feed(b, [tick(at(10, 0), 1.0, symbol="OGDC"), tick(at(10, 0), 2.0, symbol="ogdc"), tick(at(10, 1), 3.0)])
    assert list(b._bar_history) == ["OGDC", "ogdc"]
    assert len(b.get_history("OGDC")) == 1 and len(b.get_history("ogdc")) == 0
    assert b.get_current_bar("ogdc")["open"] == 2.0


def test_random_sequences_equal_the_plain_python_builder():
    rng = random.Random(20250106)
    for interval, capacity in ((1, 500), (5, 3), (7, 10), (15, 500), (60, 2)):
        ours, theirs = BarBuilder(interval, capacity), peer.BarBuilder(interval, capacity)
        clock = at(9, 30)
        for _ in range(3000):
            clock += timedelta(seconds=rng.choice((0, 1, 7, 30, 61, 400)))
            ts = clock - timedelta(minutes=rng.choice((0, 0, 0, 0, 20)))  # now and then a late tick
            symbol = rng.choice(("OGDC", "HBL", "LUCK", "PSO"))
            price = round(rng.uniform(50, 150), 2)
            volume = rng.randint(0, 500)
            a = ours.add_tick(TickData(symbol, price, volume, ts))
            e = theirs.add_tick(peer.TickData(symbol, price, volume, ts))
            assert (a is None) == (e is None)
            if a is not None:
                assert as_tuple(a) == as_tuple(e)
        for symbol in ("OGDC", "HBL", "LUCK", "PSO"):
            assert ours.get_current_bar(symbol) == theirs.get_current_bar(symbol)
            for bars in (None, 0, 1, 2, 50):
                pd.testing.assert_frame_equal(ours.get_history(symbol, bars), theirs.get_history(symbol, bars))
        assert [as_tuple(b) for b in ours.force_close_all_bars()] == [as_tuple(b) for b in
                                                                       theirs.force_close_all_bars()]


def test_pandas_timestamps_and_other_zones_follow_the_hosts_arithmetic():
    for make in (lambda m: pd.Timestamp(year=2025, month=1, day=6, hour=10, minute=m, tz="UTC"),
                 lambda m: datetime(2025, 1, 6, 10, m, tzinfo=ZoneInfo("Asia/Karachi")),
                 lambda m: datetime(2025, 1, 6, 10, m, tzinfo=timezone(timedelta(hours=5)))):
        ours, theirs = BarBuilder(15), peer.BarBuilder(15)
        for minute, price in ((1, 1.0), (14, 2.0), (16, 3.0), (5, 4.0), (31, 5.0), (46, 6.0)):
            a, e = ours.add_tick(TickData("X", price, 1, make(minute))), theirs.add_tick(
                peer.TickData("X", price, 1, make(minute)))
            assert (a and as_tuple(a)) == (e and as_tuple(e))
        pd.testing.assert_frame_equal(ours.get_history("X"), theirs.get_history("X"))


def test_equal_instants_in_different_zone_objects_compare_as_the_host_does():
    b = BarBuilder(15)
    b.add_tick(tick(at(10, 0, tz=UTC)))
    # 15:15 at +05:00 is 10:15 UTC: a later interval although its wall clock is not UTC's
    closed = b.add_tick(tick(datetime(2025, 1, 6, 15, 15, tzinfo=timezone(timedelta(hours=5)))))
    assert closed is not None and closed.timestamp == at(10, 0)
    # and one that is earlier by the instant but later by the wall clock is merged
    assert b.add_tick(tick(datetime(2025, 1, 6, 16, 0, tzinfo=timezone(timedelta(hours=8))))) is None


# ---- failures ---------------------------------------------------------------------------------

def test_interval_zero_fails_every_tick_before_any_change():
    b = BarBuilder(0)
    with pytest.raises(ZeroDivisionError):
        b.add_tick(tick(at(10, 0)))
    assert b._bar_history == {} and b.get_current_bar("OGDC") is None


def test_naive_and_aware_times_of_one_symbol_refuse_the_tick():
    b = BarBuilder(15)
    b.add_tick(tick(at(10, 0), 100.0))
    with pytest.raises(TypeError, match="can't compare offset-naive and offset-aware datetimes"):
        b.add_tick(tick(datetime(2025, 1, 6, 10, 20), 50.0))
    assert b.get_current_bar("OGDC")["close"] == 100.0 and b.get_current_bar("OGDC")["trades"] == 1


@pytest.mark.parametrize("first, second", [(2**62, 2**62), (2**63 - 1, 1), (-2**63, -1)])
def test_a_volume_sum_beyond_64_bits_refuses_the_tick(first, second):
    b = BarBuilder(15)
    b.add_tick(tick(at(10, 0), 100.0, first))
    with pytest.raises(OverflowError, match=f"^bar volume of OGDC out of range: {first} \\+ {second} does not fit"):
        b.add_tick(tick(at(10, 1), 50.0, second))
    bar = b.get_current_bar("OGDC")
    assert (bar["volume"], bar["trades"], bar["close"], bar["low"]) == (first, 1, 100.0, 100.0)
    b.add_tick(tick(at(10, 2), 99.0, 0))
    assert (b.get_current_bar("OGDC")["volume"], b.get_current_bar("OGDC")["trades"]) == (first, 2)


def test_an_interval_that_aligns_outside_the_hour_raises_the_hosts_error():
    with pytest.raises(ValueError, match="minute must be in 0..59"):
        BarBuilder(-7).add_tick(tick(at(10, 58)))


# ---- history queries, capacity and seeding -----------------------------------------------------

def five_bars():
    b = BarBuilder(1)
    feed(b, [tick(at(10, m), 100.0 + m, m) for m in range(6)])
    return b


def test_history_counts():
    b = five_bars()
    assert list(b.get_history("OGDC")["open"]) == [100.0, 101.0, 102.0, 103.0, 104.0]
    assert list(b.get_history("OGDC", 0)["open"]) == [100.0, 101.0, 102.0, 103.0, 104.0]
    assert list(b.get_history("OGDC", 9)["open"]) == [100.0, 101.0, 102.0, 103.0, 104.0]
    three = b.get_history("OGDC", bars=3)
    assert list(three["open"]) == [102.0, 103.0, 104.0] and list(three.index) == [0, 1, 2]


def test_history_frame_columns_dtypes_and_copies():
    b = five_bars()
    frame = b.get_history("OGDC")
    assert list(frame.columns) == COLUMNS
    assert [str(t) for t in frame.dtypes] == ["datetime64[ns, UTC]", "float64", "float64", "float64", "float64",
                                              "int64"]
    assert frame.index.equals(pd.RangeIndex(5))
    assert list(frame["timestamp"]) == [at(10, m) for m in range(5)]
    frame.loc[0, "open"] = -1.0
    assert b.get_history("OGDC")["open"][0] == 100.0
    empty = b.get_history("NONE")
    assert list(empty.columns) == COLUMNS and len(empty) == 0
    pd.testing.assert_frame_equal(empty, pd.DataFrame(columns=COLUMNS))


def test_capacity_drops_the_oldest_bar():
    b = BarBuilder(1)
    start = at(9, 0)
    feed(b, [tick(start + timedelta(minutes=i), float(i)) for i in range(502)])
    history = b.get_history("OGDC")
    assert len(history) == 500 and history["open"].iloc[0] == 1.0 and history["open"].iloc[-1] == 500.0
    assert b._bar_history["OGDC"].maxlen == 500
    small = BarBuilder(1, max_history=2)
    closed = feed(small, [tick(at(10, m), float(m)) for m in range(5)])
    assert len(closed) == 4 and list(small.get_history("OGDC")["open"]) == [2.0, 3.0]
    # the capacity is the one in force when the history was made
    small.max_history = 10
    feed(small, [tick(at(10, m), float(m)) for m in range(5, 8)])
    feed(small, [tick(at(10, 0), 1.0, symbol="NEW")])
    assert len(small.get_history("OGDC")) == 2 and small._bar_history["NEW"].maxlen == 10


def test_seeding(caplog):
    b = five_bars()
    seeded = [AggregatedBar("ogdc", at(9, m), 1.0, 2.0, 0.5, 1.5, 10) for m in range(3)]
    caplog.clear()  # the lines of making the builder (captured when the run logs at DEBUG)
    with caplog.at_level(logging.INFO, logger="qorvex.data.bar_builder"):
        b.seed_history("ogdc", seeded)
        b.seed_history("hbl", [])
    assert [r.getMessage() for r in caplog.records if r.name == "qorvex.data.bar_builder"] == [
        "Seeded 3 historical bars for OGDC"]
    assert "HBL" not in b._bar_history
    frame = b.get_history("OGDC")
    # after the live bars, in the given order, records kept as given
    assert list(frame["timestamp"]) == [at(10, m) for m in range(5)] + [at(9, m) for m in range(3)]
    assert list(b._bar_history["OGDC"])[-3:] == seeded and b._bar_history["OGDC"][-1] is seeded[-1]
    assert b.get_current_bar("OGDC")["ts"] == at(10, 5)  # the open bar is untouched


def test_seeding_under_lower_case_is_not_found_by_lower_case():
    b = BarBuilder(15)
    b.seed_history("luck", [AggregatedBar("LUCK", at(9, 0), 1.0, 1.0, 1.0, 1.0, 1)])
    assert len(b.get_history("LUCK")) == 1 and len(b.get_history("luck")) == 0


def test_seeding_beyond_capacity_keeps_the_newest():
    b = BarBuilder(15, max_history=3)
    b.seed_history("X", [AggregatedBar("X", at(9, m), float(m), 1.0, 1.0, 1.0, 1) for m in range(5)])
    assert list(b.get_history("X")["open"]) == [2.0, 3.0, 4.0]


def test_frames_of_unusual_seeded_records_equal_the_plain_builder():
    records = [
        AggregatedBar("X", at(9, 0), 1, 2, 0, 1, 10),  # ints where floats are usual
        AggregatedBar("X", pd.Timestamp("2025-01-06 09:15", tz="UTC"), 1.5, 2.5, 0.5, 2.0, 3),
        AggregatedBar("X", at(9, 30), 1.0, 2.0, 0.5, 1.5, 2**70),
    ]
    for chosen in (records[:1], records[1:2], records, records[::2]):
        ours, theirs = BarBuilder(15), peer.BarBuilder(15)
        ours.seed_history("X", chosen)
        theirs.seed_history("X", chosen)
        pd.testing.assert_frame_equal(ours.get_history("X"), theirs.get_history("X"))
    ours, theirs = BarBuilder(15), peer.BarBuilder(15)
    for b in (ours, theirs):
        b.seed_history("X", [AggregatedBar("X", datetime(2025, 1, 6, 9, 0), 1.0, 1.0, 1.0, 1.0, 1),
                             AggregatedBar("X", at(9, 0), 1.0, 1.0, 1.0, 1.0, 1)])
    pd.testing.assert_frame_equal(ours.get_history("X"), theirs.get_history("X"))


def test_forced_close():
    b = BarBuilder(15)
    assert b.force_close_all_bars() == []
    feed(b, [tick(at(10, 1), 1.0, symbol="B"), tick(at(10, 2), 2.0, symbol="A")])
    closed = b.force_close_all_bars()
    assert [(c.symbol, c.timestamp) for c in closed] == [("B", at(10, 0)), ("A", at(10, 0))]
    assert b._current_bars == {}
    assert b.add_tick(tick(at(10, 3), 3.0, symbol="A")) is None
    assert list(b._current_bars) == ["A"]
    b.force_close_all_bars()
    assert list(b.get_history("A")["timestamp"]) == [at(10, 0), at(10, 0)]


def test_close_debug_line(caplog):
    b = BarBuilder(15)
    with caplog.at_level(logging.DEBUG, logger="qorvex.data.bar_builder"):
        feed(b, [tick(at(10, 15), 101.234, 5), tick(at(10, 20), 99.5, 7), tick(at(10, 30), 100.0, 1)])
    assert caplog.messages[-1] == "Bar closed: OGDC @ 2025-01-06 10:15:00+00:00 | O:101.23 H:101.23 L:99.50 C:99.50 V:12"


def test_builders_in_reference_cycles_are_collected():
    b = BarBuilder(15)

    class Holder:
        pass

    h = Holder()
    h.builder = b
    b.seed_history("X", [AggregatedBar("X", at(9, 0), 1.0, 1.0, 1.0, h, 1)])
    b.extra = h  # builders take attributes
    gone = weakref.ref(b)
    del b, h
    gc.collect()
    assert gone() is None


def test_history_view_is_a_deque_per_symbol():
    b = five_bars()
    view = b._bar_history["OGDC"]
    assert isinstance(view, deque) and len(view) == 5
    view.clear()
    assert len(b.get_history("OGDC")) == 5
