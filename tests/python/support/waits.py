"""Waits of tests that drive coroutines on their own event loop.

    await until(lambda: sink.reports)         # polls every 2 ms; fails after `timeout` seconds
    market_ticks({"OGDC": {"last": 1.0, "timestamp_ms": epoch_ms(at)}})  # a stream time in ms
    assert await ended(task) is None          # the task ended by itself, not cancelled: its result

The real asyncio.sleep is taken when this module is imported, so the waits stay real in a test that
replaces asyncio.sleep.
"""

import asyncio
import time

_sleep = asyncio.sleep


async def until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached"
        await _sleep(0.002)


async def ended(task, timeout=5.0):
    done, _ = await asyncio.wait([task], timeout=timeout)
    assert done, "the task did not end"
    assert not task.cancelled()
    return task.result()


def epoch_ms(dt):
    """An aware datetime as whole milliseconds since the epoch."""
    return int(dt.timestamp() * 1000)
