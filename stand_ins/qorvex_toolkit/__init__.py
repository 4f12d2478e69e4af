"""The delayed-data library `qorvex_toolkit` (stand-in).

Deterministic, without network or files: every listed symbol has one-minute
prices, a random walk seeded with `random.Random(symbol + ":" + exchange date)`
over that day's PSX session (`PSXExchangeHours`), up to 15 minutes before now
(the native clock, so a pinned clock pins the data); outside a session the rows
of the last session. Tables are pandas frames; an unlisted symbol gets empty
tables with their columns, an empty Series or an empty text, never an error.

    get_symbols()                          list of symbol texts
    get_indices()                          DataFrame, unnamed row labels "KSE100" ...;
                                           NAME, current, change, change_percent
    get_market_watch()                     DataFrame, a row per symbol
    get_company_fundamentals(symbol)       Series: symbol, name, sector, price, eps, pe_ratio, market_cap, shares
    get_business_description(symbol)       text
    get_snapshot(symbol)                   one-row DataFrame: the market-watch columns and timestamp
    get_intraday(symbol)                   DataFrame, row labels "ts" (aware UTC): price, volume
    get_historical(symbol, start_date=None, end_date=None)
                                           DataFrame, row labels "TIME": OPEN, HIGH, LOW, CLOSE, VOLUME
                                           of the trading days between the "YYYY-MM-DD" dates
                                           (default the last 30 days)
    get_sector_constituents()              sector name -> symbols
    endpoints.historical.get_historical_data(...)   the same table as get_historical
"""

from __future__ import annotations

import functools
import random
from datetime import date, datetime, time, timedelta, timezone

import pandas as pd

from qorvex import _native
from qorvex.utils.exchange_hours import PSX_TIMEZONE, PSXExchangeHours

__all__ = [
    "get_symbols", "get_indices", "get_market_watch", "get_company_fundamentals", "get_business_description",
    "get_snapshot", "get_intraday", "get_historical", "get_sector_constituents",
]

DATA_DELAY = timedelta(minutes=15)
HISTORY_DAYS = 30

WATCH_COLUMNS = ["symbol", "current", "ldcp", "open", "high", "low", "change", "change_percent", "volume"]
INTRADAY_COLUMNS = ["price", "volume"]
HISTORY_COLUMNS = ["OPEN", "HIGH", "LOW", "CLOSE", "VOLUME"]
INDEX_COLUMNS = ["NAME", "current", "change", "change_percent"]

# symbol: (name, sector, base price, shares, earnings per share)
_COMPANIES = {
    "OGDC": ("Oil & Gas Development Company Limited", "Oil & Gas Exploration Companies", 120.0, 4_300_928_850, 30.1),
    "PPL": ("Pakistan Petroleum Limited", "Oil & Gas Exploration Companies", 110.0, 2_720_930_000, 26.4),
    "HBL": ("Habib Bank Limited", "Commercial Banks", 150.0, 1_466_852_508, 40.2),
    "UBL": ("United Bank Limited", "Commercial Banks", 220.0, 1_224_179_687, 42.7),
    "MCB": ("MCB Bank Limited", "Commercial Banks", 210.0, 1_185_061_701, 48.9),
    "MEBL": ("Meezan Bank Limited", "Commercial Banks", 230.0, 1_790_114_745, 47.8),
    "LUCK": ("Lucky Cement Limited", "Cement", 850.0, 292_893_750, 110.5),
    "FFC": ("Fauji Fertilizer Company Limited", "Fertilizer", 160.0, 1_272_238_247, 20.8),
    "EFERT": ("Engro Fertilizers Limited", "Fertilizer", 170.0, 1_335_291_371, 18.6),
    "PSO": ("Pakistan State Oil Company Limited", "Oil & Gas Marketing Companies", 180.0, 469_473_301, 25.3),
    "HUBC": ("The Hub Power Company Limited", "Power Generation & Distribution", 130.0, 1_297_153_422, 35.9),
    "ENGRO": ("Engro Corporation Limited", "Fertilizer", 300.0, 546_223_000, 41.0),
    "SYS": ("Systems Limited", "Technology & Communication", 420.0, 291_450_000, 21.7),
}

# index: (name, base level)
_INDICES = {
    "KSE100": ("KSE 100 Index", 64_000.0),
    "KSE30": ("KSE 30 Index", 21_500.0),
    "KMI30": ("KMI 30 Index", 105_000.0),
    "ALLSHR": ("All Share Index", 42_000.0),
    "KMIALLSHR": ("KMI All Share Index", 30_500.0),
    "OGTI": ("Oil & Gas Tradable Index", 14_800.0),
}


# ---- the walk ----------------------------------------------------------------------------


def _now() -> datetime:
    return datetime(1970, 1, 1, tzinfo=timezone.utc) + timedelta(microseconds=_native._now_us())


def _session_spans(day: date) -> list[tuple[time, time]]:
    hours = PSXExchangeHours
    if day.weekday() >= 5:
        return []
    if day.weekday() == 4:
        return [(hours.MARKET_OPEN_TIME_FRI, hours.MARKET_BREAK_START_FRI),
                (hours.MARKET_BREAK_END_FRI, hours.MARKET_CLOSE_TIME_FRI)]
    return [(hours.MARKET_OPEN_TIME_MON_THU, hours.MARKET_CLOSE_TIME_MON_THU)]


@functools.lru_cache(maxsize=4096)
def _day_walk(name: str, base: float, day: date) -> tuple[tuple[datetime, float, int], ...]:
    """The day's one-minute rows (bar start in PKT, price, volume) of the whole session."""
    rng = random.Random(name + ":" + day.isoformat())
    price = round(base * (1 + rng.uniform(-0.03, 0.03)), 2)
    rows = []
    for start, end in _session_spans(day):
        t = datetime.combine(day, start, PSX_TIMEZONE)
        stop = datetime.combine(day, end, PSX_TIMEZONE)
        while t < stop:
            price = max(0.01, round(price * (1 + rng.gauss(0.0, 0.0015)), 2))
            rows.append((t, price, rng.randint(100, 50_000)))
            t += timedelta(minutes=1)
    return tuple(rows)


def _trading_day_before(day: date) -> date:
    day -= timedelta(days=1)
    while day.weekday() >= 5:
        day -= timedelta(days=1)
    return day


def _latest_rows(name: str, base: float):
    """(session day, rows) of the last session up to 15 minutes before now."""
    cutoff = _now().astimezone(PSX_TIMEZONE) - DATA_DELAY
    day = cutoff.date()
    rows = [r for r in _day_walk(name, base, day) if r[0] <= cutoff]
    if not rows:
        day = _trading_day_before(day)
        rows = list(_day_walk(name, base, day))
    return day, rows


def _figures(name: str, base: float) -> dict:
    day, rows = _latest_rows(name, base)
    prices = [p for _, p, _ in rows]
    ldcp = _day_walk(name, base, _trading_day_before(day))[-1][1]
    current = prices[-1]
    change = round(current - ldcp, 2)
    return {
        "symbol": name, "current": current, "ldcp": ldcp, "open": prices[0], "high": max(prices),
        "low": min(prices), "change": change, "change_percent": round(change / ldcp * 100, 2),
        "volume": sum(v for _, _, v in rows), "timestamp": rows[-1][0].astimezone(timezone.utc),
    }


def _listed(symbol) -> bool:
    return isinstance(symbol, str) and symbol in _COMPANIES


# ---- the library's functions ----------------------------------------------------------------


def get_symbols() -> list:
    return list(_COMPANIES)


def get_indices() -> pd.DataFrame:
    rows = []
    for symbol, (name, base) in _INDICES.items():
        f = _figures(symbol, base)
        rows.append({"NAME": name, "current": f["current"], "change": f["change"],
                     "change_percent": f["change_percent"]})
    return pd.DataFrame(rows, index=list(_INDICES), columns=INDEX_COLUMNS)


def _watch_row(symbol: str) -> dict:
    f = _figures(symbol, _COMPANIES[symbol][2])
    return {c: f[c] for c in WATCH_COLUMNS}


def get_market_watch() -> pd.DataFrame:
    return pd.DataFrame([_watch_row(s) for s in _COMPANIES], columns=WATCH_COLUMNS)


def get_company_fundamentals(symbol) -> pd.Series:
    if not _listed(symbol):
        return pd.Series(dtype=object)
    name, sector, base, shares, eps = _COMPANIES[symbol]
    price = _figures(symbol, base)["current"]
    return pd.Series({"symbol": symbol, "name": name, "sector": sector, "price": price, "eps": eps,
                      "pe_ratio": round(price / eps, 2), "market_cap": round(price * shares), "shares": shares})


def get_business_description(symbol) -> str:
    if not _listed(symbol):
        return ""
    name, sector = _COMPANIES[symbol][:2]
    return f"{name} is listed on the Pakistan Stock Exchange in the {sector} sector."


def get_snapshot(symbol) -> pd.DataFrame:
    columns = WATCH_COLUMNS + ["timestamp"]
    if not _listed(symbol):
        return pd.DataFrame(columns=columns)
    f = _figures(symbol, _COMPANIES[symbol][2])
    return pd.DataFrame([{c: f[c] for c in columns}], columns=columns)


def get_intraday(symbol) -> pd.DataFrame:
    rows = _latest_rows(symbol, _COMPANIES[symbol][2])[1] if _listed(symbol) else []
    index = pd.DatetimeIndex([t.astimezone(timezone.utc) for t, _, _ in rows], name="ts", tz="UTC")
    return pd.DataFrame({"price": [p for _, p, _ in rows], "volume": [v for _, _, v in rows]},
                        index=index, columns=INTRADAY_COLUMNS)


def get_historical(symbol, start_date=None, end_date=None) -> pd.DataFrame:
    end = date.fromisoformat(end_date) if end_date else _now().astimezone(PSX_TIMEZONE).date()
    start = date.fromisoformat(start_date) if start_date else end - timedelta(days=HISTORY_DAYS)
    labels, bars = [], []
    if _listed(symbol):
        base = _COMPANIES[symbol][2]
        last_day, last_rows = _latest_rows(symbol, base)
        day = start
        while day <= min(end, last_day):
            if day.weekday() < 5:
                rows = last_rows if day == last_day else _day_walk(symbol, base, day)
                prices = [p for _, p, _ in rows]
                labels.append(pd.Timestamp(day))
                bars.append({"OPEN": prices[0], "HIGH": max(prices), "LOW": min(prices), "CLOSE": prices[-1],
                             "VOLUME": sum(v for _, _, v in rows)})
            day += timedelta(days=1)
    return pd.DataFrame(bars, index=pd.DatetimeIndex(labels, name="TIME"), columns=HISTORY_COLUMNS)


def get_sector_constituents() -> dict:
    sectors: dict = {}
    for symbol, (_, sector, *_rest) in _COMPANIES.items():
        sectors.setdefault(sector, []).append(symbol)
    return sectors
