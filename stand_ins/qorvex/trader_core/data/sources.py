"""The product's history source (stand-in): bar tables read from PostgreSQL.

`get_historical_data(symbols, start_date, end_date, interval="1d")` answers a
dict with one entry per symbol, in the order given and under the symbol as
given: a `pandas.DataFrame`, or None when the source has no row for it.

Every call opens one connection with the libpq connection text in
`QORVEX_HISTORY_DSN` (read at each call; unset, libpq's own defaults apply) and
closes it on every path; the driver's errors pass unchanged.

The one-minute bars live in the table `minute_bars`:

    symbol text, ts timestamptz, open, high, low, close double precision,
    volume bigint, primary key (symbol, ts)

Interval "1m" gives the rows of the upper-cased symbol whose date in the
exchange zone (`settings.timezone`) lies between `start_date` and `end_date`
("YYYY-MM-DD", both days included; None leaves that end open), in time order,
with the columns `datetime` (ISO text in that zone with its offset,
"2026-01-05T09:30:00+05:00"), `open`, `high`, `low`, `close` (float64) and
`volume` (int64, float64 with NaN where some are missing). The
rows travel by `COPY ... TO STDOUT` as CSV into `pandas.read_csv`. Symbols,
dates and the zone enter the statements as literals composed by the driver,
never pasted into the text.
"""

from __future__ import annotations

import io
import os
from typing import Dict, Iterable, Optional

import pandas as pd
import psycopg2
from psycopg2 import sql

__all__ = ["get_historical_data"]

DSN_VARIABLE = "QORVEX_HISTORY_DSN"

# The bar time in the session's zone: seconds always, the fraction only when
# there is one, then the offset ("+05:00").
_MINUTE_ROWS = (
    "SELECT to_char(ts, 'YYYY-MM-DD\"T\"HH24:MI:SS')"
    " || CASE WHEN date_part('microseconds', ts)::bigint % 1000000 = 0 THEN '' ELSE to_char(ts, '.US') END"
    " || to_char(ts, 'TZH:TZM') AS datetime, open, high, low, close, volume"
    " FROM minute_bars WHERE symbol = {symbol}{first}{last} ORDER BY ts"
)


# Prices are double precision whatever their digits; the volume is int64, or
# float64 when some are missing.
_COLUMN_TYPES = {"datetime": str, "open": "float64", "high": "float64", "low": "float64", "close": "float64"}


def _zone() -> str:
    from qorvex import config  # read at each call: tests and programs may replace the settings

    return config.settings.timezone


def _minute_table(conn, symbol: str, start_date, end_date) -> Optional[pd.DataFrame]:
    first = sql.SQL("")
    last = sql.SQL("")
    if start_date is not None:
        first = sql.SQL(" AND ts >= {}::date::timestamptz").format(sql.Literal(start_date))
    if end_date is not None:
        last = sql.SQL(" AND ts < ({}::date + 1)::timestamptz").format(sql.Literal(end_date))
    rows = sql.SQL(_MINUTE_ROWS).format(symbol=sql.Literal(symbol.upper()), first=first, last=last)
    copy = sql.SQL("COPY ({}) TO STDOUT (FORMAT csv, HEADER)").format(rows)
    buffer = io.StringIO()
    with conn.cursor() as cur:
        cur.copy_expert(copy.as_string(conn), buffer)
    buffer.seek(0)
    table = pd.read_csv(buffer, dtype=_COLUMN_TYPES, float_precision="round_trip")
    return None if table.empty else table


def get_historical_data(symbols: Iterable[str], start_date, end_date, interval: str = "1d") -> Dict[str, Optional[pd.DataFrame]]:
    if interval != "1m":
        raise ValueError(f"the history source serves one-minute bars only (interval '1m'), not {interval!r}")
    conn = psycopg2.connect(os.environ.get(DSN_VARIABLE, ""))
    try:
        with conn.cursor() as cur:
            cur.execute(sql.SQL("SELECT set_config('TimeZone', {}, false)").format(sql.Literal(_zone())))
        out: Dict[str, Optional[pd.DataFrame]] = {}
        for symbol in symbols:
            out[symbol] = _minute_table(conn, symbol, start_date, end_date)
        return out
    finally:
        conn.close()
