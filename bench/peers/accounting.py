"""Plain-Python versions of the quote and fee helpers, the peers of the native
modules in the benchmarks (same rules, same answers)."""

CDC_TRANSACTION_FEE_RATE = 0.000036
CDC_TRANSACTION_FEE_FLOOR = 5.0
CGT_FILER_RATE = 0.15
CGT_NON_FILER_RATE = 0.15
CDC_CUSTODY_DAILY_RATE = 5.625e-05 / 365


def _to_float(value):
    if not value:
        return 0.0
    return float(value)


def synthetic_bid_ask_from_last(last):
    x = float(last)
    if x <= 0 or x != x:
        return 0.0, 0.0
    return round(x * 0.9995, 2), round(x * 1.0005, 2)


def ensure_bid_ask_on_quote(quote):
    if not isinstance(quote, dict):
        return quote
    price = _to_float(quote.get("price"))
    if price <= 0:
        return quote
    bid = _to_float(quote.get("bid"))
    ask = _to_float(quote.get("ask"))
    if bid <= 0 or ask <= 0:
        bid, ask = synthetic_bid_ask_from_last(price)
        quote["bid"] = bid
        quote["ask"] = ask
    return quote


def mark_execution_price(quote, side):
    side_text = str(side or "").upper()
    ensure_bid_ask_on_quote(quote)
    price = _to_float(quote.get("price"))
    bid = _to_float(quote.get("bid"))
    ask = _to_float(quote.get("ask"))
    if side_text == "BUY":
        if ask > 0:
            return ask
        return synthetic_bid_ask_from_last(price)[1] if price > 0 else 0.0
    if bid > 0:
        return bid
    return synthetic_bid_ask_from_last(price)[0] if price > 0 else 0.0


def mark_to_market_price(quote, *, qty):
    ensure_bid_ask_on_quote(quote)
    price = _to_float(quote.get("price"))
    bid = _to_float(quote.get("bid"))
    ask = _to_float(quote.get("ask"))
    if qty < 0:
        if ask > 0:
            return ask
        return synthetic_bid_ask_from_last(price)[1] if price > 0 else 0.0
    if bid > 0:
        return bid
    return synthetic_bid_ask_from_last(price)[0] if price > 0 else 0.0


def calc_commission(trade_value, rate):
    return trade_value * rate


def calc_cdc_transaction_fee(trade_value, cdc_floor_already_applied):
    raw_fee = trade_value * CDC_TRANSACTION_FEE_RATE
    if cdc_floor_already_applied:
        return raw_fee, True
    return max(raw_fee, CDC_TRANSACTION_FEE_FLOOR), True


def calc_cgt(profit, is_filer):
    if profit <= 0:
        return 0.0
    return profit * (CGT_FILER_RATE if is_filer else CGT_NON_FILER_RATE)


def calc_daily_custody_fee(invested_value):
    return invested_value * CDC_CUSTODY_DAILY_RATE
