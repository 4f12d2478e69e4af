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
`volume` (int64, float64 with NaN where some are missing).

Every other interval aggregates those rows in the query, in buckets counted
from midnight in the exchange zone: "5m", "15m", "30m" and "1h" by
`date_bin`, "1d" per date, "1w" from Monday, "1M" per month, "1Y" per year.
A bucket's `datetime` is its start; `open` is its first row's, `high` the
maximum, `low` the minimum, `close` the last row's and `volume` the sum. The
dates select minute rows, so a week or month that begins before `start_date`
holds only the rows from that date on. Another interval code is refused with
`ValueError` before connecting.

The rows travel by `COPY ... TO STDOUT` as CSV into `pandas.read_csv`. Symbols,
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
def _iso_text(column: str) -> str:
    return (f"to_char({column}, 'YYYY-MM-DD\"T\"HH24:MI:SS')"
            f" || CASE WHEN date_part('microseconds', {column})::bigint % 1000000 = 0 THEN ''"
            f" ELSE to_char({column}, '.US') END || to_char({column}, 'TZH:TZM')")


_MINUTE_ROWS = (
    "SELECT " + _iso_text("ts") + " AS datetime, open, high, low, close, volume"
    " FROM minute_bars WHERE symbol = {symbol}{first}{last} ORDER BY ts"
)

# The start of a row's bucket, per interval code; `date_trunc` and the origin
# of `date_bin` work in the session's zone, so buckets count from local midnight.
_BUCKETS = {
    "5m": "date_bin(interval '5 minutes', ts, date_trunc('day', ts))",
    "15m": "date_bin(interval '15 minutes', ts, date_trunc('day', ts))",
    "30m": "date_bin(interval '30 minutes', ts, date_trunc('day', ts))",
    "1h": "date_bin(interval '1 hour', ts, date_trunc('day', ts))",
    "1d": "date_trunc('day', ts)",
    "1w": "date_trunc('week', ts)",
    "1M": "date_trunc('month', ts)",
    "1Y": "date_trunc('year', ts)",
}

_BUCKET_ROWS = (
    "SELECT " + _iso_text("bucket") + " AS datetime,"
    " (array_agg(open ORDER BY ts))[1] AS open, max(high) AS high, min(low) AS low,"
    " (array_agg(close ORDER BY ts DESC))[1] AS close, sum(volume)::bigint AS volume"
    " FROM (SELECT {bucket} AS bucket, ts, open, high, low, close, volume"
    " FROM minute_bars WHERE symbol = {symbol}{first}{last}) AS rows"
    " GROUP BY bucket ORDER BY bucket"
)

INTERVALS = ("1m",) + tuple(_BUCKETS)


# Prices are double precision whatever their digits; the volume is int64, or
# float64 when some are missing.
_COLUMN_TYPES = {"datetime": str, "open": "float64", "high": "float64", "low": "float64", "close": "float64"}


def _zone() -> str:
    from qorvex import config  # read at each call: tests and programs may replace the settings

    return config.settings.timezone


def _bar_table(conn, symbol: str, start_date, end_date, interval: str) -> Optional[pd.DataFrame]:
    first = sql.SQL("")
    last = sql.SQL("")
    if start_date is not None:
        first = sql.SQL(" AND ts >= {}::date::timestamptz").format(sql.Literal(start_date))
    if end_date is not None:
        last = sql.SQL(" AND ts < ({}::date + 1)::timestamptz").format(sql.Literal(end_date))
    if interval == "1m":
        rows = sql.SQL(_MINUTE_ROWS).format(symbol=sql.Literal(symbol.upper()), first=first, last=last)
    else:
        rows = sql.SQL(_BUCKET_ROWS).format(bucket=sql.SQL(_BUCKETS[interval]), symbol=sql.Literal(symbol.upper()),
                                            first=first, last=last)
    copy = sql.SQL("COPY ({}) TO STDOUT (FORMAT csv, HEADER)").format(rows)
    buffer = io.StringIO()
    with conn.cursor() as cur:
        cur.copy_expert(copy.as_string(conn), buffer)
    buffer.seek(0)
    table = pd.read_csv(buffer, dtype=_COLUMN_TYPES, float_precision="round_trip")
    return None if table.empty else table


def get_historical_data(symbols: Iterable[str], start_date, end_date, interval: str = "1d") -> Dict[str, Optional[pd.DataFrame]]:
    if interval not in INTERVALS:
        raise ValueError(f"unknown interval {interval!r}: the history source serves {', '.join(INTERVALS)}")
    conn = psycopg2.connect(os.environ.get(DSN_VARIABLE, ""))
    try:
        with conn.cursor() as cur:
            cur.execute(sql.SQL("SELECT set_config('TimeZone', {}, false)").format(sql.Literal(_zone())))
        out: Dict[str, Optional[pd.DataFrame]] = {}
        for symbol in symbols:
            out[symbol] = _bar_table(conn, symbol, start_date, end_date, interval)
        return out
    finally:
        conn.close()
