"""The key/value cache written plainly with Python's sqlite3, json and datetime,
on the same file layout as qorvex.data.cache.kv_cache."""
import json
import sqlite3
import threading
from contextlib import contextmanager
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone
from typing import Any


@dataclass
class CacheResult:
    value: Any
    expires_at: datetime

    @property
    def expired(self):
        return datetime.now(timezone.utc) >= self.expires_at


class KvCache:
    def __init__(self, db_path):
        self.db_path = db_path
        self._connection_lock = threading.Lock()
        with self._get_connection() as conn:
            conn.execute("CREATE TABLE IF NOT EXISTS cache_entries (cache_key TEXT PRIMARY KEY, "
                         "value TEXT NOT NULL, expires_at INTEGER NOT NULL)")
            conn.execute("CREATE INDEX IF NOT EXISTS idx_cache_expires ON cache_entries (expires_at)")

    @contextmanager
    def _get_connection(self):
        with self._connection_lock:
            conn = sqlite3.connect(self.db_path, timeout=10, check_same_thread=False)
            try:
                yield conn
                conn.commit()
            finally:
                conn.close()

    def set(self, key, value, ttl_seconds):
        expires = datetime.now(timezone.utc) + timedelta(seconds=ttl_seconds)
        text = json.dumps(value, default=str)
        with self._get_connection() as conn:
            conn.execute("INSERT INTO cache_entries (cache_key, value, expires_at) VALUES (?, ?, ?) "
                         "ON CONFLICT(cache_key) DO UPDATE SET value = excluded.value, "
                         "expires_at = excluded.expires_at", (key, text, int(expires.timestamp())))

    def get(self, key):
        with self._get_connection() as conn:
            row = conn.execute("SELECT value, expires_at FROM cache_entries WHERE cache_key = ?",
                               (key,)).fetchone()
            if row is None:
                return None
            return CacheResult(json.loads(row[0]), datetime.fromtimestamp(row[1], tz=timezone.utc))
