"""The price poller's building blocks written plainly in Python: the token
bucket with a threading.Lock and time.time()."""
import asyncio
import threading
import time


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
