"""TokenBucket: the level and its number kinds on the pinned wall clock, the log line,
the refusals, a clock set back, threads, and wait_for_token on short real sleeps."""
import asyncio
import inspect
import logging
import threading
import time
import types

import pytest

from qorvex.data import price_poller as pp
from qorvex.data.price_poller import TokenBucket

T0 = 1_709_633_700.0  # 2024-03-05 10:15:00 UTC
LOGGER = "qorvex.data.price_poller"


def run(bucket, steps, clock):
    """Plays (action, argument, expected) steps on a bucket made at T0."""
    now = T0
    for action, arg, *want in steps:
        if action == "take":
            assert bucket.consume(arg) is want[0], (action, arg)
        elif action == "idle":
            now += arg
            clock(now)
        elif action in ("level", "tokens"):
            got = bucket.available_tokens() if action == "level" else bucket.tokens
            assert (got, type(got)) == (arg, type(arg)), (action, arg)


DRAIN = [("take", 1, True)] * 100
CASES = {
    "new default bucket: 100 grants, the 101st refused": (
        (), [("level", 100)] + DRAIN + [("take", 1, False), ("tokens", 0.0)]),
    "a minute idle from empty is exactly full, and never more": (
        (), [("take", 100, True), ("tokens", 0), ("idle", 60), ("level", 100), ("idle", 86_400), ("level", 100)]),
    "0.3 s after empty: half a token, one refused": (
        (), DRAIN + [("idle", 0.3), ("level", 0.5), ("take", 1, False), ("tokens", 0.5)]),
    "zero tokens: granted, nothing taken": (
        (), [("take", 0, True), ("tokens", 100), ("level", 100)]),
    "more than the capacity: always refused": (
        (), [("take", 101, False), ("idle", 3600), ("take", 101, False), ("level", 100)]),
    "an int minus an int stays an int, a float makes a float": (
        (), [("take", 1, True), ("tokens", 99), ("take", 2.5, True), ("tokens", 96.5), ("level", 96.5)]),
    "capacity 0 grants only 0 tokens": (
        (0, 100.0), [("take", 1, False), ("take", 0, True), ("level", 0)]),
    "a fractional rate": (
        (5, 2.5), [("take", 5, True), ("idle", 24), ("level", 1.0), ("take", 1, True), ("take", 1, False)]),
    "a float capacity is a float level": (
        (10.0, 60), [("level", 10.0), ("take", 4, True), ("tokens", 6.0), ("idle", 1), ("level", 7.0)]),
}


@pytest.mark.parametrize("args, steps", CASES.values(), ids=CASES.keys())
def test_levels_on_the_pinned_clock(args, steps, clock):
    clock(T0)
    run(TokenBucket(*args), steps, clock)


def test_fields_and_the_capped_level_is_the_capacity_itself(clock):
    clock(T0)
    big = 10**15
    bucket = TokenBucket(big, 60)
    assert (bucket.capacity, bucket.refill_rate, bucket.last_refill) == (big, 60, T0)
    assert bucket.available_tokens() is bucket.capacity and bucket.tokens is bucket.capacity
    assert isinstance(bucket._lock, type(threading.Lock())) and not bucket._lock.locked()
    assert str(inspect.signature(TokenBucket)) == "(capacity=100, refill_rate=100.0)"
    assert str(inspect.signature(bucket.wait_for_token)) == "(tokens=1, timeout=30.0)"
    for name in ("capacity", "refill_rate", "tokens", "last_refill"):
        with pytest.raises(AttributeError):
            setattr(bucket, name, 1)


@pytest.mark.parametrize("args, line", [
    ((), "TokenBucket initialized: 100 capacity, 100.0 tokens/min"),
    ((100, 100), "TokenBucket initialized: 100 capacity, 100 tokens/min"),
    ((5, 2.5), "TokenBucket initialized: 5 capacity, 2.5 tokens/min"),
    ((3, 1e-05), "TokenBucket initialized: 3 capacity, 1e-05 tokens/min"),
])
def test_the_log_line(args, line, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    TokenBucket(*args)
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [(LOGGER, "INFO", line)]


@pytest.mark.parametrize("kwargs, error, message", [
    ({"refill_rate": 0}, ValueError, "refill_rate must be > 0"),
    ({"refill_rate": -1.5}, ValueError, "refill_rate must be > 0"),
    ({"refill_rate": float("nan")}, ValueError, "refill_rate must be > 0"),
    ({"refill_rate": float("inf")}, ValueError, "refill_rate must be > 0"),
    ({"capacity": -1}, ValueError, "capacity must be >= 0"),
    ({"capacity": float("nan")}, ValueError, "capacity must be >= 0"),
    ({"capacity": "100"}, TypeError, "capacity must be a real number, not str"),
    ({"refill_rate": None}, TypeError, "refill_rate must be a real number, not NoneType"),
    ({"rate": 1}, TypeError, "TokenBucket.__init__() got an unexpected keyword argument 'rate'"),
])
def test_refusals(kwargs, error, message, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    with pytest.raises(error) as raised:
        TokenBucket(**kwargs)
    assert str(raised.value) == message and caplog.records == []


def test_bad_token_counts():
    bucket = TokenBucket()
    with pytest.raises(TypeError, match="^tokens must be a real number, not str$"):
        bucket.consume("1")
    with pytest.raises(TypeError, match="^descriptor 'consume' for 'TokenBucket' objects doesn't apply to a 'int'"):
        TokenBucket.consume(1)
    assert bucket.available_tokens() == 100


def test_a_clock_set_back_an_hour_takes_nothing_away(clock):
    clock(T0)
    bucket = TokenBucket()
    assert bucket.consume(50)
    clock(T0 - 3600)
    assert bucket.available_tokens() == 50.0 and bucket.last_refill == T0 - 3600
    assert bucket.consume()
    clock(T0 - 3600 + 6)  # six seconds on from the new time: ten tokens
    assert bucket.available_tokens() == 59.0


def test_eight_threads_on_a_standing_clock_get_exactly_the_capacity(clock):
    clock(T0)
    bucket = TokenBucket(100, 100.0)
    start = threading.Barrier(8)
    grants = []

    def worker():
        start.wait()
        grants.append(sum(bucket.consume() for _ in range(60)))

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sum(grants) == 100 and bucket.tokens == 0.0 and not bucket._lock.locked()


def test_a_thread_holding_the_lock_holds_consume_back():
    bucket = TokenBucket()
    held, done = threading.Event(), []

    def holder():
        with bucket._lock:
            bucket._refill()  # the caller holds the lock, as _refill expects
            held.set()
            time.sleep(0.1)
            done.append("released")

    t = threading.Thread(target=holder)
    t.start()
    held.wait()
    assert bucket.consume() is True and done == ["released"]
    t.join()
    assert not bucket._lock.locked()


class RecordedSleeps:
    """The module's `asyncio`, with every sleep's delay recorded."""

    def __init__(self):
        self.delays = []

    def sleep(self, delay):
        self.delays.append(delay)
        return asyncio.sleep(delay)


@pytest.fixture
def sleeps(monkeypatch):
    recorded = RecordedSleeps()
    monkeypatch.setattr(pp, "asyncio", recorded)
    return recorded


def timed(coro):
    start = time.monotonic()
    result = asyncio.run(coro)
    return result, time.monotonic() - start


def test_a_wait_on_an_empty_bucket_sleeps_for_the_shortfall(sleeps):
    bucket = TokenBucket(1, 600)  # a token every 0.1 s
    assert bucket.consume()
    ok, took = timed(bucket.wait_for_token())
    assert ok is True and 0.09 <= took < 0.6
    assert 0.09 < sleeps.delays[0] <= 0.1 and bucket.available_tokens() < 1


@pytest.mark.parametrize("timeout", [0, 0.0, -1])
def test_no_time_out_takes_nothing_from_a_full_bucket(timeout, sleeps):
    bucket = TokenBucket()
    ok, took = timed(bucket.wait_for_token(timeout=timeout))
    assert ok is False and bucket.available_tokens() == 100 and sleeps.delays == []


def test_more_than_the_capacity_gives_up_after_the_time_out(sleeps):
    bucket = TokenBucket(2, 6000)
    ok, took = timed(bucket.wait_for_token(3, timeout=0.2))
    assert ok is False and 0.2 <= took < 1.0
    assert sleeps.delays and max(sleeps.delays) <= 1.0


def test_a_waiter_sleeps_at_most_a_second(sleeps):
    bucket = TokenBucket(2, 1)  # one token a minute
    ok, took = timed(bucket.wait_for_token(3, timeout=0.1))
    # the time-out is tested before each attempt only: one capped sleep, then false
    assert ok is False and sleeps.delays == [1.0] and 1.0 <= took < 1.8


def test_the_time_out_runs_on_the_modules_monotonic_clock(monkeypatch, sleeps, clock):
    clock(T0)  # the refill's clock stands still
    readings = iter([1000.0, 1000.5, 1031.0])
    monkeypatch.setattr(pp, "time", types.SimpleNamespace(monotonic=lambda: next(readings)))
    bucket = TokenBucket(1, 600)
    assert bucket.consume()
    ok, _ = timed(bucket.wait_for_token())
    assert ok is False and sleeps.delays == [pytest.approx(0.1)] * 2


def test_a_cancelled_waiter_leaves_the_bucket_as_it_was(clock):
    clock(T0)
    bucket = TokenBucket(1, 6)
    assert bucket.consume()

    async def main():
        task = asyncio.create_task(bucket.wait_for_token(), name="waiter")
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task

    task = asyncio.run(main())
    assert task.cancelled() and bucket.tokens == 0 and not bucket._lock.locked()


def test_waiters_share_one_bucket(clock):
    bucket = TokenBucket(3, 6000)

    async def main():
        return await asyncio.gather(*(bucket.wait_for_token(timeout=2.0) for _ in range(6)))

    assert asyncio.run(main()) == [True] * 6
