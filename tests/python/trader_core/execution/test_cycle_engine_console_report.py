"""The console report of a cycle (TradingEngine._log_metrics) against the report written here in Python with
the host's format(): both forms, colour off and on, the warm-start rule, the status word, rebuilt rows, the
metrics record of every kind of payload, the trade listing and failures part way."""

import copy
import sys
from collections import UserDict
from dataclasses import replace
from datetime import date, datetime, timezone
from types import SimpleNamespace
from zoneinfo import ZoneInfo

import pytest

from qorvex import _native
from qorvex.config import settings
from qorvex.trader_core.execution import cycle_engine
from qorvex.trader_core.execution.cycle_engine import TradingEngine
from qorvex.trader_core.portfolio.metrics import TradeMetrics
from qorvex.trader_core.portfolio.service import PortfolioSummary

PKT = ZoneInfo("Asia/Karachi")
CYCLE_END = datetime(2024, 3, 5, 5, 15, tzinfo=timezone.utc)  # 10:15 in Karachi
RULE = "-" * 70
COLORS = {"green": "\033[32m", "red": "\033[31m"}


# --- the report, written from its description ------------------------------------------------------------------
def colorize(on, text, color):
    return f"{COLORS.get(color, '')}{text}\033[0m" if on else text


def local_time(when, fmt="%H:%M %Z"):
    local = when.replace(tzinfo=PKT) if when.tzinfo is None else when.astimezone(PKT)
    return local.strftime(fmt)


def record_of(metrics_payload):
    if isinstance(metrics_payload, dict) and "metrics" in metrics_payload:
        return metrics_payload["metrics"]
    if isinstance(metrics_payload, TradeMetrics):
        return metrics_payload
    m = metrics_payload
    fields = {
        "total_return_pct": float(m.get("total_return_pct", 0.0)),
        "daily_return_pct": float(m.get("daily_return_pct", 0.0)),
        "session_return_pct": float(m.get("session_return_pct", m.get("daily_return_pct", 0.0))),
        "cumulative_return_pct": float(m.get("cumulative_return_pct", m.get("total_return_pct", 0.0))),
    }
    for key in ("sharpe_ratio", "session_sharpe_ratio", "sortino_ratio", "volatility_pct", "win_loss_ratio"):
        fields[key] = float(m.get(key) or 0.0)
    for key in ("max_drawdown_pct", "exposure_pct", "turnover_pct", "cumulative_pnl"):
        fields[key] = float(m.get(key, 0.0))
    for flag, key in (("sharpe_ratio_available", "sharpe_ratio"),
                      ("session_sharpe_ratio_available", "session_sharpe_ratio"),
                      ("sortino_ratio_available", "sortino_ratio"), ("volatility_available", "volatility_pct"),
                      ("win_loss_ratio_available", "win_loss_ratio")):
        value = m.get(flag)
        fields[flag] = bool(value) if value is not None else m.get(key) is not None
    return TradeMetrics(**fields)


def oracle(e, payload, cycle_end, warm_start=False, recent_trades=None):
    """The lines of the report: "LOG:" before a line of log_line, plain lines of standard output."""
    out = []
    log = out.append

    def say(text):
        out.append(f"LOG:{text}")

    on = e._supports_color
    metrics = record_of(payload.get("metrics", {}))
    summary = e.portfolio.get_summary()
    equity = float(payload.get("equity", summary.equity))
    cash = float(payload.get("cash", summary.cash))
    positions = payload.get("positions") or []
    if not positions and summary.positions:
        prices = payload.get("prices", {})
        rebuilt = []
        for pos in summary.positions:
            qty = pos.get("qty", 0)
            if qty <= 0:
                continue
            symbol = pos["symbol"]
            avg_cost = float(pos.get("avg_cost", 0.0))
            price = float(prices.get(symbol, avg_cost))
            rebuilt.append({"symbol": symbol, "qty": qty, "avg_cost": avg_cost, "current_price": price,
                            "market_value": price * qty})
        positions = rebuilt
    cycle_time = local_time(cycle_end)
    if warm_start and not e.config.verbose_warm_start:
        return out
    total = float(summary.realized_pnl) + float(summary.unrealized_pnl)
    status = ("warm" if warm_start else "run") if e.is_running else "stop"
    if not e.config.detailed_logs:
        say(f"{status.upper()} {cycle_time} | Cash {cash:,.0f} | Equity {equity:,.0f} | PnL {total:+,.0f} | "
            f"Session {metrics.session_return_pct:.2f}% | Total {metrics.total_return_pct:.2f}% | "
            f"Positions {len(positions)} | Exposure {metrics.exposure_pct:.2f}%")
        return out

    def ratio(value, flag, suffix=""):
        return f"{value:.2f}{suffix}" if flag else "-"

    say(f"Portfolio {metrics.session_return_pct:.2f}% today | Total {metrics.total_return_pct:.2f}% | "
        f"Sharpe {ratio(metrics.sharpe_ratio, metrics.sharpe_ratio_available)} | "
        f"Session Sharpe {ratio(metrics.session_sharpe_ratio, metrics.session_sharpe_ratio_available)} | "
        f"Sortino {ratio(metrics.sortino_ratio, metrics.sortino_ratio_available)} | "
        f"MaxDD {metrics.max_drawdown_pct:.2f}% | "
        f"Vol {ratio(metrics.volatility_pct, metrics.volatility_available, '%')} | "
        f"Win/Loss {ratio(metrics.win_loss_ratio, metrics.win_loss_ratio_available)} | "
        f"Exposure {metrics.exposure_pct:.2f}% | Turnover {metrics.turnover_pct:.2f}%")
    if positions:
        say("Top positions: " + " | ".join(
            f"{r['symbol']} {r['qty']} @ {r['current_price']:.2f} ({r['market_value']:,.0f})" for r in positions[:3]))
    fees = float(payload.get("total_fees", 0.0))
    slippage = float(payload.get("avg_slippage_bps", 0.0))
    if fees or slippage:
        say(f"Cycle fees {fees:.2f} | Avg slippage {slippage:.2f} bps")
    log("")
    log("\n" + RULE)
    log("PORTFOLIO SUMMARY")
    log(RULE)
    log(f"Cash:        {cash:,.0f} PKR")
    log(f"Equity:      {equity:,.0f} PKR")
    log(f"Total PnL:   {colorize(on, f'{total:+,.0f} PKR', 'green' if total >= 0 else 'red')}")
    if positions:
        value = sum(p.get("market_value", 0.0) for p in positions)
        log(f"Positions:   {len(positions)} open | Total Value: {value:,.0f} PKR")
    else:
        log("Positions:   0 open")
    log(f"Status:      {status.upper()}")
    log(RULE)
    if not positions:
        log("\nPOSITIONS: None")
    else:
        log("\nPOSITIONS")
        log(RULE)
        log(f"{'Symbol':<10} {'Qty':>8} {'Avg Cost':>12} {'Price':>12} {'Unreal PnL':>15} {'Value':>15}")
        log(RULE)
        for row in positions:
            symbol = row.get("symbol", "")
            qty = int(row.get("qty", 0))
            if not symbol or qty <= 0:
                continue
            avg_cost = row.get("avg_cost", 0.0)
            price = row.get("current_price", avg_cost)
            unreal = (price - avg_cost) * qty
            value = row.get("market_value", price * qty)
            pnl = colorize(on, f"{unreal:+,.0f}", "green" if unreal >= 0 else "red")
            log(f"{symbol:<10} {qty:>8} {avg_cost:>12.2f} {price:>12.2f} {pnl:>15} {value:>15,.0f}")
        log(RULE)
    trades = recent_trades if recent_trades is not None else e._get_recent_trades()
    if trades:
        log("\nRECENT TRADES (since open)")
        log(RULE)
        for t in trades:
            ts_value = t.get("timestamp") or t.get("ts")
            ts_str = "-" if ts_value is None else str(ts_value)
            when = None
            if isinstance(ts_value, str):
                try:
                    when = _native._fromisoformat_310(ts_value.replace("Z", "+00:00"))
                except ValueError:
                    pass
            elif isinstance(ts_value, datetime):
                when = ts_value
            if when is not None:
                ts_str = local_time(when)
            side = t.get("side", "")
            side_display = colorize(on, side, "green") if side == "BUY" else \
                colorize(on, side, "red") if side == "SELL" else side
            pnl_value = t.get("pnl_realized", 0.0)
            pnl = colorize(on, f"{pnl_value:+,.0f}", "green" if pnl_value >= 0 else "red")
            log(f"{ts_str} | {side_display:<4} {t.get('quantity', 0):>4} {t.get('symbol', ''):<8} @ "
                f"{t.get('price', 0.0):>8.2f} | PnL: {pnl}")
        log(RULE)
    log("")
    return out


# --- the engine -------------------------------------------------------------------------------------------------
class Portfolio:
    def __init__(self, summary, trades=()):
        self.summary = summary
        self.trades = list(trades)
        self.summary_calls = 0
        self.asked = []

    def get_summary(self):
        self.summary_calls += 1
        return self.summary

    def get_trades(self, *, limit):
        self.asked.append(limit)
        return self.trades


def summary(**over):
    base = dict(cash=950_000.0, positions=[{"symbol": "OGDC", "qty": 100, "avg_cost": 200.0},
                                           {"symbol": "HBL", "qty": 50, "avg_cost": 100.0}],
                unrealized_pnl=250.0, realized_pnl=1000.0, equity=1_001_250.0)
    base.update(over)
    return PortfolioSummary(**base)


def engine(color=False, detailed=False, verbose=False, running=True, portfolio=None, **members):
    e = TradingEngine.__new__(TradingEngine)
    e._supports_color = color
    e.config = SimpleNamespace(detailed_logs=detailed, verbose_warm_start=verbose)
    e.is_running = running
    e._local_tz = PKT
    e._today_date = date(2024, 3, 5)
    e.portfolio = portfolio or Portfolio(summary())
    for name, value in members.items():
        setattr(e, name, value)
    return e


ROWS = [{"symbol": "OGDC", "qty": 100, "avg_cost": 200.0, "current_price": 205.5, "market_value": 20550.0,
         "unrealized_pnl": 550.0},
        {"symbol": "HBL", "qty": 50, "avg_cost": 100.0, "current_price": 98.0, "market_value": 4900.0,
         "unrealized_pnl": -100.0}]

METRICS = TradeMetrics(total_return_pct=0.125, daily_return_pct=0.1, session_return_pct=0.13,
                       cumulative_return_pct=0.125, sharpe_ratio=1.2345, session_sharpe_ratio=-0.5,
                       sortino_ratio=2.0, max_drawdown_pct=1.005, volatility_pct=12.3456, win_loss_ratio=1.5,
                       exposure_pct=5.0, turnover_pct=33.333, cumulative_pnl=1250.0, sharpe_ratio_available=True,
                       session_sharpe_ratio_available=True, sortino_ratio_available=False,
                       volatility_available=True, win_loss_ratio_available=True)

RECENT = [
    {"timestamp": "2024-03-05T05:30:00Z", "symbol": "OGDC", "side": "BUY", "quantity": 100, "price": 205.5,
     "pnl_realized": 0.0},
    {"timestamp": "not a time", "symbol": "HBL", "side": "SELL", "quantity": 25, "price": 98.0,
     "pnl_realized": -50.4},
    {"timestamp": "", "symbol": "PPL", "side": "", "quantity": 5, "price": 80, "pnl_realized": 12},
    {"timestamp": "", "ts": datetime(2024, 3, 5, 11, 2, tzinfo=PKT), "symbol": "LUCKYCEMENT", "side": "HOLD"},
]


def payload(**over):
    base = {"metrics": {"metrics": METRICS, "equity": 1.0}, "equity": 1_001_250.0, "cash": 950_000,
            "positions": copy.deepcopy(ROWS), "prices": {"OGDC": 205.5}, "total_fees": 0.0, "avg_slippage_bps": 0.0}
    base.update(over)
    return base


@pytest.fixture
def printed(monkeypatch, capsys):
    """The report's lines in order: log_line's marked "LOG:", standard output's plain."""
    monkeypatch.setattr(cycle_engine, "log_line", lambda text, exc_info=False: print(f"LOG:{text}"))
    capsys.readouterr()

    def read():
        return capsys.readouterr().out.split("\n")[:-1]
    return read


def run(e, printed, *args, **kwargs):
    expected = oracle(e, copy.deepcopy(args[0]), *args[1:], **kwargs)
    before = copy.deepcopy(args[0])
    e._log_metrics(*args, **kwargs)
    got = printed()
    assert got == ("\n".join(expected).split("\n") if expected else [])
    assert args[0] == before  # the payload is read, never changed
    return got


# --- the two forms ----------------------------------------------------------------------------------------------
def test_compact_example(printed):
    e = engine()
    metrics = replace(METRICS, total_return_pct=0.125, session_return_pct=0.13, exposure_pct=5.0)
    got = run(e, printed, payload(metrics=metrics), CYCLE_END)
    assert got == ["LOG:RUN 10:15 PKT | Cash 950,000 | Equity 1,001,250 | PnL +1,250 | Session 0.13% | "
                   "Total 0.12% | Positions 2 | Exposure 5.00%"]
    assert e.portfolio.summary_calls == 2 and e.portfolio.asked == []  # the rule's read and the report's


@pytest.mark.parametrize("color", [False, True], ids=["plain", "colour"])
def test_detailed_form(printed, color):
    e = engine(color=color, detailed=True)
    got = run(e, printed, payload(total_fees=42.5, avg_slippage_bps=3.25), CYCLE_END, recent_trades=RECENT)
    assert got[:3] == [
        "LOG:Portfolio 0.13% today | Total 0.12% | Sharpe 1.23 | Session Sharpe -0.50 | Sortino - | MaxDD 1.00% | "
        "Vol 12.35% | Win/Loss 1.50 | Exposure 5.00% | Turnover 33.33%",
        "LOG:Top positions: OGDC 100 @ 205.50 (20,550) | HBL 50 @ 98.00 (4,900)",
        "LOG:Cycle fees 42.50 | Avg slippage 3.25 bps"]
    green = (lambda t: f"\033[32m{t}\033[0m") if color else (lambda t: t)
    red = (lambda t: f"\033[31m{t}\033[0m") if color else (lambda t: t)
    assert got[3:] == [
        "", "", RULE, "PORTFOLIO SUMMARY", RULE, "Cash:        950,000 PKR", "Equity:      1,001,250 PKR",
        f"Total PnL:   {green('+1,250 PKR')}", "Positions:   2 open | Total Value: 25,450 PKR", "Status:      RUN",
        RULE, "", "POSITIONS", RULE,
        "Symbol          Qty     Avg Cost        Price      Unreal PnL           Value", RULE,
        f"OGDC            100       200.00       205.50 {green('+550'):>15}          20,550",
        f"HBL              50       100.00        98.00 {red('-100'):>15}           4,900", RULE,
        "", "RECENT TRADES (since open)", RULE,
        f"10:30 PKT | {green('BUY'):<4}  100 OGDC     @   205.50 | PnL: {green('+0')}",
        f"not a time | {red('SELL'):<4}   25 HBL      @    98.00 | PnL: {red('-50')}",
        f"- |         5 PPL      @    80.00 | PnL: {green('+12')}",
        f"11:02 PKT | HOLD    0 LUCKYCEMENT @     0.00 | PnL: {green('+0')}",
        RULE, ""]


def test_detailed_form_with_nothing_held_and_no_trades(printed):
    e = engine(detailed=True, portfolio=Portfolio(summary(positions=[])))
    got = run(e, printed, payload(positions=[]), CYCLE_END, recent_trades=[])
    assert got[-6:] == ["Positions:   0 open", "Status:      RUN", RULE, "", "POSITIONS: None", ""]
    assert not any(line.startswith("LOG:Top") or line.startswith("LOG:Cycle fees") for line in got)


@pytest.mark.parametrize("warm, verbose, running, word", [
    (True, False, True, None), (True, True, True, "WARM"), (False, False, False, "STOP"), (True, True, False, "STOP"),
    (False, True, True, "RUN"),
])
@pytest.mark.parametrize("detailed", [False, True], ids=["compact", "detailed"])
def test_warm_start_and_the_status_word(printed, warm, verbose, running, word, detailed):
    e = engine(detailed=detailed, verbose=verbose, running=running)
    got = run(e, printed, payload(), CYCLE_END, warm, recent_trades=[])
    if word is None:
        assert got == [] and e.portfolio.summary_calls == 2
    elif detailed:
        assert f"Status:      {word}" in got
    else:
        assert got[0].startswith(f"LOG:{word} 10:15 PKT |")


def test_warm_start_quiet_still_reads_and_formats_the_time(printed):
    e = engine()
    e._format_local_time = lambda when: (_ for _ in ()).throw(ValueError("no zone"))
    with pytest.raises(ValueError, match="no zone"):
        e._log_metrics(payload(), CYCLE_END, True)
    assert printed() == []


# --- figures ------------------------------------------------------------------------------------------------------
@pytest.mark.parametrize("realized, unrealized, compact, detailed", [
    (0.0, 0.0, "+0", "\033[32m+0 PKR\033[0m"),
    (-0.5, 0.1, "-0", "\033[31m-0 PKR\033[0m"),
    (1_000_000, 0.5, "+1,000,000", "\033[32m+1,000,000 PKR\033[0m"),
    (-2.5, 0, "-2", "\033[31m-2 PKR\033[0m"),
    (-1234567.5, 0, "-1,234,568", "\033[31m-1,234,568 PKR\033[0m"),
], ids=["zero", "minus-0.4", "million", "tie-even", "tie-up"])
def test_the_total_profit(printed, realized, unrealized, compact, detailed):
    portfolio = Portfolio(summary(realized_pnl=realized, unrealized_pnl=unrealized))
    got = run(engine(portfolio=portfolio), printed, payload(), CYCLE_END)
    assert f"| PnL {compact} |" in got[0]
    got = run(engine(color=True, detailed=True, portfolio=portfolio), printed, payload(), CYCLE_END,
              recent_trades=[])
    assert f"Total PnL:   {detailed}" in got


@pytest.mark.parametrize("fees, slippage, line", [
    (0.0, 0.0, None), (0.0, 1.5, "Cycle fees 0.00 | Avg slippage 1.50 bps"),
    (12.345, 0, "Cycle fees 12.35 | Avg slippage 0.00 bps"), ("7", "-0.0", "Cycle fees 7.00 | Avg slippage -0.00 bps"),
    (float("nan"), 0.0, "Cycle fees nan | Avg slippage 0.00 bps"),
], ids=["none", "slippage", "fees", "texts", "nan"])
def test_the_fees_line(printed, fees, slippage, line):
    got = run(engine(detailed=True), printed, payload(total_fees=fees, avg_slippage_bps=slippage), CYCLE_END,
              recent_trades=[])
    fee_lines = [x for x in got if x.startswith("LOG:Cycle fees")]
    assert fee_lines == ([] if line is None else [f"LOG:{line}"])


def test_fees_absent_from_the_payload(printed):
    p = payload()
    del p["total_fees"], p["avg_slippage_bps"]
    got = run(engine(detailed=True), printed, p, CYCLE_END, recent_trades=[])
    assert not any(x.startswith("LOG:Cycle fees") for x in got)


def test_more_than_three_positions_and_odd_rows(printed):
    rows = [{"symbol": s, "qty": q, "avg_cost": 10.0, "current_price": 11.0, "market_value": 11.0 * q}
            for s, q in [("A", 1), ("B", 2), ("C", 3), ("D", 4)]]
    rows += [{"symbol": "", "qty": 5, "avg_cost": 1.0, "current_price": 1.0, "market_value": 5.0},
             {"symbol": "HALF", "qty": 0.5, "avg_cost": 1.0, "current_price": 2.0, "market_value": 1.0},
             {"symbol": "TEXT", "qty": "7"},
             {"symbol": "NOVALUE", "qty": 3.9, "avg_cost": 2, "current_price": 4}]
    got = run(engine(detailed=True), printed, payload(positions=rows), CYCLE_END, recent_trades=[])
    assert "LOG:Top positions: A 1 @ 11.00 (11) | B 2 @ 11.00 (22) | C 3 @ 11.00 (33)" in got
    assert "Positions:   8 open | Total Value: 116 PKR" in got
    table = got[got.index("POSITIONS") + 4:-2]
    assert [line.split()[0] for line in table] == ["A", "B", "C", "D", "TEXT", "NOVALUE"]
    assert table[-2:] == ["TEXT              7         0.00         0.00              +0               0",
                          "NOVALUE           3         2.00         4.00              +6              12"]


def test_integer_figures_and_a_huge_value(printed):
    rows = [{"symbol": "INT", "qty": 10, "avg_cost": 5, "current_price": 7, "market_value": 70},
            {"symbol": "BIG", "qty": 10 ** 20, "avg_cost": 1.0, "current_price": 1.0, "market_value": 10 ** 20}]
    got = run(engine(detailed=True), printed, payload(positions=rows), CYCLE_END, recent_trades=[])
    assert "Positions:   2 open | Total Value: 100,000,000,000,000,000,000 PKR" in got  # the sum as a float


# --- the metrics record -------------------------------------------------------------------------------------------
FLAT = {
    "empty": {},
    "sharpe-zero-no-flag": {"sharpe_ratio": 0.0},
    "sharpe-none-no-flag": {"sharpe_ratio": None},
    "flag-false": {"sharpe_ratio": 2.5, "sharpe_ratio_available": False, "sortino_ratio": 1.0},
    "flag-truthy-text": {"volatility_pct": 9.5, "volatility_available": "yes", "win_loss_ratio": 0},
    "flag-none": {"session_sharpe_ratio": 0.75, "session_sharpe_ratio_available": None},
    "returns-fall-back": {"daily_return_pct": 0.4, "total_return_pct": "1.5", "exposure_pct": 12,
                          "turnover_pct": 3.0, "max_drawdown_pct": 2.0},
    "returns-given": {"daily_return_pct": 0.4, "session_return_pct": 0.2, "total_return_pct": 1.5,
                      "cumulative_return_pct": 9.0},
    "every-ratio": {"sharpe_ratio": 1.0, "session_sharpe_ratio": 2.0, "sortino_ratio": 3.0, "volatility_pct": 4.0,
                    "win_loss_ratio": 5.0},
    "user-dict": UserDict({"sharpe_ratio": 0.5, "exposure_pct": 1.0}),
}


@pytest.mark.parametrize("name", FLAT, ids=list(FLAT))
def test_flat_metrics_maps(printed, name):
    run(engine(detailed=True), printed, payload(metrics=copy.copy(FLAT[name])), CYCLE_END, recent_trades=[])


def test_the_availability_rule_in_examples(printed):
    def portfolio_line(metrics):
        return run(engine(detailed=True), printed, payload(metrics=metrics), CYCLE_END, recent_trades=[])[0]

    assert portfolio_line({}) == ("LOG:Portfolio 0.00% today | Total 0.00% | Sharpe - | Session Sharpe - | "
                                  "Sortino - | MaxDD 0.00% | Vol - | Win/Loss - | Exposure 0.00% | Turnover 0.00%")
    assert "| Sharpe 0.00 |" in portfolio_line({"sharpe_ratio": 0.0})
    assert "| Sharpe - |" in portfolio_line({"sharpe_ratio": None})
    assert "| Sharpe - |" in portfolio_line({"sharpe_ratio": 2.5, "sharpe_ratio_available": False})


def test_a_record_as_it_is_and_no_metrics_at_all(printed):
    run(engine(detailed=True), printed, payload(metrics=METRICS), CYCLE_END, recent_trades=[])
    p = payload()
    del p["metrics"]
    got = run(engine(), printed, p, CYCLE_END)
    assert "| Session 0.00% | Total 0.00% |" in got[0]


@pytest.mark.parametrize("metrics, error", [
    ({"metrics": {"session_return_pct": 1.0}}, AttributeError),  # the nested record must offer the fields
    ({"total_return_pct": "n/a"}, ValueError),
    ({"exposure_pct": None}, TypeError),
    (None, AttributeError),
], ids=["nested-map", "text", "none-figure", "none"])
def test_metrics_that_cannot_be_read_fail_before_anything_is_printed(printed, metrics, error):
    with pytest.raises(error):
        engine(detailed=True)._log_metrics(payload(metrics=metrics), CYCLE_END, recent_trades=[])
    assert printed() == []


# --- figures from the summary and rebuilt rows --------------------------------------------------------------------
def test_equity_and_cash_from_the_summary_and_rows_rebuilt_from_it(printed):
    positions = [{"symbol": "OGDC", "qty": 100, "avg_cost": 200.0}, {"symbol": "FLAT", "qty": 0, "avg_cost": 5.0},
                 {"symbol": "SHORT", "qty": -10, "avg_cost": 5.0}, {"symbol": "HBL", "qty": 50, "avg_cost": 100}]
    e = engine(detailed=True, portfolio=Portfolio(summary(positions=positions, equity=1_030_000, cash="900000.5")))
    p = payload(positions=[], prices={"OGDC": 210})
    del p["equity"], p["cash"]
    got = run(e, printed, p, CYCLE_END, recent_trades=[])
    assert "LOG:Top positions: OGDC 100 @ 210.00 (21,000) | HBL 50 @ 100.00 (5,000)" in got
    assert "Cash:        900,000 PKR" in got and "Equity:      1,030,000 PKR" in got
    compact = run(engine(portfolio=e.portfolio), printed, p, CYCLE_END)
    assert "| Positions 2 |" in compact[0]


def test_rebuilt_rows_need_a_symbol(printed):
    e = engine(portfolio=Portfolio(summary(positions=[{"qty": 5, "avg_cost": 1.0}])))
    with pytest.raises(KeyError):
        e._log_metrics(payload(positions=None), CYCLE_END)
    assert printed() == []


def test_no_rows_and_no_summary_positions(printed):
    e = engine(portfolio=Portfolio(summary(positions=[])))
    p = payload()
    del p["positions"]
    got = run(e, printed, p, CYCLE_END)
    assert "| Positions 0 |" in got[0]


# --- the trade listing ----------------------------------------------------------------------------------------------
def test_trades_read_when_none_are_given(printed):
    trades = [{"ts": "2024-03-05T05:45:00Z", "symbol": "OGDC", "side": "BUY", "quantity": 10, "price": 200.0,
               "pnl_realized": 0.0},
              {"ts": "2024-03-04T05:45:00Z", "symbol": "OLD", "side": "BUY", "quantity": 10, "price": 200.0}]
    e = engine(detailed=True, portfolio=Portfolio(summary(), trades))
    got = run(e, printed, payload(), CYCLE_END)
    assert got[-4:] == [RULE, "10:45 PKT | BUY    10 OGDC     @   200.00 | PnL: +0", RULE, ""]
    assert e.portfolio.asked == [10000, 10000]  # the oracle's read and the report's


def test_trades_that_cannot_be_read_leave_the_section_out(printed):
    class Failing(Portfolio):
        def get_trades(self, *, limit):
            raise OSError("database is locked")

    e = engine(detailed=True, portfolio=Failing(summary()))
    e._log_metrics(payload(), CYCLE_END)
    got = printed()
    assert "LOG:Could not retrieve recent trades: database is locked" in got
    assert "RECENT TRADES (since open)" not in "\n".join(got) and got[-1] == ""


@pytest.mark.parametrize("trade, shown", [
    ({"timestamp": "2024-03-05T05:30:00Z"}, "10:30 PKT"),
    ({"timestamp": "2024-03-05T05:30:00.250+00:00"}, "10:30 PKT"),
    ({"timestamp": "2024-03-05 10:30"}, "10:30 PKT"),  # a time without a zone is exchange time
    ({"timestamp": "2024-03-05T23:30:00-05:00"}, "09:30 PKT"),
    ({"timestamp": "2024-02-30T10:00:00"}, "2024-02-30T10:00:00"),
    ({"timestamp": "20240305T103000"}, "20240305T103000"),  # not the 3.10 grammar
    ({"timestamp": 17}, "17"),
    ({"timestamp": None, "ts": None}, "-"),
    ({"timestamp": 0, "ts": "2024-03-05T06:00:00Z"}, "11:00 PKT"),
    ({"ts": datetime(2024, 3, 5, 1, 0)}, "01:00 PKT"),
    ({}, "-"),
], ids=["z", "fraction", "space-naive", "offset", "range", "basic", "number", "nones", "falsy", "naive-dt", "none"])
def test_trade_times(printed, trade, shown):
    got = run(engine(detailed=True), printed, payload(), CYCLE_END, recent_trades=[trade])
    assert got[-3].startswith(f"{shown} | ")


def test_trade_values_are_used_as_they_are(printed):
    trades = [{"side": "BUY", "quantity": 2.5, "price": 3, "pnl_realized": -0.4, "symbol": "VERYLONGSYMBOL"},
              {"side": "buy", "quantity": "12345", "price": 1e6, "pnl_realized": 10 ** 7}]
    got = run(engine(detailed=True, color=True), printed, payload(), CYCLE_END, recent_trades=trades)
    assert got[-4] == "- | \033[32mBUY\033[0m  2.5 VERYLONGSYMBOL @     3.00 | PnL: \033[31m-0\033[0m"
    assert got[-3] == "- | buy  12345          @ 1000000.00 | PnL: \033[32m+10,000,000\033[0m"


@pytest.mark.parametrize("trade, error", [
    ({"price": "12.5"}, ValueError), ({"pnl_realized": None}, TypeError), ({"symbol": None}, TypeError),
    ("not a map", AttributeError),
], ids=["price-text", "pnl-none", "symbol-none", "not-a-map"])
def test_a_failure_mid_report_leaves_the_earlier_lines(printed, trade, error):
    good = {"timestamp": "2024-03-05T05:30:00Z", "symbol": "OGDC", "side": "BUY", "quantity": 1, "price": 1.0}
    e = engine(detailed=True)
    with pytest.raises(error):
        e._log_metrics(payload(), CYCLE_END, recent_trades=[good, trade, good])
    got = printed()
    expected = "\n".join(oracle(e, payload(), CYCLE_END, recent_trades=[good])).split("\n")
    assert got == expected[:-2]  # up to the good trade's line: no rule, no final empty line


def test_a_top_positions_row_without_a_price_fails_after_the_portfolio_line(printed):
    rows = [{"symbol": "OGDC", "qty": 1, "market_value": 1.0}]
    with pytest.raises(KeyError):
        engine(detailed=True)._log_metrics(payload(positions=rows), CYCLE_END, recent_trades=[])
    got = printed()
    assert len(got) == 1 and got[0].startswith("LOG:Portfolio ")


def test_a_failing_stdout_line_stops_the_report(printed, monkeypatch):
    class Closed:
        def write(self, text):
            raise OSError("stdout closed")

    e = engine(detailed=True)
    real = sys.stdout
    lines = []
    monkeypatch.setattr(cycle_engine, "log_line", lambda text, exc_info=False: lines.append(text))
    sys.stdout = Closed()
    try:
        with pytest.raises(OSError, match="stdout closed"):
            e._log_metrics(payload(), CYCLE_END, recent_trades=[])
    finally:
        sys.stdout = real
    assert len(lines) == 2  # the portfolio and top-positions lines went first


# --- colours, times and members read through the instance ------------------------------------------------------------
def test_colour_codes_count_towards_the_widths(printed):
    on = run(engine(detailed=True, color=True), printed, payload(), CYCLE_END, recent_trades=RECENT)
    off = run(engine(detailed=True), printed, payload(), CYCLE_END, recent_trades=RECENT)
    row_on = next(x for x in on if x.startswith("HBL "))
    row_off = next(x for x in off if x.startswith("HBL "))
    assert len(row_off) == len(row_on) == 10 + 1 + 8 + 1 + 12 + 1 + 12 + 1 + 15 + 1 + 15
    # "-100" with its codes is 13 characters, padded to 15: on screen the field is 9 narrower
    assert len(row_on.replace("\033[31m", "").replace("\033[0m", "")) == len(row_off) - 9
    buy_on = next(x for x in on if x.startswith("10:30 PKT"))
    assert buy_on.startswith("10:30 PKT | \033[32mBUY\033[0m  100 ")  # wider than 4: no padding


def test_the_report_uses_the_instances_members(printed):
    e = engine(detailed=True, color=True)
    calls = []
    e._colorize = lambda text, color: calls.append((text, color)) or f"<{color}:{text}>"
    e._format_local_time = lambda when: "T"
    e._log_metrics(payload(), CYCLE_END, recent_trades=RECENT[:2])
    got = printed()
    assert "Total PnL:   <green:+1,250 PKR>" in got
    assert "T | <green:BUY>  100 OGDC     @   205.50 | PnL: <green:+0>" in got
    assert ("SELL", "red") in calls and ("-100", "red") in calls


def test_the_exchange_zone_when_the_engine_has_none(printed, monkeypatch):
    e = engine()
    e._local_tz = None
    monkeypatch.setattr(settings, "timezone", "Asia/Kathmandu")
    e._log_metrics(payload(), datetime(2024, 3, 5, 5, 15))  # a time without a zone is exchange time
    assert printed()[0].startswith("LOG:RUN 05:15 +0545 |")
    assert e._local_tz == ZoneInfo("Asia/Kathmandu")
    e._log_metrics(payload(), CYCLE_END)
    assert printed()[0].startswith("LOG:RUN 11:00 +0545 |")


def test_lone_surrogates_and_non_ascii_texts(monkeypatch):
    """Texts reach log_line as they are, lone surrogates included."""
    lines = []
    monkeypatch.setattr(cycle_engine, "log_line", lambda text, exc_info=False: lines.append(text))
    rows = [{"symbol": "ÖGDC\udc80", "qty": 3, "avg_cost": 1.0, "current_price": 2.0, "market_value": 6.0}]
    e = engine(detailed=True)
    e._log_metrics(payload(positions=rows), CYCLE_END, recent_trades=[])
    assert lines[1] == "Top positions: ÖGDC\udc80 3 @ 2.00 (6)"
    e = engine(portfolio=Portfolio(summary()))
    e._format_local_time = lambda when: "10:15 پاک\udc81"
    e._log_metrics(payload(), CYCLE_END)
    assert lines[-1].startswith("RUN 10:15 پاک\udc81 | Cash ")


def test_the_signature(printed):
    e = engine()
    e._log_metrics(payload=payload(), cycle_end=CYCLE_END, warm_start=0, recent_trades=None)
    assert printed()[0].startswith("LOG:RUN ")
    with pytest.raises(TypeError) as err:
        e._log_metrics(payload())
    assert str(err.value) == "TradingEngine._log_metrics() missing 1 required positional argument: 'cycle_end'"
