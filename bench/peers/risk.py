"""The risk and performance metrics in plain Python, on the host's
statistics.mean and statistics.stdev (exact rational sums, one final
rounding): the peer of qorvex.trader_core.utils.risk in the benchmarks and a
second opinion in its tests."""
import math
import statistics


def _annualised_ratio(mean, std, risk_free_rate, periods_per_year):
    if std == 0:
        return None
    annual_return = mean * periods_per_year
    annual_std = std * math.sqrt(periods_per_year)
    if annual_std <= 0:
        return None
    return round((annual_return - risk_free_rate) / annual_std, 4)


def calculate_sharpe_ratio(returns, risk_free_rate=0.0, periods_per_year=252):
    if len(returns) < 2:
        return None
    return _annualised_ratio(statistics.mean(returns), statistics.stdev(returns), risk_free_rate, periods_per_year)


def calculate_sortino_ratio(returns, risk_free_rate=0.0, periods_per_year=252):
    if len(returns) < 2:
        return None
    downside = [r for r in returns if r < risk_free_rate]
    if len(downside) < 2:
        return None
    return _annualised_ratio(statistics.mean(returns), statistics.stdev(downside), risk_free_rate, periods_per_year)


def calculate_volatility(returns, periods_per_year=252):
    if len(returns) < 2:
        return None
    return round(statistics.stdev(returns) * math.sqrt(periods_per_year), 4)


def calculate_max_drawdown(portfolio_values):
    if len(portfolio_values) < 2:
        only = portfolio_values[0] if portfolio_values else 0.0
        return {"max_drawdown": 0.0, "max_drawdown_pct": 0.0, "peak_value": only, "trough_value": only,
                "peak_index": 0, "trough_index": 0}
    peak = portfolio_values[0]
    peak_index = 0
    max_dd = 0.0
    max_dd_pct = 0.0
    trough = portfolio_values[0]
    trough_index = 0
    for i, value in enumerate(portfolio_values):
        if value > peak:
            peak = value
            peak_index = i
        fall = peak - value
        pct = fall / peak * 100 if peak > 0 else 0.0
        if fall > max_dd:
            max_dd = fall
            max_dd_pct = pct
            trough = value
            trough_index = i
    return {"max_drawdown": max_dd, "max_drawdown_pct": round(max_dd_pct, 2), "peak_value": peak,
            "trough_value": trough, "peak_index": peak_index, "trough_index": trough_index}


def calculate_returns(portfolio_values):
    if len(portfolio_values) < 2:
        return []
    out = []
    for i in range(1, len(portfolio_values)):
        prev = portfolio_values[i - 1]
        if prev > 0:
            out.append((portfolio_values[i] - prev) / prev)
    return out


def calculate_cagr(initial_value, final_value, days):
    if initial_value <= 0 or final_value <= 0 or days <= 0:
        return None
    return round(((final_value / initial_value) ** (365.0 / days) - 1) * 100, 2)
