"""A simulated market: a random walk per symbol, its bars and its statistics.

The loopback servers answer from one `Market`. Without a live feed it stands
still (deterministic for a seed), and tests can set its figures; the simulator's
feed moves it with `tick()`.

Prices are rupees rounded to the exchange's tick of 0.01. Times are milliseconds
since the Unix epoch on the market's `SimClock`, which can run faster than real
time so that one-minute bars close within seconds.
"""

from __future__ import annotations

import math
import random
import time
import zlib
from dataclasses import dataclass
from datetime import datetime, timedelta
from typing import Iterable, Optional
from zoneinfo import ZoneInfo

EXCHANGE_ZONE = ZoneInfo("Asia/Karachi")
MINUTE_MS = 60_000
DAY_MS = 86_400_000
TIMEFRAME_MS = {"1m": MINUTE_MS, "5m": 5 * MINUTE_MS, "15m": 15 * MINUTE_MS,
                "1h": 60 * MINUTE_MS, "4h": 240 * MINUTE_MS, "1d": DAY_MS}
HISTORY_MINUTES = 7 * 1440
HISTORY_DAYS = 150
ANNUAL_VOLATILITY = 0.40
_SECONDS_PER_TRADING_YEAR = 252 * 6.5 * 3600


@dataclass(frozen=True)
class Profile:
    symbol: str
    name: str
    sector: str
    price: float           # reference price (the last day's close)
    shares: int            # shares outstanding
    free_float_pct: float
    eps: float             # earnings per share, last twelve months
    dps: float             # dividend per share, last year


PSX_PROFILES = {p.symbol: p for p in [
    Profile("OGDC", "Oil & Gas Development Company Limited", "Oil & Gas Exploration Companies",
            121.50, 4_300_928_400, 15.0, 49.0, 10.1),
    Profile("HBL", "Habib Bank Limited", "Commercial Banks", 114.80, 1_466_852_508, 42.0, 40.5, 14.0),
    Profile("LUCK", "Lucky Cement Limited", "Cement", 756.20, 293_000_000, 40.0, 170.0, 18.0),
    Profile("ENGRO", "Engro Corporation Limited", "Fertilizer", 331.40, 536_000_000, 60.0, 48.0, 28.0),
    Profile("PPL", "Pakistan Petroleum Limited", "Oil & Gas Exploration Companies",
            110.25, 2_720_967_910, 25.0, 36.0, 5.5),
    Profile("MCB", "MCB Bank Limited", "Commercial Banks", 209.90, 1_185_060_006, 35.0, 48.0, 30.0),
    Profile("UBL", "United Bank Limited", "Commercial Banks", 231.60, 1_224_179_687, 40.0, 39.0, 40.0),
    Profile("HUBC", "The Hub Power Company Limited", "Power Generation & Distribution",
            140.10, 1_297_154_223, 75.0, 34.0, 19.0),
    Profile("PSO", "Pakistan State Oil Company Limited", "Oil & Gas Marketing Companies",
            170.30, 469_473_300, 45.0, 51.0, 10.0),
    Profile("SYS", "Systems Limited", "Technology & Communication", 421.75, 291_000_000, 50.0, 31.0, 8.0),
    # A government Ijara Sukuk of the bills-and-bonds segment ("P" and a digit).
    Profile("P05GIS", "GoP Ijara Sukuk 5Y", "Bills and Bonds", 100.45, 0, 0.0, 0.0, 0.0),
]}
DEFAULT_SYMBOLS = ["OGDC", "HBL", "LUCK", "ENGRO", "PPL", "MCB", "UBL", "HUBC", "PSO", "SYS"]
DEFAULT_UNIVERSE = DEFAULT_SYMBOLS + ["P05GIS"]
INDEX_BASES = {"KSE100": 78_432.55, "KSE30": 24_816.10, "ALLSHR": 50_205.30,
               "KMI30": 121_540.80, "KMIALLSHR": 35_902.45}
MARKET_STATE = "OPN"


def is_bills_and_bonds(symbol: str) -> bool:
    return len(symbol) >= 2 and symbol[0] == "P" and symbol[1].isdigit()


def r2(x: float) -> float:
    return round(x + 0.0, 2)


class SimClock:
    """Epoch time that starts at `start` (default: now) and runs `speed` times real time."""

    def __init__(self, speed: float = 1.0, start: Optional[float] = None):
        if speed < 0:
            raise ValueError("clock speed must not be negative")
        self.speed = speed
        self._start = time.time() if start is None else start
        self._mono = time.monotonic()

    def now(self) -> float:
        return self._start + (time.monotonic() - self._mono) * self.speed

    def now_ms(self) -> int:
        return int(self.now() * 1000)

    def advance(self, seconds: float) -> None:
        """Move the clock forward (with `speed` 0 it moves only this way)."""
        self._start += seconds


@dataclass
class Bar:
    ts: int
    open: float
    high: float
    low: float
    close: float
    volume: int

    def as_kline(self, symbol: Optional[str] = None) -> dict:
        row = {"timestamp": self.ts, "open": self.open, "high": self.high, "low": self.low,
               "close": self.close, "volume": self.volume}
        if symbol is not None:
            row = {"symbol": symbol, **row}
        return row


class Instrument:
    """One symbol's session figures, its walk and its bars."""

    def __init__(self, profile: Profile, seed: int, now_ms: int):
        self.profile = profile
        self.symbol = profile.symbol
        self.rng = random.Random(seed ^ zlib.crc32(profile.symbol.encode()))
        rng = self.rng
        self.ldcp = profile.price
        self.open = r2(self.ldcp * (1 + rng.uniform(-0.005, 0.005)))
        self.price = r2(self.ldcp * (1 + rng.uniform(-0.02, 0.02)))
        self.high = r2(max(self.open, self.price) * (1 + rng.uniform(0, 0.01)))
        self.low = r2(min(self.open, self.price) * (1 - rng.uniform(0, 0.01)))
        self.volume = rng.randint(200, 5000) * 1000  # the day's total so far
        self.last_volume = 0  # the shares of the latest trade
        self.trades = self.volume // rng.randint(500, 2000)
        self.value = r2(self.volume * (self.open + self.price) / 2)
        self.bid_volume = rng.randint(1, 50) * 100
        self.ask_volume = rng.randint(1, 50) * 100
        self.updated_ms = now_ms
        self.session_day_ms = local_midnight_ms(now_ms)
        self.bid, self.ask = self.spread(self.price)
        self._bars: list[Bar] = []          # closed one-minute bars, oldest first
        self._current: Optional[Bar] = None  # the bar of the running minute
        self._history_done = False
        self._daily: Optional[list[Bar]] = None

    @property
    def sigma_per_second(self) -> float:
        scale = 0.25 if is_bills_and_bonds(self.symbol) else 1.0
        return scale * ANNUAL_VOLATILITY / math.sqrt(_SECONDS_PER_TRADING_YEAR)

    @staticmethod
    def spread(price: float) -> tuple[float, float]:
        half = max(0.01, r2(price * 0.0005))
        return r2(price - half), r2(price + half)

    @property
    def change(self) -> float:
        return r2(self.price - self.ldcp)

    @property
    def change_fraction(self) -> float:
        return (self.price - self.ldcp) / self.ldcp if self.ldcp else 0.0

    # -- the walk ------------------------------------------------------------------
    def set_price(self, price: float, now_ms: int) -> None:
        self.price = r2(price)
        self.high = max(self.high, self.price)
        self.low = min(self.low, self.price)
        self.bid, self.ask = self.spread(self.price)
        self.updated_ms = now_ms

    def roll_session(self, day_ms: int) -> None:
        """Start the session of the day beginning at `day_ms` (local midnight)."""
        if self._daily is not None:
            self._daily.append(Bar(self.session_day_ms, self.open, self.high, self.low, self.price, self.volume))
        self.session_day_ms = day_ms
        self.ldcp = self.open = self.high = self.low = self.price
        self.volume = self.trades = 0
        self.value = 0.0

    def tick(self, now_ms: int, day_ms: Optional[int] = None) -> list[Bar]:
        """Move the price once; return the one-minute bars this closed."""
        day_ms = local_midnight_ms(now_ms) if day_ms is None else day_ms
        if day_ms != self.session_day_ms:
            self.roll_session(day_ms)
        dt = max(0.001, (now_ms - self.updated_ms) / 1000.0)
        step = self.sigma_per_second * math.sqrt(dt) * self.rng.gauss(0.0, 1.0)
        self.set_price(max(0.01, self.price * math.exp(step)), now_ms)
        qty = self.rng.randint(1, 50) * 100
        self.last_volume = qty
        self.volume += qty
        self.trades += self.rng.randint(1, 5)
        self.value = r2(self.value + qty * self.price)
        self.bid_volume = self.rng.randint(1, 50) * 100
        self.ask_volume = self.rng.randint(1, 50) * 100
        closed = []
        start = now_ms - now_ms % MINUTE_MS
        bar = self._current
        if bar is not None and bar.ts != start:
            self._bars.append(bar)
            closed.append(bar)
            bar = None
        if bar is None:
            self._current = Bar(start, self.price, self.price, self.price, self.price, qty)
        else:
            bar.high = max(bar.high, self.price)
            bar.low = min(bar.low, self.price)
            bar.close = self.price
            bar.volume += qty
        if len(self._bars) > 2 * HISTORY_MINUTES:
            del self._bars[:HISTORY_MINUTES]
        return closed

    # -- bars ------------------------------------------------------------------------
    def minute_bars(self, now_ms: int) -> list[Bar]:
        """Closed one-minute bars and the running one, oldest first."""
        if not self._history_done:
            self._history_done = True
            self._bars[:0] = self._make_history(now_ms)
        bars = list(self._bars)
        if self._current is not None:
            bars.append(self._current)
        return bars

    def _make_history(self, now_ms: int) -> list[Bar]:
        # Walk backwards from where the live bars begin, so the history joins them.
        first = self._bars[0] if self._bars else self._current
        if first is not None:
            end_ts, anchor = first.ts, first.open
        else:
            end_ts, anchor = now_ms - now_ms % MINUTE_MS, self.price
        rng = random.Random(self.rng.random())
        sigma = self.sigma_per_second * math.sqrt(60.0)
        out = []
        close = anchor
        for k in range(1, HISTORY_MINUTES + 1):
            open_ = r2(max(0.01, close * math.exp(-sigma * rng.gauss(0.0, 1.0))))
            wiggle = abs(rng.gauss(0.0, sigma / 2))
            high = r2(max(open_, close) * (1 + wiggle))
            low = r2(min(open_, close) * (1 - wiggle))
            out.append(Bar(end_ts - k * MINUTE_MS, open_, high, low, close, rng.randint(1, 200) * 100))
            close = open_
        out.reverse()
        return out

    def daily_bars(self, now_ms: int) -> list[Bar]:
        """Daily bars of past sessions (weekdays) and today's, oldest first."""
        today = self.session_day_ms
        if self._daily is None:
            rng = random.Random(self.rng.random())
            sigma = self.sigma_per_second * math.sqrt(6.5 * 3600)
            days = []
            close = self.ldcp
            day = datetime.fromtimestamp(today / 1000, EXCHANGE_ZONE)
            while len(days) < HISTORY_DAYS:
                day = (day - timedelta(days=1)).replace(hour=0, minute=0, second=0, microsecond=0)
                if day.weekday() >= 5:
                    continue
                open_ = r2(max(0.01, close * math.exp(-sigma * rng.gauss(0.0, 1.0))))
                wiggle = abs(rng.gauss(0.0, sigma / 2))
                days.append(Bar(int(day.timestamp() * 1000), open_, r2(max(open_, close) * (1 + wiggle)),
                                r2(min(open_, close) * (1 - wiggle)), close, rng.randint(500, 20_000) * 1000))
                close = open_
            days.reverse()
            self._daily = days
        return self._daily + [Bar(today, self.open, self.high, self.low, self.price, self.volume)]

    def bars(self, timeframe: str, now_ms: int) -> list[Bar]:
        if timeframe == "1d":
            return self.daily_bars(now_ms)
        minutes = self.minute_bars(now_ms)
        if timeframe == "1m":
            return minutes
        width = TIMEFRAME_MS[timeframe]
        out: list[Bar] = []
        for b in minutes:
            start = b.ts - b.ts % width
            if out and out[-1].ts == start:
                agg = out[-1]
                agg.high = max(agg.high, b.high)
                agg.low = min(agg.low, b.low)
                agg.close = b.close
                agg.volume += b.volume
            else:
                out.append(Bar(start, b.open, b.high, b.low, b.close, b.volume))
        return out

    # -- payloads ----------------------------------------------------------------------
    def stream_tick(self) -> dict:
        """The tick payload of a "market_ticks" message (percent change in percent).

        Its `volume` is the shares of this trade, so bars that add their ticks'
        volumes come out right; the day's total is in the market-data replies."""
        return {
            "symbol": self.symbol, "last": self.price, "price": self.price,
            "bid": self.bid, "ask": self.ask,
            "change": self.change, "change_percent": r2(self.change_fraction * 100),
            "volume": self.last_volume, "trades": self.trades,
            "high": self.high, "low": self.low,
            "bid_volume": self.bid_volume, "ask_volume": self.ask_volume,
            "market_state": MARKET_STATE, "timestamp_ms": self.updated_ms,
        }


def local_midnight_ms(now_ms: int) -> int:
    day = datetime.fromtimestamp(now_ms / 1000, EXCHANGE_ZONE)
    return int(day.replace(hour=0, minute=0, second=0, microsecond=0).timestamp() * 1000)


def _profile_for(symbol: str, rng: random.Random) -> Profile:
    if symbol in PSX_PROFILES:
        return PSX_PROFILES[symbol]
    if is_bills_and_bonds(symbol):
        return Profile(symbol, f"{symbol} Government Security", "Bills and Bonds", 100.0, 0, 0.0, 0.0, 0.0)
    price = r2(rng.uniform(20, 500))
    return Profile(symbol, f"{symbol} Limited", "Miscellaneous", price, rng.randint(50, 2000) * 1_000_000,
                   r2(rng.uniform(10, 60)), r2(price / rng.uniform(4, 15)), r2(price * rng.uniform(0, 0.1)))


class Market:
    """The instruments of the simulated exchange and what the servers read of them."""

    def __init__(self, symbols: Iterable[str] = DEFAULT_UNIVERSE, seed: int = 7,
                 clock: Optional[SimClock] = None):
        self.seed = seed
        self.clock = clock or SimClock()
        self._rng = random.Random(seed)
        self.instruments: dict[str, Instrument] = {}
        for s in symbols:
            self.add_symbol(s)

    def add_symbol(self, symbol: str, price: Optional[float] = None) -> Instrument:
        symbol = symbol.strip().upper()
        if not symbol:
            raise ValueError("empty symbol")
        profile = _profile_for(symbol, self._rng)
        if price is not None:
            profile = Profile(**{**profile.__dict__, "price": float(price)})
        inst = Instrument(profile, self.seed, self.clock.now_ms())
        if price is not None:
            inst.set_price(price, inst.updated_ms)
        self.instruments[symbol] = inst
        return inst

    def get(self, symbol: str) -> Optional[Instrument]:
        return self.instruments.get(symbol.strip().upper())

    def set_quote(self, symbol: str, **fields) -> Instrument:
        """Set figures of one symbol (`price`, `ldcp`, `volume`, `bid`, ...).

        A new `price` also moves the session high/low and the bid/ask unless those
        are given too. An unknown symbol is added first.
        """
        inst = self.get(symbol) or self.add_symbol(symbol)
        if "price" in fields:
            inst.set_price(float(fields.pop("price")), self.clock.now_ms())
        for name, value in fields.items():
            if not hasattr(inst, name) or name in ("symbol", "profile", "rng"):
                raise AttributeError(f"no quote field {name!r}")
            setattr(inst, name, value)
        return inst

    @property
    def symbols(self) -> list[str]:
        return list(self.instruments)

    def equities(self) -> list[Instrument]:
        return [i for i in self.instruments.values() if not is_bills_and_bonds(i.symbol)]

    def tick(self, symbols: Optional[Iterable[str]] = None) -> tuple[dict, list[tuple[str, Bar]]]:
        """Move the given symbols (default: all) once.

        Returns the tick payloads by symbol and the (symbol, bar) pairs of the
        one-minute bars that closed.
        """
        now = self.clock.now_ms()
        day = local_midnight_ms(now)
        ticks: dict = {}
        closed: list[tuple[str, Bar]] = []
        for s in (self.symbols if symbols is None else symbols):
            inst = self.instruments[s]
            closed.extend((s, b) for b in inst.tick(now, day))
            ticks[s] = inst.stream_tick()
        return ticks, closed

    def random_symbols(self, k: int) -> list[str]:
        k = max(1, min(k, len(self.instruments)))
        return self._rng.sample(self.symbols, k)

    # -- what the market-data API answers ------------------------------------------
    def tick_reply(self, inst: Instrument) -> dict:
        return {
            "symbol": inst.symbol, "price": inst.price, "change": inst.change,
            "changePercent": inst.change_fraction, "volume": inst.volume, "value": inst.value,
            "trades": inst.trades, "high": inst.high, "low": inst.low, "ldcp": inst.ldcp,
            "bid": inst.bid, "bidVol": inst.bid_volume, "ask": inst.ask, "askVol": inst.ask_volume,
            "st": MARKET_STATE, "timestamp": inst.updated_ms // 1000,
        }

    def index_reply(self, index: str) -> Optional[dict]:
        base = INDEX_BASES.get(index)
        if base is None:
            return None
        eq = self.equities()
        ratio = sum(i.price / i.ldcp for i in eq) / len(eq) if eq else 1.0
        value = r2(base * ratio)
        return {"symbol": index, "price": value, "change": r2(value - base),
                "changePercent": (value - base) / base, "high": r2(max(value, base)), "low": r2(min(value, base)),
                "volume": sum(i.volume for i in eq), "value": r2(sum(i.value for i in eq)),
                "timestamp": self.clock.now_ms() // 1000}

    def fundamentals(self, inst: Instrument) -> dict:
        p = inst.profile
        return {
            "symbol": inst.symbol, "name": p.name, "sector": p.sector,
            "price": inst.price, "change": inst.change, "changePercent": r2(inst.change_fraction * 100),
            "ldcp": inst.ldcp, "open": inst.open, "high": inst.high, "low": inst.low, "volume": inst.volume,
            "marketCap": r2(inst.price * p.shares), "shares": p.shares,
            "freeFloat": int(p.shares * p.free_float_pct / 100), "freeFloatPercent": p.free_float_pct,
            "eps": p.eps, "peRatio": r2(inst.price / p.eps) if p.eps else None,
            "dividendYield": r2(100 * p.dps / inst.price) if inst.price else None,
        }

    def company(self, inst: Instrument) -> dict:
        p = inst.profile

        def stat(numeric):
            return {"raw": f"{numeric:,.2f}" if isinstance(numeric, float) else f"{numeric:,}", "numeric": numeric}

        return {
            "symbol": inst.symbol, "name": p.name, "sector": p.sector,
            "businessDescription": f"{p.name} is listed on the Pakistan Stock Exchange in the {p.sector} sector.",
            "keyPeople": [{"name": "Chief Executive Officer", "position": "CEO"},
                          {"name": "Chairperson of the Board", "position": "Chairperson"}],
            "financialStats": {
                "marketCap": stat(r2(inst.price * p.shares)),
                "shares": stat(p.shares),
                "freeFloat": stat(int(p.shares * p.free_float_pct / 100)),
                "freeFloatPercent": stat(p.free_float_pct),
            },
        }

    def dividends(self, inst: Instrument) -> list:
        p = inst.profile
        if not p.dps:
            return []
        now = datetime.fromtimestamp(self.clock.now(), EXCHANGE_ZONE)
        out = []
        for k in range(4):
            when = (now - timedelta(days=182 * k + 30)).date()
            amount = r2(p.dps / 2)
            out.append({"symbol": inst.symbol, "date": when.isoformat(), "type": "Cash",
                        "amount": amount, "percent": r2(amount * 10)})
        return out

    def _mover(self, inst: Instrument) -> dict:
        return {"symbol": inst.symbol, "price": inst.price, "change": inst.change,
                "changePercent": inst.change_fraction, "volume": inst.volume, "value": inst.value}

    def stats(self, market: str) -> Optional[dict]:
        if market == "REG":
            group = self.equities()
        elif market == "BNB":
            group = [i for i in self.instruments.values() if is_bills_and_bonds(i.symbol)]
        else:
            return None
        by_change = sorted(group, key=lambda i: i.change_fraction, reverse=True)
        return {
            "market": market,
            "totalVolume": sum(i.volume for i in group), "totalValue": r2(sum(i.value for i in group)),
            "totalTrades": sum(i.trades for i in group),
            "gainers": sum(1 for i in group if i.price > i.ldcp),
            "losers": sum(1 for i in group if i.price < i.ldcp),
            "unchanged": sum(1 for i in group if i.price == i.ldcp),
            "topGainers": [self._mover(i) for i in by_change if i.price > i.ldcp][:10],
            "topLosers": [self._mover(i) for i in reversed(by_change) if i.price < i.ldcp][:10],
            "topVolume": [self._mover(i) for i in sorted(group, key=lambda i: i.volume, reverse=True)][:10],
        }

    def sectors(self) -> dict:
        out: dict = {}
        for inst in self.equities():
            out.setdefault(inst.profile.sector, []).append(inst)
        return {
            name: {
                "totalVolume": sum(i.volume for i in group), "totalValue": r2(sum(i.value for i in group)),
                "totalTrades": sum(i.trades for i in group),
                "gainers": sum(1 for i in group if i.price > i.ldcp),
                "losers": sum(1 for i in group if i.price < i.ldcp),
                "unchanged": sum(1 for i in group if i.price == i.ldcp),
                "avgChange": r2(sum(i.change for i in group) / len(group)),
                "avgChangePercent": sum(i.change_fraction for i in group) / len(group),
                "symbols": [i.symbol for i in group],
            }
            for name, group in out.items()
        }

    def price_maps(self) -> tuple[dict, dict, dict]:
        prices = {s: i.price for s, i in self.instruments.items()}
        return prices, {s: i.bid for s, i in self.instruments.items()}, {s: i.ask for s, i in self.instruments.items()}
