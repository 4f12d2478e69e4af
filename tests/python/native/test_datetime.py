"""The Python-visible side of the native date and time helpers."""
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

import pytest

from qorvex import _native

KARACHI = ZoneInfo("Asia/Karachi")
MONDAY_10 = datetime(2025, 1, 6, 10, 0, tzinfo=KARACHI)
MONDAY_10_US = 1736139600 * 1_000_000


@pytest.fixture
def release_clock():
    yield
    _native._pin_clock(None)


@pytest.mark.parametrize("value", [MONDAY_10_US, MONDAY_10, MONDAY_10.astimezone(timezone.utc)])
def test_pin_clock_takes_epoch_microseconds_or_an_aware_datetime(value, release_clock):
    _native._pin_clock(value)
    assert _native._now_us() == MONDAY_10_US
    assert _native._datetime_from_epoch_us(_native._now_us(), "Asia/Karachi") == MONDAY_10


def test_released_clock_follows_the_system_clock(release_clock):
    _native._pin_clock(0)
    _native._pin_clock(None)
    assert abs(_native._now_us() / 1e6 - datetime.now(timezone.utc).timestamp()) < 5


@pytest.mark.parametrize("bad", ["2025-01-06", 1.5, True])
def test_pin_clock_refuses_other_values(bad, release_clock):
    with pytest.raises(TypeError):
        _native._pin_clock(bad)


def test_pin_clock_refuses_a_naive_datetime(release_clock):
    with pytest.raises(ValueError, match="naive datetime"):
        _native._pin_clock(datetime(2025, 1, 6, 10, 0))


def test_datetimes_cross_as_epoch_and_zone():
    assert _native._epoch_us_from_datetime(MONDAY_10) == (MONDAY_10_US, "Asia/Karachi")
    assert _native._epoch_us_from_datetime(datetime(2025, 1, 6, 10, 0), "Asia/Karachi") == (MONDAY_10_US, "Asia/Karachi")
    fixed = datetime(2025, 1, 6, 10, 0, tzinfo=timezone(timedelta(hours=5)))
    assert _native._epoch_us_from_datetime(fixed) == (MONDAY_10_US, "UTC+05:00")
    back = _native._datetime_from_epoch_us(MONDAY_10_US, "Asia/Karachi")
    assert back == MONDAY_10 and back.tzinfo is KARACHI and back.isoformat() == "2025-01-06T10:00:00+05:00"
    assert _native._datetime_from_epoch_us(MONDAY_10_US, "UTC").tzinfo is timezone.utc


def test_fromisoformat_310_from_python():
    assert _native._fromisoformat_310("2025-01-06T10:00:00+05:00") == MONDAY_10
    assert _native._fromisoformat_310("2025-01-06 10:00") == datetime(2025, 1, 6, 10, 0)
    with pytest.raises(ValueError) as err:
        _native._fromisoformat_310("2025-01-06T10:00:00Z")
    assert str(err.value) == "Invalid isoformat string: '2025-01-06T10:00:00Z'"
    with pytest.raises(TypeError, match="fromisoformat: argument must be str"):
        _native._fromisoformat_310(b"2025-01-06")
    assert _native._date_fromisoformat_310("2025-01-06") == MONDAY_10.date()
