"""The main loop of TradingEngine (run_forever): the start-up both forms share, the cycle form with its error
policy, outer guard and closing steps, and the bar-close form on a TickStreamSource against the fake backend.

Engines are built by the constructor in a scratch directory (the real wallet manager, portfolio file, session
keeper and paper logger). The cycle form runs on a TickvaneService against the fake market-data API; its step
(`cycle_once`) is replaced on the instance. The bar-close form's callbacks and seeded evaluation are replaced on
the instance too. The clock is pinned, and `asyncio.sleep` is replaced: a pause asked by the task running
`run_forever` is recorded and moves the pinned clock on by its delay without waiting; every other caller sleeps
for real. In the bar-close form the run task's pauses are held until the test lets them pass."""

import asyncio
import contextlib
import inspect
import textwrap
from datetime import date, datetime, timedelta
from zoneinfo import ZoneInfo

import pytest

import qorvex.config
from qorvex.config import ExchangeHours
from qorvex.data import tickvane_service as tv
from qorvex.data.cache.kv_cache import KvCache
from qorvex.data.feed_mode import TradingMode
from qorvex.data.tick_stream_source import TickStreamSource
from qorvex.trader_core.execution import cycle_engine as ce
from qorvex.trader_core.execution.cycle_engine import EngineConfig, SignalSnapshot, TradingEngine
from support.children import interrupt_child
from support.fake_backend import FakeBackend, market_ticks
from support.fake_market_data import FakeMarketData, Market, SimClock
from support.paper_engine import system_events
from support.waits import ended, until

BOT = "bot-run"
RUN = "run-forever"
PKT = ZoneInfo("Asia/Karachi")
MONDAY = date(2024, 3, 4)
START = datetime(2024, 3, 4, 11, 3, 27, tzinfo=PKT)
SYMBOLS = ["OGDC", "HBL"]
ACCOUNT = "acc-77"
REAL_SLEEP = asyncio.sleep

BANNER = [
    "✅ WebSocket connected. Streaming market data...",
    "📊 Strategy will execute on bar close events",
    "🚫 Live prices come from backend WS only (no direct Tickvane socket)\n",
    "💡 Waiting for ticks and bar close events...",
    "   - Bars close every 15 minutes (at :00, :15, :30, :45)",
    "   - Strategy needs at least 14 bars of history for RSI calculation",
    "   - If market is closed, no ticks will be received\n",
]
STREAM_HEAD = ["🔌 Starting WebSocket connection...",
               "📡 DATA SOURCE: Velquin backend /ws/market (synthesized REST heartbeat)"]
NO_PRICES = "💓 WebSocket active | Waiting for ticks... (market may be closed)"
CLOSED = "WebSocket connection closed"


def pkt_ms(hour, minute):
    return int(datetime(MONDAY.year, MONDAY.month, MONDAY.day, hour, minute, tzinfo=PKT).timestamp() * 1000)


def bar(hour, minute, price):
    return {"timestamp": pkt_ms(hour, minute), "open": price, "high": price, "low": price, "close": price,
            "volume": 100}


class Strategy:
    name = "probe"


class Clock:
    """The pinned clock and asyncio.sleep as the run task sees it (see the module's text). While `held`, the
    run task's pauses are its own only once `held()` is true (the stream source's start pauses for real in
    that task), and each waits until `allow` lets one more pass."""

    def __init__(self, pin):
        self.pin, self.now, self.delays = pin, START, []
        self.held, self.budget = None, 0
        pin(START)

    def allow(self, count=1):
        self.budget += count

    async def __call__(self, delay, result=None):
        task = asyncio.current_task()
        if task is None or task.get_name() != RUN or (self.held and not self.held()):
            return await REAL_SLEEP(delay, result)
        while self.held and self.budget == 0:
            await REAL_SLEEP(0.001)
        if self.held:
            self.budget -= 1
        self.delays.append(delay)
        self.now += timedelta(seconds=delay)
        self.pin(self.now)
        return await REAL_SLEEP(0, result)


class World:
    def __init__(self, tmp_path, stack, clock, backend, lines):
        self.tmp_path, self.stack, self.clock, self.backend, self.lines = tmp_path, stack, clock, backend, lines
        self.md = self.stack.enter_context(
            FakeMarketData(market=Market(clock=SimClock(speed=0, start=START.timestamp()))))
        self.md.set_data("/klines/OGDC/1m", [bar(9, 31, 100.0), bar(9, 40, 101.0)])
        self.md.set_data("/klines/HBL/1m", [bar(9, 35, 50.0)])

    def polling(self):
        service = tv.TickvaneService(self.md.url, timeout=2, cache=KvCache(str(self.tmp_path / "cache.db")))
        service._min_request_interval = 0.0
        return service

    def stream(self, cls=TickStreamSource, token=FakeBackend.TOKEN):
        return cls(SYMBOLS, websocket_url=self.backend.ws_url + "/ws/market", token=token, interval_minutes=1)

    def build(self, service=None, **config):
        """An engine on `service` (a TickvaneService when None), without revaluation unless asked."""
        stream = service is not None
        config.setdefault("revaluation_interval", 0)
        engine = TradingEngine(list(SYMBOLS), Strategy(), data_service=service or self.polling(), bot_id=BOT,
                               config=EngineConfig(**config),
                               trading_mode=TradingMode.LIVE if stream else None)
        return engine

    def backend_config(self, **more):
        return {"backend_url": self.backend.url, "api_token": FakeBackend.TOKEN, "account_id": ACCOUNT, **more}

    def after(self, text):
        """The lines after the first `text`."""
        return self.lines[self.lines.index(text) + 1:]


@pytest.fixture
def world(tmp_path, monkeypatch, fake_backend, clock):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(qorvex.config.settings, "exchange_hours", ExchangeHours(9, 30, 15, 30))
    monkeypatch.setattr(tv, "time", type("NoSleep", (), {"sleep": lambda self, s: None,
                                                           "monotonic": lambda self: 0.0})())
    lines = []
    monkeypatch.setattr(ce, "log_line", lambda text, exc_info=False: lines.append(text))
    pauses = Clock(clock)
    monkeypatch.setattr(asyncio, "sleep", pauses)
    with contextlib.ExitStack() as stack:
        w = World(tmp_path, stack, pauses, fake_backend, lines)
        yield w


def run(engine, max_cycles=None, during=None):
    """Runs `run_forever(max_cycles)` in the task RUN; `during(task)`, a coroutine function, runs beside it.
    Returns the task once it has ended."""
    async def main():
        task = asyncio.create_task(engine.run_forever(max_cycles), name=RUN)
        if during is not None:
            await during(task)
        await asyncio.wait([task], timeout=10)
        assert task.done(), "run_forever did not end"
        await REAL_SLEEP(0)  # the tasks `stop` cancelled see their cancellation
        return task
    return asyncio.run(main())


def steps(*outcomes):
    """A cycle step replacing `cycle_once`: each call takes the next outcome (None passes, an exception is
    raised), the last repeating. The steps' times are in `.at`."""
    outcomes = list(outcomes)
    at = []

    async def cycle_once():
        at.append(ce.now_tz())
        outcome = outcomes.pop(0) if len(outcomes) > 1 else outcomes[0]
        if outcome is not None:
            raise outcome
    cycle_once.at = at
    return cycle_once


async def forever():
    await asyncio.Event().wait()


def stopped_after(world, text):
    """The engine's stop ran right after the line `text` (its task lines first)."""
    after = [line for line in world.after(text) if not line.startswith("⏹️ Stopped ")]
    return after[0] == "Trading session stopped"


def events(engine, name):
    return [(e["message"], e["level"], e["context"]) for e in system_events(engine) if e["event"] == name]


def test_signature():
    assert str(inspect.signature(TradingEngine.run_forever)) == "(self, max_cycles=None)"
    assert inspect.iscoroutinefunction(TradingEngine.run_forever) is False  # a bridge coroutine, not async def
    e = TradingEngine.__new__(TradingEngine)
    coro = e.run_forever()
    assert coro.__qualname__ == "TradingEngine.run_forever"
    coro.close()


# --- the cycle form ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("limit", [1, 0])
def test_max_cycles_ends_after_one_completed_step(world, limit):
    engine = world.build(fast_sleep_seconds=0.5)
    engine.cycle_once = steps(None)
    task = run(engine, limit)
    assert task.result() is None
    assert len(engine.cycle_once.at) == 1 and world.clock.delays == []  # no wait for the next boundary
    assert stopped_after(world, f"Reached max_cycles ({limit}). Stopping.")
    assert world.lines[-1] == "Session ended. Total cycles: 1"
    assert engine.is_running is False and engine.account_manager.account_file.exists()
    assert [e["event"] for e in system_events(engine)][-1] == "bot_stopped"


def test_steps_wait_the_fixed_sleep_and_the_hourly_summary_comes_an_hour_after_the_first_step(world):
    engine = world.build(fast_sleep_seconds=600, revaluation_interval=0)
    engine.cycle_once = steps(None)
    summaries = []
    real_summary = engine._print_hourly_summary
    engine._print_hourly_summary = lambda now: (summaries.append(now), real_summary(now))
    run(engine, 8)
    assert world.clock.delays == [600] * 7
    at = engine.cycle_once.at
    assert len(at) == 8 and at[6] - at[0] == timedelta(hours=1)
    assert summaries == [at[6]]
    assert world.lines[-1] == "Session ended. Total cycles: 8"


def test_the_cycle_form_starts_the_revaluation_task(world):
    engine = world.build(fast_sleep_seconds=0.5, revaluation_interval=5)
    ran = []

    async def revalue():
        ran.append(asyncio.current_task())
        await forever()
    engine._continuous_revaluation_loop = revalue

    async def step():
        await until(lambda: ran)
    engine.cycle_once = step
    run(engine, 1)
    task = engine._revaluation_task
    assert ran == [task] and task.get_name().startswith("Task-")
    assert task.cancelled() and engine._revaluation_stop_event.is_set()  # by stop
    assert isinstance(engine._revaluation_stop_event, asyncio.Event)
    assert "⚡ Started real-time portfolio revaluation (interval: 5s)" in world.lines
    assert "⏹️ Stopped real-time revaluation" in world.lines


@pytest.mark.parametrize("interval, source_of_truth, asked", [(0, False, 0), (-1, False, 0), (5, True, 1)],
                         ids=["zero", "negative", "backend"])
def test_no_revaluation_task(world, interval, source_of_truth, asked):
    engine = world.build(fast_sleep_seconds=0.5, revaluation_interval=interval)
    engine.cycle_once = steps(None)
    questions = []
    engine._backend_is_source_of_truth = lambda: questions.append(1) or source_of_truth
    engine._continuous_revaluation_loop = forever
    run(engine, 1)
    assert len(questions) == asked
    assert engine._revaluation_task is None and engine._revaluation_stop_event is None
    assert not any(line.startswith("⚡") for line in world.lines)


def test_the_backend_as_source_of_truth_starts_no_revaluation(world):
    engine = world.build(fast_sleep_seconds=0.5, revaluation_interval=5, **world.backend_config(account_id=""))
    engine.cycle_once = steps(None)
    run(engine, 1)
    assert engine._backend_client is not None and engine._revaluation_task is None


BOOM = RuntimeError("feed down")


def test_nine_failures_then_a_success_reset_the_count(world):
    engine = world.build(fast_sleep_seconds=0.5)
    engine.cycle_once = steps(*[BOOM] * 9, None, *[BOOM] * 9, None)
    task = run(engine, 2)
    assert task.result() is None and len(engine.cycle_once.at) == 20
    failed = [line for line in world.lines if line.startswith("Cycle ")]
    assert failed == ["Cycle 1 failed: feed down"] * 9 + ["Cycle 2 failed: feed down"] * 9
    assert world.clock.delays == [5.0] * 9 + [0.5] + [5.0] * 9
    assert not any(line.startswith("Too many") for line in world.lines)
    assert world.lines[-1] == "Session ended. Total cycles: 2"


def test_ten_failures_in_a_row_stop_the_run(world):
    engine = world.build(fast_sleep_seconds=0.5)
    engine.cycle_once = steps(None, BOOM)
    task = run(engine)
    assert task.result() is None and len(engine.cycle_once.at) == 11
    tail = world.after("Cycle 2 failed: feed down")
    assert world.lines.count("Cycle 2 failed: feed down") == 10
    assert tail[9] == "Too many consecutive errors (10). Stopping." and stopped_after(world, tail[9])
    assert tail[-1] == "Session ended. Total cycles: 1"
    assert world.clock.delays == [0.5] + [5.0] * 9  # no back-off after the tenth
    assert events(engine, "cycle_error") == [("Cycle 2 failed: feed down", "error", {"cycle": 2})] * 10
    assert events(engine, "cycle_error_limit") == [
        ("Too many consecutive errors (10). Stopping.", "error", {"consecutive_errors": 10})]
    assert engine.is_running is False and engine.account_manager.account_file.exists()


def test_a_failure_after_the_step_returned_counts_as_a_failed_step(world):
    engine = world.build(fast_sleep_seconds=3600)
    engine.cycle_once = steps(None)
    summaries = []

    def summary(now):
        summaries.append(now)
        if len(summaries) == 1:
            raise ValueError("summary broke")
    engine._print_hourly_summary = summary
    run(engine, 3)
    assert [line for line in world.lines if line.startswith("Cycle ")] == ["Cycle 3 failed: summary broke"]
    assert events(engine, "cycle_error") == [("Cycle 3 failed: summary broke", "error", {"cycle": 3})]
    assert world.clock.delays == [3600, 5.0]  # the back-off, then the next step at once
    assert len(summaries) == 2 and world.lines[-1] == "Session ended. Total cycles: 3"


@pytest.mark.parametrize("where", ["step", "wait"])
def test_a_cancellation_is_absorbed(world, where):
    engine = world.build(fast_sleep_seconds=0.5)
    if where == "step":
        engine.cycle_once = forever
    else:
        engine.cycle_once = steps(None)
        engine._sleep_until_next_cycle = forever

    async def cancel(task):
        await until(lambda: engine.is_running and (where == "step" or engine.cycle_once.at))
        await REAL_SLEEP(0.01)
        task.cancel()
    task = run(engine, during=cancel)
    assert not task.cancelled() and task.result() is None
    said = "Gracefully stopping live engine..." if where == "step" else \
        "Shutdown signal received. Stopping gracefully..."
    cycles = 0 if where == "step" else 1
    assert stopped_after(world, said)
    assert world.lines[-1] == f"Session ended. Total cycles: {cycles}"
    assert engine.is_running is False


def test_a_keyboard_interrupt_in_the_step(world):
    engine = world.build(fast_sleep_seconds=0.5)
    engine.cycle_once = steps(None, KeyboardInterrupt())
    task = run(engine)
    assert task.result() is None
    assert stopped_after(world, "Manual stop detected.")
    assert world.lines[-1] == "Session ended. Total cycles: 1" and engine.is_running is False


@pytest.mark.parametrize("error", [RuntimeError("wait broke"), KeyboardInterrupt()], ids=["error", "interrupt"])
def test_what_the_wait_raises(world, error):
    engine = world.build(fast_sleep_seconds=0.5)
    engine.cycle_once = steps(None)

    async def wait():
        raise error
    engine._sleep_until_next_cycle = wait
    task = run(engine)
    if isinstance(error, KeyboardInterrupt):
        assert task.result() is None
        assert stopped_after(world, "Shutdown signal received. Stopping gracefully...")
    else:
        assert task.exception() is error
        assert not any(line.startswith("Cycle ") for line in world.lines)
    assert world.lines[-1] == "Session ended. Total cycles: 1"
    assert engine.is_running is False and engine.account_manager.account_file.exists()


def test_an_error_of_the_error_policy_is_raised_after_stop(world):
    engine = world.build(fast_sleep_seconds=0.5)
    engine.cycle_once = steps(BOOM)

    def no_event(event, message, level="info", **context):
        if event == "cycle_error":
            raise OSError("log full")
    engine._log_system_event = no_event
    task = run(engine)
    assert str(task.exception()) == "log full"
    assert stopped_after(world, "Cycle 1 failed: feed down")
    assert world.lines[-1] == "Session ended. Total cycles: 0"


def test_an_error_of_start_leaves_at_once(world):
    engine = world.build(fast_sleep_seconds=0.5)
    engine.cycle_once = steps(None)
    engine.start = lambda: (_ for _ in ()).throw(ValueError("no start"))
    task = run(engine)
    assert str(task.exception()) == "no start" and engine.cycle_once.at == []
    assert not any(line.startswith("Session ended") for line in world.lines)


SIGINT_CHILD = textwrap.dedent("""
    import asyncio, os, sys
    os.chdir(sys.argv[1])
    from qorvex.trader_core.execution.cycle_engine import EngineConfig, TradingEngine

    class Polling:
        pass

    class Strategy:
        name = "probe"

    engine = TradingEngine(["OGDC"], Strategy(), data_service=Polling(), bot_id="sigint-bot",
                           config=EngineConfig(log_dir="logs", fast_sleep_seconds=0.01, revaluation_interval=0))

    async def step():
        open("ready", "w").close()
        await asyncio.sleep(3600)
    engine.cycle_once = step
    try:
        asyncio.run(engine.run_forever())
        print("RETURNED")
    except KeyboardInterrupt:
        print("INTERRUPTED")
    print("WALLET", os.path.exists(engine.account_manager.account_file), engine.is_running)
""")


def test_sigint_in_a_child_ends_with_the_wallet_saved(tmp_path):
    done = interrupt_child(SIGINT_CHILD, tmp_path, ready=lambda: (tmp_path / "ready").exists())
    out = done.stdout.splitlines()
    assert done.returncode == 0, done.stderr
    # The 3.11 host's asyncio.run turns SIGINT into a cancellation of the main task: the step's cancellation
    # path. A host that raises KeyboardInterrupt in the step takes the "Manual stop detected." path.
    assert "Gracefully stopping live engine..." in out or "Manual stop detected." in out
    assert "Trading session stopped" in out and "Session ended. Total cycles: 0" in out
    assert out[-1] == "WALLET True False" and out[-2] in ("RETURNED", "INTERRUPTED")


# --- the shared start-up ----------------------------------------------------------------------------------

LISTENER_CASES = {
    "all-set": ({}, True),
    "no-backend-url": ({"backend_url": ""}, False),
    "no-api-token": ({"api_token": ""}, False),
    "no-account-id": ({"account_id": ""}, False),
    "local-mode": ({"local_mode": True}, False),
}


def stream_run(world, engine, body):
    """Runs the bar-close form: `body(task)` once the banner is out; the engine is stopped after."""
    world.clock.held = lambda: BANNER[-1] in world.lines
    engine._on_websocket_bar_close = getattr(engine, "test_bars", []).append
    engine._evaluate_strategy_with_seeded_data = lambda: engine.test_evals.append(1)
    engine.test_evals = []

    async def during(task):
        try:
            await until(lambda: BANNER[-1] in world.lines or task.done())
        except AssertionError:
            raise AssertionError(world.lines)
        try:
            await body(task)
        finally:
            engine.stop()
            world.clock.allow(5)
    return run(engine, during=during)


@pytest.mark.parametrize("form", ["cycle", "bar-close"])
@pytest.mark.parametrize("change, listens", LISTENER_CASES.values(), ids=LISTENER_CASES)
def test_the_account_update_listener(world, form, change, listens):
    config = world.backend_config(revaluation_interval=0, **change)
    if form == "cycle":
        engine = world.build(fast_sleep_seconds=0.5, **config)
        engine.cycle_once = steps(None)
        run(engine, 1)
    else:
        engine = world.build(world.stream(), **config)

        async def body(task):
            if listens:
                await until(lambda: world.backend.requests_to("/ws/account_updates/me"))
        stream_run(world, engine, body)
    task = engine._account_update_task
    if not listens:
        assert task is None and engine._account_update_stop_event is None
        return
    assert task.get_name() == f"qorvex-account-update-{BOT}"
    # stop set the event and cancelled the task (the listener may end by itself on the cancellation)
    assert task.done() and engine._account_update_stop_event.is_set()
    assert isinstance(engine._account_update_stop_event, asyncio.Event)
    assert "⏹️ Stopped ACCOUNT_UPDATE listener" in world.lines


@pytest.mark.parametrize("queued, tradable, processes", [(True, True, True), (True, False, False),
                                                         (False, True, False)],
                         ids=["queued-open", "queued-closed", "none-open"])
def test_queued_signals_at_an_open_market(world, queued, tradable, processes):
    if not tradable:
        world.backend.market_status = {"is_open": False, "can_trade": False, "can_paper_trade": False,
                                       "status": "CLS"}
    engine = world.build(fast_sleep_seconds=0.5, **world.backend_config(account_id=""))
    engine.cycle_once = steps(None)
    if queued:
        engine._queued_signals.append(SignalSnapshot(symbol="OGDC", side="BUY", strategy_signal="BUY", bias="BUY",
                                                     generated_at=START, signal_price=100.0, vwap=99.0,
                                                     target_qty=10))
    calls = []
    engine._process_queued_signals = calls.append
    run(engine, 1)
    said = "Market is open on startup. Processing queued signals..." in world.lines
    assert said is processes and calls == ([START] if processes else [])
    assert world.backend.requests_to("/market/status")


# --- the bar-close form -----------------------------------------------------------------------------------


def test_the_bar_close_form(world, caplog):
    engine = world.build(world.stream(), revaluation_interval=0)
    engine.test_bars, raw = [], []
    engine._on_backend_heartbeat_tick = raw.append
    source = engine.service
    t0 = int(START.timestamp() * 1000) // 60_000 * 60_000

    async def body(task):
        assert world.after("✅ WebSocket LIVE mode initialized. Waiting for bar close events...") == [
            *STREAM_HEAD, "✅ WebSocket connection established successfully",
            "📊 Subscribed to 2 symbol(s): OGDC, HBL", *BANNER]
        assert engine.test_evals == [1]
        # 29 wake-ups: no status line; the 30th second since the banner: the first one.
        world.clock.allow(29)
        await until(lambda: len(world.clock.delays) == 29)
        assert world.lines[-1] == BANNER[-1]
        world.clock.allow(1)
        await until(lambda: world.lines[-1] == NO_PRICES)
        # A tick, then one in the next minute: the first bar closes and reaches the engine.
        world.backend.push(market_ticks({"OGDC": {"last": 100.0, "volume": 5, "timestamp_ms": t0}}))
        world.backend.push(market_ticks({"OGDC": {"last": 101.0, "volume": 1, "timestamp_ms": t0 + 60_000}}))
        await until(lambda: engine.test_bars and len(raw) == 2)
        (closed,) = engine.test_bars
        assert (closed.symbol, closed.close, closed.volume) == ("OGDC", 100.0, 5)
        world.clock.allow(29)
        await until(lambda: len(world.clock.delays) == 59)
        assert world.lines[-1] == NO_PRICES
        world.clock.allow(1)
        await until(lambda: world.lines[-1] != NO_PRICES)
        assert world.lines[-1] == "💓 WebSocket active | 1 symbol(s) with price data | Waiting for bar close..."
        assert not task.done()
    task = stream_run(world, engine, body)
    assert task.result() is None
    # stop from the test's task: the idle loop left at its next wake-up, the stream stopped.
    assert len(world.clock.delays) == 61 and world.clock.delays == [1] * 61
    assert world.lines[-1] == CLOSED and "Trading session stopped" in world.lines
    assert source._shards == [] and not source._running


def test_the_bar_close_form_starts_the_stream_revaluation(world):
    engine = world.build(world.stream(), revaluation_interval=5)
    ran = []

    async def revalue():
        ran.append(1)
        await forever()
    engine._websocket_revaluation_loop = revalue

    async def body(task):
        await until(lambda: ran)
    stream_run(world, engine, body)
    assert "⚡ Started real-time portfolio revaluation (interval: 5s)" in world.lines
    assert world.lines.index("⚡ Started real-time portfolio revaluation (interval: 5s)") == \
        world.lines.index(BANNER[0]) - 1
    assert engine._revaluation_task.get_name().startswith("Task-") and engine._revaluation_task.cancelled()


def watch_stop(world, source):
    """Records, at each call of the source's `stop`, the console line before it."""
    real_stop, seen = source.stop, []

    async def stop():
        seen.append(world.lines[-1])
        await real_stop()
    source.stop = stop
    return seen


def test_a_refused_stream_start(world):
    source = world.stream(token="not-the-token")
    engine = world.build(source, revaluation_interval=0)
    stops = watch_stop(world, source)
    task = stream_run(world, engine, lambda task: REAL_SLEEP(0))
    error = task.exception()
    assert type(error) is ConnectionError and str(error).startswith("Failed to start WebSocket shards: ")
    (refused,) = world.backend.requests_to("/ws/market")
    assert world.after("✅ WebSocket LIVE mode initialized. Waiting for bar close events...")[:5] == [
        *STREAM_HEAD, f"❌ WebSocket connection failed: {error}",
        "LIVE mode requires WebSocket connection. Stopping.", CLOSED]
    assert stops[-1] == "LIVE mode requires WebSocket connection. Stopping."
    assert engine.test_evals == [] and source._bar_close_callbacks == [] and source._raw_tick_callbacks == []
    assert not any(line in BANNER for line in world.lines)


def test_a_cancellation_of_the_bar_close_form_is_absorbed(world):
    engine = world.build(world.stream(), revaluation_interval=0)

    async def body(task):
        task.cancel()
        await asyncio.wait([task])
        assert engine.is_running is True  # the form leaves the engine's stop to the caller
    task = stream_run(world, engine, body)
    assert not task.cancelled() and task.result() is None
    assert world.after(BANNER[-1]) == ["Gracefully stopping WebSocket engine...", CLOSED,
                                       *world.after(CLOSED)]
    assert engine.service._shards == []


def test_another_error_passes_after_the_stream_stop(world):
    engine = world.build(world.stream(), revaluation_interval=0)
    stops = watch_stop(world, engine.service)
    engine._on_websocket_bar_close = print

    def seeded():
        raise ValueError("no seed")
    engine._evaluate_strategy_with_seeded_data = seeded
    task = run(engine)
    assert str(task.exception()) == "no seed"
    assert world.lines[-3:] == ["✅ WebSocket connection established successfully",
                                "📊 Subscribed to 2 symbol(s): OGDC, HBL", CLOSED]
    assert stops == ["📊 Subscribed to 2 symbol(s): OGDC, HBL"]
    assert engine.service._shards == [] and engine.is_running is True
    engine.stop()


def test_a_service_without_raw_ticks(world):
    class NoRawTicks(TickStreamSource):
        @property
        def on_raw_tick(self):
            raise AttributeError("on_raw_tick")
    source = world.stream(NoRawTicks)
    engine = world.build(source, revaluation_interval=0)
    engine.test_bars = []

    async def body(task):
        t0 = int(START.timestamp() * 1000) // 60_000 * 60_000
        world.backend.push(market_ticks({"HBL": {"last": 50.0, "volume": 2, "timestamp_ms": t0}}))
        world.backend.push(market_ticks({"HBL": {"last": 51.0, "volume": 2, "timestamp_ms": t0 + 60_000}}))
        await until(lambda: engine.test_bars)
    task = stream_run(world, engine, body)
    assert task.result() is None and world.lines[-1] == CLOSED
    assert source._raw_tick_callbacks == [] and len(source._bar_close_callbacks) == 1


def test_a_closed_cycle_run_still_stops_the_engine(world):
    engine = world.build(fast_sleep_seconds=0.5)
    engine.cycle_once = forever

    async def main():
        coro = engine.run_forever()
        coro.send(None)  # suspended in the step
        assert engine.is_running is True
        coro.close()
    asyncio.run(main())
    assert engine.is_running is False and engine.account_manager.account_file.exists()
    assert world.lines[-1] == "Session ended. Total cycles: 0"
