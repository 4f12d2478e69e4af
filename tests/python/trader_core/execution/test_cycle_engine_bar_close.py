"""The strategy on the live stream's bars: the bar-close handler (_on_websocket_bar_close), the strategy run
with its orders filled at once (_execute_strategy_for_symbol, the sizing of orders without a quantity) and the
evaluation on seeded bars (_evaluate_strategy_with_seeded_data).

Engines are built by their constructor (support/paper_engine.py) on the portfolio stand-in's SQLite file, with
a real TickStreamSource as their data service: seeded through seed_historical_bars, and end to end started
against the fake backend."""

import asyncio
import logging
import math
import sys
import traceback
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

import pandas as pd
import pytest

from qorvex.data.bar_builder import AggregatedBar
from qorvex.data.tick_stream_source import TickStreamSource
from qorvex.trader_core.execution import cycle_engine
from qorvex.trader_core.strategies.base import BaseStrategy
from qorvex.trader_core.strategies.momentum import SMAMomentumStrategy
from support.fake_backend import market_ticks
from support.paper_engine import paper_engine
from support.waits import epoch_ms, until

UTC = timezone.utc
PKT = ZoneInfo("Asia/Karachi")
SYMBOL = "ABC"
PRICE = 123.45  # the stream's latest price and, unless a case says otherwise, the last close
BAR_START = datetime(2025, 3, 4, 10, 15)
RULE = "=" * 70
SOURCE_LOGGER = "qorvex.data.tick_stream_source"


class Lines:
    """The module's log_line, recording each line and, with exc_info, the trace of the failure being handled."""

    def __init__(self):
        self.lines = []
        self.traces = []

    def __call__(self, text, exc_info=False):
        self.lines.append(text)
        self.traces.append(traceback.format_exc() if exc_info and sys.exc_info()[0] is not None else None)

    def fills(self):
        return [line for line in self.lines if line.startswith("✅ [")]


@pytest.fixture
def lines(monkeypatch):
    recorder = Lines()
    monkeypatch.setattr(cycle_engine, "log_line", recorder)
    return recorder


def bar_records(closes, start=datetime(2025, 3, 3, 9, 30, tzinfo=UTC), minutes=15):
    return [{"timestamp": start + timedelta(minutes=minutes * i), "open": c, "high": c, "low": c, "close": c,
             "volume": 100} for i, c in enumerate(closes)]


def seeded_source(history=None, prices=None, **kw):
    """A TickStreamSource seeded with {symbol: closes}, its latest prices set as ticks would set them."""
    kw.setdefault("websocket_url", "ws://127.0.0.1:9/ws/market")
    src = TickStreamSource(list(history or [SYMBOL]), **kw)
    for symbol, closes in (history or {}).items():
        src.seed_historical_bars(symbol, bar_records(closes))
    src._latest_prices.update(prices if prices is not None else {SYMBOL: PRICE})
    return src


@pytest.fixture
def build(tmp_path, monkeypatch, lines):
    """build(strategy, src=None, symbols=("ABC",), **paper_engine keywords): an engine on `src` (a seeded source
    with the latest price of ABC by default), made in a scratch working directory; the lines of its
    construction are dropped."""
    monkeypatch.chdir(tmp_path)

    def make(strategy, src=None, symbols=(SYMBOL,), **keywords):
        e = paper_engine(tmp_path, src if src is not None else seeded_source(), **keywords)
        e.strategy = strategy
        e.symbols = list(symbols)
        lines.lines.clear()
        lines.traces.clear()
        return e
    return make


def spy(e):
    """Records the keywords of each execute_order call on the instance; the real execution runs."""
    calls = []
    real = e.execute_order

    def execute_order(**keywords):
        calls.append(keywords)
        return real(**keywords)
    e.execute_order = execute_order
    return calls


def trades(e):
    return [(t["side"], t["quantity"], t["symbol"], t["ts"]) for t in e.portfolio.get_trades(limit=None)]


def table(closes):
    return pd.DataFrame({"timestamp": pd.date_range("2025-03-04 09:30", periods=len(closes), freq="15min"),
                         "open": closes, "high": closes, "low": closes, "close": closes,
                         "volume": [100] * len(closes)})


class Orders:
    """A strategy returning `orders` (a list, None or an error to raise) once, recording the calls it gets."""

    name = "orders"

    def __init__(self, orders=(), raises=None):
        self.orders = list(orders) if isinstance(orders, (list, tuple)) else orders
        self.raises = raises
        self.calls = []

    def on_data(self, data):
        self.calls.append(("on_data", {k: len(v) for k, v in data.items()}))

    def get_orders(self):
        self.calls.append("get_orders")
        if self.raises:
            raise self.raises
        return self.orders

    def clear_orders(self):
        self.calls.append("clear_orders")


# --- the bar line ------------------------------------------------------------------------------------------------
EXAMPLE = ("📊 Bar closed: ABC @ 2025-03-04 10:15:00 UTC | OHLC: 101.50/102.25/101.00/102.00 | V:12,500 | "
           "Total bars: 37 | Source: WebSocket (aggregated from ticks)")


def test_the_bar_line_and_the_run_on_the_whole_history(build, lines):
    strategy = Orders()
    e = build(strategy, seeded_source({SYMBOL: [100.0] * 37}))
    e._on_websocket_bar_close(AggregatedBar(SYMBOL, BAR_START, 101.5, 102.25, 101.0, 102.0, 12500))
    assert lines.lines == [EXAMPLE]
    assert strategy.calls == [("on_data", {SYMBOL: 37}), "get_orders"]  # no orders: no clear_orders


@pytest.mark.parametrize("start, shown, volume, volume_text", [
    (datetime(2025, 3, 4, 15, 15, tzinfo=PKT), "2025-03-04 15:15:00 UTC", 1234567, "1,234,567"),  # not converted
    (datetime(2025, 3, 4, 5, 0, 7, tzinfo=UTC), "2025-03-04 05:00:07 UTC", 0, "0"),
])
def test_the_bar_time_in_its_own_zone(build, lines, start, shown, volume, volume_text):
    e = build(Orders(), seeded_source({SYMBOL: [100.0]}))
    e._on_websocket_bar_close(AggregatedBar(SYMBOL, start, 1.005, 2.0, 0.0, 1e6, volume))
    assert lines.lines == [f"📊 Bar closed: ABC @ {shown} | OHLC: 1.00/2.00/0.00/1000000.00 | V:{volume_text} | "
                           "Total bars: 1 | Source: WebSocket (aggregated from ticks)"]


def test_an_empty_history_prints_two_lines_and_runs_no_strategy(build, lines):
    strategy = Orders([{"symbol": SYMBOL, "side": "BUY"}])
    e = build(strategy, seeded_source({}, prices={}))
    e._on_websocket_bar_close(AggregatedBar(SYMBOL, BAR_START, 101.5, 102.25, 101.0, 102.0, 12500))
    assert lines.lines == [EXAMPLE.replace("Total bars: 37", "Total bars: 0"),
                           "⚠️  ABC: No bar history available yet (first bar)"]
    assert strategy.calls == []


def test_a_failure_in_the_handler_is_one_line_with_its_trace(build, lines):
    class Broken:
        def get_bar_history(self, symbol):
            raise RuntimeError(f"no history for {symbol}")

    e = build(Orders())
    e.service = Broken()
    assert e._on_websocket_bar_close(AggregatedBar(SYMBOL, BAR_START, 1.0, 1.0, 1.0, 1.0, 1)) is None
    bad_field = AggregatedBar(SYMBOL, BAR_START, "x", 1.0, 1.0, 1.0, 1)  # ".2f" of a text
    e.service = seeded_source({SYMBOL: [1.0]})
    e._on_websocket_bar_close(bad_field)
    assert lines.lines == ["❌ Error handling bar close for ABC: no history for ABC",
                           "❌ Error handling bar close for ABC: Unknown format code 'f' for object of type 'str'"]
    assert "in get_bar_history" in lines.traces[0] and "RuntimeError: no history for ABC" in lines.traces[0]
    assert lines.traces[1].rstrip().endswith("ValueError: Unknown format code 'f' for object of type 'str'")


def test_interruptions_pass_the_guards(build, lines):
    e = build(Orders(raises=KeyboardInterrupt()), seeded_source({SYMBOL: [1.0]}))
    with pytest.raises(KeyboardInterrupt):
        e._on_websocket_bar_close(AggregatedBar(SYMBOL, BAR_START, 1.0, 1.0, 1.0, 1.0, 1))


# --- a built-in strategy on a seeded history ----------------------------------------------------------------------
def test_a_built_in_strategy_trades_the_sized_quantity_at_the_bar_start(build, lines):
    strategy = SMAMomentumStrategy(ma_period=3)
    e = build(strategy, seeded_source({SYMBOL: [100.0] * 10 + [PRICE]}))
    start = datetime(2025, 3, 4, 10, 15, tzinfo=UTC)
    e._on_websocket_bar_close(AggregatedBar(SYMBOL, start, PRICE, PRICE, PRICE, PRICE, 500))
    # 100000.0 over the last close 123.45: 810 shares, filled at the ask of the stream's price
    assert trades(e) == [("BUY", 810, SYMBOL, start.isoformat())]
    assert lines.fills() == ["✅ [strategy_bar_close] BUY 810 ABC @ 123.51 | Commission: 150.06 | Slippage: 0.0 bps"]
    assert strategy.get_orders() == []  # cleared


# --- sizing of orders without a quantity --------------------------------------------------------------------------
NAN = math.nan
SIZING = {
    # order, last close, holding, config -> fills (side, quantity)
    "buy-sized": ({"side": "BUY"}, PRICE, None, {}, [("BUY", 810)]),
    "buy-none": ({"side": "BUY", "quantity": None}, PRICE, None, {}, [("BUY", 810)]),
    "buy-lots": ({"side": "buy"}, PRICE, None, {"min_lot": 100}, [("BUY", 800)]),
    "buy-zero": ({"side": "BUY", "quantity": 0}, PRICE, None, {}, [("BUY", 810)]),
    "buy-negative": ({"side": "BUY", "quantity": -4}, PRICE, None, {}, [("BUY", 810)]),
    "buy-nan": ({"side": "BUY", "quantity": NAN}, PRICE, None, {}, [("BUY", 810)]),
    "quantity-kept": ({"side": "BUY", "quantity": 5}, PRICE, None, {}, [("BUY", 5)]),
    "allocation": ({"side": "BUY"}, 50.0, None, {"capital_allocation": 0.01}, [("BUY", 200)]),
    "sale-capped": ({"side": "SELL"}, PRICE, 300, {}, [("SELL", 300)]),
    "sale-sized": ({"side": "SELL"}, PRICE, 2000, {}, [("SELL", 810)]),
    "sale-kept": ({"side": "SELL", "quantity": 7}, PRICE, 300, {}, [("SELL", 7)]),
    "sale-flat": ({"side": "SELL"}, PRICE, None, {}, []),
    "sale-short": ({"side": "SELL"}, PRICE, None, {"allow_short": True}, [("SELL", 810)]),
    "close-zero": ({"side": "BUY"}, 0.0, None, {}, []),
    "close-nan": ({"side": "BUY"}, NAN, None, {}, []),
    "close-negative": ({"side": "SELL"}, -1.0, 300, {}, []),
}


@pytest.mark.parametrize("order, close, held, config, fills", SIZING.values(), ids=SIZING)
def test_sizing(build, lines, order, close, held, config, fills):
    positions = {SYMBOL: (held, 100.0)} if held else None
    e = build(Orders([dict(order, symbol=SYMBOL)]), positions=positions, **config)
    before = len(trades(e))
    e._execute_strategy_for_symbol(SYMBOL, table([100.0, close]), BAR_START)
    assert [(side, qty) for side, qty, _, _ in trades(e)[before:]] == fills
    assert len(lines.fills()) == len(fills) and len(lines.lines) == len(fills)  # a skipped order prints nothing
    assert e.strategy.calls[-1] == "clear_orders"


@pytest.mark.parametrize("df", [
    pd.DataFrame({"price": [100.0, PRICE]}),  # `price` stands for `close`
    pd.DataFrame({"close": [100, 123]}),  # whole numbers
])
def test_the_last_close_of_other_tables(build, lines, df):
    e = build(Orders([{"symbol": SYMBOL, "side": "BUY"}]))
    e._execute_strategy_for_symbol(SYMBOL, df, BAR_START)
    assert [qty for _, qty, _, _ in trades(e)] == [100000 // df.iloc[-1, 0]]


@pytest.mark.parametrize("df", [pd.DataFrame({"open": [PRICE]}), table([])], ids=["no-close", "no-rows"])
def test_without_a_last_close_the_order_is_skipped(build, lines, df):
    e = build(Orders([{"symbol": SYMBOL, "side": "BUY"}, {"symbol": SYMBOL, "side": "BUY",
                                                                         "quantity": 3}]))
    e._execute_strategy_for_symbol(SYMBOL, df, BAR_START)
    assert [qty for _, qty, _, _ in trades(e)] == [3] and len(lines.lines) == 1


def test_every_order_is_sized_at_the_last_close(build, lines):
    e = build(Orders([{"symbol": SYMBOL, "side": "BUY"}] * 2))
    sizes = []
    real = e._position_size_for
    e._position_size_for = lambda price: sizes.append(price) or real(price)
    e._execute_strategy_for_symbol(SYMBOL, table([1.0, 2.0, 250.0]), BAR_START)
    assert sizes == [250.0, 250.0] and [qty for _, qty, _, _ in trades(e)] == [400, 400]


# --- the strategy run's branches ----------------------------------------------------------------------------------
class NoOnData:
    name = "plain"

    def __init__(self, orders):
        self.orders = orders
        self.cleared = 0

    def get_orders(self):
        return self.orders

    def clear_orders(self):
        self.cleared += 1


def with_symbols(value):
    def make(orders):
        s = NoOnData(orders)
        s.symbols = value
        return s
    return make


OTHER = "XYZ"
SENT = dict(execution_timestamp=BAR_START, source="strategy_bar_close")
BRANCHES = {
    # strategy factory, orders -> execute_order calls (symbol, side, quantity), fills, clear_orders calls
    "no-on-data": (NoOnData, [{"symbol": SYMBOL, "side": "BUY", "quantity": 2}], [(SYMBOL, "BUY", 2)], 1, 1),
    "none": (NoOnData, None, [], 0, 0),
    "empty": (NoOnData, [], [], 0, 0),
    "lower-case": (NoOnData, [{"symbol": "abc", "side": "BUY", "quantity": 2}], [(SYMBOL, "BUY", 2)], 1, 1),
    "other-with-symbols": (with_symbols([SYMBOL]), [{"symbol": OTHER, "side": "BUY", "quantity": 2}], [], 0, 1),
    "other-with-empty-symbols": (with_symbols([]), [{"symbol": OTHER, "side": "BUY", "quantity": 2}], [], 0, 1),
    "other-with-none-symbols": (with_symbols(None), [{"symbol": OTHER, "side": "BUY", "quantity": 2}], [], 0, 1),
    "other-without-symbols": (NoOnData, [{"symbol": "xyz", "side": "BUY", "quantity": 2}], [(OTHER, "BUY", 2)], 1,
                              1),
    "no-symbol-with-symbols": (with_symbols([SYMBOL]), [{"side": "BUY", "quantity": 2}], [], 0, 1),
    "no-symbol": (NoOnData, [{"side": "BUY", "quantity": 2}], [("", "BUY", 2)], 0, 1),  # refused: no price
    "no-side": (NoOnData, [{"symbol": SYMBOL, "quantity": 2}], [(SYMBOL, "BUY", 2)], 1, 1),
    "no-quantity": (NoOnData, [{"symbol": SYMBOL, "side": "SELL"}, {"symbol": SYMBOL}], [(SYMBOL, "BUY", 810)], 1,
                    1),  # the flat sale is skipped before the execution
    "refused": (NoOnData, [{"symbol": SYMBOL, "side": "HOLD"}, {"symbol": SYMBOL, "side": "SELL", "quantity": 5}],
                [(SYMBOL, "HOLD", 0), (SYMBOL, "SELL", 5)], 0, 1),
}


@pytest.mark.parametrize("make, orders, sent, fills, cleared", BRANCHES.values(), ids=BRANCHES)
def test_branches(build, lines, make, orders, sent, fills, cleared):
    strategy = make(orders)
    e = build(strategy, seeded_source(prices={SYMBOL: PRICE, OTHER: 10.0}))
    calls = spy(e)
    e._execute_strategy_for_symbol(SYMBOL, table([100.0, PRICE]), BAR_START)
    assert [(c["symbol"], c["side"], c["quantity"]) for c in calls] == sent
    assert all({k: c[k] for k in SENT} == SENT for c in calls)
    assert len(trades(e)) == fills and lines.lines == lines.fills()  # no line but the fills'
    assert strategy.cleared == cleared


def test_one_failing_order_of_three(build, lines):
    strategy = NoOnData([{"symbol": SYMBOL, "side": "BUY", "quantity": 1}, {"symbol": SYMBOL, "side": 5},
                         {"symbol": SYMBOL, "side": "BUY", "quantity": 2}])
    e = build(strategy)
    e._execute_strategy_for_symbol(SYMBOL, table([PRICE]), BAR_START)
    assert [qty for _, qty, _, _ in trades(e)] == [1, 2] and strategy.cleared == 1
    (failure,) = [(line, trace) for line, trace in zip(lines.lines, lines.traces) if not line.startswith("✅")]
    assert failure[0] == "Failed to execute strategy order for ABC: 'int' object has no attribute 'upper'"
    assert failure[1].rstrip().endswith("AttributeError: 'int' object has no attribute 'upper'")


class Raising(NoOnData):
    def __init__(self, orders=(), where="get_orders"):
        super().__init__(list(orders))
        self.where = where

    def on_data(self, data):
        if self.where == "on_data":
            raise ValueError("bad data")

    def get_orders(self):
        if self.where == "get_orders":
            raise RuntimeError("no orders today")
        return self.orders

    def clear_orders(self):
        super().clear_orders()
        if self.where == "clear_orders":
            raise RuntimeError("cannot clear")


FAILURES = {
    # strategy -> line after "Strategy execution error for ABC: ", fills, clear_orders calls, the trace's last frame
    "get_orders": (lambda: Raising(), "no orders today", 0, 0, "in get_orders"),
    "on_data": (lambda: Raising(where="on_data"), "bad data", 0, 0, "in on_data"),
    "clear_orders": (lambda: Raising([{"symbol": SYMBOL, "quantity": 1}], "clear_orders"), "cannot clear", 1, 1,
                     "in clear_orders"),
    "not-a-map": (lambda: NoOnData([{"symbol": SYMBOL, "quantity": 1}, ["ABC"], {"symbol": SYMBOL, "quantity": 1}]),
                  "'list' object has no attribute 'get'", 1, 0, None),
    "symbol-not-text": (lambda: NoOnData([{"symbol": 7, "quantity": 1}]), "'int' object has no attribute 'upper'", 0,
                        0, None),
}


@pytest.mark.parametrize("make, message, fills, cleared, frame", FAILURES.values(), ids=FAILURES)
def test_failures_of_the_run(build, lines, make, message, fills, cleared, frame):
    strategy = make()
    e = build(strategy)
    assert e._execute_strategy_for_symbol(SYMBOL, table([PRICE]), BAR_START) is None
    assert len(trades(e)) == fills and strategy.cleared == cleared
    assert lines.lines[fills:] == [f"Strategy execution error for ABC: {message}"]
    trace = lines.traces[-1]
    assert trace.rstrip().endswith(message)
    if frame:  # raised in Python code: its frames are in the trace
        assert trace.startswith("Traceback (most recent call last)") and frame in trace


# --- the evaluation on seeded bars --------------------------------------------------------------------------------
BANNER = ["\n" + RULE, "🔍 Initial Strategy Evaluation with Seeded Historical Data", RULE]


def skipped(symbol):
    return f"  ⏭️  {symbol}: No historical bars (will wait for WebSocket bars)"


def available(symbol, count):
    return f"  📊 {symbol}: {count} bar(s) available"


def summary(evaluated, skipped_count):
    if evaluated:
        return [RULE, f"✅ Initial evaluation complete: {evaluated} symbol(s) evaluated",
                f"⏭️  Skipped: {skipped_count} symbol(s) (no historical data)",
                "📊 Strategy will now react to live WebSocket bar close events", RULE + "\n"]
    return [RULE, "ℹ️  No symbols evaluated (no seeded historical data)",
            "📊 Strategy will evaluate when first bar closes from WebSocket", RULE + "\n"]


EVALUATIONS = {
    # seeded bars per symbol (engine order) -> lines between banner and summary, evaluated, skipped
    "none": ({"AAA": 0, "BBB": 0}, [skipped("AAA"), skipped("BBB")], 0, 2),
    "two-of-three": ({"CCC": 2, "AAA": 0, "BBB": 3}, [available("CCC", 2), skipped("AAA"), available("BBB", 3)], 2,
                     1),
    "all": ({"BBB": 1, "AAA": 4}, [available("BBB", 1), available("AAA", 4)], 2, 0),
}


@pytest.mark.parametrize("bars, body, evaluated, skipped_count", EVALUATIONS.values(), ids=EVALUATIONS)
def test_the_evaluation_report(build, lines, bars, body, evaluated, skipped_count):
    strategy = Orders()
    src = seeded_source({s: [100.0] * n for s, n in bars.items() if n})
    e = build(strategy, src, symbols=list(bars))
    assert e._evaluate_strategy_with_seeded_data() is None
    assert lines.lines == BANNER + body + summary(evaluated, skipped_count)
    assert [c[1] for c in strategy.calls if c[0] == "on_data"] == [{s: n} for s, n in bars.items() if n]


def test_not_the_stream_form_or_no_history_is_silent(build, lines):
    strategy = Orders([{"symbol": SYMBOL, "quantity": 1}])
    e = build(strategy, seeded_source({SYMBOL: [1.0]}))
    e._using_websocket = False
    e._evaluate_strategy_with_seeded_data()
    e._using_websocket = True
    e.service = type("Polling", (), {"get_intraday": lambda self, symbol: None})()
    e._evaluate_strategy_with_seeded_data()
    assert lines.lines == [] and strategy.calls == []


def test_a_raising_history_fetch_counts_as_skipped(build, lines):
    src = seeded_source({"AAA": [1.0], "CCC": [1.0, 2.0]})

    class Flaky:
        def get_bar_history(self, symbol):
            if symbol == "BBB":
                raise ConnectionError("stream gone")
            return src.get_bar_history(symbol)

    e = build(Orders(), symbols=["AAA", "BBB", "CCC"])
    e.service = Flaky()
    e._evaluate_strategy_with_seeded_data()
    assert lines.lines == BANNER + [available("AAA", 1), "  ❌ BBB: Error during initial evaluation: stream gone",
                                    available("CCC", 2)] + summary(2, 1)
    assert lines.traces[4] is None  # no trace on this line


def test_fills_at_the_newest_seeded_bar(build, lines):
    strategy = SMAMomentumStrategy(ma_period=3)
    e = build(strategy, seeded_source({SYMBOL: [100.0] * 10 + [PRICE]}))
    e._evaluate_strategy_with_seeded_data()
    newest = datetime(2025, 3, 3, 9, 30, tzinfo=UTC) + timedelta(minutes=150)  # the day before
    assert trades(e) == [("BUY", 810, SYMBOL, newest.isoformat())]
    assert lines.lines[3:5] == [available(SYMBOL, 11),
                                "✅ [strategy_bar_close] BUY 810 ABC @ 123.51 | Commission: 150.06 | "
                                "Slippage: 0.0 bps"]


@pytest.mark.parametrize("stamps, expected", [
    (None, "now"),
    (["2025-03-04 09:30", "2025-03-04T09:45:00+05:00"], datetime(2025, 3, 4, 9, 45, tzinfo=timezone(timedelta(hours=5)))),
    ([datetime(2025, 3, 4, 9, 30), datetime(2025, 3, 4, 9, 45)], datetime(2025, 3, 4, 9, 45)),
], ids=["no-column", "texts", "naive"])
def test_the_execution_time_of_other_tables(build, lines, clock, stamps, expected):
    now = datetime(2025, 3, 4, 11, 0, 5, tzinfo=PKT)
    clock(now)
    df = pd.DataFrame({"close": [100.0, PRICE]})
    if stamps is not None:
        df["timestamp"] = pd.Series(stamps, dtype=object)

    class Service:
        def get_bar_history(self, symbol):
            return df

    e = build(Orders([{"symbol": SYMBOL, "side": "BUY", "quantity": 1}]))
    e.service = Service()
    calls = spy(e)
    e._evaluate_strategy_with_seeded_data()
    (call,) = calls
    when = call["execution_timestamp"]
    assert type(when) is datetime and when == (now if expected == "now" else expected)
    assert when.utcoffset() == (now if expected == "now" else expected).utcoffset()


# --- end to end: a started source carrying the engine's handler ---------------------------------------------------
def run_stream(fake_backend, e, src, *prices, start=datetime(2025, 3, 4, 5, 0, tzinfo=UTC)):
    """Starts `src` with the engine's handler registered (as the run loop registers it), pushes one tick per
    price a minute apart and waits for the bars they close."""
    closed = []
    src.on_bar_close(e._on_websocket_bar_close)
    src.on_bar_close(closed.append)

    async def run():
        await src.start()
        try:
            for i, price in enumerate(prices):
                fake_backend.push(market_ticks({SYMBOL: {"last": price, "volume": 10,
                                                         "timestamp_ms": epoch_ms(start + timedelta(minutes=i))}}))
            await until(lambda: len(closed) >= len(prices) - 1)
        finally:
            await src.stop()

    asyncio.run(run())
    return closed


def live_source(fake_backend, closes):
    src = TickStreamSource([SYMBOL], interval_minutes=1, websocket_url=fake_backend.ws_url + "/ws/market",
                           token=fake_backend.TOKEN)
    src.seed_historical_bars(SYMBOL, bar_records(closes, minutes=1))
    return src


def test_end_to_end_a_closed_bar_is_printed_and_filled(fake_backend, build, lines):
    src = live_source(fake_backend, [100.0] * 10)
    e = build(SMAMomentumStrategy(ma_period=3), src)
    (bar,) = run_stream(fake_backend, e, src, PRICE, 124.0)
    start = datetime(2025, 3, 4, 5, 0, tzinfo=UTC)
    assert bar.timestamp == start and bar.close == PRICE
    assert lines.lines == [
        "📊 Bar closed: ABC @ 2025-03-04 05:00:00 UTC | OHLC: 123.45/123.45/123.45/123.45 | V:10 | Total bars: 11 | "
        "Source: WebSocket (aggregated from ticks)",
        # sized at the bar's close, filled at the ask of the closing tick's price
        "✅ [strategy_bar_close] BUY 810 ABC @ 124.06 | Commission: 150.73 | Slippage: 0.0 bps",
    ]
    assert trades(e) == [("BUY", 810, SYMBOL, start.isoformat())]


def test_end_to_end_an_error_in_the_handler_never_reaches_the_source(fake_backend, build, lines, caplog):
    src = live_source(fake_backend, [100.0] * 3)
    e = build(Orders(), src)

    def broken(symbol, df, timestamp):
        raise RuntimeError("strategy run down")
    e._execute_strategy_for_symbol = broken
    with caplog.at_level(logging.ERROR, logger=SOURCE_LOGGER):
        closed = run_stream(fake_backend, e, src, 101.0, 102.0, 103.0)
    assert len(closed) == 2  # the next callback ran for each bar
    assert lines.lines[1::2] == ["❌ Error handling bar close for ABC: strategy run down"] * 2
    assert [r for r in caplog.records if r.name == SOURCE_LOGGER and r.levelno >= logging.ERROR] == []
