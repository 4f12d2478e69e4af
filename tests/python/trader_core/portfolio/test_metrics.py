"""Performance figures of a portfolio on a hand-made curve, against the same formulas in pandas."""

import dataclasses
import math
from datetime import datetime, timedelta
from zoneinfo import ZoneInfo

import pandas as pd
import pytest

from qorvex.trader_core.portfolio.metrics import TradeMetrics, compute_portfolio_metrics
from qorvex.trader_core.portfolio.service import PortfolioService

KARACHI = ZoneInfo("Asia/Karachi")
DAY = datetime(2025, 3, 4, 9, 30, tzinfo=KARACHI)
ROOT = math.sqrt(252)

FIGURES = ["total_return_pct", "daily_return_pct", "session_return_pct", "cumulative_return_pct",
           "sharpe_ratio", "session_sharpe_ratio", "sortino_ratio", "max_drawdown_pct", "volatility_pct",
           "win_loss_ratio", "exposure_pct", "turnover_pct", "cumulative_pnl"]
FLAGS = ["sharpe_ratio_available", "session_sharpe_ratio_available", "sortino_ratio_available",
         "volatility_available", "win_loss_ratio_available"]


@pytest.fixture
def portfolio(tmp_path, clock):
    clock(DAY + timedelta(hours=2))
    svc = PortfolioService(initial_cash=10_000, db_url=f"sqlite:///{tmp_path / 'p.db'}")
    svc.record_trade(ts=DAY - timedelta(days=1), symbol="OGDC", side="BUY", quantity=10, price=100.0, fees=0.0)
    return svc


# The curve: the evening before, then three points of the day; the current point comes at 11:00 at 104.
CURVE = [(DAY - timedelta(hours=18), 100.0), (DAY, 105.0), (DAY + timedelta(minutes=30), 98.0),
         (DAY + timedelta(minutes=60), 110.0)]
NOW = DAY + timedelta(minutes=90)


def test_table_and_record_layout():
    assert [f.name for f in dataclasses.fields(TradeMetrics)] == FIGURES + FLAGS
    blank = TradeMetrics()
    assert all(getattr(blank, n) == 0.0 and type(getattr(blank, n)) is float for n in FIGURES)
    assert all(getattr(blank, n) is False for n in FLAGS)
    with pytest.raises(TypeError):
        TradeMetrics(1.0)


def test_figures_on_a_hand_made_curve(portfolio):
    for at, price in CURVE:
        portfolio.revalue_and_snapshot(at, {"OGDC": price})
    trades = [{"pnl_realized": 50.0, "quantity": 10, "price": 100.0},
              {"pnl_realized": -20.0, "quantity": 5, "price": 90.0},
              {"pnl_realized": 0.0, "quantity": 1, "price": 10.0},
              {"pnl_realized": 10.0},
              {"pnl_realized": None, "quantity": "x", "price": 1.0}]
    got = compute_portfolio_metrics(portfolio, timestamp=NOW, latest_prices={"OGDC": 104.0},
                                    trades_snapshot=trades)
    m = got["metrics"]

    equity = pd.Series([p for _, p in CURVE] + [104.0]) * 10 + 9000.0
    r = equity.pct_change().dropna()
    day_r = equity.iloc[1:].pct_change().dropna()
    peak = equity.cummax()
    assert m.sharpe_ratio == pytest.approx(r.mean() / r.std() * ROOT, rel=1e-12)
    assert m.session_sharpe_ratio == pytest.approx(day_r.mean() / day_r.std() * ROOT, rel=1e-12)
    assert m.volatility_pct == pytest.approx(r.std() * ROOT * 100, rel=1e-12)
    assert m.sortino_ratio == pytest.approx(r.mean() / math.sqrt((r.clip(upper=0) ** 2).mean()) * ROOT, rel=1e-12)
    assert m.max_drawdown_pct == pytest.approx(((peak - equity) / peak).max() * 100, rel=1e-12)
    assert m.total_return_pct == m.cumulative_return_pct == pytest.approx((10_040 / 10_000 - 1) * 100)
    assert m.daily_return_pct == m.session_return_pct == pytest.approx((10_040 / 10_050 - 1) * 100)
    assert m.win_loss_ratio == 2.0
    assert m.exposure_pct == pytest.approx(1040 / 10_040 * 100)
    assert m.turnover_pct == pytest.approx((1000 + 450 + 10) / 10_040 * 100)
    assert m.cumulative_pnl == 40.0
    assert all(getattr(m, n) for n in FLAGS)

    assert list(got) == ["equity", "cash", "positions_value", "positions", "equity_curve", "unrealized_pnl",
                         "realized_pnl", "metrics"]
    assert (got["equity"], got["cash"], got["positions_value"]) == (10_040.0, 9000.0, 1040.0)
    assert (got["unrealized_pnl"], got["realized_pnl"]) == (40.0, 0.0)
    assert got["positions"] == [{"symbol": "OGDC", "qty": 10, "avg_cost": 100.0, "current_price": 104.0,
                                 "market_value": 1040.0, "unrealized_pnl": 40.0}]
    assert got["equity_curve"] == portfolio.equity_curve + [
        {"timestamp": NOW.isoformat(), "equity": 10_040.0, "cash": 9000.0, "positions_value": 1040.0}]
    # The answer is the caller's: changing it changes nothing in the portfolio.
    got["equity_curve"][0]["equity"] = 0.0
    assert portfolio.equity_curve[0]["equity"] == 10_000.0


@pytest.mark.parametrize("capital, base", [(None, 10_000.0), (8000.0, 8000.0), (0.0, 10_000.0),
                                           (-5.0, 10_000.0), (math.nan, 10_000.0), ("x", 10_000.0)])
def test_total_return_against_initial_capital_else_initial_cash(portfolio, capital, base):
    m = compute_portfolio_metrics(portfolio, timestamp=NOW, latest_prices={"OGDC": 104.0},
                                  initial_capital=capital)["metrics"]
    assert m.total_return_pct == pytest.approx((10_040 / base - 1) * 100)


def test_a_figure_that_is_not_finite_is_zero(portfolio):
    m = compute_portfolio_metrics(portfolio, timestamp=NOW, latest_prices={"OGDC": 104.0},
                                  initial_capital=5e-324)["metrics"]
    assert m.total_return_pct == 0.0


def test_one_point_gives_no_ratio(portfolio):
    got = compute_portfolio_metrics(portfolio, timestamp=NOW)
    m = got["metrics"]
    assert len(got["equity_curve"]) == 1
    assert not any(getattr(m, n) for n in FLAGS)
    assert (m.sharpe_ratio, m.sortino_ratio, m.volatility_pct, m.max_drawdown_pct, m.daily_return_pct) == (
        0.0, 0.0, 0.0, 0.0, 0.0)


def test_two_points_give_one_return_and_no_ratio(portfolio):
    portfolio.revalue_and_snapshot(DAY, {"OGDC": 100.0})
    m = compute_portfolio_metrics(portfolio, timestamp=NOW, latest_prices={"OGDC": 90.0})["metrics"]
    assert not any(getattr(m, n) for n in FLAGS)
    assert m.max_drawdown_pct == pytest.approx(100 / 10_000 * 100)
    assert m.daily_return_pct == pytest.approx((9900 / 10_000 - 1) * 100)


def test_a_flat_curve_has_no_deviation(portfolio):
    for i in range(4):
        portfolio.revalue_and_snapshot(DAY + timedelta(minutes=15 * i), {"OGDC": 100.0})
    m = compute_portfolio_metrics(portfolio, timestamp=NOW, latest_prices={"OGDC": 100.0})["metrics"]
    assert not any(getattr(m, n) for n in FLAGS)
    assert (m.sharpe_ratio, m.volatility_pct, m.sortino_ratio, m.max_drawdown_pct) == (0.0, 0.0, 0.0, 0.0)


def test_sortino_needs_a_falling_step(portfolio):
    for at, price in [(DAY, 100.0), (DAY + timedelta(minutes=15), 101.0)]:
        portfolio.revalue_and_snapshot(at, {"OGDC": price})
    m = compute_portfolio_metrics(portfolio, timestamp=NOW, latest_prices={"OGDC": 103.0})["metrics"]
    assert (m.sharpe_ratio_available, m.volatility_available, m.sortino_ratio_available) == (True, True, False)
    assert m.sortino_ratio == 0.0


def test_the_current_point_replaces_a_stored_point_of_the_same_instant(portfolio):
    portfolio.revalue_and_snapshot(DAY, {"OGDC": 100.0})
    portfolio.revalue_and_snapshot(NOW, {"OGDC": 104.0})
    got = compute_portfolio_metrics(portfolio, timestamp=NOW, latest_prices={"OGDC": 104.0})
    assert [p["equity"] for p in got["equity_curve"]] == [10_000.0, 10_040.0]


def test_the_day_is_the_exchange_day_of_the_timestamp(portfolio):
    # 03:00 in Karachi is the exchange day of the 09:30 point; in UTC it is still the day before.
    portfolio.revalue_and_snapshot(DAY, {"OGDC": 100.0})
    early = DAY.replace(hour=3)
    m = compute_portfolio_metrics(portfolio, timestamp=early.astimezone(ZoneInfo("UTC")),
                                  latest_prices={"OGDC": 110.0})["metrics"]
    assert m.daily_return_pct == pytest.approx((10_100 / 10_000 - 1) * 100)
    naive = compute_portfolio_metrics(portfolio, timestamp=early.replace(tzinfo=None),
                                      latest_prices={"OGDC": 110.0})["metrics"]
    assert naive.daily_return_pct == m.daily_return_pct


def test_without_a_snapshot_the_stored_trades_count(portfolio):
    portfolio.sell("OGDC", 5, 110.0)   # +50
    portfolio.sell("OGDC", 5, 90.0)    # -50
    portfolio.buy("HUBC", 10, 20.0)
    got = compute_portfolio_metrics(portfolio, timestamp=NOW)
    m = got["metrics"]
    assert (m.win_loss_ratio, m.win_loss_ratio_available) == (1.0, True)
    assert got["realized_pnl"] == 0.0
    assert m.turnover_pct == pytest.approx((1000 + 550 + 450 + 200) / 10_000 * 100)


def test_without_a_timestamp_the_clock_decides(portfolio):
    got = compute_portfolio_metrics(portfolio)
    assert got["equity_curve"][-1]["timestamp"] == (DAY + timedelta(hours=2)).isoformat()
