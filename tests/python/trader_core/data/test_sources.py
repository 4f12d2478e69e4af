"""The history source stand-in on a real PostgreSQL server: the one-minute tables
of get_historical_data, dated in the exchange zone, and its connection."""
import math
import time
from datetime import date, datetime, timedelta

import pandas as pd
import psycopg2
import pytest

from qorvex import config
from qorvex.trader_core.data.sources import get_historical_data
from sim.history import sample_rows

ROWS = [
    ("OGDC", "2026-01-04T10:00:00+05:00", 120.0, 121.0, 119.5, 120.5, 100),
    ("OGDC", "2026-01-05T09:30:00+05:00", 121.0, 121.5, 120.75, 121.25, 200),
    ("OGDC", "2026-01-05T18:59:00+00:00", 122.0, 122.0, 122.0, 122.0, 300),  # 23:59 on the 5th in Karachi
    ("OGDC", "2026-01-05T19:30:00+00:00", 123.0, 123.0, 123.0, 123.0, 400),  # 00:30 on the 6th in Karachi
    ("OGDC", "2026-01-07T09:30:00.5+05:00", 124.0, 124.0, 124.0, 124.0, None),
    ("HBL", "2026-01-05T09:31:00+05:00", 99.0, 99.0, 99.0, 99.0, 7),
]


@pytest.fixture
def filled(history_db):
    history_db.write(ROWS)
    return history_db


def texts(table):
    return None if table is None else list(table["datetime"])


@pytest.mark.parametrize("start, end, want", [
    ("2026-01-05", "2026-01-05", ["2026-01-05T09:30:00+05:00", "2026-01-05T23:59:00+05:00"]),
    ("2026-01-06", "2026-01-07", ["2026-01-06T00:30:00+05:00", "2026-01-07T09:30:00.500000+05:00"]),
    (None, "2026-01-04", ["2026-01-04T10:00:00+05:00"]),
    ("2026-01-07", None, ["2026-01-07T09:30:00.500000+05:00"]),
    (None, None, [r[1] for r in ROWS[:1]] + ["2026-01-05T09:30:00+05:00", "2026-01-05T23:59:00+05:00",
                                           "2026-01-06T00:30:00+05:00", "2026-01-07T09:30:00.500000+05:00"]),
    ("2026-01-08", None, None),
])
def test_rows_between_the_dates_in_the_exchange_zone(filled, start, end, want):
    assert texts(get_historical_data(["OGDC"], start, end, "1m")["OGDC"]) == want


def test_the_table_of_a_symbol(filled):
    table = get_historical_data(["OGDC"], "2026-01-05", "2026-01-07", "1m")["OGDC"]
    assert list(table.columns) == ["datetime", "open", "high", "low", "close", "volume"]
    assert table.index.equals(pd.RangeIndex(4))
    assert [str(t) for t in table.dtypes] == ["object", "float64", "float64", "float64", "float64", "float64"]
    assert table.iloc[0].tolist() == ["2026-01-05T09:30:00+05:00", 121.0, 121.5, 120.75, 121.25, 200.0]
    assert math.isnan(table["volume"].iloc[3])
    whole = get_historical_data(["HBL"], None, None, "1m")["HBL"]
    assert whole["volume"].dtype == "int64" and whole["open"].dtype == "float64"


def test_keys_as_given_in_order_and_symbols_upper_cased(filled):
    data = get_historical_data(["hbl", "UNKNOWN", "Ogdc"], "2026-01-05", "2026-01-05", "1m")
    assert list(data) == ["hbl", "UNKNOWN", "Ogdc"]
    assert texts(data["hbl"]) == ["2026-01-05T09:31:00+05:00"]
    assert data["UNKNOWN"] is None
    assert len(data["Ogdc"]) == 2


def test_a_symbol_with_quotes_and_a_semicolon_is_only_a_symbol(filled):
    symbol = "OGDC'; DELETE FROM minute_bars; --\"\\"
    assert get_historical_data([symbol], None, None, "1m") == {symbol: None}
    with pytest.raises(psycopg2.DataError):
        get_historical_data(["OGDC"], "2026-01-05'; DELETE FROM minute_bars; --", None, "1m")
    conn = filled.connect()
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT count(*) FROM minute_bars")
            assert cur.fetchone()[0] == len(ROWS)
    finally:
        conn.close()


def test_the_zone_is_read_at_each_call(filled, monkeypatch):
    monkeypatch.setattr(config.settings, "timezone", "UTC")
    assert texts(get_historical_data(["OGDC"], "2026-01-05", "2026-01-05", "1m")["OGDC"]) == [
        "2026-01-05T04:30:00+00:00", "2026-01-05T18:59:00+00:00", "2026-01-05T19:30:00+00:00"]


def other_sessions(db):
    conn = db.connect()
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                        "AND pid <> pg_backend_pid()")
            return cur.fetchone()[0]
    finally:
        conn.close()


def test_each_call_closes_its_connection_on_every_path(filled):
    get_historical_data(["OGDC", "HBL"], None, None, "1m")
    with pytest.raises(psycopg2.DataError):  # the server's own error, unchanged
        get_historical_data(["OGDC"], "not a date", None, "1m")
    deadline = time.monotonic() + 5
    while other_sessions(filled) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert other_sessions(filled) == 0


def test_the_connection_text_and_libpq_defaults(filled, monkeypatch, tmp_path):
    monkeypatch.setenv("QORVEX_HISTORY_DSN", f"host={tmp_path} dbname=history user=qorvex")
    with pytest.raises(psycopg2.OperationalError):
        get_historical_data(["OGDC"], None, None, "1m")
    monkeypatch.delenv("QORVEX_HISTORY_DSN")
    params = dict(p.split("=", 1) for p in filled.dsn.split())
    for key, variable in [("host", "PGHOST"), ("port", "PGPORT"), ("user", "PGUSER"), ("dbname", "PGDATABASE")]:
        monkeypatch.setenv(variable, params[key])
    assert len(get_historical_data(["HBL"], None, None, "1m")["HBL"]) == 1


@pytest.mark.parametrize("interval", ["2h", "1D", "1min", "", "1H"])
def test_unknown_intervals_are_refused_before_connecting(interval, monkeypatch, tmp_path):
    monkeypatch.setenv("QORVEX_HISTORY_DSN", f"host={tmp_path}")
    with pytest.raises(ValueError, match=f"unknown interval {interval!r}: the history source serves "
                                         "1m, 5m, 15m, 30m, 1h, 1d, 1w, 1M, 1Y"):
        get_historical_data(["OGDC"], None, None, interval)


# --- bars of other intervals, aggregated from the minute rows --------------------------------------------------------
def _bucket(at: datetime, interval: str) -> datetime:
    """The start of the bucket of a local time: counted from local midnight, weeks from Monday."""
    day = at.replace(hour=0, minute=0, second=0, microsecond=0)
    if interval.endswith("m") or interval == "1h":
        width = 60 if interval == "1h" else int(interval[:-1])
        minutes = at.hour * 60 + at.minute
        return day + timedelta(minutes=minutes // width * width)
    return {"1d": day, "1w": day - timedelta(days=day.weekday()), "1M": day.replace(day=1),
            "1Y": day.replace(month=1, day=1)}[interval]


def _expected(minutes: pd.DataFrame, interval: str) -> list:
    groups = {}
    for row in minutes.itertuples():
        groups.setdefault(_bucket(datetime.fromisoformat(row.datetime), interval), []).append(row)
    return [(start.isoformat(), rows[0].open, max(r.high for r in rows), min(r.low for r in rows), rows[-1].close,
             sum(r.volume for r in rows)) for start, rows in sorted(groups.items())]


@pytest.fixture
def sample_history(history_db):
    # Wednesday 28 January to Tuesday 10 February 2026: a month's end and two week starts.
    history_db.write(sample_rows(["OGDC"], date(2026, 1, 28), days=14, seed=3))
    return history_db


@pytest.mark.parametrize("interval", ["5m", "15m", "30m", "1h", "1d", "1w", "1M", "1Y"])
def test_other_intervals_aggregate_the_minute_rows(sample_history, interval):
    minutes = get_historical_data(["OGDC"], "2026-01-29", "2026-02-09", "1m")["OGDC"]
    bars = get_historical_data(["OGDC"], "2026-01-29", "2026-02-09", interval)["OGDC"]
    assert list(bars.columns) == ["datetime", "open", "high", "low", "close", "volume"]
    assert [tuple(r) for r in bars.itertuples(index=False)] == _expected(minutes, interval)
    assert str(bars["volume"].dtype) == "int64" and str(bars["close"].dtype) == "float64"


def test_daily_bars_in_the_exchange_zone_and_the_default_interval(filled):
    bars = get_historical_data(["OGDC", "HBL", "PSO"], "2026-01-05", "2026-01-06")
    assert list(bars["OGDC"]["datetime"]) == ["2026-01-05T00:00:00+05:00", "2026-01-06T00:00:00+05:00"]
    assert list(bars["OGDC"].iloc[0][["open", "high", "low", "close", "volume"]]) == [121.0, 122.0, 120.75, 122.0,
                                                                                     500]
    assert len(bars["HBL"]) == 1 and bars["PSO"] is None


def test_a_bucket_with_missing_volumes_sums_the_rest(filled):
    bars = get_historical_data(["OGDC"], "2026-01-07", "2026-01-07", "1d")["OGDC"]
    assert len(bars) == 1 and math.isnan(bars["volume"].iat[0])
