"""The stream client's demonstration program (scripts/stream-demo) and `make
demo`'s script, run as programs against loopback backends and the simulator."""
import importlib
import json
import os
import socket
import subprocess
import sys

import pytest

from qorvex.dashboard.state_reader import SessionStateReader
from qorvex.data.quote_spread import synthetic_bid_ask_from_last
from support.emulation import needs_faketime
from support.fake_backend import MARKET_PATH, market_ticks

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BUILD = os.path.join(ROOT, os.environ.get("QORVEX_BUILD", "build"))


def demo(tmp_path, backend_ws, *args):
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "package"), QORVEX_BACKEND_WS_PAPER=backend_ws)
    done = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "stream-demo"), *args], env=env,
                          cwd=tmp_path, capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_the_demonstration_lines(fake_backend, tmp_path):
    fake_backend.check_credentials = False
    fake_backend.on_connect(MARKET_PATH, [
        market_ticks({"AAA": {"last": 12.5, "change_percent": 0, "bid": 12, "ask": 13}}),
        market_ticks({"bbb": {"last": 9.999, "change_percent": -1.234}}),
    ])
    out = demo(tmp_path, fake_backend.ws_url, "--seconds", "0.5")
    bid, ask = synthetic_bid_ask_from_last(9.999)
    assert out == [
        "🔌 Connected",
        "📊 AAA: Rs. 12.50 (+0.00%) [Bid: 12.00, Ask: 13.00]",
        f"📊 BBB: Rs. 10.00 (-1.23%) [Bid: {bid:.2f}, Ask: {ask:.2f}]",
        "",
        "📈 Cached Prices:",
        "  AAA: Rs. 12.50",
        "  BBB: Rs. 10.00",
        "🔌 Disconnected",
        "🔌 Disconnected",
    ]
    (req,) = fake_backend.requests_to(MARKET_PATH)
    assert req.query == {}  # the demonstration connects without credentials


def test_a_demonstration_that_never_connects(tmp_path):
    assert demo(tmp_path, "ws://127.0.0.1:1", "--seconds", "0.2") == ["", "📈 Cached Prices:"]


def test_the_stream_client_module_carries_no_demonstration():
    module = importlib.import_module("qorvex.data.stream_client")
    assert not hasattr(module, "main")
    assert importlib.import_module("qorvex.data._stream_demo").main.__name__ == "main"


# `make demo`'s script: the command-line runner twice on the simulator, then the summary.


def make_demo(tmp_path, seconds, outer_clock=None):
    """Runs scripts/demo in a scratch folder of its own; `outer_clock` runs it under
    faketime set to that time, as a newcomer's machine would be."""
    env = dict(os.environ, BUILD=BUILD, DEMO_SECONDS=seconds, PYTHON=sys.executable,
               DEMO_DIR=str(tmp_path / "demo"))
    env.pop("QORVEX_DEMO_CLOCK", None)
    command = [os.path.join(ROOT, "scripts", "demo")]
    if outer_clock is not None:
        command = ["faketime", outer_clock, *command]
    done = subprocess.run(command, env=env, cwd=tmp_path, capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr
    return done.stdout.splitlines(), tmp_path / "demo"


def simulator_port(out):
    assert out[0].startswith("market simulator on http://127.0.0.1:")
    return int(out[0].split("127.0.0.1:")[1].split()[0])


def fills(out):
    return [line for line in out if line.startswith("✅ [strategy_bar_close] ")]


def summary_field(out, label):
    (line,) = [line for line in out if line.startswith(f"  {label}:")]
    return line[len(label) + 3:].strip()


@needs_faketime
def test_make_demo_script_against_the_simulator(tmp_path):
    out, scratch = make_demo(tmp_path, "15,5")
    for symbol in ("OGDC", "HBL", "MEBL"):
        assert any(line.startswith(f"📊 Bar closed: {symbol} @ ") for line in out), symbol
    assert not any(line.startswith("💓 ") for line in out)  # the status line is left to the run logs

    logs = scratch / "logs"
    with open(logs / "demo" / "sessions.jsonl", encoding="utf-8") as f:
        registry = [json.loads(line) for line in f]
    started = [r["session_id"] for r in registry if r["end_time"] is None]
    ended = [r["session_id"] for r in registry if r["end_time"] is not None]
    assert len(started) == 2 and started == ended  # two runs, each ended

    pointer = json.loads((logs / "demo" / "active_session.json").read_text(encoding="utf-8"))
    assert summary_field(out, "session") == pointer["session_id"] == started[1]
    reader = SessionStateReader("demo", logs)
    state = reader.load_latest_session()
    snap = state["snapshot"]
    assert summary_field(out, "equity points") == str(len(state["equity_history"]))
    assert summary_field(out, "last equity") == f"{snap['equity']:,.2f}"
    assert summary_field(out, "cash") == f"{snap['cash']:,.2f}"
    assert summary_field(out, "positions value") == f"{snap['positions_value']:,.2f}"
    assert summary_field(out, "positions") == str(len(snap["positions"]))
    assert summary_field(out, "trades") == str(len(state["trades"]))
    assert summary_field(out, "sessions found") == str(len(reader.load_all_sessions()))
    if fills(out):  # the first run was ended holding what it bought: the second run's start-up wrote it
        assert snap["positions"] and state["equity_history"]

    assert out[-1] == "market simulator stopped"
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", simulator_port(out)), timeout=2).close()


# The outer clock as faketime sets it: a Saturday night and a Wednesday noon in Karachi.
@needs_faketime
@pytest.mark.parametrize("outer_clock, session_day", [
    ("2026-12-19 17:00:00", "2026-12-21"),  # Saturday 22:00 PKT: the next Monday's session
    ("2026-12-16 07:00:00", "2026-12-16"),  # Wednesday 12:00 PKT: that day's session from its morning
])
def test_make_demo_shows_fills_at_any_hour(tmp_path, outer_clock, session_day):
    out, _ = make_demo(tmp_path, "25,3", outer_clock)
    assert out[1].startswith(f"shared clock from {session_day} ")
    bars = [line for line in out if line.startswith("📊 Bar closed: ")]
    assert bars and all(f" @ {session_day} " in line for line in bars)
    assert any(" BUY " in line for line in fills(out)), "\n".join(out)
    assert summary_field(out, "positions") != "0"


def test_the_deprecated_stream_handlers_module(capfd, caplog):
    module = importlib.import_module("qorvex.trader_core.execution._stream_handlers")
    assert module.__doc__ == (
        "\nDeprecated module.\n\n"
        "Earlier SDK iterations experimented with extracting WebSocket handlers into a separate module.\n"
        "The production implementation lives in `qorvex.trader_core.execution.cycle_engine`.\n")
    assert [n for n in vars(module) if not n.startswith("__")] == []
    assert capfd.readouterr() == ("", "") and caplog.records == []
