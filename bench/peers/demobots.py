"""The demo score strategy's generate_signals in plain pandas, and the
technical-analysis indicators it takes its columns from.

The indicators are written from their definitions: trailing windows of n rows
need n present values, exponential averages are the recursive form with a
minimum of n present inputs, formulas are evaluated left to right as written.
The benchmark runs `generate_signals` beside the native class, and the tests
use both the indicators and the strategy as the oracle.
"""
import numpy as np
import pandas as pd

# ---- the indicator set -------------------------------------------------------------


def sma(close, n):
    return close.rolling(n).mean()


def rsi(close, n=14):
    """Wilder's RSI: the average gain and loss of the bar-to-bar changes,
    smoothed with weight 1/n."""
    delta = close.diff()
    gain = delta.clip(lower=0)
    loss = (-delta).clip(lower=0)
    avg_gain = gain.ewm(alpha=1 / n, adjust=False, min_periods=n).mean()
    avg_loss = loss.ewm(alpha=1 / n, adjust=False, min_periods=n).mean()
    return 100 - 100 / (1 + avg_gain / avg_loss)


def stoch_k(high, low, close, n=14):
    lowest = low.rolling(n).min()
    highest = high.rolling(n).max()
    return 100 * (close - lowest) / (highest - lowest)


def ema(x, n):
    return x.ewm(span=n, adjust=False, min_periods=n).mean()


def macd(close, fast=12, slow=26, signal=9):
    line = ema(close, fast) - ema(close, slow)
    sig = ema(line, signal)
    return line, sig, line - sig


def bollinger(close, n=20, k=2.0):
    """Mean and population standard deviation of the last n closes."""
    mid = close.rolling(n).mean()
    sd = close.rolling(n).std(ddof=0)
    return mid, mid + k * sd, mid - k * sd


def atr(high, low, close, n=14):
    """Wilder's average true range; a missing previous close is skipped, so
    the first bar's range is high - low."""
    prev = close.shift(1)
    top = pd.concat([high, prev], axis=1).max(axis=1)
    bottom = pd.concat([low, prev], axis=1).min(axis=1)
    return (top - bottom).ewm(alpha=1 / n, adjust=False, min_periods=n).mean()


def obv(close, volume):
    """Volume added on a rise of the close, subtracted on a fall; nothing on an
    unchanged or unknown change (the first bar)."""
    direction = np.sign(close.diff()).fillna(0)
    return (volume * direction).cumsum()


# ---- the strategy --------------------------------------------------------------------

DEFAULT_WEIGHTS = {
    "C_SMA3_gt_SMA20": 1.0,
    "C_SMA20_gt_SMA50": 0.9,
    "C_Ret5d_positive": 0.7,
    "C_5d_Positive_Momentum": 0.8,
    "MACD_Bullish": 0.8,
    "StochRSI_Bull": 0.6,
    "C_Volume_gt_250k": 0.5,
    "C_Positive_Volume_Spike": 0.7,
    "OBV_Positive": 0.5,
    "C_ATR_not_too_high": 0.4,
    "C_Price_in_range": 0.4,
    "BB_Breakout": 0.1,
    "Gap_Up": 0.4,
    "C_RSI_Bullish": 0.8,
}


def dynamic_hold_days(rsi_value, atr_pct, sma_short, sma_long, max_hold_days):
    hold = 2
    if 45 <= rsi_value <= 55 and atr_pct < 4.0:
        hold = 5 if sma_short > sma_long else 3
    if sma_short > sma_long and rsi_value >= 48 and atr_pct < 3.0:
        hold = 6
    return hold if hold < max_hold_days else max_hold_days


class Params:
    """The attributes generate_signals reads, with the defaults."""

    def __init__(self, min_score_norm=0.45, max_hold_days=5, weights=None, early_exit_pct=7.0, stop_loss=4.0,
                 hold_days=dynamic_hold_days):
        self.min_score_norm = float(min_score_norm)
        self.max_hold_days = int(max_hold_days)
        self.weights = dict(DEFAULT_WEIGHTS) if weights is None else weights
        self.EARLY_EXIT_PCT = early_exit_pct
        self.STOP_LOSS = stop_loss
        self._dynamic_hold_days = hold_days


def columns(df):
    """The indicator columns and the condition table of a bar table."""
    close = df["close"].astype(float)
    high = df["high"].astype(float)
    low = df["low"].astype(float)
    volume = df["volume"].astype(float)
    open_ = df["open"].astype(float)
    c = pd.DataFrame(index=df.index)
    c["sma3"], c["sma20"], c["sma50"] = sma(close, 3), sma(close, 20), sma(close, 50)
    c["rsi"] = rsi(close, 14)
    c["stoch_rsi"] = stoch_k(high, low, close, 14)
    c["macd_line"], c["macd_signal"], c["macd_hist"] = macd(close)
    c["bb_upper"] = bollinger(close, 20, 2)[1]
    c["atr"] = atr(high, low, close, 14)
    c["atr_pct"] = 100 * c["atr"] / close
    c["obv"] = obv(close, volume)
    c["ret5d"] = 100 * (close / close.shift(5) - 1)
    c["vol_avg_5d"] = volume.rolling(5).mean()
    c["vol_avg_20d"] = volume.rolling(20).mean()
    c["price_ma50"] = close.rolling(50).mean()
    c["price_dev"] = 100 * (close - c["price_ma50"]) / c["price_ma50"]
    c["gap_up"] = (open_ - close.shift(1)) / close.shift(1)
    cond = pd.DataFrame(index=df.index)
    cond["C_SMA3_gt_SMA20"] = c["sma3"] > c["sma20"]
    cond["C_SMA20_gt_SMA50"] = c["sma20"] > c["sma50"]
    cond["C_Ret5d_positive"] = c["ret5d"] > 1.0
    cond["C_5d_Positive_Momentum"] = c["ret5d"] > 2.0
    cond["MACD_Bullish"] = c["macd_line"] > c["macd_signal"]
    cond["StochRSI_Bull"] = c["stoch_rsi"] > 80
    cond["C_Volume_gt_250k"] = c["vol_avg_20d"] > 250000
    cond["C_Positive_Volume_Spike"] = volume > 1.5 * c["vol_avg_5d"]
    cond["OBV_Positive"] = c["obv"] > c["obv"].shift(5)
    cond["C_ATR_not_too_high"] = c["atr"] / close < 0.04
    cond["C_Price_in_range"] = (c["price_dev"] > -20.0) & (c["price_dev"] < 30.0)
    cond["BB_Breakout"] = close > c["bb_upper"]
    cond["Gap_Up"] = c["gap_up"] > 0.02
    cond["C_RSI_Bullish"] = (c["rsi"] > 55) & (c["rsi"] < 70)
    return close, c, cond.astype(int)


def generate_signals(historical_data, params=None):
    p = Params() if params is None else params
    df = historical_data.copy()
    for col in ("open", "high", "low", "close", "volume"):
        if col not in df.columns:
            raise ValueError(f"DataFrame must include '{col}' column")
    close, c, cond = columns(df)

    total_weight = sum(p.weights.values())
    score = pd.Series(0.0, index=df.index)
    for key, weight in p.weights.items():
        if key in cond.columns:
            score = score + cond[key] * float(weight)
    score_norm = (score / total_weight).clip(0.0, 1.0)

    n = len(df)
    signal = np.zeros(n, dtype=np.int64)
    closes = close.to_numpy()
    norm = score_norm.to_numpy()
    rsi_v, atr_pct = c["rsi"].to_numpy(), c["atr_pct"].to_numpy()
    sma3, sma20, hist = c["sma3"].to_numpy(), c["sma20"].to_numpy(), c["macd_hist"].to_numpy()
    min_score = p.min_score_norm
    in_position, entry_idx, entry_price, hold_days = False, None, None, 0

    def filled(v, default):
        return default if np.isnan(v) else v

    with np.errstate(all="ignore"):
        for i in range(n):
            if not in_position:
                if norm[i] >= min_score:
                    signal[i] = 1
                    entry_idx, entry_price = i, closes[i]
                    hold_days = p._dynamic_hold_days(filled(rsi_v[i], 50.0), filled(atr_pct[i], 0.0),
                                                     filled(sma3[i], 0.0), filled(sma20[i], 0.0), p.max_hold_days)
                    in_position = True
                continue
            days_held = i - entry_idx
            price = closes[i]
            if price <= 0:
                continue
            gain_pct = (price - entry_price) / entry_price * 100
            if days_held < hold_days:
                leave = gain_pct >= p.EARLY_EXIT_PCT or gain_pct <= -p.EARLY_EXIT_PCT
            else:
                target = 0.025 * entry_price
                hybrid_target = target if target > 0.35 else 0.35
                leave = (price >= entry_price + hybrid_target
                         or gain_pct <= -p.STOP_LOSS
                         or norm[i] < min_score
                         or (not np.isnan(rsi_v[i]) and rsi_v[i] < 50)
                         or hist[i] < 0
                         or closes[i] < sma20[i])
            if leave:
                signal[i] = -1
                in_position, entry_idx, entry_price = False, None, None

    df["signal"] = signal
    df["score"] = score
    df["score_norm"] = score_norm
    df["gain_pct"] = 100 * (close / close.shift(1) - 1)
    return df
