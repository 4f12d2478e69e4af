"""Bar tables for the strategy tests: random walks with flat runs, gaps,
extra columns and the frame layouts callers hand in, and the bit-for-bit
comparisons of result tables and float columns."""
import numpy as np
import pandas as pd

VARIANTS = ["plain", "gaps", "ticks", "integers", "labels", "price", "strided"]


def random_frame(rng, n, variant, step=1.0, volume=(-20, 1000), open_spread=0.0):
    """A bar table of a random walk with gaps, flat runs and extra columns.

    `step` scales the walk, `volume` bounds the volumes, and `open_spread`
    (relative to the close) moves the open away from the previous close.
    """
    close = 100 + np.cumsum(rng.standard_normal(n)) * step
    if variant == "ticks":
        close = np.round(close * 20) / 20
    high = close + np.abs(rng.standard_normal(n)) * step
    low = close - np.abs(rng.standard_normal(n)) * step
    volume = rng.integers(volume[0], volume[1], n).astype(float)
    for a in rng.integers(0, n, 2) if n else ():
        b = a + rng.integers(3, 25)
        close[a:b] = close[a]
        high[a:b] = close[a]
        low[a:b] = close[a]
    if variant in ("gaps", "ticks", "price"):
        for col in (close, high, low, volume):
            for a in rng.integers(0, max(n, 1), 2):
                col[a:a + rng.integers(1, 4)] = np.nan
    open_ = close + 0.1
    if open_spread:
        open_ = close * (1 + rng.standard_normal(n) * open_spread)
    frame = {"ts": pd.date_range("2024-01-02 09:30", periods=n, freq="min"), "open": open_,
             "high": high, "low": low, "close": close, "volume": volume, "note": ["x"] * n}
    if variant == "integers":
        for col in ("high", "low", "close"):
            frame[col] = np.round(frame[col]).astype(np.int64)
        frame["volume"] = frame["volume"].astype(np.int64)
    df = pd.DataFrame(frame, index=pd.Index([f"r{i}" for i in range(n)]) if variant == "labels" else None)
    if variant == "labels":
        df = df.iloc[::-1].iloc[::-1]
    if variant == "price":
        df = df.rename(columns={"close": "price"}).drop(columns=["high", "low"])
    if variant == "strided":
        block = df[["open", "high", "low", "close", "volume"]].to_numpy()
        df = pd.DataFrame(block, columns=["open", "high", "low", "close", "volume"], index=pd.RangeIndex(5, 5 + n))
    return df


def assert_same_table(ours, theirs):
    pd.testing.assert_frame_equal(ours, theirs, check_exact=True)
    assert list(ours.columns) == list(theirs.columns)
    assert ours["signal"].dtype == np.int64
    for col in ours.columns:
        if ours[col].dtype == np.float64:
            a, b = ours[col].to_numpy(), theirs[col].to_numpy()
            present = ~np.isnan(b)
            assert np.array_equal(a[present].view(np.int64), b[present].view(np.int64)), col


def assert_bits_equal(ours, ref):
    """Two float columns hold the same doubles, bit for bit, and NaN in the same places."""
    ours = np.asarray(ours, dtype=np.float64)
    ref = np.asarray(ref, dtype=np.float64)
    assert ours.shape == ref.shape
    nan = np.isnan(ref)
    assert np.array_equal(np.isnan(ours), nan)
    assert np.array_equal(ours[~nan].view(np.int64), ref[~nan].view(np.int64))
