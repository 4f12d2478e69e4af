"""examples/backtest_demo.py: a history database started and stopped around a backtest whose figures are
printed beside the hold benchmark's."""
import os
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PACKAGE = os.path.join(ROOT, os.environ.get("QORVEX_BUILD", "build"), "package")


def test_the_backtest_demo_prints_both_columns_and_stops_its_database():
    env = dict(os.environ, PYTHONPATH=PACKAGE)
    done = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "backtest_demo.py"), "--end", "2026-01-09"],
                          env=env, capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert "OGDC, HBL, LUCK from 2026-01-05 to 2026-01-09, 1h bars, minute fills on" in lines
    header = next(i for i, line in enumerate(lines) if line.strip() == "strategy    buy and hold")
    labels = [line[:16].strip() for line in lines[header + 1:header + 9]]
    assert labels == ["final equity", "return %", "Sharpe", "max drawdown %", "volatility %", "CAGR %", "trades",
                      "fees"]
    assert lines[-1].startswith("fills by kind: ")
    folder = os.path.join(tempfile.gettempdir(), f"qorvex-backtest-demo-{os.getuid()}-")
    assert not [name for name in os.listdir(tempfile.gettempdir())
                if os.path.join(tempfile.gettempdir(), name).startswith(folder)]
