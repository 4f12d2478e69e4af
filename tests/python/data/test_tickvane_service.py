import json
import logging
import os
import subprocess
import sys
import time as real_time

import pytest

from qorvex import _native
from qorvex.data import tickvane_service as tv
from qorvex.data.cache.kv_cache import KvCache
from qorvex.utils.exceptions import DataProviderError, SymbolNotFoundError
from support.children import interrupt_child
from support.fake_market_data import Reply, envelope

LOGGER = "qorvex.data.tickvane_service"
UA = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36")


class FakeTime:
    """The module's `time`: sleeps are recorded, not slept."""

    def __init__(self):
        self.sleeps = []

    def sleep(self, seconds):
        self.sleeps.append(seconds)

    def monotonic(self):
        return real_time.monotonic()


@pytest.fixture
def fake_time(monkeypatch):
    t = FakeTime()
    monkeypatch.setattr(tv, "time", t)
    return t


@pytest.fixture
def cache(tmp_path):
    return KvCache(str(tmp_path / "cache.db"))


@pytest.fixture
def service(fake_market_data, cache, fake_time):
    return tv.TickvaneService(fake_market_data.url, timeout=2, cache=cache)


def messages(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


# --- construction ----------------------------------------------------------------------


@pytest.mark.parametrize("arg, env, expected", [
    (None, {}, tv.DEFAULT_BASE_URL),
    ("", {"TICKVANE_BASE": "http://b"}, "http://b"),
    (None, {"TICKVANE_BASE_URL": "http://u", "TICKVANE_BASE": "http://b"}, "http://u"),
    (None, {"TICKVANE_BASE_URL": "", "TICKVANE_BASE": "http://b"}, ""),
    ("http://arg/", {"TICKVANE_BASE_URL": "http://u"}, "http://arg/"),
])
def test_base_address_rules(monkeypatch, cache, caplog, arg, env, expected):
    for name in ("TICKVANE_BASE_URL", "TICKVANE_BASE"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    caplog.set_level(logging.INFO, logger=LOGGER)
    s = tv.TickvaneService(arg, cache=cache)
    assert s.base_url == expected
    assert messages(caplog, logging.INFO) == [f"TickvaneService initialized with base_url: {expected}"]


def test_fields_and_alias(cache):
    s = tv.AsyncTickvaneService("http://h", 5, cache)
    assert type(s) is tv.TickvaneService
    assert (s.timeout, s.cache, s._last_request_time, s._min_request_interval, s._mem_tick_cache) == (
        5, cache, 0, 0.6, {})
    assert s._request_lock.acquire(blocking=False) and s._mem_tick_lock.acquire(blocking=False)
    assert s.session.headers["User-Agent"] == UA and s.session.headers["Accept"] == "application/json"


def test_without_a_cache_the_default_file_is_shared(monkeypatch, tmp_path):
    monkeypatch.setenv("VELQUIN_CACHE_DB", str(tmp_path / "default.db"))
    first, second = tv.TickvaneService("http://h"), tv.TickvaneService("http://h")
    first.cache.set("k", 1, 60)
    assert second.cache.get("k").value == 1 and first.cache is not second.cache


def _import_with(env):
    import qorvex
    package = os.path.dirname(os.path.dirname(qorvex.__file__))
    code = "import qorvex.data.tickvane_service as t; print(t.PRICE_TTL_SECONDS, t.INTRADAY_TTL_SECONDS)"
    return subprocess.run([sys.executable, "-c", code], env=dict(os.environ, PYTHONPATH=package, **env),
                          cwd="/", capture_output=True, text=True)


def test_lifetimes_are_read_at_load():
    assert (tv.PRICE_TTL_SECONDS, tv.INTRADAY_TTL_SECONDS, tv.HISTORICAL_TTL_SECONDS,
            tv.METADATA_TTL_SECONDS) == (30, 60, 3600, 86400)
    assert tv._PSX_KLINE_TF_TOKENS == {"1m", "5m", "15m", "1h", "4h", "1d"}
    assert _import_with({"TICKVANE_PRICE_TTL": " 45 "}).stdout.split() == ["45", "60"]
    failed = _import_with({"TICKVANE_INTRADAY_TTL": "ten"})
    assert failed.returncode != 0 and "invalid literal for int() with base 10: 'ten'" in failed.stderr


# --- the request layer ---------------------------------------------------------------


def test_headers_query_and_address(service, fake_market_data):
    fake_market_data.on("/klines/OGDC/1m", Reply(json=envelope([1, 2])))
    assert service._make_request("/klines/OGDC/1m", {"limit": 100, "start": "1700000000000", "x": None}) == [1, 2]
    (req,) = fake_market_data.requests_to("/klines/OGDC/1m")
    assert req.query_string == "limit=100&start=1700000000000"
    assert req.headers["User-Agent"] == UA and req.headers["Accept"] == "application/json"
    service.base_url = fake_market_data.url + "/"
    fake_market_data.on("//symbols", Reply(json=envelope(["OGDC"])))
    assert service._make_request("/symbols") == ["OGDC"]
    assert fake_market_data.requests[-1].path == "//symbols"


@pytest.mark.parametrize("body, expected", [
    ({"success": True, "data": {"a": 1}}, {"a": 1}),
    ({"success": True}, {}),
    ({"success": True, "data": None}, None),
    ({"success": 1, "data": "x", "extra": 5}, "x"),
])
def test_envelope_payload(service, fake_market_data, body, expected):
    fake_market_data.set_envelope("/e", body)
    assert service._make_request("/e") == expected


@pytest.mark.parametrize("reply, text", [
    (Reply(json={"success": False, "data": 1}), "API returned success=false for /e"),
    (Reply(json={"data": 1}), "API returned success=false for /e"),
    (Reply(json={"success": "", "data": 1}), "API returned success=false for /e"),
    (Reply(text="<html>busy</html>"), "Invalid JSON response from /e"),
    (Reply(json=[1, 2]), "Invalid API response from /e: not a JSON object"),
])
def test_envelope_failures_stop_at_once(service, fake_market_data, fake_time, caplog, reply, text):
    fake_market_data.on("/e", reply)
    with pytest.raises(DataProviderError) as info:
        service._make_request("/e")
    assert str(info.value) == text
    assert len(fake_market_data.requests_to("/e")) == 1 and fake_time.sleeps == []
    assert messages(caplog, logging.WARNING) == []
    if text.startswith("Invalid JSON"):
        assert isinstance(info.value.__cause__, json.JSONDecodeError)


def test_404_is_reported_once(service, fake_market_data, caplog):
    with pytest.raises(DataProviderError, match="^Data not found: /nothing/here$") as info:
        service._make_request("/nothing/here")
    assert isinstance(info.value.__cause__, _native.HttpStatusError) and info.value.__cause__.status_code == 404
    assert messages(caplog, logging.WARNING) == ["Data not found for /nothing/here (404)"]
    assert len(fake_market_data.requests_to("/nothing/here")) == 1


def test_503_retries_with_growing_waits(service, fake_market_data, fake_time, caplog):
    fake_market_data.on("/s", Reply(status=503), Reply(status=503), Reply(json=envelope({"ok": 1})))
    assert service._make_request("/s") == {"ok": 1}
    assert fake_time.sleeps == [1.0, 2.0]
    assert messages(caplog, logging.WARNING) == [
        "Service unavailable (503) for /s, retrying in 1.0s (attempt 1/5)",
        "Service unavailable (503) for /s, retrying in 2.0s (attempt 2/5)"]


def test_503_until_the_attempts_are_used_up(service, fake_market_data, fake_time, caplog):
    fake_market_data.on("/s", *[Reply(status=503)] * 5)
    with pytest.raises(DataProviderError, match=r"^Service unavailable \(503\) for /s after 5 retries$"):
        service._make_request("/s")
    assert fake_time.sleeps == [1.0, 2.0, 4.0, 8.0]
    assert len(messages(caplog, logging.WARNING)) == 4
    assert messages(caplog, logging.ERROR) == ["Max retries exceeded for /s after 5 attempts"]


def test_429_waits_three_times_longer(service, fake_market_data, fake_time, caplog):
    fake_market_data.on("/r", *[Reply(status=429)] * 5)
    with pytest.raises(DataProviderError, match=r"^Rate limit exceeded \(429\) for /r$"):
        service._make_request("/r")
    assert fake_time.sleeps == [3, 6, 12, 24] and all(type(s) is int for s in fake_time.sleeps)
    assert messages(caplog, logging.WARNING)[0] == "Rate limit exceeded (429) for /r, waiting 3s"
    assert messages(caplog, logging.ERROR) == []


@pytest.mark.parametrize("status, reason", [(500, "Internal Server Error"), (400, "Bad Request"),
                                            (401, "Unauthorized"), (403, "Forbidden")])
def test_other_error_statuses_stop_at_once(service, fake_market_data, fake_time, status, reason):
    fake_market_data.on("/x", Reply(status=status))
    side = "Client" if status < 500 else "Server"
    with pytest.raises(DataProviderError) as info:
        service._make_request("/x")
    assert str(info.value) == (f"Request failed for /x: {status} {side} Error: {reason} "
                               f"for url: {fake_market_data.url}/x")
    assert fake_time.sleeps == [] and len(fake_market_data.requests_to("/x")) == 1


def test_timeouts_retry_after_one_second(fake_market_data, cache, fake_time, caplog):
    s = tv.TickvaneService(fake_market_data.url, timeout=0.05, cache=cache)
    fake_market_data.on("/slow", *[Reply(json=envelope(1), delay=0.5)] * 5)
    with pytest.raises(DataProviderError, match="^Request timeout for /slow$") as info:
        s._make_request("/slow")
    assert isinstance(info.value.__cause__, TimeoutError)
    assert fake_time.sleeps == [1.0] * 4
    assert messages(caplog, logging.WARNING) == [f"Timeout for /slow, retrying (attempt {i}/5)" for i in range(1, 5)]


def test_ctrl_c_ends_the_request_and_its_retries(fake_market_data, tmp_path):
    # A reply that would take a minute under a time-out of a minute: the signal ends the request with
    # KeyboardInterrupt, and no other attempt follows.
    fake_market_data.on("/slow", Reply(json=envelope(1), delay=60))
    code = r"""
import sys
from qorvex.data import tickvane_service as tv
from qorvex.data.cache.kv_cache import KvCache
s = tv.TickvaneService(sys.argv[1], timeout=60, cache=KvCache(sys.argv[2]))
try:
    s._make_request("/slow")
    print("answered")
except KeyboardInterrupt:
    print("KeyboardInterrupt")
"""
    done = interrupt_child(code, fake_market_data.url, tmp_path / "cache.db",
                           ready=lambda: fake_market_data.requests_to("/slow"))
    assert (done.returncode, done.stdout) == (0, "KeyboardInterrupt\n"), done.stderr
    assert len(fake_market_data.requests_to("/slow")) == 1


def test_transport_failures(cache, fake_time):
    import socket
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    for base, text in [(f"http://127.0.0.1:{port}", "Couldn't connect to server"),
                       ("127.0.0.1:1", "No scheme supplied"), ("", "No scheme supplied")]:
        s = tv.TickvaneService(base or None, cache=cache)
        s.base_url = base
        with pytest.raises(DataProviderError, match=f"^Request failed for /symbols: .*{text}") as info:
            s._make_request("/symbols")
        assert isinstance(info.value.__cause__, ConnectionError)
    assert fake_time.sleeps == []


def test_attempt_counts(service, fake_market_data, fake_time, caplog):
    fake_market_data.on("/one", Reply(status=503))
    with pytest.raises(DataProviderError, match=r"after 1 retries$"):
        service._make_request("/one", max_retries=1)
    assert fake_time.sleeps == [] and messages(caplog, logging.WARNING) == []
    assert messages(caplog, logging.ERROR) == ["Max retries exceeded for /one after 1 attempts"]
    before = service._last_request_time
    with pytest.raises(DataProviderError, match="^Failed to fetch /none after 0 attempts$") as info:
        service._make_request("/none", max_retries=0)
    assert info.value.__cause__ is None and fake_market_data.requests_to("/none") == []
    assert service._last_request_time > before


def test_request_starts_are_spaced_per_object(fake_market_data, cache):
    first = tv.TickvaneService(fake_market_data.url, cache=cache)
    other = tv.TickvaneService(fake_market_data.url, cache=cache)
    fake_market_data.set_data("/symbols", ["OGDC"])
    started = real_time.monotonic()
    first._make_request("/symbols")
    other._make_request("/symbols")  # another object does not wait
    assert real_time.monotonic() - started < 0.5
    first._make_request("/symbols")
    at = [r.at for r in fake_market_data.requests_to("/symbols")]
    assert at[2] - at[0] >= 0.59


def test_user_information_never_shows(fake_market_data, cache, fake_time, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    base = fake_market_data.url.replace("http://", "http://user:s3cret@")
    s = tv.TickvaneService(base, cache=cache)
    assert s.base_url == base
    fake_market_data.on("/x", Reply(status=500))
    with pytest.raises(DataProviderError) as info:
        s._make_request("/x")
    assert "s3cret" not in str(info.value) and "***@" in str(info.value)
    assert "s3cret" not in caplog.text and "***@127.0.0.1" in caplog.text


def test_redirects_to_another_host_are_not_followed(service, fake_market_data):
    fake_market_data.on("/moved", Reply(status=302, headers={"Location": "http://127.0.0.2:9/evil"}))
    with pytest.raises(DataProviderError, match="^Invalid JSON response from /moved$"):
        service._make_request("/moved")


# --- cache keys and the cached call ----------------------------------------------------------


@pytest.mark.parametrize("args, key", [
    (("price", "OGDC"), "price::ogdc"),
    (("stats", "sectors"), "stats::sectors"),
    (("historical", "OGDC", None, None, "1d"), "historical::ogdc::none::none::1d"),
    (("index", None), "index::none"),
    (("symbols",), "symbols"),
    (("PRICE", "OgDc", 2, 1.5, True, False), "PRICE::ogdc::2::1.5::true::false"),
    (("k", 10**20, -0.0, "MiXeD Case"), "k::100000000000000000000::-0.0::mixed case"),
])
def test_cache_keys(args, key):
    assert tv._build_cache_key(*args) == key


def test_hit_returns_the_cached_value(service, cache, clock, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    clock(1_700_000_000)
    cache.set("price::ogdc", {"price": 1}, 30)
    clock(1_700_000_010)
    calls = []
    assert service._get_cached_or_call("price::ogdc", 30, lambda: calls.append(1)) == {"price": 1}
    assert calls == [] and messages(caplog, logging.DEBUG) == ["Cache HIT: price::ogdc"]


def test_miss_calls_stores_and_passes_arguments(service, cache, clock, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    clock(1_700_000_000)
    cache.set("k", "old", 5)
    clock(1_700_000_005)  # expired
    assert service._get_cached_or_call("k", 60, lambda a, b=0: [a, b], 1, b=2) == [1, 2]
    assert cache.get("k").value == [1, 2]
    assert messages(caplog, logging.DEBUG) == ["Cache MISS: k, calling function..."]
    assert service._get_cached_or_call("none", 60, lambda: None) is None
    assert cache.get("none") is None
    assert service._get_cached_or_call("empty", 60, lambda: []) == []
    assert service._get_cached_or_call("empty", 60, lambda: 1 / 0) == []


def test_a_datetime_comes_back_as_text_on_a_hit(service):
    import datetime as dt
    when = dt.datetime(2024, 1, 2, 9, 30)
    assert service._get_cached_or_call("snap", 60, lambda: {"at": when}) == {"at": when}
    assert service._get_cached_or_call("snap", 60, lambda: None) == {"at": "2024-01-02 09:30:00"}


def test_failures_are_wrapped_once(service, cache, clock, caplog):
    clock(1_700_000_000)
    cache.set("k", "stale", 1)
    clock(1_700_000_100)

    def fetch_price():
        raise SymbolNotFoundError("Symbol XYZ not found")

    with pytest.raises(DataProviderError) as info:
        service._get_cached_or_call("k", 30, fetch_price)
    assert type(info.value) is DataProviderError
    assert str(info.value) == "Tickvane API call failed: Symbol XYZ not found"
    assert isinstance(info.value.__cause__, SymbolNotFoundError)
    assert messages(caplog, logging.ERROR) == ["Error calling fetch_price: Symbol XYZ not found"]
    assert cache.get("k").value == "stale"  # the expired entry stays


def test_request_errors_reach_the_cached_call_wrapped(service, fake_market_data):
    with pytest.raises(DataProviderError, match="^Tickvane API call failed: Data not found: /missing$"):
        service._get_cached_or_call("m", 30, service._make_request, "/missing")


def test_cache_read_failures_and_interrupts_are_not_wrapped(service, cache):
    import sqlite3
    with sqlite3.connect(cache.db_path) as db:
        db.execute("DROP TABLE cache_entries")
    with pytest.raises(sqlite3.OperationalError):
        service._get_cached_or_call("k", 30, lambda: 1)
    service.cache = KvCache(cache.db_path)

    def interrupted():
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        service._get_cached_or_call("k", 30, interrupted)
