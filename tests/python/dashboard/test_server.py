"""The dashboard server stand-in, through a plain HTTP client on 127.0.0.1.

The state it serves is checked against the state reader over real session files
written by the session keeper and the telemetry sinks.
"""

import json
import logging
import math
import socket
import threading
import urllib.error
import urllib.request
from datetime import datetime, timedelta, timezone
from decimal import Decimal
from pathlib import Path

import pytest

from qorvex.dashboard.server import DashboardServer
from qorvex.dashboard.state_reader import SessionStateReader
from qorvex.trader_core.execution.session_keeper import SessionKeeper
from qorvex.trader_core.execution.telemetry import CycleReport, FileTelemetry, SessionTelemetry

BOT = "bot-1"
SYMBOLS = ["OGDC", "HUBC"]
UTC = timezone.utc
T0 = datetime(2025, 1, 6, 4, 30, tzinfo=UTC)


def report(i, *, trades=(), status="ok", **over):
    fields = dict(bot_id=BOT, timestamp=T0 + timedelta(minutes=15 * i), status=status, equity=1_000_000.0 + i,
                  cash=900_000.0 - i, positions_value=100_000.0 + i, metrics={"sharpe_ratio": 0.5 + i},
                  positions=[{"symbol": "OGDC", "qty": 100 + i}], trades=list(trades), prices={"OGDC": 85.5 + i},
                  batches=[{"symbol": "OGDC", "status": "ok"}], total_fees=12.5 + i, avg_slippage_bps=3.0,
                  recent_trades=list(trades))
    fields.update(over)
    return CycleReport(**fields)


def trade(tag):
    return {"id": tag, "timestamp": T0.isoformat(), "symbol": "OGDC", "side": "BUY", "quantity": 100,
            "price": 85.5, "pnl_realized": 0.0, "commission": 1.0}


def revaluation(i, **over):
    payload = {"timestamp": (T0 + timedelta(minutes=i)).isoformat(), "type": "revaluation", "bot_id": BOT,
               "equity": 2_000_000.0 + i, "cash": 1_500_000.0, "positions_value": 500_000.0 + i,
               "positions": [{"symbol": "HUBC", "qty": i}], "metrics": {}}
    payload.update(over)
    return payload


def as_json(value):
    return json.loads(json.dumps(value))


# --- the HTTP client ----------------------------------------------------------------------------------------
class Reply:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def json(self):
        return json.loads(self.body.decode("utf-8"))


def fetch(url, path="api/state", method="GET"):
    request = urllib.request.Request(url + path, method=method)
    try:
        with urllib.request.urlopen(request, timeout=10) as r:
            return Reply(r.status, r.headers, r.read())
    except urllib.error.HTTPError as err:
        with err:
            return Reply(err.code, err.headers, err.read())


def state_of(server):
    reply = fetch(server.url)
    assert reply.status == 200
    return reply.json()


@pytest.fixture
def logs(tmp_path):
    return tmp_path / "logs"


@pytest.fixture
def make_server(logs):
    """make_server(**over) -> a stopped DashboardServer on 127.0.0.1, port 0; all are stopped at the end."""
    made = []

    def make(**over):
        kw = dict(bot_id=BOT, symbols=SYMBOLS, host="127.0.0.1", port=0, log_dir=logs)
        kw.update(over)
        server = DashboardServer(**kw)
        made.append(server)
        return server

    yield make
    for server in made:
        server.stop()


@pytest.fixture
def running(make_server):
    server = make_server()
    server.start()
    return server


def refused(url):
    host, port = url.split("//")[1].rstrip("/").rsplit(":", 1)
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection((host, int(port)), timeout=5).close()


# --- restoring: what the reader rebuilds from the files -----------------------------------------------------
def _session_files(logs, clock, capsys):
    clock(T0)
    keeper = SessionKeeper(BOT, logs)
    keeper.start_session("paper", 1_000_000.0, SYMBOLS)
    sink = SessionTelemetry(keeper, BOT)
    for i in range(3):
        sink.publish(report(i, trades=[trade(f"t{i}")]))
    capsys.readouterr()


def _file_telemetry(logs, clock, capsys):
    sink = FileTelemetry(logs, BOT)
    for i in range(2):
        sink.publish(report(i, trades=[trade(f"f{i}")]))


def _nothing(logs, clock, capsys):
    pass


@pytest.mark.parametrize("write, session_id", [
    (_session_files, "session"), (_file_telemetry, "file_telemetry"), (_nothing, None)])
def test_start_restores_the_readers_latest_session(make_server, logs, clock, capsys, write, session_id):
    write(logs, clock, capsys)
    expected = as_json(SessionStateReader(BOT, logs).load_latest_session())
    if session_id == "session":
        assert expected["session_id"] and len(expected["trades"]) == 3
    else:
        assert expected["session_id"] == session_id
    server = make_server()
    server.start()
    assert state_of(server) == expected


def test_a_later_start_restores_afresh(make_server, logs):
    server = make_server()
    server.start()
    server.publish(report(0, trades=[trade("gone")]))
    assert [t["id"] for t in state_of(server)["trades"]] == ["gone"]
    server.stop()
    FileTelemetry(logs, BOT).publish(report(1, trades=[trade("on-disk")]))
    server.start()
    state = state_of(server)
    assert state == as_json(SessionStateReader(BOT, logs).load_latest_session())
    assert [t["timestamp"] for t in state["trades"]] == [T0.isoformat()] and state["session_id"] == "file_telemetry"


# --- publishing -----------------------------------------------------------------------------------------------
def test_revaluations_and_cycle_reports_update_the_state(running):
    empty = state_of(running)
    assert empty["snapshot"]["status"] == "no_data" and empty["snapshot"]["bot"] == {"id": BOT, "symbols": []}

    running.publish(revaluation(1, metrics={}))
    s = state_of(running)
    snap = s["snapshot"]
    assert snap["status"] == "running" and snap["bot"] == {"id": BOT, "symbols": SYMBOLS}
    assert (snap["equity"], snap["cash"], snap["positions_value"]) == (2_000_001.0, 1_500_000.0, 500_001.0)
    assert snap["positions"] == [{"symbol": "HUBC", "qty": 1}] and snap["metrics"] == {}
    assert snap["updated_at"] == revaluation(1)["timestamp"] and snap["last_cycle"]["timestamp"] == ""
    assert s["equity_history"] == snap["equity_history"] == [
        {"timestamp": revaluation(1)["timestamp"], "equity": 2_000_001.0, "cash": 1_500_000.0,
         "positions_value": 500_001.0}]

    running.publish(report(2, trades=[trade("a"), trade("b")]))
    s = state_of(running)
    snap = s["snapshot"]
    stamp = (T0 + timedelta(minutes=30)).isoformat()
    assert snap["status"] == "ok" and snap["updated_at"] == stamp
    assert snap["metrics"] == {"sharpe_ratio": 2.5} and snap["prices"] == {"OGDC": 87.5}
    assert [t["id"] for t in snap["recent_trades"]] == ["a", "b"] == [t["id"] for t in s["trades"]]
    assert snap["last_cycle"] == {"timestamp": stamp, "trades": [trade("a"), trade("b")],
                                  "batches": [{"symbol": "OGDC", "status": "ok"}], "total_fees": 14.5,
                                  "avg_slippage_bps": 3.0}

    # An empty metrics map keeps the last one; a revaluation keeps the cycle's status, prices and trades.
    running.publish(revaluation(3))
    running.publish({"type": "intraday", "symbol": "OGDC", "rows": [{"ts": "x", "price": 1.0, "volume": 5}]})
    after = state_of(running)
    snap = after["snapshot"]
    assert snap["metrics"] == {"sharpe_ratio": 2.5} and snap["status"] == "ok" and snap["prices"] == {"OGDC": 87.5}
    assert snap["equity"] == 2_000_003.0 and len(after["trades"]) == 2
    assert [p["equity"] for p in after["equity_history"]] == [2_000_001.0, 1_000_002.0, 2_000_003.0]


def test_a_restored_status_stays_until_a_cycle_report(make_server, logs):
    FileTelemetry(logs, BOT).publish(report(0))
    server = make_server()
    server.start()
    server.publish(revaluation(1))
    assert state_of(server)["snapshot"]["status"] == "restored"
    assert len(state_of(server)["equity_history"]) == 2


def test_values_are_kept_json_ready(running):
    running.publish({"timestamp": T0, "status": "ok", "equity": math.nan, "cash": math.inf,
                     "positions_value": Decimal("1.50"), "prices": {"OGDC": -math.inf}, "trades": []})
    snap = state_of(running)["snapshot"]
    assert snap["updated_at"] == T0.isoformat()
    assert (snap["equity"], snap["cash"], snap["positions_value"]) == (None, None, "1.50")
    assert snap["prices"] == {"OGDC": None}


@pytest.mark.parametrize("payload, error", [
    ([("type", "revaluation")], "a dashboard payload must be a map or a CycleReport, not list"),
    (None, "a dashboard payload must be a map or a CycleReport, not NoneType"),
    ({1: "x", "type": "revaluation"}, "a dashboard payload's keys must be str"),
])
def test_publish_refuses_what_is_not_a_string_keyed_map(running, payload, error):
    before = state_of(running)
    with pytest.raises(TypeError) as raised:
        running.publish(payload)
    assert str(raised.value) == error
    assert state_of(running) == before


def test_publishing_from_many_threads_loses_nothing(running):
    workers, rounds = 8, 25
    start = threading.Barrier(workers + 3)
    done = threading.Event()
    failures = []

    def publisher(w):
        start.wait()
        for r in range(rounds):
            running.publish(report(r, trades=[trade(f"{w}-{r}")], equity=float(w * 1000 + r)))
            running.publish(revaluation(r, equity=float(-(w * 1000 + r))))

    def reader():
        start.wait()
        while not done.is_set():
            try:
                s = state_of(running)
                assert s["equity_history"] == s["snapshot"]["equity_history"]
            except Exception as err:  # noqa: BLE001 - reported below
                failures.append(err)
                return

    pubs = [threading.Thread(target=publisher, args=(w,)) for w in range(workers)]
    reads = [threading.Thread(target=reader) for _ in range(2)]
    for t in pubs + reads:
        t.start()
    start.wait()
    for t in pubs:
        t.join()
    done.set()
    for t in reads:
        t.join()
    assert failures == []
    state = state_of(running)
    expected = {f"{w}-{r}" for w in range(workers) for r in range(rounds)}
    assert sorted(t["id"] for t in state["trades"]) == sorted(expected)
    equities = sorted(p["equity"] for p in state["equity_history"])
    assert equities == sorted([float(w * 1000 + r) for w in range(workers) for r in range(rounds)]
                              + [float(-(w * 1000 + r)) for w in range(workers) for r in range(rounds)])


# --- the HTTP surface -----------------------------------------------------------------------------------------
def test_json_replies_carry_their_headers_and_the_page_reads_the_state(running):
    for path in ("api/state", "api/sessions", "api/sessions?limit=1", "nowhere"):
        reply = fetch(running.url, path)
        assert reply.headers["Content-Type"] == "application/json; charset=utf-8", path
        assert reply.headers["Cache-Control"] == "no-store", path
        reply.json()
    page = fetch(running.url, "")
    assert page.status == 200 and page.headers["Content-Type"].startswith("text/html")
    text = page.body.decode("utf-8")
    assert 'fetch("/api/state"' in text and "setInterval(refresh, 2000)" in text
    assert "<script src" not in text and "<link" not in text  # self-contained


def test_sessions_follow_the_reader(make_server, logs, clock, capsys):
    clock(T0)
    keeper = SessionKeeper(BOT, logs)
    sink = SessionTelemetry(keeper, BOT)
    for i in range(12):
        clock(T0 + timedelta(hours=i))
        keeper.start_session("paper", 1_000_000.0, SYMBOLS)
        sink.publish(report(i))
        keeper.end_session()
    capsys.readouterr()
    server = make_server()
    server.start()
    reader = SessionStateReader(BOT, logs)
    for query, limit in (("", 10), ("?limit=3", 3), ("?limit=0", 0), ("?limit=20", 20),
                         ("?limit=99999999999999999999999", 12)):
        reply = fetch(server.url, "api/sessions" + query)
        assert reply.status == 200, query
        assert reply.json() == as_json(reader.load_all_sessions(limit)), query
    assert len(fetch(server.url, "api/sessions").json()) == 10


@pytest.mark.parametrize("query", ["limit=-1", "limit=x", "limit=1.5", "limit=", "limit=+2", "limit=1&limit=2",
                                   "limit=%D9%A3"])
def test_a_bad_sessions_limit_is_answered_400(running, query):
    reply = fetch(running.url, "api/sessions?" + query)
    assert reply.status == 400
    assert reply.json() == {"error": "limit must be a whole number >= 0"}


@pytest.mark.parametrize("method, path, status", [
    ("GET", "api/nothing", 404), ("GET", "index.html", 404), ("GET", "api/state/", 404),
    ("GET", "../server.py", 404),
    ("POST", "api/state", 405), ("PUT", "", 405), ("DELETE", "api/state", 405), ("PATCH", "api/sessions", 405),
    ("HEAD", "api/state", 405), ("OPTIONS", "", 405), ("BREW", "api/state", 405),
])
def test_other_paths_and_methods(running, method, path, status):
    reply = fetch(running.url, path, method)
    assert reply.status == status
    if status == 405:
        assert reply.headers["Allow"] == "GET"


def test_one_info_line_per_request_without_payload_values(make_server, caplog):
    server = make_server(log_level="INFO")
    server.start()
    caplog.set_level(logging.INFO, logger="qorvex.dashboard.server")
    server.publish(report(0, trades=[trade("SECRET-MARKER")], prices={"SECRET": 1.0}))
    fetch(server.url)
    fetch(server.url, "api/sessions?limit=2")
    fetch(server.url, "nope", "POST")
    lines = [(r.name, r.levelname, r.getMessage()) for r in caplog.records]
    assert lines == [("qorvex.dashboard.server", "INFO", "GET /api/state 200"),
                     ("qorvex.dashboard.server", "INFO", "GET /api/sessions 200"),
                     ("qorvex.dashboard.server", "INFO", "POST /nope 405")]
    assert "SECRET" not in caplog.text


def test_the_log_level_holds_back_request_lines(running, caplog):
    caplog.set_level(logging.DEBUG, logger="qorvex.dashboard.server")
    fetch(running.url)
    fetch(running.url, "nope")
    assert [r for r in caplog.records if r.name == "qorvex.dashboard.server"] == []


# --- life -----------------------------------------------------------------------------------------------------
def test_start_stop_and_start_again(make_server):
    server = make_server()
    assert not server.is_running and server.url == "http://127.0.0.1:0/"
    server.start()
    url = server.url
    assert server.is_running and url != "http://127.0.0.1:0/"
    server.start()  # running: nothing happens
    assert server.url == url and fetch(url).status == 200
    server.stop()
    assert not server.is_running and server.url == "http://127.0.0.1:0/"
    refused(url)
    server.stop()  # stopped: nothing happens
    server.start()
    assert server.is_running and fetch(server.url).status == 200


def test_a_taken_port_fails_the_start_and_leaves_it_stopped(make_server):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        server = make_server(port=port)
        with pytest.raises(OSError):
            server.start()
        assert not server.is_running and server.url == f"http://127.0.0.1:{port}/"
    server.start()  # the port is free again
    assert fetch(server.url).status == 200


@pytest.mark.parametrize("host, url", [
    ("127.0.0.1", "http://127.0.0.1:8787/"), ("0.0.0.0", "http://127.0.0.1:8787/"), ("::", "http://[::1]:8787/"),
    ("::1", "http://[::1]:8787/"), ("localhost", "http://localhost:8787/"), ("fe80::1", "http://[fe80::1]:8787/"),
])
def test_url_forms(make_server, host, url):
    assert make_server(host=host, port=8787).url == url


def test_an_ipv6_host_is_bound_as_given(make_server):
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
    except OSError:
        pytest.skip("no IPv6 loopback on this machine")
    server = make_server(host="::1")
    server.start()
    assert server.url.startswith("http://[::1]:") and fetch(server.url).status == 200
    refused(server.url.replace("[::1]", "127.0.0.1"))


def test_constructor(make_server, logs):
    with pytest.raises(TypeError):
        DashboardServer(BOT, SYMBOLS, "127.0.0.1", 0)
    for level in ("warning", "INFO", "Debug", "error", "CRITICAL"):
        assert make_server(log_level=level).log_level == level
    for bad, error, text in (("loud", ValueError, "unknown log_level: 'loud'"),
                             (10, TypeError, "log_level must be a str, not int"),
                             ):
        with pytest.raises(error) as raised:
            make_server(log_level=bad)
        assert str(raised.value) == text
    for port, error in ((70000, ValueError), (-1, ValueError), ("80", TypeError), (True, TypeError)):
        with pytest.raises(error):
            make_server(port=port)
    with pytest.raises(ValueError):
        make_server(bot_id="../x")
    server = DashboardServer(bot_id=BOT, symbols=("A",), host="127.0.0.1", port=0)
    assert server.log_dir == Path("logs") and server.symbols == ["A"]
    assert not logs.exists()
