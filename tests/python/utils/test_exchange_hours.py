"""The PSX calendar on boundary instants: aware Karachi, aware UTC and naive exchange-local times."""
from datetime import datetime, time, timedelta, timezone
from zoneinfo import ZoneInfo

import pytest

from qorvex import _native
from qorvex.utils import exchange_hours
from qorvex.utils.exchange_hours import PSX_TIMEZONE, PSXExchangeHours as H

PKT = ZoneInfo("Asia/Karachi")
US = timedelta(microseconds=1)
# 2025-01-06 is a Monday; 2025-01-10 a Friday; 2025-01-11/12 the weekend.
MON, THU, FRI, SAT, SUN = 6, 9, 10, 11, 12


def forms(day, hh, mm, ss=0, us=0):
    """The same exchange moment as an aware Karachi, an aware UTC and a naive time."""
    local = datetime(2025, 1, day, hh, mm, ss, us, tzinfo=PKT)
    return [local, local.astimezone(timezone.utc), local.replace(tzinfo=None)]


# (day, time, status, open, can_start_trading)
BOUNDARIES = [
    (MON, (0, 0), "pre_market", False, False),
    (MON, (9, 29, 59, 999999), "pre_market", False, False),
    (MON, (9, 30), "open", True, False),
    (MON, (9, 44, 59, 999999), "open", True, False),
    (MON, (9, 45), "open", True, True),
    (MON, (15, 29, 59, 999999), "open", True, True),
    (MON, (15, 30), "post_market", False, False),
    (MON, (23, 59, 59, 999999), "post_market", False, False),
    (THU, (9, 20), "pre_market", False, False),
    (FRI, (9, 16, 59), "pre_market", False, False),
    (FRI, (9, 17), "open", True, False),
    (FRI, (9, 20), "open", True, False),
    (FRI, (9, 31, 59, 999999), "open", True, False),
    (FRI, (9, 32), "open", True, True),
    (FRI, (11, 59, 59, 999999), "open", True, True),
    (FRI, (12, 0), "closed", False, False),
    (FRI, (14, 14, 59, 999999), "closed", False, False),
    (FRI, (14, 15), "open", True, True),
    (FRI, (16, 29, 59, 999999), "open", True, True),
    (FRI, (16, 30), "post_market", False, False),
    (SAT, (0, 0), "weekend", False, False),
    (SAT, (10, 0), "weekend", False, False),
    (SUN, (23, 59, 59, 999999), "weekend", False, False),
]


@pytest.mark.parametrize("day,hm,status,is_open,can_start", BOUNDARIES)
def test_boundaries_in_every_form(day, hm, status, is_open, can_start):
    for dt in forms(day, *hm):
        assert H.get_trading_status(dt) == status, dt
        assert H.is_market_open(dt) is is_open
        assert H.can_paper_trade(dt=dt) is is_open
        assert H.can_start_trading(dt) is can_start
        assert H.is_weekend(dt) is (status == "weekend")
        assert H.is_pre_market(dt) is (status == "pre_market")
        assert H.is_post_market(dt) is (status == "post_market")


NEXT_OPEN = [
    ((MON, 8, 0), (MON, 9, 30)),
    ((MON, 9, 30), (7, 9, 30)),  # exactly at the open: the next day's
    ((MON, 10, 0), (7, 9, 30)),
    ((MON, 16, 0), (7, 9, 30)),
    ((8, 16, 0), (THU, 9, 30)),
    ((THU, 16, 0), (FRI, 9, 17)),
    ((FRI, 8, 0), (FRI, 9, 17)),
    ((FRI, 13, 0), (13, 9, 30)),  # in the break: Monday, not 14:15
    ((FRI, 17, 0), (13, 9, 30)),
    ((SAT, 8, 0), (13, 9, 30)),
    ((SUN, 23, 0), (13, 9, 30)),
    ((SUN, 0, 0), (13, 9, 30)),
]


@pytest.mark.parametrize("at,expected", NEXT_OPEN)
def test_next_market_open_from_every_kind_of_instant(at, expected):
    want = datetime(2025, 1, expected[0], expected[1], expected[2], tzinfo=PKT)
    for dt in forms(*at):
        got = H.get_next_market_open(dt)
        assert got == want and got.tzinfo is PSX_TIMEZONE
        assert got.isoformat() == want.isoformat()


def test_worked_cases_and_conversion():
    assert H.is_market_open(datetime(2025, 1, 6, 10, 0))
    assert H.is_market_open(datetime(2025, 1, 6, 5, 0, tzinfo=timezone.utc))
    pkt = H._to_pkt(datetime(2025, 1, 6, 5, 0, tzinfo=timezone.utc))
    assert pkt == datetime(2025, 1, 6, 10, 0, tzinfo=PKT) and pkt.tzinfo is PSX_TIMEZONE
    naive = H._to_pkt(dt=datetime(2025, 1, 6, 10, 0))
    assert naive.tzinfo is PSX_TIMEZONE and naive.hour == 10
    # another zone is converted, not relabelled
    ny = datetime(2025, 1, 5, 23, 30, tzinfo=ZoneInfo("America/New_York"))
    assert H._to_pkt(ny) == ny and H._to_pkt(ny).hour == 9 and H.get_trading_status(ny) == "open"


def test_constants():
    assert H.MARKET_OPEN_TIME_MON_THU == time(9, 30) and H.MARKET_CLOSE_TIME_MON_THU == time(15, 30)
    assert H.MARKET_OPEN_TIME_FRI == time(9, 17) and H.MARKET_CLOSE_TIME_FRI == time(16, 30)
    assert H.MARKET_BREAK_START_FRI == time(12, 0) and H.MARKET_BREAK_END_FRI == time(14, 15)
    assert H.DATA_DELAY_MINUTES == 15 and type(H.DATA_DELAY_MINUTES) is int
    assert PSX_TIMEZONE is ZoneInfo("Asia/Karachi")


def test_no_argument_reads_the_pinned_clock():
    try:
        _native._pin_clock(datetime(2025, 1, 10, 12, 30, tzinfo=PKT))
        assert H.get_trading_status() == "closed"
        assert H._to_pkt(None) == datetime(2025, 1, 10, 12, 30, tzinfo=PKT)
        assert H.get_next_market_open() == datetime(2025, 1, 13, 9, 30, tzinfo=PKT)
    finally:
        _native._pin_clock(None)


def test_without_zone_facility_moments_are_used_as_they_are(monkeypatch):
    monkeypatch.delattr(exchange_hours, "PSX_TIMEZONE")
    utc = datetime(2025, 1, 6, 9, 35, tzinfo=timezone.utc)  # judged by its own wall clock
    assert H._to_pkt(utc) is not None and H._to_pkt(utc).tzinfo is timezone.utc
    assert H.is_market_open(utc) and not H.can_start_trading(utc)
    assert H.get_next_market_open(datetime(2025, 1, 6, 8, 0)) == datetime(2025, 1, 6, 9, 30)


def test_errors_reach_the_caller():
    with pytest.raises(TypeError):
        H.is_market_open("2025-01-06 10:00")
