"""The live tick source written plainly in Python: a websockets receive loop
with json, the tick intake on dicts, the plain-Python bar builder, with the
same rules as qorvex.data.tick_stream_source."""
import asyncio
import json
import logging
from datetime import datetime, timezone
from typing import Optional

import websockets

from .bar_builder import BarBuilder, TickData

logger = logging.getLogger("bench.peers.tick_stream_source")


def synthetic_bid_ask_from_last(last):
    last = float(last)
    if not last > 0:
        return 0.0, 0.0
    return round(last * 0.9995, 2), round(last * 1.0005, 2)


def _normalize_symbol(symbol) -> str:
    return str(symbol or "").strip().upper()


def _tick_from_backend_tick(symbol, payload, *, ts: Optional[datetime] = None) -> TickData:
    price = payload.get("last") or payload.get("price") or payload.get("current") or 0.0
    volume = payload.get("volume") or 0
    high, low, bid, ask = (payload.get(k) for k in ("high", "low", "bid", "ask"))
    return TickData(symbol=_normalize_symbol(symbol), price=float(price), volume=int(volume),
                    timestamp=ts or datetime.now(timezone.utc),
                    high=float(high) if high is not None else None, low=float(low) if low is not None else None,
                    bid=float(bid) if bid is not None and bid != "" else None,
                    ask=float(ask) if ask is not None and ask != "" else None)


class TickStreamSource:
    def __init__(self, websocket_url, interval_minutes=15, max_bar_history=500):
        self.websocket_url = websocket_url
        self._aggregator = BarBuilder(interval_minutes=interval_minutes, max_history=max_bar_history)
        self._bar_close_callbacks = []
        self._raw_tick_callbacks = []
        self._latest_prices = {}
        self._mtm_marks = {}
        self._last_price = {}
        self._last_ts = {}
        self.ws = None
        self.task = None

    def on_bar_close(self, callback):
        self._bar_close_callbacks.append(callback)

    async def start(self):
        self.ws = await websockets.connect(self.websocket_url, ping_interval=30)
        self.task = asyncio.create_task(self._receive_loop())

    async def stop(self):
        self.task.cancel()
        try:
            await self.task
        except asyncio.CancelledError:
            pass
        await self.ws.close()

    async def _receive_loop(self):
        try:
            async for message in self.ws:
                try:
                    data = json.loads(message)
                except ValueError:
                    continue
                try:
                    if data.get("type") == "ping":
                        await self.ws.send(json.dumps({"type": "pong", "timestamp": data.get("timestamp")}))
                        continue
                    if data.get("type") == "hb":
                        data = {"type": "market_prices", "prices": data.get("prices") or {},
                                "bid": data.get("bid") or {}, "ask": data.get("ask") or {}}
                    await self._handle_shard_message(data)
                except Exception as e:  # noqa: BLE001
                    logger.exception(f"Message error: {e}")
        except asyncio.CancelledError:
            pass
        except Exception as e:  # noqa: BLE001
            logger.error(f"Loop error: {e}")

    async def _handle_shard_message(self, data):
        kind = data.get("type")
        if kind == "market_ticks":
            await self._handle_backend_ticks(data)
        elif kind == "error":
            logger.error(f"WebSocket error from shard: {data.get('message', 'Unknown error')}")

    async def _handle_backend_ticks(self, data):
        ticks = data.get("ticks") or {}
        if not isinstance(ticks, dict):
            return
        for symbol, payload in ticks.items():
            if not isinstance(payload, dict):
                continue
            ts = None
            if payload.get("timestamp_ms") is not None:
                try:
                    ts = datetime.fromtimestamp(float(payload["timestamp_ms"]) / 1000, tz=timezone.utc)
                except Exception:  # noqa: BLE001
                    ts = None
            tick = _tick_from_backend_tick(symbol, payload, ts=ts)
            if tick.price <= 0:
                continue
            await self._push_tick(tick)

    async def _push_tick(self, tick):
        if not tick.symbol or tick.price is None:
            return
        self._latest_prices[tick.symbol] = float(tick.price)
        if tick.bid is not None and tick.bid > 0:
            self._mtm_marks[tick.symbol] = tick.bid
        elif tick.price > 0:
            self._mtm_marks[tick.symbol] = synthetic_bid_ask_from_last(tick.price)[0]
        closed = self._aggregator.add_tick(tick)
        if closed:
            logger.info(f"📊 Bar closed: {closed.symbol} @ {closed.timestamp}")
            for callback in self._bar_close_callbacks:
                try:
                    callback(closed)
                except Exception as e:  # noqa: BLE001
                    logger.error(f"Callback error: {e}")
        for callback in self._raw_tick_callbacks:
            try:
                callback(tick)
            except Exception as e:  # noqa: BLE001
                logger.error(f"Raw tick callback error: {e}")
