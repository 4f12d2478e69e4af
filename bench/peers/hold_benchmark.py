"""The hold benchmark in plain Python and pandas, step by step as its rules
read, with one mend: a date's close is its last close that is a number, and a
day without one keeps the last known close.

The peer of qorvex.trader_core.backtesting.hold_benchmark in the benchmark
and the oracle of its tests. Fees and risk figures come from the plain
versions beside it (the risk ones on the host's exact statistics). The day
count reads ISO texts with the host's datetime.fromisoformat, which in this
host accepts more forms than the 3.10 grammar the module follows; the tests
and the benchmark use the forms both read alike.
"""
import datetime as dt
import math
import statistics

import pandas as pd

from . import accounting as fees
from . import risk


def _zero_fee_summary():
    return {"total_commission": 0.0, "total_cdc_transaction_fees": 0.0, "total_cgt": 0.0,
            "total_cdc_custody_fees": 0.0, "total_fees": 0.0}


def _calc_commission(trade_value, qty, config):
    detailed = config.enable_detailed_fees
    per_share = float(config.commission_per_share or 0.0)
    if detailed:
        return fees.calc_commission(abs(trade_value), config.commission_rate / 100.0) + qty * per_share
    pct = float(config.commission_pct_notional or 0.0)
    return qty * per_share + abs(trade_value) * pct


def _calc_cdc_fee(trade_value, config):
    if not (config.enable_detailed_fees and config.enable_cdc_transaction_fee):
        return 0.0
    fee, _ = fees.calc_cdc_transaction_fee(abs(trade_value), False)
    return fee


def _early(final_equity, skipped):
    return {"total_return_pct": 0.0, "final_equity": final_equity, "sharpe_ratio": None, "max_drawdown_pct": 0.0,
            "volatility_pct": 0.0, "cagr_pct": None, "equity_curve": [], "symbols_used": [],
            "skipped_symbols": skipped, "fee_summary": _zero_fee_summary(), "trades_count": 0,
            "avg_exposure_pct": 0.0}


def _point(day, equity, cash, positions_value, unrealized):
    return {"ts": f"{day.isoformat()}T00:00:00+00:00", "equity": round(equity, 2), "cash": round(cash, 2),
            "positions_value": round(positions_value, 2), "unrealized_pnl": round(unrealized, 2)}


def compute_hold_benchmark(data_map, symbols, start_date, end_date, initial_cash, config):
    min_lot = max(1, int(getattr(config, "min_lot", 1) or 1))

    start10, end10 = start_date[:10], end_date[:10]
    skipped = []
    entries = {}
    for symbol in symbols:
        key = symbol.upper()
        df = data_map.get(key)
        if df is None or df.empty:
            skipped.append(symbol)
            continue
        df = df.sort_values("datetime", kind="stable")
        day = df["datetime"].str[:10]
        window = df[(day >= start10) & (day <= end10)].reset_index(drop=True)
        if window.empty:
            skipped.append(symbol)
            continue
        entries[key] = window
    symbols_used = list(entries)
    if not symbols_used:
        return _early(initial_cash, skipped)

    cash = float(initial_cash)
    allocation = cash / len(entries)
    positions = {}
    entry_cost_total = total_commission = total_cdc = total_custody = 0.0
    for key, window in entries.items():
        price = float(window["open"].iloc[0])
        if price <= 0:
            skipped.append(key)
            symbols_used.remove(key)
            continue
        qty = math.floor(allocation / price / min_lot) * min_lot
        while qty > 0:
            trade_value = qty * price
            commission = _calc_commission(trade_value, qty, config)
            cdc = _calc_cdc_fee(trade_value, config)
            cost = trade_value + commission + cdc
            if cost <= allocation:
                break
            qty -= min_lot
        if qty <= 0:
            skipped.append(key)
            symbols_used.remove(key)
            continue
        cash -= cost
        entry_cost_total += trade_value
        total_commission += commission
        total_cdc += cdc
        positions[key] = {"qty": qty, "avg_cost": price}
    if not positions:
        return _early(cash, skipped)

    trading_dates = set()
    close_by_date = {}
    for key in positions:
        window = entries[key]
        dates = pd.to_datetime(window["datetime"].str[:10], format="%Y-%m-%d").dt.date
        trading_dates.update(dates)
        # groupby's last() skips missing values: the day's last close that is a number
        close_by_date[key] = window["close"].astype(float).groupby(dates).last().dropna().to_dict()
    trading_dates = sorted(trading_dates)
    last_close = {key: p["avg_cost"] for key, p in positions.items()}

    curve = []
    exposure_samples = []
    accrued_custody = 0.0
    flush_month = None
    day = trading_dates[0]
    while day <= trading_dates[-1]:
        for key in positions:
            if day in close_by_date[key]:
                last_close[key] = close_by_date[key][day]
        month = (day.year, day.month)
        if flush_month is None:
            flush_month = month
        elif month != flush_month:
            if accrued_custody > 0:
                cash -= accrued_custody
                accrued_custody = 0.0
            flush_month = month
        if config.enable_detailed_fees and config.enable_cdc_custody_fee:
            invested = sum(p["qty"] * last_close[k] for k, p in positions.items())
            if invested > 0:
                fee = fees.calc_daily_custody_fee(invested)
                accrued_custody += fee
                total_custody += fee
        positions_value = sum(p["qty"] * last_close[k] for k, p in positions.items())
        equity = cash + positions_value
        if equity > 0:
            exposure_samples.append(min(positions_value / equity * 100.0, 100.0))
        curve.append(_point(day, equity, cash, positions_value, positions_value - entry_cost_total))
        day += dt.timedelta(days=1)
    if accrued_custody > 0:
        cash -= accrued_custody
        accrued_custody = 0.0

    trades_count = len(positions)
    total_cgt = 0.0
    if getattr(config, "liquidate_at_end", True):
        for key, p in positions.items():
            trade_value = p["qty"] * last_close[key]
            exit_commission = _calc_commission(trade_value, p["qty"], config)
            exit_cdc = _calc_cdc_fee(trade_value, config)
            profit = trade_value - p["qty"] * p["avg_cost"]
            tax = 0.0
            if config.enable_detailed_fees and config.enable_cgt:
                tax = fees.calc_cgt(profit, config.is_filer)
            cash += trade_value - exit_commission - exit_cdc - tax
            total_commission += exit_commission
            total_cdc += exit_cdc
            total_cgt += tax
            trades_count += 1
        if curve:
            last = curve[-1]
            curve[-1] = {"ts": last["ts"], "equity": round(cash, 2), "cash": round(cash, 2),
                         "positions_value": 0.0, "unrealized_pnl": 0.0}
    elif curve:
        positions_value = sum(p["qty"] * last_close[k] for k, p in positions.items())
        last = curve[-1]
        curve[-1] = {"ts": last["ts"], "equity": round(cash + positions_value, 2), "cash": round(cash, 2),
                     "positions_value": round(positions_value, 2),
                     "unrealized_pnl": round(positions_value - entry_cost_total, 2)}

    avg_exposure = statistics.mean(exposure_samples) if exposure_samples else 0.0
    fee_summary = {
        "total_commission": round(total_commission, 2),
        "total_cdc_transaction_fees": round(total_cdc, 2),
        "total_cgt": round(total_cgt, 2),
        "total_cdc_custody_fees": round(total_custody, 2),
        "total_fees": round(total_commission + total_cdc + total_cgt + total_custody, 2),
    }
    final_equity = curve[-1]["equity"] if curve else cash
    equity_values = [p["equity"] for p in curve]
    returns = risk.calculate_returns(equity_values)
    try:
        days = max((dt.datetime.fromisoformat(end_date) - dt.datetime.fromisoformat(start_date)).days, 1)
    except ValueError:
        days = max(len(trading_dates), 1)
    drawdown = risk.calculate_max_drawdown(equity_values)
    volatility = risk.calculate_volatility(returns)
    return {
        "total_return_pct": round((final_equity / initial_cash - 1.0) * 100.0, 2) if initial_cash > 0 else 0.0,
        "final_equity": round(final_equity, 2),
        "sharpe_ratio": risk.calculate_sharpe_ratio(returns),
        "max_drawdown_pct": drawdown["max_drawdown_pct"],
        "volatility_pct": round((volatility or 0.0) * 100.0, 2),
        "cagr_pct": risk.calculate_cagr(initial_cash, final_equity, days),
        "equity_curve": curve,
        "symbols_used": symbols_used,
        "skipped_symbols": skipped,
        "fee_summary": fee_summary,
        "trades_count": trades_count,
        "avg_exposure_pct": round(avg_exposure, 2),
    }
