"""PriceFetcherQueue: construction, the symbol set and its interval, the cache on the
pinned clock, fetch_price's paths and counters, the fetch loop (its order, pauses,
errors and cancellation), threads beside the loop, and the real TickvaneService
against the fake market-data API."""
import asyncio
import logging
import threading
import time
from datetime import datetime, timedelta

import pytest

from qorvex.data import price_poller as pp
from qorvex.data.price_poller import FetchPriority, PriceFetcherQueue, PriceUpdate, TokenBucket

T0 = 1_709_633_700.0  # 2024-03-05 10:15:00 UTC
LOGGER = "qorvex.data.price_poller"
COUNTERS = ["total_requests", "cache_hits", "cache_misses", "rate_limit_hits", "errors"]
HIGH, MEDIUM, LOW = FetchPriority.HIGH, FetchPriority.MEDIUM, FetchPriority.LOW


class Service:
    """A data service: `get_price` answers `quotes[symbol]` (default a full quote), or
    raises it when it is an exception; every call is recorded in `log`."""

    def __init__(self, log=None, **quotes):
        self.log = [] if log is None else log
        self.quotes = quotes
        self.on_fetch = None

    @property
    def calls(self):
        return [symbol for kind, symbol in self.log if kind == "fetch"]

    def get_price(self, symbol):
        self.log.append(("fetch", symbol))
        if self.on_fetch:
            self.on_fetch(symbol)
        quote = self.quotes.get(symbol, {"symbol": symbol, "price": 100.5, "change": 1.5, "change_percent": 1.5,
                                         "volume": 1000, "bid": 100.4, "ask": 100.6})
        if isinstance(quote, Exception):
            raise quote
        return quote


class Pauses:
    """The module's `asyncio` in loop tests: every sleep is recorded in `log` and only
    yields to the loop, so that passes run without real waits; a delay in `hold`
    really waits (until cancelled)."""

    def __init__(self, log, hold=()):
        self.log, self.hold = log, set(hold)

    def sleep(self, delay):
        self.log.append(("pause", delay))
        return asyncio.sleep(3600 if delay in self.hold else 0)


def lines(caplog, level=logging.DEBUG):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= level]


def counters(q):
    return [q.stats[k] for k in COUNTERS]


async def until(predicate, timeout=3.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        await asyncio.sleep(0.001)


@pytest.fixture
def debug(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


# ---- construction ---------------------------------------------------------------------------


def test_a_new_queue(debug):
    service = Service()
    q = PriceFetcherQueue(service)
    assert list(vars(q)) == [
        "data_service", "max_rpm", "safety_buffer", "batch_size", "cache_ttl", "enable_batching", "token_bucket",
        "tickers", "priority_map", "_ticker_lock", "price_cache", "cache_timestamps", "_cache_lock", "is_running",
        "_fetch_task", "_current_interval_ms", "update_callbacks", "stats"]
    assert (q.data_service, q.max_rpm, q.safety_buffer, q.batch_size, q.enable_batching) == (service, 100, 1.1, 1, False)
    assert q.cache_ttl == timedelta(seconds=30) and isinstance(q.token_bucket, TokenBucket)
    assert (q.token_bucket.capacity, q.token_bucket.refill_rate) == (100, 100)
    assert (q.tickers, q.priority_map, q.price_cache, q.cache_timestamps, q.update_callbacks) == (set(), {}, {}, {}, [])
    assert type(q._ticker_lock) is type(threading.Lock()) and type(q._cache_lock) is type(threading.Lock())
    assert (q.is_running, q._fetch_task, q._current_interval_ms) == (False, None, 600.0)
    assert list(q.stats.items()) == [(k, 0) for k in COUNTERS]
    assert list(q.get_stats().items()) == [(k, 0) for k in COUNTERS] + [
        ("active_tickers", 0), ("cached_prices", 0), ("current_interval_ms", 600.0), ("available_tokens", 100)]
    assert lines(debug) == ["TokenBucket initialized: 100 capacity, 100 tokens/min",
                            "PriceFetcherQueue initialized: max_rpm=100, batch_size=1"]


@pytest.mark.parametrize("enable, kept", [(False, 1), (True, 10)])
def test_batch_size_is_kept_only_with_batching(enable, kept, debug):
    q = PriceFetcherQueue(Service(), max_rpm=60, batch_size=10, enable_batching=enable, cache_ttl_seconds=5)
    assert q.batch_size == kept and q.cache_ttl == timedelta(seconds=5)
    assert lines(debug)[-1] == f"PriceFetcherQueue initialized: max_rpm=60, batch_size={kept}"


def test_a_budget_of_no_requests_is_refused():
    with pytest.raises(ValueError, match="^refill_rate must be > 0$"):
        PriceFetcherQueue(Service(), max_rpm=0)


def test_stats_are_a_copy():
    q = PriceFetcherQueue(Service())
    q.get_stats()["errors"] = 5
    assert q.stats["errors"] == 0


# ---- the symbol set and the interval ------------------------------------------------------------


@pytest.mark.parametrize("count, kwargs, interval, shown", [
    (1, {}, 66000, "66000"),
    (2, {}, 33000, "33000"),
    (10, {}, 6600, "6600"),
    (100, {}, 660, "660"),
    (600, {}, 110, "110"),
    (660, {}, 100.0, "100"),
    (5, {"enable_batching": True, "batch_size": 10}, 66000, "66000"),
    (25, {"enable_batching": True, "batch_size": 10}, 26400, "26400"),
    (10, {"enable_batching": True, "batch_size": 0}, 66000, "66000"),
    (10, {"enable_batching": True, "batch_size": -2}, 66000, "66000"),
])
def test_the_interval(count, kwargs, interval, shown, debug):
    q = PriceFetcherQueue(Service(), **kwargs)
    q.set_tickers([f"S{i}" for i in range(count)])
    assert type(q._current_interval_ms) is float and q._current_interval_ms == pytest.approx(interval, rel=1e-12)
    assert lines(debug)[-2:] == [f"Updated fetch interval: {shown}ms for {count} tickers",
                                 f"Set {count} tickers for fetching"]


def test_removing_the_last_symbol_goes_back_to_the_idle_interval(debug):
    q = PriceFetcherQueue(Service())
    q.add_ticker("OGDC")
    debug.clear()
    q.remove_ticker("ogdc")
    assert q._current_interval_ms == 600.0 and (q.tickers, q.priority_map) == (set(), {})
    assert lines(debug) == ["Removed ticker ogdc, total=0"]


def test_adding_a_symbol_twice(debug):
    q = PriceFetcherQueue(Service())
    debug.clear()
    q.add_ticker("ogdc")
    q.add_ticker("OGDC", HIGH)
    assert q.tickers == {"OGDC"} and q.priority_map == {"OGDC": HIGH}
    assert lines(debug) == [
        "Updated fetch interval: 66000ms for 1 tickers", "Added ticker ogdc (priority=MEDIUM), total=1",
        "Updated fetch interval: 66000ms for 1 tickers", "Added ticker OGDC (priority=HIGH), total=1"]


def test_set_tickers_replaces_the_set_and_keeps_the_cache(debug):
    q = PriceFetcherQueue(Service())
    q.add_ticker("XYZ", LOW)
    asyncio.run(q.fetch_price("XYZ"))
    q.set_tickers(["OGDC", "ogdc", "HBL"])
    assert q.tickers == {"OGDC", "HBL"} and q.priority_map == {"OGDC": MEDIUM, "HBL": MEDIUM}
    assert list(q.priority_map) == list(q.tickers)
    assert lines(debug, logging.INFO)[-1] == "Set 3 tickers for fetching"
    assert "XYZ" in q.price_cache and "XYZ" in q.cache_timestamps
    q.set_tickers(("A", "B"), priority=HIGH)
    assert q.priority_map == {"A": HIGH, "B": HIGH}


def test_set_tickers_without_a_length_changes_nothing():
    q = PriceFetcherQueue(Service())
    q.set_tickers(["OGDC"])
    with pytest.raises(TypeError):
        q.set_tickers(s for s in ["HBL"])
    assert q.tickers == {"OGDC"} and q._current_interval_ms == pytest.approx(66000)


def test_removing_a_symbol(debug):
    q = PriceFetcherQueue(Service())
    q.set_tickers(["OGDC", "HBL"])
    asyncio.run(q.fetch_price("HBL"))
    debug.clear()
    q.remove_ticker("ABC")  # absent: no error
    q.remove_ticker("hbl")
    assert q.tickers == {"OGDC"} and q.priority_map == {"OGDC": MEDIUM}
    assert q.price_cache == {} and q.cache_timestamps == {}
    assert lines(debug) == ["Updated fetch interval: 33000ms for 2 tickers", "Removed ticker ABC, total=2",
                            "Updated fetch interval: 66000ms for 1 tickers", "Removed ticker hbl, total=1"]


# ---- the cache ------------------------------------------------------------------------------


def test_a_cache_entry_lives_exactly_its_lifetime(clock):
    clock(T0)
    q = PriceFetcherQueue(Service(), cache_ttl_seconds=30)
    update = asyncio.run(q.fetch_price("ogdc"))
    assert update.timestamp == datetime.fromtimestamp(T0) and update.timestamp.tzinfo is None
    assert q.cache_timestamps == {"OGDC": datetime.fromtimestamp(T0)} and q.price_cache == {"OGDC": update}
    clock(T0 + 30)
    assert q.get_cached_price("ogdc") is update and q.stats["cache_hits"] == 1
    clock(T0 + 30.000001)
    assert q.get_cached_price("OGDC") is None
    assert q.price_cache == {} and q.cache_timestamps == {} and counters(q) == [1, 1, 1, 0, 0]
    assert q.get_cached_price("OGDC") is None and counters(q) == [1, 1, 1, 0, 0]


class Mapping(dict):
    """A dict of another class: the cache is then read with the host's own operations."""


@pytest.mark.parametrize("kind", [dict, Mapping])
def test_cache_lookups(kind, clock):
    clock(T0)
    q = PriceFetcherQueue(Service(), cache_ttl_seconds=10)
    q.price_cache, q.cache_timestamps = kind(), kind()
    update = PriceUpdate("OGDC", 1.0, datetime.fromtimestamp(T0))
    q.price_cache["OGDC"] = update
    assert q.get_cached_price("OGDC") is None  # no storing time
    q.cache_timestamps["OGDC"] = datetime.fromtimestamp(T0 - 10)
    assert q.get_cached_price("ogdc") is update and q.stats["cache_hits"] == 1
    q.cache_timestamps["OGDC"] = datetime.fromtimestamp(T0 - 11)
    assert q.get_cached_price("OGDC") is None and "OGDC" not in q.price_cache
    assert q.get_cached_price("HBL") is None and q.stats["cache_hits"] == 1


def test_a_held_cache_lock_holds_the_lookup_back(clock):
    clock(T0)
    q = PriceFetcherQueue(Service())
    update = asyncio.run(q.fetch_price("OGDC"))
    got = []
    with q._cache_lock:
        reader = threading.Thread(target=lambda: got.append(q.get_cached_price("OGDC")))
        reader.start()
        reader.join(0.05)
        assert reader.is_alive() and got == []
    reader.join()
    assert got == [update] and got[0] is update and not q._cache_lock.locked()


# ---- fetch_price ----------------------------------------------------------------------------


def test_a_cache_hit_makes_no_request():
    service = Service()
    q = PriceFetcherQueue(service)
    first = asyncio.run(q.fetch_price("ogdc"))
    assert asyncio.run(q.fetch_price("OGDC")) is first
    assert service.calls == ["OGDC"] and counters(q) == [1, 1, 1, 0, 0] and q.token_bucket.tokens == 99


def test_use_cache_false_requests_again():
    service = Service()
    q = PriceFetcherQueue(service)
    first = asyncio.run(q.fetch_price("OGDC"))
    second = asyncio.run(q.fetch_price("OGDC", use_cache=False))
    assert second is not first and q.price_cache["OGDC"] is second
    assert service.calls == ["OGDC", "OGDC"] and counters(q) == [2, 0, 2, 0, 0]


def test_the_update_takes_the_quote_as_it_is(clock):
    clock(T0)
    service = Service(OGDC={"price": "7", "change": -1, "change_percent": None, "volume": 2.5, "bid": 6, "ask": 8,
                            "extra": 1})
    update = asyncio.run(PriceFetcherQueue(service).fetch_price("OGDC"))
    assert update == PriceUpdate("OGDC", "7", datetime.fromtimestamp(T0), -1, None, 2.5, 6, 8)


def test_missing_figures_take_their_defaults():
    update = asyncio.run(PriceFetcherQueue(Service(OGDC={"price": 5.5})).fetch_price("OGDC"))
    assert (update.price, update.change, update.change_percent, update.bid, update.ask) == (5.5, 0.0, 0.0, 0.0, 0.0)
    assert update.volume == 0 and type(update.volume) is int and type(update.bid) is float


@pytest.mark.parametrize("quote", [{}, None, 0])
def test_a_false_quote_gives_nothing_and_logs_nothing(quote, debug):
    q = PriceFetcherQueue(Service(OGDC=quote))
    debug.clear()
    assert asyncio.run(q.fetch_price("OGDC")) is None
    assert counters(q) == [1, 0, 1, 0, 0] and q.price_cache == {} and lines(debug) == []


def test_a_failing_service(debug):
    service = Service()
    q = PriceFetcherQueue(service)
    kept = asyncio.run(q.fetch_price("OGDC"))
    service.quotes["OGDC"] = RuntimeError("boom")
    assert asyncio.run(q.fetch_price("ogdc", use_cache=False)) is None
    assert counters(q) == [2, 0, 2, 0, 1] and q.price_cache == {"OGDC": kept}
    assert lines(debug, logging.ERROR) == ["Error fetching price for OGDC: boom"]


def test_callbacks_run_in_order_and_a_failing_one_is_logged(debug):
    q = PriceFetcherQueue(Service())
    seen = []

    def failing(update):
        seen.append("failing")
        raise ValueError("bad")

    q.register_callback(failing)
    q.register_callback(lambda update: seen.append(update))
    q.register_callback(failing)
    update = asyncio.run(q.fetch_price("OGDC"))
    assert seen == ["failing", update, "failing"] and seen[1] is update and q.price_cache["OGDC"] is update
    assert counters(q) == [1, 0, 1, 0, 0]
    assert lines(debug, logging.ERROR) == ["Callback error: bad", "Callback error: bad"]


def test_a_callback_interrupt_is_not_swallowed():
    q = PriceFetcherQueue(Service())
    q.register_callback(lambda update: (_ for _ in ()).throw(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        asyncio.run(q.fetch_price("OGDC"))
    assert q.stats["errors"] == 0


def test_no_token_in_time_gives_up(monkeypatch, debug):
    monkeypatch.setattr(pp, "_TOKEN_WAIT_SECONDS", 0.05)
    monkeypatch.setattr(pp, "asyncio", Pauses([]))
    service = Service()
    q = PriceFetcherQueue(service, max_rpm=1)
    assert asyncio.run(q.fetch_price("OGDC")) is not None
    started = time.monotonic()
    assert asyncio.run(q.fetch_price("HBL")) is None
    assert 0.05 <= time.monotonic() - started < 1.0
    assert service.calls == ["OGDC"] and counters(q) == [1, 0, 2, 1, 0]
    assert lines(debug, logging.WARNING) == ["Rate limit reached, could not fetch HBL"]


def test_the_real_service_against_the_fake_api(fake_market_data, monkeypatch, tmp_path, debug):
    from qorvex.data.tickvane_service import TickvaneService

    monkeypatch.setenv("TICKVANE_BASE_URL", fake_market_data.url)
    monkeypatch.setenv("VELQUIN_CACHE_DB", str(tmp_path / "cache.db"))
    fake_market_data.market.set_quote("OGDC", price=123.456, ldcp=123.456 / 1.015)
    q = PriceFetcherQueue(TickvaneService())
    update = asyncio.run(q.fetch_price("ogdc"))
    assert (update.symbol, update.price, update.change_percent) == ("OGDC", 123.46, 1.5)
    assert 0 < update.bid < update.price < update.ask
    assert asyncio.run(q.fetch_price("ZZZZ")) is None and counters(q) == [2, 0, 2, 0, 1]
    (line,) = lines(debug, logging.ERROR)
    assert line.startswith("Error fetching price for ZZZZ: Tickvane API call failed: ")


# ---- the fetch loop -----------------------------------------------------------------------------


def loop_queue(monkeypatch, hold=(), **kwargs):
    log = []
    monkeypatch.setattr(pp, "asyncio", Pauses(log, hold))
    service = Service(log)
    return PriceFetcherQueue(service, **kwargs), service, log


def test_a_pass_runs_in_priority_order_with_a_pause_after_each(monkeypatch):
    q, service, log = loop_queue(monkeypatch)
    q.add_ticker("AAA", LOW)
    q.add_ticker("BBB", HIGH)
    q.add_ticker("CCC", MEDIUM)
    q.tickers.add("DDD")  # no priority: polled as LOW
    q._current_interval_ms = 5.0

    async def main():
        await q.start()
        await until(lambda: len(service.calls) >= 5)
        await q.stop()

    asyncio.run(main())
    assert log[:6] == [("fetch", "BBB"), ("pause", 0.005), ("fetch", "CCC"), ("pause", 0.005),
                       ("fetch", "AAA" if log[4] == ("fetch", "AAA") else "DDD"), ("pause", 0.005)]
    assert set(service.calls[2:4]) == {"AAA", "DDD"} and service.calls[4] == "BBB"
    assert q.stats["cache_misses"] == q.stats["total_requests"] == len(service.calls)
    assert q.stats["cache_hits"] == 0


def test_changes_during_a_pass_reach_the_next_pass(monkeypatch):
    q, service, log = loop_queue(monkeypatch)
    q.add_ticker("AAA", HIGH)
    q.add_ticker("BBB", MEDIUM)

    def change(symbol):
        if service.calls == ["AAA"]:
            q.remove_ticker("BBB")
            q.add_ticker("NEW", HIGH)

    service.on_fetch = change

    async def main():
        await q.start()
        await until(lambda: len(service.calls) >= 4)
        await q.stop()

    asyncio.run(main())
    assert service.calls[:2] == ["AAA", "BBB"] and set(service.calls[2:4]) == {"AAA", "NEW"}
    assert "BBB" not in q.tickers and "BBB" in q.price_cache  # fetched and cached once more


def test_a_failed_pass_is_logged_and_followed_by_a_pause(monkeypatch, debug):
    q, service, log = loop_queue(monkeypatch)
    q.add_ticker("AAA")
    q.priority_map["AAA"] = "urgent"  # not a priority: the pass fails

    async def main():
        await q.start()
        await until(lambda: log.count(("pause", 1.0)) >= 2)
        await q.stop()

    asyncio.run(main())
    assert service.calls == []
    errors = [r for r in debug.records if r.levelno == logging.ERROR]
    assert errors[0].getMessage() == "Error in fetch loop: 'str' object has no attribute 'value'"
    assert errors[0].exc_info and errors[0].exc_info[0] is AttributeError and len(errors) >= 2
    assert log[:2] == [("pause", 1.0), ("pause", 1.0)]  # no fetch: each failed pass pauses, then the next begins
    assert lines(debug, logging.INFO)[-1] == "Price fetch queue stopped"


def test_an_empty_set_pauses_a_second_between_passes(monkeypatch):
    q, service, log = loop_queue(monkeypatch)

    async def main():
        await q.start()
        await until(lambda: len(log) >= 3)
        await q.stop()

    asyncio.run(main())
    assert log[:3] == [("pause", 1.0)] * 3 and service.calls == []


def test_start_twice_and_stop_before_start(monkeypatch, debug):
    q, service, log = loop_queue(monkeypatch)

    async def main():
        before = len(debug.records)
        assert await q.stop() is None
        assert len(debug.records) == before  # stop on a queue never started logs nothing
        await q.start()
        first = q._fetch_task
        await q.start()
        loops = [t for t in asyncio.all_tasks() if t.get_coro().__qualname__ == "PriceFetcherQueue._fetch_loop"]
        assert loops == [first] and q._fetch_task is first and q.is_running is True
        await until(lambda: ("pause", 1.0) in log)  # the loop runs (an empty set: it idles)
        await q.stop()
        assert q._fetch_task is first and first.done() and not first.cancelled() and q.is_running is False
        await q.start()  # a new task; the state survives
        assert q._fetch_task is not first
        await q.stop()

    asyncio.run(main())
    assert lines(debug, logging.WARNING) == ["Fetch queue already running"]


def test_the_lines_of_start_and_stop(monkeypatch, debug):
    q, service, log = loop_queue(monkeypatch)
    q.add_ticker("AAA")

    async def main():
        await q.start()
        await until(lambda: len(service.calls) >= 2)
        await q.stop()

    debug.clear()
    asyncio.run(main())
    assert [m for m in lines(debug, logging.INFO) if "Price" in m or "price" in m] == [
        "Price fetch queue started", "Starting price fetch loop", "Price fetch loop stopped",
        "Price fetch queue stopped"]


def test_a_cancellation_in_the_pause_after_an_error_ends_the_task_as_cancelled(monkeypatch, debug):
    q, service, log = loop_queue(monkeypatch, hold={1.0})
    q.add_ticker("AAA")
    q.priority_map["AAA"] = None

    async def main():
        await q.start()
        await until(lambda: ("pause", 1.0) in log)
        await q.stop()
        return q._fetch_task

    task = asyncio.run(main())
    assert task.cancelled()
    info = lines(debug, logging.INFO)
    assert "Price fetch loop stopped" not in info and info[-1] == "Price fetch queue stopped"


def test_threads_beside_the_loop(monkeypatch):
    q, service, log = loop_queue(monkeypatch, max_rpm=10**9)
    symbols = [f"S{i:02d}" for i in range(20)]
    q.set_tickers(symbols, priority=HIGH)
    hits, failures = [], []
    done = threading.Event()

    def worker(n):
        try:
            count = 0
            while not done.is_set():
                s = symbols[(n * 7 + count) % 20]
                q.add_ticker(s.lower(), LOW)
                q.remove_ticker(symbols[(n + count) % 20])
                if count % 10 == 0:
                    q.set_tickers(symbols, priority=MEDIUM)
                if q.get_cached_price(s) is not None:
                    hits.append(s)
                q.get_stats()
                count += 1
        except Exception as e:  # pragma: no cover - reported below
            failures.append(e)

    async def main():
        await q.start()
        threads = [threading.Thread(target=worker, args=(n,)) for n in range(3)]
        for t in threads:
            t.start()
        try:
            await until(lambda: len(service.calls) >= 200, timeout=10)
        finally:  # workers left running would go on into later tests
            done.set()
            for t in threads:
                t.join()
        await q.stop()

    asyncio.run(main())
    assert failures == []
    assert q.stats["total_requests"] == q.stats["cache_misses"] == len(service.calls)
    assert q.stats["cache_hits"] == len(hits) and q.stats["errors"] == q.stats["rate_limit_hits"] == 0
    assert set(q.price_cache) == set(q.cache_timestamps)


def test_a_stopped_queue_leaves_nothing_behind(monkeypatch):
    import gc
    import weakref

    from qorvex import _native_testing as _native  # the bridge's live frame count

    frames = _native._live_frames()
    q, service, log = loop_queue(monkeypatch)
    q.set_tickers(["AAA", "BBB"])

    async def main():
        await q.start()
        await until(lambda: len(service.calls) >= 3)
        await q.stop()
        await q.fetch_price("AAA", use_cache=False)

    asyncio.run(main())
    gone = weakref.ref(q)
    del q
    gc.collect()
    assert gone() is None and _native._live_frames() == frames
