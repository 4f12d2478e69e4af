"""The hourly summary (TradingEngine._print_hourly_summary) and the session summary (_print_session_summary)
against their lines written here with the host's format(): best and worst positions, the trades of the hour,
the return baselines, the positions and sheet lines, colour off and on, and failures before and after the first
lines."""

from datetime import datetime, timedelta, timezone
from pathlib import Path
from types import SimpleNamespace
from zoneinfo import ZoneInfo

import pytest

from qorvex.trader_core.execution import cycle_engine
from qorvex.trader_core.execution.cycle_engine import TradingEngine
from qorvex.trader_core.portfolio.metrics import TradeMetrics
from qorvex.trader_core.portfolio.service import PortfolioSummary
from qorvex.trader_core.utils.metrics_sheet import MetricsSheetWriter

PKT = ZoneInfo("Asia/Karachi")
RULE = "-" * 70
ESC = "\033["
NOW_UTC = datetime(2024, 3, 5, 6, 15, tzinfo=timezone.utc)  # 11:15 in Karachi


COLORS = {"green": ESC + "32m", "red": ESC + "31m"}


def colorize(on, text, color):
    return f"{COLORS[color]}{text}{ESC}0m" if on else text


class Portfolio:
    def __init__(self, summary=None, trades=(), initial_cash=1_000_000.0, error=None):
        self.summary = summary or PortfolioSummary(cash=400_000.4, positions=[], unrealized_pnl=0.0,
                                                   realized_pnl=0.0, equity=1_234_567.5)
        self.trades = list(trades)
        self.initial_cash = initial_cash
        self.error = error
        self.calls = []

    def get_summary(self):
        self.calls.append("get_summary")
        if self.error:
            raise self.error
        return self.summary

    def get_trades(self, *, limit):
        self.calls.append(("get_trades", limit))
        return self.trades


def engine(history, color=False, portfolio=None, **members):
    e = TradingEngine.__new__(TradingEngine)
    e._supports_color = color
    e._local_tz = PKT
    e.metrics_history = history
    e.portfolio = portfolio or Portfolio()
    for name, value in members.items():
        setattr(e, name, value)
    return e


@pytest.fixture
def printed(monkeypatch, capsys):
    """The lines written, in order: log_line's marked "LOG:", standard output's plain."""
    monkeypatch.setattr(cycle_engine, "log_line", lambda text, exc_info=False: print(f"LOG:{text}"))
    capsys.readouterr()
    return lambda: capsys.readouterr().out.split("\n")[:-1]


METRICS = TradeMetrics(cumulative_pnl=-2100.4, max_drawdown_pct=3.14159, sharpe_ratio=1.2345,
                       sharpe_ratio_available=True)


# --- hourly summary ---------------------------------------------------------------------------------------------
def hourly_lines(on, equity, metrics, best, worst, trades, wins, losses, now):
    def performer(place, colour, coloured):
        if place is None or not place[0]:
            return "None"
        text = f"{place[0]} ({place[1]:+,.0f} PKR)"
        return colorize(on, text, colour) if coloured(place[1]) else text

    rate = wins / (wins + losses) * 100 if wins + losses else 0.0
    local = now.astimezone(PKT)
    return ["", RULE, f"LOG:HOURLY SUMMARY at {local.strftime('%H:%M %Z')}", RULE,
            f"LOG:Equity:              {equity:,.0f} PKR",
            f"LOG:Total PnL:           {metrics.cumulative_pnl:+,.0f} PKR",
            f"LOG:Best Performer:      {performer(best, 'green', lambda v: v >= 0)}",
            f"LOG:Worst Performer:     {performer(worst, 'red', lambda v: v < 0)}",
            f"LOG:Trades This Hour:    {trades}",
            f"LOG:Win Rate:            {rate:.1f}% ({wins}W/{losses}L)",
            f"LOG:Drawdown:            {metrics.max_drawdown_pct:.2f}%",
            f"LOG:Last Heartbeat:       {local.strftime('%Y-%m-%d %H:%M:%S %Z')}", RULE, ""]


def test_hourly_summary_with_no_cycle_writes_nothing(printed):
    e = engine([])
    e._print_hourly_summary(NOW_UTC)
    assert printed() == [] and e.portfolio.calls == []


def test_hourly_summary_block(printed, clock):
    clock(NOW_UTC)
    now = cycle_engine.now_tz()  # the engine clock: aware, in the exchange zone
    trades = [{"ts": "2024-03-05T06:00:00Z", "pnl_realized": 120},
              {"ts": "2024-03-05T10:30:00+05:00", "pnl_realized": 0},
              {"ts": "2024-03-05T05:20:00+00:00", "pnl_realized": -30.0},
              {"ts": "2024-03-05T04:00:00Z", "pnl_realized": 500}]  # before the hour
    e = engine([{"metrics": TradeMetrics()}, {"metrics": METRICS, "positions": [
        {"symbol": "OGDC", "unrealized_pnl": 1250.5}, {"symbol": "HBL", "unrealized_pnl": -100}]}],
        portfolio=Portfolio(trades=trades))
    e._print_hourly_summary(now)
    got = printed()
    assert got == hourly_lines(False, 1_234_567.5, METRICS, ("OGDC", 1250.5), ("HBL", -100), 3, 1, 1, now)
    assert got[2] == "LOG:HOURLY SUMMARY at 11:15 PKT" and got[11] == "LOG:Last Heartbeat:       2024-03-05 11:15:00 PKT"
    assert got[9] == "LOG:Win Rate:            50.0% (1W/1L)" and got[5] == "LOG:Total PnL:           -2,100 PKR"
    assert e.portfolio.calls == ["get_summary", ("get_trades", 10000)]


@pytest.mark.parametrize("last, best, worst", [
    ({}, None, None),
    ({"positions": []}, None, None),
    ({"positions": [{"symbol": "OGDC", "unrealized_pnl": -250.0}]}, ("OGDC", -250.0), ("OGDC", -250.0)),
    ({"positions": [{"symbol": "A", "unrealized_pnl": -300}, {"symbol": "B", "unrealized_pnl": -100},
                    {"symbol": "C", "unrealized_pnl": -200}]}, ("B", -100), ("A", -300)),
    ({"positions": [{"symbol": "A", "unrealized_pnl": 300}, {"symbol": "B", "unrealized_pnl": 100},
                    {"symbol": "C", "unrealized_pnl": 200}]}, ("A", 300), ("B", 100)),
    ({"positions": [{"symbol": "A", "unrealized_pnl": 50.0}, {"symbol": "B", "unrealized_pnl": 50.0}]},
     ("A", 50.0), ("A", 50.0)),
    ({"positions": [{"symbol": "", "unrealized_pnl": 500.0}, {"symbol": "X", "unrealized_pnl": -10.0}]},
     None, ("X", -10.0)),
    ({"positions": [{"unrealized_pnl": -5.0}, {"symbol": "Z"}]}, ("Z", 0.0), None),
], ids=["no-positions", "empty", "one-losing", "all-losing", "all-gaining", "equal", "empty-symbol-best",
        "absent-keys"])
@pytest.mark.parametrize("color", [False, True], ids=["plain", "colour"])
def test_best_and_worst_lines(printed, last, best, worst, color):
    e = engine([{"metrics": METRICS, **last}], color=color)
    e._print_hourly_summary(NOW_UTC)
    got = printed()
    assert got == hourly_lines(color, 1_234_567.5, METRICS, best, worst, 0, 0, 0, NOW_UTC)
    if not color:
        assert not any(ESC in line for line in got)


WINDOW_START = NOW_UTC - timedelta(hours=1)


@pytest.mark.parametrize("ts, counted", [
    (WINDOW_START.isoformat(), True),                                        # exactly one hour old
    ((WINDOW_START - timedelta(seconds=1)).isoformat(), False),              # a second older
    (WINDOW_START.strftime("%Y-%m-%dT%H:%M:%SZ"), True),                     # "Z" is UTC
    ((WINDOW_START - timedelta(seconds=1)).strftime("%Y-%m-%dT%H:%M:%SZ"), False),
    (WINDOW_START.astimezone(PKT).isoformat(), True),                        # an offset, same instant
    (NOW_UTC.astimezone(PKT).strftime("%Y-%m-%dT%H:%M:%S"), False),          # no offset
    ("", False), (None, False), (datetime(2024, 3, 5, 6, 0, tzinfo=timezone.utc), False),  # not text
    ("5 March 2024 06:00", False), ("2024-02-30T06:00:00+00:00", False),  # unreadable, no such day
    ("2024-03-05T06:00:00.500+00:00", True), ("2024-03-05T06:00:00.5+00:00", False),  # 3.10's fractions
])
def test_trades_of_the_hour(printed, ts, counted):
    trade = {"pnl_realized": 120} if ts is None else {"ts": ts, "pnl_realized": 120}
    e = engine([{"metrics": METRICS}], portfolio=Portfolio(trades=[trade]))
    e._print_hourly_summary(NOW_UTC)
    got = printed()
    assert got[8] == f"LOG:Trades This Hour:    {int(counted)}"
    assert got[9] == ("LOG:Win Rate:            100.0% (1W/0L)" if counted else "LOG:Win Rate:            0.0% (0W/0L)")


def test_window_start_is_taken_from_now_in_its_own_zone(printed):
    # one hour before 11:15 in Karachi is 10:15 there, 05:15 UTC
    now = NOW_UTC.astimezone(PKT)
    trades = [{"ts": "2024-03-05T05:15:00Z"}, {"ts": "2024-03-05T05:14:59.999999Z"},
              {"ts": "2024-03-05T05:30:00Z", "pnl_realized": -1}]
    e = engine([{"metrics": METRICS}], portfolio=Portfolio(trades=trades))
    e._print_hourly_summary(now)
    assert printed()[8:10] == ["LOG:Trades This Hour:    2", "LOG:Win Rate:            0.0% (0W/1L)"]


def test_a_naive_now_compares_with_times_without_an_offset(printed):
    # as the host compares: naive with naive by the wall clock, naive with aware never
    now = datetime(2024, 3, 5, 11, 15)
    trades = [{"ts": "2024-03-05T10:15:00", "pnl_realized": 1}, {"ts": "2024-03-05T10:14:59"},
              {"ts": "2024-03-05T06:00:00Z"}, {"ts": "2024-03-05T11:00:00+05:00"}]
    e = engine([{"metrics": METRICS}], portfolio=Portfolio(trades=trades))
    e._print_hourly_summary(now)
    got = printed()
    assert got[8:10] == ["LOG:Trades This Hour:    1", "LOG:Win Rate:            100.0% (1W/0L)"]
    assert got[2] == "LOG:HOURLY SUMMARY at 11:15 PKT"  # a naive time is exchange-local


@pytest.mark.parametrize("history, portfolio, error", [
    ([{"positions": []}], Portfolio(), KeyError),                                       # no metrics
    ([{"metrics": METRICS}], Portfolio(error=RuntimeError("portfolio down")), RuntimeError),
    ([{"metrics": METRICS}], Portfolio(trades=[{"ts": NOW_UTC.isoformat(), "pnl_realized": "abc"}]), ValueError),
    ([{"metrics": METRICS, "positions": [{"symbol": "A", "unrealized_pnl": None}]}], Portfolio(), TypeError),
    ([{"metrics": None}], Portfolio(), AttributeError),
], ids=["no-metrics", "summary-fails", "pnl-not-a-number", "value-not-comparable", "metrics-not-a-record"])
def test_hourly_failures_write_nothing(printed, history, portfolio, error):
    e = engine(history, portfolio=portfolio)
    with pytest.raises(error):
        e._print_hourly_summary(NOW_UTC)
    assert printed() == []


# --- session summary --------------------------------------------------------------------------------------------
def session_lines(on, cycles, warm, joined, trades, summary, total_return, sharpe, metrics, positions, sheets):
    colour = "green" if total_return >= 0 else "red"
    return ["", RULE, "SESSION SUMMARY", RULE, f"Total Cycles: {cycles} ({warm} warm-start + {cycles - warm} live)",
            f"Joined Mid-Session: {'Yes' if joined else 'No'}", f"Total Trades: {trades}",
            f"Final Equity: {summary.equity:,.0f} PKR", f"Final Cash: {summary.cash:,.0f} PKR",
            f"Total Return: {colorize(on, f'{total_return:+.2f}%', colour)}", f"Sharpe Ratio: {sharpe}",
            f"Max Drawdown: {metrics.max_drawdown_pct:.2f}%", f"LOG:Positions: {positions}",
            *[f"LOG:{line}" for line in sheets], ""]


ROWS = [{"symbol": "OGDC", "qty": 100, "current_price": 205.555, "unrealized_pnl": 5.0},
        {"symbol": "HBL", "qty": 50, "current_price": 98}]


@pytest.fixture
def sheets(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "logs").mkdir()
    return MetricsSheetWriter("logs/default-default-metrics.csv", "logs/default-default-trades.csv")


def session_engine(writer, history=None, color=False, portfolio=None, trades=3, **members):
    base = dict(_session_start_equity=1_000_000.0, _trade_count_baseline=1, _warm_start_cycles=0,
                _joined_mid_session=False, csv_writer=writer)
    base.update(members)
    portfolio = portfolio or Portfolio(PortfolioSummary(cash=12_345.5, positions=[], unrealized_pnl=0.0,
                                                        realized_pnl=0.0, equity=990_000.0),
                                       trades=[{"ts": "x"}] * trades)
    history = history if history is not None else [{"metrics": TradeMetrics()}] * 11 + [
        {"metrics": METRICS, "positions": ROWS}]
    return engine(history, color=color, portfolio=portfolio, **base)


def test_session_summary_with_no_cycle_writes_nothing(printed, sheets):
    e = session_engine(sheets, history=[])
    e._print_session_summary()
    assert printed() == [] and e.portfolio.calls == []


@pytest.mark.parametrize("color", [False, True], ids=["plain", "colour"])
def test_session_summary_block_and_the_positions_sheet(printed, sheets, tmp_path, color):
    e = session_engine(sheets, color=color)
    e._print_session_summary()
    metrics_line = f"Metrics CSV: {sheets.metrics_path}"
    trades_line = f"Trades CSV: {sheets.trades_path}"
    got = printed()
    assert got == session_lines(color, 12, 0, False, 2, e.portfolio.summary, -1.0, "1.23", METRICS,
                                "OGDC 100 @ 205.56 | HBL 50 @ 98.00", [metrics_line, trades_line])
    assert got[4] == "Total Cycles: 12 (0 warm-start + 12 live)"
    assert got[9] == "Total Return: " + (f"{ESC}31m-1.00%{ESC}0m" if color else "-1.00%")
    if not color:
        assert not any(ESC in line for line in got)

    # once the writer has written its positions sheet, its path follows the other two
    sheets.write_positions(NOW_UTC, [{"symbol": "OGDC", "qty": 100, "avg_cost": 200.0}], {"OGDC": 205.5})
    positions_path = tmp_path / "logs" / "default-default-metrics_positions.csv"
    assert positions_path.exists()
    e._print_session_summary()
    assert printed()[-3:] == [f"LOG:{trades_line}", f"LOG:Positions CSV: {positions_path}", ""]


def test_sheet_paths_are_shown_as_the_writer_holds_them(printed, sheets, tmp_path):
    writer = SimpleNamespace(metrics_path=Path("logs/default-default-metrics.csv"),
                             trades_path=Path("logs/default-default-trades.csv"))
    (tmp_path / "logs" / "default-default-metrics_positions.csv").write_text("")
    session_engine(writer)._print_session_summary()
    assert printed()[-5:-1] == ["LOG:Positions: OGDC 100 @ 205.56 | HBL 50 @ 98.00",
                                "LOG:Metrics CSV: logs/default-default-metrics.csv",
                                "LOG:Trades CSV: logs/default-default-trades.csv",
                                "LOG:Positions CSV: logs/default-default-metrics_positions.csv"]


@pytest.mark.parametrize("start, initial_cash, equity, total_return", [
    (None, 1_000_000, 990_000.0, -1.0),
    (0, 1_000_000.0, 990_000.0, -1.0),
    (0.0, 500_000, 550_000, 10.0),
    (800_000.0, 1_000_000.0, 800_000.0, 0.0),
    (None, 0, 5_000.0, 0.0),
    (-5.0, 1_000_000, 990_000.0, 0.0),
    (1_000_003, 0, 1_000_000, (1_000_000 - 1_000_003) / 1_000_003 * 100),
])
@pytest.mark.parametrize("color", [False, True], ids=["plain", "colour"])
def test_return_baselines(printed, sheets, start, initial_cash, equity, total_return, color):
    summary = PortfolioSummary(cash=1.0, positions=[], unrealized_pnl=0.0, realized_pnl=0.0, equity=equity)
    e = session_engine(sheets, color=color, portfolio=Portfolio(summary, initial_cash=initial_cash),
                       _session_start_equity=start)
    e._print_session_summary()
    colour = "green" if total_return >= 0 else "red"
    assert printed()[9] == f"Total Return: {colorize(color, f'{total_return:+.2f}%', colour)}"


@pytest.mark.parametrize("trades, baseline, written", [(3, 5, 0), (3, 3, 0), (7, 2, 5), (0, 0, 0)])
def test_trades_since_start(printed, sheets, trades, baseline, written):
    e = session_engine(sheets, trades=trades, _trade_count_baseline=baseline)
    e._print_session_summary()
    assert printed()[6] == f"Total Trades: {written}"


@pytest.mark.parametrize("members, line4, line5", [
    ({}, "Total Cycles: 12 (0 warm-start + 12 live)", "Joined Mid-Session: No"),
    ({"_warm_start_cycles": 2, "_joined_mid_session": True}, "Total Cycles: 12 (2 warm-start + 10 live)",
     "Joined Mid-Session: Yes"),
])
def test_cycles_and_joining(printed, sheets, members, line4, line5):
    session_engine(sheets, **members)._print_session_summary()
    assert printed()[4:6] == [line4, line5]


@pytest.mark.parametrize("last, sharpe, positions", [
    ({"metrics": TradeMetrics(sharpe_ratio=2.5)}, "-", "None"),
    ({"metrics": METRICS, "positions": []}, "1.23", "None"),
    ({"metrics": METRICS, "positions": None}, "1.23", "None"),
    ({"metrics": TradeMetrics(sharpe_ratio=-0.005, sharpe_ratio_available=True),
      "positions": [{"symbol": "PPL", "qty": 7, "current_price": 80}]}, "-0.01", "PPL 7 @ 80.00"),
])
def test_sharpe_and_positions_lines(printed, sheets, last, sharpe, positions):
    session_engine(sheets, history=[last])._print_session_summary()
    got = printed()
    assert got[10] == f"Sharpe Ratio: {sharpe}" and got[12] == f"LOG:Positions: {positions}"


def test_a_row_without_qty_fails_after_the_first_block(printed, sheets):
    history = [{"metrics": METRICS, "positions": [{"symbol": "OGDC", "qty": 1, "current_price": 1.0},
                                                  {"symbol": "HBL", "current_price": 98.0}]}]
    e = session_engine(sheets, history=history)
    with pytest.raises(KeyError, match="qty"):
        e._print_session_summary()
    got = printed()
    assert len(got) == 12 and got[-1] == f"Max Drawdown: {METRICS.max_drawdown_pct:.2f}%"
    assert not any(line.startswith("LOG:") for line in got)


@pytest.mark.parametrize("history, portfolio, error", [
    ([{"positions": ROWS}], None, KeyError),
    ([{"metrics": METRICS}], Portfolio(error=RuntimeError("portfolio down")), RuntimeError),
])
def test_session_failures_before_the_first_line(printed, sheets, history, portfolio, error):
    e = session_engine(sheets, history=history, portfolio=portfolio)
    with pytest.raises(error):
        e._print_session_summary()
    assert printed() == []
