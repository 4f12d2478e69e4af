"""Decisions held for the opening (_process_queued_signals), the backend's queued-order report
(_process_backend_queued_orders) and the signal store hooks (_save_signal_to_queue,
_load_queued_signals_from_storage).

Engines are built by their constructor (support/paper_engine.py) on the portfolio stand-in's
SQLite file; held decisions live in a real SignalStore file, read back by status; prices come
from the last seen price, a real TickStreamSource fed by the fake backend, or the real
TickvaneService against the fake market-data API."""

import inspect
import math
from datetime import datetime, timedelta
from zoneinfo import ZoneInfo

import pytest
import requests

from qorvex.data import tickvane_service as tv
from qorvex.data.cache.kv_cache import KvCache
from qorvex.data.tick_stream_source import TickStreamSource
from qorvex.trader_core.execution import cycle_engine, signal_store
from qorvex.trader_core.execution.cycle_engine import SignalSnapshot, TradingEngine
from qorvex.trader_core.execution.signal_store import SignalStore
from support.fake_market_data import Reply
from support.paper_engine import BOT, fill_money, paper_engine, same_float, system_events, trade_lines
from support.stream_ticks import on_stream

PKT = ZoneInfo("Asia/Karachi")
NOW = datetime(2024, 3, 4, 11, 0, tzinfo=PKT)  # a Monday, trading
BEFORE = NOW - timedelta(hours=20)
SUMMARY_KEYS = ["symbol", "window_start", "window_end", "status", "bias", "delta_pct", "total_volume", "trades",
                "vwap", "strategy_signal", "execution_side"]
NO_STORE = "'TradingEngine' object has no attribute 'signal_store'"


@pytest.fixture
def scratch(tmp_path, monkeypatch, clock):
    monkeypatch.chdir(tmp_path)
    clock(NOW)
    return tmp_path


@pytest.fixture
def lines(monkeypatch):
    """The engine's console lines."""
    out = []
    monkeypatch.setattr(cycle_engine, "log_line", lambda text, exc_info=False: out.append(text))
    return out


@pytest.fixture
def store_lines(monkeypatch):
    out = []
    monkeypatch.setattr(signal_store, "log_line", out.append)
    return out


@pytest.fixture
def store(scratch, store_lines):
    return SignalStore(scratch / "signals.db", bot_id=BOT, user_id="u1")


def built(lines, *args, **kwargs):
    """An engine by its constructor (support/paper_engine.py), its start-up lines dropped."""
    engine = paper_engine(*args, **kwargs)
    del lines[:]
    return engine


def snap(symbol="OGDC", side="BUY", generated_at=BEFORE, price=90.0, target=100, **more):
    more = {"note": "held at the close", "delta_pct": 0.35, "batch_label": "15:15-15:30", **more}
    return SignalSnapshot(symbol=symbol, side=side, strategy_signal="BUY", bias="BUY", generated_at=generated_at,
                          signal_price=price, vwap=95.5, target_qty=target, **more)


def hold(engine, store, *snapshots):
    """Saves each snapshot to the store and holds it on the engine."""
    engine.signal_store = store
    for s in snapshots:
        engine._save_signal_to_queue(s)
        assert s.signal_id
    engine._queued_signals.extend(snapshots)


def rows(store, status):
    return {r["signal_id"]: r for r in store.get_queued_signals(status=status)}


def forbid_loads(engine):
    def load(*args, **kwargs):
        raise AssertionError("no price may be fetched")
    engine._load_symbol_history = load


def spy_fills(engine, fail=()):
    """Records the summary each fill is handed (as it was on entry); raises for the symbols in `fail`."""
    real, seen = engine._execute_signal, []

    def fill(snapshot, summary, cycle_end, positions, cash_box):
        seen.append((snapshot.symbol, dict(summary), cycle_end, dict(positions), dict(cash_box)))
        if snapshot.symbol in fail:
            raise RuntimeError("fill broke")
        return real(snapshot, summary, cycle_end, positions, cash_box)
    engine._execute_signal = fill
    return seen


def start_line(n):
    return f"Processing {n} queued signal(s) from previous session..."


def done_line(n):
    return f"Processed {n} queued signal(s)."


# --- the surface ------------------------------------------------------------------------------------------
def test_signatures():
    assert [str(inspect.signature(getattr(TradingEngine, n))) for n in (
        "_process_queued_signals", "_process_backend_queued_orders", "_save_signal_to_queue",
        "_load_queued_signals_from_storage")] == ["(self, now)", "(self, queued_orders, now)", "(self, snapshot)",
                                                  "(self)"]


# --- _process_queued_signals: edge cases ------------------------------------------------------------------
def test_an_empty_list_does_nothing(scratch, lines):
    engine = built(lines, scratch)
    forbid_loads(engine)
    engine._process_queued_signals(NOW)
    assert lines == [] and engine._queued_signals == [] and engine.portfolio.get_trades(limit=None) == []


@pytest.mark.parametrize("hours, warning", [
    (30, "[OGDC] Warning: Signal is 30.0 hours old (generated at 2024-03-03 05:00:00)"),
    (24, None),
    (24 + 1 / 3600, "[OGDC] Warning: Signal is 24.0 hours old (generated at 2024-03-03 10:59:59)"),
    (100.26, "[OGDC] Warning: Signal is 100.3 hours old (generated at 2024-02-29 06:44:24)"),
])
def test_age_warning_and_a_known_last_seen_price(scratch, lines, store, store_lines, hours, warning):
    engine = built(lines, scratch)
    forbid_loads(engine)
    engine._last_seen_price["OGDC"] = 101.25
    s = snap(generated_at=NOW - timedelta(hours=hours))
    hold(engine, store, s)
    del store_lines[:]

    engine._process_queued_signals(NOW)

    assert lines == [start_line(1)] + ([warning] if warning else []) + [
        "[OGDC] Queued BUY signal executed successfully.", done_line(1)]
    # filled at the last seen price, at `now`
    (trade,) = engine.portfolio.get_trades(limit=None)
    assert (trade["side"], trade["quantity"], trade["price"]) == ("BUY", 100, 101.25)
    assert s.signal_price == 101.25 and s.generated_at is NOW and s.executed_at is NOW
    assert engine._queued_signals == [] and engine._last_seen_price == {"OGDC": 101.25}
    # settled in the store
    (row,) = rows(store, "executed").values()
    assert row["signal_id"] == s.signal_id and row["executed_at"] == NOW and rows(store, "queued") == {}
    assert store_lines == [f"[SignalStore] Marked signal {s.signal_id} as executed"]
    (event,) = system_events(engine)
    assert (event["event"], event["message"], event["level"], event["context"]) == (
        "queued_signal_executed", "OGDC queued BUY signal executed", "info",
        {"symbol": "OGDC", "side": "BUY", "qty": 100})


def test_the_age_is_measured_against_now_in_any_zone(scratch, lines):
    engine = built(lines, scratch)
    engine._last_seen_price["OGDC"] = 100.0
    utc_time = (NOW - timedelta(hours=25, minutes=30)).astimezone(ZoneInfo("UTC"))
    engine._queued_signals.append(snap(generated_at=utc_time))
    engine._process_queued_signals(NOW)
    assert lines[1] == "[OGDC] Warning: Signal is 25.5 hours old (generated at 2024-03-03 04:30:00)"


# --- _process_queued_signals: the stream branch --------------------------------------------------------------
def stream_engine(lines, scratch, fake_backend, **kw):
    source = TickStreamSource(["OGDC", "HBL"], websocket_url=fake_backend.ws_url + "/ws/market",
                              token=fake_backend.TOKEN)
    engine = built(lines, scratch, source, **kw)
    assert engine._using_websocket is True
    forbid_loads(engine)
    return engine


def test_stream_price_absent_then_present(scratch, lines, store, fake_backend):
    engine = stream_engine(lines, scratch, fake_backend)
    s = snap()
    hold(engine, store, s)

    on_stream(fake_backend, engine, {"HBL": 51.0}, lambda: engine._process_queued_signals(NOW))
    assert lines == [start_line(1), "[OGDC] No WebSocket price available for queued signal. Skipping."]
    assert engine._queued_signals == [s] and s.signal_price == 90.0 and s.generated_at == BEFORE
    assert list(rows(store, "queued")) == [s.signal_id] and engine._last_seen_price == {}

    del lines[:]
    on_stream(fake_backend, engine, {"OGDC": 102.5}, lambda: engine._process_queued_signals(NOW))
    assert lines == [start_line(1), "[OGDC] Queued BUY signal executed successfully.", done_line(1)]
    assert engine._last_seen_price == {"OGDC": engine.service._latest_prices["OGDC"]} and s.signal_price == 102.5
    assert engine.portfolio.get_trades(limit=None)[0]["price"] == 102.5
    assert list(rows(store, "executed")) == [s.signal_id]


@pytest.mark.parametrize("answer", [0.0, 0, -3.5, math.nan, math.inf, "101.5", False])
def test_a_stream_price_that_cannot_be_traded_is_no_price(scratch, lines, store, fake_backend, answer):
    engine = stream_engine(lines, scratch, fake_backend)
    engine.service._latest_prices["OGDC"] = answer
    assert engine.service.get_latest_price("ogdc") is answer
    s = snap()
    hold(engine, store, s)
    engine._process_queued_signals(NOW)
    assert lines == [start_line(1), "[OGDC] No WebSocket price available for queued signal. Skipping."]
    assert engine._queued_signals == [s] and engine._last_seen_price == {}
    assert engine.portfolio.get_trades(limit=None) == [] and list(rows(store, "queued")) == [s.signal_id]


def test_a_stream_service_without_price_lookup(scratch, lines, fake_backend):
    engine = stream_engine(lines, scratch, fake_backend)

    class NoLookup:
        pass
    engine.service = NoLookup()
    s = snap()
    engine._queued_signals.append(s)
    engine._process_queued_signals(NOW)
    assert lines == [start_line(1), "[OGDC] WebSocket service does not provide price lookup. Skipping."]
    assert engine._queued_signals == [s] and s.generated_at == BEFORE


# --- _process_queued_signals: the polling branch -------------------------------------------------------------
OPEN_MS = int(datetime(2024, 3, 4, 9, 30, tzinfo=PKT).timestamp() * 1000)


def klines(*closes):
    """One-minute klines of this morning, one per close, from 09:30."""
    return [{"timestamp": OPEN_MS + i * 60_000, "open": c, "high": c, "low": c, "close": c, "volume": 500}
            for i, c in enumerate(closes)]


@pytest.fixture
def polling(scratch, fake_market_data):
    service = tv.TickvaneService(fake_market_data.url, timeout=2, cache=KvCache(str(scratch / "cache.db")))
    service._min_request_interval = 0.0
    return fake_market_data, service


def test_polling_price_from_the_last_record_of_today(scratch, lines, store, polling):
    md, service = polling
    md.set_data("/klines/OGDC/1m", klines(100.0, 101.0, 102.5))
    engine = built(lines, scratch, service)
    s = snap()
    hold(engine, store, s)
    engine._process_queued_signals(NOW)
    assert lines == [start_line(1), "[OGDC] First trade today: 09:30:00 PKT @ 100.00",
                     "[OGDC] Queued BUY signal executed successfully.", done_line(1)]
    assert engine._last_seen_price == {"OGDC": 102.5} and s.signal_price == 102.5
    (request,) = md.requests_to("/klines/OGDC/1m")  # without the cache
    assert engine.portfolio.get_trades(limit=None)[0]["price"] == 102.5


@pytest.mark.parametrize("answer, message", [
    ([], "[OGDC] No data available for queued signal. Skipping."),
    (klines(100.0, 0.0), "[OGDC] No data available for queued signal. Skipping."),
    (klines(100.0, -2.0), "[OGDC] No data available for queued signal. Skipping."),
    (klines(100.0, "n/a"),
     "[OGDC] Error loading data for queued signal: could not convert string to float: 'n/a'. Skipping."),
])
def test_polling_without_a_usable_price(scratch, lines, store, polling, answer, message):
    md, service = polling
    md.set_data("/klines/OGDC/1m", answer)
    engine = built(lines, scratch, service)
    s = snap()
    hold(engine, store, s)
    engine._process_queued_signals(NOW)
    assert [line for line in lines if "First trade" not in line] == [start_line(1), message]
    assert engine._queued_signals == [s] and engine._last_seen_price == {} and s.generated_at == BEFORE
    assert engine.portfolio.get_trades(limit=None) == [] and list(rows(store, "queued")) == [s.signal_id]
    # the next call tries again
    md.set_data("/klines/OGDC/1m", klines(100.0, 99.0))
    del lines[:]
    engine._process_queued_signals(NOW)
    assert lines[-2:] == ["[OGDC] Queued BUY signal executed successfully.", done_line(1)]
    assert engine._queued_signals == []


def test_polling_load_failure(scratch, lines, polling):
    md, service = polling
    md.on("/klines/OGDC/1m", Reply(status=500))
    engine = built(lines, scratch, service)
    s = snap()
    engine._queued_signals.append(s)
    engine._process_queued_signals(NOW)
    # The history load reports the failed fetch and gives an empty frame of today.
    assert lines[0] == start_line(1) and lines[1].startswith("Intraday fetch failed for OGDC: ")
    assert lines[2:] == ["[OGDC] No data available for queued signal. Skipping."]
    assert engine._queued_signals == [s]
    # An error the load lets through is the inner guard's.
    def load(*args, **kwargs):
        raise KeyError("price")
    engine._load_symbol_history = load
    del lines[:]
    engine._process_queued_signals(NOW)
    assert lines == [start_line(1), "[OGDC] Error loading data for queued signal: 'price'. Skipping."]


def test_two_buys_share_the_cash_box(scratch, lines, store, polling):
    md, service = polling
    md.set_data("/klines/OGDC/1m", klines(100.0))
    md.set_data("/klines/HBL/1m", klines(50.0))
    engine = built(lines, scratch, service, cash=15_000.0)
    fills = spy_fills(engine)
    first, second = snap("OGDC", target=100), snap("HBL", target=200)
    hold(engine, store, first, second)
    engine._process_queued_signals(NOW)

    ogdc = fill_money(100.0, 100, "BUY")
    assert [f[4] for f in fills] == [{"value": 15_000.0}, {"value": 15_000.0 - ogdc["cost"] - ogdc["commission"]}]
    trades = engine.portfolio.get_trades(limit=None)
    assert [(t["symbol"], t["quantity"]) for t in trades] == [("OGDC", 100), ("HBL", 99)]
    assert fills[1][3] == {"OGDC": 100}  # the positions map, as the first fill left it
    assert [line for line in lines if "First trade" not in line] == [
        start_line(2), "[OGDC] Queued BUY signal executed successfully.",
        "[HBL] Queued BUY signal executed successfully.", done_line(2)]
    assert sorted(rows(store, "executed")) == sorted([first.signal_id, second.signal_id])


def test_a_declined_sell_is_settled_failed(scratch, lines, store, store_lines):
    engine = built(lines, scratch, positions={"HBL": (10, 48.0)})
    engine._last_seen_price.update({"OGDC": 100.0, "HBL": 50.0})
    sell, held_sell = snap("OGDC", side="SELL"), snap("HBL", side="SELL", target=4)
    hold(engine, store, sell, held_sell)
    del store_lines[:]
    engine._process_queued_signals(NOW)

    assert lines == [start_line(2), "[HBL] Queued SELL signal executed successfully.", done_line(2)]
    assert engine._queued_signals == []
    (failed,) = rows(store, "failed").values()
    assert failed["signal_id"] == sell.signal_id and failed["executed_at"] is None
    assert failed["note"] == "held at the close | Failed: no_position_to_sell"
    assert list(rows(store, "executed")) == [held_sell.signal_id]
    assert store_lines == [f"[SignalStore] Marked signal {sell.signal_id} as failed: no_position_to_sell",
                           f"[SignalStore] Marked signal {held_sell.signal_id} as executed"]
    assert [e["context"]["symbol"] for e in system_events(engine)] == ["HBL"]
    assert [(t["symbol"], t["side"], t["quantity"]) for t in engine.portfolio.get_trades(limit=None)][-1] == (
        "HBL", "SELL", 4)


def test_a_snapshot_without_signal_id_is_only_removed(scratch, lines):
    engine = built(lines, scratch)  # no signal_store: any store call would fail
    engine._last_seen_price["OGDC"] = 100.0
    engine._queued_signals.append(snap())
    engine._process_queued_signals(NOW)
    assert lines == [start_line(1), "[OGDC] Queued BUY signal executed successfully.", done_line(1)]
    assert engine._queued_signals == [] and not hasattr(engine, "signal_store")


def test_one_fill_raising(scratch, lines, store):
    engine = built(lines, scratch)
    engine._last_seen_price.update({"OGDC": 100.0, "HBL": 50.0, "LUCK": 700.0})
    spy_fills(engine, fail={"HBL"})
    ogdc, hbl, luck = snap("OGDC"), snap("HBL", target=10), snap("LUCK", target=10)
    hold(engine, store, ogdc, hbl, luck)
    engine._process_queued_signals(NOW)
    assert lines == [start_line(3), "[OGDC] Queued BUY signal executed successfully.",
                     "Error processing queued signal for HBL: fill broke. Continuing...",
                     "[LUCK] Queued BUY signal executed successfully.", done_line(2)]
    assert engine._queued_signals == [hbl]
    assert hbl.signal_price == 50.0 and hbl.generated_at is NOW  # what ran before the error stays
    assert list(rows(store, "queued")) == [hbl.signal_id]
    assert sorted(rows(store, "executed")) == sorted([ogdc.signal_id, luck.signal_id])


def test_the_summary_handed_to_the_fill(scratch, lines):
    engine = built(lines, scratch, positions={"HBL": (10, 48.0)})
    engine._last_seen_price.update({"OGDC": 100.0})
    fills = spy_fills(engine)
    engine._queued_signals.extend([snap(), snap("OGDC", side=None, target=5)])
    engine._process_queued_signals(NOW)
    (symbol, summary, at, positions, box), (_, hold_summary, *_rest) = fills
    assert list(summary) == SUMMARY_KEYS
    assert summary == {"symbol": "OGDC", "window_start": NOW.isoformat(), "window_end": NOW.isoformat(),
                       "status": "executing_queued", "bias": "BUY", "delta_pct": 0.0, "total_volume": 0.0,
                       "trades": 0, "vwap": 95.5, "strategy_signal": "BUY", "execution_side": "BUY"}
    assert same_float(summary["delta_pct"], 0.0) and type(summary["trades"]) is int
    assert at is NOW and positions == {"HBL": 10} and box == {"value": 1_000_000.0}
    assert hold_summary["execution_side"] == "HOLD"
    # the fill without a side is declined ("no_signal") and still processed
    assert lines[-1] == done_line(2) and engine._queued_signals == []
    assert len(trade_lines(engine)) == 1


def test_errors_outside_the_per_snapshot_guard_reach_the_caller(scratch, lines):
    engine = built(lines, scratch)
    engine._last_seen_price["OGDC"] = 100.0
    naive = snap(generated_at=datetime(2024, 3, 4, 9, 0))
    engine._queued_signals.append(naive)
    with pytest.raises(TypeError, match="can't subtract offset-naive and offset-aware datetimes"):
        engine._process_queued_signals(NOW)
    assert engine._queued_signals == [naive] and lines == [start_line(1)]

    # A stored snapshot whose store is gone: removed, then the settling fails.
    stored = snap()
    stored.signal_id = "fills-bot_OGDC_x"
    engine._queued_signals[:] = [stored]
    del lines[:]
    with pytest.raises(AttributeError, match=NO_STORE):
        engine._process_queued_signals(NOW)
    assert engine._queued_signals == [] and lines[-1] == "[OGDC] Queued BUY signal executed successfully."


def test_removal_takes_the_processed_snapshot_itself(scratch, lines):
    """Two snapshots equal by every field once priced: the one whose fill failed stays held, the
    declined one goes (an equality lookup would remove the first of the two)."""
    engine = built(lines, scratch)
    engine._last_seen_price["OGDC"] = 100.0
    failing, declined = snap(side="SELL"), snap(side="SELL")
    engine._queued_signals.extend([failing, declined])
    real, calls = engine._execute_signal, []

    def fill(snapshot, *rest):
        calls.append(snapshot)
        if len(calls) == 1:
            raise RuntimeError("fill broke")
        return real(snapshot, *rest)
    engine._execute_signal = fill
    engine._process_queued_signals(NOW)
    assert lines == [start_line(2), "Error processing queued signal for OGDC: fill broke. Continuing...",
                     done_line(1)]
    assert failing == declined and calls[1] is declined
    assert len(engine._queued_signals) == 1 and engine._queued_signals[0] is failing


# --- _process_backend_queued_orders -----------------------------------------------------------------------
CLOSING = ["✓ Backend will auto-execute these orders when market opens",
           "✓ SDK will sync executions and create positions afterward"]
BACKEND_CASES = {
    "empty": ([], []),
    "none": (None, []),
    "missing submission time": ([{"symbol": "OGDC", "side": "BUY", "quantity": 100}],
                                ["ℹ️ Found 1 queued order(s) from backend:",
                                 "  - BUY 100 OGDC (scheduled for unknown)"] + CLOSING),
    "only a quantity": ([{"quantity": 100}], ["ℹ️ Found 1 queued order(s) from backend:",
                                              "  - UNKNOWN 100 UNKNOWN (scheduled for unknown)"] + CLOSING),
    "nothing known": ([{"id": 7}], ["ℹ️ Found 1 queued order(s) from backend:",
                                    "  - UNKNOWN 0 UNKNOWN (scheduled for unknown)"] + CLOSING),
    "three orders": ([{"symbol": "OGDC", "side": "BUY", "quantity": 100, "submission_time": "2024-03-05T09:30:00"},
                      {"symbol": "HBL", "side": "SELL", "quantity": 25.5, "submission_time": None},
                      {"symbol": "LUCK", "side": "BUY", "quantity": "40", "submission_time": "next open",
                       "status": "QUEUED"}],
                     ["ℹ️ Found 3 queued order(s) from backend:",
                      "  - BUY 100 OGDC (scheduled for 2024-03-05T09:30:00)",
                      "  - SELL 25.5 HBL (scheduled for None)",
                      "  - BUY 40 LUCK (scheduled for next open)"] + CLOSING),
}


@pytest.mark.parametrize("orders, expected", BACKEND_CASES.values(), ids=BACKEND_CASES)
def test_backend_queued_orders(scratch, lines, orders, expected):
    engine = built(lines, scratch)
    before = engine.portfolio.get_summary()
    assert engine._process_backend_queued_orders(orders, NOW) is None
    assert lines == expected
    assert engine.portfolio.get_trades(limit=None) == [] and engine.portfolio.get_summary().cash == before.cash


def test_backend_queued_orders_as_the_fake_backend_lists_them(scratch, lines, fake_backend):
    requests.post(fake_backend.url + "/orders", json={"symbol": "PPL", "side": "BUY", "quantity": 10,
                                                      "bot_id": BOT}, timeout=5)
    (order,) = requests.get(fake_backend.url + "/orders", params={"status": "QUEUED", "bot_id": BOT},
                            timeout=5).json()["orders"]
    TradingEngine.__new__(TradingEngine)._process_backend_queued_orders([order], NOW)
    assert lines == ["ℹ️ Found 1 queued order(s) from backend:",
                     f"  - BUY 10 PPL (scheduled for {order['submission_time']})"] + CLOSING


def test_backend_order_that_is_not_a_map(scratch, lines):
    engine = TradingEngine.__new__(TradingEngine)
    with pytest.raises(AttributeError, match="'int' object has no attribute 'get'"):
        engine._process_backend_queued_orders([{"symbol": "OGDC", "side": "BUY", "quantity": 1}, 5, {}], NOW)
    assert lines == ["ℹ️ Found 3 queued order(s) from backend:", "  - BUY 1 OGDC (scheduled for unknown)"]


# --- the signal store hooks ----------------------------------------------------------------------------------
@pytest.mark.parametrize("broken", [None, "directory"])
def test_without_a_usable_store(scratch, lines, store, broken):
    engine = built(lines, scratch)
    if broken:
        store.db_path = scratch  # a folder: the store cannot open it
        engine.signal_store = store
    error = NO_STORE if broken is None else "unable to open database file"
    kept = snap()
    engine._queued_signals.append(kept)
    s = snap("HBL")
    engine._save_signal_to_queue(s)
    engine._load_queued_signals_from_storage()
    assert lines == [f"⚠️ Failed to save signal to persistent storage: {error}",
                     f"⚠️ Failed to load queued signals from storage: {error}"]
    assert s.signal_id is None and engine._queued_signals == [kept] and engine._queued_signals[0] is kept


def test_an_empty_store_loads_nothing(scratch, lines, store):
    engine = built(lines, scratch)
    engine.signal_store = store
    kept = snap()
    engine._queued_signals.append(kept)
    engine._load_queued_signals_from_storage()
    assert lines == [] and engine._queued_signals == [kept]


def test_save_then_load_three_oldest_first(scratch, lines, store, store_lines):
    engine = built(lines, scratch)
    engine.signal_store = store
    made = [snap("HBL", generated_at=BEFORE + timedelta(minutes=30), side="SELL"),
            snap("OGDC", generated_at=BEFORE, note=None, delta_pct=-0.5),
            snap("LUCK", generated_at=BEFORE + timedelta(hours=1), batch_label=None, target=7)]
    for s in made:
        assert engine._save_signal_to_queue(s) is None
    assert lines == []  # the store confirms each on its own
    assert [s.signal_id for s in made] == [f"{BOT}_{s.symbol}_{s.generated_at.isoformat()}" for s in made]
    assert store_lines == [f"[SignalStore] Queued signal: {s.symbol} {s.side} @ 90.00 (ID: {s.signal_id})"
                           for s in made]

    engine._load_queued_signals_from_storage()
    assert lines == ["Loading 3 queued signal(s) from persistent storage...",
                     "✅ Loaded 3 queued signal(s) from storage"]
    loaded = engine._queued_signals
    oldest_first = [made[1], made[0], made[2]]
    assert loaded == oldest_first  # every field (the stored generation time read back as the same instant)
    assert [s.signal_id for s in loaded] == [s.signal_id for s in oldest_first]
    assert all(type(s) is SignalSnapshot and s.executed_at is None for s in loaded)
    assert loaded[2].batch_label is None and loaded[0].note is None and loaded[0].delta_pct == -0.5


class RecordStore:
    """A store that answers `get_queued_signals` with the records it is given."""

    def __init__(self, records):
        self.records, self.calls = records, []

    def get_queued_signals(self, **kwargs):
        self.calls.append(kwargs)
        return self.records


def record(symbol, **changes):
    r = {"signal_id": f"{BOT}_{symbol}_x", "symbol": symbol, "side": "BUY", "strategy_signal": "BUY", "bias": "BUY",
         "generated_at": BEFORE, "signal_price": 90.0, "vwap": 95.5, "target_qty": 10, "note": "", "delta_pct": 0.0,
         "batch_label": "15:15-15:30", "status": "queued", "executed_at": NOW}
    r.update(changes)
    return {k: v for k, v in r.items() if v is not ...}


def test_records_without_batch_label_or_another_key(scratch, lines):
    engine = built(lines, scratch)
    records = [record("OGDC", batch_label=...), record("HBL", vwap=...), record("LUCK")]
    engine.signal_store = store = RecordStore(records)
    engine._load_queued_signals_from_storage()
    assert store.calls == [{"status": "queued"}]
    assert lines == ["Loading 3 queued signal(s) from persistent storage...",
                     "⚠️ Failed to load queued signals from storage: 'vwap'"]
    (loaded,) = engine._queued_signals
    assert loaded.symbol == "OGDC" and loaded.batch_label is None and loaded.signal_id == "fills-bot_OGDC_x"
    assert loaded.executed_at is None  # not taken from the record


def test_a_record_without_signal_id_is_not_held(scratch, lines):
    engine = built(lines, scratch)
    engine.signal_store = RecordStore([record("OGDC", signal_id=...)])
    engine._load_queued_signals_from_storage()
    assert lines[-1] == "⚠️ Failed to load queued signals from storage: 'signal_id'" and engine._queued_signals == []


def test_loading_twice_holds_each_signal_once(scratch, lines, store):
    engine = built(lines, scratch)
    engine.signal_store = store
    saved = [snap("OGDC"), snap("HBL")]
    for s in saved:
        engine._save_signal_to_queue(s)
    engine._queued_signals.append(saved[1])  # one already held
    engine._load_queued_signals_from_storage()
    engine._load_queued_signals_from_storage()
    assert lines == ["Loading 2 queued signal(s) from persistent storage...",
                     "✅ Loaded 1 queued signal(s) from storage",
                     "Loading 2 queued signal(s) from persistent storage...",
                     "✅ Loaded 0 queued signal(s) from storage"]
    assert [s.signal_id for s in engine._queued_signals] == [saved[1].signal_id, saved[0].signal_id]

    # Executed once at the opening.
    engine._last_seen_price.update({"OGDC": 100.0, "HBL": 50.0})
    engine._process_queued_signals(NOW)
    engine._load_queued_signals_from_storage()
    assert [t["symbol"] for t in engine.portfolio.get_trades(limit=None)] == ["HBL", "OGDC"]
    assert engine._queued_signals == []


def test_save_load_execute(scratch, lines, store):
    for name in ("before", "after"):
        (scratch / name).mkdir()
    before = built(lines, scratch / "before")
    before.signal_store = store
    s = snap()
    before._save_signal_to_queue(s)

    # A restart: another engine on the same store.
    engine = built(lines, scratch / "after")
    engine.signal_store = SignalStore(store.db_path, bot_id=BOT, user_id="u1")
    engine._load_queued_signals_from_storage()
    (loaded,) = engine._queued_signals
    assert loaded == s and loaded is not s and loaded.signal_id == s.signal_id
    engine._last_seen_price["OGDC"] = 100.0
    engine._process_queued_signals(NOW)
    (row,) = store.get_queued_signals(status="executed")
    assert row["signal_id"] == s.signal_id and row["executed_at"] == NOW
    assert store.get_queued_signals() == [] and engine._queued_signals == []
