"""The minute-level replay of InbarReplayEngine: its fields, `load` from the
history source, the window test and get_subbars, the entry and bracket
resolvers, and the whole replay against the plain pandas version of
bench/peers/inbar_replay.py.

Minute rows live in the `history_db` fixture's PostgreSQL database and reach the
engine through the history source, as in a backtest; the cases about how
`load` prepares a table hand it tables through a stand-in function instead.
"""
import datetime as dt
import importlib
import os
import random
import sys
import zoneinfo

import numpy as np
import pandas as pd
import pytest

from qorvex.trader_core.backtesting import inbar as I

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "bench"))
from peers import inbar_replay as peer  # noqa: E402

UTC = dt.timezone.utc
PLUS5 = dt.timezone(dt.timedelta(hours=5))
KARACHI = zoneinfo.ZoneInfo("Asia/Karachi")
EARLY = dt.date(2000, 1, 1)
PERIOD = (dt.datetime(2026, 1, 1), dt.datetime(2026, 12, 31))
T0 = pd.Timestamp("2026-01-05 09:30")  # naive UTC
MESSAGE = ("qorvex.trader_core.data.sources is unavailable; cannot load 1-minute inbar reference data. "
           "Install python3-psycopg2 or set inbar_fill_resolution=False.")


def sources():
    return importlib.import_module("qorvex.trader_core.data.sources")


@pytest.fixture
def notices(monkeypatch):
    """The lines the engine logs (its log_line is read at each call)."""
    lines = []
    monkeypatch.setattr(I, "log_line", lines.append)
    return lines


@pytest.fixture
def serve(monkeypatch):
    """serve(answer): the history source answers `answer` (a dict or a function
    of the call's arguments); returns the list of calls."""
    def install(answer):
        calls = []

        def get_historical_data(*args):
            calls.append(args)
            return answer(*args) if callable(answer) else answer
        monkeypatch.setattr(sources(), "get_historical_data", get_historical_data)
        return calls
    return install


def write_minutes(db, symbol, bars, start=T0):
    """Rows at consecutive minutes from `start` (naive UTC): (open, high, low[, close[, volume]])."""
    rows = []
    for k, bar in enumerate(bars):
        o, h, lo, *rest = bar
        c = rest[0] if rest else o
        v = rest[1] if len(rest) > 1 else None
        rows.append((symbol, (start + pd.Timedelta(minutes=k)).isoformat() + "+00:00", o, h, lo, c, v))
    db.write(rows)


def loaded(symbols, cls=I.InbarReplayEngine, gap_ranges=(), coverage_start=EARLY):
    engine = cls(list(gap_ranges), coverage_start)
    engine.load(list(symbols), *PERIOD)
    return engine


def stamps(frame):
    return None if frame is None else [str(t) for t in frame["ts"]]


# --- the engine's fields and load ---------------------------------------------------

def test_a_new_engine_holds_its_fields_and_gives_no_rows(notices):
    ranges, start = [(dt.date(2026, 6, 22), dt.date(2026, 6, 29))], dt.date(2026, 1, 1)
    engine = I.InbarReplayEngine(ranges, coverage_start=start)
    assert vars(engine) == {"_cache": {}, "_ts_arr": {}, "_gap_ranges": ranges, "_coverage_start": start,
                            "globally_available": False, "_warned": set()}
    assert engine._gap_ranges is ranges
    assert type(engine).__bases__ == (object,)
    assert engine.get_subbars("OGDC", T0, T0 + pd.Timedelta(minutes=5)) is None
    assert engine._available_for_window("OGDC", T0, T0) is False
    assert notices == []
    assert list(vars(I.InbarReplayEngine))[2:8] == ["__init__", "load", "_available_for_window", "get_subbars",
                                                    "resolve_bracket_exit", "resolve_entry_order"]


def test_load_reads_the_database_and_keeps_each_table_with_its_times(history_db):
    history_db.write([
        ("OGDC", "2026-01-05T09:31:00+05:00", 10.0, 11.0, 9.0, 10.5, 500),
        ("OGDC", "2026-01-05T09:30:00+05:00", 10.0, 10.2, 9.9, 10.0, 300),
        ("HBL", "2026-01-06T10:00:00+05:00", 5.0, 5.0, 5.0, 5.0, None),
    ])
    engine = loaded(["ogdc", "HBL", "LUCK"])
    assert list(engine._cache) == ["ogdc", "HBL"]  # under the symbols as asked; no rows, no entry
    assert engine.globally_available is True
    ogdc = engine._cache["ogdc"]
    assert list(ogdc.columns) == ["datetime", "open", "high", "low", "close", "volume", "ts"]
    assert stamps(ogdc) == ["2026-01-05 04:30:00", "2026-01-05 04:31:00"]
    assert ogdc.index.equals(pd.RangeIndex(2)) and ogdc["ts"].dtype == "datetime64[ns]"
    arr = engine._ts_arr["ogdc"]
    assert isinstance(arr, np.ndarray) and arr.dtype == "datetime64[ns]"
    assert (arr == ogdc["ts"].values).all()
    assert not arr.flags.writeable  # the store's own search key
    assert np.isnan(engine._cache["HBL"]["volume"][0])


def test_tables_are_prepared_as_pandas_prepares_them(serve):
    # Out of time order, missing times, texts with and without offsets, a `ts`
    # column already there, a non-range index, date-time values, extra columns.
    texts = pd.DataFrame({
        "datetime": ["2026-01-05T09:35:00+05:00", None, "2026-01-05 04:30", "2026-01-05T09:31:00.5+05:00",
                     "2026-01-05T04:30:00Z", "2026-01-05T09:30"],
        "open": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], "high": 9.0, "low": 0.5, "close": 1.5,
        "volume": [10, 20, 30, 40, 50, 60], "note": list("abcdef"),
    }, index=[7, 3, 9, 1, 0, 5])
    aware = pd.DataFrame({"ts": 0, "datetime": pd.date_range("2026-01-05 09:30", periods=3, freq="min",
                                                             tz=KARACHI)[::-1],
                          "open": 1.0, "high": 1.0, "low": 1.0, "close": 1.0, "volume": 1.5})
    lenient = pd.DataFrame({"datetime": ["2026-01-05t09:30", "20260105T093100"], "open": 1, "high": 1,
                            "low": 1, "close": 1, "volume": 1})
    tables = {"A": texts, "B": aware, "C": lenient}
    before = {k: v.copy() for k, v in tables.items()}
    serve(tables)
    engine = loaded(tables)
    oracle = peer.InbarReplayEngine([], EARLY, source=lambda *a: tables)
    oracle.load(list(tables), *PERIOD)
    for symbol in tables:
        pd.testing.assert_frame_equal(engine._cache[symbol], oracle._cache[symbol])
        assert (engine._ts_arr[symbol].view("i8") == oracle._ts_arr[symbol].view("i8")).all()
        pd.testing.assert_frame_equal(tables[symbol], before[symbol])  # the source's tables stay as they were
    assert stamps(engine._cache["A"])[-1] == "NaT"


def test_a_naive_time_is_utc_and_an_offset_is_converted(history_db, serve):
    serve({"A": pd.DataFrame({"datetime": ["2026-01-05T09:30:00", "2026-01-05T09:30:00+05:00"],
                              "open": 1.0, "high": 1.0, "low": 1.0, "close": 1.0, "volume": 1})})
    engine = loaded(["A"])
    assert stamps(engine._cache["A"]) == ["2026-01-05 04:30:00", "2026-01-05 09:30:00"]


def test_load_asks_the_source_once_with_the_dates_in_their_own_zone(serve):
    calls = serve({})
    symbols = ["OGDC", "HBL"]
    cases = [
        (dt.datetime(2026, 1, 5, 23, 30, tzinfo=PLUS5), dt.datetime(2026, 2, 1, 0, 30, tzinfo=UTC)),
        (dt.datetime(2026, 1, 5, 23, 30), pd.Timestamp("2026-02-01 00:30", tz=KARACHI)),
        (dt.date(2026, 1, 5), "2026-02-01"),
        ("2026-01-05T23:30:00+05:00", np.datetime64("2026-02-01T00:30")),
    ]
    for start, end in cases:
        engine = I.InbarReplayEngine([], EARLY)
        engine.load(symbols, start, end)
        assert engine.globally_available is True
    assert [c[1:] for c in calls] == [("2026-01-05", "2026-02-01", "1m")] * 4
    assert all(c[0] is symbols for c in calls)


def test_an_empty_answer_still_completes_the_load(serve, notices):
    serve({"OGDC": None, "HBL": pd.DataFrame(columns=["datetime", "open"])})
    engine = loaded(["OGDC", "HBL"])
    assert engine.globally_available is True and engine._cache == {} and engine._ts_arr == {}
    for symbol in ["OGDC", "HBL", "LUCK"]:
        assert engine.get_subbars(symbol, T0, T0 + pd.Timedelta(minutes=5)) is None
    assert notices == []


def test_later_loads_add_and_replace_tables_and_keep_the_others(serve):
    one = pd.DataFrame({"datetime": ["2026-01-05T09:30"], "open": 1.0, "high": 1.0, "low": 1.0, "close": 1.0,
                        "volume": 1})
    two = one.assign(open=2.0)
    serve({"A": one, "B": one, "X": one})  # X was not asked for: stored like the others
    engine = loaded(["A", "B"])
    first_b = engine._cache["B"]
    serve({"A": two, "B": None})
    engine.load(["A", "B"], *PERIOD)
    assert sorted(engine._cache) == ["A", "B", "X"] and sorted(engine._ts_arr) == ["A", "B", "X"]
    assert engine._cache["A"]["open"].tolist() == [2.0]
    assert engine._cache["B"] is first_b


def test_a_blocked_driver_is_the_data_provider_error_with_its_cause(history_db, monkeypatch):
    from qorvex.utils.exceptions import DataProviderError

    engine = I.InbarReplayEngine([], EARLY)
    monkeypatch.setitem(sys.modules, "psycopg2", None)
    monkeypatch.delitem(sys.modules, "qorvex.trader_core.data.sources", raising=False)
    with pytest.raises(DataProviderError) as info:
        engine.load(["OGDC"], *PERIOD)
    assert str(info.value) == MESSAGE
    assert isinstance(info.value.__cause__, ImportError) and "psycopg2" in str(info.value.__cause__)
    assert vars(engine)["globally_available"] is False and engine._cache == {}


def test_source_failures_reach_the_caller_unchanged(serve, tmp_path, monkeypatch):
    import psycopg2

    engine = I.InbarReplayEngine([], EARLY)
    monkeypatch.setenv("QORVEX_HISTORY_DSN", f"host={tmp_path} dbname=history")  # no server there
    with pytest.raises(psycopg2.OperationalError):
        engine.load(["OGDC"], *PERIOD)
    serve(None)
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
        engine.load(["OGDC"], *PERIOD)
    assert engine.globally_available is False and engine._cache == {}


@pytest.mark.parametrize("bad, error", [
    (pd.DataFrame({"open": [1.0]}), KeyError),
    (pd.DataFrame({"datetime": ["2026-01-05T09:30", "not a time"], "open": 1.0}), ValueError),
])
def test_a_table_that_cannot_be_prepared_stops_the_load_after_the_earlier_ones(serve, bad, error):
    good = pd.DataFrame({"datetime": ["2026-01-05T09:30"], "open": 1.0, "high": 1.0, "low": 1.0, "close": 1.0,
                         "volume": 1})
    serve({"A": good, "B": bad, "C": good})
    engine = I.InbarReplayEngine([], EARLY)
    with pytest.raises(error):
        engine.load(["A", "B", "C"], *PERIOD)
    assert list(engine._cache) == ["A"] and list(engine._ts_arr) == ["A"]
    assert engine.globally_available is False


# --- windows ---------------------------------------------------------------------------

@pytest.fixture
def four_rows(history_db):
    history_db.write([("OGDC", f"2026-01-05T{t}:00+00:00", 1.0, 1.0, 1.0, 1.0, 1) for t in
                      ["09:29", "09:30", "09:34", "09:35"]])
    return loaded(["OGDC"])


@pytest.mark.parametrize("start, end", [
    (pd.Timestamp("2026-01-05 09:30"), pd.Timestamp("2026-01-05 09:35")),
    (pd.Timestamp("2026-01-05 14:30", tz=KARACHI), pd.Timestamp("2026-01-05 14:35", tz=KARACHI)),
    (dt.datetime(2026, 1, 5, 14, 30, tzinfo=PLUS5), dt.datetime(2026, 1, 5, 9, 35, tzinfo=UTC)),
    (dt.datetime(2026, 1, 5, 9, 30), dt.datetime(2026, 1, 5, 9, 35)),
    ("2026-01-05T14:30:00+05:00", "2026-01-05 09:35"),
    (np.datetime64("2026-01-05T09:30"), np.datetime64("2026-01-05T09:34:00.5")),
])
def test_a_window_is_half_open_in_naive_utc_whatever_its_bounds_are(four_rows, start, end):
    frame = four_rows.get_subbars("OGDC", start, end)
    assert stamps(frame) == ["2026-01-05 09:30:00", "2026-01-05 09:34:00"]
    assert list(frame.index) == [1, 2]  # positions in the cached table
    assert list(frame.columns) == list(four_rows._cache["OGDC"].columns)


def test_a_date_bound_is_its_midnight(four_rows):
    assert len(four_rows.get_subbars("OGDC", dt.date(2026, 1, 5), dt.date(2026, 1, 6))) == 4


def test_windows_without_rows_give_one_notice_per_symbol_and_utc_date(history_db, notices):
    history_db.write([(s, "2026-01-05T09:30:00+00:00", 1.0, 1.0, 1.0, 1.0, 1) for s in ["OGDC", "HBL"]])
    engine = loaded(["OGDC", "HBL"])
    at = pd.Timestamp("2026-01-05 11:00")
    windows = [
        ("OGDC", at, at),                                   # end at the start
        ("OGDC", at, at - pd.Timedelta(minutes=5)),         # end before the start
        ("OGDC", at + pd.Timedelta(hours=2), at + pd.Timedelta(hours=3)),
        ("OGDC", "2026-01-06 01:00+05:00", "2026-01-06 02:00+05:00"),  # still the 5th in UTC
        ("OGDC", at + pd.Timedelta(days=1), at + pd.Timedelta(days=1, minutes=5)),
        ("HBL", at, at + pd.Timedelta(minutes=5)),
    ]
    for symbol, start, end in windows:
        assert engine.get_subbars(symbol, start, end) is None
    assert engine._warned == {("OGDC", "2026-01-05"), ("OGDC", "2026-01-06"), ("HBL", "2026-01-05")}
    assert notices == [
        "[inbar] No 1-minute rows for OGDC in [2026-01-05 11:00:00, 2026-01-05 11:00:00) despite being inside "
        "intraday coverage -- falling back to outer-bar OHLC for this window.",
        "[inbar] No 1-minute rows for OGDC in [2026-01-06 11:00:00, 2026-01-06 11:05:00) despite being inside "
        "intraday coverage -- falling back to outer-bar OHLC for this window.",
        "[inbar] No 1-minute rows for HBL in [2026-01-05 11:00:00, 2026-01-05 11:05:00) despite being inside "
        "intraday coverage -- falling back to outer-bar OHLC for this window.",
    ]


def test_the_notice_shows_the_bounds_as_passed_on_the_console(history_db, capsys):
    history_db.write([("OGDC", "2026-01-05T09:30:00+00:00", 1.0, 1.0, 1.0, 1.0, 1)])
    engine = loaded(["OGDC"])
    start = dt.datetime(2026, 1, 5, 20, 0, tzinfo=PLUS5)
    assert engine.get_subbars("OGDC", start, "2026-01-05 21:00+05:00") is None
    assert capsys.readouterr().out == (
        "[inbar] No 1-minute rows for OGDC in [2026-01-05 20:00:00+05:00, 2026-01-05 21:00+05:00) despite being "
        "inside intraday coverage -- falling back to outer-bar OHLC for this window.\n")


GAP = (dt.date(2026, 6, 22), dt.date(2026, 6, 29))


@pytest.mark.parametrize("start, end, replayed", [
    ("2026-06-21 23:00", "2026-06-22 00:00", False),   # the excluded end on the gap's first date counts
    ("2026-06-22 09:30", "2026-06-22 09:45", False),
    ("2026-06-29 09:30", "2026-06-29 09:45", False),
    ("2026-06-30 09:30", "2026-06-30 09:45", True),
    ("2026-06-19 23:50", "2026-06-20 00:10", True),
    ("2026-01-04 23:50", "2026-01-05 00:10", False),  # starts the day before the coverage
])
def test_coverage_and_gap_ranges_refuse_windows_without_a_notice(history_db, notices, start, end, replayed):
    history_db.write([("OGDC", f"{d}T{t}+00:00", 1.0, 1.0, 1.0, 1.0, 1) for d in
                      ["2026-01-05", "2026-06-19", "2026-06-20", "2026-06-22", "2026-06-29", "2026-06-30"]
                      for t in ["00:00", "09:35"]])
    engine = loaded(["OGDC"], gap_ranges=[GAP], coverage_start=dt.date(2026, 1, 5))
    assert engine._available_for_window("OGDC", start, end) is replayed
    assert (engine.get_subbars("OGDC", start, end) is not None) is replayed
    assert notices == []


def test_missing_times_sort_last_and_never_fall_in_a_window(serve):
    serve({"A": pd.DataFrame({"datetime": [None, "2026-01-05T09:31", None, "2026-01-05T09:30"], "open": 1.0,
                              "high": 1.0, "low": 1.0, "close": 1.0, "volume": 1})})
    engine = loaded(["A"])
    assert stamps(engine._cache["A"]) == ["2026-01-05 09:30:00", "2026-01-05 09:31:00", "NaT", "NaT"]
    assert stamps(engine.get_subbars("A", "2026-01-05", "2030-01-01")) == ["2026-01-05 09:30:00",
                                                                          "2026-01-05 09:31:00"]
    assert engine.get_subbars("A", "2026-01-05 09:32", pd.NaT) is None


def test_the_store_follows_fields_that_callers_replace(four_rows):
    window = ("OGDC", "2026-01-05 09:30", "2026-01-05 09:35")
    four_rows._cache["OGDC"] = four_rows._cache["OGDC"].iloc[::-1].reset_index(drop=True)
    assert stamps(four_rows.get_subbars(*window)) == ["2026-01-05 09:34:00", "2026-01-05 09:30:00"]
    four_rows._ts_arr["OGDC"] = np.array(["2026-01-05T09:30", "2026-01-05T09:31"], dtype="M8[ns]")
    assert stamps(four_rows.get_subbars(*window)) == ["2026-01-05 09:35:00", "2026-01-05 09:34:00"]
    four_rows._cache["OGDC"] = four_rows._cache["OGDC"].iloc[:0]
    assert four_rows.get_subbars(*window) is None
    del four_rows._ts_arr["OGDC"]
    assert four_rows.get_subbars(*window) is None


def test_an_overridden_availability_test_is_the_one_asked(four_rows):
    asked = []

    class Open(I.InbarReplayEngine):
        def _available_for_window(self, symbol, window_start, window_end):
            asked.append((symbol, window_start, window_end))
            return True

    engine = Open([], dt.date(2030, 1, 1))  # the base test would refuse every window
    engine._cache, engine._ts_arr, engine.globally_available = four_rows._cache, four_rows._ts_arr, True
    assert stamps(engine.get_subbars("OGDC", "2026-01-05 09:34", "2026-01-05 09:36")) == [
        "2026-01-05 09:34:00", "2026-01-05 09:35:00"]
    assert asked == [("OGDC", "2026-01-05 09:34", "2026-01-05 09:36")]


def test_a_bound_that_is_no_time_raises_the_facilitys_error(four_rows):
    with pytest.raises(ValueError):
        four_rows.get_subbars("OGDC", "not a time", T0)
    with pytest.raises(TypeError):
        four_rows._available_for_window("OGDC", T0, object())


# --- the resolvers ----------------------------------------------------------------------

class Framed(I.InbarReplayEngine):
    """Asks for each window's frame through a get_subbars of its own."""

    def get_subbars(self, symbol, window_start, window_end):
        return super().get_subbars(symbol, window_start, window_end)


# Each resolver case runs three ways: straight from the store's arrays, over
# the frame an overriding get_subbars gives, and with levels of another number
# kind (the host's comparisons over the window's frame).
ROUTES = ["arrays", "frames", "host numbers"]


@pytest.fixture(params=ROUTES)
def replay(request, history_db):
    route = request.param

    def make(bars, symbol="OGDC"):
        write_minutes(history_db, symbol, bars)
        engine = loaded([symbol], cls=Framed if route == "frames" else I.InbarReplayEngine)
        window = (T0, T0 + pd.Timedelta(minutes=15))
        level = np.float64 if route == "host numbers" else (lambda v: v)
        return Resolver(engine, symbol, window, level)
    return make


class Resolver:
    def __init__(self, engine, symbol, window, level):
        self.engine, self.symbol, self.window, self.level = engine, symbol, window, level

    def entry(self, kind, limit, trigger=None, triggered=False, qty=1000, caps=False, rate=0.1,
              bar=(1.0, 1.0, 1.0, 1.0), ts="outer"):
        lv = self.level
        return self.engine.resolve_entry_order(self.symbol, kind, lv(limit), None if trigger is None else lv(trigger),
                                               triggered, qty, *self.window, *bar, ts, caps, rate)

    def bracket(self, sl, tp, qty=500, caps=False, rate=0.1, rule="SL_FIRST", bar=(1.0, 1.0, 1.0, 1.0), ts="outer"):
        lv = self.level
        return self.engine.resolve_bracket_exit(self.symbol, None if sl is None else lv(sl),
                                                None if tp is None else lv(tp), qty, *self.window, *bar, ts, caps,
                                                rate, rule)


def at(minute):
    return T0 + pd.Timedelta(minutes=minute)


def test_a_limit_buy_fills_in_the_first_minute_that_reaches_it(replay):
    r = replay([(101, 102, 100.5), (100.8, 101, 99.9), (99, 99.5, 98)])
    assert r.entry("BUY_LIMIT", 100.0) == ([{"price": 100.0, "qty": 1000, "ts": at(1)}], False)


@pytest.mark.parametrize("bars, events, flag", [
    ([(104, 104.5, 103.8), (104.9, 105.2, 104.7)], [(104.9, 1)], True),
    ([(106, 107, 105.8), (105.7, 106, 105.6), (105.7, 106, 105.4)], [(105.5, 2)], True),
    ([(106, 107, 105.8)], [], True),
    ([(104, 104.5, 103.8)], [], False),
])
def test_a_stop_limit_entry_rests_as_a_limit_from_the_minute_of_its_trigger(replay, bars, events, flag):
    r = replay(bars)
    got, triggered = r.entry("BUY_STOP_LIMIT", 105.5, trigger=105.0)
    assert [(e["price"], (e["ts"] - T0) // pd.Timedelta(minutes=1)) for e in got] == events
    assert triggered is flag


def test_a_triggered_stop_limit_and_every_other_kind_are_limit_buys(replay):
    r = replay([(104, 104.5, 103.8)])
    assert r.entry("BUY_STOP_LIMIT", 105.5, trigger=105.0, triggered=True) == (
        [{"price": 104.0, "qty": 1000, "ts": at(0)}], True)
    for kind in ["BUY_LIMIT", "buy_stop_limit", "SELL", "", None]:
        assert r.entry(kind, 105.5, trigger=105.0)[0] == [{"price": 104.0, "qty": 1000, "ts": at(0)}], kind
    assert r.entry("BUY_STOP_LIMIT", 105.5, trigger=None) == ([], False)  # never triggers


def test_the_flag_comes_back_as_passed_until_the_trigger_is_reached(replay):
    r = replay([(104, 104.5, 103.8)])
    flag = ["an earlier bar's flag"]
    assert r.entry("BUY_STOP_LIMIT", 105.5, trigger=105.0, triggered=flag)[1] is flag
    assert r.entry("BUY_LIMIT", 105.5, triggered=0)[1] == 0


def test_the_volume_cap_spreads_an_entry_over_the_minutes(replay):
    r = replay([(99, 100, 98, 99, 3000), (99, 100, 98, 99, 4000), (99, 100, 98, 99, 5000), (99, 100, 98, 99, 9000)])
    events, _ = r.entry("BUY_LIMIT", 100.0, caps=True, rate=0.1)
    assert [(e["qty"], e["ts"]) for e in events] == [(300, at(0)), (400, at(1)), (300, at(2))]
    assert all(type(e["qty"]) is int for e in events)


@pytest.mark.parametrize("rule, close, leg, price", [
    ("SL_FIRST", 101, "SL", 95.0),
    ("", 101, "SL", 95.0),
    (None, 101, "SL", 95.0),
    ("open_to_close_direction", 101, "SL", 95.0),
    ("OPEN_TO_CLOSE_DIRECTION", 101, "TP", 105.0),
    ("OPEN_TO_CLOSE_DIRECTION", 99, "SL", 95.0),
    ("OPEN_TO_CLOSE_DIRECTION", 100, "TP", 105.0),
])
def test_both_legs_in_one_minute_follow_the_same_minute_rule(replay, rule, close, leg, price):
    r = replay([(100, 106, 94, close, 10_000)])
    assert r.bracket(95.0, 105.0, rule=rule) == [{"price": price, "qty": 500, "ts": at(0), "leg": leg}]


def test_a_capped_exit_keeps_to_the_leg_that_filled(replay):
    r = replay([(100, 100.5, 94.5, 100, 2000), (104, 106, 103.5, 105, 2000), (94, 96, 93, 95, 2000)])
    assert r.bracket(95.0, 105.0, caps=True) == [
        {"price": 95.0, "qty": 200, "ts": at(0), "leg": "SL"},
        {"price": 94.0, "qty": 200, "ts": at(2), "leg": "SL"},
    ]


def test_a_minute_capped_to_nothing_leaves_both_legs_active(replay):
    r = replay([(100, 106, 94, 100, 5), (104, 106, 103, 105, 3000)])
    assert r.bracket(95.0, 105.0, caps=True) == [{"price": 105.0, "qty": 300, "ts": at(1), "leg": "TP"}]


def test_one_leg_alone(replay):
    r = replay([(100, 100.5, 99.5), (99.0, 99.2, 98.0), (107, 108, 106)])
    assert r.bracket(None, 105.0) == [{"price": 107.0, "qty": 500, "ts": at(2), "leg": "TP"}]
    assert r.bracket(99.2, None) == [{"price": 99.0, "qty": 500, "ts": at(1), "leg": "SL"}]


def test_without_minute_rows_the_outer_bar_fills_whole(replay):
    r = replay([(100, 100, 100)], symbol="HBL")
    r.symbol = "OGDC"  # nothing loaded for it
    bar = (100.0, 106.0, 94.0, 101.0)
    assert r.entry("BUY_LIMIT", 99.0, caps=True, bar=bar, ts="bar 7") == (
        [{"price": 99.0, "qty": 1000, "ts": "bar 7"}], False)
    assert r.bracket(95.0, 105.0, caps=True, rule="OPEN_TO_CLOSE_DIRECTION", bar=bar, ts="bar 7") == [
        {"price": 105.0, "qty": 500, "ts": "bar 7", "leg": "TP"}]


def test_a_window_without_rows_falls_back_once_noticed(replay, notices):
    r = replay([(100, 100, 100)])
    r.window = (at(60), at(75))
    assert r.entry("BUY_LIMIT", 99.0, bar=(98.0, 99.0, 97.0, 98.0))[0] == [{"price": 98.0, "qty": 1000, "ts": "outer"}]
    assert len(notices) == 1


def test_nothing_to_fill_reads_no_minute_data():
    class Untouchable(I.InbarReplayEngine):
        def get_subbars(self, *args):
            raise AssertionError("read")

        def _available_for_window(self, *args):
            raise AssertionError("read")

    engine = Untouchable([], EARLY)
    flag = object()
    args = (T0, at(15), 1.0, 1.0, 1.0, 1.0, "ts", True, 0.1)
    assert engine.resolve_entry_order("OGDC", "BUY_LIMIT", 1.0, None, flag, 0, *args) == ([], flag)
    assert engine.resolve_entry_order("OGDC", "BUY_LIMIT", 1.0, None, flag, -5, *args)[1] is flag
    assert engine.resolve_bracket_exit("OGDC", 1.0, 2.0, 0, *args, "SL") == []
    assert engine.resolve_bracket_exit("OGDC", None, None, 100, *args, "SL") == []


def test_an_overriding_get_subbars_is_called_with_the_window_as_passed():
    seen = []
    frame = pd.DataFrame({"ts": [at(3)], "open": [10.0], "high": [10.0], "low": [9.0], "close": [9.5],
                          "volume": [7]})

    class Given(I.InbarReplayEngine):
        def get_subbars(self, symbol, window_start, window_end):
            seen.append((symbol, window_start, window_end))
            return frame if symbol == "OGDC" else frame.iloc[:0]

    engine = Given([], EARLY)
    assert engine.resolve_entry_order("OGDC", "BUY_LIMIT", 9.5, None, False, 100, "a", "b", 1.0, 1.0, 1.0, 1.0,
                                      "ts", False, 0.1) == ([{"price": 9.5, "qty": 100, "ts": at(3)}], False)
    assert engine.resolve_bracket_exit("HBL", 0.5, None, 100, "c", "d", 1.0, 1.0, 0.5, 1.0, "fb", False, 0.1,
                                       "SL") == [{"price": 0.5, "qty": 100, "ts": "fb", "leg": "SL"}]
    assert seen == [("OGDC", "a", "b"), ("HBL", "c", "d")]
    engine.get_subbars = lambda *a: frame.drop(columns="volume")  # an instance attribute replaces it too
    with pytest.raises(KeyError, match="volume"):
        engine.resolve_entry_order("OGDC", "BUY_LIMIT", 9.5, None, False, 100, *(T0, T0), 1, 1, 1, 1, "ts", False,
                                   0.1)


def test_unusable_levels_raise_the_hosts_type_error(replay):
    r = replay([(100, 101, 99)])
    with pytest.raises(TypeError, match="'<=' not supported between instances of 'float' and 'NoneType'"):
        r.engine.resolve_entry_order("OGDC", "BUY_LIMIT", None, None, False, 100, *r.window, 1, 1, 1, 1, "ts",
                                     False, 0.1)
    with pytest.raises(TypeError, match="not supported between instances of 'float' and 'str'"):
        r.engine.resolve_bracket_exit("OGDC", "95", None, 100, *r.window, 1, 1, 1, 1, "ts", False, 0.1, "SL")


def test_signatures_take_every_parameter_by_name():
    import inspect

    entry = inspect.signature(I.InbarReplayEngine.resolve_entry_order)
    assert list(entry.parameters) == [
        "self", "symbol", "order_kind", "limit_price", "stop_trigger_price", "stop_triggered", "remaining_qty",
        "window_start", "window_end", "fallback_o", "fallback_h", "fallback_l", "fallback_c", "fallback_ts",
        "use_volume_caps", "participation_rate"]
    assert list(inspect.signature(I.InbarReplayEngine.resolve_bracket_exit).parameters)[-1] == "same_minute_conflict"
    engine = I.InbarReplayEngine(gap_ranges=[], coverage_start=EARLY)
    kwargs = dict(symbol="A", sl_price=1.0, tp_price=None, remaining_qty=5, window_start=T0, window_end=T0,
                  fallback_o=1.0, fallback_h=1.0, fallback_l=0.5, fallback_c=1.0, fallback_ts="t",
                  use_volume_caps=False, participation_rate=0.1, same_minute_conflict=None)
    assert engine.resolve_bracket_exit(**kwargs) == [{"price": 1.0, "qty": 5, "ts": "t", "leg": "SL"}]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'same_minute_conflict'"):
        engine.resolve_bracket_exit(*list(kwargs.values())[:-1])


# --- the whole replay against the plain version ----------------------------------------------

def random_history(rng, symbols, days):
    """Minute rows with skipped minutes and some missing volumes, over PSX sessions."""
    rows = []
    for symbol in symbols:
        price = rng.uniform(20, 200)
        for d in range(days):
            day = dt.date(2026, 3, 2) + dt.timedelta(days=d)
            for minute in range(0, 240):
                if rng.random() < 0.1:
                    continue
                at_ = dt.datetime(day.year, day.month, day.day, 9, 30, tzinfo=KARACHI) + dt.timedelta(minutes=minute)
                o = round(price, 2)
                price = max(1.0, price * (1 + rng.gauss(0, 0.004)))
                c = round(price, 2)
                h = round(max(o, c) + abs(rng.gauss(0, 0.2)), 2)
                lo = round(min(o, c) - abs(rng.gauss(0, 0.2)), 2)
                v = None if rng.random() < 0.05 else rng.choice([0, rng.randint(1, 20_000)])
                rows.append((symbol, at_, o, h, lo, c, v))
    return rows


def test_the_whole_replay_equals_the_plain_version_on_random_minutes(history_db, monkeypatch):
    rng = random.Random(49)
    symbols = ["OGDC", "HBL", "LUCK"]
    rows = random_history(rng, symbols, 4)
    history_db.write(rows)
    lines, oracle_lines = [], []
    monkeypatch.setattr(I, "log_line", lines.append)
    monkeypatch.setattr(peer, "log_line", oracle_lines.append)
    gaps, coverage = [(dt.date(2026, 3, 4), dt.date(2026, 3, 4))], dt.date(2026, 3, 3)
    engine = I.InbarReplayEngine(gaps, coverage)
    oracle = peer.InbarReplayEngine(gaps, coverage, source=sources().get_historical_data)
    for e in (engine, oracle):
        e.load(symbols + ["UNKNOWN"], dt.date(2026, 3, 2), dt.date(2026, 3, 5))
    calls = 0
    for symbol in symbols + ["UNKNOWN"]:
        for d in range(4):
            base = pd.Timestamp(2026, 3, 2 + d, 4, 15)
            for k in range(20):  # the session's 15-minute bars and a few beyond it
                start = base + pd.Timedelta(minutes=15 * k)
                end = start + pd.Timedelta(minutes=15)
                bound = rng.choice([lambda t: t, lambda t: t.tz_localize("UTC").tz_convert(KARACHI),
                                    lambda t: t.to_pydatetime()])
                ws, we = bound(start), bound(end)
                o = rng.uniform(20, 200)
                bar = (o, o * 1.01, o * 0.99, o * rng.choice([0.995, 1.0, 1.005]))
                qty = rng.choice([0, 100, 1000, 5000])
                caps, rate = rng.random() < 0.6, rng.choice([0.1, 0.05, 0.5])
                frame = engine._cache.get(symbol)
                ref = frame["open"].iloc[rng.randrange(len(frame))] if frame is not None else o
                kind = rng.choice(["BUY_LIMIT", "BUY_STOP_LIMIT"])
                limit = round(ref * rng.uniform(0.97, 1.01), 2)
                trigger = rng.choice([None, round(ref * rng.uniform(0.99, 1.03), 2)])
                triggered = rng.random() < 0.2
                args = (symbol, kind, limit, trigger, triggered, qty, ws, we, *bar, start, caps, rate)
                assert engine.resolve_entry_order(*args) == oracle.resolve_entry_order(*args), args
                sl = rng.choice([None, round(ref * rng.uniform(0.97, 1.0), 2)])
                tp = rng.choice([None, round(ref * rng.uniform(1.0, 1.03), 2)])
                rule = rng.choice(["OPEN_TO_CLOSE_DIRECTION", "SL_FIRST"])
                args = (symbol, sl, tp, qty, ws, we, *bar, start, caps, rate, rule)
                assert engine.resolve_bracket_exit(*args) == oracle.resolve_bracket_exit(*args), args
                calls += 2
    assert calls == 640
    assert lines == oracle_lines and lines
    assert engine._warned == oracle._warned
