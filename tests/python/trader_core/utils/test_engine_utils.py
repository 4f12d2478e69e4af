"""The engine utilities: the clock that the native pin moves and the weekly calendar's market-open test."""

from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

import pytest

from qorvex import config
from qorvex.trader_core import utils
from qorvex.utils import clock_utils

PKT = ZoneInfo("Asia/Karachi")


def test_now_tz_follows_the_pinned_native_clock(clock):
    at = datetime(2025, 1, 6, 4, 30, 0, 125000, tzinfo=timezone.utc)
    clock(at)
    now = utils.now_tz()
    assert now == at and str(now.tzinfo) == "Asia/Karachi"
    assert now.replace(tzinfo=None) == datetime(2025, 1, 6, 9, 30, 0, 125000)
    assert now == clock_utils.now_tz()
    clock(at + timedelta(seconds=90))
    assert utils.now_tz() - now == timedelta(seconds=90)


def test_now_tz_in_the_settings_zone_under_the_pin(clock, monkeypatch):
    clock(datetime(2025, 1, 6, 4, 30, tzinfo=timezone.utc))
    monkeypatch.setattr(config.settings, "timezone", "UTC")
    assert utils.now_tz().utcoffset() == timedelta(0) and utils.now_tz().hour == 4


@pytest.mark.parametrize("now, is_open", [
    (datetime(2025, 1, 8, 11, 0, tzinfo=PKT), True),                  # Wednesday, in the session
    (datetime(2025, 1, 8, 6, 0, tzinfo=timezone.utc), True),           # the same moment in UTC
    (datetime(2025, 1, 8, 11, 0), True),                               # naive: exchange-local
    (datetime(2025, 1, 8, 16, 0, tzinfo=PKT), False),                  # after the close
    (datetime(2025, 1, 11, 11, 0, tzinfo=PKT), False),                 # Saturday
    (datetime(2025, 1, 12, 11, 0, tzinfo=PKT), False),                 # Sunday
    (datetime(2025, 1, 10, 10, 0, tzinfo=PKT), True),                  # Friday morning
    (datetime(2025, 1, 10, 13, 0, tzinfo=PKT), False),                 # Friday's break
    (datetime(2025, 1, 10, 15, 0, tzinfo=PKT), True),                  # Friday afternoon
])
def test_is_market_open_by_the_weekly_calendar(now, is_open):
    assert utils.is_market_open(now) is is_open


def test_is_market_open_asks_no_backend(fake_backend, monkeypatch):
    fake_backend.market_status = {"is_open": False, "status": "CLS"}
    monkeypatch.setattr(config.settings, "backend_url", fake_backend.url)
    assert utils.is_market_open(datetime(2025, 1, 8, 11, 0, tzinfo=PKT)) is True
    assert fake_backend.requests == []
    with pytest.raises(TypeError):
        utils.is_market_open()
