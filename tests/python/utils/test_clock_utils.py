"""Clock helpers: default settings, other settings, no settings (environment), lenient zones."""
from datetime import datetime, timedelta, timezone
from types import SimpleNamespace
from zoneinfo import ZoneInfo

import pytest

from qorvex import _native
from qorvex.utils import clock_utils as cu
from qorvex.utils import exchange_hours_service as ehs

PKT = ZoneInfo("Asia/Karachi")
# 2025-01-07 is a Tuesday, 2025-01-10 a Friday.


@pytest.fixture
def pinned():
    def pin(dt):
        _native._pin_clock(dt)
    yield pin
    _native._pin_clock(None)


@pytest.fixture
def default_settings(monkeypatch):
    s = SimpleNamespace(timezone="Asia/Karachi", alignment_minutes=15)  # no exchange_hours member
    monkeypatch.setattr(cu, "settings", s)
    return s


def test_now_tz_follows_the_settings_zone(pinned, monkeypatch):
    pinned(datetime(2025, 1, 7, 5, 0, 0, 123456, tzinfo=timezone.utc))
    monkeypatch.setattr(cu, "settings", SimpleNamespace(timezone="Europe/London"))
    now = cu.now_tz()
    assert now.tzinfo is ZoneInfo("Europe/London") and now == datetime(2025, 1, 7, 5, 0, 0, 123456, tzinfo=timezone.utc)
    monkeypatch.setattr(cu, "settings", SimpleNamespace())  # no member: Karachi, not the variable
    monkeypatch.setenv("VELQUIN_TZ", "Europe/London")
    assert cu.now_tz().tzinfo is PKT and cu.now_tz().isoformat() == "2025-01-07T10:00:00.123456+05:00"


def test_no_settings_object_reads_the_environment(pinned, monkeypatch):
    pinned(datetime(2025, 1, 7, 10, 7, 30, tzinfo=PKT))
    monkeypatch.setattr(cu, "settings", None)
    monkeypatch.delenv("VELQUIN_TZ", raising=False)
    monkeypatch.delenv("VELQUIN_ALIGN_MIN", raising=False)
    assert cu.now_tz().utcoffset() == timedelta(hours=5)
    assert cu.minutes_until_next_alignment() == 7
    monkeypatch.setenv("VELQUIN_TZ", "UTC")
    monkeypatch.setenv("VELQUIN_ALIGN_MIN", " 10 ")
    assert cu.now_tz().hour == 5 and cu.minutes_until_next_alignment() == 2  # 05:07:30 -> 05:10
    monkeypatch.setenv("VELQUIN_ALIGN_MIN", "ten")
    with pytest.raises(ValueError):
        cu.minutes_until_next_alignment()
    assert cu.minutes_until_next_alignment(15) == 7  # a given alignment does not read the variable
    # the session window takes the built-in hours
    assert cu.today_session_window(datetime(2025, 1, 7, 12, 0))[0] == datetime(2025, 1, 7, 9, 0)


def test_lenient_and_unknown_zone_names(pinned, monkeypatch):
    pinned(datetime(2025, 7, 1, 12, 0, tzinfo=timezone.utc))
    monkeypatch.setattr(cu, "settings", SimpleNamespace(timezone="CET-1CEST,M3.5.0,M10.5.0/3"))
    now = cu.now_tz()  # only the lenient lookup reads a POSIX rule text
    assert now.utcoffset() == timedelta(hours=2) and now == datetime(2025, 7, 1, 12, 0, tzinfo=timezone.utc)
    monkeypatch.setattr(cu, "settings", SimpleNamespace(timezone="Nowhere/Atlantis"))
    now = cu.now_tz()
    assert now.utcoffset() == timedelta(0) and str(now.tzinfo) == "UTC"
    for bad in ("", "/etc/localtime", "../Asia/Karachi", "Asia/"):
        monkeypatch.setattr(cu, "settings", SimpleNamespace(timezone=bad))
        with pytest.raises(ValueError):
            cu.now_tz()
        with pytest.raises(ValueError):
            cu.today_session_window()


def test_session_window_keeps_the_date_and_zone(default_settings):
    at = datetime(2025, 1, 7, 11, 47, 12, 500000, tzinfo=PKT)
    assert cu.today_session_window(at) == (datetime(2025, 1, 7, 9, 0, tzinfo=PKT), datetime(2025, 1, 7, 15, 30, tzinfo=PKT))
    start, end = cu.today_session_window(at=datetime(2025, 1, 7, 10, 0, tzinfo=timezone.utc))
    assert (start, end) == (datetime(2025, 1, 7, 9, 0, tzinfo=timezone.utc), datetime(2025, 1, 7, 15, 30, tzinfo=timezone.utc))
    assert start.tzinfo is timezone.utc
    naive = cu.today_session_window(datetime(2025, 1, 7, 10, 0))
    assert naive == (datetime(2025, 1, 7, 9, 0), datetime(2025, 1, 7, 15, 30)) and naive[0].tzinfo is None


def test_another_settings_object(default_settings, pinned):
    default_settings.exchange_hours = SimpleNamespace(open_hour=9, open_minute=30)  # close keeps its default
    default_settings.alignment_minutes = 5
    default_settings.timezone = "Europe/London"
    assert cu.next_market_open(datetime(2025, 1, 6, 9, 15, tzinfo=PKT)) == datetime(2025, 1, 6, 9, 30, tzinfo=PKT)
    assert cu.today_session_window(datetime(2025, 1, 6, 12, 0))[1] == datetime(2025, 1, 6, 15, 30)
    pinned(datetime(2025, 1, 6, 10, 7, 30, tzinfo=timezone.utc))
    assert cu.minutes_until_next_alignment() == 2 and cu.now_tz().tzinfo is ZoneInfo("Europe/London")
    default_settings.exchange_hours = SimpleNamespace(open_hour=24, open_minute=0)
    with pytest.raises(ValueError, match="hour must be in 0..23"):
        cu.today_session_window(datetime(2025, 1, 6, 12, 0))


def test_a_replaced_now_tz_is_the_clock_of_every_operation(default_settings, monkeypatch):
    at = datetime(2025, 1, 10, 16, 7, 30, tzinfo=timezone.utc)  # a Friday, judged by its own wall clock
    monkeypatch.setattr(cu, "now_tz", lambda: at)
    assert cu.today_session_window() == (at.replace(hour=9, minute=0, second=0), at.replace(hour=15, minute=30, second=0))
    assert cu.next_market_open() == datetime(2025, 1, 13, 9, 0, tzinfo=timezone.utc)
    assert cu.minutes_until_next_alignment() == 7 and cu.is_alignment_minute() is False


@pytest.mark.parametrize("after,expected", [
    ((7, 8, 59, 59), (7, 9, 0)),
    ((7, 9, 0, 0), (8, 9, 0)),
    ((7, 12, 0, 0), (8, 9, 0)),
    ((10, 8, 0, 0), (10, 9, 0)),
    ((10, 16, 0, 0), (13, 9, 0)),
    ((11, 8, 0, 0), (13, 9, 0)),
    ((12, 23, 0, 0), (13, 9, 0)),
])
def test_next_market_open(after, expected, default_settings):
    for tz in (PKT, timezone.utc, None):
        got = cu.next_market_open(datetime(2025, 1, *after, tzinfo=tz))
        assert got == datetime(2025, 1, *expected, tzinfo=tz) and got.tzinfo is tz


def test_next_market_open_of_now(default_settings, pinned):
    pinned(datetime(2025, 1, 10, 16, 0, tzinfo=PKT))
    assert cu.next_market_open() == datetime(2025, 1, 13, 9, 0, tzinfo=PKT)


@pytest.mark.parametrize("at,aligned", [
    ((10, 30, 4, 900000), True), ((10, 30, 5, 0), False), ((10, 31, 0, 0), False), ((10, 0, 0, 0), True),
])
def test_is_alignment_minute(at, aligned, default_settings):
    assert cu.is_alignment_minute(15, datetime(2025, 1, 7, *at, tzinfo=PKT)) is aligned
    assert cu.is_alignment_minute(at=datetime(2025, 1, 7, *at)) is aligned  # alignment from the settings


@pytest.mark.parametrize("now,step,minutes", [
    ((10, 7, 30), 15, 7), ((10, 15, 0), 15, 15), ((10, 59, 59), 15, 0), ((10, 45, 0), 15, 15), ((10, 58, 0), 7, 5),
])
def test_minutes_until_next_alignment(now, step, minutes, default_settings, pinned):
    pinned(datetime(2025, 1, 7, *now, tzinfo=PKT))
    assert cu.minutes_until_next_alignment(step) == minutes
    assert cu.minutes_until_next_alignment(alignment_minutes=step) == minutes


def test_zero_alignment_divides_by_zero(default_settings):
    with pytest.raises(ZeroDivisionError):
        cu.is_alignment_minute(0, datetime(2025, 1, 7, 10, 0))
    with pytest.raises(ZeroDivisionError):
        cu.minutes_until_next_alignment(0)


def test_is_market_open_asks_the_service(monkeypatch, default_settings):
    monkeypatch.setattr(ehs, "_global_service", SimpleNamespace(is_market_open=lambda: True))
    assert cu.is_market_open(datetime(2025, 1, 11, 3, 0)) is True  # whatever `at` says


@pytest.mark.parametrize("at,is_open", [
    (datetime(2025, 1, 6, 9, 0, 0), True), (datetime(2025, 1, 6, 15, 30, 0), True),
    (datetime(2025, 1, 6, 8, 59, 59), False), (datetime(2025, 1, 6, 15, 30, 1), False),
    (datetime(2025, 1, 6, 15, 30, 0, 1), False), (datetime(2025, 1, 11, 10, 0), False),
    (datetime(2025, 1, 10, 15, 0), True),
])
def test_is_market_open_local_answer_when_the_service_fails(at, is_open, monkeypatch, default_settings):
    def broken():
        raise RuntimeError("service down")
    monkeypatch.setattr(ehs, "_global_service", SimpleNamespace(is_market_open=broken))
    assert cu.is_market_open(at) is is_open
