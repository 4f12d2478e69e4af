"""The delayed-data library stand-in: deterministic minute walks over the PSX sessions."""

import datetime as dt
from zoneinfo import ZoneInfo

import pandas as pd
import pytest

import qorvex_toolkit as lib
from qorvex_toolkit.endpoints.historical import get_historical_data

PKT = ZoneInfo("Asia/Karachi")
UTC = dt.timezone.utc


@pytest.fixture
def at(clock):
    """at(y, m, d, h, mi): pins the native clock at that Karachi time."""
    return lambda *fields: clock(dt.datetime(*fields, tzinfo=PKT))


def pkt(ts):
    return ts.tz_convert(PKT).strftime("%a %H:%M")


@pytest.mark.parametrize("now, rows, first, last", [
    ((2024, 6, 3, 10, 0), 16, "Mon 09:30", "Mon 09:45"),        # 15 minutes behind
    ((2024, 6, 3, 17, 0), 360, "Mon 09:30", "Mon 15:29"),       # after the close: the whole day
    ((2024, 6, 7, 12, 30), 163, "Fri 09:17", "Fri 11:59"),      # Friday's break
    ((2024, 6, 7, 14, 40), 174, "Fri 09:17", "Fri 14:25"),      # both Friday sessions
    ((2024, 6, 8, 11, 0), 298, "Fri 09:17", "Fri 16:29"),       # Saturday: the last session
    ((2024, 6, 10, 9, 40), 298, "Fri 09:17", "Fri 16:29"),      # Monday before 09:45
])
def test_intraday_rows_trail_the_clock(at, now, rows, first, last):
    at(*now)
    df = lib.get_intraday("OGDC")
    assert list(df.columns) == ["price", "volume"] and df.index.name == "ts" and str(df.index.tz) == "UTC"
    assert (len(df), pkt(df.index[0]), pkt(df.index[-1])) == (rows, first, last)
    assert df.index.to_series().diff().dropna().min() == pd.Timedelta(minutes=1)
    assert df.equals(lib.get_intraday("OGDC"))


def test_a_day_walk_is_its_own_and_fixed(at):
    at(2024, 6, 3, 17, 0)
    monday = lib.get_intraday("OGDC")
    assert not monday["price"].equals(lib.get_intraday("HBL")["price"])
    at(2024, 6, 3, 12, 0)
    assert lib.get_intraday("OGDC").equals(monday.iloc[:136])  # the same walk, cut earlier
    at(2024, 6, 4, 17, 0)
    assert not lib.get_intraday("OGDC")["price"].equals(monday["price"])


def test_market_watch_snapshot_and_fundamentals_agree_with_the_rows(at):
    at(2024, 6, 4, 11, 0)
    board = lib.get_market_watch()
    assert list(board.columns) == ["symbol", "current", "ldcp", "open", "high", "low", "change", "change_percent",
                                   "volume"]
    assert board.index.equals(pd.RangeIndex(len(board)))
    assert {"OGDC", "HBL", "UBL", "MCB", "PPL", "LUCK", "FFC", "EFERT", "PSO", "HUBC", "MEBL"} <= set(board["symbol"])
    assert list(board["symbol"]) == lib.get_symbols()
    row = board.set_index("symbol").loc["OGDC"]
    rows = lib.get_intraday("OGDC")
    assert (row.current, row.open, row.high, row.low, row.volume) == (
        rows.price.iloc[-1], rows.price.iloc[0], rows.price.max(), rows.price.min(), rows.volume.sum())
    assert row.change == round(row.current - row.ldcp, 2)
    snapshot = lib.get_snapshot("OGDC")
    assert len(snapshot) == 1 and snapshot.iloc[0]["timestamp"] == rows.index[-1]
    assert snapshot.drop(columns="timestamp").iloc[0].to_dict() == board.iloc[0].to_dict()
    funds = lib.get_company_fundamentals("OGDC")
    assert isinstance(funds, pd.Series) and funds["price"] == row.current
    assert {"eps", "pe_ratio", "market_cap"} <= set(funds.index)
    assert lib.get_business_description("OGDC").startswith("Oil & Gas Development Company Limited")
    at(2024, 6, 3, 17, 0)
    assert row.ldcp == lib.get_intraday("OGDC").price.iloc[-1]  # the previous session's last price


def test_indices(at):
    at(2024, 6, 4, 11, 0)
    df = lib.get_indices()
    assert list(df.index) == ["KSE100", "KSE30", "KMI30", "ALLSHR", "KMIALLSHR", "OGTI"] and df.index.name is None
    assert list(df.columns) == ["NAME", "current", "change", "change_percent"]
    assert df.loc["KSE100", "NAME"] == "KSE 100 Index"


def test_history_of_trading_days(at, capsys):
    at(2024, 6, 4, 11, 0)
    df = lib.get_historical("OGDC", start_date="2024-05-30", end_date="2024-06-10")
    assert df.index.name == "TIME" and list(df.columns) == ["OPEN", "HIGH", "LOW", "CLOSE", "VOLUME"]
    assert [d.strftime("%a %d") for d in df.index] == ["Thu 30", "Fri 31", "Mon 03", "Tue 04"]  # up to today
    assert df["CLOSE"].iloc[-1] == lib.get_intraday("OGDC").price.iloc[-1]
    default = lib.get_historical("OGDC")
    assert default.index[0] >= pd.Timestamp("2024-05-05") and default.index[-1] == pd.Timestamp("2024-06-04")
    assert get_historical_data("OGDC", "2024-05-30", "2024-06-10", max_workers=3, show_progress=False).equals(df)
    assert capsys.readouterr() == ("", "")


def test_sectors_cover_the_symbols():
    sectors = lib.get_sector_constituents()
    assert sorted(s for members in sectors.values() for s in members) == sorted(lib.get_symbols())


def test_an_unlisted_symbol_gets_empty_answers(at):
    at(2024, 6, 4, 11, 0)
    assert lib.get_intraday("NOPE").empty and list(lib.get_intraday("NOPE").columns) == ["price", "volume"]
    assert lib.get_snapshot("NOPE").empty and "timestamp" in lib.get_snapshot("NOPE").columns
    assert lib.get_historical("NOPE").empty and list(lib.get_historical("NOPE").columns)[0] == "OPEN"
    assert lib.get_company_fundamentals("NOPE").empty and lib.get_business_description("NOPE") == ""
    assert lib.get_intraday(None).empty
