"""The band-reversal strategies' generate_signals in plain pandas: each rule's
column arithmetic and masks, one pandas operation after another, in the
order the native rules compute them.

The benchmark runs each beside the native class, and the tests use them as
the oracle. Each function takes the bar table and the class's parameters.
"""
from .momentum import ensure_close


def bollinger(historical_data, period=20, std_dev=2.0):
    df = ensure_close(historical_data.copy(), "DataFrame must have 'close' or 'price' column")
    df["ma"] = df["close"].rolling(period).mean()
    df["std"] = df["close"].rolling(period).std()
    df["upper"] = df["ma"] + (std_dev * df["std"])
    df["lower"] = df["ma"] - (std_dev * df["std"])
    df["signal"] = 0
    df.loc[df["close"] <= df["lower"], "signal"] = 1
    df.loc[df["close"] >= df["upper"], "signal"] = -1
    df.loc[df["ma"].isna(), "signal"] = 0
    return df


def vwap(historical_data, lookback=30, threshold_pct=0.8):
    if "close" not in historical_data.columns or "volume" not in historical_data.columns:
        raise ValueError("DataFrame must include 'close' and 'volume'")
    df = historical_data.copy()
    close = df["close"].astype(float)
    volume = df["volume"].astype(float).clip(lower=0)
    price_vol = close * volume
    rolling_vol = volume.rolling(lookback, min_periods=lookback).sum()
    rolling_price_vol = price_vol.rolling(lookback, min_periods=lookback).sum()
    df["vwap"] = rolling_price_vol / rolling_vol
    deviation = ((close - df["vwap"]) / df["vwap"]) * 100
    df["signal"] = 0
    df.loc[deviation <= -threshold_pct, "signal"] = 1
    df.loc[deviation >= threshold_pct, "signal"] = -1
    df.loc[df["vwap"].isna(), "signal"] = 0
    return df


# class name -> pandas version
BY_CLASS = {
    "BollingerBandReversalStrategy": bollinger,
    "VWAPReversionStrategy": vwap,
}
