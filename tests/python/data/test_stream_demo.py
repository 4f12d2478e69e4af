"""The stream client's demonstration program (scripts/stream-demo), run as a
program against a loopback backend."""
import importlib
import os
import subprocess
import sys

from qorvex.data.quote_spread import synthetic_bid_ask_from_last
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


def test_the_deprecated_stream_handlers_module(capfd, caplog):
    module = importlib.import_module("qorvex.trader_core.execution._stream_handlers")
    assert module.__doc__ == (
        "\nDeprecated module.\n\n"
        "Earlier SDK iterations experimented with extracting WebSocket handlers into a separate module.\n"
        "The production implementation lives in `qorvex.trader_core.execution.cycle_engine`.\n")
    assert [n for n in vars(module) if not n.startswith("__")] == []
    assert capfd.readouterr() == ("", "") and caplog.records == []
