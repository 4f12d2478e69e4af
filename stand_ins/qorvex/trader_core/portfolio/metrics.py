"""Performance figures of a paper portfolio (stand-in).

`compute_portfolio_metrics(portfolio, ...)` values the `PortfolioService` of this
package at `latest_prices` (its marks and average costs where a price is
missing, as `get_summary` does) at the time `timestamp` (the clock's current
time when none; a naive time is exchange-local) and answers a new map:

    equity, cash, positions_value   E = cash + sum(price x qty), C = cash, E - C
    positions        one row per held position: symbol, qty, avg_cost,
                     current_price (the valuation price), market_value
                     (price x qty), unrealized_pnl ((price - avg_cost) x qty);
                     shorts included, with negative qty and value
    equity_curve     the service's curve points followed by the current point
                     {timestamp, equity, cash, positions_value}; a last stored
                     point of the same instant is replaced by the current one
    unrealized_pnl   U = sum((price - avg_cost) x qty)
    realized_pnl     R, the portfolio's realised profit
    metrics          a `TradeMetrics` record of the figures below

Notation: v_0 .. v_n are the equities of `equity_curve`; the returns are
r_i = v_i / v_(i-1) - 1 for every i >= 1 with v_(i-1) > 0 (a step from 0 or
less, or one that overflows, is left out). The day's returns are taken the same
way over the points whose timestamp falls on the exchange day of `timestamp`.
mean is the arithmetic mean, sd the sample standard deviation (divisor n - 1).

| field | formula | availability flag true when |
|---|---|---|
| `total_return_pct`, `cumulative_return_pct` | (E - B) / B x 100, B = `initial_capital` when it is a finite number above 0, else the portfolio's `initial_cash`; 0.0 when B <= 0 | |
| `daily_return_pct`, `session_return_pct` | (E - D) / D x 100, D = the equity of the first curve point of the exchange day (the current point when the day has no other); 0.0 when D <= 0 | |
| `sharpe_ratio` | mean(r) / sd(r) x sqrt(252) | 2 returns or more and sd(r) > 0 |
| `session_sharpe_ratio` | the same over the day's returns | the same, on the day's returns |
| `sortino_ratio` | mean(r) / dd x sqrt(252), dd = sqrt(sum(min(r_i, 0)^2) / n) over all n returns | 2 returns or more, one of them below 0 |
| `volatility_pct` | sd(r) x sqrt(252) x 100 | 2 returns or more and sd(r) > 0 |
| `max_drawdown_pct` | the largest (P_i - v_i) / P_i x 100 with P_i = max(v_0 .. v_i), over the i with P_i > 0; 0.0 without a fall | |
| `win_loss_ratio` | wins / losses, counting the trades whose `pnl_realized` is above or below 0 | one losing trade or more |
| `exposure_pct` | sum(abs(price x qty)) / E x 100; 0.0 when E <= 0 | |
| `turnover_pct` | sum(abs(quantity x price)) of the trades / E x 100; 0.0 when E <= 0 | |
| `cumulative_pnl` | R + U | |

The trades are `trades_snapshot` when it is given, else the portfolio's
`get_trades(limit=10000)`; a trade whose figures are missing or not numbers
counts for nothing. A figure that is not finite is 0.0 and its flag false; a
figure whose flag is false is 0.0. Nothing is rounded.
"""

from __future__ import annotations

import math
import statistics
from dataclasses import dataclass
from datetime import datetime
from typing import Any, List, Optional

from qorvex.trader_core.portfolio.service import _exchange_time, _finite_or_none as _number
from qorvex.utils import clock_utils

__all__ = ["TradeMetrics", "compute_portfolio_metrics"]

PERIODS_PER_YEAR = 252
TRADES_LIMIT = 10_000


@dataclass(kw_only=True)
class TradeMetrics:
    """Performance figures; percentages are multiplied by 100."""

    total_return_pct: float = 0.0
    daily_return_pct: float = 0.0
    session_return_pct: float = 0.0
    cumulative_return_pct: float = 0.0
    sharpe_ratio: float = 0.0
    session_sharpe_ratio: float = 0.0
    sortino_ratio: float = 0.0
    max_drawdown_pct: float = 0.0
    volatility_pct: float = 0.0
    win_loss_ratio: float = 0.0
    exposure_pct: float = 0.0
    turnover_pct: float = 0.0
    cumulative_pnl: float = 0.0
    sharpe_ratio_available: bool = False
    session_sharpe_ratio_available: bool = False
    sortino_ratio_available: bool = False
    volatility_available: bool = False
    win_loss_ratio_available: bool = False


def _finite(value: float) -> float:
    return value if math.isfinite(value) else 0.0


def _ratio(value: float, available: bool):
    """(figure, flag): a figure that is unavailable or not finite is (0.0, False)."""
    if available and math.isfinite(value):
        return value, True
    return 0.0, False


def _field(trade: Any, name: str) -> Any:
    return trade.get(name) if isinstance(trade, dict) else getattr(trade, name, None)


def _point_time(point: dict) -> Optional[datetime]:
    text = point.get("timestamp")
    try:
        at = text if isinstance(text, datetime) else datetime.fromisoformat(text)
    except (TypeError, ValueError):
        return None
    return _exchange_time(at, "timestamp")


def _returns(values: List[float]) -> List[float]:
    steps = (v / prev - 1.0 for prev, v in zip(values, values[1:]) if prev > 0)
    return [r for r in steps if math.isfinite(r)]


def _spread(returns: List[float]):
    """(mean, sd) of two returns or more with a deviation above 0, else None."""
    if len(returns) < 2:
        return None
    sd = statistics.stdev(returns)
    return (statistics.fmean(returns), sd) if sd > 0 else None


def _sharpe(spread):
    if spread is None:
        return 0.0, False
    mean, sd = spread
    return _ratio(mean / sd * math.sqrt(PERIODS_PER_YEAR), True)


def _max_drawdown_pct(values: List[float]) -> float:
    worst = 0.0
    peak = -math.inf
    for v in values:
        peak = max(peak, v)
        if peak > 0:
            worst = max(worst, (peak - v) / peak * 100.0)
    return _finite(worst)


def _change_pct(value: float, base: float) -> float:
    return _finite((value - base) / base * 100.0) if base > 0 else 0.0


def compute_portfolio_metrics(portfolio, timestamp=None, latest_prices=None, initial_capital=None,
                              trades_snapshot=None) -> dict:
    """The valuation, curve and performance figures of `portfolio` at `timestamp`."""
    now = clock_utils.now_tz() if timestamp is None else _exchange_time(timestamp, "timestamp")
    with portfolio._lock:  # one consistent view of the portfolio
        summary, valued = portfolio._valuation(latest_prices)
        points = [dict(p) for p in portfolio.equity_curve]
        trades = list(trades_snapshot) if trades_snapshot is not None else portfolio.get_trades(limit=TRADES_LIMIT)
        initial_cash = float(portfolio.initial_cash)

    equity = float(summary.equity)
    cash = float(summary.cash)
    realized = float(summary.realized_pnl)
    unrealized = float(summary.unrealized_pnl)
    positions = [{
        "symbol": v.symbol, "qty": v.qty, "avg_cost": v.avg_cost, "current_price": v.price,
        "market_value": v.price * v.qty, "unrealized_pnl": (v.price - v.avg_cost) * v.qty,
    } for v in valued]

    current = {"timestamp": now.isoformat(), "equity": equity, "cash": cash, "positions_value": equity - cash}
    if points and _point_time(points[-1]) == now:
        points.pop()
    curve = points + [current]
    values = [_number(p.get("equity")) for p in curve]
    values = [v for v in values if v is not None]
    returns = _returns(values)

    zone = clock_utils.now_tz().tzinfo
    day = now.astimezone(zone).date()
    day_values = []
    for p in curve:
        at, v = _point_time(p), _number(p.get("equity"))
        if at is not None and v is not None and at.astimezone(zone).date() == day:
            day_values.append(v)
    day_returns = _returns(day_values)

    capital = _number(initial_capital)
    base = capital if capital is not None and capital > 0 else initial_cash

    spread = _spread(returns)
    sharpe, sharpe_ok = _sharpe(spread)
    session_sharpe, session_sharpe_ok = _sharpe(_spread(day_returns))
    if len(returns) >= 2 and any(r < 0 for r in returns):
        downside = math.sqrt(math.fsum(min(r, 0.0) ** 2 for r in returns) / len(returns))
        sortino, sortino_ok = _ratio(statistics.fmean(returns) / downside * math.sqrt(PERIODS_PER_YEAR), True)
    else:
        sortino, sortino_ok = 0.0, False
    if spread is not None:
        volatility, volatility_ok = _ratio(spread[1] * math.sqrt(PERIODS_PER_YEAR) * 100.0, True)
    else:
        volatility, volatility_ok = 0.0, False

    profits = [p for p in (_number(_field(t, "pnl_realized")) for t in trades) if p is not None and p != 0]
    wins = sum(1 for p in profits if p > 0)
    losses = len(profits) - wins
    win_loss, win_loss_ok = _ratio(wins / losses, True) if losses else (0.0, False)

    gross = math.fsum(abs(v.price * v.qty) for v in valued)
    traded = 0.0
    for t in trades:
        quantity, price = _number(_field(t, "quantity")), _number(_field(t, "price"))
        if quantity is not None and price is not None:
            traded += abs(quantity * price)

    total_return = _change_pct(equity, base)
    daily_return = _change_pct(equity, day_values[0]) if day_values else 0.0
    metrics = TradeMetrics(
        total_return_pct=total_return,
        daily_return_pct=daily_return,
        session_return_pct=daily_return,
        cumulative_return_pct=total_return,
        sharpe_ratio=sharpe,
        session_sharpe_ratio=session_sharpe,
        sortino_ratio=sortino,
        max_drawdown_pct=_max_drawdown_pct(values),
        volatility_pct=volatility,
        win_loss_ratio=win_loss,
        exposure_pct=_finite(gross / equity * 100.0) if equity > 0 else 0.0,
        turnover_pct=_finite(traded / equity * 100.0) if equity > 0 else 0.0,
        cumulative_pnl=_finite(realized + unrealized),
        sharpe_ratio_available=sharpe_ok,
        session_sharpe_ratio_available=session_sharpe_ok,
        sortino_ratio_available=sortino_ok,
        volatility_available=volatility_ok,
        win_loss_ratio_available=win_loss_ok,
    )
    return {
        "equity": equity,
        "cash": cash,
        "positions_value": equity - cash,
        "positions": positions,
        "equity_curve": curve,
        "unrealized_pnl": unrealized,
        "realized_pnl": realized,
        "metrics": metrics,
    }
