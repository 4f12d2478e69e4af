"""The price poller beside a plain Python version of it (bench/peers/):

- the token bucket against one with a threading.Lock and time.time():
  consume and available_tokens per call, one task awaiting wait_for_token
  with tokens available, four threads consuming at once, and a drain on a
  standing clock whose answers must agree exactly;
- the fetch queue's warm cache: get_cached_price per call and one task
  awaiting fetch_price(use_cache=True), both returning the same updates.

For bench/run.py: `cases()` yields the cases in its convention. Alone:
    PYTHONPATH=build/package /usr/bin/python3 bench/run.py price_poller
Goals: at least 4x for consume and available_tokens, at least 2x for
wait_for_token, get_cached_price and fetch_price on a warm cache.
"""
import asyncio
import logging
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from peers import price_poller as peer  # noqa: E402

from qorvex import _native  # noqa: E402
from qorvex.data import price_poller as native  # noqa: E402

CALLS = 1_000_000
AWAITS = 200_000
SYMBOLS = [f"S{i:03d}" for i in range(100)]
THREADS = 4
# Large enough that every call of a run is granted, on either clock.
BIG = dict(capacity=10 * CALLS, refill_rate=60.0)
STANDING = 1_709_633_700.0

logging.getLogger("qorvex.data.price_poller").setLevel(logging.WARNING)


def _consume(make):
    def run(calls):
        consume = make(**BIG).consume
        return sum(consume() for _ in range(calls))
    return run


def _available(make):
    def run(calls):
        available = make().available_tokens  # a full bucket reports its capacity
        return sum(available() for _ in range(calls))
    return run


def _waits(make):
    def run(awaits):
        bucket = make(**BIG)

        async def body():
            granted = 0
            for _ in range(awaits):
                granted += await bucket.wait_for_token()
            return granted

        return asyncio.run(body())
    return run


def _threads(make):
    def run(calls):
        consume = make(**BIG).consume
        share = calls // THREADS
        counts = []
        start = threading.Barrier(THREADS)

        def worker():
            start.wait()
            counts.append(sum(consume() for _ in range(share)))

        workers = [threading.Thread(target=worker) for _ in range(THREADS)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        return sum(counts)
    return run


def _native_drain(calls):
    _native._pin_clock(round(STANDING * 1_000_000))
    try:
        bucket = native.TokenBucket(100, 100.0)
        return [bucket.consume() for _ in range(calls)], bucket.available_tokens()
    finally:
        _native._pin_clock(None)


def _peer_drain(calls):
    bucket = peer.TokenBucket(100, 100.0, clock=lambda: STANDING)
    return [bucket.consume() for _ in range(calls)], bucket.available_tokens()


def _drain_is_right(native_answer, peer_answer):
    grants, level = native_answer
    return native_answer == peer_answer and grants == [True] * 100 + [False] * 50 and level == 0.0


class QuoteService:
    """A data service answering at once, the same quote for both queues."""

    def get_price(self, symbol):
        return {"symbol": symbol, "price": 100.0 + len(symbol), "change": 0.5, "change_percent": 0.5,
                "volume": 1000, "bid": 99.95, "ask": 100.05}


def _warm_queue(module):
    queue = module.PriceFetcherQueue(QuoteService(), max_rpm=1000, cache_ttl_seconds=3600)

    async def warm():
        for s in SYMBOLS:
            await queue.fetch_price(s)

    asyncio.run(warm())
    return queue


def _figures(update):
    return (update.symbol, update.price, update.change, update.change_percent, update.volume, update.bid, update.ask)


def _cached(module):
    def run(calls):
        queue = _warm_queue(module)
        get = queue.get_cached_price
        for i in range(calls):
            get(SYMBOLS[i % 100])
        return queue.stats["cache_hits"], [_figures(get(s)) for s in SYMBOLS]
    return run


def _fetched(module):
    def run(awaits):
        queue = _warm_queue(module)

        async def body():
            fetch = queue.fetch_price
            for i in range(awaits):
                await fetch(SYMBOLS[i % 100])
            return [_figures(await fetch(s)) for s in SYMBOLS]

        figures = asyncio.run(body())
        return queue.stats["cache_hits"], queue.stats["total_requests"], figures
    return run


def cases():
    yield {"name": "drain of a 100-token bucket on a standing clock (answers only)", "data": 150,
           "native": {"consume": _native_drain}, "peer": _peer_drain, "items": 150, "same": _drain_is_right}
    yield {"name": f"consume, {CALLS:,} calls", "data": CALLS,
           "native": {"consume": _consume(native.TokenBucket)},
           "peer": _consume(peer.TokenBucket), "items": CALLS}
    yield {"name": f"available_tokens, {CALLS:,} calls", "data": CALLS,
           "native": {"available_tokens": _available(native.TokenBucket)},
           "peer": _available(peer.TokenBucket), "items": CALLS}
    yield {"name": f"await wait_for_token() with tokens available, {AWAITS:,} awaits in one task", "data": AWAITS,
           "native": {"wait_for_token": _waits(native.TokenBucket)},
           "peer": _waits(peer.TokenBucket), "items": AWAITS}
    yield {"name": f"consume from {THREADS} threads at once, {CALLS:,} calls in all", "data": CALLS,
           "native": {"consume": _threads(native.TokenBucket)},
           "peer": _threads(peer.TokenBucket), "items": CALLS}
    yield {"name": f"get_cached_price on a warm cache of {len(SYMBOLS)} symbols, {CALLS:,} calls", "data": CALLS,
           "native": {"get_cached_price": _cached(native)}, "peer": _cached(peer), "items": CALLS}
    yield {"name": f"await fetch_price(use_cache=True) on a warm cache, {AWAITS:,} awaits in one task",
           "data": AWAITS, "native": {"fetch_price": _fetched(native)}, "peer": _fetched(peer), "items": AWAITS}
