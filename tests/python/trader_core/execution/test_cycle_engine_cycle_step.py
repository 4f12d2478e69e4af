"""The cycle step (cycle_once), the off-hours scan (_run_off_hours_scan) and the baselines a new market
day takes (_refresh_session_baseline, _reset_metrics_snapshot).

The engines are built by the constructor in a scratch directory and started by their own `start`, on the
pinned clock: a TickvaneService against the fake market-data API (klines scripted per day), Velquin against
the fake backend (its market status set in `market_status`, read through an ExchangeHoursService that keeps
nothing). The cycle grid, the cycle processing, the wait for the next cycle and the report of the backend's
queued orders are units of their own: they are replaced on the instance by recorders (the grid by the
plain rule of its cycle ends). The step's 30-second pauses go to a replaced `asyncio.sleep` that records
its delays."""

import asyncio
import contextlib
import threading
import time
from datetime import date, datetime, timedelta
from zoneinfo import ZoneInfo

import pytest

import qorvex.config
from qorvex.config import ExchangeHours
from qorvex.data import tickvane_service as tv
from qorvex.data.cache.kv_cache import KvCache
from qorvex.trader_core.execution import cycle_engine as ce
from qorvex.trader_core.execution.cycle_engine import EngineConfig, SignalSnapshot, TradingEngine
from qorvex.trader_core.execution.telemetry import NullTelemetry
from qorvex.utils.exchange_hours_service import ExchangeHoursService
from support.fake_backend import FakeBackend, Reply, open_market_status
from support.fake_market_data import FakeMarketData, Market, SimClock
from support.paper_engine import system_events

BOT = "bot-step"
TOKEN = "test-token"
PKT = ZoneInfo("Asia/Karachi")
MONDAY, TUESDAY = date(2024, 3, 4), date(2024, 3, 5)
FRIDAY, SATURDAY, SUNDAY, NEXT_MONDAY = date(2024, 3, 8), date(2024, 3, 9), date(2024, 3, 10), date(2024, 3, 11)
SYMBOLS = ["OGDC", "HBL"]
BANNER_RULE = "=" * 70

DAY_CHANGED = "Market day changed. Resetting first trade tracking."
WAITING_FOR_DATA = ("Waiting for first data batch (15-min delay). Market opened at 9:32 AM, data available "
                    "~9:45 AM...")
NO_CLIENT = "⚠️ No backend client configured - cannot load queued orders"
NO_ORDERS = f"✓ No queued orders found in backend for {BOT}"
ORDERS_FAILED = "❌ Failed to load queued orders from backend: "
NO_FIRST_TRADE = "Waiting for today's first market trade..."
SCAN_BANNER = ["\n" + BANNER_RULE, "🌙 MARKET CLOSED: Running off-hours strategy scan...", BANNER_RULE]
NO_SIGNALS = "✅ OFF-HOURS SCAN COMPLETE: No signals generated.\n"

CLOSED = (False, False, False)
WAITING = (True, True, False)
TRADABLE = (True, True, True)
PAPER_ONLY = (True, False, False)


def pkt(hour, minute, second=0, day=MONDAY):
    return datetime(day.year, day.month, day.day, hour, minute, second, tzinfo=PKT)


def bar(hour, minute, price, day=MONDAY):
    """A one-minute kline of the market-data API starting at hour:minute exchange time."""
    ms = int(pkt(hour, minute, day=day).timestamp() * 1000)
    return {"timestamp": ms, "open": price, "high": price, "low": price, "close": price, "volume": 100}


class NoSleep:
    """The service module's `time`: the spacing between requests is not slept."""

    def sleep(self, seconds):
        pass

    def monotonic(self):
        return time.monotonic()


class Strategy:
    name = "probe"


class Recorder:
    """The members of other units, replaced on an engine: each call is recorded in `calls` as
    (member, arguments...)."""

    def __init__(self, engine, cycle_end=None):
        self.engine, self.calls, self.cycle_end = engine, [], cycle_end
        engine._determine_cycle_end = self.determine_cycle_end
        engine._sleep_until_next_cycle = self.sleep_until_next_cycle
        engine._process_cycle = self.process_cycle
        engine._process_backend_queued_orders = self.process_backend_queued_orders

    def names(self):
        return [call[0] for call in self.calls]

    def determine_cycle_end(self, now):
        self.calls.append(("_determine_cycle_end", now))
        return self.cycle_end(now) if callable(self.cycle_end) else self.cycle_end

    async def sleep_until_next_cycle(self):
        self.calls.append(("_sleep_until_next_cycle",))

    def process_cycle(self, cycle_end, **kwargs):
        self.calls.append(("_process_cycle", cycle_end, kwargs))
        self.engine._last_cycle_close = cycle_end

    def process_backend_queued_orders(self, queued_orders, now):
        self.calls.append(("_process_backend_queued_orders", queued_orders, now))

    def cycles(self):
        """The cycle ends the step handed to the cycle processing (the scan's own pass left out)."""
        return [c[1] for c in self.calls if c[0] == "_process_cycle" and c[2]["telemetry"]]


def grid(engine, minutes=15):
    """The cycle ends of the session grid: the latest grid point at or before `now` inside the engine's
    session window and later than its last cycle close."""
    def determine(now):
        start, end = engine._session_start, engine._session_end
        if now < start:
            return None
        floored = now.replace(minute=now.minute - now.minute % minutes, second=0, microsecond=0)
        if engine._last_cycle_close is not None and floored <= engine._last_cycle_close:
            return None
        floored = max(floored, start)
        return None if floored > end else floored
    return determine


class World:
    """The scratch directory, the pinned clock, the fake APIs and the engines started in them."""

    def __init__(self, tmp_path, stack, clock, backend, lines, sleeps):
        self.tmp_path, self.stack, self.clock, self.backend = tmp_path, stack, clock, backend
        self.lines, self.sleeps = lines, sleeps
        self.md = self.stack.enter_context(FakeMarketData(market=Market(clock=SimClock(speed=0))))
        self.service = tv.TickvaneService(self.md.url, timeout=2, cache=KvCache(str(tmp_path / "cache.db")))
        backend.on(f"/bots/{BOT}/executions", Reply(json={"executions": []}))

    def klines(self, bars_by_symbol):
        for symbol, bars in bars_by_symbol.items():
            self.md.set_data(f"/klines/{symbol}/1m", bars)

    def status(self, flags):
        can_paper_trade, is_open, can_trade = flags
        self.backend.market_status = {**open_market_status(), "can_paper_trade": can_paper_trade,
                                      "is_open": is_open, "can_trade": can_trade}

    def engine(self, now, symbols=SYMBOLS, backend=True, start=True, **config):
        """An engine started at `now` (the clock is pinned there), its lines and pauses cleared."""
        self.clock(now)
        if backend:
            config.update(backend_url=self.backend.url, api_token=TOKEN)
        config.setdefault("log_dir", self.tmp_path / "logs")
        engine = TradingEngine(list(symbols), Strategy(), data_service=self.service, bot_id=BOT,
                               config=EngineConfig(**config), telemetry=NullTelemetry())
        engine._exchange_hours_service = ExchangeHoursService(
            backend_url=self.backend.url, api_token=TOKEN, cache_ttl_seconds=0)
        if start:
            engine.start()
        self.lines.clear()
        self.sleeps.clear()
        return engine

    def step(self, engine, at=None):
        if at is not None:
            self.clock(at)
        asyncio.run(engine.cycle_once())


@pytest.fixture
def lines(monkeypatch):
    out = []
    monkeypatch.setattr(ce, "log_line", out.append)
    return out


@pytest.fixture
def sleeps(monkeypatch):
    """asyncio.sleep as the step reaches it: the test thread's delays are recorded and not slept (the fake
    servers' own threads sleep for real)."""
    delays, real, main = [], asyncio.sleep, threading.main_thread()

    async def sleep(delay, result=None):
        if threading.current_thread() is not main:
            return await real(delay, result)
        delays.append(delay)
        return result
    monkeypatch.setattr(asyncio, "sleep", sleep)
    return delays


@pytest.fixture
def world(tmp_path, monkeypatch, fake_backend, clock, lines, sleeps):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(qorvex.config.settings, "backend_url", fake_backend.url)
    monkeypatch.setattr(qorvex.config.settings, "exchange_hours", ExchangeHours(9, 30, 15, 30))
    monkeypatch.setattr(tv, "time", NoSleep())
    with contextlib.ExitStack() as stack:
        yield World(tmp_path, stack, clock, fake_backend, lines, sleeps)


TRADED_MONDAY = {"OGDC": [bar(9, 31, 100.0), bar(9, 40, 101.0)], "HBL": [bar(9, 35, 200.0)]}
ONE_TRADED = {"OGDC": [bar(10, 7, 100.0)], "HBL": []}
NONE_TRADED = {"OGDC": [], "HBL": []}
MONDAY_ONLY = {"OGDC": [bar(10, 7, 100.0), bar(14, 59, 104.5)], "HBL": [bar(11, 0, 200.0)]}


def ready(world, flags, now=pkt(11, 5), klines=TRADED_MONDAY, cycle_end=None, **config):
    """An engine started at `now` on `klines`, the market status `flags`, the other units recorded."""
    world.klines(klines)
    world.status(flags)
    engine = world.engine(now, **config)
    return engine, Recorder(engine, cycle_end=cycle_end)


def status_requests(world):
    return world.backend.requests_to("/market/status")


# --- the guard and the backend replay ------------------------------------------------------------------------


def test_a_stopped_engine_does_nothing(world, capsys):
    world.klines(TRADED_MONDAY)
    engine = world.engine(pkt(11, 5), start=False)
    recorder = Recorder(engine, cycle_end=pkt(11, 0))
    world.backend.requests.clear()
    capsys.readouterr()

    world.step(engine)

    assert world.backend.requests == [] and recorder.calls == []
    assert world.lines == [] and world.sleeps == [] and capsys.readouterr().out == ""


@pytest.mark.parametrize("backend_url, replays", [("backend", 1), ("", 0), (None, 0)])
def test_backend_executions_are_replayed_only_with_a_backend_address(world, backend_url, replays):
    engine, _ = ready(world, PAPER_ONLY)
    engine.config.backend_url = world.backend.url if backend_url == "backend" else backend_url

    world.step(engine)

    assert len(world.backend.requests_to(f"/bots/{BOT}/executions")) == replays
    assert len(status_requests(world)) == 1


# --- the branch table ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("flags, scan_done, cycle_end, queued, calls, lines, pauses", [
    # Paper trading closed, no scan yet today: the scan, and nothing else.
    (CLOSED, False, pkt(11, 0), 0, ["_run_off_hours_scan"], [], []),
    # Scan done, no cycle end due: the wait for the next cycle.
    (CLOSED, True, None, 0, ["_determine_cycle_end", "_sleep_until_next_cycle"], [], []),
    # Scan done, a cycle end still due: that cycle, without the first-trade check.
    (CLOSED, True, pkt(11, 0), 2, ["_determine_cycle_end", "_determine_cycle_end", "_process_cycle"],
     ["Paper trading closed. 2 signal(s) queued for next market open."], []),
    # Open, data not yet there: the report and one pause.
    (WAITING, False, pkt(11, 0), 0, [], [WAITING_FOR_DATA], [30.0]),
    # Open and tradable: the queued orders, the first trades, the cycle.
    (TRADABLE, False, pkt(11, 0), 0,
     ["_load_symbol_history", "_determine_cycle_end", "_process_cycle"], [NO_ORDERS], []),
    # Paper trading possible, exchange closed: the first trades and the cycle, no queued orders.
    (PAPER_ONLY, False, pkt(11, 0), 0, ["_load_symbol_history", "_determine_cycle_end", "_process_cycle"], [],
     []),
], ids=["closed-scan", "closed-wait", "closed-due", "waiting-for-data", "tradable", "paper-only"])
def test_the_market_status_decides_the_step(world, flags, scan_done, cycle_end, queued, calls, lines, pauses):
    world.klines({"OGDC": [bar(9, 31, 100.0)], "HBL": []})
    world.status(flags)
    engine = world.engine(pkt(11, 5))
    recorder = Recorder(engine, cycle_end=cycle_end)
    engine._run_off_hours_scan = lambda: recorder.calls.append(("_run_off_hours_scan",))
    real_load = engine._load_symbol_history
    engine._load_symbol_history = lambda *a, **k: (recorder.calls.append(("_load_symbol_history", a)),
                                                   real_load(*a, **k))[1]
    engine._off_hours_scan_done = scan_done
    engine._queued_signals.extend(object() for _ in range(queued))
    world.backend.requests.clear()

    world.step(engine)

    assert recorder.names() == calls
    assert world.lines == lines and world.sleeps == pauses
    assert len(world.backend.requests_to("/orders")) == (1 if flags == TRADABLE else 0)
    if "_process_cycle" in calls:
        assert recorder.calls[-1] == ("_process_cycle", cycle_end,
                                      {"telemetry": True, "warm_start": False, "log_warm": False})
    if "_load_symbol_history" in calls:  # HBL has no first trade: only its history is loaded
        assert [c[1] for c in recorder.calls if c[0] == "_load_symbol_history"] == [("HBL",)]


def test_waiting_for_data_records_the_local_time(world):
    engine, recorder = ready(world, WAITING, now=pkt(9, 40), cycle_end=pkt(9, 30))
    engine._local_tz = ZoneInfo("UTC")

    world.step(engine)
    world.step(engine)

    waiting = [e for e in system_events(engine) if e["event"] == "waiting_for_data"]
    assert [(e["message"], e["level"], e["context"]) for e in waiting] == [
        (WAITING_FOR_DATA, "info", {"local_time": "2024-03-04T04:40:00+00:00"})] * 2
    assert world.lines == [WAITING_FOR_DATA] * 2 and world.sleeps == [30.0, 30.0]
    assert recorder.calls == [] and world.backend.requests_to("/orders") == []


# --- the day change ------------------------------------------------------------------------------------------


def test_a_step_on_the_same_date_resets_nothing(world):
    engine, _ = ready(world, PAPER_ONLY, now=pkt(10, 5))
    firsts = dict(engine._symbol_first_trade_time)
    engine._last_seen_ts["OGDC"] = pkt(9, 40)
    engine._off_hours_scan_done = True
    equity = engine._session_start_equity = 123.0

    world.step(engine, pkt(23, 59, 59))

    assert DAY_CHANGED not in world.lines
    assert engine._symbol_first_trade_time == firsts and engine._last_seen_ts == {"OGDC": pkt(9, 40)}
    assert engine._off_hours_scan_done is True and engine._session_start_equity == equity


def test_without_a_trading_day_nothing_is_reset(world):
    world.status(PAPER_ONLY)
    engine = world.engine(pkt(10, 5), start=False)
    Recorder(engine)
    engine.is_running, engine._today_date = True, None
    engine._last_seen_ts["OGDC"] = pkt(9, 40)

    world.step(engine)

    assert DAY_CHANGED not in world.lines  # (the step's history loads then date the engine)
    assert engine._last_seen_ts == {"OGDC": pkt(9, 40)}


@pytest.mark.parametrize("reset", [False, True], ids=["baseline-kept", "baseline-reset"])
def test_the_first_step_of_a_new_date(world, reset):
    engine, _ = ready(world, CLOSED, now=pkt(15, 0), reset_session_metrics_on_warm_start=reset)
    engine._run_off_hours_scan = lambda: None
    engine.portfolio.buy("OGDC", 10, 100.0)
    engine.portfolio.revalue_and_snapshot(pkt(15, 0), {"OGDC": 110.0})
    maps = engine._symbol_first_trade_time, engine._symbol_open_price_today, engine._last_seen_ts
    engine._last_seen_ts["OGDC"] = pkt(15, 0)
    engine._off_hours_scan_done = True
    baseline_before = engine._metrics_baseline

    world.step(engine, pkt(0, 0, 1, day=TUESDAY))
    world.step(engine, pkt(0, 5, day=TUESDAY))

    assert world.lines.count(DAY_CHANGED) == 1
    assert engine._today_date == TUESDAY
    # The maps are the same objects, emptied.
    assert all(a is b for a, b in zip(maps, (engine._symbol_first_trade_time, engine._symbol_open_price_today,
                                             engine._last_seen_ts)))
    assert maps == ({}, {}, {})
    # The scan is armed again (the second step then finds it done by the first).
    assert engine._off_hours_scan_done is False
    summary = engine.portfolio.get_summary()
    assert engine._session_start_equity == summary.equity and type(engine._session_start_equity) is float
    resets = [e for e in system_events(engine) if e["event"] == "session_metrics_reset"]
    if reset:
        assert engine._metrics_baseline is not baseline_before
        assert engine._metrics_baseline == {"equity": summary.equity, "cash": summary.cash,
                                            "unrealized_pnl": summary.unrealized_pnl,
                                            "realized_pnl": summary.realized_pnl}
        assert list(engine._metrics_baseline) == ["equity", "cash", "unrealized_pnl", "realized_pnl"]
        assert [(e["message"], e["level"], e["context"]) for e in resets] == [
            ("Session metrics reset at warm start", "info", None)]
    else:
        assert engine._metrics_baseline is baseline_before and resets == []


def test_the_new_day_takes_its_own_session_window(world):
    engine, _ = ready(world, CLOSED, now=pkt(15, 0))
    engine._run_off_hours_scan = lambda: None
    close_before = engine._last_cycle_close

    world.step(engine, pkt(8, 0, day=TUESDAY))

    assert (engine._session_start, engine._session_end) == (pkt(9, 30, day=TUESDAY), pkt(15, 45, day=TUESDAY))
    assert engine._last_cycle_close == close_before


def test_a_run_over_two_trading_days_processes_the_second_day(world, capsys):
    engine, recorder = ready(world, TRADABLE, now=pkt(9, 46))
    recorder.cycle_end = grid(engine)

    for at in (pkt(9, 46), pkt(10, 1), pkt(15, 44), pkt(15, 50), pkt(16, 10)):
        world.step(engine, at)
    world.status(CLOSED)
    world.step(engine, pkt(17, 0))  # the evening's scan
    world.klines({"OGDC": [bar(9, 31, 100.0, day=MONDAY), bar(9, 33, 102.0, day=TUESDAY)],
                  "HBL": [bar(9, 35, 200.0, day=MONDAY)]})
    world.step(engine, pkt(0, 5, day=TUESDAY))  # the night: a new date, closed
    world.status(TRADABLE)
    for at in (pkt(9, 46, day=TUESDAY), pkt(10, 2, day=TUESDAY)):
        world.step(engine, at)

    assert recorder.cycles() == [pkt(9, 45), pkt(10, 0), pkt(15, 30), pkt(15, 45), pkt(9, 45, day=TUESDAY),
                                 pkt(10, 0, day=TUESDAY)]
    assert world.lines.count(DAY_CHANGED) == 1
    # Tuesday's first trade comes from Tuesday's klines only.
    assert engine._symbol_first_trade_time["OGDC"].astimezone(PKT) == pkt(9, 33, day=TUESDAY)
    assert "Market session ended" in capsys.readouterr().out  # after Monday's last cycle


def test_no_cycle_runs_on_a_weekend(world):
    friday = {"OGDC": [bar(9, 20, 100.0, day=FRIDAY)], "HBL": [bar(9, 20, 200.0, day=FRIDAY)]}
    engine, recorder = ready(world, PAPER_ONLY, now=pkt(14, 20, day=FRIDAY), klines=friday)
    recorder.cycle_end = grid(engine)
    scans = []
    engine._run_off_hours_scan = lambda: (scans.append(ce.now_tz().date()),
                                          setattr(engine, "_off_hours_scan_done", True))

    world.step(engine, pkt(14, 31, day=FRIDAY))
    world.status(CLOSED)
    windows = []
    for day in (SATURDAY, SUNDAY):
        for at in (pkt(10, 0, day=day), pkt(11, 16, day=day)):
            world.step(engine, at)
        windows.append(engine._session_start)
    world.klines({s: bars + [bar(9, 31, 101.0, day=NEXT_MONDAY)] for s, bars in friday.items()})
    world.status(TRADABLE)
    world.step(engine, pkt(9, 46, day=NEXT_MONDAY))

    assert recorder.cycles() == [pkt(14, 30, day=FRIDAY), pkt(9, 45, day=NEXT_MONDAY)]
    assert scans == [SATURDAY, SUNDAY]
    assert windows == [pkt(9, 30, day=FRIDAY)] * 2  # no window taken on Saturday or Sunday
    assert engine._session_end == pkt(15, 45, day=NEXT_MONDAY)
    assert recorder.names().count("_sleep_until_next_cycle") == 2  # the second step of each weekend day


# --- the backend's queued orders -----------------------------------------------------------------------------


def order(symbol, side="BUY", bot=BOT, status="QUEUED"):
    return {"symbol": symbol, "side": side, "quantity": 500, "submission_time": "2024-03-04T04:00:00+00:00",
            "bot_id": bot, "status": status}




def test_the_queued_orders_request(world):
    engine, recorder = ready(world, TRADABLE)
    mine = [order("OGDC"), order("HBL", "SELL"), order("LUCK")]
    world.backend.orders[:] = mine + [order("PPL", bot="other-bot"), order("MCB", status="EXECUTED")]

    world.step(engine)

    (request,) = world.backend.requests_to("/orders")
    assert request.method == "GET" and request.raw_path == "/orders"
    assert request.query == {"status": "QUEUED", "bot_id": BOT, "limit": "1000"}
    assert request.headers["X-Velquin-Token"] == TOKEN and request.headers["x-trading-mode"] == "live"
    assert world.lines == ["✓ Found 3 queued order(s) from backend. Processing..."]
    (call,) = [c for c in recorder.calls if c[0] == "_process_backend_queued_orders"]
    assert call[1] == mine and call[2] == pkt(11, 5)


@pytest.mark.parametrize("reply, line", [
    (Reply(json={}), NO_ORDERS),
    (Reply(json={"orders": []}), NO_ORDERS),
    (Reply(status=500, json={"detail": "down"}), ORDERS_FAILED + "500 Server Error"),
    (Reply(json=[1, 2]), ORDERS_FAILED + "'list' object has no attribute 'get'"),
    (Reply(text="not json"), ORDERS_FAILED),
], ids=["empty-object", "empty-list", "status-500", "not-an-object", "not-json"])
def test_queued_order_replies(world, reply, line):
    engine, recorder = ready(world, TRADABLE)
    world.backend.on("/orders", reply)

    world.step(engine)

    (shown,) = world.lines
    assert shown.startswith(line)
    assert "_process_backend_queued_orders" not in recorder.names()
    assert "_determine_cycle_end" in recorder.names()  # the step goes on


def test_a_slow_backend_is_a_failure_of_the_request(world):
    engine, recorder = ready(world, TRADABLE)
    engine._backend_client.timeout = 0.3
    world.backend.on("/orders", Reply(json={"orders": [order("OGDC")]}, delay=3.0))

    began = time.monotonic()
    world.step(engine)

    assert time.monotonic() - began < 2.5
    (shown,) = world.lines
    assert shown.startswith(ORDERS_FAILED) and "timed out" in shown.lower()
    assert "_determine_cycle_end" in recorder.names()


@pytest.mark.parametrize("timeout, expected", [(0.3, 0.3), (2, 2), (0, 5.0), (-1.0, 5.0), (None, 5.0),
                                               ("3", 5.0), (True, 5.0), (float("inf"), 5.0)])
def test_the_request_time_out(world, timeout, expected):
    engine, _ = ready(world, TRADABLE)
    sent = []
    reader = engine._backend_client._reader
    real_get = reader.get
    reader.get = lambda *a, **k: (sent.append(k), real_get(*a, **k))[1]
    engine._backend_client.timeout = timeout

    world.step(engine)

    (kwargs,) = sent
    assert kwargs["timeout"] == expected and kwargs["allow_redirects"] is False


def test_a_redirect_is_not_followed(world):
    engine, recorder = ready(world, TRADABLE)
    with FakeBackend() as elsewhere:
        world.backend.on("/orders", Reply(status=302, headers={"Location": elsewhere.url + "/orders"}))
        world.step(engine)
        assert elsewhere.requests == []
    (shown,) = world.lines
    assert shown.startswith(ORDERS_FAILED) and "302" in shown and TOKEN not in shown


def test_a_redirect_status_passed_by_the_session_is_a_failure(world):
    """A session that hands a 3xx back (raise_for_status lets it pass) does not make it an answer."""
    engine, recorder = ready(world, TRADABLE)
    world.backend.on("/orders", Reply(status=302, json={"orders": [order("OGDC")]},
                                      headers={"Location": "/elsewhere"}))
    import requests
    engine._backend_client._reader = requests.Session()

    world.step(engine)

    assert world.lines == [ORDERS_FAILED + f"Unexpected status 302 for url: {world.backend.url}/orders"
                           f"?status=QUEUED&bot_id={BOT}&limit=1000"]
    assert "_process_backend_queued_orders" not in recorder.names()


def test_a_base_url_ending_in_a_slash_is_not_trimmed(world):
    engine, _ = ready(world, TRADABLE)
    engine._backend_client.base_url = world.backend.url + "/"

    world.step(engine)

    assert [r.raw_path for r in world.backend.requests if "orders" in r.raw_path] == ["//orders"]


def test_without_a_backend_client(world):
    engine, recorder = ready(world, TRADABLE, cycle_end=pkt(11, 0), backend=False)
    assert engine._backend_client is None

    world.step(engine)
    world.step(engine)

    assert world.lines == [NO_CLIENT] * 2
    assert recorder.cycles() == [pkt(11, 0), pkt(11, 0)]


# --- today's first trades ------------------------------------------------------------------------------------


def test_one_symbol_with_a_first_trade_is_enough(world):
    engine, recorder = ready(world, PAPER_ONLY, klines=ONE_TRADED, cycle_end=pkt(11, 0))
    engine._symbol_first_trade_time.clear()

    world.step(engine)

    assert list(engine._symbol_first_trade_time) == ["OGDC"]
    assert recorder.cycles() == [pkt(11, 0)] and world.sleeps == [] and NO_FIRST_TRADE not in world.lines


def test_no_first_trade_yet(world):
    engine, recorder = ready(world, PAPER_ONLY, now=pkt(9, 40), klines=NONE_TRADED, cycle_end=pkt(9, 30))
    loads = []
    engine._load_symbol_history = lambda symbol, **kw: loads.append((symbol, kw))

    world.step(engine)

    assert loads == [(s, {"up_to": pkt(9, 40), "use_cache": False, "publish": False}) for s in SYMBOLS]
    assert world.lines == [NO_FIRST_TRADE] and world.sleeps == [30.0] and recorder.calls == []


def test_a_failing_history_load_is_dropped(world):
    engine, recorder = ready(world, PAPER_ONLY, klines=ONE_TRADED, cycle_end=pkt(11, 0))
    engine._symbol_first_trade_time.clear()
    real_load = engine._load_symbol_history
    tried = []

    def load(symbol, **kwargs):
        tried.append(symbol)
        if symbol == "HBL":
            raise ValueError("broken history")
        return real_load(symbol, **kwargs)
    engine._load_symbol_history = load
    engine.symbols = ["HBL", "OGDC"]

    world.step(engine)

    assert tried == ["HBL", "OGDC"] and recorder.cycles() == [pkt(11, 0)]
    assert not any("broken history" in line for line in world.lines)


def test_the_live_stream_skips_the_first_trade_check(world):
    engine, recorder = ready(world, PAPER_ONLY, klines=NONE_TRADED, cycle_end=pkt(11, 0))
    engine._using_websocket = True
    engine._load_symbol_history = lambda *a, **k: pytest.fail("no history load on the live stream")

    world.step(engine)

    assert recorder.cycles() == [pkt(11, 0)] and world.sleeps == []


# --- no cycle end, and a failing cycle -----------------------------------------------------------------------


def test_no_cycle_end_and_no_last_close_is_silent(world, capsys):
    engine, _ = ready(world, PAPER_ONLY)
    engine._last_cycle_close = None
    capsys.readouterr()

    world.step(engine)

    assert capsys.readouterr().out == "" and world.lines == []


@pytest.mark.parametrize("last_close, session_end, zone, out", [
    (pkt(15, 45), pkt(15, 45), PKT, "\n⏸️  Market session ended. Last cycle was at 15:45 PKT\n\n"),
    (pkt(15, 30), pkt(15, 45), PKT, "\n⏸️  Waiting for next cycle at 15:45 PKT (current: 11:05 PKT)\n\n"),
    (pkt(11, 0), pkt(15, 45), PKT, "\n⏸️  Waiting for next cycle at 11:15 PKT (current: 11:05 PKT)\n\n"),
    (pkt(15, 30), None, PKT, "\n⏸️  Waiting for next cycle at 15:45 PKT (current: 11:05 PKT)\n\n"),
    (pkt(11, 0), pkt(15, 45), ZoneInfo("UTC"),
     "\n⏸️  Waiting for next cycle at 06:15 UTC (current: 06:05 UTC)\n\n"),
], ids=["session-ended", "at-the-session-end", "waiting", "no-session-end", "utc"])
def test_no_cycle_end(world, capsys, last_close, session_end, zone, out):
    engine, _ = ready(world, PAPER_ONLY)
    engine._last_cycle_close, engine._session_end, engine._local_tz = last_close, session_end, zone
    capsys.readouterr()

    world.step(engine)

    assert capsys.readouterr().out == out and world.lines == []


def test_a_failing_cycle_gives_two_lines(world):
    engine, _ = ready(world, PAPER_ONLY, cycle_end=pkt(11, 0))

    def boom(cycle_end, **kwargs):
        raise RuntimeError("window broke")
    engine._process_cycle = boom

    world.step(engine)

    failed, trace = world.lines
    assert failed == "Cycle processing failed: window broke. Continuing to next cycle..."
    assert trace.startswith("Traceback details: Traceback (most recent call last):\n")
    assert trace.endswith("RuntimeError: window broke") and "in boom" in trace


def test_a_cancelled_pause_reaches_the_caller(world, monkeypatch):
    engine, _ = ready(world, WAITING, now=pkt(9, 40))

    async def cancelled(delay, result=None):
        raise asyncio.CancelledError()
    monkeypatch.setattr(asyncio, "sleep", cancelled)

    with pytest.raises(asyncio.CancelledError):
        asyncio.run(engine.cycle_once())


def test_a_failing_market_status_leaves_the_step(world):
    world.klines(TRADED_MONDAY)
    engine = world.engine(pkt(11, 5))
    Recorder(engine)

    class Broken:
        def get_status(self):
            raise OSError("no status")
    engine._exchange_hours_service = Broken()

    with pytest.raises(OSError, match="^no status$"):
        world.step(engine)


# --- the off-hours scan --------------------------------------------------------------------------------------


def snapshot(symbol, side, qty, price):
    return SignalSnapshot(symbol, side, side, side, pkt(17, 0), price, price, qty)


def test_the_scan_runs_the_cycle_processing_over_the_latest_day(world):
    """The scan's pass lets each symbol's history fall back to its latest trading day."""
    engine, recorder = ready(world, CLOSED, now=pkt(17, 0), klines=MONDAY_ONLY)
    seen = {}

    def process_cycle(cycle_end, **kwargs):
        recorder.calls.append(("_process_cycle", cycle_end, kwargs))
        for symbol in engine.symbols:
            frame = engine._load_symbol_history(symbol, up_to=cycle_end, use_cache=False, publish=False,
                                                fallback_to_recent=kwargs["fallback_to_recent"])
            seen[symbol] = list(frame["price"])
        engine._last_cycle_close = cycle_end
    engine._process_cycle = process_cycle

    world.step(engine, pkt(9, 0, day=TUESDAY))  # before Tuesday's opening: no rows today

    assert recorder.calls == [("_process_cycle", pkt(9, 0, day=TUESDAY),
                               {"telemetry": False, "warm_start": False, "log_warm": False,
                                "fallback_to_recent": True})]
    assert seen == {"OGDC": [100.0, 104.5], "HBL": [200.0]}
    assert world.lines == [DAY_CHANGED] + SCAN_BANNER + [
        f"[{symbol}] No data for today. Falling back to most recent data: 2024-03-04" for symbol in SYMBOLS
    ] + [NO_SIGNALS]
    assert engine._off_hours_scan_done is True and engine._last_cycle_close == pkt(9, 0, day=TUESDAY)


def test_the_scan_reports_the_queued_signals(world):
    engine, _ = ready(world, CLOSED, now=pkt(17, 0))
    engine._queued_signals.extend([snapshot("OGDC", "BUY", 500, 10), snapshot("HBL", "SELL", 25, 123.456)])

    engine._run_off_hours_scan()

    assert world.lines == SCAN_BANNER + [
        BANNER_RULE, "✅ OFF-HOURS SCAN COMPLETE: 2 signal(s) queued for next market open.",
        "   -> OGDC: BUY 500 @ ~10.00", "   -> HBL: SELL 25 @ ~123.46", BANNER_RULE + "\n"]


def test_a_failing_scan_is_not_repeated_that_date(world):
    engine, recorder = ready(world, CLOSED, now=pkt(17, 0))

    def boom(cycle_end, **kwargs):
        recorder.calls.append(("_process_cycle", cycle_end, kwargs))
        raise KeyError("OGDC")
    engine._process_cycle = boom

    world.step(engine)
    world.step(engine, pkt(17, 30))

    *banner, failed, trace = world.lines
    assert banner == SCAN_BANNER and failed == "Off-hours scan failed: 'OGDC'"
    assert trace.startswith("Traceback (most recent call last):\n") and trace.endswith("KeyError: 'OGDC'")
    assert engine._off_hours_scan_done is True
    # The second step finds the scan done and waits for the next cycle.
    assert recorder.names() == ["_process_cycle", "_determine_cycle_end", "_sleep_until_next_cycle"]


# --- the session baselines -----------------------------------------------------------------------------------


class Summary:
    def __init__(self, equity, cash=500, unrealized_pnl=0, realized_pnl=-2.5):
        self.equity, self.cash, self.unrealized_pnl, self.realized_pnl = equity, cash, unrealized_pnl, realized_pnl


class Portfolio:
    def __init__(self, summary):
        self.summary = summary

    def get_summary(self):
        return self.summary


def test_the_metrics_snapshot_takes_four_floats(world):
    engine = world.engine(pkt(11, 5), start=False)
    engine._reset_metrics_snapshot(Summary(1000))
    assert engine._metrics_baseline == {"equity": 1000.0, "cash": 500.0, "unrealized_pnl": 0.0,
                                        "realized_pnl": -2.5}
    assert all(type(v) is float for v in engine._metrics_baseline.values())
    assert list(engine._metrics_baseline) == ["equity", "cash", "unrealized_pnl", "realized_pnl"]


def test_an_unconvertible_figure_keeps_the_old_baseline(world):
    engine = world.engine(pkt(11, 5), start=False, reset_session_metrics_on_warm_start=True)
    before = engine._metrics_baseline
    engine.portfolio = Portfolio(Summary(2000, realized_pnl="n/a"))

    with pytest.raises(ValueError):
        engine._refresh_session_baseline()

    assert engine._session_start_equity == 2000.0 and engine._metrics_baseline is before
    assert [e for e in system_events(engine) if e["event"] == "session_metrics_reset"] == []

    engine.portfolio = Portfolio(Summary(None))
    with pytest.raises(TypeError):
        engine._refresh_session_baseline()
    assert engine._session_start_equity == 2000.0
