"""Revaluation of TradingEngine between cycles and bars: the source-of-truth test, one revaluation payload
handed to the callback sinks (_publish_revaluation_update), the stream form's periodic publication on the
loop's executor (_websocket_revaluation_loop) and the mark-to-market of every raw tick
(_on_backend_heartbeat_tick), on engines made with `TradingEngine.__new__` and given the members they read."""

import asyncio
import gc
import logging
import threading
import time
import weakref
from datetime import datetime, timezone
from zoneinfo import ZoneInfo

import pytest

from qorvex.client import Velquin
from qorvex.data.tick_stream_source import TickStreamSource
from qorvex.trader_core.execution import cycle_engine as ce
from qorvex.trader_core.execution import telemetry
from qorvex.trader_core.execution.cycle_engine import EngineConfig, TradingEngine
from qorvex.trader_core.execution.telemetry import (
    BackendRelayTelemetry, CallbackTelemetry, CompositeTelemetry, FileTelemetry, NullTelemetry,
)
from qorvex.trader_core.portfolio.metrics import TradeMetrics, compute_portfolio_metrics
from qorvex.trader_core.portfolio.service import PortfolioService
from support.fake_backend import Reply, market_ticks
from support.waits import ended, until

PKT = ZoneInfo("Asia/Karachi")
BOT = "bot-9"
NOW = datetime(2025, 1, 6, 10, 20, 5, tzinfo=PKT)
LOGGER = "qorvex.trader_core.execution.cycle_engine"
KEYS = ["timestamp", "type", "bot_id", "equity", "cash", "positions_value", "positions", "equity_curve", "metrics"]
METRIC_KEYS = ["total_return_pct", "session_return_pct", "cumulative_return_pct", "unrealized_pnl", "realized_pnl",
               "exposure_pct"]
REAL_SLEEP = asyncio.sleep
ENDED = "WebSocket revaluation loop ended"


# --- the engine and what it talks to ------------------------------------------------------------------------
@pytest.fixture
def lines(monkeypatch):
    out = []
    monkeypatch.setattr(ce, "log_line", out.append)
    return out


class Inbox:
    """A dashboard push: records each payload with the thread that delivered it; raises `error` when given."""

    def __init__(self, error=None, journal=None, hold=0.0):
        self.payloads = []
        self.threads = []
        self.error = error
        self.journal = journal
        self.hold = hold
        self.active = 0
        self.most_active = 0
        self._lock = threading.Lock()

    def __call__(self, payload):
        with self._lock:
            self.active += 1
            self.most_active = max(self.most_active, self.active)
        time.sleep(self.hold)
        with self._lock:
            self.active -= 1
        self.payloads.append(payload)
        self.threads.append(threading.get_ident())
        if self.journal is not None:
            self.journal.append("publish")
        if self.error:
            raise self.error


def engine(**members):
    e = TradingEngine.__new__(TradingEngine)
    base = {"bot_id": BOT, "config": EngineConfig(), "_backend_client": None, "_initial_capital": None,
            "_telemetry": None}
    base.update(members)
    for name, value in base.items():
        setattr(e, name, value)
    return e


def portfolio():
    """A real paper portfolio holding OGDC 100 @ 200 and 980,000 cash."""
    p = PortfolioService(initial_cash=1_000_000.0)
    p.buy("OGDC", 100, 200.0)
    return p


def on_backend(fake_backend, local_mode=False, **members):
    """An engine whose backend (client, address, token) is the fake one."""
    config = EngineConfig(backend_url=fake_backend.url, api_token="tok", local_mode=local_mode)
    client = Velquin(bot_id=BOT, api_token="tok", backend_url=fake_backend.url)
    return engine(config=config, _backend_client=client, **members)


class Metrics:
    """compute_portfolio_metrics replaced: records its calls and answers `result`."""

    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def __call__(self, *args, **keywords):
        self.calls.append((args, keywords))
        return self.result


def metrics_result(**over):
    base = {"equity": 1_000_100, "cash": "980000", "positions_value": 20_100.0,
            "positions": [{"symbol": "OGDC", "qty": 100}], "equity_curve": [{"equity": 1_000_100}],
            "unrealized_pnl": 100, "realized_pnl": -3.5,
            "metrics": TradeMetrics(total_return_pct=1.5, session_return_pct=-0.25, cumulative_return_pct=2.0,
                                    exposure_pct=40.0, sharpe_ratio=9.0)}
    base.update(over)
    return base


@pytest.fixture
def metrics(monkeypatch):
    fake = Metrics(metrics_result())
    monkeypatch.setattr(ce, "compute_portfolio_metrics", fake)
    return fake


# --- _backend_is_source_of_truth --------------------------------------------------------------------------------
class Config:
    """A configuration that records which of its fields are read."""

    def __init__(self, **fields):
        self.__dict__["fields"] = fields
        self.__dict__["read"] = []

    def __getattr__(self, name):
        self.read.append(name)
        return self.fields[name]


CLIENT = object()
TRUTH_CASES = {
    # client, backend_url, api_token, local_mode -> answer, fields read in order
    "all-four": (CLIENT, "http://b", "tok", False, True, ["backend_url", "api_token", "local_mode"]),
    "no-client": (None, "http://b", "tok", False, False, []),
    "no-address": (CLIENT, None, "tok", False, False, ["backend_url"]),
    "empty-address": (CLIENT, "", "tok", False, False, ["backend_url"]),
    "no-token": (CLIENT, "http://b", None, False, False, ["backend_url", "api_token"]),
    "empty-token": (CLIENT, "http://b", "", False, False, ["backend_url", "api_token"]),
    "local-mode": (CLIENT, "http://b", "tok", True, False, ["backend_url", "api_token", "local_mode"]),
    "nothing": (None, None, None, True, False, []),
}


@pytest.mark.parametrize("client, url, token, local, answer, read", TRUTH_CASES.values(), ids=TRUTH_CASES)
def test_source_of_truth(lines, client, url, token, local, answer, read):
    config = Config(backend_url=url, api_token=token, local_mode=local)
    e = engine(_backend_client=client, config=config)
    assert e._backend_is_source_of_truth() is answer
    assert config.read == read and lines == []


# --- the backend form -------------------------------------------------------------------------------------------
FULL = {"timestamp": "2025-01-06T05:20:00Z", "equity": 1_000_500, "cash": "900000.5", "positions_value": 100_499.5,
        "positions": [{"symbol": "OGDC", "qty": 100, "price": 1004.995}], "other": 1}
BACKEND_CASES = {
    "full": (FULL, dict(timestamp="2025-01-06T05:20:00Z", equity=1_000_500, cash="900000.5",
                        positions_value=100_499.5, positions=FULL["positions"])),
    "empty-map": ({}, dict(timestamp="2025-01-06T10:20:05+05:00", equity=None, cash=None, positions_value=None,
                           positions=[])),
    "no-timestamp": ({"equity": 5.0, "positions": None},
                     dict(timestamp="2025-01-06T10:20:05+05:00", equity=5.0, cash=None, positions_value=None,
                          positions=None)),
    "null-timestamp": ({"timestamp": None}, dict(timestamp=None, equity=None, cash=None, positions_value=None,
                                                 positions=[])),
}


@pytest.mark.parametrize("valuation, expected", BACKEND_CASES.values(), ids=BACKEND_CASES)
def test_backend_form(fake_backend, lines, metrics, valuation, expected):
    fake_backend.on(f"/bots/{BOT}/valuation", Reply(json=valuation))
    inbox = Inbox()
    e = on_backend(fake_backend, portfolio=object(), _telemetry=CallbackTelemetry(inbox))
    e._publish_revaluation_update(NOW, {"OGDC": 210.0})

    (payload,) = inbox.payloads
    assert type(payload) is dict and list(payload) == KEYS
    assert payload == {**expected, "type": "revaluation", "bot_id": BOT, "equity_curve": [], "metrics": {}}
    assert type(payload["equity"]) is type(expected["equity"])
    (request,) = fake_backend.requests_to(f"/bots/{BOT}/valuation")
    assert request.method == "GET" and request.query == {"mode": "PAPER", "refresh": "true"}
    assert request.headers["X-Velquin-Token"] == "tok"
    assert metrics.calls == [] and lines == []


FALLBACK_CASES = {
    "not-a-map": (Reply(json=[1, 2]), "Backend valuation fallback failed: the backend valuation is not a map: list"),
    "no-reply": (Reply(text="null"), "Backend valuation fallback failed: the backend valuation is not a map: "
                                     "NoneType"),
    "status-500": (Reply(status=500), "Backend valuation fallback failed: 500 Server Error: Internal Server Error "
                                      "for url: {url}/bots/bot-9/valuation?mode=PAPER&refresh=true"),
}


@pytest.mark.parametrize("reply, line", FALLBACK_CASES.values(), ids=FALLBACK_CASES)
def test_backend_failure_falls_back_to_the_local_form_in_the_same_call(fake_backend, lines, reply, line):
    fake_backend.on(f"/bots/{BOT}/valuation", reply)
    inbox, book = Inbox(), portfolio()
    e = on_backend(fake_backend, portfolio=book, _telemetry=CallbackTelemetry(inbox))
    e._publish_revaluation_update(NOW, {"OGDC": 210.0})

    assert lines == [line.format(url=fake_backend.url)]
    (payload,) = inbox.payloads
    local = compute_portfolio_metrics(portfolio=book, timestamp=NOW, latest_prices={"OGDC": 210.0})
    assert list(payload) == KEYS and payload["equity"] == local["equity"] == 1_001_000.0
    assert payload["positions"] == local["positions"] and payload["equity_curve"] == local["equity_curve"]
    assert list(payload["metrics"]) == METRIC_KEYS
    assert len(fake_backend.requests_to(f"/bots/{BOT}/valuation")) == 1


def test_local_mode_keeps_the_local_form(fake_backend, lines, metrics):
    inbox = Inbox()
    e = on_backend(fake_backend, local_mode=True, portfolio=object(), _telemetry=CallbackTelemetry(inbox))
    e._publish_revaluation_update(NOW, {"OGDC": 210.0})
    assert len(inbox.payloads) == 1 and len(metrics.calls) == 1
    assert fake_backend.requests == [] and lines == []


# --- the local form ---------------------------------------------------------------------------------------------
def test_local_form_from_the_metrics_of_the_portfolio(lines):
    book = portfolio()
    book.revalue_and_snapshot(NOW.replace(minute=10), {"OGDC": 205.0})
    prices = {"OGDC": 210.0}
    inbox = Inbox()
    e = engine(portfolio=book, _initial_capital=800_000.0, _telemetry=CallbackTelemetry(inbox))
    e._publish_revaluation_update(NOW, prices)

    (payload,) = inbox.payloads
    expected = compute_portfolio_metrics(portfolio=book, timestamp=NOW, latest_prices=prices,
                                         initial_capital=800_000.0)
    record = expected["metrics"]
    assert list(payload) == KEYS and list(payload["metrics"]) == METRIC_KEYS
    assert payload == {
        "timestamp": "2025-01-06T10:20:05+05:00", "type": "revaluation", "bot_id": BOT,
        "equity": expected["equity"], "cash": expected["cash"], "positions_value": expected["positions_value"],
        "positions": expected["positions"], "equity_curve": expected["equity_curve"],
        "metrics": {"total_return_pct": record.total_return_pct, "session_return_pct": record.session_return_pct,
                    "cumulative_return_pct": record.cumulative_return_pct,
                    "unrealized_pnl": expected["unrealized_pnl"], "realized_pnl": expected["realized_pnl"],
                    "exposure_pct": record.exposure_pct}}
    # the wallet's capital is the base of the return, not the portfolio's starting cash
    assert payload["equity"] == 1_001_000.0 and payload["metrics"]["total_return_pct"] == pytest.approx(25.125)
    assert len(payload["equity_curve"]) == 2 and lines == []


def test_local_form_passes_the_result_on_as_it_is(lines, metrics):
    inbox, book, prices = Inbox(), object(), {"OGDC": 210.0}
    e = engine(portfolio=book, _initial_capital=5e5, _telemetry=CallbackTelemetry(inbox))
    e._publish_revaluation_update(NOW, prices)

    ((args, keywords),) = metrics.calls
    assert args == () and keywords == {"portfolio": book, "timestamp": NOW, "latest_prices": prices,
                                       "initial_capital": 5e5}
    assert keywords["portfolio"] is book and keywords["timestamp"] is NOW and keywords["latest_prices"] is prices
    (payload,) = inbox.payloads
    result = metrics.result
    assert payload["equity"] == 1_000_100 and type(payload["equity"]) is int and payload["cash"] == "980000"
    assert payload["positions"] is result["positions"] and payload["equity_curve"] is result["equity_curve"]
    assert payload["metrics"] == {"total_return_pct": 1.5, "session_return_pct": -0.25,
                                  "cumulative_return_pct": 2.0, "unrealized_pnl": 100, "realized_pnl": -3.5,
                                  "exposure_pct": 40.0}


MISSING_CASES = {
    # entry left out of the result -> where it shows in the payload, and as what
    "equity_curve": (("equity_curve",), []),
    "positions": (("positions",), []),
    "equity": (("equity",), None),
    "cash": (("cash",), None),
    "unrealized_pnl": (("metrics", "unrealized_pnl"), None),
    "realized_pnl": (("metrics", "realized_pnl"), None),
}


@pytest.mark.parametrize("entry, at, shown", [(k, *v) for k, v in MISSING_CASES.items()], ids=MISSING_CASES)
def test_local_form_without_an_entry(lines, metrics, entry, at, shown):
    del metrics.result[entry]
    inbox = Inbox()
    e = engine(portfolio=object(), _telemetry=CallbackTelemetry(inbox))
    e._publish_revaluation_update(NOW, {})
    e._publish_revaluation_update(NOW, {})
    first, second = inbox.payloads
    value = first
    for key in at:
        value = value[key]
    assert value == shown and type(value) is type(shown) and list(first) == KEYS
    if shown == []:
        assert value is not second[at[0]]  # a new list for each payload
    assert lines == []


class ThreeFigures:
    total_return_pct = session_return_pct = cumulative_return_pct = 1.0


class Stop(BaseException):
    pass


def raising(error):
    def fail(*args, **keywords):
        raise error
    return fail


def drop_record(metrics, e, monkeypatch):
    del metrics.result["metrics"]


ERROR_CASES = {
    "metrics-absent": (drop_record, "'metrics'"),
    "no-metrics-record": (lambda metrics, e, mp: setattr(metrics, "result", metrics_result(metrics=None)),
                          "'NoneType' object has no attribute 'total_return_pct'"),
    "record-without-exposure": (lambda metrics, e, mp: setattr(metrics, "result",
                                                               metrics_result(metrics=ThreeFigures())),
                                "'ThreeFigures' object has no attribute 'exposure_pct'"),
    "result-not-a-map": (lambda metrics, e, mp: setattr(metrics, "result", None),
                         "'NoneType' object is not subscriptable"),
    "metrics-raise": (lambda metrics, e, mp: mp.setattr(ce, "compute_portfolio_metrics",
                                                        raising(ValueError("no prices for OGDC"))),
                      "no prices for OGDC"),
    "source-of-truth-raises": (lambda metrics, e, mp: setattr(e, "_backend_is_source_of_truth",
                                                              raising(RuntimeError("config gone"))),
                               "config gone"),
}


@pytest.mark.parametrize("script, text", ERROR_CASES.values(), ids=ERROR_CASES)
def test_a_failure_is_one_line_and_nothing_delivered(lines, metrics, monkeypatch, script, text):
    inbox = Inbox()
    e = engine(portfolio=object(), _telemetry=CallbackTelemetry(inbox))
    script(metrics, e, monkeypatch)
    assert e._publish_revaluation_update(NOW, {"OGDC": 1.0}) is None
    assert inbox.payloads == [] and lines == [f"Error publishing revaluation: {text}"]
    # nothing is left behind: once the cause is gone, the next call publishes
    monkeypatch.setattr(ce, "compute_portfolio_metrics", Metrics(metrics_result()))
    e.__dict__.pop("_backend_is_source_of_truth", None)
    e._publish_revaluation_update(NOW, {"OGDC": 1.0})
    assert len(inbox.payloads) == 1 and len(lines) == 1


@pytest.mark.parametrize("now, text", [
    (NOW, "2025-01-06T10:20:05+05:00"),
    (NOW.replace(microsecond=120), "2025-01-06T10:20:05.000120+05:00"),
    (datetime(2025, 1, 6, 5, 20, tzinfo=timezone.utc), "2025-01-06T05:20:00+00:00"),
], ids=["whole-seconds", "microseconds", "utc"])
def test_timestamp_text_of_now(lines, metrics, now, text):
    inbox = Inbox()
    engine(portfolio=object(), _telemetry=CallbackTelemetry(inbox))._publish_revaluation_update(now, {})
    assert inbox.payloads[0]["timestamp"] == text == now.isoformat()


# --- delivery -----------------------------------------------------------------------------------------------------
def test_each_callback_sink_of_a_composite_gets_the_same_payload(lines, metrics, tmp_path):
    first, second = Inbox(RuntimeError("dashboard gone")), Inbox()
    chain = CompositeTelemetry([FileTelemetry(tmp_path, BOT), CallbackTelemetry(first), NullTelemetry(),
                                CallbackTelemetry(None), CallbackTelemetry(second)])
    e = engine(portfolio=object(), _telemetry=chain)
    e._publish_revaluation_update(NOW, {})
    assert len(first.payloads) == len(second.payloads) == 1 and first.payloads[0] is second.payloads[0]
    assert lines == [] and not (tmp_path / BOT / "metrics.jsonl").exists()


def test_a_callback_sink_with_an_empty_callback_gets_nothing(lines, metrics):
    e = engine(portfolio=object(), _telemetry=CallbackTelemetry(None))
    e._publish_revaluation_update(NOW, {})
    assert len(metrics.calls) == 1 and lines == []


def test_a_chain_without_callback_sinks_still_asks_the_backend(fake_backend, lines, metrics, tmp_path):
    fake_backend.on(f"/bots/{BOT}/valuation", Reply(json=FULL))
    e = on_backend(fake_backend, portfolio=object())
    e._telemetry = CompositeTelemetry([FileTelemetry(tmp_path, BOT), BackendRelayTelemetry(e._backend_client)])
    e._publish_revaluation_update(NOW, {})
    assert len(fake_backend.requests_to(f"/bots/{BOT}/valuation")) == 1 and len(fake_backend.requests) == 1
    assert metrics.calls == [] and lines == []


@pytest.mark.parametrize("sink", ["none", "absent"])
def test_no_sink_asks_nothing_and_logs_nothing(fake_backend, lines, metrics, sink):
    e = on_backend(fake_backend, portfolio=object())
    if sink == "absent":
        del e._telemetry
    e._publish_revaluation_update(NOW, {})
    assert fake_backend.requests == [] and metrics.calls == [] and lines == []


def test_the_sink_classes_are_read_from_the_telemetry_module_at_each_call(lines, metrics, monkeypatch):
    class Push:
        def __init__(self, callback):
            self._callback = callback

    inbox = Inbox()
    e = engine(portfolio=object(), _telemetry=Push(inbox))
    e._publish_revaluation_update(NOW, {})
    assert inbox.payloads == []
    monkeypatch.setattr(telemetry, "CallbackTelemetry", Push)
    e._publish_revaluation_update(NOW, {})
    assert len(inbox.payloads) == 1


def test_an_interruption_in_a_callback_is_not_caught(lines, metrics):
    e = engine(portfolio=object(), _telemetry=CallbackTelemetry(raising(Stop())))
    with pytest.raises(Stop):
        e._publish_revaluation_update(NOW, {})
    assert lines == []


# --- the periodic loop --------------------------------------------------------------------------------------------
@pytest.fixture
def journal(monkeypatch):
    """What a loop did, in order: "prices" (a price read), "publish", ("sleep", seconds) for every wait."""
    events = []

    async def sleep(seconds, *args, **keywords):
        events.append(("sleep", seconds))
        await REAL_SLEEP(seconds, *args, **keywords)

    monkeypatch.setattr(asyncio, "sleep", sleep)
    return events


class Source:
    """A stream source whose latest prices come from a script: each answer a map, or an error to raise; the
    last one repeats."""

    def __init__(self, journal, *answers):
        self.journal = journal
        self.answers = list(answers)

    def get_latest_prices(self, *args):
        assert args == ()
        self.journal.append("prices")
        answer = self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]
        if isinstance(answer, BaseException):
            raise answer
        return answer


def recorded_publication(journal, engine_):
    """_publish_revaluation_update replaced on the instance: records the prices it is given."""
    def publish(now, prices):
        journal.append(("publish", prices))
        engine_.published_at.append(now)
    engine_.published_at = []
    return publish


def looping(journal, *answers, interval, record=True, **members):
    """An engine over a scripted source; with `record`, its publication is replaced by a recording one."""
    e = engine(service=Source(journal, *answers), config=EngineConfig(revaluation_interval=interval), **members)
    if record:
        e._publish_revaluation_update = recorded_publication(journal, e)
    return e


async def start(e):
    e._revaluation_stop_event = asyncio.Event()
    return asyncio.create_task(e._websocket_revaluation_loop(), name="revaluation")


def test_publications_run_on_the_executor_one_at_a_time(journal, lines, clock):
    clock(NOW)
    inbox = Inbox(journal=journal, hold=0.02)
    e = looping(journal, {"OGDC": 210.0}, interval=0.005, record=False, portfolio=portfolio(),
                _telemetry=CallbackTelemetry(inbox))

    async def run():
        task = await start(e)
        await until(lambda: len(inbox.payloads) >= 4)
        task.cancel()
        assert await ended(task) is None
        return threading.get_ident()

    loop_thread = asyncio.run(run())
    # the first pass at once, each publication awaited before the wait
    assert journal[:6] == ["prices", "publish", ("sleep", 0.005), "prices", "publish", ("sleep", 0.005)]
    assert loop_thread not in inbox.threads and inbox.most_active == 1
    assert {p["timestamp"] for p in inbox.payloads} == {"2025-01-06T10:20:05+05:00"}
    assert inbox.payloads[0]["equity"] == 1_001_000.0
    assert lines == [ENDED]


def test_a_pass_without_prices_waits_and_publishes_nothing(journal, lines):
    e = looping(journal, {}, {"OGDC": 210.0}, interval=0.01, record=False)

    def publish(now, prices):
        journal.append(("publish", prices))
        e.config.revaluation_interval = 0.02  # read afresh before every wait

    e._publish_revaluation_update = publish

    async def run():
        task = await start(e)
        await until(lambda: len(journal) >= 6)
        task.cancel()
        await ended(task)

    asyncio.run(run())
    assert journal[:6] == ["prices", ("sleep", 0.01), "prices", ("publish", {"OGDC": 210.0}), ("sleep", 0.02),
                           "prices"]
    assert lines == [ENDED]


def test_the_stop_event_alone_ends_the_loop_after_the_current_wait(journal, lines):
    e = looping(journal, {"OGDC": 1.0}, interval=0.05)

    async def run():
        task = await start(e)
        await until(lambda: ("sleep", 0.05) in journal)
        e._revaluation_stop_event.set()
        assert not task.done()
        assert await ended(task) is None

    asyncio.run(run())
    assert journal == ["prices", ("publish", {"OGDC": 1.0}), ("sleep", 0.05)] and lines == [ENDED]


def test_a_cancel_during_the_wait_ends_the_loop_at_once(journal, lines):
    e = looping(journal, {"OGDC": 1.0}, interval=30)

    async def run():
        task = await start(e)
        await until(lambda: ("sleep", 30) in journal)
        e._revaluation_stop_event.set()  # as stop does
        task.cancel()
        assert await ended(task) is None

    asyncio.run(run())
    assert journal == ["prices", ("publish", {"OGDC": 1.0}), ("sleep", 30)] and lines == [ENDED]


def test_a_failed_pass_is_one_line_then_the_next_pass_after_one_wait(journal, lines):
    e = looping(journal, RuntimeError("feed gone"), {"OGDC": 1.0}, interval=0.01)

    async def run():
        task = await start(e)
        await until(lambda: len(e.published_at) == 1)
        task.cancel()
        await ended(task)

    asyncio.run(run())
    assert journal[:4] == ["prices", ("sleep", 0.01), "prices", ("publish", {"OGDC": 1.0})]
    assert lines == ["Revaluation error: feed gone", ENDED]


def test_a_cancel_during_the_wait_after_a_failure(journal, lines):
    e = looping(journal, KeyError("OGDC"), interval=30)

    async def run():
        task = await start(e)
        await until(lambda: ("sleep", 30) in journal)
        task.cancel()
        assert await ended(task) is None

    asyncio.run(run())
    assert journal == ["prices", ("sleep", 30)]
    assert lines == ["Revaluation error: 'OGDC'", "Revaluation loop stopped", ENDED]


def test_a_failed_hand_off_is_a_failed_pass(journal, lines):
    e = looping(journal, {"OGDC": 1.0}, interval=0.01)
    e._publish_revaluation_update = "not callable"

    async def run():
        task = await start(e)
        await until(lambda: lines)
        await until(lambda: journal.count("prices") == 2)
        task.cancel()
        await ended(task)

    asyncio.run(run())
    assert lines[0] == "Revaluation error: 'str' object is not callable" and lines[-1] == ENDED


def test_a_failure_of_the_stop_event_test_ends_the_task_with_it(journal, lines):
    e = looping(journal, {"OGDC": 1.0}, interval=0.01)

    async def run():
        task = await start(e)
        e._revaluation_stop_event = None
        await asyncio.wait([task], timeout=5)
        return task

    task = asyncio.run(run())
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'is_set'"):
        task.result()
    assert lines == [ENDED] and journal == []


def test_a_cancel_does_not_wait_for_a_running_publication(journal, lines):
    running, release, finished = threading.Event(), threading.Event(), []

    def publish(now, prices):
        running.set()
        assert release.wait(5)
        finished.append(prices)

    e = looping(journal, {"OGDC": 1.0}, interval=30, record=False)
    e._publish_revaluation_update = publish
    kept = weakref.ref(e)

    async def run():
        nonlocal e
        task = await start(e)
        await until(running.is_set)
        task.cancel()
        await ended(task)
        assert lines == [ENDED] and finished == []
        # the publication's callable alone holds the engine now
        del task, e
        gc.collect()
        assert kept() is not None
        release.set()
        await until(lambda: finished)
        await until(lambda: gc.collect() is not None and kept() is None)

    asyncio.run(run())
    assert finished == [{"OGDC": 1.0}] and journal == ["prices"]


def test_a_loop_closed_before_its_end_still_ends_with_its_line(journal, lines):
    e = looping(journal, {}, interval=30)

    async def run():
        e._revaluation_stop_event = asyncio.Event()
        coro = e._websocket_revaluation_loop()
        waiting = coro.send(None)  # the first pass, up to its wait
        assert journal == ["prices", ("sleep", 30)] and lines == []
        coro.close()
        waiting.cancel()

    asyncio.run(run())
    assert lines == [ENDED]


# --- the raw-tick callback ----------------------------------------------------------------------------------------
def ms(dt):
    return int(dt.timestamp() * 1000)


def stream(fake_backend):
    return TickStreamSource(["OGDC"], websocket_url=fake_backend.ws_url + "/ws/market", token=fake_backend.TOKEN)


def feed(fake_backend, src, *pushes):
    """Starts `src`, pushes each message and waits until the source has handed its tick on."""
    seen = []
    src.on_raw_tick(seen.append)

    async def run():
        await src.start()
        for count, message in enumerate(pushes, 1):
            fake_backend.push(message)
            await until(lambda: len(seen) >= count)
        await src.stop()

    asyncio.run(run())
    return seen


def tick(last, bid=None):
    payload = {"last": last, "timestamp_ms": ms(NOW)}
    if bid is not None:
        payload["bid"] = bid
    return market_ticks({"OGDC": payload})


def test_raw_ticks_mark_the_portfolio_at_the_stream_marks(fake_backend, clock, caplog):
    clock(NOW)
    book = portfolio()
    src = stream(fake_backend)
    e = engine(service=src, portfolio=book)
    src.on_raw_tick(e._on_backend_heartbeat_tick)
    with caplog.at_level(logging.DEBUG):
        feed(fake_backend, src, tick(210.0, bid=209.5))
    summary = book.get_summary()
    assert summary.unrealized_pnl == pytest.approx(950.0) and summary.equity == pytest.approx(1_000_950.0)
    assert book.equity_curve[-1]["timestamp"] == NOW.isoformat()
    with caplog.at_level(logging.DEBUG):
        feed(fake_backend, src, tick(220.0))  # no bid: the synthetic bid of the price
    assert book.get_summary().unrealized_pnl == pytest.approx((219.89 - 200.0) * 100)
    assert [r for r in caplog.records if r.levelno >= logging.WARNING] == []
    assert [r for r in caplog.records if r.name == LOGGER] == []


def test_raw_ticks_leave_the_portfolio_to_a_backend_source_of_truth(fake_backend):
    book = portfolio()
    src = stream(fake_backend)
    e = on_backend(fake_backend, service=src, portfolio=book)
    src.on_raw_tick(e._on_backend_heartbeat_tick)
    feed(fake_backend, src, tick(210.0, bid=209.5))
    assert book.get_summary().unrealized_pnl == 0.0 and book.equity_curve == []


def test_a_failing_revaluation_is_one_debug_record_and_the_stream_goes_on(fake_backend, caplog):
    class Failing:
        def __init__(self):
            self.errors = []

        def revalue_and_snapshot(self, when, marks):
            self.errors.append(ValueError(f"database locked at {marks['OGDC']}"))
            raise self.errors[-1]

    book = Failing()
    src = stream(fake_backend)
    e = engine(service=src, portfolio=book)
    src.on_raw_tick(e._on_backend_heartbeat_tick)
    with caplog.at_level(logging.DEBUG):
        seen = feed(fake_backend, src, tick(210.0, bid=209.5), tick(211.0, bid=210.5))
    assert len(seen) >= 2
    records = [r for r in caplog.records if r.name == LOGGER]
    assert [(r.levelno, r.msg, r.args) for r in records] == [
        (logging.DEBUG, "Heartbeat revalue skipped: %s", (err,)) for err in book.errors]
    assert records[0].getMessage() == "Heartbeat revalue skipped: database locked at 209.5"
    assert "Raw tick callback error" not in caplog.text


class Marks:
    def __init__(self, marks):
        self.marks = marks
        self.reads = 0

    def get_mtm_prices(self):
        self.reads += 1
        return self.marks


class Book:
    def __init__(self):
        self.revalued = []

    def revalue_and_snapshot(self, when, marks):
        self.revalued.append((when, marks))


@pytest.mark.parametrize("case", ["source-of-truth", "no-mark-prices", "empty-marks"])
def test_the_raw_tick_callback_doing_nothing(fake_backend, caplog, case):
    """Ticks of a real stream reach the callback of an engine whose own service gives no marks to use."""
    service = object() if case == "no-mark-prices" else Marks({} if case == "empty-marks" else {"OGDC": 1.0})
    book = Book()
    make = on_backend if case == "source-of-truth" else (lambda _backend, **m: engine(**m))
    e = make(fake_backend, service=service, portfolio=book)
    src = stream(fake_backend)
    src.on_raw_tick(e._on_backend_heartbeat_tick)
    with caplog.at_level(logging.DEBUG):
        feed(fake_backend, src, tick(210.0, bid=209.5))
        assert e._on_backend_heartbeat_tick(object()) is None
    assert book.revalued == []
    assert [r for r in caplog.records if r.name == LOGGER] == [] and "Raw tick callback error" not in caplog.text
    if case != "no-mark-prices":
        assert service.reads == (0 if case == "source-of-truth" else 2)


def test_the_debug_level_is_checked_before_the_record(monkeypatch, clock):
    class Logger:
        def __init__(self, enabled):
            self.enabled, self.asked, self.records = enabled, [], []

        def isEnabledFor(self, level):
            self.asked.append(level)
            return self.enabled

        def debug(self, *args):
            self.records.append(args)

    clock(NOW)
    error = RuntimeError("no portfolio")
    for enabled in (False, True):
        logger = Logger(enabled)
        monkeypatch.setattr(ce, "logger", logger)
        book = Book()
        book.revalue_and_snapshot = raising(error)
        engine(service=Marks({"OGDC": 1.0}), portfolio=book)._on_backend_heartbeat_tick(None)
        assert logger.asked == [logging.DEBUG]
        assert logger.records == ([("Heartbeat revalue skipped: %s", error)] if enabled else [])
