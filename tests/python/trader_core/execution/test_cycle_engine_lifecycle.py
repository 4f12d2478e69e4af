"""Start-up, warm start and stop of TradingEngine (start, _initialize_history, stop).

Start-up and stop run on engines built by the constructor in a scratch directory: the real wallet
manager, portfolio file, session keeper and telemetry chain (its callback sink records the reports), a
TickvaneService against the fake market-data API (klines of the pinned day from a still SimClock market,
or scripted), a TickStreamSource (not started) for the bar-close form, and Velquin against the fake
backend. The warm start's price seeding runs on engines from `TradingEngine.__new__` given the members it
reads, with the history load and the signal snapshot replaced on the instance."""

import asyncio
import contextlib
import json
import sys
import time
from datetime import date, datetime, timedelta
from types import SimpleNamespace
from urllib.parse import quote
from zoneinfo import ZoneInfo, ZoneInfoNotFoundError

import pandas as pd
import pytest

import qorvex.client
import qorvex.config
from qorvex.client import Velquin
from qorvex.config import ExchangeHours
from qorvex.data import tickvane_service as tv
from qorvex.data.cache.kv_cache import KvCache
from qorvex.data.feed_mode import TradingMode
from qorvex.data.tick_stream_source import TickStreamSource
from qorvex.trader_core.execution import cycle_engine as ce
from qorvex.trader_core.execution.cycle_engine import EngineConfig, TradingEngine
from qorvex.trader_core.execution.paper_wallet import PaperWalletManager
from qorvex.trader_core.portfolio.metrics import TradeMetrics
from qorvex.trader_core.portfolio.service import PortfolioService, Position, Session
from qorvex.utils.logger import SYSTEM_FILE
from support.fake_market_data import FakeMarketData, Market, SimClock

BOT = "bot-life"
PKT = ZoneInfo("Asia/Karachi")
MONDAY = date(2024, 3, 4)
SATURDAY = date(2024, 3, 9)
SYMBOLS = ["OGDC", "HBL"]
RULE = "-" * 70
WALLET = {"OGDC": {"qty": 5, "avg_cost": 50.0}, "HBL": {"qty": 10, "avg_cost": 100.0}}

PASSED = "✅ Data source validation passed: WebSocket-only mode confirmed"
CLOSED = "Market is closed. Bot will run off-hours scan to generate queued signals."
WAITING = f"\n{RULE}\n⏳ WAITING FOR FIRST MARKET TRADE\n{RULE}\nNo trades available for today yet.\n" \
          f"Portfolio loaded. Waiting for first price update...\n{RULE}\n\n"
STREAM_SKIP = ("WebSocket mode: Skipping REST-based history initialization. History will come from WebSocket "
               "aggregator.")
PRIMED = "Warm start: Signals primed from cumulative intraday data (no trades executed)."


def pkt(hour, minute, second=0, day=MONDAY):
    return datetime(day.year, day.month, day.day, hour, minute, second, tzinfo=PKT)


def bar(hour, minute, price, day=MONDAY):
    """A one-minute kline of the market-data API starting at hour:minute exchange time."""
    ms = int(pkt(hour, minute, day=day).timestamp() * 1000)
    return {"timestamp": ms, "open": price, "high": price, "low": price, "close": price, "volume": 100}


def money(amount):
    return f"{amount:,.0f}"


def raising(error):
    """A stand-in for a member or method that raises `error`."""
    def fail(*args, **kwargs):
        raise error
    return fail


class NoSleep:
    """The service module's `time`: the spacing between requests is not slept."""

    def sleep(self, seconds):
        pass

    def monotonic(self):
        return time.monotonic()


class Strategy:
    name = "probe"


class World:
    """The scratch directory, the pinned clock, the fake APIs and the engines built in them."""

    def __init__(self, tmp_path, stack, clock, backend):
        self.tmp_path, self.stack, self.clock, self.backend = tmp_path, stack, clock, backend
        self.md = self.service = None

    def open(self, now):
        """Pins the clock at `now` and serves a still market whose clock reads `now`."""
        self.clock(now)
        self.md = self.stack.enter_context(
            FakeMarketData(market=Market(clock=SimClock(speed=0, start=now.timestamp()))))
        self.service = tv.TickvaneService(self.md.url, timeout=2, cache=KvCache(str(self.tmp_path / "cache.db")))
        return self

    def klines(self, symbol, bars):
        self.md.set_data(f"/klines/{symbol}/1m", bars)

    def wallet(self, cash=750.0, positions=WALLET):
        PaperWalletManager(user_id="default", bot_id=BOT).save_account(cash, positions, cash)

    def build(self, symbols=SYMBOLS, service=None, trading_mode=None, **config):
        reports = []
        engine = TradingEngine(list(symbols), Strategy(), data_service=service or self.service, bot_id=BOT,
                               config=EngineConfig(**config), in_process_push=reports.append,
                               trading_mode=trading_mode)
        engine.test_reports = reports
        return engine


@pytest.fixture
def world(tmp_path, monkeypatch, fake_backend, clock):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(qorvex.config.settings, "backend_url", fake_backend.url)
    monkeypatch.setattr(qorvex.config.settings, "exchange_hours", ExchangeHours(9, 30, 15, 30))
    monkeypatch.setattr(tv, "time", NoSleep())
    with contextlib.ExitStack() as stack:
        yield World(tmp_path, stack, clock, fake_backend)


def system_events(engine):
    path = engine._paper_logger.log_dir / SYSTEM_FILE
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines()]


def event_names(engine):
    return [e["event"] for e in system_events(engine)]


def running_reports(engine):
    return [r for r in engine.test_reports if r.get("status") == "running"]


def no_snapshot(engine):
    """The signal snapshot (built elsewhere) as a HOLD for every symbol, recording its calls."""
    engine.snapshot_calls = []

    def build(symbol, df_full, cycle_end):
        engine.snapshot_calls.append((symbol, len(df_full), cycle_end))
        return None, {"execution_side": "HOLD"}
    engine._build_signal_snapshot = build


# --- the bar-close form --------------------------------------------------------------------------------------


@pytest.mark.parametrize("warm", [False, True], ids=["fresh", "warm"])
def test_bar_close_form(world, capsys, warm):
    now = pkt(11, 3, 27)
    world.open(now)
    if warm:
        world.wallet()
    engine = world.build(service=TickStreamSource(SYMBOLS), trading_mode=TradingMode.LIVE, warm_start=warm,
                         backend_url=world.backend.url, api_token="test-token")
    client = object()
    engine._backend_client = client
    engine._last_seen_ts, engine._last_vwap = {"X": 1}, {"X": 2}
    engine._symbol_first_trade_time, engine._symbol_open_price_today = {"X": now}, {"X": 3.0}
    equity_before = engine._session_start_equity
    capsys.readouterr()

    assert engine.start() is None

    lines = capsys.readouterr().out.splitlines()
    head = [PASSED, "🚀 LIVE MODE: Initializing WebSocket streaming...", "   📡 Symbols: OGDC, HBL",
            "   ⏱️  Bar interval: 15 minutes", "   🔔 Strategy executes on bar close events"]
    tail = ["✅ WebSocket LIVE mode initialized. Waiting for bar close events..."]
    summary = engine.portfolio.get_summary()
    if warm:
        # The restored positions, valued at their average cost, go out as the first "running" report.
        assert (summary.cash, summary.equity) == (750.0, 2000.0)
        assert lines == head + [
            "⏳ Warm start: Restoring account state...", STREAM_SKIP,
            "✅ Warm start complete | Cash: 750 PKR | Equity: 2,000 PKR",
            "✅ Synced initial portfolio to backend: 2 position(s), equity Rs. 2,000.00",
            "   Positions: OGDC x 5, HBL x 10"] + tail
        (report,) = running_reports(engine)
        assert report["equity"] == 2000.0 and report["prices"] == {"OGDC": 50.0, "HBL": 100.0}
    else:
        assert lines == head + ["💰 Starting fresh | Cash: 1,000,000 PKR"] + tail
        assert running_reports(engine) == []

    assert engine.is_running is True
    assert engine._session_start == pkt(9, 30) and engine._session_end == pkt(15, 45)
    assert engine._local_tz == PKT and engine._today_date == MONDAY
    assert engine._last_cycle_close == now  # the start time, not a cycle boundary
    assert engine._last_seen_ts == engine._last_vwap == {}
    assert engine._symbol_first_trade_time == engine._symbol_open_price_today == {}
    # Left as the constructor made them.
    assert engine._backend_client is client
    assert engine._trade_count_baseline == 0 and engine._joined_mid_session is False
    assert engine._session_start_equity == equity_before
    assert "bot_started" not in event_names(engine)


@pytest.mark.parametrize("settings, zone", [
    (SimpleNamespace(), PKT),
    (SimpleNamespace(timezone="UTC"), ZoneInfo("UTC")),
], ids=["no-timezone", "utc"])
def test_the_zone_comes_from_the_settings(world, monkeypatch, settings, zone):
    world.open(pkt(11, 0))
    engine = world.build(service=TickStreamSource(SYMBOLS))
    monkeypatch.setattr(ce, "settings", settings)
    engine.start()
    assert engine._local_tz == zone and engine.is_running is True


def test_failures_before_the_portfolio_leave_the_engine_stopped(world, monkeypatch, capsys):
    world.open(pkt(11, 0))
    engine = world.build(service=TickStreamSource(SYMBOLS))
    engine._validate_data_source = raising(RuntimeError("ARCHITECTURE VIOLATION: x"))
    capsys.readouterr()
    with pytest.raises(RuntimeError, match="^ARCHITECTURE VIOLATION: x$"):
        engine.start()
    assert engine._session_start is None and engine._today_date is None and capsys.readouterr().out == ""

    del engine._validate_data_source
    monkeypatch.setattr(ce, "settings", SimpleNamespace(timezone="Nowhere/Atlantis"))
    with pytest.raises(ZoneInfoNotFoundError):
        engine.start()
    assert engine.is_running is False and engine._today_date is None


# --- the cycle form: where the first cycle starts -----------------------------------------------------------


@pytest.mark.parametrize("now, bars", [
    (pkt(11, 0, day=SATURDAY), [bar(10, 0, 101.0, day=SATURDAY - timedelta(days=1))]),
    (pkt(8, 0), []),
], ids=["saturday", "before-the-opening"])
def test_a_closed_market_without_trades(world, capsys, now, bars):
    world.open(now)
    for symbol in SYMBOLS:
        world.klines(symbol, bars)
    engine = world.build(backend_url=world.backend.url, api_token="test-token")
    client = object()
    engine._backend_client = client
    capsys.readouterr()

    engine.start()

    assert capsys.readouterr().out == CLOSED + "\n"
    assert engine.is_running is True and engine._last_cycle_close == now
    assert engine._session_start == now.replace(hour=9, minute=30)
    assert engine._last_seen_ts == engine._last_vwap == {}
    assert engine._backend_client is client and engine._trade_count_baseline == 0
    assert "bot_started" not in event_names(engine)


def test_open_hours_before_the_first_trade(world, capsys):
    now = pkt(11, 0)
    world.open(now)
    for symbol in SYMBOLS:
        world.klines(symbol, [])
    engine = world.build()
    capsys.readouterr()

    engine.start()

    assert capsys.readouterr().out == WAITING
    assert engine.is_running is True and engine._last_cycle_close == now and engine._session_start == pkt(9, 30)
    assert "bot_started" not in event_names(engine)


@pytest.mark.parametrize("firsts, start", [
    ({"OGDC": (10, 7), "HBL": (10, 21)}, (10, 0)),
    ({"OGDC": (10, 21), "HBL": (10, 7)}, (10, 0)),
    ({"OGDC": (9, 31), "HBL": (11, 2)}, (9, 30)),
    ({"OGDC": (9, 14), "HBL": (9, 50)}, (9, 30)),
], ids=["10:07-first", "10:07-second", "09:31", "before-the-opening"])
def test_the_first_cycle_starts_at_the_floored_first_trade(world, capsys, firsts, start):
    world.open(pkt(11, 5))
    for symbol, (hour, minute) in firsts.items():
        world.klines(symbol, [bar(hour, minute, 100.0), bar(hour, minute + 1, 100.5)])
    engine = world.build()
    capsys.readouterr()

    engine.start()

    assert engine._session_start == engine._last_cycle_close == pkt(*start)
    assert engine._session_start.tzinfo == PKT
    assert engine._session_end == pkt(15, 45)
    # The probe's loads record the first trades and nothing is left of what they saw.
    assert {s: t.strftime("%H:%M") for s, t in engine._symbol_first_trade_time.items()} == {
        s: f"{h:02d}:{m:02d}" for s, (h, m) in firsts.items()}
    assert engine._last_seen_ts == engine._last_vwap == {}
    assert engine.is_running is True and event_names(engine)[-1] == "bot_started"


def test_a_cycle_length_that_makes_no_grid(world, capsys):
    world.open(pkt(11, 5))
    world.klines("OGDC", [bar(10, 21, 100.0)])
    engine = world.build(symbols=["OGDC"], cycle_minutes=0)
    with pytest.raises(ValueError, match="^cycle_minutes must be a whole number of minutes above 0, not 0$"):
        engine.start()
    assert engine.is_running is False and "bot_started" not in event_names(engine)


def test_a_start_after_the_close_of_a_traded_day(world, capsys):
    world.open(pkt(17, 0))
    for symbol in SYMBOLS:
        world.klines(symbol, [bar(10, 7, 100.0), bar(15, 29, 101.0)])
    engine = world.build(backend_url=world.backend.url, api_token="test-token")
    engine.portfolio.buy("HBL", 1, 100.0)
    capsys.readouterr()

    engine.start()

    out = capsys.readouterr().out
    assert "MODE: LIVE | Symbols: OGDC, HBL | Interval: 15m" in out
    assert engine._session_start == engine._last_cycle_close == pkt(10, 0)
    assert engine._trade_count_baseline == 1 and type(engine._backend_client) is Velquin
    assert engine.is_running is True and event_names(engine)[-1] == "bot_started"


def test_a_symbol_whose_load_raises_gives_no_first_trade(world, capsys):
    world.open(pkt(11, 5))
    world.klines("OGDC", [bar(10, 21, 100.0)])
    engine = world.build()
    real_load = engine._load_symbol_history

    def load(symbol, **options):
        if symbol == "HBL":
            raise ValueError("unreadable")
        return real_load(symbol, **options)
    engine._load_symbol_history = load
    capsys.readouterr()

    engine.start()

    lines = capsys.readouterr().out.splitlines()
    assert lines[:3] == ["[OGDC] First trade today: 10:21:00 PKT @ 100.00", "", RULE]
    assert engine._session_start == pkt(10, 15)

    # Every symbol failing: the path of a day without trades.
    engine.stop()
    engine._load_symbol_history = raising(ValueError("unreadable"))
    capsys.readouterr()
    engine.start()
    assert capsys.readouterr().out == WAITING and engine._last_cycle_close == pkt(11, 5)


# --- the cycle form: banners, baseline, backend client, event ------------------------------------------------


def probe_lines():
    return ["[OGDC] First trade today: 10:07:00 PKT @ 120.00", "[HBL] First trade today: 10:21:00 PKT @ 110.00"]


def traded_morning(world):
    world.open(pkt(11, 0))
    world.klines("OGDC", [bar(10, 7, 120.0), bar(10, 40, 121.5)])
    world.klines("HBL", [bar(10, 21, 110.0), bar(10, 55, 112.25)])


@pytest.mark.parametrize("with_positions", [False, True], ids=["no-positions", "positions"])
def test_the_fresh_banner(world, capsys, with_positions):
    traded_morning(world)
    if with_positions:
        world.wallet()
    engine = world.build()
    capsys.readouterr()

    engine.start()

    cash, equity = ("750", "2,000") if with_positions else ("1,000,000", "1,000,000")
    assert capsys.readouterr().out == "\n".join(probe_lines() + [
        "", RULE, "MODE: LIVE | Symbols: OGDC, HBL | Interval: 15m", RULE, "",
        "Starting fresh from current time", f"Cash: {cash} PKR | Equity: {equity} PKR", "", ""])
    assert engine._joined_mid_session is False and running_reports(engine) == []
    (started,) = [e for e in system_events(engine) if e["event"] == "bot_started"]
    assert (started["message"], started["level"]) == ("Paper trading engine started", "info")
    assert started["context"] == {"symbols": SYMBOLS, "cycle_minutes": 15, "warm_start": False,
                                  "joined_mid_session": False}


@pytest.mark.parametrize("with_positions", [False, True], ids=["no-positions", "positions"])
def test_the_warm_banner(world, capsys, with_positions):
    traded_morning(world)
    if with_positions:
        world.wallet()
    engine = world.build(warm_start=True)
    no_snapshot(engine)
    capsys.readouterr()

    engine.start()

    summary = engine.portfolio.get_summary()
    cash, equity = money(summary.cash), money(summary.equity)
    seeded = [
        "Revalued portfolio with current market prices for 2 symbols",
        "Today's first trades (PKT):", "[OGDC] 10:07 PKT @ 120.00", "[HBL] 10:21 PKT @ 110.00"]
    if with_positions:
        # Marked at the last prices of the morning: 5 x 121.50 + 10 x 112.25.
        assert summary.equity == 750.0 + 5 * 121.5 + 10 * 112.25
        seeded.append(f"Warm start: Restored 2 positions, cash: {cash} PKR, equity: {equity} PKR")
    else:
        seeded.append(f"Warm start: No previous positions, cash: {cash} PKR, equity: {equity} PKR")
    seeded.append(PRIMED)
    completed = ["", RULE, "✅ Warm Start Completed (Portfolio synced from backend)",
                 f"Cash: {cash} PKR | Equity: {equity} PKR"]
    if with_positions:
        completed.append("Positions: 2 open")
    completed += ["Now entering LIVE PAPER TRADING...", RULE, ""]
    synced = []
    if with_positions:
        synced = [f"✅ Synced initial portfolio to backend: 2 position(s), equity Rs. {summary.equity:,.2f}",
                  "   Positions: OGDC x 5, HBL x 10"]
    assert capsys.readouterr().out == "\n".join(probe_lines() + [
        "", RULE, "MODE: LIVE-WARM | Symbols: OGDC, HBL | Interval: 15m", RULE, "",
        "Warm starting from current time: 11:00 PKT",
        "ARCHITECTURE: warm_start syncs portfolio from backend (cash, positions)",
        "Historical data seeding is separate and user-controlled.", "",
        "Restoring account state and revaluing with current market prices...", ""]
        + seeded + completed + synced + [""])

    assert engine._joined_mid_session is True and engine._session_start_equity == summary.equity
    assert [(s, n) for s, n, _ in engine.snapshot_calls] == [("OGDC", 2), ("HBL", 2)]
    assert len(running_reports(engine)) == (1 if with_positions else 0)
    (started,) = [e for e in system_events(engine) if e["event"] == "bot_started"]
    assert started["context"] == {"symbols": SYMBOLS, "cycle_minutes": 15, "warm_start": True,
                                  "joined_mid_session": True}


def test_the_trade_count_baseline_and_a_second_start(world, capsys):
    traded_morning(world)
    engine = world.build()
    engine.portfolio.buy("HBL", 3, 110.0)
    engine.portfolio.sell("HBL", 1, 111.0)
    capsys.readouterr()

    engine.start()
    assert engine._trade_count_baseline == 2
    capsys.readouterr()
    members = dict(vars(engine))
    events = system_events(engine)

    engine.start()

    assert capsys.readouterr().out == "" and system_events(engine) == events
    assert vars(engine).keys() == members.keys()
    assert all(getattr(engine, name) is value for name, value in members.items())


# name -> (config, the client's fields or None, console lines after the banner)
CLIENT_CASES = {
    "made": (dict(api_token="test-token", account_id="acc-1", user_id="u-9", use_jwt_auth=True),
             dict(api_token="test-token", account_id="acc-1", user_id="u-9", use_jwt_auth=True, timeout=5.0),
             [f"Backend client initialized for {BOT}"]),
    "empty-token": (dict(api_token=""), None, []),
    "no-token": (dict(api_token=None), None, []),
    "local-mode-not-consulted": (dict(api_token="test-token", local_mode=True), dict(api_token="test-token"),
                                 [f"Backend client initialized for {BOT}"]),
}


@pytest.mark.parametrize("name", list(CLIENT_CASES))
def test_the_backend_client(world, capsys, name):
    config, fields, lines = CLIENT_CASES[name]
    traded_morning(world)
    engine = world.build(backend_url=world.backend.url, **config)
    engine._backend_client = object()  # replaced whatever the constructor attached
    capsys.readouterr()

    engine.start()

    out = capsys.readouterr().out
    assert out.endswith("\n".join(["Cash: 1,000,000 PKR | Equity: 1,000,000 PKR", ""] + lines + [""]))
    client = engine._backend_client
    if fields is None:
        assert client is None
    else:
        assert type(client) is Velquin and (client.bot_id, client.base_url) == (BOT, world.backend.url)
        for field, value in fields.items():
            assert getattr(client, field) == value, field
    assert engine.is_running is True and event_names(engine)[-1] == "bot_started"
    assert world.backend.requests == []  # constructing the client asks nothing


def test_a_backend_client_that_cannot_be_made(world, capsys, monkeypatch):
    traded_morning(world)
    monkeypatch.setitem(sys.modules, "qorvex.client", None)  # the module missing
    message = "import of qorvex.client halted; None in sys.modules"

    fresh = world.build(backend_url=world.backend.url, api_token="test-token")
    capsys.readouterr()
    fresh.start()
    assert capsys.readouterr().out.splitlines()[-1] == f"Failed to initialize backend client: {message}"
    assert fresh._backend_client is None and fresh.is_running is True
    assert event_names(fresh)[-1] == "bot_started"

    warm = world.build(backend_url=world.backend.url, api_token="test-token", warm_start=True)
    no_snapshot(warm)
    events = system_events(warm)  # the two engines share the bot's paper logger
    capsys.readouterr()
    with pytest.raises(RuntimeError) as raised:
        warm.start()
    assert type(raised.value) is RuntimeError and str(raised.value) == (
        f"Warm start requires backend connection but initialization failed: {message}")
    lines = capsys.readouterr().out.splitlines()
    assert "✅ Warm Start Completed (Portfolio synced from backend)" in lines  # restored before the failure
    assert lines[-1] == f"Failed to initialize backend client: {message}"
    assert warm.is_running is False and warm._backend_client is None and warm._joined_mid_session is True
    assert system_events(warm) == events


@pytest.mark.parametrize("warm", [False, True], ids=["fresh", "warm"])
def test_the_token_is_masked_in_a_construction_failure(world, capsys, monkeypatch, warm):
    token = "tok/en+1=é"
    traded_morning(world)

    class Refusing:
        def __init__(self, **options):
            raise ValueError(f"rejected {options['api_token']} (sent as {quote(options['api_token'], safe='')})")
    monkeypatch.setattr(qorvex.client, "Velquin", Refusing)
    engine = world.build(backend_url=world.backend.url, api_token=token, warm_start=warm)
    no_snapshot(engine)
    capsys.readouterr()

    with pytest.raises(RuntimeError) if warm else contextlib.nullcontext() as raised:
        engine.start()

    out = capsys.readouterr().out
    assert out.splitlines()[-1] == "Failed to initialize backend client: rejected *** (sent as ***)"
    assert token not in out and quote(token, safe="") not in out
    if warm:
        assert str(raised.value).endswith("failed: rejected *** (sent as ***)")
        assert raised.value.__cause__ is None and raised.value.__context__ is None


# --- warm-start price seeding -----------------------------------------------------------------------------------


NOW = pkt(11, 0)
OLD_SEEN = pd.Timestamp("2024-03-04 04:00", tz="UTC")


def frame(prices, missing_times=False):
    times = [pd.NaT if missing_times else pd.Timestamp("2024-03-04 05:00", tz="UTC") + pd.Timedelta(minutes=k)
             for k in range(len(prices))]
    return pd.DataFrame({"ts": pd.Series(times, dtype="datetime64[ns, UTC]"),
                         "price": pd.Series(prices, dtype="float64"),
                         "volume": pd.Series([100.0] * len(prices), dtype="float64")})


def seeding_engine(symbols, loads, *, first_prices=None, rows=(), session_data=None, snapshots=None,
                   active=None, use_cache=False):
    """An engine with the members the seeding reads; the history load answers from `loads`
    (a frame, or an error to raise) and the snapshot from `snapshots` (None: HOLD)."""
    e = TradingEngine.__new__(TradingEngine)
    e.symbols = list(symbols)
    e.config = EngineConfig(use_cache=use_cache)
    e._using_websocket = False
    e._local_tz = PKT
    e._intraday_cache = {}
    e._session_data = dict(session_data or {})
    e._last_seen_ts = {s: OLD_SEEN for s in symbols}
    e._symbol_first_trade_time = {}
    e._symbol_open_price_today = dict(first_prices or {})
    e._active_signals = dict(active or {})
    e._session_start_equity = None
    e.portfolio = PortfolioService(initial_cash=10_000.0)
    with Session(e.portfolio.engine) as session:
        for symbol, qty, avg_cost in rows:
            session.add(Position(symbol=symbol, quantity=qty, avg_cost=avg_cost))
        session.commit()
    e.loads, e.revaluations, e.primed = [], [], []

    def load(symbol, **options):
        e.loads.append((symbol, options))
        answer = loads[symbol]
        if isinstance(answer, BaseException):
            raise answer
        return answer
    e._load_symbol_history = load

    real_revalue = e.portfolio.revalue_and_snapshot

    def revalue(ts, prices):
        e.revaluations.append((ts, dict(prices)))
        return real_revalue(ts, prices)
    e.portfolio.revalue_and_snapshot = revalue

    def build(symbol, df_full, cycle_end):
        e.primed.append((symbol, cycle_end))
        return (snapshots or {}).get(symbol), {"execution_side": "HOLD"}
    e._build_signal_snapshot = build
    return e


@pytest.fixture
def lines(monkeypatch):
    out = []
    monkeypatch.setattr(ce, "log_line", out.append)
    return out


EMPTY = object()  # stands for a new empty intraday frame
NO_REVALUATION = "Warning: No prices available for warm start. Portfolio not revalued."
OLD_SIGNAL, NEW_SIGNAL = object(), object()

# name -> (symbols, loads, first prices, position rows, session data before, snapshots,
#          prices revalued with (None: no revaluation), lines before the first-trade report,
#          `_last_seen_ts` after)
SEEDING_CASES = {
    "no-symbols": (
        [], {}, {}, [], {"OLD": frame([5.0])}, {}, None, [NO_REVALUATION], {}),
    "empty-frame-without-first-price": (
        ["HBL"], {"HBL": EMPTY}, {}, [], {}, {}, None, [NO_REVALUATION], {"HBL": OLD_SEEN}),
    "empty-frame-with-first-price": (
        ["HBL"], {"HBL": EMPTY}, {"HBL": 101.256}, [], {}, {}, {"HBL": 101.256},
        ["[HBL] Using today's first price: 101.26", "Revalued portfolio with current market prices for 1 symbols"],
        {"HBL": OLD_SEEN}),
    "load-raises-average-cost": (
        ["HBL"], {"HBL": ValueError("feed down")}, {"HBL": 99.0}, [("HBL", 10, 95.5)], {}, {}, {"HBL": 95.5},
        ["Could not load price for HBL during warm start: feed down",
         "Revalued portfolio with current market prices for 1 symbols"], {"HBL": OLD_SEEN}),
    "load-raises-zero-average-cost": (
        ["HBL"], {"HBL": KeyError("ts")}, {}, [("HBL", 10, 0.0)], {}, {}, None,
        ["Could not load price for HBL during warm start: 'ts'", NO_REVALUATION], {"HBL": OLD_SEEN}),
    "two-prices": (
        ["OGDC", "HBL"], {"OGDC": frame([120.0, 121.5]), "HBL": frame([110.0, 112.25, 111.0])}, {},
        [("HBL", 10, 100.0)], {}, {}, {"OGDC": 121.5, "HBL": 111.0},
        ["Revalued portfolio with current market prices for 2 symbols"],
        {"OGDC": pd.Timestamp("2024-03-04 05:01", tz="UTC"), "HBL": pd.Timestamp("2024-03-04 05:02", tz="UTC")}),
    "all-times-missing": (
        ["HBL"], {"HBL": frame([110.0, 112.0], missing_times=True)}, {}, [], {}, {}, {"HBL": 112.0},
        ["Revalued portfolio with current market prices for 1 symbols"], {"HBL": OLD_SEEN}),
    "hold-keeps-the-previous-snapshot": (
        ["OGDC", "HBL"], {"OGDC": frame([120.0]), "HBL": frame([110.0])}, {}, [], {}, {"OGDC": NEW_SIGNAL},
        {"OGDC": 120.0, "HBL": 110.0}, ["Revalued portfolio with current market prices for 2 symbols"],
        {"OGDC": pd.Timestamp("2024-03-04 05:00", tz="UTC"), "HBL": pd.Timestamp("2024-03-04 05:00", tz="UTC")}),
    # An error after the frame's price: the average cost replaces it, when there is one.
    "no-times-after-the-price-average-cost": (
        ["HBL"], {"HBL": pd.DataFrame({"price": [110.0]})}, {}, [("HBL", 10, 95.5)], {}, {}, {"HBL": 95.5},
        ["Could not load price for HBL during warm start: 'ts'",
         "Revalued portfolio with current market prices for 1 symbols"], {"HBL": OLD_SEEN}),
    "no-times-after-the-price-no-position": (
        ["HBL"], {"HBL": pd.DataFrame({"price": [110.0]})}, {}, [], {}, {}, {"HBL": 110.0},
        ["Could not load price for HBL during warm start: 'ts'",
         "Revalued portfolio with current market prices for 1 symbols"], {"HBL": OLD_SEEN}),
    # A last price that is no usable price gives the symbol today's first price, or none.
    "last-price-zero": (
        ["HBL"], {"HBL": frame([110.0, 0.0])}, {"HBL": 99.5}, [("HBL", 10, 100.0)], {}, {}, {"HBL": 99.5},
        ["[HBL] Using today's first price: 99.50", "Revalued portfolio with current market prices for 1 symbols"],
        {"HBL": pd.Timestamp("2024-03-04 05:01", tz="UTC")}),
    "last-price-below-zero": (
        ["HBL"], {"HBL": frame([-3.0])}, {}, [("HBL", 10, 100.0)], {}, {}, None, [NO_REVALUATION],
        {"HBL": pd.Timestamp("2024-03-04 05:00", tz="UTC")}),
    "last-price-nan-first-price-zero": (
        ["HBL"], {"HBL": frame([float("nan")])}, {"HBL": 0.0}, [], {}, {}, None, [NO_REVALUATION],
        {"HBL": pd.Timestamp("2024-03-04 05:00", tz="UTC")}),
}


@pytest.mark.parametrize("name", list(SEEDING_CASES))
def test_warm_seeding(name, lines):
    (symbols, loads, first_prices, rows, session_data, snapshots, revalued, head,
     last_seen) = SEEDING_CASES[name]
    loads = {s: ce._empty_intraday_frame() if f is EMPTY else f for s, f in loads.items()}
    e = seeding_engine(symbols, loads, first_prices=first_prices, rows=rows, session_data=session_data,
                       snapshots=snapshots, active={"HBL": OLD_SIGNAL}, use_cache=True)

    assert e._initialize_history(NOW) is None

    assert e.loads == [(s, {"up_to": NOW, "use_cache": True, "publish": False}) for s in symbols]
    for symbol in symbols:  # kept under both maps, empty frames included
        if isinstance(loads[symbol], BaseException):
            assert symbol not in e._intraday_cache and symbol not in e._session_data
        else:
            assert e._intraday_cache[symbol] is e._session_data[symbol] is loads[symbol]
    assert e.revaluations == ([] if revalued is None else [(NOW, revalued)])
    summary = e.portfolio.get_summary()
    held = len(summary.positions)
    report = (f"Warm start: Restored {held} positions, cash: " if held else "Warm start: No previous positions, cash: ")
    assert lines == head + ["No first trades recorded yet today.",
                            f"{report}{money(summary.cash)} PKR, equity: {money(summary.equity)} PKR", PRIMED]
    assert type(e._session_start_equity) is float and e._session_start_equity == summary.equity
    assert e._last_seen_ts == last_seen
    primed = [s for s, f in e._session_data.items() if not f.empty]
    assert e.primed == [(s, NOW) for s in primed]
    expected_active = {"HBL": OLD_SIGNAL}
    expected_active.update({s: snap for s, snap in snapshots.items() if s in primed})
    assert e._active_signals == expected_active


def test_the_equity_printed_is_the_session_start_equity(lines):
    e = seeding_engine(["HBL"], {"HBL": frame([123.456])}, rows=[("HBL", 7, 100.0)])
    e._initialize_history(NOW)
    assert e._session_start_equity == 10_000.0 + 7 * 123.456
    assert lines[-2] == f"Warm start: Restored 1 positions, cash: 10,000 PKR, equity: {money(e._session_start_equity)} PKR"


def test_the_stream_form_only_says_so(lines):
    e = seeding_engine(["HBL"], {"HBL": frame([1.0])})
    e._using_websocket = True
    before = {name: (value, dict(value) if isinstance(value, dict) else None) for name, value in vars(e).items()}
    e._initialize_history(NOW)
    assert lines == [STREAM_SKIP] and e.loads == e.revaluations == e.primed == []
    assert e._session_start_equity is None
    for name, (value, content) in before.items():
        assert getattr(e, name) is value and (content is None or getattr(e, name) == content), name


def test_a_failure_in_the_fallback_is_not_caught(lines):
    e = seeding_engine(["HBL", "OGDC"], {"HBL": ValueError("feed down"), "OGDC": frame([1.0])})
    e.portfolio.get_summary = lambda: SimpleNamespace(positions=[{"qty": 1}])
    with pytest.raises(KeyError, match="symbol"):
        e._initialize_history(NOW)
    assert lines == ["Could not load price for HBL during warm start: feed down"] and e.revaluations == []


# --- stop ------------------------------------------------------------------------------------------------------


class CloseRecorder:
    """The chain's close, recorded before it runs (and raising `error` when given)."""

    def __init__(self, chain, error=None):
        self.calls = 0
        self.real = chain.close
        self.error = error

    def __call__(self):
        self.calls += 1
        if self.error:
            raise self.error
        return self.real()


@pytest.fixture
def running(world, capsys):
    """A started engine (cycle form, fresh) holding two positions, its chain's close recorded."""
    traded_morning(world)
    engine = world.build()
    engine.start()
    engine.portfolio.buy("HBL", 10, 110.0)
    engine.portfolio.buy("OGDC", 4, 120.0)
    engine.test_close = CloseRecorder(engine._telemetry)
    engine._telemetry.close = engine.test_close
    capsys.readouterr()
    return engine


def session_lines(engine):
    with open(engine.session_keeper.sessions_file, encoding="utf-8") as f:
        return [json.loads(line) for line in f.read().splitlines()]


def saved_wallet(engine):
    return PaperWalletManager(user_id="default", bot_id=BOT).load_account()


def assert_persisted(engine):
    """The session's end line, the wallet of the portfolio and the chain closed."""
    ended = session_lines(engine)[-1]
    assert ended["session_id"] == engine.session_keeper.current_session.session_id and ended["end_time"]
    summary = engine.portfolio.get_summary()
    state = saved_wallet(engine)
    assert state.cash == summary.cash
    assert state.positions == {p["symbol"]: {"qty": p["qty"], "avg_cost": p["avg_cost"]}
                               for p in summary.positions}
    assert engine.test_close.calls == 1


@pytest.mark.parametrize("cycles", [0, 1], ids=["no-cycle", "one-cycle"])
def test_stop_ends_the_session_and_saves_the_wallet(running, capsys, cycles):
    engine = running
    if cycles:
        engine.metrics_history.append({"metrics": TradeMetrics(), "positions": []})
    session_id = engine.session_keeper.current_session.session_id

    assert engine.stop() is None

    lines = capsys.readouterr().out.splitlines()
    stopped = lines.index("Trading session stopped")
    assert ("SESSION SUMMARY" in lines[:stopped]) is bool(cycles)
    assert lines[stopped:] == ["Trading session stopped", f"Session ended: {session_id}"]
    assert engine.is_running is False
    assert system_events(engine)[-1]["event"] == "bot_stopped"
    assert {k: system_events(engine)[-1][k] for k in ("message", "level", "context")} == {
        "message": "Paper trading engine stopped", "level": "info", "context": None}
    assert_persisted(engine)
    assert set(saved_wallet(engine).positions) == {"HBL", "OGDC"}
    assert saved_wallet(engine).positions["HBL"] == {"qty": 10, "avg_cost": 110.0}

    # A second call does nothing.
    wallet_text = open(engine.account_manager.account_file, encoding="utf-8").read()
    events, sessions = system_events(engine), session_lines(engine)
    engine.stop()
    assert capsys.readouterr().out == "" and engine.test_close.calls == 1
    assert system_events(engine) == events and session_lines(engine) == sessions
    assert open(engine.account_manager.account_file, encoding="utf-8").read() == wallet_text


def test_stop_before_start_does_nothing(world, capsys):
    traded_morning(world)
    engine = world.build()
    close = engine._telemetry.close = CloseRecorder(engine._telemetry)
    sessions = session_lines(engine)
    capsys.readouterr()
    engine.stop()
    assert capsys.readouterr().out == "" and close.calls == 0
    assert session_lines(engine) == sessions and event_names(engine) == []
    assert saved_wallet(engine) is None


def test_stop_with_an_empty_portfolio_saves_no_positions(running, capsys):
    engine = running
    engine.portfolio.sell("HBL", 10, 111.0)
    engine.portfolio.sell("OGDC", 4, 121.0)
    engine.stop()
    assert saved_wallet(engine).positions == {} and saved_wallet(engine).cash == engine.portfolio.get_summary().cash


def test_stop_cancels_the_tasks_still_running(running, capsys):
    engine = running

    async def scenario():
        async def fails():
            raise RuntimeError("revaluation broke")
        finished = asyncio.ensure_future(fails())
        await asyncio.sleep(0)
        listener_stop = asyncio.Event()
        listener = asyncio.ensure_future(asyncio.sleep(60))
        engine._revaluation_task, engine._revaluation_stop_event = finished, asyncio.Event()
        engine._account_update_task, engine._account_update_stop_event = listener, listener_stop
        engine.stop()
        assert not listener.done()  # requested, not awaited
        await asyncio.sleep(0)
        assert listener.cancelled() and listener_stop.is_set()
        assert not engine._revaluation_stop_event.is_set() and not finished.cancelled()
        assert engine._account_update_task is listener  # the references stay
        finished.exception()

        # A pending task without a stop flag is cancelled as well.
        engine.is_running = True
        engine._revaluation_task, engine._revaluation_stop_event = asyncio.ensure_future(asyncio.sleep(60)), None
        engine._account_update_task = None
        engine.stop()
        await asyncio.sleep(0)
        assert engine._revaluation_task.cancelled()

    session_id = engine.session_keeper.current_session.session_id
    asyncio.run(scenario())
    ended = f"Session ended: {session_id}"
    assert capsys.readouterr().out.splitlines() == [
        "⏹️ Stopped ACCOUNT_UPDATE listener", "Trading session stopped", ended,
        "⏹️ Stopped real-time revaluation", "Trading session stopped", ended]


@pytest.mark.parametrize("keeper", ["missing", "none"])
def test_stop_without_a_session_keeper(running, capsys, keeper):
    engine = running
    if keeper == "missing":
        del engine.session_keeper
    else:
        engine.session_keeper = None
    engine.stop()
    assert capsys.readouterr().out.splitlines() == ["Trading session stopped"]
    assert saved_wallet(engine).positions.keys() == {"HBL", "OGDC"} and engine.test_close.calls == 1


class FailingKeeper:
    def end_session(self):
        raise OSError("disk full")


def test_a_failing_session_end_is_a_warning(running, capsys):
    engine = running
    engine.session_keeper = FailingKeeper()
    engine.stop()
    assert capsys.readouterr().out.splitlines() == ["Trading session stopped",
                                                    "Warning: Could not end session: disk full"]
    assert saved_wallet(engine).positions.keys() == {"HBL", "OGDC"} and engine.test_close.calls == 1


@pytest.mark.parametrize("summary, shown", [
    (RuntimeError("database locked"), "database locked"),
    (SimpleNamespace(cash=1.0, equity=1.0, positions=[{"symbol": "HBL", "avg_cost": 1.0}]), "'qty'"),
], ids=["summary-fails", "position-without-qty"])
def test_a_failing_wallet_step(running, capsys, summary, shown):
    engine = running

    engine.portfolio.get_summary = raising(summary) if isinstance(summary, BaseException) else lambda: summary
    engine.stop()
    assert capsys.readouterr().out.splitlines()[-1] == f"Failed to save account state on stop: {shown}"
    assert saved_wallet(engine) is None and engine.test_close.calls == 1


def test_a_failing_close_is_silent(running, capsys):
    engine = running
    engine.test_close.error = RuntimeError("sink gone")
    assert engine.stop() is None
    assert capsys.readouterr().out.splitlines()[-1].startswith("Session ended: ")
    assert engine.test_close.calls == 1


class Broken(Exception):
    pass


def test_stop_finishes_its_persistence_when_the_summary_fails(running, capsys):
    engine = running
    engine.metrics_history.append({"metrics": TradeMetrics()})
    engine._print_session_summary = raising(Broken("summary failed"))
    with pytest.raises(Broken, match="^summary failed$"):
        engine.stop()
    # The steps between the failing one and the session end did not run.
    lines = capsys.readouterr().out.splitlines()
    assert lines == [f"Session ended: {engine.session_keeper.current_session.session_id}"]
    assert "bot_stopped" not in event_names(engine)
    assert_persisted(engine)
    assert engine.is_running is False


def test_stop_finishes_its_persistence_when_the_event_fails(running, capsys):
    engine = running
    engine._paper_logger.log_system = raising(Broken("logger closed"))
    with pytest.raises(Broken, match="^logger closed$"):
        engine.stop()
    assert capsys.readouterr().out.splitlines()[0] == "Trading session stopped"
    assert_persisted(engine)


def test_stop_finishes_its_persistence_when_a_console_line_fails(running, monkeypatch, capsys):
    engine = running
    printed = []

    def log_line(text, exc_info=False):
        if text == "Trading session stopped":
            raise Broken("console gone")
        printed.append(text)
    monkeypatch.setattr(ce, "log_line", log_line)
    with pytest.raises(Broken, match="^console gone$"):
        engine.stop()
    assert printed == [f"Session ended: {engine.session_keeper.current_session.session_id}"]
    assert "bot_stopped" not in event_names(engine)
    assert_persisted(engine)


def test_a_failing_warning_line_does_not_stop_the_wallet_save(running, monkeypatch):
    engine = running
    engine.session_keeper = FailingKeeper()

    def log_line(text, exc_info=False):
        if text.startswith("Warning: Could not end session"):
            raise Broken("console gone")
    monkeypatch.setattr(ce, "log_line", log_line)
    with pytest.raises(Broken, match="^console gone$"):
        engine.stop()
    assert saved_wallet(engine).positions.keys() == {"HBL", "OGDC"} and engine.test_close.calls == 1
