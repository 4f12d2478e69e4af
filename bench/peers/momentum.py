"""The momentum strategies' generate_signals in plain pandas: the column
arithmetic and masks of each rule, one pandas operation after another, in
the order the native rules compute them.

The benchmark runs each beside the native class, and the tests use them as
the oracle. Each function takes the bar table and the class's parameters.
"""
import numpy as np
import pandas as pd


def ensure_close(df, message):
    if "close" in df.columns:
        return df
    if "price" in df.columns:
        df = df.copy()
        df["close"] = df["price"]
        return df
    raise ValueError(message)


def ensure_ohlc(df):
    df = ensure_close(df, "DataFrame must include 'close' column")
    if "high" not in df.columns:
        df = df.copy()
        df["high"] = df["close"]
    if "low" not in df.columns:
        df = df.copy()
        df["low"] = df["close"]
    return df


def ensure_close_volume(df):
    df = ensure_close(df, "DataFrame must include 'close' column")
    if "volume" not in df.columns:
        raise ValueError("OBV strategy requires a 'volume' column")
    return df


def _state_changes(df, line, mean):
    """The state (line above the mean 1, below -1, 0 where the mean is
    missing), then only the rows where it changes."""
    df["signal"] = 0
    df.loc[df[line] > df[mean], "signal"] = 1
    df.loc[df[line] < df[mean], "signal"] = -1
    df.loc[df[mean].isna(), "signal"] = 0
    df["signal_change"] = df["signal"].diff().fillna(0)
    df.loc[df["signal_change"] == 0, "signal"] = 0
    df.drop(columns=["signal_change"], inplace=True)
    return df


def _crossings(df, column, lower, upper):
    df["signal"] = 0
    prev = df[column].shift(1)
    df.loc[(prev <= lower) & (df[column] > lower), "signal"] = 1
    df.loc[(prev >= upper) & (df[column] < upper), "signal"] = -1
    return df


def _line_crossings(df, line, other):
    df["signal"] = 0
    line_prev = df[line].shift(1)
    other_prev = df[other].shift(1)
    df.loc[(line_prev <= other_prev) & (df[line] > df[other]), "signal"] = 1
    df.loc[(line_prev >= other_prev) & (df[line] < df[other]), "signal"] = -1
    return df


def sma(historical_data, ma_period=20):
    df = ensure_close(historical_data.copy(), "DataFrame must have 'close' or 'price' column")
    df["ma"] = df["close"].rolling(ma_period).mean()
    return _state_changes(df, "close", "ma")


def dual_sma(historical_data, fast_period=12, slow_period=26):
    df = ensure_close(historical_data.copy(), "DataFrame must have 'close' or 'price' column")
    df["fast_ma"] = df["close"].rolling(fast_period).mean()
    df["slow_ma"] = df["close"].rolling(slow_period).mean()
    return _state_changes(df, "fast_ma", "slow_ma")


def rsi(historical_data, period=14, lower_threshold=30.0, upper_threshold=70.0):
    df = ensure_close(historical_data.copy(), "DataFrame must include 'close' column for RSI strategy")
    delta = df["close"].diff()
    gain = delta.clip(lower=0).ewm(alpha=1 / period, adjust=False).mean()
    loss = -delta.clip(upper=0).ewm(alpha=1 / period, adjust=False).mean()
    rs = gain / loss.replace(0, np.nan)
    df["rsi"] = (100 - (100 / (1 + rs))).fillna(50.0)
    return _crossings(df, "rsi", lower_threshold, upper_threshold)


def macd(historical_data, fast_period=12, slow_period=26, signal_period=9):
    df = ensure_close(historical_data.copy(), "DataFrame must include 'close' column for MACD strategy")
    df["ema_fast"] = df["close"].ewm(span=fast_period, adjust=False).mean()
    df["ema_slow"] = df["close"].ewm(span=slow_period, adjust=False).mean()
    df["macd"] = df["ema_fast"] - df["ema_slow"]
    df["macd_signal"] = df["macd"].ewm(span=signal_period, adjust=False).mean()
    return _line_crossings(df, "macd", "macd_signal")


def stochastic(historical_data, k_period=14, d_period=3, lower_threshold=20.0, upper_threshold=80.0):
    df = ensure_ohlc(historical_data.copy())
    lowest = df["low"].rolling(k_period).min()
    highest = df["high"].rolling(k_period).max()
    span = (highest - lowest).replace(0, np.nan)
    df["stoch_k"] = ((df["close"] - lowest) / span) * 100
    df["stoch_d"] = df["stoch_k"].rolling(d_period).mean()
    return _crossings(df, "stoch_k", lower_threshold, upper_threshold)


def williams_r(historical_data, period=14, lower_threshold=-80.0, upper_threshold=-20.0):
    df = ensure_ohlc(historical_data.copy())
    highest = df["high"].rolling(period).max()
    lowest = df["low"].rolling(period).min()
    span = (highest - lowest).replace(0, np.nan)
    df["willr"] = ((highest - df["close"]) / span) * (-100)
    return _crossings(df, "willr", lower_threshold, upper_threshold)


def cci(historical_data, period=20, lower_threshold=-100.0, upper_threshold=100.0):
    df = ensure_ohlc(historical_data.copy())
    typical = (df["high"] + df["low"] + df["close"]) / 3
    mean_tp = typical.rolling(period).mean()
    mean_dev = typical.rolling(period).apply(lambda x: np.mean(np.abs(x - x.mean())), raw=True)
    df["cci"] = (typical - mean_tp) / (0.015 * mean_dev.replace(0, np.nan))
    return _crossings(df, "cci", lower_threshold, upper_threshold)


def atr_breakout(historical_data, period=14):
    df = ensure_ohlc(historical_data.copy())
    high = df["high"].astype(float)
    low = df["low"].astype(float)
    close = df["close"].astype(float)
    prev_close = close.shift(1)
    tr = pd.concat([high - low, (high - prev_close).abs(), (low - prev_close).abs()], axis=1).max(axis=1)
    df["atr"] = tr.rolling(period).mean()
    df["atr_upper"] = prev_close.rolling(period).max() + df["atr"]
    df["signal"] = 0
    df.loc[close > df["atr_upper"], "signal"] = 1
    return df


def obv(historical_data, period=20):
    df = ensure_close_volume(historical_data.copy())
    close = df["close"].astype(float)
    volume = df["volume"].astype(float).clip(lower=0)
    change = close.diff()
    direction = np.where(change > 0, 1, np.where(change < 0, -1, 0))
    df["obv"] = (volume * direction).cumsum()
    df["obv_sma"] = df["obv"].rolling(period).mean()
    return _line_crossings(df, "obv", "obv_sma")


# class name -> pandas version
BY_CLASS = {
    "SMAMomentumStrategy": sma,
    "DualSMAMomentumStrategy": dual_sma,
    "RSIMomentumStrategy": rsi,
    "MACDCrossoverStrategy": macd,
    "StochasticStrategy": stochastic,
    "WilliamsRStrategy": williams_r,
    "CCIStrategy": cci,
    "ATRBreakoutStrategy": atr_breakout,
    "OBVMomentumStrategy": obv,
}
