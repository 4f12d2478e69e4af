"""Plain-Python versions of the in-bar fill rules and the volume cap, the peers
of qorvex.trader_core.backtesting.inbar in the benchmarks (same rules, same
answers)."""
import pandas as pd


def _limit_buy_fill(open_, low, limit_price):
    if low <= limit_price:
        return limit_price if limit_price < open_ else open_
    return None


def _limit_sell_fill(open_, high, limit_price):
    if high >= limit_price:
        return limit_price if limit_price > open_ else open_
    return None


def _stop_market_sell_fill(open_, low, trigger_price):
    if low <= trigger_price:
        return trigger_price if trigger_price < open_ else open_
    return None


def _stop_limit_sell_fill(open_, low, trigger_price, limit_price):
    if low <= trigger_price and open_ >= limit_price:
        return limit_price
    return None


def _stop_limit_buy_fill(open_, high, trigger_price, limit_price):
    if high >= trigger_price and open_ <= limit_price:
        return limit_price
    return None


def apply_volume_cap(remaining_qty, volume, use_caps, participation_rate):
    if not use_caps:
        return remaining_qty
    if volume is None or pd.isna(volume) or volume <= 0:
        return remaining_qty
    cap = int(volume * participation_rate)
    return max(0, min(remaining_qty, cap))
