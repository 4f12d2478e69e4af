"""The SDK example's runner (examples/run_paper_demo): a paper session through Trader on the
local market simulator, both on one fast clock, run as a program for a few seconds."""
import os
import subprocess
import sys

from support.emulation import needs_faketime

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.join(ROOT, os.environ.get("QORVEX_BUILD", "build"))


@needs_faketime
def test_the_sdk_example_runs_a_paper_session_on_the_simulator(tmp_path):
    env = dict(os.environ, BUILD=BUILD, DEMO_SECONDS="6", PYTHON=sys.executable, DEMO_OUTPUT=str(tmp_path / "out"))
    done = subprocess.run([os.path.join(ROOT, "examples", "run_paper_demo")], env=env, cwd=tmp_path, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    out = done.stdout.splitlines()
    assert out[0].startswith("market simulator on 127.0.0.1:")
    assert any(line.startswith("📊 Bar closed: ") for line in out)  # the market was open on the shared clock
    assert any(line.startswith("Session ended: ") for line in out)
    assert out[-1].startswith("[Crossover] cash ") and " PKR, equity " in out[-1]
    assert any(line.startswith("[Crossover] ") and line.endswith("trade(s)") for line in out)
    assert (tmp_path / "out" / "logs" / "default" / "sessions.jsonl").exists()
