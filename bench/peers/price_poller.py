"""The price poller written plainly in Python: the token bucket with a
threading.Lock and time.time(), and the fetch queue's cache and fetch."""
import asyncio
import threading
import time
from dataclasses import dataclass
from datetime import datetime, timedelta
from enum import Enum


class TokenBucket:
    def __init__(self, capacity=100, refill_rate=100.0, clock=time.time):
        self.capacity = capacity
        self.refill_rate = refill_rate
        self._clock = clock
        self.tokens = capacity
        self.last_refill = clock()
        self._lock = threading.Lock()

    def _refill(self):
        now = self._clock()
        elapsed = now - self.last_refill
        self.tokens = min(self.capacity, self.tokens + elapsed / 60.0 * self.refill_rate)
        self.last_refill = now

    def consume(self, tokens=1):
        with self._lock:
            self._refill()
            if self.tokens >= tokens:
                self.tokens -= tokens
                return True
            return False

    async def wait_for_token(self, tokens=1, timeout=30.0):
        start = self._clock()
        while self._clock() - start < timeout:
            if self.consume(tokens):
                return True
            with self._lock:
                self._refill()
                if self.tokens >= tokens:
                    continue
                needed = tokens - self.tokens
                sleep_time = min(needed / self.refill_rate * 60.0, 1.0)
            await asyncio.sleep(sleep_time)
        return False

    def available_tokens(self):
        with self._lock:
            self._refill()
            return self.tokens


class FetchPriority(Enum):
    HIGH = 1
    MEDIUM = 2
    LOW = 3


@dataclass
class PriceUpdate:
    symbol: str
    price: float
    timestamp: datetime
    change: float = 0.0
    change_percent: float = 0.0
    volume: int = 0
    bid: float = 0.0
    ask: float = 0.0


class PriceFetcherQueue:
    def __init__(self, data_service, *, max_rpm=100, safety_buffer=1.1, batch_size=1, cache_ttl_seconds=30,
                 enable_batching=False):
        self.data_service = data_service
        self.max_rpm = max_rpm
        self.safety_buffer = safety_buffer
        self.batch_size = batch_size if enable_batching else 1
        self.cache_ttl = timedelta(seconds=cache_ttl_seconds)
        self.enable_batching = enable_batching
        self.token_bucket = TokenBucket(capacity=max_rpm, refill_rate=max_rpm)
        self.tickers = set()
        self.priority_map = {}
        self._ticker_lock = threading.Lock()
        self.price_cache = {}
        self.cache_timestamps = {}
        self._cache_lock = threading.Lock()
        self.update_callbacks = []
        self.stats = {"total_requests": 0, "cache_hits": 0, "cache_misses": 0, "rate_limit_hits": 0, "errors": 0}

    def set_tickers(self, symbols, priority=FetchPriority.MEDIUM):
        with self._ticker_lock:
            self.tickers = {s.upper() for s in symbols}
            self.priority_map = {s: priority for s in self.tickers}

    def register_callback(self, callback):
        self.update_callbacks.append(callback)

    def get_cached_price(self, symbol):
        symbol = symbol.upper()
        with self._cache_lock:
            if symbol not in self.price_cache:
                return None
            stored = self.cache_timestamps.get(symbol)
            if stored is None:
                return None
            if datetime.now() - stored > self.cache_ttl:
                del self.price_cache[symbol]
                del self.cache_timestamps[symbol]
                return None
            self.stats["cache_hits"] += 1
            return self.price_cache[symbol]

    async def fetch_price(self, symbol, use_cache=True):
        symbol = symbol.upper()
        if use_cache:
            cached = self.get_cached_price(symbol)
            if cached:
                return cached
        self.stats["cache_misses"] += 1
        if not await self.token_bucket.wait_for_token(1, timeout=10.0):
            self.stats["rate_limit_hits"] += 1
            return None
        try:
            self.stats["total_requests"] += 1
            quote = self.data_service.get_price(symbol)
            if not quote:
                return None
            update = PriceUpdate(symbol=symbol, price=quote.get("price", 0.0), timestamp=datetime.now(),
                                 change=quote.get("change", 0.0), change_percent=quote.get("change_percent", 0.0),
                                 volume=quote.get("volume", 0), bid=quote.get("bid", 0.0), ask=quote.get("ask", 0.0))
            with self._cache_lock:
                self.price_cache[symbol] = update
                self.cache_timestamps[symbol] = datetime.now()
            for callback in self.update_callbacks:
                try:
                    callback(update)
                except Exception:
                    pass
            return update
        except Exception:
            self.stats["errors"] += 1
            return None
