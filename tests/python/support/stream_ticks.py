"""An engine's TickStreamSource connected to the fake backend, with prices pushed to it.

    result = on_stream(fake_backend, engine, {"OGDC": 100.0}, lambda: engine.execute_order("OGDC", "BUY", 10))

`on_stream` starts the engine's stream source (`engine.service`), pushes one "market_ticks"
message with a tick per symbol and price, waits until the source holds every one of them,
runs `body()` and stops the source; it returns what `body()` returned. No prices: no message.
"""

import asyncio
import time

from support.fake_backend import market_ticks


async def until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached")
        await asyncio.sleep(0.01)


def on_stream(fake_backend, engine, prices, body):
    """Runs `body()` while the engine's stream source is connected and has received `prices`."""
    source = engine.service

    async def run():
        await source.start()
        try:
            if prices:
                now_ms = int(time.time() * 1000)
                fake_backend.push(market_ticks({s: {"last": p, "volume": 1, "timestamp_ms": now_ms}
                                                for s, p in prices.items()}))
                await until(lambda: all(s in source._latest_prices for s in prices))
            return body()
        finally:
            await source.stop()
    return asyncio.run(run())
