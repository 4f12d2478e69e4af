"""The market stream client written plainly with websockets, json, datetime and a
dataclass: the same connection, receive loop and dispatch as
qorvex.data.stream_client.PSXStreamClient, for the benchmark beside it."""
import asyncio
import json
import logging
import threading
from dataclasses import dataclass
from datetime import datetime

import websockets

logger = logging.getLogger("bench.peers.stream_client")


@dataclass
class TickData:
    symbol: str
    price: float
    change: float
    change_percent: float
    volume: int
    trades: int
    high: float
    low: float
    bid: float
    ask: float
    bid_volume: int
    ask_volume: int
    timestamp: datetime
    market_state: str


def synthetic_bid_ask_from_last(last):
    last = float(last)
    if not last > 0:
        return 0.0, 0.0
    return round(last * 0.9995, 2), round(last * 1.0005, 2)


class PSXStreamClient:
    def __init__(self, *, ws_url, token=None, api_key=None, secret_key=None):
        self.ws_url = ws_url
        self.token = token
        self.api_key = api_key
        self.secret_key = secret_key
        self.auto_reconnect = False
        self.ws = None
        self.is_connected = False
        self.is_running = False
        self.tick_cache = {}
        self._cache_lock = threading.Lock()
        self.tick_callbacks = []
        self._receive_task = None

    def register_tick_callback(self, callback):
        self.tick_callbacks.append(callback)

    async def connect(self):
        url = self.ws_url
        if self.api_key and self.secret_key:
            url += ("&" if "?" in url else "?") + f"api_key={self.api_key}&secret_key={self.secret_key}"
        elif (self.token or "").strip():
            url += ("&" if "?" in url else "?") + f"token={self.token.strip()}"
        try:
            self.ws = await websockets.connect(url, ping_interval=30, ping_timeout=10, read_limit=2 ** 20)
            self.is_connected = True
            return True
        except Exception as e:
            logger.error(f"WebSocket connection failed: {e}")
            return False

    async def disconnect(self):
        if self.ws:
            try:
                await self.ws.close()
            except Exception:
                pass
        self.is_connected = False

    def _emit(self, tick):
        with self._cache_lock:
            self.tick_cache[tick.symbol] = tick
        for callback in self.tick_callbacks:
            try:
                callback(tick)
            except Exception as e:
                logger.error(f"Tick callback error: {e}")

    def _emit_ticks_from_price_maps(self, data):
        prices = data.get("prices") or {}
        if not isinstance(prices, dict):
            return
        bids = data.get("bid") if isinstance(data.get("bid"), dict) else {}
        asks = data.get("ask") if isinstance(data.get("ask"), dict) else {}
        for key, value in prices.items():
            symbol = str(key or "").upper()
            if not symbol:
                continue
            try:
                price = float(value)
            except (TypeError, ValueError):
                continue
            if price <= 0:
                continue
            bid = float(bids.get(key) or bids.get(symbol) or 0.0)
            ask = float(asks.get(key) or asks.get(symbol) or 0.0)
            if bid <= 0 or ask <= 0:
                bid, ask = synthetic_bid_ask_from_last(price)
            self._emit(TickData(symbol=symbol, price=price, change=0.0, change_percent=0.0, volume=0, trades=0,
                                high=price, low=price, bid=bid, ask=ask, bid_volume=0, ask_volume=0,
                                timestamp=datetime.now(), market_state="UNKNOWN"))

    async def _handle_message(self, message):
        try:
            data = json.loads(message)
            msg_type = data.get("type")
            if msg_type == "ping":
                if self.ws:
                    await self.ws.send(json.dumps({"type": "pong", "timestamp": data.get("timestamp")}))
            elif msg_type == "market_ticks":
                ticks = data.get("ticks") or {}
                if not isinstance(ticks, dict):
                    return
                for key, payload in ticks.items():
                    if not isinstance(payload, dict):
                        continue
                    symbol = str(payload.get("symbol") or key or "").upper()
                    if not symbol:
                        continue
                    try:
                        price = float(payload.get("last") or payload.get("price") or payload.get("current") or 0.0)
                    except (TypeError, ValueError):
                        continue
                    if price <= 0:
                        continue
                    bid = float(payload.get("bid") or 0.0)
                    ask = float(payload.get("ask") or 0.0)
                    if bid <= 0 or ask <= 0:
                        bid, ask = synthetic_bid_ask_from_last(price)
                    self._emit(TickData(
                        symbol=symbol, price=price,
                        change=float(payload.get("change") or 0.0),
                        change_percent=float(payload.get("change_percent") or 0.0),
                        volume=int(payload.get("volume") or 0),
                        trades=int(payload.get("trades") or 0),
                        high=float(payload.get("high") or price),
                        low=float(payload.get("low") or price),
                        bid=bid, ask=ask,
                        bid_volume=int(payload.get("bid_volume") or 0),
                        ask_volume=int(payload.get("ask_volume") or 0),
                        timestamp=datetime.now(),
                        market_state=str(payload.get("market_state") or payload.get("st") or "UNKNOWN")))
            elif msg_type in ("market_prices", "hb"):
                self._emit_ticks_from_price_maps(data)
            else:
                logger.debug(f"Unknown message type: {msg_type}")
        except json.JSONDecodeError:
            logger.error(f"Invalid JSON message: {message[:100]}")
        except Exception as e:
            logger.error(f"Error handling message: {e}")

    async def _receive_loop(self):
        try:
            while self.is_running and self.ws:
                try:
                    message = await asyncio.wait_for(self.ws.recv(), timeout=60)
                    await self._handle_message(message)
                except asyncio.TimeoutError:
                    logger.warning("WebSocket receive timeout (60s)")
                except websockets.exceptions.ConnectionClosed:
                    logger.warning("WebSocket connection closed")
                    break
        except Exception as e:
            logger.error(f"Error in receive loop: {e}")
        finally:
            await self.disconnect()

    async def start(self, symbols=None):
        if self.is_running:
            return False
        self.is_running = True
        if not await self.connect():
            self.is_running = False
            return False
        self._receive_task = asyncio.create_task(self._receive_loop())
        return True

    async def stop(self):
        if not self.is_running:
            return
        self.is_running = False
        if self._receive_task:
            self._receive_task.cancel()
            try:
                await self._receive_task
            except asyncio.CancelledError:
                pass
        await self.disconnect()
