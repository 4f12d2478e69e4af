"""MetricsSheetWriter: sheets byte for byte as the host's csv writer lays them out."""

import csv
import inspect
import io
import json
import os
from datetime import datetime, timedelta, timezone
from pathlib import Path
from zoneinfo import ZoneInfo

import pytest

from qorvex.trader_core.utils import metrics_sheet
from qorvex.trader_core.utils.metrics_sheet import MetricsSheetWriter
from support.children import LIMITS, run_child

METRICS_HEADER = [
    "timestamp", "equity", "cash", "positions_value", "total_return_pct", "daily_return_pct",
    "session_return_pct", "cumulative_return_pct", "unrealized_pnl", "realized_pnl", "sharpe_ratio",
    "session_sharpe_ratio", "sortino_ratio", "max_drawdown_pct", "drawdown", "volatility_pct",
    "win_loss_ratio", "exposure_pct", "turnover_pct", "total_fees", "avg_slippage_bps", "positions_snapshot",
]
TRADES_HEADER = ["timestamp", "symbol", "side", "quantity", "price", "realized_pnl", "cash_after",
                 "equity_after", "slippage_value"]
POSITIONS_HEADER = ["timestamp", "symbol", "qty", "avg_price", "market_price", "unrealized_pnl", "market_value"]

PKT = ZoneInfo("Asia/Karachi")
T0 = datetime(2025, 1, 6, 10, 15, tzinfo=PKT)


def csv_text(*rows):
    buf = io.StringIO(newline="")
    w = csv.writer(buf)
    for r in rows:
        w.writerow(r)
    return buf.getvalue().encode("utf-8")


def read(path):
    return Path(path).read_bytes()


@pytest.fixture
def sheets(tmp_path):
    return MetricsSheetWriter(metrics_path=tmp_path / "run-metrics.csv", trades_path=tmp_path / "run-trades.csv")


def test_names_and_signatures():
    assert metrics_sheet.__all__ == ["MetricsSheetWriter"]
    params = lambda f: list(inspect.signature(f).parameters)  # noqa: E731
    assert params(MetricsSheetWriter) == ["metrics_path", "trades_path"]
    assert params(MetricsSheetWriter.write_metrics) == [
        "self", "timestamp", "equity", "cash", "positions_value", "metrics", "total_fees", "avg_slippage_bps",
        "positions_snapshot"]
    assert params(MetricsSheetWriter.write_trade) == [
        "self", "timestamp", "symbol", "side", "quantity", "price", "realized_pnl", "cash_after", "equity_after",
        "slippage_value"]
    assert params(MetricsSheetWriter.write_positions) == ["self", "timestamp", "positions", "prices"]


def test_default_paths_in_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    w = MetricsSheetWriter()
    assert w.metrics_path == tmp_path / "velquin_metrics.csv" and w.metrics_path.is_absolute()
    assert w.trades_path == tmp_path / "velquin_trades.csv"
    assert isinstance(w.metrics_path, Path)
    assert read(w.metrics_path) == csv_text(METRICS_HEADER)
    assert read(w.trades_path) == csv_text(TRADES_HEADER)
    # Empty texts give the defaults too; a relative path is joined to the working directory.
    w2 = MetricsSheetWriter("", "sub.csv")
    assert w2.metrics_path == tmp_path / "velquin_metrics.csv"
    assert w2.trades_path == tmp_path / "sub.csv"


def test_existing_sheets_are_continued_untouched(tmp_path):
    (tmp_path / "m.csv").write_bytes(b"old,columns\r\n1,2\r\n")
    (tmp_path / "t.csv").write_bytes(b"")
    MetricsSheetWriter(tmp_path / "m.csv", tmp_path / "t.csv")
    assert read(tmp_path / "m.csv") == b"old,columns\r\n1,2\r\n"
    assert read(tmp_path / "t.csv") == b""


@pytest.mark.parametrize("metrics, trades, error, created", [
    ("nope/m.csv", "t.csv", FileNotFoundError, []),
    ("m.csv", "nope/t.csv", FileNotFoundError, ["m.csv"]),
    # a NUL would cut the name short at the system call: "m.csv" is not the sheet named
    ("m.csv\0.old", "t.csv", ValueError, []),
    ("m.csv", "t.csv\0.old", ValueError, ["m.csv"]),
])
def test_a_bad_sheet_path_fails_at_its_header_step(tmp_path, monkeypatch, metrics, trades, error, created):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error):
        MetricsSheetWriter(metrics, trades)
    assert sorted(p.name for p in tmp_path.iterdir()) == created
    if created:
        assert read(tmp_path / "m.csv") == csv_text(METRICS_HEADER)


FULL = {
    "total_return_pct": 1.25, "daily_return_pct": 0.5, "session_return_pct": 0.25, "cumulative_return_pct": 3.0,
    "unrealized_pnl": -120.5, "realized_pnl": 10, "sharpe_ratio": 1.1, "session_sharpe_ratio": 0.9,
    "sortino_ratio": 2.2, "max_drawdown_pct": 3.2, "volatility_pct": 12.0, "win_loss_ratio": 1.5,
    "exposure_pct": 45.0, "turnover_pct": 0.0001, "ignored": "x",
}

# (metrics map, expected cells 5..19)
METRICS_CASES = [
    ({}, ["0.0"] * 6 + ["", "", "", "0.0", "0.0", "", "", "0.0", "0.0"]),
    (FULL, ["1.25", "0.5", "0.25", "3.0", "-120.5", "10", "1.1", "0.9", "2.2", "3.2", "3.2", "12.0", "1.5",
            "45.0", "0.0001"]),
    ({"daily_return_pct": 1.5, "total_return_pct": 2.5},
     ["2.5", "1.5", "1.5", "2.5", "0.0", "0.0", "", "", "", "0.0", "0.0", "", "", "0.0", "0.0"]),
    ({"session_return_pct": None, "cumulative_return_pct": None, "daily_return_pct": 1.5, "exposure_pct": None},
     ["0.0", "1.5", "", "", "0.0", "0.0", "", "", "", "0.0", "0.0", "", "", "", "0.0"]),
    ({"sharpe_ratio": 0.0, "session_sharpe_ratio": 0.0, "sortino_ratio": 0.0, "volatility_pct": 0.0,
      "win_loss_ratio": 0.0},
     ["0.0"] * 6 + ["0.0", "0.0", "", "0.0", "0.0", "", "", "0.0", "0.0"]),
    ({"sharpe_ratio": None, "session_sharpe_ratio": "", "sortino_ratio": "", "volatility_pct": None,
      "win_loss_ratio": 0},
     ["0.0"] * 6 + ["", "", "", "0.0", "0.0", "", "", "0.0", "0.0"]),
    ({"sortino_ratio": float("nan"), "total_return_pct": 1e16, "daily_return_pct": 1e-05, "realized_pnl": 10**20,
      "unrealized_pnl": True, "max_drawdown_pct": -0.0},
     ["1e+16", "1e-05", "1e-05", "1e+16", "True", "100000000000000000000", "", "", "nan", "-0.0", "-0.0", "", "",
      "0.0", "0.0"]),
]


@pytest.mark.parametrize("metrics,expected", METRICS_CASES)
def test_metrics_rows(sheets, metrics, expected):
    sheets.write_metrics(timestamp=T0, equity=1000000.0, cash=250000.5, positions_value=749999.5, metrics=metrics)
    row = [T0.isoformat(), "1000000.0", "250000.5", "749999.5", *expected, "0.0", "0.0", ""]
    assert len(row) == 22
    assert read(sheets.metrics_path) == csv_text(METRICS_HEADER, row)


def test_metrics_snapshot_cell_and_fees(sheets):
    snapshot = [
        {"symbol": "OGDC", "qty": 100, "avg_cost": 123.45, "current_price": 125.0, "market_value": 12500.0,
         "unrealized_pnl": 155.0},
        {"symbol": "Lücky, \"cement\"", "qty": 5, "avg_cost": 1e-05, "current_price": None, "market_value": 1e16,
         "unrealized_pnl": float("inf")},
    ]
    ts = datetime(2025, 1, 6, 5, 0, 0, 250, tzinfo=timezone.utc)
    sheets.write_metrics(ts, 1.0, 2, 3.5, {}, total_fees=12.34, avg_slippage_bps=5, positions_snapshot=snapshot)
    sheets.write_metrics(ts, 1.0, 2, 3.5, {}, positions_snapshot=[])
    # A value without a JSON form leaves the cell empty; the row is still written.
    sheets.write_metrics(ts, 1.0, 2, 3.5, {}, positions_snapshot=[{"when": ts}])
    base = [ts.isoformat(), "1.0", "2", "3.5"] + METRICS_CASES[0][1]
    expected = csv_text(METRICS_HEADER, base + ["12.34", "5", json.dumps(snapshot)], base + ["0.0", "0.0", ""],
                        base + ["0.0", "0.0", ""])
    assert read(sheets.metrics_path) == expected
    rows = list(csv.reader(io.StringIO(read(sheets.metrics_path).decode(), newline="")))
    assert [len(r) for r in rows] == [22, 22, 22, 22]
    assert json.loads(rows[1][21]) == json.loads(json.dumps(snapshot))


def test_bad_input_writes_nothing(sheets):
    before = read(sheets.metrics_path)
    with pytest.raises(AttributeError):
        sheets.write_metrics(T0, 1.0, 1.0, 1.0, ["not", "a", "map"])
    with pytest.raises(TypeError):
        sheets.write_metrics("2025-01-06", 1.0, 1.0, 1.0, {})
    with pytest.raises(TypeError):
        sheets.write_trade(None, "OGDC", "BUY", 1, 1.0)
    assert read(sheets.metrics_path) == before
    assert read(sheets.trades_path) == csv_text(TRADES_HEADER)


def test_trade_rows(sheets):
    naive = datetime(2025, 1, 6, 10, 15, 30)
    sheets.write_trade(timestamp=T0, symbol="OGDC", side="BUY", quantity=100, price=123.45)
    sheets.write_trade(timestamp=naive, symbol="HUBC", side="SELL", quantity=5, price=99.0, realized_pnl=-1.5,
                       cash_after=1e16, equity_after=0.1, slippage_value=0.0)
    sheets.write_trade(T0, "a,b\"c\r\nd", "BUY", 1, 1.0, slippage_value=None)
    assert read(sheets.trades_path) == csv_text(
        TRADES_HEADER,
        [T0.isoformat(), "OGDC", "BUY", "100", "123.45", "0.0", "0.0", "0.0", ""],
        ["2025-01-06T10:15:30", "HUBC", "SELL", "5", "99.0", "-1.5", "1e+16", "0.1", "0.0"],
        [T0.isoformat(), "a,b\"c\r\nd", "BUY", "1", "1.0", "0.0", "0.0", "0.0", ""],
    )
    assert read(sheets.trades_path).endswith(b'"a,b""c\r\nd",BUY,1,1.0,0.0,0.0,0.0,\r\n')


def test_positions_sheet(tmp_path):
    w = MetricsSheetWriter(tmp_path / "run.metrics.csv", tmp_path / "t.csv")
    pos_path = tmp_path / "run.metrics_positions.csv"
    w.write_positions(T0, [], {})
    assert read(pos_path) == csv_text(POSITIONS_HEADER)
    w.write_positions(T0, [], {})
    assert read(pos_path) == csv_text(POSITIONS_HEADER)
    positions = [
        {"symbol": "OGDC", "qty": 100, "avg_cost": 120.0, "current_price": 1.0, "market_value": 2.0,
         "unrealized_pnl": 3.0},
        {"symbol": "HUBC", "qty": 10, "avg_cost": 80.5},  # no price: its average cost
        {"symbol": "INT", "qty": 3, "avg_cost": 7},       # integers stay integers
        {"qty": 2},                                        # defaults
        {"symbol": "ÉNGRO", "qty": 1, "avg_cost": 0.1},
    ]
    prices = {"OGDC": 125.5, "INT": 9, "ÉNGRO": 0.3}
    w.write_positions(T0, positions, prices)
    ts = T0.isoformat()
    assert read(pos_path) == csv_text(
        POSITIONS_HEADER,
        [ts, "OGDC", "100", "120.0", "125.5", repr((125.5 - 120.0) * 100), repr(125.5 * 100)],
        [ts, "HUBC", "10", "80.5", "80.5", "0.0", repr(80.5 * 10)],
        [ts, "INT", "3", "7", "9", "6", "27"],
        [ts, "", "2", "0.0", "0.0", "0.0", "0.0"],
        [ts, "ÉNGRO", "1", "0.1", "0.3", repr((0.3 - 0.1) * 1), "0.3"],
    )
    # A removed positions sheet gets its header back.
    pos_path.unlink()
    w.write_positions(T0, positions[:1], prices)
    assert read(pos_path).startswith(csv_text(POSITIONS_HEADER))


def test_positions_sheet_beside_a_metrics_sheet_whose_name_is_not_utf8(tmp_path):
    # A name the system gives may hold bytes that are not UTF-8 (surrogates in the host's str).
    w = MetricsSheetWriter(tmp_path / "run\udcff.csv", tmp_path / "t.csv")
    w.write_positions(T0, [], {})
    assert read(tmp_path / "run\udcff_positions.csv") == csv_text(POSITIONS_HEADER)


def test_positions_failure_keeps_earlier_rows(sheets):
    pos_path = sheets.metrics_path.with_name("run-metrics_positions.csv")
    with pytest.raises(TypeError):
        sheets.write_positions(T0, [{"symbol": "A", "qty": 1, "avg_cost": 1.0}, {"symbol": "B", "qty": 1}],
                               {"B": None})
    assert read(pos_path) == csv_text(POSITIONS_HEADER, [T0.isoformat(), "A", "1", "1.0", "1.0", "0.0", "1.0"])


def test_appending_across_writers_and_a_removed_sheet(tmp_path):
    m, t = tmp_path / "m.csv", tmp_path / "t.csv"
    MetricsSheetWriter(m, t).write_trade(T0, "A", "BUY", 1, 2.0)
    MetricsSheetWriter(str(m), str(t)).write_trade(T0, "B", "SELL", 1, 2.5)
    row = lambda s, side, p: [T0.isoformat(), s, side, "1", p, "0.0", "0.0", "0.0", ""]  # noqa: E731
    assert read(t) == csv_text(TRADES_HEADER, row("A", "BUY", "2.0"), row("B", "SELL", "2.5"))
    w = MetricsSheetWriter(m, t)
    m.unlink()
    w.write_metrics(T0, 1.0, 1.0, 0.0, {})
    assert read(m) == csv_text([T0.isoformat(), "1.0", "1.0", "0.0", *METRICS_CASES[0][1], "0.0", "0.0", ""])


def test_timestamps_keep_their_own_offset(sheets):
    stamps = [
        datetime(2025, 1, 6, 10, 15, tzinfo=PKT),
        datetime(2025, 1, 6, 10, 15, 0, 1, tzinfo=timezone(timedelta(hours=-3, minutes=-30))),
        datetime(2025, 1, 6),
    ]
    for ts in stamps:
        sheets.write_trade(ts, "A", "BUY", 1, 1.0)
    lines = read(sheets.trades_path).decode().split("\r\n")[1:-1]
    assert [ln.split(",")[0] for ln in lines] == [
        "2025-01-06T10:15:00+05:00", "2025-01-06T10:15:00.000001-03:30", "2025-01-06T00:00:00"]


def test_unwritable_sheet_reports_the_os_error(tmp_path):
    w = MetricsSheetWriter(tmp_path / "m.csv", tmp_path / "t.csv")
    os.remove(w.trades_path)
    os.mkdir(w.trades_path)
    with pytest.raises(IsADirectoryError):
        w.write_trade(T0, "A", "BUY", 1, 1.0)


def test_a_row_cut_short_is_taken_back(tmp_path):
    # The kernel takes part of the second row, then refuses the rest: the part goes again, the writer
    # raises the OSError, and the next row starts on a line of its own.
    code = LIMITS + r"""
import errno, os, sys
from datetime import datetime
from qorvex.trader_core.utils.metrics_sheet import MetricsSheetWriter
w = MetricsSheetWriter(os.path.join(sys.argv[1], "m.csv"), os.path.join(sys.argv[1], "t.csv"))
when = datetime(2025, 1, 6, 10, 15)
w.write_trade(when, "A", "BUY", 1, 1.0)
limit_file_size(os.path.getsize(w.trades_path) + 10)
try:
    w.write_trade(when, "B", "SELL", 1, 2.0)
    print("no error")
except OSError as e:
    print(type(e).__name__, e.errno == errno.EFBIG, e.filename == str(w.trades_path))
lift_file_size_limit()
w.write_trade(when, "C", "BUY", 1, 3.0)
"""
    done = run_child(code, tmp_path)
    assert done.stdout == "OSError True True\n", done.stderr
    row = lambda s, side, p: ["2025-01-06T10:15:00", s, side, "1", p, "0.0", "0.0", "0.0", ""]  # noqa: E731
    assert read(tmp_path / "t.csv") == csv_text(TRADES_HEADER, row("A", "BUY", "1.0"), row("C", "BUY", "3.0"))
