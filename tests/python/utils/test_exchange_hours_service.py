"""The market-status service against the fake backend, with the calendar fallback."""
from datetime import datetime, timedelta, timezone
from types import SimpleNamespace
from zoneinfo import ZoneInfo

import pytest

from qorvex import _native
from qorvex.utils import exchange_hours_service as ehs
from qorvex.utils.exchange_hours_service import ExchangeHoursResponse, ExchangeHoursService
from support.children import interrupt_child
from support.fake_backend import Reply

PKT = ZoneInfo("Asia/Karachi")
TOKEN = "s3cret-token"
PLUS5 = timezone(timedelta(hours=5))

FULL = {
    "is_open": True, "status": "OPN", "status_text": "Market Open", "timestamp": "2025-01-06T10:00:00+05:00",
    "is_weekend": False, "can_trade": True, "can_paper_trade": True, "is_pre_market": False,
    "is_post_market": False, "next_market_open": "2025-01-07T09:30:00+05:00",
    "session_start": "2025-01-06T09:30:00+05:00", "session_end": "2025-01-06T15:30:00+05:00", "extra": 1,
}


@pytest.fixture
def clock():
    """The native clock pinned at Monday 2025-01-06 10:00 in Karachi; `clock(dt)` moves it."""
    def pin(dt):
        _native._pin_clock(dt)
    pin(datetime(2025, 1, 6, 10, 0, tzinfo=PKT))
    yield pin
    _native._pin_clock(None)


@pytest.fixture
def service(fake_backend, clock):
    return ExchangeHoursService(fake_backend.url, TOKEN)


def assert_fallback(svc, record):
    assert record.status_text == "Local Calculation" and svc.is_using_fallback() is True


def test_good_reply_with_all_keys(fake_backend, service):
    fake_backend.market_status = FULL
    r = service.get_status()
    assert service.is_using_fallback() is False
    assert (r.is_open, r.status, r.status_text, r.timestamp) == (True, "OPN", "Market Open", FULL["timestamp"])
    assert (r.is_weekend, r.can_trade, r.can_paper_trade, r.is_pre_market, r.is_post_market) == (
        False, True, True, False, False)
    assert r.next_market_open == datetime(2025, 1, 7, 9, 30, tzinfo=PLUS5)
    assert r.session_start == datetime(2025, 1, 6, 9, 30, tzinfo=PLUS5) and r.session_end.hour == 15
    assert not hasattr(r, "extra")
    (req,) = fake_backend.requests_to("/market/status")
    assert req.method == "GET" and req.headers["X-Velquin-Token"] == TOKEN and req.query_string == ""
    assert service.is_market_open() is True and service.can_trade_now() is True
    assert service.can_paper_trade_now() is True


def test_empty_and_partial_replies_take_the_defaults(fake_backend, service):
    fake_backend.market_status = {}
    r = service.get_status()
    assert (r.is_open, r.status, r.status_text, r.timestamp) == (False, "CLS", "Market Closed", "")
    assert not any([r.is_weekend, r.can_trade, r.can_paper_trade, r.is_pre_market, r.is_post_market])
    assert r.next_market_open is None and r.session_start is None and r.session_end is None
    assert service.is_using_fallback() is False
    fake_backend.market_status = {"is_open": None, "status": 7}
    r = service.get_status(force_refresh=True)
    assert r.is_open is None and r.status == 7 and service.is_market_open() is None


@pytest.mark.parametrize("text,expected", [
    ("2025-01-06T09:30:00+05:00", datetime(2025, 1, 6, 9, 30, tzinfo=PLUS5)),
    ("2025-01-06T09:30:00", datetime(2025, 1, 6, 9, 30)),
    ("2025-01-06 09:30:00.250-03:00", datetime(2025, 1, 6, 9, 30, 0, 250000, tzinfo=timezone(-timedelta(hours=3)))),
    ("2025-01-06", datetime(2025, 1, 6)),
    ("2025-01-06T09:30:00Z", None), ("20250106T093000", None), ("2025-01-06T09:30:00.1", None),
    ("tomorrow", None), ("", None), (None, None), (1736135400, None), ("2025-02-30T09:30", None),
])
def test_parse_datetime_reads_the_strict_iso_forms(text, expected):
    got = ExchangeHoursResponse._parse_datetime(text)
    assert got == expected and (got is None or got.tzinfo == expected.tzinfo)
    assert ExchangeHoursResponse({"next_market_open": text}).next_market_open == expected


@pytest.mark.parametrize("reply", [
    Reply(status=500, json=FULL),
    Reply(status=404, json=FULL),
    Reply(json=[FULL]),
    Reply(text="<html>not json</html>"),
    Reply(drop=True),
], ids=["500", "404", "array", "not-json", "dropped"])
def test_failed_replies_fall_back_to_the_calendar(fake_backend, service, reply):
    fake_backend.on("/market/status", reply)
    r = service.get_status()
    assert_fallback(service, r)
    assert (r.is_open, r.status, r.can_trade, r.can_paper_trade) == (True, "open", True, True)  # Monday 10:00
    assert r.timestamp == "2025-01-06T10:00:00+05:00"
    assert r.next_market_open == datetime(2025, 1, 7, 9, 30, tzinfo=PLUS5)
    assert len(fake_backend.requests_to("/market/status")) == 1


def test_time_out_falls_back(fake_backend, service, monkeypatch):
    monkeypatch.setattr(ehs, "_REQUEST_TIMEOUT", 0.2)
    fake_backend.on("/market/status", Reply(json=FULL, delay=1.0))
    assert_fallback(service, service.get_status())


def test_redirect_is_not_followed_with_the_token(fake_backend, service):
    fake_backend.on("/market/status", Reply(status=302, headers={"Location": fake_backend.url + "/elsewhere"}))
    fake_backend.on("/elsewhere", Reply(json=FULL))
    assert_fallback(service, service.get_status())
    assert fake_backend.requests_to("/elsewhere") == []


def test_cache_period_on_the_pinned_clock(fake_backend, service, clock):
    fake_backend.market_status = FULL
    first = service.get_status()
    clock(datetime(2025, 1, 6, 10, 4, 59, 999999, tzinfo=PKT))
    assert service.get_status() is first and service.is_market_open() is True
    assert len(fake_backend.requests_to("/market/status")) == 1
    clock(datetime(2025, 1, 6, 10, 5, tzinfo=PKT))  # 300 s later: stale
    second = service.get_status()
    assert second is not first and len(fake_backend.requests_to("/market/status")) == 2
    assert service.get_status(True) is not second and len(fake_backend.requests_to("/market/status")) == 3
    assert service._cache_time == datetime(2025, 1, 6, 10, 5, tzinfo=PKT).timestamp()


def test_fallback_record_is_cached_for_the_full_period(fake_backend, service, clock):
    fake_backend.on("/market/status", Reply(status=500), Reply(json=FULL))
    fallback = service.get_status()
    assert_fallback(service, fallback)
    clock(datetime(2025, 1, 6, 10, 4, tzinfo=PKT))
    assert service.get_status() is fallback and service.is_using_fallback() is True
    assert service.get_status(force_refresh=True).status == "OPN" and service.is_using_fallback() is False


def test_zero_ttl_serves_nothing_from_the_cache(fake_backend, clock):
    svc = ExchangeHoursService(fake_backend.url, TOKEN, 0)
    fake_backend.market_status = FULL
    assert svc.get_status() is not svc.get_status()
    assert len(fake_backend.requests_to("/market/status")) == 2 and svc.cache_ttl == 0


def test_trailing_slash_is_kept(fake_backend, clock):
    svc = ExchangeHoursService(backend_url=fake_backend.url + "/", api_token=TOKEN)
    svc.get_status()
    (req,) = fake_backend.requests
    assert req.path == "//market/status"


def test_no_backend_configured(fake_backend, clock, monkeypatch):
    monkeypatch.setattr(ehs, "settings", SimpleNamespace())  # no backend_url, no api_token
    for svc in (ExchangeHoursService(), ExchangeHoursService(fake_backend.url), ExchangeHoursService(None, TOKEN)):
        assert svc.is_using_fallback() is False
        assert_fallback(svc, svc.get_status())
    assert fake_backend.requests == []


@pytest.mark.parametrize("now,fields", [
    (datetime(2025, 1, 10, 13, 0, tzinfo=PKT),
     dict(is_open=False, status="closed", can_trade=False, can_paper_trade=False, is_pre_market=False,
          is_post_market=False, is_weekend=False)),
    (datetime(2025, 1, 6, 9, 40, tzinfo=PKT), dict(is_open=True, can_paper_trade=True, can_trade=False)),
    (datetime(2025, 1, 6, 9, 45, tzinfo=PKT), dict(is_open=True, can_trade=True)),
    (datetime(2025, 1, 11, 10, 0, tzinfo=PKT), dict(is_open=False, status="weekend", is_weekend=True)),
])
def test_fallback_record_from_the_calendar(now, fields, clock, monkeypatch):
    monkeypatch.setattr(ehs, "settings", SimpleNamespace(backend_url=None, api_token=None))
    clock(now)
    r = ExchangeHoursService().get_status()
    for name, value in fields.items():
        assert getattr(r, name) == value, name
    assert r.timestamp == now.isoformat() and r.session_start is None and r.session_end is None
    if now.weekday() == 4 and now.hour == 13:
        assert r.next_market_open == datetime(2025, 1, 13, 9, 30, tzinfo=PLUS5)


def test_fallback_timestamp_keeps_microseconds(clock, monkeypatch):
    monkeypatch.setattr(ehs, "settings", SimpleNamespace())
    clock(datetime(2025, 1, 6, 10, 5, 17, 250000, tzinfo=PKT))
    assert ExchangeHoursService().get_status().timestamp == "2025-01-06T10:05:17.250000+05:00"


def test_settings_fill_empty_arguments(fake_backend, clock, monkeypatch):
    monkeypatch.setattr(ehs, "settings", SimpleNamespace(backend_url=fake_backend.url, api_token=TOKEN))
    svc = ExchangeHoursService("", "")
    assert svc.backend_url == fake_backend.url and svc.api_token == TOKEN and svc.cache_ttl == 300
    fake_backend.market_status = FULL
    assert svc.get_status().status == "OPN"


def test_process_wide_service(monkeypatch):
    monkeypatch.setattr(ehs, "_global_service", None)
    first = ehs.get_exchange_hours_service()
    assert ehs.get_exchange_hours_service() is first and isinstance(first, ExchangeHoursService)


def test_token_stays_out_of_reprs_and_headers(fake_backend, clock):
    svc = ExchangeHoursService(fake_backend.url, TOKEN)
    svc.get_status()
    assert TOKEN not in repr(svc) and TOKEN not in repr(svc.get_status())
    # a token that would add header lines of its own is never sent
    bad = ExchangeHoursService(fake_backend.url, "t\r\nX-Injected: 1")
    assert_fallback(bad, bad.get_status())
    assert len(fake_backend.requests_to("/market/status")) == 1


def test_truth_test_errors_are_raised_not_swallowed(fake_backend, clock):
    # As `backend_url or settings.backend_url` would: the object's own error.
    class NoTruth:
        def __bool__(self):
            raise ValueError("no truth value")

    for args in ((NoTruth(), TOKEN), (fake_backend.url, NoTruth())):
        with pytest.raises(ValueError, match="no truth value"):
            ExchangeHoursService(*args)
    svc = ExchangeHoursService(fake_backend.url, TOKEN)
    with pytest.raises(ValueError, match="no truth value"):
        svc.get_status(NoTruth())
    assert fake_backend.requests == []


def test_records_are_built_by_the_module_class_of_the_moment(fake_backend, clock, monkeypatch):
    made = []

    class Recording(ExchangeHoursResponse):
        def __init__(self, data):
            super().__init__(data)
            made.append(dict(data))

    monkeypatch.setattr(ehs, "ExchangeHoursResponse", Recording)
    fake_backend.market_status = {"is_open": True}
    backend = ExchangeHoursService(fake_backend.url, TOKEN).get_status()
    monkeypatch.setattr(ehs, "settings", SimpleNamespace())
    fallback = ExchangeHoursService().get_status()
    assert type(backend) is Recording and type(fallback) is Recording
    assert made[0] == {"is_open": True} and made[1]["status_text"] == "Local Calculation"


def test_ctrl_c_ends_the_status_request(fake_backend):
    # The backend would answer in a minute, under a time-out of a minute: the signal ends the request
    # with KeyboardInterrupt instead of a fallback.
    fake_backend.on("/market/status", Reply(json=FULL, delay=60))
    code = r"""
import sys
from qorvex.utils import exchange_hours_service as ehs
ehs._REQUEST_TIMEOUT = 60
try:
    print(ehs.ExchangeHoursService(sys.argv[1], sys.argv[2]).get_status().status_text)
except KeyboardInterrupt:
    print("KeyboardInterrupt")
"""
    done = interrupt_child(code, fake_backend.url, TOKEN, ready=lambda: fake_backend.requests_to("/market/status"))
    assert (done.returncode, done.stdout) == (0, "KeyboardInterrupt\n"), done.stderr
