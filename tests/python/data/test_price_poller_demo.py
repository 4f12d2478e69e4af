"""The price poller's demonstration program (scripts/price-poller-demo), run as a
program against the fake market-data API."""
import inspect
import os
import subprocess
import sys

import pytest

from qorvex.data import price_poller as pp

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BUILD = os.path.join(ROOT, os.environ.get("QORVEX_BUILD", "build"))
PORTFOLIO = ["OGDC", "HBL", "UBL", "MCB", "PPL", "LUCK", "FFC", "EFERT", "PSO", "HUBC"]


def demo(tmp_path, base_url, seconds="1"):
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "package"), TICKVANE_BASE_URL=base_url,
               VELQUIN_CACHE_DB=str(tmp_path / "cache.db"))
    env.pop("TICKVANE_BASE", None)
    done = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "price-poller-demo"), "--seconds", seconds],
                          env=env, cwd=tmp_path, capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines(), done.stderr


def statistics(requests, errors, cached):
    return ["", "📈 Statistics:", f"  total_requests: {requests}", "  cache_hits: 0", f"  cache_misses: {requests}",
            "  rate_limit_hits: 0", f"  errors: {errors}", "  active_tickers: 10", f"  cached_prices: {cached}",
            "  current_interval_ms: 6600.000000000001", "  available_tokens: 100"]


@pytest.mark.parametrize("change_percent, shown", [(1.5, "(+1.50%)"), (-0.25, "(-0.25%)"), (0, "(+0.00%)")])
def test_the_demonstration_lines(change_percent, shown, fake_market_data, tmp_path):
    for symbol in PORTFOLIO:
        fake_market_data.set_data(f"/fundamentals/{symbol}",
                                  {"price": 123.456, "change": 1.85, "changePercent": change_percent})
    out, _ = demo(tmp_path, fake_market_data.url)
    # One pass polls the ten symbols 6.6 s apart, HIGH all: within a second, the first
    # of them (in the symbol set's own order) is fetched.
    symbol = out[0][2:].split(":")[0]
    assert symbol in PORTFOLIO
    assert out == [f"📊 {symbol}: Rs. 123.46 {shown}"] + statistics(1, 0, 1)


def test_every_request_failing(tmp_path):
    out, err = demo(tmp_path, "http://127.0.0.1:1")
    assert out == statistics(1, 1, 0)
    assert "Error fetching price for " in err and ": Tickvane API call failed: " in err


def test_a_normal_import_defines_no_program(tmp_path):
    for name in ("main", "on_price_update", "TickvaneService"):
        assert not hasattr(pp, name)
    assert str(inspect.signature(pp._run_demo)) == "(duration=60.0)"
    probe = ("import sys, qorvex.data.price_poller as m; "
             "print(hasattr(m, 'PriceFetcherQueue'), hasattr(m, 'main'), 'qorvex.data.tickvane_service' in sys.modules)")
    done = subprocess.run([sys.executable, "-c", probe], env=dict(os.environ, PYTHONPATH=os.path.join(BUILD, "package")),
                          cwd=tmp_path, capture_output=True, text=True, timeout=30)
    assert done.stdout.split() == ["True", "False", "False"], done.stderr
