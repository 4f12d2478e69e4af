"""The technical-analysis indicator set on the kernels, through qorvex._native's
private entry points, against its pandas definitions (bench/peers/demobots.py)
bit for bit, plus the values that pin each definition down."""
import numpy as np
import pandas as pd
import pytest

from bench.peers import demobots as oracle
from qorvex import _native as N
from support.bar_frames import assert_bits_equal


def bars(rng, n):
    """High, low, close and volume of a random walk with flat runs, gaps,
    an infinity now and then, and strided columns half of the time."""
    close = 100 + np.cumsum(rng.standard_normal(n))
    if rng.random() < 0.3:
        close = np.round(close * 4) / 4
    for _ in range(rng.integers(0, 3)):
        a = rng.integers(0, n)
        close[a:a + rng.integers(2, 30)] = close[a]
    high = close + np.abs(rng.standard_normal(n))
    low = close - np.abs(rng.standard_normal(n))
    volume = rng.integers(-50, 5000, n).astype(float)
    for col in (close, high, low, volume):
        for _ in range(rng.integers(0, 3)):
            a = rng.integers(0, n)
            col[a:a + rng.integers(1, 6)] = np.nan
    if rng.random() < 0.15:
        close[rng.integers(0, n)] = np.inf
    if rng.random() < 0.5:
        block = np.zeros((n, 4))
        for i, col in enumerate((high, low, close, volume)):
            block[:, i] = col
        high, low, close, volume = block[:, 0], block[:, 1], block[:, 2], block[:, 3]
    return high, low, close, volume


def cases(seed, count):
    rng = np.random.default_rng(seed)
    for _ in range(count):
        n = int(rng.integers(1, 240))
        yield (int(rng.integers(1, 30)), *bars(rng, n))


def test_moving_average_rsi_and_stochastic_equal_their_definitions():
    for n, high, low, close, _ in cases(31, 120):
        c = pd.Series(close)
        assert_bits_equal(N._ta_sma(close, n), oracle.sma(c, n))
        assert_bits_equal(N._ta_rsi(close, n), oracle.rsi(c, n))
        assert_bits_equal(N._ta_stoch_k(high, low, close, n), oracle.stoch_k(pd.Series(high), pd.Series(low), c, n))


def test_macd_and_bollinger_bands_equal_their_definitions():
    for n, _, _, close, _ in cases(32, 120):
        c = pd.Series(close)
        fast, slow, signal = n, n + 1 + n % 7, 1 + n % 9
        for ours, theirs in zip(N._ta_macd(close, fast, slow, signal), oracle.macd(c, fast, slow, signal)):
            assert_bits_equal(ours, theirs)
        for ours, theirs in zip(N._ta_bollinger(close, n, 2.0), oracle.bollinger(c, n, 2.0)):
            assert_bits_equal(ours, theirs)


def test_average_true_range_and_on_balance_volume_equal_their_definitions():
    for n, high, low, close, volume in cases(33, 120):
        h, lo, c, v = (pd.Series(x) for x in (high, low, close, volume))
        assert_bits_equal(N._ta_atr(high, low, close, n), oracle.atr(h, lo, c, n))
        assert_bits_equal(N._ta_obv(close, volume), oracle.obv(c, v))


def test_definitions_on_small_tables():
    # Wilder's RSI over 2 bars: defined once 2 changes are in; the averages
    # then move half way to each new gain and loss.
    rsi = N._ta_rsi(np.array([10.0, 11.0, 12.0, 11.0, 11.0, 13.0]), 2)
    assert np.isnan(rsi[:2]).all()
    assert rsi[2] == 100.0  # gains only: the loss average is 0
    assert list(rsi[3:]) == [50.0, 50.0, 100 - 100 / (1 + 1.125 / 0.125)]
    # A flat close has neither gain nor loss: the index is undefined.
    assert np.isnan(N._ta_rsi(np.full(20, 5.0), 14)).all()
    # The first true range is high - low; later ones reach to the previous close.
    high, low = np.array([12.0, 11.0, 15.0]), np.array([9.0, 10.0, 14.0])
    assert list(N._ta_atr(high, low, np.array([10.0, 10.5, 14.5]), 1)) == [3.0, 1.0, 4.5]
    # On-balance volume: nothing on the first bar, an unchanged close or an unknown change.
    obv = N._ta_obv(np.array([10.0, 11.0, 11.0, 9.0, np.nan, 10.0]), np.array([5.0, 7.0, 9.0, 2.0, 4.0, 3.0]))
    assert list(obv) == [0.0, 7.0, 7.0, 5.0, 5.0, 5.0]
    obv = N._ta_obv(np.array([10.0, 11.0, 12.0]), np.array([5.0, np.nan, 3.0]))
    assert np.isnan(obv[1]) and list(obv[[0, 2]]) == [0.0, 3.0]
    # Bollinger bands use the population deviation: closes 1, 2, 3 deviate by sqrt(2/3).
    mid, upper, lower = N._ta_bollinger(np.array([1.0, 2.0, 3.0]), 3, 2.0)
    assert mid[2] == 2.0 and upper[2] == 2.0 + 2 * np.sqrt(2 / 3) and lower[2] == 2.0 - 2 * np.sqrt(2 / 3)
    # %K: 100 at the highest high of the window, negative below its lowest low.
    k = N._ta_stoch_k(np.array([10.0, 12.0, 11.0]), np.array([8.0, 9.0, 8.5]), np.array([9.0, 12.0, 8.0]), 2)
    assert np.isnan(k[0]) and list(k[1:]) == [100.0, 100 * (8.0 - 8.5) / (12.0 - 8.5)]
    # MACD warm-up: the line needs `slow` closes, the signal `signal` values of the line.
    line, signal, hist = N._ta_macd(np.arange(1.0, 41.0), 12, 26, 9)
    assert np.isnan(line[:25]).all() and not np.isnan(line[25:]).any()
    assert np.isnan(signal[:33]).all() and not np.isnan(signal[33:]).any()
    assert np.array_equal(hist[33:], line[33:] - signal[33:])


@pytest.mark.parametrize("call", [
    lambda x: N._ta_sma(x, 0),
    lambda x: N._ta_rsi(x, -1),
    lambda x: N._ta_atr(x, x, x, 0),
    lambda x: N._ta_macd(x, 12, 0, 9),
    lambda x: N._ta_bollinger(x, 0, 2.0),
    lambda x: N._ta_stoch_k(x, x, x, 0),
])
def test_windows_below_one_are_refused(call):
    with pytest.raises(ValueError, match="must be 1 or greater"):
        call(np.ones(5))


def test_columns_of_different_lengths_are_refused():
    with pytest.raises(ValueError, match="differ in length"):
        N._ta_obv(np.ones(5), np.ones(4))
