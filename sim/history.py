"""Sample minute history: a seeded random walk per symbol over the PSX sessions.

    rows = sample_rows(["OGDC", "HBL"], date(2026, 1, 5), days=5)
    rows = sample_rows(["OGDC"], date(2026, 1, 5), rows=200_000, seed=3)

Sessions, in exchange time (Asia/Karachi): Monday to Thursday 09:30-15:30,
Friday 09:17-12:00 and 14:15-16:30, none on Saturday and Sunday. Each minute of
a session gives one row, labelled by the minute's start (09:30 up to 15:29):
(symbol, ts, open, high, low, close, volume) with `ts` an aware datetime in the
exchange zone, prices in rupees on the tick of 0.01 and whole-share volumes.
Each minute opens at the close before it. The same symbols, start and seed
give the same rows.
"""

from __future__ import annotations

import math
import random
from datetime import date, datetime, timedelta
from typing import Iterable, Iterator, Optional, Tuple

from .market import EXCHANGE_ZONE, PSX_PROFILES

# (open hour, open minute, close hour, close minute) per weekday, Monday 0.
SESSIONS = {
    0: [(9, 30, 15, 30)],
    1: [(9, 30, 15, 30)],
    2: [(9, 30, 15, 30)],
    3: [(9, 30, 15, 30)],
    4: [(9, 17, 12, 0), (14, 15, 16, 30)],
}

MINUTE_VOLATILITY = 0.0008
Row = Tuple[str, datetime, float, float, float, float, int]


def session_minutes(day: date) -> Iterator[datetime]:
    """The starts of the session minutes of one day, in order."""
    for oh, om, ch, cm in SESSIONS.get(day.weekday(), []):
        at = datetime(day.year, day.month, day.day, oh, om, tzinfo=EXCHANGE_ZONE)
        end = datetime(day.year, day.month, day.day, ch, cm, tzinfo=EXCHANGE_ZONE)
        while at < end:
            yield at
            at += timedelta(minutes=1)


def _tick(price: float) -> float:
    return max(0.01, round(price, 2))


def _walk(symbol: str, start: date, days: Optional[int], rows: Optional[int], seed: int) -> Iterator[Row]:
    rng = random.Random(f"{seed}:{symbol}")
    profile = PSX_PROFILES.get(symbol.upper())
    close = profile.price if profile else _tick(rng.uniform(20.0, 500.0))
    day, made = start, 0
    while (days is None or (day - start).days < days) and (rows is None or made < rows):
        for at in session_minutes(day):
            if rows is not None and made >= rows:
                return
            open_ = close
            close = _tick(open_ * math.exp(rng.gauss(0.0, MINUTE_VOLATILITY)))
            high = _tick(max(open_, close) * (1.0 + abs(rng.gauss(0.0, MINUTE_VOLATILITY / 2))))
            low = _tick(min(open_, close) * (1.0 - abs(rng.gauss(0.0, MINUTE_VOLATILITY / 2))))
            volume = int(rng.expovariate(1.0 / 2500.0))
            yield (symbol, at, open_, high, low, close, volume)
            made += 1
        day += timedelta(days=1)


def sample_rows(symbols: Iterable[str], start: date, *, days: Optional[int] = None, rows: Optional[int] = None,
                seed: int = 7) -> Iterator[Row]:
    """Minute rows of each symbol in turn, from `start` over `days` calendar days
    or until `rows` rows per symbol (one of the two)."""
    if (days is None) == (rows is None):
        raise ValueError("give either days or rows")
    return (row for symbol in list(symbols) for row in _walk(symbol, start, days, rows, seed))
