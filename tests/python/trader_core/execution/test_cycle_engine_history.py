"""Intraday history load of TradingEngine (_load_symbol_history).

Record lists become frames as the plain pandas version of the load gives them
(bench/peers/cycle_engine_history.py, written step by step from the rule): columns,
their order and dtypes, the rows kept, the published rows, the console lines and the
state left behind. Then publication across loads, failed fetches, the real
TickvaneService against the fake market-data API, the LIVE-mode refusal, and a constructed
engine loading before its start."""

import decimal
import json
import time
from datetime import date, datetime, timedelta, timezone
from types import SimpleNamespace
from zoneinfo import ZoneInfo

import numpy as np
import pandas as pd
import pytest

import qorvex.config
from bench.peers.cycle_engine_history import PandasHistory, give_load_state
from qorvex.data import tickvane_service as tv
from qorvex.data.cache.kv_cache import KvCache
from qorvex.data.feed_mode import TradingMode
from qorvex.trader_core.execution import cycle_engine as ce
from qorvex.trader_core.execution.cycle_engine import EngineConfig, TradingEngine
from qorvex.utils.exceptions import DataProviderError
from qorvex.utils.logger import SYSTEM_FILE
from support.fake_market_data import FakeMarketData, Market, Reply, SimClock

KARACHI = ZoneInfo("Asia/Karachi")
UTC = timezone.utc
SYMBOL = "OGDC"
TODAY = date(2024, 3, 4)  # a Monday
MINUTE = 60_000
# 09:30 exchange time of TODAY, in epoch milliseconds and seconds.
OPEN_MS = int(datetime(2024, 3, 4, 9, 30, tzinfo=KARACHI).timestamp() * 1000)
OPEN_S = OPEN_MS // 1000
DAY_MS = 86_400_000
UP_TO = datetime(2024, 3, 4, 15, 0)  # naive: exchange-local
ABSENT = object()


class Service:
    """A data service answering `get_intraday` from a list (or raising what it is given)."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def get_intraday(self, symbol, lookback_days=2, *, use_cache=True):
        self.calls.append((symbol, lookback_days, use_cache))
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


class Sink:
    """A telemetry sink that records what it is given."""

    def __init__(self, fail=None):
        self.intraday = []
        self.fail = fail

    def publish_intraday(self, symbol, rows):
        if self.fail:
            raise self.fail
        self.intraday.append((symbol, rows))


@pytest.fixture
def lines(monkeypatch):
    out = []
    monkeypatch.setattr(ce, "log_line", out.append)
    return out


def make_engine(service, *, today=TODAY, local_tz=KARACHI, sink=None, config=None):
    e = TradingEngine.__new__(TradingEngine)
    give_load_state(e, service, config=config or EngineConfig(), today=today,
                    local_tz=None if local_tz is ABSENT else local_tz, telemetry=sink if sink is not None else Sink())
    e._trading_mode = TradingMode.WARM_START
    e.events = []
    e._log_system_event = lambda event, message, level="info", **context: e.events.append(
        (event, message, level, context))
    return e


def make_peer(service, *, today=TODAY, local_tz=KARACHI, now=None):
    return PandasHistory(service, today=today, local_tz=None if local_tz is ABSENT else local_tz,
                         telemetry=Sink(), now=now)


def ms(minutes, day=0):
    """Epoch ms `minutes` after 09:30 exchange time, `day` days after TODAY."""
    return OPEN_MS + minutes * MINUTE + day * DAY_MS


def kline(minutes, day=0, price=None, volume=100, **more):
    row = {"timestamp": ms(minutes, day), "price": 100.0 + minutes / 100 if price is None else price,
           "volume": volume, "open": 100.0, "high": 101, "low": 99.5}
    row.update(more)
    return row


def assert_same_frame(got, expected):
    pd.testing.assert_frame_equal(got, expected, check_exact=True)
    assert list(got.columns) == list(expected.columns)
    assert isinstance(got.index, pd.RangeIndex) and got.index.equals(expected.index)
    for name in got.columns:  # the same kinds of objects, not only equal values
        assert [type(v) for v in got[name].tolist()] == [type(v) for v in expected[name].tolist()], name


def outcome(target, call):
    try:
        return ("ok", target._load_symbol_history(SYMBOL, **call))
    except Exception as e:  # the same error from both
        return ("error", (type(e), str(e)))


def compare(records, call=None, prepare=None, today=TODAY, local_tz=KARACHI, now=None, lines=None):
    """Runs one load on the engine and on the pandas version; everything they give or leave
    must agree."""
    call = {"up_to": UP_TO, "use_cache": False, "publish": True, **(call or {})}
    engine = make_engine(Service(records), today=today, local_tz=local_tz)
    peer = make_peer(Service(records), today=today, local_tz=local_tz, now=now)
    if prepare:
        prepare(engine)
        prepare(peer)
    start = len(lines)
    got, expected = outcome(engine, call), outcome(peer, call)
    assert got[0] == expected[0], (got, expected)
    if got[0] == "ok":
        assert_same_frame(got[1], expected[1])
    else:
        assert got[1] == expected[1]
    assert engine._telemetry.intraday == peer._telemetry.intraday
    assert lines[start:] == peer.lines
    for name in ("_last_seen_ts", "_symbol_first_trade_time", "_symbol_open_price_today", "_today_date"):
        assert getattr(engine, name) == getattr(peer, name), name
    assert engine.events == peer.events == []
    return got[1], engine


def first_trade_at(hour, minute):
    def prepare(target):
        target._symbol_first_trade_time[SYMBOL] = datetime(2024, 3, 4, hour, minute, tzinfo=KARACHI)
        target._symbol_open_price_today[SYMBOL] = 1.0
    return prepare


def seen_up_to(minutes):
    def prepare(target):
        target._last_seen_ts[SYMBOL] = pd.Timestamp(ms(minutes), unit="ms", tz="UTC")
    return prepare


RNG = np.random.default_rng(11)
FRACTIONAL_SECONDS = [float(OPEN_S + 60 * k) + float(RNG.random()) for k in range(25)]

# name -> (records, call options, preparation)
CASES = {
    "klines of two days with missing fields": (
        [kline(m, -1) for m in range(0, 300, 37)] + [kline(m) for m in range(0, 400, 13)]
        + [{"timestamp": ms(50), "price": None, "volume": None, "open": None, "high": None, "low": None}], {}, None),
    "ts in seconds": ([{"ts": OPEN_S + 60 * k, "price": 10 + k, "volume": 5} for k in range(10)], {}, None),
    "ts and timestamp both": ([{"ts": OPEN_S + 60 * k, "timestamp": "x", "price": 1.5} for k in range(3)], {}, None),
    "PRICE and VOLUME": ([{"timestamp": ms(k), "PRICE": 7.25, "VOLUME": k} for k in range(4)], {}, None),
    "price and PRICE both": ([{"timestamp": ms(k), "PRICE": "p", "price": 7.0, "VOLUME": 1.5} for k in range(3)],
                             {}, None),
    "volume and VOLUME both": ([{"timestamp": ms(k), "price": 1.0, "VOLUME": "v", "volume": 2} for k in range(3)],
                               {}, None),
    "no volume key": ([{"timestamp": ms(k), "price": 3.0, "note": "n"} for k in range(5)], {}, None),
    "fractional seconds": ([{"ts": v, "price": 1.0} for v in FRACTIONAL_SECONDS], {}, None),
    "ints and floats of seconds": ([{"ts": OPEN_S, "price": 1}, {"ts": OPEN_S + 60.5, "price": 2},
                                    {"ts": OPEN_S + 120, "price": 3}], {}, None),
    "first time exactly 1e12 means seconds": ([{"ts": 1e12, "price": 1.0}] + [{"ts": ms(k), "price": 1.0}
                                                                          for k in range(3)], {}, None),
    "first time above 1e12 means milliseconds": ([{"ts": 1e12 + 1, "price": 1.0}, {"ts": OPEN_S, "price": 2.0}],
                                                 {"fallback_to_recent": True}, None),
    "first time missing means seconds": ([{"price": 1.0}] + [{"ts": OPEN_S + 60 * k, "price": 1.0}
                                                             for k in range(3)], {}, None),
    "first time None means seconds": ([{"ts": None, "price": 1.0}, {"ts": ms(1), "price": 1.0},
                                       {"ts": OPEN_S + 60, "price": 2.0}], {}, None),
    "times out of range": ([{"ts": OPEN_S, "price": 1.0}, {"ts": 10 ** 11, "price": 1.0},
                            {"ts": float("inf"), "price": 1.0}, {"ts": float("nan"), "price": 1.0}], {}, None),
    "texts with and without an offset": (
        [{"ts": "2024-03-04T10:00:00+05:00", "price": 1.0}, {"ts": "2024-03-04T06:00:00", "price": 2.0},
         {"ts": "2024-03-04 07:30:00Z", "price": 3.0}, {"ts": "garbage", "price": 4.0}, {"ts": None, "price": 5.0},
         {"ts": "2024-03-04T09:45:00.123456-01:00", "price": 6.0}], {}, None),
    "date-time values": (
        [{"ts": datetime(2024, 3, 4, 10, 0, tzinfo=KARACHI), "price": 1.0},
         {"ts": datetime(2024, 3, 4, 6, 0), "price": 2.0},
         {"ts": pd.Timestamp("2024-03-04 07:00:00.000000500", tz="UTC"), "price": 3.0},
         {"ts": datetime(2024, 3, 4, 8, 0, tzinfo=UTC), "price": 4.0}], {}, None),
    "aware date-times of one zone": ([{"ts": datetime(2024, 3, 4, 10, k, tzinfo=KARACHI), "price": 1.0}
                                      for k in range(5)], {}, None),
    "naive date-times": ([{"ts": datetime(2024, 3, 4, 5, k), "price": 1.0} for k in range(5)], {}, None),
    "numbers among texts": ([{"ts": "2024-03-04T10:00:00+05:00", "price": 1.0}, {"ts": OPEN_S, "price": 2.0}], {},
                            None),
    "numpy times": ([{"ts": np.int64(ms(k)), "price": np.float32(1.5)} for k in range(4)], {}, None),
    "bool times": ([{"ts": True, "price": 1.0}, {"ts": False, "price": 1.0}], {}, None),
    "missing prices": (
        [{"timestamp": ms(0), "price": None}, {"timestamp": ms(1), "price": float("nan")}, {"timestamp": ms(2)},
         {"timestamp": ms(3), "price": pd.NA}, {"timestamp": ms(4), "price": pd.NaT},
         {"timestamp": ms(5), "price": "12.5"}, {"timestamp": ms(6), "price": 12}], {}, None),
    "non-numeric volumes": (
        [{"timestamp": ms(k), "price": 1.0, "volume": v} for k, v in enumerate(
            ["abc", None, "12.5", "1_000", True, [], decimal.Decimal("3"), " 7 ", float("nan"), "inf", 10 ** 400])],
        {}, None),
    "volumes as texts only": ([{"timestamp": ms(k), "price": 1.0, "volume": str(k * 10)} for k in range(4)], {},
                              None),
    "volumes with a missing one": ([{"timestamp": ms(0), "price": 1.0, "volume": 5}, {"timestamp": ms(1), "price": 1.0}],
                                   {}, None),
    "volumes all None": ([{"timestamp": ms(k), "price": 1.0, "volume": None} for k in range(3)], {}, None),
    "bool volumes": ([{"timestamp": ms(k), "price": 1.0, "volume": k % 2 == 0} for k in range(3)], {}, None),
    "keys ts_local and ts_date": ([{"timestamp": ms(k), "price": 1.0, "ts_local": "a", "ts_date": 5, "z": k}
                                   for k in range(3)], {}, None),
    "other columns of every kind": (
        [{"timestamp": ms(k), "price": 1.0, "text": f"t{k}", "mixed": [1, "a", 2.5][k % 3], "flag": k % 2 == 1,
          "when": datetime(2024, 1, 1 + k), "nothing": None, "big": 2 ** 63 + k, "npint": np.int64(k),
          "f32": np.float32(k / 3), 7: "int label"} for k in range(6)], {}, None),
    "other columns with a dropped row": (
        [{"timestamp": ms(k), "price": 1.0, "text": f"t{k}", "flag": k % 2 == 1, "npint": np.int64(k)}
         for k in range(4)] + [{"timestamp": None, "price": 1.0, "text": "dropped", "flag": True, "extra": 1}],
        {}, None),
    "a key only in a dropped row": ([{"timestamp": ms(k), "price": 1.0, "open": k} for k in range(3)]
                                    + [{"timestamp": ms(9), "price": None, "open": None, "late": "x"}], {}, None),
    "unsorted with equal times": ([{"timestamp": ms(k % 3), "price": float(k), "seq": k} for k in range(9)][::-1], {},
                                  None),
    "yesterday and today": ([kline(m, -1) for m in range(5)] + [kline(m) for m in range(5)], {}, None),
    "no rows of today": ([kline(m, -1) for m in range(5)], {}, None),
    "fallback to the most recent day": ([kline(m, -3) for m in range(3)] + [kline(m, -1) for m in range(4)],
                                        {"fallback_to_recent": True}, None),
    "fallback with today's first trade recorded": ([kline(m, -1) for m in range(4)], {"fallback_to_recent": True},
                                                   first_trade_at(9, 45)),
    "fallback not needed": ([kline(m, -1) for m in range(4)] + [kline(m) for m in range(2)],
                            {"fallback_to_recent": True}, None),
    "up_to before the first row": ([kline(m) for m in range(5)], {"up_to": datetime(2024, 3, 4, 9, 0)}, None),
    "up_to aware": ([kline(m) for m in range(0, 60, 7)], {"up_to": datetime(2024, 3, 4, 5, 0, tzinfo=UTC)}, None),
    "up_to as text": ([kline(m) for m in range(0, 60, 7)], {"up_to": "2024-03-04T10:00:00+05:00"}, None),
    "up_to cuts the day": ([kline(m) for m in range(0, 400, 30)], {"up_to": datetime(2024, 3, 4, 12, 0)}, None),
    "first-trade cut": ([kline(m) for m in range(0, 60, 5)], {}, first_trade_at(9, 50)),
    "rows seen before": ([kline(m) for m in range(0, 60, 5)], {}, seen_up_to(30)),
    "publish off": ([kline(m) for m in range(0, 60, 5)], {"publish": False}, None),
    "no ts key": ([{"time": 1, "price": 1.0}], {}, None),
    "no price key": ([{"timestamp": ms(0), "close": 1.0}], {}, None),
    "a price that is no number": ([{"timestamp": ms(0), "price": "n/a"}], {}, None),
    "a later price that is no number": ([{"timestamp": ms(0), "price": 1.0}, {"timestamp": ms(1), "price": "n/a"}],
                                        {}, None),
}


@pytest.mark.parametrize("name", list(CASES))
def test_records_against_the_pandas_load(name, lines):
    records, call, prepare = CASES[name]
    compare(records, call, prepare, lines=lines)


def test_market_day_and_zone_found_when_absent(clock, lines):
    clock(datetime(2024, 3, 4, 20, 30, tzinfo=UTC))  # already the 5th in Karachi
    records = [kline(m, 1) for m in range(3)] + [kline(m) for m in range(3)]
    now = datetime(2024, 3, 5, 1, 30, tzinfo=KARACHI)
    frame, engine = compare(records, {"up_to": now + timedelta(hours=10)}, today=None, local_tz=ABSENT, now=now,
                            lines=lines)
    assert engine._today_date == date(2024, 3, 5) and engine._local_tz == KARACHI
    assert len(frame) == 3


def test_edge_cases_as_the_rule_gives_them(lines):
    # Records keyed timestamp/PRICE/VOLUME, and records without any volume key.
    engine = make_engine(Service([{"timestamp": ms(0), "PRICE": 5.5, "VOLUME": "7"}]))
    frame = engine._load_symbol_history(SYMBOL, up_to=UP_TO, use_cache=False, publish=False)
    assert list(frame.columns) == ["ts", "price", "volume"] and frame["volume"].tolist() == [7.0]
    engine = make_engine(Service([{"timestamp": ms(0), "price": 5.5}, {"timestamp": ms(1), "price": 6}]))
    frame = engine._load_symbol_history(SYMBOL, up_to=UP_TO, use_cache=False, publish=False)
    assert frame["volume"].tolist() == [0, 0] and str(frame["ts"].dtype) == "datetime64[ns, UTC]"
    assert frame["ts"].tolist() == [pd.Timestamp(ms(0), unit="ms", tz="UTC"), pd.Timestamp(ms(1), unit="ms", tz="UTC")]
    # A fallback day: its rows, one line, no first trade, nothing published, its last instant seen.
    del lines[:]
    engine = make_engine(Service([kline(m, -2) for m in range(3)]))
    frame = engine._load_symbol_history(SYMBOL, up_to=UP_TO, use_cache=False, publish=True, fallback_to_recent=True)
    assert len(frame) == 3 and lines == ["[OGDC] No data for today. Falling back to most recent data: 2024-03-02"]
    assert engine._symbol_first_trade_time == {} and engine._telemetry.intraday == []
    assert engine._last_seen_ts == {SYMBOL: pd.Timestamp(ms(2, -2), unit="ms", tz="UTC")}
    # No records at all: the three-column empty frame, nothing touched.
    engine = make_engine(Service([]))
    frame = engine._load_symbol_history(SYMBOL, up_to=UP_TO, use_cache=False, publish=True)
    assert_same_frame(frame, ce._empty_intraday_frame())
    assert engine._last_seen_ts == {} and engine._symbol_first_trade_time == {}


def test_first_trade_recorded_once_from_the_first_row_of_today(lines):
    engine = make_engine(Service([kline(m) for m in (3, 1, 2)] + [kline(0, -1)]))
    engine._load_symbol_history(SYMBOL, up_to=UP_TO, use_cache=False, publish=False)
    assert engine._symbol_first_trade_time == {SYMBOL: datetime(2024, 3, 4, 9, 31, tzinfo=KARACHI)}
    assert engine._symbol_open_price_today == {SYMBOL: 100.01}
    assert lines == ["[OGDC] First trade today: 09:31:00 PKT @ 100.01"]
    engine.service.answer = [kline(0)] + engine.service.answer  # an earlier row comes later: cut away
    frame = engine._load_symbol_history(SYMBOL, up_to=UP_TO, use_cache=False, publish=False)
    assert frame["ts"].min() == pd.Timestamp(ms(1), unit="ms", tz="UTC") and len(lines) == 1


# --- publication -------------------------------------------------------------------------------------


def published(engine):
    return [(symbol, [row["ts"] for row in rows]) for symbol, rows in engine._telemetry.intraday]


def iso(minutes):
    return datetime.fromtimestamp(ms(minutes) / 1000, UTC).isoformat()


def test_two_publishing_loads_publish_each_row_once(lines):
    engine = make_engine(Service([kline(m) for m in range(4)]))
    first = engine._load_symbol_history(SYMBOL, up_to=UP_TO, use_cache=False, publish=True)
    second = engine._load_symbol_history(SYMBOL, up_to=UP_TO, use_cache=False, publish=True)
    assert_same_frame(first, second)
    assert published(engine) == [(SYMBOL, [iso(m) for m in range(4)])]
    (_, rows), = engine._telemetry.intraday
    assert rows[0] == {"ts": iso(0), "price": 100.0, "volume": 100.0}
    assert [list(r) for r in rows] == [["ts", "price", "volume"]] * 4
    assert all(type(r["price"]) is float and type(r["volume"]) is float for r in rows)


def test_a_load_without_publishing_marks_its_rows_seen(lines):
    engine = make_engine(Service([kline(m) for m in range(3)]))
    engine._load_symbol_history(SYMBOL, up_to=UP_TO, use_cache=False, publish=False)
    engine.service.answer = [kline(m) for m in range(6)]
    engine._load_symbol_history(SYMBOL, up_to=UP_TO, use_cache=False, publish=True)
    assert published(engine) == [(SYMBOL, [iso(3), iso(4), iso(5)])]
    assert engine._last_seen_ts[SYMBOL] == pd.Timestamp(ms(5), unit="ms", tz="UTC")


def test_a_failing_publication_offers_the_same_rows_again(lines):
    sink = Sink(fail=OSError("sink down"))
    engine = make_engine(Service([kline(m) for m in range(3)]), sink=sink)
    with pytest.raises(OSError, match="sink down"):
        engine._load_symbol_history(SYMBOL, up_to=UP_TO, use_cache=False, publish=True)
    assert SYMBOL in engine._symbol_first_trade_time and engine._last_seen_ts == {}
    sink.fail = None
    engine._load_symbol_history(SYMBOL, up_to=UP_TO, use_cache=False, publish=True)
    assert published(engine) == [(SYMBOL, [iso(0), iso(1), iso(2)])]


def test_rows_before_the_recorded_first_trade_are_not_published(lines):
    # The frame is not cut (the session start is withheld), the publication still skips
    # the rows before the recorded first trade.
    engine = make_engine(Service([kline(m) for m in range(5)]))
    engine._symbol_first_trade_time[SYMBOL] = datetime(2024, 3, 4, 9, 32, tzinfo=KARACHI)
    engine._get_symbol_session_start = lambda symbol: None
    frame = engine._load_symbol_history(SYMBOL, up_to=UP_TO, use_cache=False, publish=True)
    assert len(frame) == 5
    assert published(engine) == [(SYMBOL, [iso(2), iso(3), iso(4)])]


def test_a_price_that_is_no_number_stops_before_the_rows_are_marked_seen(lines):
    engine = make_engine(Service([kline(0), kline(1, price="n/a")]))
    with pytest.raises(ValueError, match="could not convert string to float: 'n/a'"):
        engine._load_symbol_history(SYMBOL, up_to=UP_TO, use_cache=False, publish=True)
    assert SYMBOL in engine._symbol_first_trade_time and engine._last_seen_ts == {}
    assert engine._telemetry.intraday == []


# --- failed fetches ----------------------------------------------------------------------------------


def stored_frame(day):
    engine = make_engine(Service([kline(m, day) for m in range(3)]), today=TODAY + timedelta(days=day))
    return engine._load_symbol_history(SYMBOL, up_to=datetime(2030, 1, 1), use_cache=False, publish=False)


@pytest.mark.parametrize("stored_day, fallback, gives", [
    (None, False, "empty"),
    (0, False, "stored"),
    (-1, False, "empty"),     # an earlier day's frame is no frame of today
    (-1, True, "stored"),     # unless the most recent data is asked for
    (None, True, "empty"),
])
def test_a_failed_fetch(stored_day, fallback, gives, lines):
    engine = make_engine(Service(DataProviderError("upstream 500")))
    stored = None if stored_day is None else stored_frame(stored_day)
    if stored is not None:
        engine._intraday_cache[SYMBOL] = stored
    del lines[:]
    frame = engine._load_symbol_history(SYMBOL, up_to=UP_TO, use_cache=True, publish=True,
                                        fallback_to_recent=fallback)
    if gives == "stored":
        assert frame is stored
    else:
        assert_same_frame(frame, ce._empty_intraday_frame())
    message = "Intraday fetch failed for OGDC: upstream 500"
    assert lines == [message]
    assert engine.events == [("data_provider_error", message, "error", {"symbol": SYMBOL})]
    assert engine._last_seen_ts == {} and engine._symbol_first_trade_time == {} and engine._today_date == TODAY


def test_a_failed_fetch_before_the_market_day_is_set_reads_the_clock_without_keeping_it(clock, lines):
    clock(datetime(2024, 3, 4, 6, 0, tzinfo=UTC))
    engine = make_engine(Service(DataProviderError("down")), today=None)
    engine._intraday_cache[SYMBOL] = stored = stored_frame(0)
    assert engine._load_symbol_history(SYMBOL, up_to=UP_TO, use_cache=True, publish=False) is stored
    assert engine._today_date is None


def test_other_errors_of_the_data_service_reach_the_caller(lines):
    engine = make_engine(Service(RuntimeError("boom")))
    with pytest.raises(RuntimeError, match="^boom$"):
        engine._load_symbol_history(SYMBOL, up_to=UP_TO, use_cache=True, publish=True)
    engine.service = object()
    with pytest.raises(AttributeError):
        engine._load_symbol_history(SYMBOL, up_to=UP_TO, use_cache=True, publish=True)
    engine.service = Service(["not a record"])
    with pytest.raises(TypeError, match="^an intraday record must be a dict, not str$"):
        engine._load_symbol_history(SYMBOL, up_to=UP_TO, use_cache=True, publish=True)
    assert lines == [] and engine.events == []


def test_the_service_is_asked_with_the_configured_lookback_and_the_given_cache_flag(lines):
    engine = make_engine(Service([]), config=EngineConfig(lookback_days=5))
    for flag in (True, False, 0):
        engine._load_symbol_history(SYMBOL, up_to=UP_TO, use_cache=flag, publish=False)
    assert engine.service.calls == [(SYMBOL, 5, True), (SYMBOL, 5, False), (SYMBOL, 5, 0)]
    assert type(engine.service.calls[2][2]) is int


# --- the LIVE-mode refusal ---------------------------------------------------------------------------


def test_live_mode_on_the_stream_source_refuses(lines):
    engine = make_engine(Service([kline(0)]))
    engine._using_websocket = True
    engine._trading_mode = TradingMode.LIVE
    with pytest.raises(RuntimeError) as e:
        engine._load_symbol_history("HBL", up_to=UP_TO, use_cache=False, publish=True)
    assert type(e.value) is RuntimeError and str(e.value) == (
        "ARCHITECTURE VIOLATION: Cannot call _load_symbol_history() for HBL in WebSocket LIVE mode. "
        "This method uses REST endpoints (QorvexService).\n"
        "For LIVE mode, use WebSocket bar history instead:\n"
        "  history_df = self.service.get_bar_history(symbol)\n"
        "Historical data should be seeded separately using seed_historical_bars() from qorvex_toolkit library "
        "(separate installation).")
    assert engine.service.calls == [] and lines == []
    for websocket, mode in [(True, TradingMode.WARM_START), (False, TradingMode.LIVE)]:
        engine._using_websocket, engine._trading_mode = websocket, mode
        assert len(engine._load_symbol_history("HBL", up_to=UP_TO, use_cache=False, publish=False)) == 1


# --- the real TickvaneService against the fake market-data API ------------------------------------------


class NoSleep:
    """The service module's `time`: the spacing between requests is not slept."""

    def sleep(self, seconds):
        pass

    def monotonic(self):
        return time.monotonic()


# 11:00 exchange time on TODAY: the latest 100 one-minute klines are of the morning.
MARKET_NOW = datetime(2024, 3, 4, 11, 0, tzinfo=KARACHI)


@pytest.fixture
def market(monkeypatch, tmp_path, clock):
    monkeypatch.setattr(tv, "time", NoSleep())
    clock(MARKET_NOW)
    with FakeMarketData(market=Market(clock=SimClock(speed=0, start=MARKET_NOW.timestamp()))) as md:
        service = tv.TickvaneService(md.url, timeout=2, cache=KvCache(str(tmp_path / "cache.db")))
        yield md, service


def test_tickvane_klines_become_the_frame_of_today(market, lines):
    md, service = market
    engine = make_engine(service)
    peer = make_peer(service)
    up_to = datetime(2024, 3, 4, 10, 30)
    frame = engine._load_symbol_history(SYMBOL, up_to=up_to, use_cache=False, publish=True)
    assert_same_frame(frame, peer._load_symbol_history(SYMBOL, up_to=up_to, use_cache=False, publish=True))
    assert list(frame.columns) == ["ts", "price", "volume", "open", "high", "low"]
    assert 0 < len(frame) < 100 and frame["ts"].max() <= pd.Timestamp("2024-03-04 05:30", tz="UTC")
    assert engine._telemetry.intraday == peer._telemetry.intraday and len(engine._telemetry.intraday[0][1]) == len(frame)
    assert len(md.requests_to(f"/klines/{SYMBOL}/1m")) == 2


def test_tickvane_empty_reply(market, lines):
    md, service = market
    md.set_data(f"/klines/{SYMBOL}/1m", [])
    engine = make_engine(service)
    assert_same_frame(engine._load_symbol_history(SYMBOL, up_to=UP_TO, use_cache=False, publish=True),
                      ce._empty_intraday_frame())
    assert engine._telemetry.intraday == [] and lines == []


@pytest.mark.parametrize("stored_day, gives", [(0, "stored"), (None, "empty"), (-1, "empty")])
def test_tickvane_status_500(market, stored_day, gives, lines):
    md, service = market
    md.on(f"/klines/{SYMBOL}/1m", Reply(status=500))
    engine = make_engine(service)
    stored = None if stored_day is None else stored_frame(stored_day)
    if stored is not None:
        engine._intraday_cache[SYMBOL] = stored
    del lines[:]
    frame = engine._load_symbol_history(SYMBOL, up_to=UP_TO, use_cache=False, publish=True)
    if gives == "stored":
        assert frame is stored
    else:
        assert_same_frame(frame, ce._empty_intraday_frame())
    (line,) = lines
    assert line.startswith("Intraday fetch failed for OGDC: ") and "500" in line
    assert engine.events == [("data_provider_error", line, "error", {"symbol": SYMBOL})]


def test_tickvane_cache_flag_passes_through(market, lines):
    md, service = market
    engine = make_engine(service)
    path = f"/klines/{SYMBOL}/1m"
    for _ in range(2):
        engine._load_symbol_history(SYMBOL, up_to=UP_TO, use_cache=True, publish=False)
    assert len(md.requests_to(path)) == 1
    for _ in range(2):
        engine._load_symbol_history(SYMBOL, up_to=UP_TO, use_cache=False, publish=False)
    assert len(md.requests_to(path)) == 3


def test_settings_zone_is_used_before_start(monkeypatch, lines):
    monkeypatch.setattr(ce, "settings", SimpleNamespace(timezone="UTC"))
    # 23:30 UTC of the 3rd is the 4th in Karachi, the 3rd in UTC.
    late = {"timestamp": int(datetime(2024, 3, 3, 23, 30, tzinfo=UTC).timestamp() * 1000), "price": 1.0}
    engine = make_engine(Service([late]), today=date(2024, 3, 3), local_tz=ABSENT)
    frame = engine._load_symbol_history(SYMBOL, up_to=datetime(2024, 3, 4), use_cache=False, publish=False)
    assert len(frame) == 1 and engine._local_tz == ZoneInfo("UTC")


# --- a constructed engine before its start ----------------------------------------------------------


class Strategy:
    name = "probe"


def test_a_constructed_engine_loads_before_start(market, tmp_path, monkeypatch, fake_backend, lines):
    md, service = market
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(qorvex.config.settings, "backend_url", fake_backend.url)
    sink = Sink()
    engine = TradingEngine([SYMBOL], Strategy(), data_service=service, telemetry=sink)
    assert engine._telemetry is sink and engine._today_date is None
    del lines[:]
    up_to = datetime(2024, 3, 4, 10, 30, tzinfo=KARACHI)
    frame = engine._load_symbol_history(SYMBOL, up_to=up_to, use_cache=False, publish=True)
    assert engine._today_date == TODAY and engine._local_tz == KARACHI  # from the pinned clock and the settings
    (symbol, rows), = sink.intraday
    assert symbol == SYMBOL and len(rows) == len(frame) > 0
    assert lines == [f"[OGDC] First trade today: {engine._symbol_first_trade_time[SYMBOL]:%H:%M:%S} PKT @ "
                     f"{frame['price'].iloc[0]:.2f}"]
    # A failed fetch is a system event of the paper logger and gives the stored frame of today.
    md.on(f"/klines/{SYMBOL}/1m", Reply(status=500))
    engine._intraday_cache[SYMBOL] = frame
    assert engine._load_symbol_history(SYMBOL, up_to=up_to, use_cache=False, publish=True) is frame
    with open(engine._paper_logger.log_dir / SYSTEM_FILE, encoding="utf-8") as f:
        event = json.loads(f.read().splitlines()[-1])
    assert (event["event"], event["level"], event["context"]) == ("data_provider_error", "error", {"symbol": SYMBOL})
    assert event["message"] == lines[-1] and lines[-1].startswith("Intraday fetch failed for OGDC: ")
