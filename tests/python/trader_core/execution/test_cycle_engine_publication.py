"""Cycle and snapshot reports of TradingEngine (_publish_cycle, _publish_snapshot) and the portfolio's trades
as the reports show them (_get_recent_trades, _current_trade_count), called on engines made with
`TradingEngine.__new__` and given the members they read."""

import copy
import dataclasses
import json
import time
from collections import OrderedDict, UserDict
from datetime import date, datetime, timedelta, timezone, tzinfo
from zoneinfo import ZoneInfo

import pytest
import requests

from qorvex import _native
from qorvex.client import Velquin
from qorvex.telemetry import TelemetryClient
from qorvex.trader_core.execution import cycle_engine
from qorvex.trader_core.execution.cycle_engine import TradingEngine
from qorvex.trader_core.execution.session_keeper import SessionKeeper
from qorvex.trader_core.execution.telemetry import (
    BackendRelayTelemetry, CallbackTelemetry, CompositeTelemetry, CycleReport, FileTelemetry, SessionTelemetry,
)
from qorvex.trader_core.portfolio.metrics import TradeMetrics
from qorvex.trader_core.portfolio.service import PortfolioService
from qorvex.trader_core.utils import now_tz
from bench.peers import recent_trades as peer
from support.child import run_child
from support.sinks import RecordingSink
from support.fake_backend import FakeBackend

PKT = ZoneInfo("Asia/Karachi")
BOT = "bot-7"
CYCLE_END = datetime(2024, 3, 5, 10, 15, tzinfo=PKT)


# --- the engine and what it talks to ------------------------------------------------------------------------
class Lines:
    """The module's log_line, recording."""

    def __init__(self, fail_on=None):
        self.lines = []
        self.fail_on = fail_on

    def __call__(self, text, exc_info=False):
        if self.fail_on and self.fail_on in text:
            raise RuntimeError("console gone")
        self.lines.append(text)


@pytest.fixture
def lines(monkeypatch):
    recorder = Lines()
    monkeypatch.setattr(cycle_engine, "log_line", recorder)
    return recorder


class Client:
    """A backend client that records its pushes (and raises `error` when given)."""

    def __init__(self, error=None, journal=None):
        self.pushes = []
        self.error = error
        self.journal = journal

    def update_portfolio(self, **keywords):
        if self.journal is not None:
            self.journal.append("push")
        self.pushes.append(keywords)
        if self.error:
            raise self.error


class Trades:
    """A portfolio whose stored trades are a given list (the kinds the real service never stores)."""

    def __init__(self, trades, error=None):
        self.trades = trades
        self.asked = []
        self.error = error

    def get_trades(self, *, limit):
        self.asked.append(limit)
        if self.error:
            raise self.error
        return self.trades if self.trades is None else self.trades[-limit:]


def engine(**members):
    e = TradingEngine.__new__(TradingEngine)
    base = {"bot_id": BOT, "_backend_client": None, "_today_date": date(2024, 3, 5), "_local_tz": PKT}
    base.update(members)
    for name, value in base.items():
        setattr(e, name, value)
    return e


def service(cash=1_000_000.0):
    return PortfolioService(initial_cash=cash)


def cycle_map(**over):
    base = {"equity": 1_000_120.5, "cash": 979_819, "positions_value": "20301.5",
            "metrics": TradeMetrics(total_return_pct=0.01, sharpe_ratio=1.5, sharpe_ratio_available=True),
            "positions": [{"symbol": "OGDC", "qty": 100, "avg_cost": 201.5, "current_price": 203.0,
                           "market_value": 20300.0, "unrealized_pnl": 150.0}],
            "realized_pnl": 3.0, "ignored": object()}
    base.update(over)
    return base


TRADES = [{"id": "t-1", "symbol": "OGDC", "side": "BUY", "quantity": 100, "price": 203.0}]
BATCHES = [{"symbol": "OGDC", "status": "ok"}]


def publish(e, payload=None, prices=None, recent=..., **keywords):
    payload = cycle_map() if payload is None else payload
    prices = {"OGDC": 203, "HBL": 101.25} if prices is None else prices
    if recent is not ...:
        keywords["recent_trades"] = recent
    e._publish_cycle(CYCLE_END, payload, prices, TRADES, BATCHES, total_fees=12.5, avg_slippage_bps=3, **keywords)


# --- _publish_cycle ------------------------------------------------------------------------------------------
def test_cycle_report_fields_and_kinds(lines):
    portfolio = service(750_000.0)
    sink = RecordingSink()
    e = engine(portfolio=portfolio, _telemetry=sink)
    payload, prices = cycle_map(), OrderedDict([("OGDC", 203), ("HBL", 101.25), ("PPL", "88.5")])
    before = copy.deepcopy((payload["positions"], dict(prices)))
    recent = [{"timestamp": "2024-03-05T05:00:00Z", "symbol": "OGDC", "side": "BUY", "quantity": 100,
               "price": 203.0, "pnl_realized": 0.0}]
    publish(e, payload, prices, recent)

    (report,) = sink.reports
    assert type(report) is CycleReport
    assert dataclasses.asdict(report) == dataclasses.asdict(CycleReport(
        bot_id=BOT, timestamp=CYCLE_END, status="ok", equity=1_000_120.5, cash=979_819.0, positions_value=20301.5,
        metrics=payload["metrics"], positions=payload["positions"], trades=TRADES,
        prices={"OGDC": 203.0, "HBL": 101.25, "PPL": 88.5}, batches=BATCHES, total_fees=12.5, avg_slippage_bps=3,
        recent_trades=recent, initial_cash=750_000.0))
    assert [type(report.equity), type(report.cash), type(report.positions_value)] == [float] * 3
    assert list(report.prices) == ["OGDC", "HBL", "PPL"] and all(type(v) is float for v in report.prices.values())
    assert report.prices is not prices and dict(prices) == before[1] and prices["OGDC"] == 203
    assert report.metrics is payload["metrics"] and report.positions is payload["positions"]
    assert report.trades is TRADES and report.batches is BATCHES and report.recent_trades is recent
    assert report.timestamp is CYCLE_END and type(report.avg_slippage_bps) is int
    assert payload["positions"] == before[0]
    assert lines.lines == [f"[{BOT}] Publishing cycle report: equity=1000120.50, positions=1"]


@pytest.mark.parametrize("recent", [None, [], (), ..., [{"symbol": "A"}][:0]], ids=["none", "empty", "tuple",
                                                                                    "absent", "sliced"])
def test_no_recent_trades_give_new_empty_lists(lines, recent):
    sink, client = RecordingSink(), Client()
    e = engine(portfolio=service(), _telemetry=sink, _backend_client=client)
    publish(e, recent=recent)
    report, push = sink.reports[0], client.pushes[0]
    assert report.recent_trades == [] and push["recent_trades"] == []
    assert type(report.recent_trades) is list and report.recent_trades is not push["recent_trades"]
    if isinstance(recent, list):
        assert report.recent_trades is not recent


def test_the_report_read_back_from_the_session_files(lines, tmp_path, clock):
    clock(datetime(2024, 3, 5, 4, 0, tzinfo=timezone.utc))
    keeper = SessionKeeper(BOT, tmp_path / "logs")
    keeper.start_session("paper", 1_000_000.0, ["OGDC"])
    chain = CompositeTelemetry([SessionTelemetry(keeper, BOT), FileTelemetry(tmp_path / "logs", BOT)])
    e = engine(portfolio=service(), _telemetry=chain)
    publish(e, prices={"OGDC": 203})

    folder = keeper.get_session_dir(keeper.current_session.session_id)
    (equity,) = [json.loads(x) for x in (folder / "equity_history.jsonl").read_text().splitlines()]
    assert equity == {"timestamp": "2024-03-05T10:15:00+05:00", "bot_id": BOT, "status": "ok",
                      "equity": 1_000_120.5, "cash": 979_819.0, "positions_value": 20301.5, "total_fees": 12.5,
                      "avg_slippage_bps": 3, "initial_cash": 1_000_000.0}
    (positions,) = [json.loads(x) for x in (folder / "positions_snapshot.jsonl").read_text().splitlines()]
    assert positions == {"timestamp": "2024-03-05T10:15:00+05:00", "positions": cycle_map()["positions"],
                         "prices": {"OGDC": 203.0}}
    (metrics,) = [json.loads(x) for x in (tmp_path / "logs" / BOT / "metrics.jsonl").read_text().splitlines()]
    assert metrics["metrics"] == dataclasses.asdict(cycle_map()["metrics"]) and metrics["status"] == "ok"
    assert (folder / "trades.csv").read_text().splitlines()[1].startswith("t-1,,OGDC,BUY,100,203.0")


@pytest.mark.parametrize("key", ["equity", "cash", "positions_value", "metrics", "positions"])
def test_a_missing_key_fails_before_anything_is_published(lines, key):
    sink, client = RecordingSink(), Client()
    payload = cycle_map()
    del payload[key]
    e = engine(portfolio=service(), _telemetry=sink, _backend_client=client)
    with pytest.raises(KeyError) as err:
        publish(e, payload)
    assert err.value.args == (key,)
    assert sink.reports == [] and client.pushes == [] and lines.lines == []


@pytest.mark.parametrize("payload, prices, error", [
    (cycle_map(equity="n/a"), None, ValueError),
    (cycle_map(cash=None), None, TypeError),
    (cycle_map(), {"OGDC": "n/a"}, ValueError),
    (cycle_map(positions=5), None, TypeError),  # cannot be counted for the line
    ("not a map", None, TypeError),
], ids=["equity-text", "cash-none", "price-text", "positions-count", "payload"])
def test_values_that_do_not_convert_fail_the_cycle(lines, payload, prices, error):
    sink, client = RecordingSink(), Client()
    e = engine(portfolio=service(), _telemetry=sink, _backend_client=client)
    with pytest.raises(error):
        publish(e, payload, prices)
    assert sink.reports == [] and client.pushes == []


def test_prices_that_are_not_a_map_fail_the_cycle(lines):
    sink = RecordingSink()
    e = engine(portfolio=service(), _telemetry=sink)
    with pytest.raises(AttributeError):
        e._publish_cycle(CYCLE_END, cycle_map(), None, TRADES, BATCHES, total_fees=0.0, avg_slippage_bps=0.0)
    assert sink.reports == [] and lines.lines == []


def test_prices_of_any_map_and_the_keywords_the_call_takes(lines):
    sink = RecordingSink()
    e = engine(portfolio=service(), _telemetry=sink)
    publish(e, prices=UserDict({"OGDC": 5}))
    assert sink.reports[0].prices == {"OGDC": 5.0} and type(sink.reports[0].prices) is dict
    with pytest.raises(TypeError) as err:
        e._publish_cycle(CYCLE_END, cycle_map(), {}, [], [], 0.0, 0.0)
    assert str(err.value) == "TradingEngine._publish_cycle() takes 6 positional arguments but 8 were given"
    with pytest.raises(TypeError) as err:
        e._publish_cycle(CYCLE_END, cycle_map(), {}, [], [], total_fees=0.0)
    assert "missing 1 required keyword-only argument: 'avg_slippage_bps'" in str(err.value)


def test_the_push_reaches_the_fake_backend(lines, fake_backend):
    sink = RecordingSink()
    client = Velquin(bot_id=BOT, api_token="tok-1", backend_url=fake_backend.url)
    e = engine(portfolio=service(500_000.0), _telemetry=sink, _backend_client=client)
    recent = [{"timestamp": "2024-03-05T05:00:00Z", "symbol": "OGDC", "side": "BUY", "quantity": 100,
               "price": 203.0, "pnl_realized": 0.0}]
    publish(e, recent=recent)

    (request,) = fake_backend.requests_to(f"/bots/{BOT}/portfolio", method="POST")
    assert request.headers["X-Velquin-Token"] == "tok-1"
    assert request.json == {"equity": 1_000_120.5, "cash": 979_819.0, "positions_value": 20301.5,
                            "positions": cycle_map()["positions"], "timestamp": "2024-03-05T10:15:00+05:00",
                            "status": "ok", "recent_trades": recent, "initial_cash": 500_000.0}
    assert lines.lines == [f"[{BOT}] Publishing cycle report: equity=1000120.50, positions=1",
                           f"[{BOT}] ✓ Portfolio state sent to backend (equity=1000120.50)"]


def test_the_push_keywords_and_the_order_of_the_steps(lines):
    journal = []

    class JournalSink:
        def publish(self, report):
            journal.append("publish")

    def log(text, exc_info=False):
        journal.append("line")
        lines.lines.append(text)

    cycle_engine.log_line = log
    client = Client(journal=journal)
    payload = cycle_map()
    e = engine(portfolio=service(), _telemetry=JournalSink(), _backend_client=client)
    publish(e, payload, recent=[{"symbol": "X"}])
    assert journal == ["line", "publish", "push", "line"]
    (push,) = client.pushes
    assert list(push) == ["equity", "cash", "positions", "positions_value", "timestamp", "status",
                          "recent_trades", "initial_cash"]
    assert push["timestamp"] is CYCLE_END and push["positions"] is payload["positions"]
    assert (push["equity"], push["cash"], push["positions_value"]) == (1_000_120.5, 979_819.0, 20301.5)
    assert type(push["cash"]) is float and push["status"] == "ok" and push["initial_cash"] == 1_000_000.0


@pytest.mark.parametrize("error", [requests.ConnectionError("refused"), ValueError("bad reply"),
                                   requests.HTTPError("503 Server Error")])
def test_a_failing_push_is_a_warning(lines, error):
    sink = RecordingSink()
    e = engine(portfolio=service(), _telemetry=sink, _backend_client=Client(error))
    publish(e)
    assert len(sink.reports) == 1
    assert lines.lines == [f"[{BOT}] Publishing cycle report: equity=1000120.50, positions=1",
                           f"[{BOT}] ⚠ Warning: Failed to send portfolio update to backend: {error}"]


def test_a_push_against_a_stopped_backend_and_a_failing_success_line(monkeypatch, capsys):
    with FakeBackend() as stopped:
        url = stopped.url
    recorder = Lines(fail_on="✓")
    monkeypatch.setattr(cycle_engine, "log_line", recorder)
    sink = RecordingSink()
    e = engine(portfolio=service(), _telemetry=sink,
               _backend_client=Velquin(bot_id=BOT, api_token="secret-token", backend_url=url, timeout=2.0))
    publish(e)
    assert len(sink.reports) == 1
    assert recorder.lines[1].startswith(f"[{BOT}] ⚠ Warning: Failed to send portfolio update to backend: ")
    assert "secret-token" not in recorder.lines[1]

    e._backend_client = Client()
    publish(e)  # the push is made, its success line fails: the warning instead
    assert len(e._backend_client.pushes) == 1
    assert recorder.lines[-1] == f"[{BOT}] ⚠ Warning: Failed to send portfolio update to backend: console gone"


def test_an_interrupt_during_the_push_is_not_caught(lines):
    e = engine(portfolio=service(), _telemetry=RecordingSink(), _backend_client=Client(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        publish(e)
    assert len(lines.lines) == 1


class Falsy:
    def __bool__(self):
        return False

    def update_portfolio(self, **keywords):
        raise AssertionError("not pushed")


@pytest.mark.parametrize("client", [None, Falsy()], ids=["none", "falsy"])
def test_no_backend_client_pushes_nothing(lines, client):
    sink = RecordingSink()
    publish(engine(portfolio=service(), _telemetry=sink, _backend_client=client))
    assert len(sink.reports) == 1 and len(lines.lines) == 1


def test_a_raising_sink_fails_the_cycle_after_the_line(lines):
    client = Client()
    e = engine(portfolio=service(), _telemetry=RecordingSink(OSError("disk full")), _backend_client=client)
    with pytest.raises(OSError, match="disk full"):
        publish(e)
    assert lines.lines == [f"[{BOT}] Publishing cycle report: equity=1000120.50, positions=1"]
    assert client.pushes == []


def test_a_relay_of_a_real_chain_against_a_stopped_backend(lines, tmp_path, clock):
    with FakeBackend() as stopped:
        url = stopped.url
    clock(datetime(2024, 3, 5, 4, 0, tzinfo=timezone.utc))
    keeper = SessionKeeper(BOT, tmp_path / "logs")
    keeper.start_session("paper", 1_000_000.0, ["OGDC"])
    pushed = []
    relay = BackendRelayTelemetry(TelemetryClient(bot_id=BOT, api_token="t", backend_url=url))
    chain = CompositeTelemetry([SessionTelemetry(keeper, BOT), CallbackTelemetry(pushed.append), relay])
    client = Client()
    e = engine(portfolio=service(), _telemetry=chain, _backend_client=client)
    with pytest.raises(requests.ConnectionError):
        publish(e)
    folder = keeper.get_session_dir(keeper.current_session.session_id)
    (equity,) = [json.loads(x) for x in (folder / "equity_history.jsonl").read_text().splitlines()]
    assert equity["equity"] == 1_000_120.5 and equity["status"] == "ok"
    (callback,) = pushed
    assert callback["status"] == "ok" and callback["prices"] == {"OGDC": 203.0, "HBL": 101.25}
    assert client.pushes == [] and len(lines.lines) == 1


def test_reading_the_backend_client_is_outside_the_handler(lines):
    class Engine(TradingEngine):
        @property
        def _backend_client(self):
            raise LookupError("no client member")

    e = Engine.__new__(Engine)
    e.bot_id, e.portfolio, e._telemetry = BOT, service(), RecordingSink()
    with pytest.raises(LookupError):
        publish(e)
    assert len(e._telemetry.reports) == 1


# --- _publish_snapshot -----------------------------------------------------------------------------------------
class Summary:
    def __init__(self, **fields):
        base = dict(cash=900_000, equity=950_000.0, realized_pnl=100, unrealized_pnl=50,
                    positions=[{"symbol": "OGDC", "qty": 100, "avg_cost": 500.0}])
        base.update(fields)
        self.__dict__.update(base)


class SummaryPortfolio:
    def __init__(self, summary, trades=None, initial_cash=1_000_000.0):
        self.summary = summary
        self.trades = trades
        self.initial_cash = initial_cash
        self.summary_calls = 0

    def get_summary(self):
        self.summary_calls += 1
        return self.summary

    def get_trades(self, *, limit):
        if isinstance(self.trades, Exception):
            raise self.trades
        return self.trades or []


ZEROED = dict(total_return_pct=0.0, daily_return_pct=0.0, session_return_pct=0.0, cumulative_return_pct=0.0,
              sharpe_ratio=0.0, session_sharpe_ratio=0.0, sortino_ratio=0.0, max_drawdown_pct=0.0,
              volatility_pct=0.0, win_loss_ratio=0.0, exposure_pct=0.0, turnover_pct=0.0,
              sharpe_ratio_available=False, session_sharpe_ratio_available=False, sortino_ratio_available=False,
              volatility_available=False, win_loss_ratio_available=False)


@pytest.mark.parametrize("summary, positions_value, cumulative", [
    (Summary(), 50_000.0, 150.0),
    (Summary(equity=899_999.5), 0.0, 150.0),  # equity below cash
    (Summary(equity=900_000, realized_pnl=-20.5, unrealized_pnl=0.25), 0.0, -20.25),
    (Summary(equity=float("nan")), 0.0, 150.0),
], ids=["held", "below-cash", "equal", "nan"])
def test_snapshot_report(lines, summary, positions_value, cumulative):
    sink, client = RecordingSink(), Client()
    trades = [{"ts": "2024-03-05T05:00:00Z", "symbol": "OGDC", "side": "BUY", "quantity": 100, "price": 500}]
    portfolio = SummaryPortfolio(summary, trades)
    e = engine(portfolio=portfolio, _telemetry=sink, _backend_client=client)
    e._publish_snapshot(CYCLE_END, "no_prices")

    (report,) = sink.reports
    assert report.metrics == TradeMetrics(cumulative_pnl=cumulative, **ZEROED)
    assert type(report.metrics.cumulative_pnl) is float
    fields = dataclasses.asdict(report)
    del fields["metrics"]
    expected_equity = float(summary.equity)
    assert fields.pop("equity") == expected_equity or expected_equity != expected_equity
    assert fields == {"bot_id": BOT, "timestamp": CYCLE_END, "status": "no_prices", "cash": 900_000.0,
                      "positions_value": positions_value, "positions": summary.positions, "trades": [],
                      "prices": {}, "batches": [], "total_fees": 0.0, "avg_slippage_bps": 0.0,
                      "recent_trades": [{"timestamp": "2024-03-05T05:00:00Z", "symbol": "OGDC", "side": "BUY",
                                         "quantity": 100, "price": 500.0, "pnl_realized": 0.0}],
                      "initial_cash": None}
    assert report.positions is summary.positions and type(report.cash) is float
    assert client.pushes == [] and lines.lines == [] and portfolio.summary_calls == 1


def test_snapshot_of_the_real_service_and_its_keywords(lines):
    sink = RecordingSink()
    e = engine(portfolio=service(), _telemetry=sink)
    e._publish_snapshot(ts=CYCLE_END, status="running")
    (report,) = sink.reports
    assert (report.equity, report.cash, report.positions_value, report.positions) == (1e6, 1e6, 0.0, [])
    assert report.recent_trades == [] and report.status == "running"


def test_snapshot_when_the_recent_trades_cannot_be_read(lines):
    sink = RecordingSink()
    e = engine(portfolio=SummaryPortfolio(Summary(), OSError("database is locked")), _telemetry=sink)
    e._publish_snapshot(CYCLE_END, "no_prices")
    assert sink.reports[0].recent_trades == []
    assert lines.lines == ["Could not retrieve recent trades: database is locked"]


def test_snapshot_reads_the_recent_trades_through_the_instance(lines):
    calls = []
    sink = RecordingSink()
    e = engine(portfolio=SummaryPortfolio(Summary()), _telemetry=sink)
    e._get_recent_trades = lambda *args, **kwargs: calls.append((args, kwargs)) or None
    e._publish_snapshot(CYCLE_END, "no_prices")
    assert calls == [((), {})] and sink.reports[0].recent_trades == []


@pytest.mark.parametrize("broken, error", [
    ("summary", RuntimeError), ("equity", TypeError), ("profit", TypeError), ("sink", OSError),
])
def test_snapshot_failures_reach_the_caller(lines, broken, error):
    summary = Summary(equity=None) if broken == "equity" else Summary(realized_pnl="x") if broken == "profit" \
        else Summary()
    portfolio = SummaryPortfolio(summary)
    if broken == "summary":
        portfolio.get_summary = lambda: (_ for _ in ()).throw(RuntimeError("no account row"))
    sink = RecordingSink(OSError("disk full") if broken == "sink" else None)
    with pytest.raises(error):
        engine(portfolio=portfolio, _telemetry=sink)._publish_snapshot(CYCLE_END, "no_prices")
    assert len(sink.reports) == (1 if broken == "sink" else 0)


# --- _get_recent_trades ------------------------------------------------------------------------------------------
def oracle_recent(e, limit=None):
    """The plain version of the rule, reading texts with the 3.10 grammar."""
    return peer.get_recent_trades(e, limit, fromisoformat=_native._fromisoformat_310)


def stored(ts=..., **over):
    base = {"id": "x", "symbol": "OGDC", "side": "BUY", "quantity": 100, "price": 201.5, "pnl_realized": 12.25,
            "fees": 1.0}
    if ts is not ...:
        base["ts"] = ts
    base.update(over)
    return base


# (stored trades, the symbols of the rows expected, in order)
TABLE = {
    "z-texts": ([stored("2024-03-05T06:00:00Z", symbol="B"), stored("2024-03-05T04:30:00Z", symbol="A")],
                ["A", "B"]),
    "karachi-example": ([stored("2024-03-04T20:00:00Z", symbol="KEEP"), stored("2024-03-04T18:00:00Z", symbol="OUT")],
                        ["KEEP"]),
    "datetime-ts": ([stored(datetime(2024, 3, 5, 9, 45, 0, 500, tzinfo=PKT), symbol="DT"),
                     stored(datetime(2024, 3, 5, 4, 0, tzinfo=timezone.utc), symbol="UTC")], ["UTC", "DT"]),
    "previous-day": ([stored("2024-03-04T10:00:00+05:00", symbol="OLD"), stored("2024-03-05T09:31:00+05:00")],
                     ["OGDC"]),
    "offsets": ([stored("2024-03-05T12:00:00+07:00", symbol="LATE"), stored("2024-03-05T01:00:00-03:30", symbol="W")],
                ["W", "LATE"]),
    "no-ts": ([stored(symbol="NONE1"), stored("2024-03-05T05:00:00Z", symbol="T"), stored(symbol="NONE2")],
              ["T", "NONE1", "NONE2"]),
    "unparsable": ([stored("yesterday", symbol="Y"), stored("", symbol="E"), stored("2024-02-30T10:00:00", symbol="R"),
                    stored("2024-03-05T10:00:00+25:00", symbol="O"), stored("2024-03-05T10:00:00Z", symbol="T"),
                    stored("2024-03-05T05:00:00.5Z", symbol="F1"), stored("20240305T103000", symbol="B")],
                   ["T", "E", "R", "F1", "O", "B", "Y"]),  # one fraction digit, the basic form: not 3.10's
    "other-kinds": ([stored(None, symbol="N"), stored(20240305, symbol="I"), stored(date(2024, 3, 5), symbol="D"),
                     stored("b", symbol="TXT")], ["TXT", "N", "I", "D"]),
    "numeric-text-price": ([stored("2024-03-05T05:00:00Z", price="203.75", pnl_realized=" -4 ")], ["OGDC"]),
    "defaults": ([{"ts": "2024-03-05T05:00:00Z"}], [""]),
    "ties-keep-order": ([stored("2024-03-05T05:00:00Z", symbol="1"), stored("2024-03-05T10:00:00+05:00", symbol="2"),
                         stored("2024-03-05T05:00:00.000000+00:00", symbol="3")], ["1", "2", "3"]),
    "naive-and-aware": ([stored("2024-03-05T09:00:00+05:00", symbol="AWARE"),
                         stored("2024-03-05T02:00:00", symbol="NAIVE"),
                         stored(datetime(2024, 3, 5, 3, 0), symbol="NAIVE-DT")], ["NAIVE", "NAIVE-DT", "AWARE"]),
    "any-map": ([OrderedDict(ts="2024-03-05T05:00:00Z", symbol="OD"), UserDict(ts="2024-03-05T06:00:00Z", symbol="UD")],
                ["OD", "UD"]),
}


@pytest.fixture
def utc_host(monkeypatch):
    """The host's local time is UTC for the test (times without a zone are read as local time)."""
    monkeypatch.setenv("TZ", "UTC")
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


@pytest.mark.parametrize("case", TABLE, ids=list(TABLE))
def test_recent_trades_table(lines, utc_host, case):
    trades, symbols = TABLE[case]
    portfolio = Trades(copy.deepcopy(trades))
    e = engine(portfolio=portfolio)
    rows = e._get_recent_trades()
    assert [r["symbol"] for r in rows] == symbols
    assert rows == oracle_recent(engine(portfolio=Trades(copy.deepcopy(trades))))
    for row in rows:
        assert list(row) == ["timestamp", "symbol", "side", "quantity", "price", "pnl_realized"]
        assert type(row["price"]) is float and type(row["pnl_realized"]) is float
    assert portfolio.asked == [10000] and lines.lines == []
    assert portfolio.trades == trades  # the stored trades are not changed


def test_recent_trade_rows_in_detail(lines, utc_host):
    moment = datetime(2024, 3, 5, 9, 45, 0, 500, tzinfo=PKT)
    trades = [stored("2024-03-04T20:00:00Z"), stored(moment, price="203.75"), {"ts": datetime(2024, 3, 5, 3, 0)}]
    rows = engine(portfolio=Trades(trades))._get_recent_trades()
    assert rows == [
        {"timestamp": "2024-03-04T20:00:00Z", "symbol": "OGDC", "side": "BUY", "quantity": 100, "price": 201.5,
         "pnl_realized": 12.25},
        {"timestamp": "2024-03-05T03:00:00", "symbol": "", "side": "", "quantity": 0, "price": 0.0,
         "pnl_realized": 0.0},
        {"timestamp": "2024-03-05T09:45:00.000500+05:00", "symbol": "OGDC", "side": "BUY", "quantity": 100,
         "price": 203.75, "pnl_realized": 12.25},
    ]
    assert rows[0]["timestamp"] is trades[0]["ts"] and rows[0]["quantity"] is trades[0]["quantity"]


@pytest.mark.parametrize("limit, asked, symbols", [
    (3, [3], ["C", "D", "E"]),
    (2, [2], ["D", "E"]),
    (0, [10000], ["A", "B", "C", "D", "E"]),
    (None, [10000], ["A", "B", "C", "D", "E"]),
    (-2, [10000], ["A", "B", "C", "D", "E"]),
    (True, [1], ["E"]),
    (10 ** 30, [10 ** 30], ["A", "B", "C", "D", "E"]),
], ids=["three", "two", "zero", "none", "negative", "bool", "huge"])
def test_the_limit(lines, limit, asked, symbols):
    trades = [stored(f"2024-03-05T0{h}:00:00Z", symbol=s) for h, s in zip(range(5), "ABCDE")]

    class Service(Trades):
        def get_trades(self, *, limit):
            self.asked.append(limit)
            return self.trades[-min(limit, len(self.trades)):]

    portfolio = Service(trades)
    rows = engine(portfolio=portfolio)._get_recent_trades(limit)
    assert [r["symbol"] for r in rows] == symbols and portfolio.asked == asked


def test_limit_keeps_the_last_rows_of_the_day_among_those_fetched(lines):
    # three fetched, one of them from the day before: two rows
    trades = [stored("2024-03-05T04:00:00Z", symbol="A"), stored("2024-03-05T05:00:00Z", symbol="B"),
              stored("2024-03-04T05:00:00Z", symbol="OLD"), stored("2024-03-05T03:00:00Z", symbol="C")]
    portfolio = Trades(trades)
    rows = engine(portfolio=portfolio)._get_recent_trades(limit=3)
    assert [r["symbol"] for r in rows] == ["C", "B"] and portfolio.asked == [3]


@pytest.mark.parametrize("limit", [2.5, 3.0, "3", [1]])
def test_a_limit_that_is_not_a_whole_number_is_the_failure_line(lines, limit):
    portfolio = Trades([stored("2024-03-05T05:00:00Z")])
    assert engine(portfolio=portfolio)._get_recent_trades(limit) == []
    assert lines.lines == [f"Could not retrieve recent trades: '{type(limit).__name__}' object cannot be "
                           "interpreted as an integer"]
    assert portfolio.asked == []


@pytest.mark.parametrize("trades, error, line", [
    ([stored("2024-03-05T05:00:00Z", price="n/a")], None, "could not convert string to float: 'n/a'"),
    ([stored("2024-03-05T05:00:00Z"), stored("2024-03-05T06:00:00Z", pnl_realized=None)], None,
     "float() argument must be a string or a real number, not 'NoneType'"),
    ([stored("2024-03-05T05:00:00Z"), ["not", "a", "map"]], None, "'list' object has no attribute 'get'"),
    ([], OSError("database is locked"), "database is locked"),
    ([], KeyError("trades"), "'trades'"),
], ids=["price-text", "pnl-none", "not-a-map", "service", "key-error"])
def test_a_failure_is_one_line_and_an_empty_list(lines, trades, error, line):
    assert engine(portfolio=Trades(trades, error))._get_recent_trades() == []
    assert lines.lines == [f"Could not retrieve recent trades: {line}"]


def test_a_bad_trade_of_another_day_is_skipped_before_it_is_read(lines):
    trades = [stored("2024-03-04T05:00:00Z", price="n/a"), stored("2024-03-05T05:00:00Z")]
    assert len(engine(portfolio=Trades(trades))._get_recent_trades()) == 1 and lines.lines == []


@pytest.mark.parametrize("trades", [[], None])
def test_no_trades_give_an_empty_list_without_a_line(lines, trades):
    assert engine(portfolio=Trades(trades))._get_recent_trades() == [] and lines.lines == []
    assert engine(portfolio=Trades(trades))._current_trade_count() == 0


def test_an_interrupt_is_not_caught(lines):
    with pytest.raises(KeyboardInterrupt):
        engine(portfolio=Trades([], KeyboardInterrupt()))._get_recent_trades()
    with pytest.raises(KeyboardInterrupt):
        engine(portfolio=Trades([], KeyboardInterrupt()))._current_trade_count()


def test_before_start_the_day_is_the_clocks_and_each_time_keeps_its_zone(lines, clock):
    clock(datetime(2024, 3, 5, 20, 30, tzinfo=timezone.utc))  # 6 March, 01:30 in Karachi
    trades = [stored("2024-03-05T22:00:00Z", symbol="UTC-5TH"), stored("2024-03-06T02:00:00+05:00", symbol="PKT-6TH"),
              stored("2024-03-05T23:30:00-05:00", symbol="NY-5TH")]
    e = engine(portfolio=Trades(trades), _today_date=None, _local_tz=None)
    assert now_tz().date() == date(2024, 3, 6)
    rows = e._get_recent_trades()
    assert [r["symbol"] for r in rows] == ["PKT-6TH"]
    assert rows == oracle_recent(engine(portfolio=Trades(trades), _today_date=None, _local_tz=None))


class Plus3(tzinfo):
    """A zone that is neither a ZoneInfo nor a datetime.timezone."""

    def __repr__(self):
        return "Plus3"

    def utcoffset(self, dt):
        return timedelta(hours=3)

    def dst(self, dt):
        return timedelta(0)

    def tzname(self, dt):
        return "+03"


@pytest.mark.parametrize("zone", [ZoneInfo("America/New_York"), timezone(timedelta(hours=-11)), timezone.utc,
                                  Plus3(), ZoneInfo("Asia/Kathmandu")], ids=str)
def test_local_zones_of_every_kind(lines, utc_host, zone):
    trades = [stored(f"2024-03-0{d}T{h:02d}:15:00Z", symbol=f"{d}-{h}") for d in (4, 5, 6) for h in (0, 9, 18, 23)]
    trades += [stored(datetime(2024, 3, 5, 23, 0, tzinfo=PKT), symbol="PKT"), stored("2024-03-05T12:00", symbol="N")]
    e = engine(portfolio=Trades(trades), _local_tz=zone)
    assert e._get_recent_trades() == oracle_recent(engine(portfolio=Trades(trades), _local_tz=zone))
    assert lines.lines == []


def test_the_engines_day_may_be_a_date_subclass_or_a_datetime(lines):
    class Day(date):
        pass

    trades = [stored("2024-03-05T05:00:00Z", symbol="A"), stored(symbol="B")]
    assert [r["symbol"] for r in engine(portfolio=Trades(trades), _today_date=Day(2024, 3, 5))
            ._get_recent_trades()] == ["A", "B"]
    # a date-time never equals a date: every timed trade is another day's
    assert [r["symbol"] for r in engine(portfolio=Trades(trades), _today_date=datetime(2024, 3, 5))
            ._get_recent_trades()] == ["B"]


def test_a_time_without_a_zone_is_the_hosts_local_time(tmp_path):
    """In a process whose local zone is New York, a trade at 23:00 naive on 4 March is 09:00 on 5 March in
    Karachi (kept), one at 13:00 is 23:00 on 4 March there (left out); naive times sort by that instant
    (22:00 naive is 08:00 in Karachi, before the aware 08:30)."""
    out = run_child("""
        import os, time
        os.environ["TZ"] = "America/New_York"; time.tzset()
        from datetime import date, datetime
        from zoneinfo import ZoneInfo
        from qorvex.trader_core.execution.cycle_engine import TradingEngine

        class Trades:
            def get_trades(self, *, limit):
                return [{"ts": "2024-03-04T23:00:00", "symbol": "KEEP"}, {"ts": "2024-03-04T13:00:00", "symbol": "OUT"},
                        {"ts": "2024-03-05T08:30:00+05:00", "symbol": "AWARE"},
                        {"ts": datetime(2024, 3, 4, 22, 0), "symbol": "DT"}]
        e = TradingEngine.__new__(TradingEngine)
        e.portfolio, e._today_date, e._local_tz = Trades(), date(2024, 3, 5), ZoneInfo("Asia/Karachi")
        print([r["symbol"] for r in e._get_recent_trades()])
    """, tmp_path)
    assert out.strip() == "['DT', 'AWARE', 'KEEP']"


def test_trades_of_the_real_service(lines, clock):
    portfolio = service()
    fills = [(datetime(2024, 3, 4, 11, 0, tzinfo=PKT), "BUY"), (datetime(2024, 3, 5, 9, 45, tzinfo=PKT), "BUY"),
             (datetime(2024, 3, 5, 0, 30, tzinfo=PKT), "BUY"), (datetime(2024, 3, 5, 14, 0, tzinfo=PKT), "SELL")]
    for at, side in fills:
        portfolio.record_trade(ts=at, symbol="ogdc", side=side, quantity=10, price=100.0)
    rows = engine(portfolio=portfolio)._get_recent_trades()
    assert [r["timestamp"] for r in rows] == ["2024-03-04T19:30:00+00:00", "2024-03-05T04:45:00+00:00",
                                              "2024-03-05T09:00:00+00:00"]
    assert [r["side"] for r in rows] == ["BUY", "BUY", "SELL"]
    assert engine(portfolio=portfolio)._current_trade_count() == 4


# --- _current_trade_count -------------------------------------------------------------------------------------
class Sized:
    def __len__(self):
        return 7


@pytest.mark.parametrize("result, count", [([stored()] * 3, 3), ((), 0), (Sized(), 7), (None, 0), (5, 0)],
                         ids=["list", "tuple", "sized", "none", "no-length"])
def test_the_trade_count(lines, result, count):
    class Service:
        asked = []

        def get_trades(self, *, limit):
            self.asked.append(limit)
            return result

    portfolio = Service()
    assert engine(portfolio=portfolio)._current_trade_count() == count
    assert portfolio.asked == [10000] and lines.lines == []


def test_the_trade_count_of_a_failing_service(lines):
    assert engine(portfolio=Trades([], OSError("gone")))._current_trade_count() == 0
    assert engine()._current_trade_count() == 0  # no portfolio member at all
    assert lines.lines == []
