"""Order entry of TradingEngine: execute_order and execute_immediate.

Engines are built by their constructor (support/paper_engine.py) on the portfolio stand-in's
SQLite file, with the paper logger's files read back; prices come from the real TickvaneService
against the fake market-data API and from a real TickStreamSource fed by the fake backend."""

import inspect
from datetime import datetime, timezone
from types import SimpleNamespace
from zoneinfo import ZoneInfo

import pytest

from qorvex.data import tickvane_service as tv
from qorvex.data.cache.kv_cache import KvCache
from qorvex.data.quote_spread import synthetic_bid_ask_from_last
from qorvex.data.tick_stream_source import TickStreamSource
from qorvex.trader_core.execution import cycle_engine
from qorvex.trader_core.execution.cycle_engine import TradingEngine
from qorvex.utils.exceptions import DataProviderError, SymbolNotFoundError
from support.fake_market_data import Reply
from support.paper_engine import BOT, fill_money, paper_engine, same_float, trade_lines
from support.stream_ticks import on_stream

PKT = ZoneInfo("Asia/Karachi")
UTC = timezone.utc
AT = datetime(2024, 3, 4, 11, 0, tzinfo=PKT)
SEEN = {"HBL": 51.5}

RESULT_KEYS = ["success", "trade", "execution_price", "quantity", "commission", "slippage_bps"]
FAILED_KEYS = ["success", "error", "execution_price", "quantity", "commission", "slippage_bps"]
RECORD_KEYS = ["id", "timestamp", "symbol", "side", "quantity", "price", "cost", "pnl_realized", "commission",
               "slippage_bps", "source", "strategy_name", "execution_type", "execution_price", "price_raw",
               "slippage_value"]


class Lines:
    """The module's log_line, recording."""

    def __init__(self):
        self.lines = []

    def __call__(self, text, exc_info=False):
        self.lines.append(text)


@pytest.fixture
def scratch(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def lines(monkeypatch):
    recorder = Lines()
    monkeypatch.setattr(cycle_engine, "log_line", recorder)
    return recorder


@pytest.fixture
def tickvane(fake_market_data, tmp_path):
    service = tv.TickvaneService(fake_market_data.url, timeout=2, cache=KvCache(str(tmp_path / "cache.db")))
    service._min_request_interval = 0.0
    fake_market_data.market.set_quote("OGDC", price=100.0)
    return service


def state(engine):
    """What a failed order must leave as it was."""
    summary = engine.portfolio.get_summary()
    return (summary.cash, summary.positions, engine.portfolio.get_trades(limit=None), dict(engine._last_seen_price),
            trade_lines(engine))


def ask(price):
    return synthetic_bid_ask_from_last(price)[1]


def bid(price):
    return synthetic_bid_ask_from_last(price)[0]


def stream_engine(scratch, fake_backend, **kw):
    source = TickStreamSource(["OGDC"], websocket_url=fake_backend.ws_url + "/ws/market", token=fake_backend.TOKEN)
    engine = paper_engine(scratch, source, **kw)
    assert engine._using_websocket is True
    return engine


# --- the surface ------------------------------------------------------------------------------------------
def test_signatures():
    assert str(inspect.signature(TradingEngine.execute_order)) == (
        "(self, symbol, side, quantity, *, execution_timestamp=None, price=None, source='manual')")
    assert str(inspect.signature(TradingEngine.execute_immediate)) == "(self, symbol, side, quantity, *, price=None)"


def test_price_is_keyword_only(scratch):
    engine = paper_engine(scratch)
    with pytest.raises(TypeError, match=r"^TradingEngine\.execute_order\(\) takes 4 positional arguments but 5 "
                                        r"were given$"):
        engine.execute_order("OGDC", "BUY", 10, 100.0)
    with pytest.raises(TypeError, match=r"^TradingEngine\.execute_immediate\(\) got an unexpected keyword argument "
                                        r"'source'$"):
        engine.execute_immediate("OGDC", "BUY", 10, source="x")


# --- a fill ------------------------------------------------------------------------------------------------
FILLS = {
    "buy": ({}, "BUY", 100, 100.0),
    "buy-odd-figures": ({"slippage_bps": 7.5, "commission_per_share": 0.03, "commission_pct_notional": 0.0011},
                        "buy", 37, 123.47),
    "sell": ({"slippage_bps": 10.0}, "SELL", 40, 101.25),
    "sell-without-slippage": ({}, "sell", 60, 99.0),
    "whole-float-quantity": ({}, "BUY", 20.0, 100.0),
}


@pytest.mark.parametrize("config, side, quantity, price", FILLS.values(), ids=FILLS)
def test_a_fill(scratch, lines, config, side, quantity, price):
    engine = paper_engine(scratch, positions={"OGDC": (60, 95.0), "HBL": (10, 48.0)}, **config)
    engine._last_seen_price.update(SEEN)
    before = engine.portfolio.get_summary()
    del lines.lines[:]

    result = engine.execute_order("ogdc", side, quantity, execution_timestamp=AT, price=price)

    side = side.upper()
    money = fill_money(price, quantity, side, **config)
    stored = engine.portfolio.get_trades(limit=None)[-1]
    assert list(result) == RESULT_KEYS and result["success"] is True
    assert same_float(result["execution_price"], money["executed"])
    assert same_float(result["commission"], money["commission"])
    assert same_float(result["slippage_bps"], money["applied"])
    assert result["quantity"] == quantity and type(result["quantity"]) is type(quantity)
    assert (stored["side"], stored["quantity"], stored["price"], stored["fees"], stored["slippage_bps"]) == (
        side, quantity, money["executed"], money["commission"], money["applied"])
    assert engine._last_seen_price == {**SEEN, "OGDC": money["executed"]}

    record = result["trade"]
    assert list(record) == RECORD_KEYS
    assert record == {
        "id": stored["id"], "timestamp": AT.astimezone(UTC).isoformat(), "symbol": "OGDC", "side": side,
        "quantity": quantity, "price": money["executed"], "cost": stored["cost"], "pnl_realized": stored["pnl_realized"],
        "commission": money["commission"], "slippage_bps": money["applied"], "source": "manual",
        "strategy_name": "probe", "execution_type": "average_cost", "execution_price": money["executed"],
        "price_raw": price, "slippage_value": money["slippage_value"]}
    assert same_float(record["slippage_bps"], money["applied"])

    after = engine.portfolio.get_summary()
    _, value, unrealized = engine._build_positions_snapshot(after.positions, engine._last_seen_price)
    held = {p["symbol"]: p["qty"] for p in before.positions}["OGDC"]
    (line,) = trade_lines(engine)
    assert line == {
        "timestamp": AT.isoformat(), "symbol": "OGDC", "side": side, "quantity": quantity, "price": money["executed"],
        "cost": money["notional"], "commission": money["commission"], "cash_before": before.cash,
        "cash_after": after.cash, "position_before": held,
        "position_after": held + quantity if side == "BUY" else held - quantity,
        "realized_pnl": stored["pnl_realized"], "equity_after": after.cash + value, "unrealized_after": unrealized,
        "slippage_value": money["slippage_value"]}

    shown_quantity = str(quantity)
    assert lines.lines == [f"✅ [manual] {side} {shown_quantity} OGDC @ {money['executed']:.2f} | Commission: "
                           f"{money['commission']:.2f} | Slippage: {money['applied']:.1f} bps"]


def test_the_console_line_of_a_sale_without_slippage(scratch, lines):
    engine = paper_engine(scratch, positions={"OGDC": (100, 95.0)})
    result = engine.execute_order("OGDC", "SELL", 100, price=100.0, source="strategy_bar_close")
    assert same_float(result["slippage_bps"], -0.0)
    assert lines.lines[-1] == "✅ [strategy_bar_close] SELL 100 OGDC @ 100.00 | Commission: 15.00 | Slippage: -0.0 bps"
    assert result["trade"]["source"] == "strategy_bar_close"


def test_the_time_of_an_order_without_one(scratch, lines, clock):
    clock(AT)
    engine = paper_engine(scratch)
    result = engine.execute_order("OGDC", "BUY", 1, price=100.0)
    assert result["trade"]["timestamp"] == "2024-03-04T06:00:00+00:00"
    assert trade_lines(engine)[0]["timestamp"] == "2024-03-04T11:00:00+05:00"


def test_a_sale_beyond_the_holding_with_short_selling(scratch, lines):
    engine = paper_engine(scratch, allow_short=True, positions={"OGDC": (60, 95.0)})
    capped = engine.execute_order("OGDC", "SELL", 100, price=100.0)
    assert capped["quantity"] == 60 and capped["commission"] == fill_money(100.0, 60, "SELL")["commission"]
    short = engine.execute_order("OGDC", "SELL", 100, price=100.0)
    assert short["quantity"] == 100
    assert {p["symbol"]: p["qty"] for p in engine.portfolio.get_summary().positions} == {"OGDC": -100}
    again = engine.execute_order("OGDC", "SELL", 10, price=100.0)  # a short position: the whole quantity
    assert again["quantity"] == 10


def test_a_purchase_cut_to_the_cash(scratch, lines):
    engine = paper_engine(scratch, cash=5000.0, slippage_bps=10.0)
    result = engine.execute_order("OGDC", "BUY", 100, price=100.0)
    money = fill_money(100.0, 1, "BUY", slippage_bps=10.0)
    # the affordable quantity is asked at the execution price, with the slippage once more
    affordable = engine.portfolio.calculate_affordable_quantity(
        price=money["executed"], fees_per_share=0.0, fees_pct_notional=0.0015, slippage_bps=10.0,
        available_cash=5000.0)
    assert result["success"] and result["quantity"] == affordable == 49
    cut = fill_money(100.0, 49, "BUY", slippage_bps=10.0)
    assert result["commission"] == cut["commission"] and trade_lines(engine)[0]["cost"] == cut["notional"]


def test_a_purchase_that_the_cash_covers_exactly(scratch, lines):
    money = fill_money(100.0, 100, "BUY")
    engine = paper_engine(scratch, cash=money["notional"] + money["commission"], min_lot=1000)
    asked = []
    engine.portfolio.calculate_affordable_quantity = lambda **kw: asked.append(kw) or 0
    result = engine.execute_order("OGDC", "BUY", 100, price=100.0)
    assert result["success"] and result["quantity"] == 100 and asked == []


def test_one_lot_when_less_is_affordable(scratch, lines):
    engine = paper_engine(scratch, cash=6000.0, min_lot=100)
    recorded = []
    original = engine.portfolio.record_trade
    engine.portfolio.record_trade = lambda **kw: recorded.append(kw["quantity"]) or original(**kw)
    result = engine.execute_order("OGDC", "BUY", 250, price=100.0)
    assert recorded == [100]  # 59 affordable: one lot of 100 is handed to the portfolio, which refuses it
    assert result == {"success": False, "error": "Insufficient cash: need 10015.00, have 6000.00",
                      "execution_price": 100.0, "quantity": 100,
                      "commission": fill_money(100.0, 100, "BUY")["commission"], "slippage_bps": 0.0}


# --- failures ----------------------------------------------------------------------------------------------
ZEROS = (0.0, 0, 0.0, 0.0)
FAILURES = {
    "side": (dict(side="hold"), {}, "Invalid side: HOLD. Must be 'BUY' or 'SELL'", ZEROS),
    "side-with-a-blank": (dict(side=" buy"), {}, "Invalid side:  BUY. Must be 'BUY' or 'SELL'", ZEROS),
    "quantity-0": (dict(quantity=0), {}, "Invalid quantity: 0. Must be > 0", ZEROS),
    "quantity-negative": (dict(quantity=-5), {}, "Invalid quantity: -5. Must be > 0", ZEROS),
    "quantity-negative-float": (dict(quantity=-2.5), {}, "Invalid quantity: -2.5. Must be > 0", ZEROS),
    "quantity-nan": (dict(quantity=float("nan")), {}, "Invalid quantity: nan. Must be > 0", ZEROS),
    "no-price": (dict(price=None, symbol="hbl_x"), {}, "Unable to determine execution price for HBL_X", ZEROS),
    "position": (dict(side="SELL", quantity=100), {}, "Insufficient position: have 60, need 100",
                 (100.0, 0, 0.0, -0.0)),
    "position-float": (dict(side="SELL", quantity=100.5), {"slippage_bps": 5.0},
                       "Insufficient position: have 60, need 100.5",
                       (fill_money(100.0, 1, "SELL", 5.0)["executed"], 0, 0.0, -5.0)),
    "nothing-held": (dict(side="SELL", symbol="LUCK", quantity=1), {}, "Insufficient position: have 0, need 1",
                     (100.0, 0, 0.0, -0.0)),
    "cash": (dict(quantity=10, cash=50.0), {}, "Insufficient cash: need 1001.50, have 50.00", (100.0, 0, 0.0, 0.0)),
    "rejected": (dict(quantity=100, cash=5000.0), {"min_lot": 100},
                 "Insufficient cash: need 10015.00, have 5000.00",
                 (100.0, 100, fill_money(100.0, 100, "BUY")["commission"], 0.0)),
    "rejected-fraction": (dict(quantity=2.5), {}, "Invalid quantity: 2.5. Must be a whole number above 0",
                          (100.0, 2.5, fill_money(100.0, 2.5, "BUY")["commission"], 0.0)),
}


@pytest.mark.parametrize("order, config, error, figures", FAILURES.values(), ids=FAILURES)
def test_failures(scratch, lines, order, config, error, figures):
    order = {"symbol": "OGDC", "side": "BUY", "quantity": 10, "price": 100.0, **order}
    cash = order.pop("cash", 1_000_000.0)
    engine = paper_engine(scratch, cash=cash, positions={"OGDC": (60, 95.0)}, **config)
    engine._last_seen_price.update(SEEN)
    kept = state(engine)
    del lines.lines[:]

    result = engine.execute_order(order.pop("symbol"), order.pop("side"), order.pop("quantity"), **order)

    assert list(result) == FAILED_KEYS
    assert result == dict(zip(FAILED_KEYS, (False, error) + figures))
    assert [type(v) for v in result.values()][2:] == [type(v) for v in figures]
    assert same_float(result["slippage_bps"], figures[3])
    assert state(engine) == kept and lines.lines == []


def test_a_symbol_or_side_that_is_no_text(scratch):
    engine = paper_engine(scratch)
    with pytest.raises(AttributeError, match="'int' object has no attribute 'upper'"):
        engine.execute_order(7, "BUY", 1)
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'upper'"):
        engine.execute_order("OGDC", None, 1)
    with pytest.raises(TypeError, match="'>' not supported between instances of 'str' and 'int'"):
        engine.execute_order("OGDC", "BUY", "10")


# --- price discovery ---------------------------------------------------------------------------------------
def test_the_stream_price_on_each_side(scratch, lines, fake_backend):
    engine = stream_engine(scratch, fake_backend, allow_short=True)
    buy, sell = on_stream(fake_backend, engine, {"OGDC": 100.0},
                          lambda: (engine.execute_order("OGDC", "BUY", 10), engine.execute_order("OGDC", "SELL", 5)))
    assert (buy["execution_price"], buy["trade"]["price_raw"]) == (ask(100.0), 100.05)
    assert (sell["execution_price"], sell["trade"]["price_raw"]) == (bid(100.0), 99.95)
    assert engine._last_seen_price == {"OGDC": 99.95}


def test_a_stream_price_of_0_is_final(scratch, lines, fake_backend):
    engine = stream_engine(scratch, fake_backend)
    engine._last_seen_price["OGDC"] = 101.0
    kept = state(engine)

    def order():
        engine.service._latest_prices["OGDC"] = 0.0
        return engine.execute_order("OGDC", "BUY", 10)
    result = on_stream(fake_backend, engine, {"HBL": 50.0}, order)
    assert result == dict(zip(FAILED_KEYS, (False, "Unable to determine execution price for OGDC") + ZEROS))
    assert state(engine) == kept


def test_the_last_seen_price_on_the_stream(scratch, lines, fake_backend):
    engine = stream_engine(scratch, fake_backend)
    engine._last_seen_price["OGDC"] = 101.0
    result = on_stream(fake_backend, engine, {"HBL": 50.0}, lambda: engine.execute_order("OGDC", "BUY", 10))
    assert result["execution_price"] == ask(101.0) == 101.05


def test_nothing_known_on_the_stream(scratch, lines, fake_backend):
    engine = stream_engine(scratch, fake_backend)
    result = on_stream(fake_backend, engine, {"HBL": 50.0}, lambda: engine.execute_order("OGDC", "BUY", 10))
    assert result["error"] == "Unable to determine execution price for OGDC"


def test_the_quote_of_a_polling_service(scratch, lines, fake_market_data, tickvane):
    engine = paper_engine(scratch, tickvane, allow_short=True)
    buy = engine.execute_order("OGDC", "BUY", 10)
    assert buy["execution_price"] == ask(100.0) and len(fake_market_data.requests_to("/ticks/REG/OGDC")) == 1
    # a bills-and-bonds quote carries its own bid and ask
    fake_market_data.market.set_quote("P05GIS", price=100.0, bid=99.5, ask=100.7)
    assert engine.execute_order("P05GIS", "BUY", 10)["execution_price"] == 100.7
    assert engine.execute_order("P05GIS", "SELL", 30)["execution_price"] == 99.5


def test_the_last_seen_price_goes_before_the_snapshot(scratch, lines, fake_market_data, tickvane):
    engine = paper_engine(scratch, tickvane)
    engine._last_seen_price["OGDC"] = 90.0
    result = engine.execute_order("OGDC", "BUY", 10)
    assert result["execution_price"] == ask(100.0)  # the service's quote replaces the price found
    assert fake_market_data.requests_to("/ticks/REG/OGDC") == []


def test_the_snapshot_price_when_the_quote_fails(scratch, lines, fake_market_data, tickvane):
    fake_market_data.on("/fundamentals/OGDC", Reply(status=404))
    fake_market_data.on("/klines/OGDC/1d", Reply(status=404))
    engine = paper_engine(scratch, tickvane)
    with pytest.raises(SymbolNotFoundError):
        tickvane.get_price("OGDC", use_cache=False)
    result = engine.execute_order("OGDC", "BUY", 10)
    assert result["execution_price"] == 100.0 and result["trade"]["price_raw"] == 100.0  # no spread taken


def test_a_failing_snapshot_is_no_price(scratch, lines, fake_market_data, tickvane):
    fake_market_data.on("/ticks/REG/OGDC", Reply(status=404))
    engine = paper_engine(scratch, tickvane)
    kept = state(engine)
    result = engine.execute_order("OGDC", "BUY", 10)
    assert result["error"] == "Unable to determine execution price for OGDC"
    assert state(engine) == kept and fake_market_data.requests_to("/fundamentals/OGDC") == []


class Snapshots:
    """A polling service answering only company snapshots (no quotes)."""

    def __init__(self, answer):
        self.answer = answer

    def get_company_snapshot(self, symbol):
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


SNAPSHOTS = {
    "current": ({"current": 98.0, "ldcp": 97.0}, 98.0),
    "current-0": ({"current": 0, "ldcp": 97.0, "current_price": 96.0}, 97.0),
    "ldcp-empty": ({"current": None, "ldcp": "", "current_price": 96.0}, 96.0),
    "current-price-missing": ({"current": 0.0}, None),
    "current-price-0": ({"current_price": 0}, None),
    "object-current": (SimpleNamespace(current=95.0, ldcp=94.0), 95.0),
    "object-ldcp": (SimpleNamespace(ldcp=94.0), 94.0),
    "object-current-0": (SimpleNamespace(current=0.0, ldcp=94.0), None),
    "rows": ([{"current": 98.0}], None),
    "failing": (DataProviderError("delayed data unavailable"), None),
    "failing-otherwise": (KeyError("current"), None),
}


@pytest.mark.parametrize("answer, price", SNAPSHOTS.values(), ids=SNAPSHOTS)
def test_snapshot_prices(scratch, lines, answer, price):
    engine = paper_engine(scratch, Snapshots(answer))
    result = engine.execute_order("OGDC", "BUY", 10)
    if price is None:
        assert result["error"] == "Unable to determine execution price for OGDC"
    else:
        assert result["execution_price"] == ask(price)


def test_a_snapshot_price_that_is_no_number(scratch, lines):
    engine = paper_engine(scratch, Snapshots({"current": "98.0"}))
    with pytest.raises(TypeError, match="'>' not supported between instances of 'str' and 'int'"):
        engine.execute_order("OGDC", "BUY", 10)


def test_a_price_passed_in_takes_no_spread(scratch, lines, fake_market_data, tickvane):
    engine = paper_engine(scratch, tickvane)
    result = engine.execute_order("OGDC", "BUY", 10, price=123.45)
    assert result["execution_price"] == 123.45 and result["trade"]["price_raw"] == 123.45
    assert fake_market_data.requests == []
    # a price of 0 or below counts as none passed: the quote's side is taken
    assert engine.execute_order("OGDC", "BUY", 10, price=0)["execution_price"] == ask(100.0)
    assert engine.execute_order("OGDC", "SELL", 10, price=-3.0)["execution_price"] == bid(100.0)


# --- the two mends -----------------------------------------------------------------------------------------
UNTRADABLE = {
    "0-without-a-quote": ({}, 0),
    "negative-without-a-quote": ({}, -3.0),
    "nan-without-a-quote": ({}, float("nan")),
    "infinite": ({}, float("inf")),
    "slippage-to-0": ({"slippage_bps": 10_000.0}, 100.0),
}


@pytest.mark.parametrize("config, price", UNTRADABLE.values(), ids=UNTRADABLE)
def test_no_fill_at_a_price_that_cannot_be_traded(scratch, lines, config, price):
    engine = paper_engine(scratch, positions={"OGDC": (60, 95.0)}, **config)
    kept = state(engine)
    del lines.lines[:]
    result = engine.execute_order("OGDC", "SELL", 10, price=price)
    assert result == dict(zip(FAILED_KEYS, (False, "Unable to determine execution price for OGDC") + ZEROS))
    assert state(engine) == kept and lines.lines == []


def test_a_price_that_is_no_number_passed_in(scratch, lines):
    engine = paper_engine(scratch)
    with pytest.raises(ValueError, match="could not convert string to float: 'abc'"):
        engine.execute_order("OGDC", "BUY", 10, price="abc")


@pytest.mark.parametrize("side, quantity, before, after", [("BUY", 40, 60, 100), ("SELL", 60, 60, 0),
                                                           ("SELL", 25, 60, 35)])
def test_the_trade_line_carries_the_holdings(scratch, lines, side, quantity, before, after):
    engine = paper_engine(scratch, positions={"HBL": (5, 48.0), "OGDC": (60, 95.0)})
    engine.execute_order("OGDC", side, quantity, price=100.0)
    (line,) = trade_lines(engine)
    assert (line["position_before"], line["position_after"]) == (before, after)


# --- execute_immediate -------------------------------------------------------------------------------------
def test_execute_immediate(scratch, lines, clock):
    clock(AT)
    engine = paper_engine(scratch)
    del lines.lines[:]
    result = engine.execute_immediate("ogdc", "buy", 10, price=100.0)
    assert result["success"] and result["trade"]["source"] == "strategy_immediate"
    assert result["trade"]["timestamp"] == "2024-03-04T06:00:00+00:00"
    assert lines.lines == ["✅ [strategy_immediate] BUY 10 OGDC @ 100.00 | Commission: 1.50 | Slippage: 0.0 bps"]


def test_execute_immediate_hands_everything_to_execute_order(scratch, clock):
    clock(AT)
    engine = paper_engine(scratch)
    calls, answer = [], object()
    engine.execute_order = lambda *args, **kw: calls.append((args, kw)) or answer
    assert engine.execute_immediate("ogdc", "buy", 10) is answer
    (args, kw), = calls
    assert args == () and kw == {"symbol": "ogdc", "side": "buy", "quantity": 10, "price": None,
                                 "execution_timestamp": AT, "source": "strategy_immediate"}
    assert kw["execution_timestamp"].tzinfo == PKT
