"""The engine's clock: the exchange zone, exchange-local text (_format_local_time), UTC
timestamps (_to_utc_timestamp) against the rule written here in Python, and each
symbol's first trade of the market day with its listing."""

from datetime import datetime, timedelta, timezone
from types import SimpleNamespace
from zoneinfo import ZoneInfo

import pandas as pd
import pytest

from qorvex.trader_core.execution import cycle_engine as ce
from qorvex.trader_core.execution.cycle_engine import TradingEngine

KARACHI = ZoneInfo("Asia/Karachi")
LONDON = ZoneInfo("Europe/London")
IST = timezone(timedelta(hours=5, minutes=30), "IST")
UTC = timezone.utc
ABSENT = object()


@pytest.fixture
def lines(monkeypatch):
    out = []
    monkeypatch.setattr(ce, "log_line", out.append)
    return out


def engine(local_tz=KARACHI, symbols=("ABC", "XYZ")):
    e = TradingEngine.__new__(TradingEngine)
    if local_tz is not ABSENT:
        e._local_tz = local_tz
    e.symbols = list(symbols)
    e._symbol_first_trade_time = {}
    e._symbol_open_price_today = {}
    return e


def format_rule(local_tz, when, fmt="%H:%M %Z"):
    tz = local_tz if local_tz is not None else when.tzinfo
    if when.tzinfo is None and tz is not None:
        when = when.replace(tzinfo=tz)
    if tz is None:
        return when.strftime(fmt)
    return when.astimezone(tz).strftime(fmt)


def utc_rule(local_tz, value):
    ts = pd.Timestamp(value)
    if ts is pd.NaT:
        raise ValueError("Cannot convert NaT to UTC timestamp")
    if ts.tzinfo is None and local_tz is not None:
        ts = ts.replace(tzinfo=local_tz)
    return ts if ts.tzinfo is None else ts.tz_convert("UTC")


VALUES = [
    datetime(2024, 3, 4, 10, 0),
    datetime(2024, 3, 4, 10, 0, 59, 999999),
    datetime(2024, 3, 4, 4, 32, 10, tzinfo=UTC),
    datetime(2024, 3, 4, 23, 30, tzinfo=KARACHI),
    datetime(2024, 3, 4, 1, 0, tzinfo=timezone(timedelta(hours=-3))),
    datetime(2024, 10, 27, 1, 30),            # twice in London: fold 0 ...
    datetime(2024, 10, 27, 1, 30, fold=1),    # ... and fold 1
    datetime(2024, 10, 27, 0, 30, fold=1, tzinfo=UTC),
    datetime(1969, 12, 31, 23, 59, 59, 1),
    pd.Timestamp("2024-03-04 04:32:10.123456789", tz="UTC"),
    pd.Timestamp("2024-03-04 10:00:00"),
    pd.Timestamp("2024-07-01 12:00", tz="Europe/London"),
]
ZONES = [KARACHI, LONDON, IST, UTC, None]
FORMATS = ["%H:%M %Z", "%Y-%m-%d %H:%M:%S %Z", "%z|%f|%%|%j|%a %b|%p", ""]


@pytest.mark.parametrize("zone", ZONES, ids=str)
def test_format_local_time_against_the_rule(zone, monkeypatch):
    monkeypatch.setattr(ce, "settings", SimpleNamespace(timezone="No/Such_Zone"))
    e = engine(zone)
    for when in VALUES:
        for fmt in FORMATS:
            assert e._format_local_time(when, fmt) == format_rule(zone, when, fmt), (when, fmt)
        assert e._format_local_time(when) == format_rule(zone, when)


@pytest.mark.parametrize("zone", ZONES, ids=str)
def test_to_utc_timestamp_against_the_rule(zone, monkeypatch):
    monkeypatch.setattr(ce, "settings", SimpleNamespace(timezone="No/Such_Zone"))
    e = engine(zone)
    texts = ["2024-03-04T10:00:00+05:00", "2024-03-04 10:00", "2024-03-04"]
    for value in VALUES + texts:
        got, expected = e._to_utc_timestamp(value), utc_rule(zone, value)
        assert type(got) is pd.Timestamp and got == expected and repr(got) == repr(expected), value
        assert got.tz == expected.tz


def test_worked_cases_of_the_time_conversions():
    e = engine()
    assert e._format_local_time(datetime(2024, 3, 4, 10, 0)) == "10:00 PKT"
    assert e._to_utc_timestamp(datetime(2024, 3, 4, 10, 0)) == pd.Timestamp("2024-03-04 05:00", tz="UTC")
    assert e._format_local_time(datetime(2024, 3, 4, 4, 32, tzinfo=UTC)) == "09:32 PKT"
    assert e._format_local_time(datetime(2024, 3, 4, 4, 32, 10, tzinfo=UTC),
                                "%Y-%m-%d %H:%M:%S %Z") == "2024-03-04 09:32:10 PKT"
    assert e._format_local_time(datetime(2024, 3, 4, 4, 32, tzinfo=UTC), fmt="%H") == "09"


class RecordingSettings:
    def __init__(self, **values):
        self.reads = []
        self.values = values

    def __getattr__(self, name):
        self.reads.append(name)
        if name in self.values:
            return self.values[name]
        raise AttributeError(name)


@pytest.mark.parametrize("local_tz", [ABSENT, None])
def test_zone_before_start_comes_from_the_settings_and_stays(local_tz, monkeypatch):
    settings = RecordingSettings()  # no `timezone`: "Asia/Karachi"
    monkeypatch.setattr(ce, "settings", settings)
    e = engine(local_tz)
    assert e._format_local_time(datetime(2024, 3, 4, 10, 0)) == "10:00 PKT"
    assert e._local_tz == KARACHI and settings.reads == ["timezone"]
    assert e._to_utc_timestamp("2024-03-04 10:00") == pd.Timestamp("2024-03-04 05:00", tz="UTC")
    assert settings.reads == ["timezone"]


def test_aware_values_need_no_zone(monkeypatch):
    settings = RecordingSettings(timezone="Asia/Karachi")
    monkeypatch.setattr(ce, "settings", settings)
    e = engine(ABSENT)
    ts = e._to_utc_timestamp(datetime(2024, 3, 4, 4, 32, tzinfo=UTC))
    assert ts == pd.Timestamp("2024-03-04 04:32", tz="UTC") and str(ts.tz) == "UTC"
    assert settings.reads == [] and not hasattr(e, "_local_tz")


def test_an_unknown_zone_is_not_kept(monkeypatch):
    settings = RecordingSettings(timezone="Mars/Olympus_Mons")
    monkeypatch.setattr(ce, "settings", settings)
    e = engine(ABSENT)
    assert e._format_local_time(datetime(2024, 3, 4, 10, 0, tzinfo=KARACHI)) == "10:00 PKT"
    assert e._format_local_time(datetime(2024, 3, 4, 10, 0)) == "10:00 "
    naive = e._to_utc_timestamp(datetime(2024, 3, 4, 10, 0))
    assert naive == pd.Timestamp("2024-03-04 10:00") and naive.tzinfo is None
    assert e._to_utc_timestamp(datetime(2024, 3, 4, 10, 0, tzinfo=KARACHI)) == pd.Timestamp("2024-03-04 05:00",
                                                                                          tz="UTC")
    assert not hasattr(e, "_local_tz") and settings.reads == ["timezone"] * 3  # tried again at each call


@pytest.mark.parametrize("value", [None, "NaT", pd.NaT, float("nan")])
def test_not_a_time(value):
    with pytest.raises(ValueError, match="^Cannot convert NaT to UTC timestamp$"):
        engine()._to_utc_timestamp(value)


def test_conversion_errors_reach_the_caller():
    with pytest.raises(ValueError, match="could not convert string to Timestamp"):
        engine()._to_utc_timestamp("not a time")
    with pytest.raises(TypeError, match="^_format_local_time\\(\\) needs a datetime, not str$"):
        engine()._format_local_time("10:00")
    with pytest.raises(ValueError, match="NaTType does not support astimezone"):
        engine()._format_local_time(pd.NaT)
    with pytest.raises(TypeError, match="the exchange zone must be a tzinfo, not str"):
        engine("Asia/Karachi")._format_local_time(datetime(2024, 3, 4))


# --- first trades of the day ----------------------------------------------------------------------


FIRST = pd.Timestamp("2024-03-04 04:32:10", tz="UTC")


def test_first_report_is_recorded_and_printed(lines):
    e = engine()
    assert e._record_symbol_first_trade("ABC", FIRST, 123.456) is None
    assert e._symbol_first_trade_time == {"ABC": datetime(2024, 3, 4, 9, 32, 10, tzinfo=KARACHI)}
    assert type(e._symbol_first_trade_time["ABC"]) is datetime
    assert e._symbol_open_price_today == {"ABC": 123.456}
    assert lines == ["[ABC] First trade today: 09:32:10 PKT @ 123.46"]
    assert e.get_today_first_trade_time("ABC") == e._get_symbol_session_start("ABC") == datetime(
        2024, 3, 4, 9, 32, 10, tzinfo=KARACHI)
    assert e.get_today_first_price("ABC") == 123.456


@pytest.mark.parametrize("later", [FIRST - pd.Timedelta(hours=1), FIRST + pd.Timedelta(hours=1)])
def test_later_reports_of_the_day_change_nothing(later, lines):
    e = engine()
    e._record_symbol_first_trade("ABC", FIRST, 123.456)
    before = (dict(e._symbol_first_trade_time), dict(e._symbol_open_price_today))
    e._record_symbol_first_trade("ABC", later, 99)
    assert (e._symbol_first_trade_time, e._symbol_open_price_today) == before and len(lines) == 1


def test_a_new_day_records_again(lines):
    e = engine()
    e._record_symbol_first_trade("ABC", FIRST, 123.456)
    e._symbol_first_trade_time.clear()  # the run loop's day change
    e._symbol_open_price_today.clear()
    e._record_symbol_first_trade("ABC", FIRST + pd.Timedelta(days=1), 7)
    assert lines[1] == "[ABC] First trade today: 09:32:10 PKT @ 7.00"
    assert e._symbol_open_price_today == {"ABC": 7.0} and type(e._symbol_open_price_today["ABC"]) is float


@pytest.mark.parametrize("symbol", ["XYZ", "abc", "ABC "])
def test_accessors_without_a_first_trade(symbol, lines):
    e = engine()
    e._record_symbol_first_trade("ABC", FIRST, 1)
    assert e.get_today_first_trade_time(symbol) is None and e.get_today_first_price(symbol) is None
    assert e._get_symbol_session_start(symbol) is None


def test_zone_for_the_first_trade_from_the_settings(monkeypatch, lines):
    monkeypatch.setattr(ce, "settings", SimpleNamespace())
    e = engine(ABSENT)
    e._record_symbol_first_trade("ABC", FIRST, 1)
    assert e._local_tz == KARACHI and lines == ["[ABC] First trade today: 09:32:10 PKT @ 1.00"]


def test_an_unknown_zone_keeps_the_first_trade_in_utc(monkeypatch, lines):
    monkeypatch.setattr(ce, "settings", SimpleNamespace(timezone="Nowhere/Land"))
    e = engine(ABSENT)
    e._record_symbol_first_trade("ABC", FIRST, 1)
    stored = e._symbol_first_trade_time["ABC"]
    assert stored == FIRST and stored.utcoffset() == timedelta(0) and not hasattr(e, "_local_tz")
    assert lines == ["[ABC] First trade today: 04:32:10 UTC @ 1.00"]


def test_first_trade_failures(lines):
    e = engine()
    with pytest.raises(TypeError, match="Cannot convert tz-naive Timestamp"):
        e._record_symbol_first_trade("ABC", pd.Timestamp("2024-03-04 04:32"), 1)
    assert e._symbol_first_trade_time == {} and lines == []
    with pytest.raises(ValueError, match="could not convert string to float: 'x'"):
        e._record_symbol_first_trade("ABC", FIRST, "x")
    assert "ABC" in e._symbol_first_trade_time and e.get_today_first_price("ABC") is None and lines == []
    e._record_symbol_first_trade("ABC", FIRST, 5)  # ignored: the time is recorded
    assert e._symbol_open_price_today == {}


def test_listing_without_first_trades(lines):
    engine()._log_daily_first_trades()
    assert lines == ["No first trades recorded yet today."]


def test_listing(lines):
    e = engine(symbols=("ABC", "XYZ", "ZRO", "NOP"))
    e._record_symbol_first_trade("ABC", FIRST, 123.456)
    e._record_symbol_first_trade("ZRO", FIRST + pd.Timedelta(minutes=3), 0)
    e._record_symbol_first_trade("OTHER", FIRST, 1)  # not one of the engine's symbols
    e._symbol_first_trade_time["NOP"] = datetime(2024, 3, 4, 10, 5, tzinfo=KARACHI)  # no price stored
    del lines[:]
    e._log_daily_first_trades()
    assert lines == ["Today's first trades (PKT):", "[ABC] 09:32 PKT @ 123.46", "[XYZ] No trades yet today.",
                     "[ZRO] 09:35 PKT @ 0.00", "[NOP] 10:05 PKT @ n/a"]


def test_listing_times_go_through_the_instance(lines):
    e = engine(symbols=("ABC",))
    e._record_symbol_first_trade("ABC", FIRST, 2)
    e._format_local_time = lambda when: "<" + when.isoformat() + ">"
    del lines[:]
    e._log_daily_first_trades()
    assert lines[1] == "[ABC] <2024-03-04T09:32:10+05:00> @ 2.00"
