"""The backtest engine's run end to end through Trader.run_backtest on a real history database: the
result, the hold benchmark, the portfolio's trades, minute fills of brackets, gap exits, sizing,
charges, immediate fills, progress, and the errors of the bar loading."""

from datetime import date

import pandas as pd
import pytest

from qorvex.strategy import Strategy
from qorvex.trader import Trader
from qorvex.trader_core import BacktestConfig, BacktestEngine
from qorvex.trader_core.backtesting.hold_benchmark import compute_hold_benchmark
from qorvex.trader_core.data.sources import get_historical_data
from qorvex.trader_core.portfolio.fees import calc_cdc_transaction_fee
from sim.history import sample_rows
from support.backtest_engines import kept_backtest_engines

RESULT_KEYS = ["bot_id", "symbols", "start", "end", "interval", "initial_cash", "final_equity", "total_return_pct",
               "sharpe_ratio", "sortino_ratio", "max_drawdown_pct", "volatility_pct", "cagr_pct", "trades_count",
               "trades", "fee_summary", "equity_curve", "hold_benchmark", "inbar_fill_resolution"]
TRADE_KEYS = ["ts", "symbol", "side", "quantity", "price", "commission", "cdc_fee", "cgt", "kind"]
FEE_KEYS = ["total_commission", "total_cdc_transaction_fees", "total_cgt", "total_cdc_custody_fees", "total_fees"]


class Crossover(Strategy):
    """Buys when the close rises above the mean of the last five closes, sells when it falls below."""

    def on_data(self, data):
        for symbol, bars in data.items():
            if len(bars) < 5:
                continue
            close, mean = bars["close"].iloc[-1], bars["close"].iloc[-5:].mean()
            if close > mean * 1.001:
                self.buy(symbol, 0)
            elif close < mean * 0.999:
                self.sell(symbol, 0)


class BuyFirst(Strategy):
    """Buys `quantity` shares of each symbol on its first bar."""

    quantity = 100

    def on_data(self, data):
        for symbol, bars in data.items():
            if len(bars) == 1:
                self.buy(symbol, self.quantity)


@pytest.fixture(autouse=True)
def engines(monkeypatch):
    yield from kept_backtest_engines(monkeypatch)


@pytest.fixture
def sample(history_db):
    history_db.write(sample_rows(["OGDC", "HBL"], date(2026, 1, 5), days=12, seed=11))
    return history_db


def minute_rows(symbol, day, bars):
    """Minute rows of one day from (hh:mm, open, high, low, close) tuples, volume 1000 each."""
    return [(symbol, f"{day}T{hm}:00+05:00", o, h, l, c, 1000) for hm, o, h, l, c in bars]


def backtest(strategy, symbols=("OGDC",), **kwargs):
    kwargs.setdefault("api_token", "t")
    trader = Trader(strategy, list(symbols))
    return trader, trader.run_backtest(**kwargs)


# --- end to end -----------------------------------------------------------------------------------------------------
@pytest.mark.parametrize("strategy", ["sma_momentum", Crossover])
@pytest.mark.parametrize("inbar", [False, True])
def test_a_backtest_over_local_history(sample, strategy, inbar):
    trader, result = backtest(strategy, ["OGDC", "HBL"], start="2026-01-05", end="2026-01-16", interval="15m",
                              inbar_fill_resolution=inbar, stop_loss_pct=1.0, take_profit_pct=1.0,
                              position_notional=200000.0)
    assert list(result) == RESULT_KEYS
    assert (result["symbols"], result["start"], result["end"], result["interval"]) == (
        ["OGDC", "HBL"], "2026-01-05", "2026-01-16", "15m")
    assert result["inbar_fill_resolution"] is inbar and result["initial_cash"] == 1000000.0
    assert result["trades_count"] == len(result["trades"]) > 0
    assert all(list(t) == TRADE_KEYS for t in result["trades"])
    assert {t["kind"] for t in result["trades"]} <= {"MARKET", "LIMIT", "SL", "TP", "GAP_EXIT", "IMMEDIATE"}
    assert list(result["fee_summary"]) == FEE_KEYS
    curve = result["equity_curve"]
    assert all(list(p) == ["ts", "equity", "cash", "positions_value"] for p in curve)
    assert curve[-1]["equity"] == result["final_equity"] and curve[-1]["positions_value"] == 0.0

    # The benchmark is the hold benchmark of the same tables, symbols, period, cash and record.
    engine = trader._backtest_engine
    tables = get_historical_data(["OGDC", "HBL"], "2026-01-05", "2026-01-16", "15m")
    assert result["hold_benchmark"] == compute_hold_benchmark(tables, ["OGDC", "HBL"], "2026-01-05", "2026-01-16",
                                                              engine.config.initial_cash, engine.config)

    # Every fill is a trade of the engine's portfolio; the run leaves it flat.
    recorded = engine.portfolio.get_trades(None)
    assert [(t["symbol"], t["side"], t["quantity"], t["price"]) for t in recorded] == [
        (t["symbol"], t["side"], t["quantity"], t["price"]) for t in result["trades"]]
    assert engine.portfolio.get_summary().positions == []
    assert round(engine.portfolio.get_summary().cash, 2) == result["final_equity"]


def test_minute_fills_carry_the_minutes_time(sample):
    common = dict(start="2026-01-05", end="2026-01-16", interval="1h", stop_loss_pct=0.5, take_profit_pct=0.5)
    _, outer = backtest(Crossover, **common)
    _, inner = backtest(Crossover, inbar_fill_resolution=True, **common)
    legs = lambda result: [t["kind"] for t in result["trades"] if t["kind"] in ("SL", "TP")]  # noqa: E731
    assert legs(outer) and legs(inner)
    # Minute fills carry the minute's time, outer-bar fills the bar's own.
    exits = lambda result: [t["ts"] for t in result["trades"] if t["kind"] in ("SL", "TP")]  # noqa: E731
    assert all(ts.endswith(":00:00+05:00") for ts in exits(outer))
    assert not all(ts.endswith(":00:00+05:00") for ts in exits(inner))


# --- brackets, minute order and the outer bar -------------------------------------------------------------------------
BRACKET_DAYS = [
    ("2026-01-05", [("09:30", 100.0, 100.0, 100.0, 100.0)]),
    ("2026-01-06", [("09:30", 100.0, 100.0, 100.0, 100.0)]),
    # The target (102) is reached in the first minute, the stop (98) in the second.
    ("2026-01-07", [("09:30", 100.0, 103.0, 100.0, 102.5), ("09:31", 102.5, 102.5, 97.0, 97.0)]),
]


@pytest.fixture
def bracket_day(history_db):
    history_db.write(row for day, bars in BRACKET_DAYS for row in minute_rows("OGDC", day, bars))
    return history_db


@pytest.mark.parametrize("inbar, leg, price, ts", [
    (True, "TP", 102.0, "2026-01-07T09:30:00+05:00"),
    (False, "SL", 98.0, "2026-01-07T00:00:00+05:00"),
])
def test_a_bar_touching_both_legs(bracket_day, inbar, leg, price, ts):
    _, result = backtest(BuyFirst, start="2026-01-05", end="2026-01-07", interval="1d", slippage_pct=0.0,
                         stop_loss_pct=2.0, take_profit_pct=2.0, inbar_fill_resolution=inbar)
    entry, exit_ = result["trades"]
    assert (entry["side"], entry["kind"], entry["quantity"], entry["price"], entry["ts"]) == (
        "BUY", "MARKET", 100, 100.0, "2026-01-06T00:00:00+05:00")
    assert (exit_["side"], exit_["kind"], exit_["quantity"], exit_["ts"]) == ("SELL", leg, 100, ts)
    assert exit_["price"] == pytest.approx(price)


def test_open_to_close_direction_on_the_outer_bar(bracket_day):
    _, result = backtest(BuyFirst, start="2026-01-05", end="2026-01-07", interval="1d", slippage_pct=0.0,
                         stop_loss_pct=2.0, take_profit_pct=2.0, same_minute_conflict="OPEN_TO_CLOSE_DIRECTION")
    assert result["trades"][-1]["kind"] == "SL"  # the day closes below its open


def test_a_limit_entry_fills_in_the_minute_that_reaches_it(history_db):
    history_db.write(minute_rows("OGDC", "2026-01-05", [("09:30", 100.0, 100.0, 100.0, 100.0)])
                     + minute_rows("OGDC", "2026-01-06", [("09:30", 100.5, 101.0, 99.5, 100.0),
                                                          ("09:31", 100.0, 100.0, 98.0, 98.5)]))
    _, result = backtest(BuyFirst, start="2026-01-05", end="2026-01-06", interval="1d", inbar_fill_resolution=True,
                         entry_order_kind="BUY_LIMIT", entry_limit_offset_pct=1.0, liquidate_at_end=False)
    (entry,) = result["trades"]
    assert (entry["kind"], entry["quantity"], entry["price"], entry["ts"]) == (
        "LIMIT", 100, 99.0, "2026-01-06T09:31:00+05:00")


# --- gaps -------------------------------------------------------------------------------------------------------------
def test_a_gap_range_forces_an_exit_at_the_last_close_before_it(history_db):
    days = ["2026-01-05", "2026-01-06", "2026-01-07", "2026-01-12", "2026-01-13"]
    history_db.write(row for i, day in enumerate(days)
                     for row in minute_rows("OGDC", day, [("09:30", 100.0 + i, 101.0 + i, 99.0 + i, 100.5 + i)]))
    _, result = backtest(BuyFirst, start="2026-01-05", end="2026-01-13", interval="1d", slippage_pct=0.0,
                         gap_ranges=[(date(2026, 1, 8), date(2026, 1, 11))])
    assert [(t["side"], t["kind"], t["price"], t["ts"][:10]) for t in result["trades"]] == [
        ("BUY", "MARKET", 101.0, "2026-01-06"), ("SELL", "GAP_EXIT", 102.5, "2026-01-07")]


def test_a_gap_restarts_a_built_ins_history(history_db):
    # Falling to bar 25, rising after: sma_momentum (22 bars of history) buys at bar 31 of the whole series;
    # after a gap between bars 9 and 10 its stretch starts at bar 10, and its buy falls inside the warm-up.
    days = pd.bdate_range("2026-01-05", periods=40)
    closes = [100.0 + abs(i - 25) for i in range(len(days))]
    history_db.write(row for day, c in zip(days, closes)
                     for row in minute_rows("OGDC", day.strftime("%Y-%m-%d"), [("09:30", c, c + 1, c - 1, c)]))
    common = dict(start="2026-01-05", end="2026-02-27", interval="1d", slippage_pct=0.0)
    _, plain = backtest("sma_momentum", **common)
    assert [(t["side"], t["kind"], t["ts"][:10]) for t in plain["trades"]] == [
        ("BUY", "MARKET", days[32].strftime("%Y-%m-%d")), ("SELL", "MARKET", "2026-02-27")]
    _, gapped = backtest("sma_momentum", gap_ranges=[(date(2026, 1, 17), date(2026, 1, 18))], **common)
    assert gapped["trades"] == []


# --- sizing and charges -----------------------------------------------------------------------------------------------
@pytest.fixture
def two_days(history_db):
    history_db.write(minute_rows("OGDC", "2026-01-05", [("09:30", 99.0, 99.0, 99.0, 99.0)])
                     + minute_rows("OGDC", "2026-01-06", [("09:30", 99.0, 99.0, 99.0, 99.0)])
                     + minute_rows("OGDC", "2026-02-02", [("09:30", 110.0, 110.0, 110.0, 110.0)]))
    return history_db


class SizedBuy(BuyFirst):
    quantity = 0  # sized by the engine


@pytest.mark.parametrize("settings, quantity", [
    ({"position_notional": 10000.0}, 101),
    ({"position_notional": 10000.0, "min_lot": 30}, 90),
    ({"capital_allocation": 0.5, "initial_cash": 20000.0}, 101),
    ({"position_notional": 10000.0, "max_position_pct": 50.0, "initial_cash": 10000.0}, 50),
    ({"position_notional": 10000.0, "initial_cash": 5000.0}, 50),
])
def test_sizing(two_days, settings, quantity):
    _, result = backtest(SizedBuy, start="2026-01-05", end="2026-01-06", interval="1d", slippage_pct=0.0,
                         **settings)
    assert result["trades"][0]["quantity"] == quantity


@pytest.mark.parametrize("given, quantity", [(0, 101), (-5, 101), (None, 101), ("many", 101), (7.0, 7), ("12", 12)])
def test_a_user_orders_quantity_above_0_is_kept_else_sized(two_days, given, quantity):
    class Given(BuyFirst):
        pass

    Given.quantity = given
    _, result = backtest(Given, start="2026-01-05", end="2026-01-06", interval="1d", slippage_pct=0.0,
                         position_notional=10000.0)
    assert result["trades"][0]["quantity"] == quantity


def test_detailed_charges_match_the_hold_benchmarks(two_days):
    trader, result = backtest(BuyFirst, start="2026-01-05", end="2026-02-02", interval="1d", slippage_pct=0.0,
                              enable_detailed_fees=True)
    buy, sell = result["trades"]
    assert buy["cdc_fee"] == sell["cdc_fee"] == 5.0  # the floor once per order
    assert buy["commission"] == pytest.approx(9900.0 * 0.0015, rel=1e-6) and buy["cgt"] == 0.0
    assert sell["cgt"] == pytest.approx(1100.0 * 0.15)
    fees = result["fee_summary"]
    assert fees["total_cdc_custody_fees"] > 0
    assert fees["total_fees"] == round(fees["total_commission"] + fees["total_cdc_transaction_fees"]
                                       + fees["total_cgt"] + fees["total_cdc_custody_fees"], 2)


def test_a_sell_with_allow_short_opens_a_short_and_a_buy_covers_it(two_days):
    class ShortThenCover(Strategy):
        def on_data(self, data):
            bars = data["OGDC"]
            (self.sell if len(bars) == 1 else self.buy)("OGDC", 10)

    _, result = backtest(ShortThenCover, start="2026-01-05", end="2026-02-02", interval="1d", slippage_pct=0.0,
                         allow_short=True)
    assert [(t["side"], t["quantity"], t["price"]) for t in result["trades"]] == [("SELL", 10, 99.0),
                                                                                   ("BUY", 10, 110.0)]
    # Without allow_short the sale from flat places nothing; the later buy opens a long.
    _, refused = backtest(ShortThenCover, start="2026-01-05", end="2026-02-02", interval="1d", slippage_pct=0.0)
    assert [(t["side"], t["price"]) for t in refused["trades"]] == [("BUY", 110.0), ("SELL", 110.0)]


# --- immediate fills ---------------------------------------------------------------------------------------------------
def test_execute_immediate_inside_and_outside_a_run(two_days):
    answers = []

    class Immediate(Strategy):
        def on_data(self, data):
            if len(data["OGDC"]) == 1:
                answers.append(self.engine.execute_immediate("ogdc", "BUY", 5))
                answers.append(self.engine.execute_immediate("OGDC", "BUY", 10 ** 9, price=99.0))

    trader, result = backtest(Immediate, start="2026-01-05", end="2026-01-06", interval="1d")
    done, refused = answers
    assert list(done) == ["success", "trade", "execution_price", "quantity", "commission", "slippage_bps"]
    assert done["success"] is True and done["execution_price"] == 99.0 and done["quantity"] == 5
    assert done["trade"]["kind"] == "IMMEDIATE" and result["trades"][0] == done["trade"]
    assert refused["success"] is False and refused["error"].startswith("Insufficient cash")
    outside = trader._backtest_engine.execute_immediate("OGDC", "BUY", 5)
    assert outside["success"] is False and outside["error"] == "No backtest is running"


# --- progress, periods and errors --------------------------------------------------------------------------------------
def test_progress_reports(sample):
    seen = []
    backtest("sma_momentum", start="2026-01-05", end="2026-01-09", interval="1h",
             progress_callback=lambda percent, text: seen.append((percent, text)))
    assert seen[0] == (0, "Loading bars") and seen[-1] == (100, "Done")
    assert [p for p, _ in seen[1:-1]] == list(range(10, 100, 10))
    assert all(text.startswith("Bar ") for _, text in seen[1:-1])


def test_daily_bars_equal_their_minute_rows(sample):
    trader, result = backtest(BuyFirst, ["HBL"], start="2026-01-05", end="2026-01-09", interval="1d",
                              slippage_pct=0.0, liquidate_at_end=False)
    minutes = get_historical_data(["HBL"], "2026-01-05", "2026-01-09", "1m")["HBL"]
    day = minutes[minutes["datetime"].str.startswith("2026-01-06")]
    assert result["trades"][0]["price"] == day["open"].iloc[0]
    last_day = minutes[minutes["datetime"].str.startswith("2026-01-09")]
    assert result["equity_curve"][-1]["positions_value"] == round(100 * last_day["close"].iloc[-1], 2)
    assert [p["ts"][:10] for p in result["equity_curve"]] == ["2026-01-05", "2026-01-06", "2026-01-07",
                                                              "2026-01-08", "2026-01-09"]


def test_a_market_data_backtest_needs_a_start():
    engine = BacktestEngine(symbols=["OGDC"], strategy=None, config=BacktestConfig())
    with pytest.raises(ValueError, match="^start is required for a market-data backtest$"):
        engine.run()
    with pytest.raises(RuntimeError, match="has run already"):
        engine.run(start="2026-01-05")


CSV = "when,o,h,l,c,v\n2026-01-06,11,12,10,11.5,100\n2026-01-05,10,11,9,10.5,100\n2026-01-07,12,13,11,12.5,100\n"


def test_a_csv_backtest_renames_sorts_and_cuts_to_the_period(tmp_path):
    path = tmp_path / "bars.csv"
    path.write_text(CSV.replace(",", ";"), encoding="latin-1")
    mapping = {"when": "datetime", "o": "open", "h": "high", "l": "low", "c": "close", "v": "volume"}
    _, result = backtest(BuyFirst, start="2026-01-06", end="2026-01-07", csv_path=str(path),
                         csv_column_mapping=mapping, csv_delimiter=";", csv_encoding="latin-1", slippage_pct=0.0)
    assert [p["ts"] for p in result["equity_curve"]] == ["2026-01-06T00:00:00+05:00", "2026-01-07T00:00:00+05:00"]
    assert result["trades"][0]["price"] == 12.0
    _, whole = backtest(BuyFirst, csv_path=str(path), csv_column_mapping=mapping, csv_delimiter=";",
                        csv_encoding="latin-1")
    assert (whole["start"], whole["end"], len(whole["equity_curve"])) == ("2026-01-05", "2026-01-07", 3)


def test_a_csv_with_a_symbol_column_serves_several_symbols(tmp_path):
    path = tmp_path / "bars.csv"
    path.write_text("symbol,datetime,open,high,low,close,volume\n"
                    "ogdc,2026-01-05,10,11,9,10,1\nHBL,2026-01-05,20,21,19,20,1\n"
                    "OGDC,2026-01-06,11,12,10,11,1\nHBL,2026-01-06,21,22,20,21,1\nPSO,2026-01-06,1,1,1,1,1\n")
    _, result = backtest(BuyFirst, ["OGDC", "HBL"], csv_path=str(path), slippage_pct=0.0)
    assert [(t["symbol"], t["price"]) for t in result["trades"][:2]] == [("OGDC", 11.0), ("HBL", 21.0)]
    assert result["hold_benchmark"]["symbols_used"] == ["OGDC", "HBL"]


@pytest.mark.parametrize("text, message", [
    ("datetime,open,high,low,close\n2026-01-05,1,1,1,1\n", "has no symbol column, so it serves one symbol only"),
    ("datetime,open,high,close\n2026-01-05,1,1,1\n", "lacks the columns: low"),
])
def test_csv_errors(tmp_path, text, message):
    path = tmp_path / "bars.csv"
    path.write_text(text)
    symbols = ["OGDC", "HBL"] if "symbol" in message else ["OGDC"]
    with pytest.raises(ValueError, match=message):
        backtest(BuyFirst, symbols, csv_path=str(path))
