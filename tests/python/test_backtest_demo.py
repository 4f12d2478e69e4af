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
    demo = subprocess.Popen([sys.executable, os.path.join(ROOT, "examples", "backtest_demo.py"), "--end", "2026-01-09"],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = demo.communicate(timeout=240)
    finally:
        demo.kill()
        demo.wait()
    assert demo.returncode == 0, err
    lines = out.splitlines()
    assert "OGDC, HBL, LUCK from 2026-01-05 to 2026-01-09, 1h bars, minute fills on" in lines
    header = next(i for i, line in enumerate(lines) if line.strip() == "strategy    buy and hold")
    labels = [line[:16].strip() for line in lines[header + 1:header + 9]]
    assert labels == ["final equity", "return %", "Sharpe", "max drawdown %", "volatility %", "CAGR %", "trades",
                      "fees"]
    assert lines[-1].startswith("fills by kind: ")
    # The demo's own folder (named by its process id: another run's may be there at the same time).
    assert not os.path.exists(os.path.join(tempfile.gettempdir(), f"qorvex-backtest-demo-{os.getuid()}-{demo.pid}"))
