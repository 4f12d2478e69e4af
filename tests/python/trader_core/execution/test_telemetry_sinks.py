"""The cycle report and the telemetry sinks: files read back by the dashboard's rules, the chain, the relay."""

import csv
import dataclasses
import errno
import inspect
import json
import logging
import math
import os
import subprocess
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

import pytest
import requests

from qorvex.telemetry import TelemetryClient
from qorvex.trader_core.execution import telemetry
from qorvex.trader_core.execution.session_keeper import SessionKeeper
from qorvex.trader_core.execution.telemetry import (
    BackendRelayTelemetry, CallbackTelemetry, CompositeTelemetry, CycleReport, FileTelemetry, NullTelemetry,
    SessionTelemetry,
)
from qorvex.trader_core.portfolio.metrics import TradeMetrics
from support.fake_backend import FakeBackend, Reply

PKT = ZoneInfo("Asia/Karachi")
T0 = datetime(2025, 1, 6, 10, 15, tzinfo=PKT)
BOT = "bot-1"
NAN, INF = float("nan"), float("inf")

SESSION_TRADE_HEADER = ["id", "timestamp", "symbol", "side", "quantity", "price", "cost", "pnl_realized",
                        "commission", "slippage_bps", "source", "strategy_name", "execution_type"]
FILE_TRADE_HEADER = ["timestamp", "symbol", "side", "quantity", "price", "realized_pnl", "commission", "source",
                     "strategy_name"]


# --- a reader of the files, by the dashboard's rules --------------------------------------------------------
def _refuse(token):
    raise ValueError(f"{token} is not JSON")


def read_json_lines(path):
    """Every non-blank line parsed, refusing NaN and infinity; a line that does not parse fails the test."""
    if not path.exists():
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line, parse_constant=_refuse) for line in f.read().splitlines() if line.strip()]


def read_csv(path):
    if not path.exists():
        return None, []
    with open(path, encoding="utf-8", newline="") as f:
        records = list(csv.reader(f))
    header, rows = records[0], records[1:]
    return header, [dict(zip(header, r)) for r in rows if r]


def session_state(keeper):
    folder = keeper.get_session_dir(keeper.current_session.session_id)
    positions = read_json_lines(folder / "positions_snapshot.jsonl")
    header, trades = read_csv(folder / "trades.csv")
    return {"equity_history": read_json_lines(folder / "equity_history.jsonl"),
            "positions": positions[-1] if positions else {}, "trades_header": header, "trades": trades}


def file_state(bot_dir):
    header, rows = read_csv(bot_dir / "trades.csv")
    fallback = [{"timestamp": r["timestamp"], "symbol": r["symbol"], "side": r["side"], "quantity": r["quantity"],
                 "price": r["price"], "pnl_realized": r["realized_pnl"]} for r in rows]
    return {"metrics": read_json_lines(bot_dir / "metrics.jsonl"), "trades_header": header, "trades": fallback}


# --- fixtures -------------------------------------------------------------------------------------------------
@pytest.fixture
def logs(tmp_path):
    return tmp_path / "logs"


@pytest.fixture
def keeper(logs, clock, capsys):
    clock(datetime(2025, 1, 6, 4, 0, tzinfo=timezone.utc))
    k = SessionKeeper(BOT, logs)
    k.start_session("paper", 1_000_000.0, ["OGDC"])
    capsys.readouterr()
    return k


@pytest.fixture
def chain(keeper, logs):
    return CompositeTelemetry([SessionTelemetry(keeper, BOT), FileTelemetry(logs, BOT)])


def trade(**over):
    base = {"id": "t-1", "timestamp": T0, "symbol": "OGDC", "side": "BUY", "quantity": 100, "price": 201.5,
            "cost": 20150.0, "pnl_realized": 0.0, "commission": 30.23, "slippage_bps": 5.0, "source": "strategy",
            "strategy_name": "MomentumRSI", "execution_type": "SIGNAL", "bias": "BUY", "vwap": 201.1,
            "window_end": T0}
    base.update(over)
    return base


def report(**over):
    base = dict(bot_id=BOT, timestamp=T0, status="ok", equity=1_000_120.5, cash=979_819.77,
                positions_value=20_300.73, metrics=TradeMetrics(total_return_pct=0.012, sharpe_ratio=1.5,
                                                                sharpe_ratio_available=True),
                positions=[{"symbol": "OGDC", "qty": 100, "avg_cost": 201.5, "current_price": 203.0,
                            "market_value": 20300.0, "unrealized_pnl": 150.0}],
                trades=[], prices={"OGDC": 203.0}, batches=[{"symbol": "OGDC", "status": "ok", "vwap": 201.1}])
    base.update(over)
    return CycleReport(**base)


# --- the record -------------------------------------------------------------------------------------------------
def test_cycle_report_fields_defaults_and_keywords():
    names = [f.name for f in dataclasses.fields(CycleReport)]
    assert names == ["bot_id", "timestamp", "status", "equity", "cash", "positions_value", "metrics", "positions",
                     "trades", "prices", "batches", "total_fees", "avg_slippage_bps", "recent_trades",
                     "initial_cash"]
    a, b = report(), report()
    assert (a.total_fees, a.avg_slippage_bps, a.recent_trades, a.initial_cash) == (0.0, 0.0, [], None)
    assert a.recent_trades is not b.recent_trades
    with pytest.raises(TypeError):
        CycleReport(BOT, T0, "ok", 1.0, 1.0, 0.0, None, [], [], {}, [])
    with pytest.raises(TypeError):
        CycleReport(bot_id=BOT, timestamp=T0, status="ok")


def test_to_dict_is_a_new_json_ready_map_in_field_order():
    r = report(trades=[trade(price=NAN)], prices={"OGDC": INF}, total_fees=-INF, recent_trades=[trade()],
               metrics=TradeMetrics(sortino_ratio=NAN), initial_cash=1_000_000)
    d = r.to_dict()
    assert list(d) == [f.name for f in dataclasses.fields(CycleReport)]
    assert d["timestamp"] == "2025-01-06T10:15:00+05:00"
    assert d["metrics"] == {f.name: (None if f.name == "sortino_ratio" else getattr(TradeMetrics(), f.name))
                            for f in dataclasses.fields(TradeMetrics)}
    assert d["trades"][0]["price"] is None and d["trades"][0]["window_end"] == "2025-01-06T10:15:00+05:00"
    assert d["prices"] == {"OGDC": None} and d["total_fees"] is None and d["initial_cash"] == 1_000_000
    assert d["positions"] == r.positions and d["positions"] is not r.positions
    assert d["positions"][0] is not r.positions[0]
    json.dumps(d, allow_nan=False)
    assert isinstance(r.trades[0]["timestamp"], datetime) and math.isnan(r.trades[0]["price"])  # left as it was


# --- the file sinks, read back ------------------------------------------------------------------------------
def _ok_with_trades():
    buy = trade()
    sell = trade(id="t-2", side="SELL", quantity=40, price=205.25, cost=8210.0, pnl_realized=150.0,
                 commission=12.32, slippage_bps=2.5, timestamp=T0 + timedelta(seconds=30))
    r = report(trades=[buy, sell], total_fees=42.55, avg_slippage_bps=3.75, initial_cash=1_000_000.0,
               recent_trades=[{"timestamp": "2025-01-06T10:15:00+05:00", "symbol": "OGDC", "side": "BUY",
                               "quantity": 100, "price": 201.5, "pnl_realized": 0.0}])
    session_rows = [
        {"id": "t-1", "timestamp": "2025-01-06T10:15:00+05:00", "symbol": "OGDC", "side": "BUY", "quantity": "100",
         "price": "201.5", "cost": "20150.0", "pnl_realized": "0.0", "commission": "30.23", "slippage_bps": "5.0",
         "source": "strategy", "strategy_name": "MomentumRSI", "execution_type": "SIGNAL"},
        {"id": "t-2", "timestamp": "2025-01-06T10:15:30+05:00", "symbol": "OGDC", "side": "SELL", "quantity": "40",
         "price": "205.25", "cost": "8210.0", "pnl_realized": "150.0", "commission": "12.32",
         "slippage_bps": "2.5", "source": "strategy", "strategy_name": "MomentumRSI", "execution_type": "SIGNAL"},
    ]
    fallback = [
        {"timestamp": "2025-01-06T10:15:00+05:00", "symbol": "OGDC", "side": "BUY", "quantity": "100",
         "price": "201.5", "pnl_realized": "0.0"},
        {"timestamp": "2025-01-06T10:15:30+05:00", "symbol": "OGDC", "side": "SELL", "quantity": "40",
         "price": "205.25", "pnl_realized": "150.0"},
    ]
    equity = {"timestamp": "2025-01-06T10:15:00+05:00", "bot_id": BOT, "status": "ok", "equity": 1_000_120.5,
              "cash": 979_819.77, "positions_value": 20_300.73, "total_fees": 42.55, "avg_slippage_bps": 3.75,
              "initial_cash": 1_000_000.0}
    return r, equity, r.positions, {"OGDC": 203.0}, session_rows, fallback


def _no_prices():
    summary_positions = [{"symbol": "OGDC", "qty": 100, "avg_cost": 201.5}]
    r = report(status="no_prices", equity=1_000_000.0, cash=979_850.0, positions_value=20_150.0,
               metrics=TradeMetrics(cumulative_pnl=0.0), positions=summary_positions, prices={}, batches=[])
    equity = {"timestamp": "2025-01-06T10:15:00+05:00", "bot_id": BOT, "status": "no_prices",
              "equity": 1_000_000.0, "cash": 979_850.0, "positions_value": 20_150.0, "total_fees": 0.0,
              "avg_slippage_bps": 0.0, "initial_cash": None}
    return r, equity, summary_positions, {}, [], []


def _running():
    r = report(status="running", timestamp=datetime(2025, 1, 6, 4, 30, 0, 250000, tzinfo=timezone.utc),
               batches=[])
    equity = {"timestamp": "2025-01-06T04:30:00.250000+00:00", "bot_id": BOT, "status": "running",
              "equity": 1_000_120.5, "cash": 979_819.77, "positions_value": 20_300.73, "total_fees": 0.0,
              "avg_slippage_bps": 0.0, "initial_cash": None}
    return r, equity, r.positions, {"OGDC": 203.0}, [], []


def _non_finite():
    r = report(equity=NAN, cash=INF, positions_value=-INF, total_fees=NAN, avg_slippage_bps=INF,
               initial_cash=NAN, metrics=TradeMetrics(sharpe_ratio=INF),
               positions=[{"symbol": "OGDC", "qty": 100, "avg_cost": 201.5, "current_price": NAN,
                           "market_value": NAN, "unrealized_pnl": -INF}],
               prices={"OGDC": NAN}, trades=[trade(price=INF, pnl_realized=NAN)])
    equity = {"timestamp": "2025-01-06T10:15:00+05:00", "bot_id": BOT, "status": "ok", "equity": None,
              "cash": None, "positions_value": None, "total_fees": None, "avg_slippage_bps": None,
              "initial_cash": None}
    positions = [{"symbol": "OGDC", "qty": 100, "avg_cost": 201.5, "current_price": None, "market_value": None,
                  "unrealized_pnl": None}]
    row = {"id": "t-1", "timestamp": "2025-01-06T10:15:00+05:00", "symbol": "OGDC", "side": "BUY",
           "quantity": "100", "price": "", "cost": "20150.0", "pnl_realized": "", "commission": "30.23",
           "slippage_bps": "5.0", "source": "strategy", "strategy_name": "MomentumRSI", "execution_type": "SIGNAL"}
    fallback = {"timestamp": "2025-01-06T10:15:00+05:00", "symbol": "OGDC", "side": "BUY", "quantity": "100",
                "price": "", "pnl_realized": ""}
    return r, equity, positions, {"OGDC": None}, [row], [fallback]


def _non_ascii():
    sym = "ÖGDC-پاک"
    positions = [{"symbol": sym, "qty": 5, "avg_cost": 10.0, "current_price": 11.0, "market_value": 55.0,
                  "unrealized_pnl": 5.0}]
    r = report(positions=positions, prices={sym: 11.0}, trades=[trade(symbol=sym, strategy_name="Ström")])
    equity = {"timestamp": "2025-01-06T10:15:00+05:00", "bot_id": BOT, "status": "ok", "equity": 1_000_120.5,
              "cash": 979_819.77, "positions_value": 20_300.73, "total_fees": 0.0, "avg_slippage_bps": 0.0,
              "initial_cash": None}
    row = {"id": "t-1", "timestamp": "2025-01-06T10:15:00+05:00", "symbol": sym, "side": "BUY", "quantity": "100",
           "price": "201.5", "cost": "20150.0", "pnl_realized": "0.0", "commission": "30.23", "slippage_bps": "5.0",
           "source": "strategy", "strategy_name": "Ström", "execution_type": "SIGNAL"}
    fallback = {"timestamp": "2025-01-06T10:15:00+05:00", "symbol": sym, "side": "BUY", "quantity": "100",
                "price": "201.5", "pnl_realized": "0.0"}
    return r, equity, positions, {sym: 11.0}, [row], [fallback]


def _commas_and_quotes():
    odd = trade(id='t,"1"', source="manual, desk", strategy_name='Mean "Reversion", v2\nsecond line',
                execution_type="")
    r = report(trades=[odd])
    equity = {"timestamp": "2025-01-06T10:15:00+05:00", "bot_id": BOT, "status": "ok", "equity": 1_000_120.5,
              "cash": 979_819.77, "positions_value": 20_300.73, "total_fees": 0.0, "avg_slippage_bps": 0.0,
              "initial_cash": None}
    row = {"id": 't,"1"', "timestamp": "2025-01-06T10:15:00+05:00", "symbol": "OGDC", "side": "BUY",
           "quantity": "100", "price": "201.5", "cost": "20150.0", "pnl_realized": "0.0", "commission": "30.23",
           "slippage_bps": "5.0", "source": "manual, desk", "strategy_name": 'Mean "Reversion", v2\nsecond line',
           "execution_type": ""}
    fallback = {"timestamp": "2025-01-06T10:15:00+05:00", "symbol": "OGDC", "side": "BUY", "quantity": "100",
                "price": "201.5", "pnl_realized": "0.0"}
    return r, equity, r.positions, {"OGDC": 203.0}, [row], [fallback]


@pytest.mark.parametrize("case", [_ok_with_trades, _no_prices, _running, _non_finite, _non_ascii,
                                  _commas_and_quotes], ids=lambda c: c.__name__.strip("_"))
def test_a_report_read_back_from_the_session_and_bot_files(chain, keeper, logs, case):
    r, equity, positions, prices, session_rows, fallback = case()
    chain.publish(r)

    state = session_state(keeper)
    assert state["equity_history"] == [equity]
    assert state["positions"] == {"timestamp": equity["timestamp"], "positions": positions, "prices": prices}
    assert state["trades"] == session_rows
    assert state["trades_header"] == (SESSION_TRADE_HEADER if session_rows else None)

    bot = file_state(logs / BOT)
    metrics = dataclasses.asdict(r.metrics)
    metrics = {k: (v if not isinstance(v, float) or math.isfinite(v) else None) for k, v in metrics.items()}
    assert bot["metrics"] == [{"timestamp": equity["timestamp"], "bot_id": BOT, "status": r.status,
                               "equity": equity["equity"], "cash": equity["cash"],
                               "positions_value": equity["positions_value"], "metrics": metrics}]
    assert bot["trades"] == fallback
    assert bot["trades_header"] == (FILE_TRADE_HEADER if fallback else None)


def test_a_session_of_reports_appends_in_order_with_one_header(chain, keeper, logs):
    first, *_ = _ok_with_trades()
    chain.publish(first)
    chain.publish(report(status="running", metrics=None, timestamp=T0 + timedelta(minutes=5),
                         positions=[], prices={"OGDC": 204.0}))
    chain.publish(report(timestamp=T0 + timedelta(minutes=15), trades=[trade(id="t-3")]))

    state = session_state(keeper)
    assert [e["status"] for e in state["equity_history"]] == ["ok", "running", "ok"]
    assert state["positions"]["timestamp"] == "2025-01-06T10:30:00+05:00"  # the last line is the latest
    assert [t["id"] for t in state["trades"]] == ["t-1", "t-2", "t-3"]
    folder = keeper.get_session_dir(keeper.current_session.session_id)
    text = (folder / "trades.csv").read_bytes()
    assert text.count(b"id,timestamp,symbol") == 1 and text.endswith(b"\r\n")

    bot = file_state(logs / BOT)
    assert [m["metrics"] for m in bot["metrics"]][1] == {}  # a report without metrics
    assert len(bot["trades"]) == 3


def test_header_goes_into_an_empty_file_and_intraday_rows_write_nothing(chain, keeper, logs):
    (logs / BOT / "trades.csv").touch()
    before = sorted(p.name for p in (logs / BOT).rglob("*"))
    chain.publish_intraday("OGDC", [{"ts": "2025-01-06T05:15:00+00:00", "price": 201.0, "volume": 10.0}])
    assert sorted(p.name for p in (logs / BOT).rglob("*")) == before
    chain.publish(report(trades=[trade()]))
    header, rows = read_csv(logs / BOT / "trades.csv")
    assert header == FILE_TRADE_HEADER and len(rows) == 1
    chain.close()  # does nothing to the files
    chain.publish(report(trades=[trade(id="t-2")]))
    assert len(read_csv(logs / BOT / "trades.csv")[1]) == 2


def test_session_sink_follows_the_keepers_current_session(keeper, logs, clock):
    sink = SessionTelemetry(keeper, BOT)
    first = keeper.get_session_dir(keeper.current_session.session_id)
    sink.publish(report())
    clock(datetime(2025, 1, 6, 5, 0, tzinfo=timezone.utc))
    keeper.start_session("paper", 1_000_000.0, ["OGDC"])
    second = keeper.get_session_dir(keeper.current_session.session_id)
    sink.publish(report(status="running"))
    assert [e["status"] for e in read_json_lines(first / "equity_history.jsonl")] == ["ok"]
    assert [e["status"] for e in read_json_lines(second / "equity_history.jsonl")] == ["running"]

    idle = SessionTelemetry(SessionKeeper(BOT, logs / "idle"), BOT)
    with pytest.raises(RuntimeError, match="no current session"):
        idle.publish(report())
    assert not any((logs / "idle" / BOT).iterdir())


def test_a_value_without_json_form_writes_nothing(chain, keeper, logs):
    with pytest.raises(TypeError):
        chain.publish(report(status=object(), trades=[trade()]))
    folder = keeper.get_session_dir(keeper.current_session.session_id)
    assert sorted(p.name for p in folder.iterdir()) == ["session_info.json"]
    assert not (logs / BOT / "metrics.jsonl").exists() and not (logs / BOT / "trades.csv").exists()


def test_a_trade_that_is_not_a_map_is_refused(logs):
    sink = FileTelemetry(logs, BOT)
    with pytest.raises(TypeError, match="must be a map"):
        sink.publish(report(trades=["OGDC BUY 100"]))
    assert not (logs / BOT / "metrics.jsonl").exists()


def test_a_write_cut_short_leaves_the_file_as_it_was(logs):
    """A file-size limit stops the append part-way; the file keeps exactly its former lines."""
    FileTelemetry(logs, BOT).publish(report())
    path = logs / BOT / "metrics.jsonl"
    before = path.read_bytes()
    snippet = f"""
import resource, signal
from datetime import datetime, timezone
from qorvex.trader_core.execution.telemetry import CycleReport, FileTelemetry
report = CycleReport(bot_id={BOT!r}, timestamp=datetime.now(timezone.utc), status="running", equity=1.0,
                     cash=1.0, positions_value=0.0, metrics=None, positions=[], trades=[], prices={{}}, batches=[])
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, ({len(before) + 20}, resource.RLIM_INFINITY))
try:
    FileTelemetry({str(logs)!r}, {BOT!r}).publish(report)
except OSError as err:
    print(err.errno)
"""
    proc = subprocess.run([sys.executable, "-c", snippet], capture_output=True, text=True, cwd=logs,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    assert out.split() == [str(errno.EFBIG)]
    assert path.read_bytes() == before


@pytest.mark.parametrize("bot_id", [".", "..", "a/b", "/abs", "a\0b"])
def test_a_bot_folder_name_follows_the_session_keepers_rule(tmp_path, bot_id):
    with pytest.raises(ValueError, match="bot_id must name a single folder"):
        FileTelemetry(tmp_path / "logs", bot_id)
    assert not (tmp_path / "logs").exists()


def test_file_sink_makes_its_folder_with_parents(tmp_path):
    FileTelemetry(str(tmp_path / "a" / "b"), BOT)
    assert (tmp_path / "a" / "b" / BOT).is_dir()


# --- the other sinks ---------------------------------------------------------------------------------------
class Recorder:
    def __init__(self, calls, name):
        self.calls, self.name = calls, name

    def publish(self, r):
        self.calls.append((self.name, "publish", r))

    def publish_intraday(self, symbol, rows):
        self.calls.append((self.name, "publish_intraday", symbol))

    def close(self):
        self.calls.append((self.name, "close", None))


class Failing(Recorder):
    def __init__(self, calls, name, error):
        super().__init__(calls, name)
        self.error = error

    def publish(self, r):
        super().publish(r)
        raise self.error

    def publish_intraday(self, symbol, rows):
        super().publish_intraday(symbol, rows)
        raise self.error

    def close(self):
        super().close()
        raise self.error


class PublishOnly:
    def __init__(self, calls):
        self.calls = calls

    def publish(self, r):
        self.calls.append(("only", "publish", r))


def test_composite_reaches_every_sink_and_raises_the_first_error(caplog):
    calls = []
    boom, late = RuntimeError("session disk full"), ValueError("later")
    sinks = [Recorder(calls, "a"), Failing(calls, "b", boom), Recorder(calls, "c"), Failing(calls, "d", late)]
    chain = CompositeTelemetry(sinks)
    assert chain._sinks == sinks and chain._sinks is not sinks
    r = report()
    for call, args in [("publish", (r,)), ("publish_intraday", ("OGDC", [])), ("close", ())]:
        calls.clear()
        with caplog.at_level(logging.ERROR, logger=telemetry.__name__):
            with pytest.raises(RuntimeError) as err:
                getattr(chain, call)(*args)
        assert err.value is boom
        assert [(n, c) for n, c, _ in calls] == [(n, call) for n in "abcd"]
        assert "later" in caplog.text
        caplog.clear()


def test_composite_skips_a_sink_without_intraday_or_close_but_not_without_publish():
    calls = []
    chain = CompositeTelemetry([PublishOnly(calls), Recorder(calls, "r")])
    chain.publish_intraday("OGDC", [])
    chain.close()
    assert [(n, c) for n, c, _ in calls] == [("r", "publish_intraday"), ("r", "close")]
    calls.clear()
    with pytest.raises(AttributeError):
        CompositeTelemetry([object(), Recorder(calls, "r")]).publish(report())
    assert [(n, c) for n, c, _ in calls] == [("r", "publish")]


def test_callback_sink_hands_over_json_ready_maps():
    got = []
    sink = CallbackTelemetry(got.append)
    assert sink._callback == got.append
    r = report(trades=[trade()])
    sink.publish(r)
    rows = [{"ts": "2025-01-06T05:15:00+00:00", "price": 201.0, "volume": NAN}]
    sink.publish_intraday("OGDC", rows)
    sink.close()
    assert got[0] == r.to_dict()
    assert got[1] == {"type": "intraday", "symbol": "OGDC",
                      "rows": [{"ts": "2025-01-06T05:15:00+00:00", "price": 201.0, "volume": None}]}
    json.dumps(got, allow_nan=False)
    empty = CallbackTelemetry(None)
    assert empty._callback is None
    empty.publish(r)
    empty.publish_intraday("OGDC", rows)


def test_every_sink_is_true_and_built_positionally(keeper, logs):
    sinks = [SessionTelemetry(keeper, BOT), FileTelemetry(logs, BOT), CallbackTelemetry(None),
             BackendRelayTelemetry(None), CompositeTelemetry([]), NullTelemetry()]
    assert all(bool(s) for s in sinks)
    assert not any(hasattr(s, "__len__") for s in sinks)
    for s in sinks:
        for op in ("publish", "publish_intraday", "close"):
            assert callable(getattr(s, op))
    assert list(inspect.signature(SessionTelemetry).parameters) == ["session_keeper", "bot_id"]
    assert list(inspect.signature(FileTelemetry).parameters) == ["log_dir", "bot_id"]


def test_null_sink_drops_everything(tmp_path):
    sink = NullTelemetry()
    sink.publish(report())
    sink.publish_intraday("OGDC", [])
    sink.close()


# --- the relay, with a real telemetry client ----------------------------------------------------------------
def relay_client(url):
    return TelemetryClient(bot_id=BOT, api_token="tok", account_id="acc", backend_url=url, bot_label=BOT,
                           user_id="u-1", use_jwt_auth=False)


def test_relay_pushes_the_reports_portfolio(fake_backend):
    r = report(status="running", initial_cash=1_000_000.0, positions_value=NAN,
               recent_trades=[{"timestamp": "2025-01-06T10:15:00+05:00", "symbol": "OGDC", "side": "BUY",
                               "quantity": 100, "price": 201.5, "pnl_realized": 0.0}])
    sink = BackendRelayTelemetry(relay_client(fake_backend.url))
    sink.publish(r)
    sink.publish_intraday("OGDC", [{"ts": "2025-01-06T05:15:00+00:00", "price": 201.0, "volume": 1.0}])
    (req,) = fake_backend.requests
    assert (req.method, req.path) == ("POST", f"/bots/{BOT}/portfolio")
    assert req.json == {"equity": 1_000_120.5, "cash": 979_819.77, "positions_value": None,
                        "positions": r.positions, "timestamp": "2025-01-06T10:15:00+05:00", "status": "running",
                        "recent_trades": r.recent_trades, "initial_cash": 1_000_000.0}
    sink.close()


def test_relay_raises_a_failed_push(fake_backend):
    with FakeBackend() as stopped:
        url = stopped.url
    sink = BackendRelayTelemetry(relay_client(url))
    with pytest.raises(requests.ConnectionError):
        sink.publish(report())
    sink.close()

    fake_backend.on(f"/bots/{BOT}/portfolio", Reply(status=500, json={"detail": "down"}), method="POST")
    sink = BackendRelayTelemetry(relay_client(fake_backend.url))
    with pytest.raises(requests.HTTPError):
        sink.publish(report())
    sink.close()


def test_relay_close_closes_the_client():
    closed = []

    class Client:
        def close(self):
            closed.append(True)

    BackendRelayTelemetry(Client()).close()
    assert closed == [True]
