"""The shared indicator kernels and frame helpers, through qorvex._native's
private entry points, against pandas as the oracle (bit for bit)."""
import numpy as np
import pandas as pd
import pytest

from qorvex import _native as N
from support.bar_frames import assert_bits_equal


def _walk(rng, n):
    x = np.cumsum(rng.standard_normal(n))
    kind = rng.integers(0, 5)
    if kind == 0:
        x = x * 10.0 ** rng.integers(-8, 12)
    elif kind == 1:
        x = np.round(x * 4) / 4 + 100
    elif kind == 2:
        x = x + 1e9
    for _ in range(rng.integers(0, 4)):
        a = rng.integers(0, n)
        x[a:a + rng.integers(1, 40)] = x[a]
    for _ in range(rng.integers(0, 4)):
        a = rng.integers(0, n)
        x[a:a + rng.integers(1, 30)] = np.nan
    if rng.random() < 0.3:
        x[rng.integers(0, n, 2)] = np.inf
    return x


def _cases(seed, count):
    rng = np.random.default_rng(seed)
    for _ in range(count):
        n = int(rng.integers(1, 250))
        x = _walk(rng, n)
        if rng.random() < 0.5:  # a strided column, as a frame from a 2-D array holds it
            block = np.zeros((n, 4))
            block[:, 2] = x
            x = block[:, 2]
        w = int(rng.integers(1, 35))
        mp = None if rng.random() < 0.6 else int(rng.integers(0, w + 1))
        yield x, w, mp


ROLLING = [
    ("sum", N._rolling_sum, lambda r: r.sum()),
    ("mean", N._rolling_mean, lambda r: r.mean()),
    ("max", N._rolling_max, lambda r: r.max()),
    ("min", N._rolling_min, lambda r: r.min()),
    ("var", N._rolling_var, lambda r: r.var()),
    ("std", N._rolling_std, lambda r: r.std()),
]


@pytest.mark.parametrize("name,ours,theirs", ROLLING, ids=[r[0] for r in ROLLING])
def test_rolling_statistics_equal_pandas(name, ours, theirs):
    for x, w, mp in _cases(21, 150):
        assert_bits_equal(ours(x, w, mp), theirs(pd.Series(x).rolling(w, min_periods=mp)))


def test_window_function_mean_deviation_equals_rolling_apply():
    mad = lambda v: np.mean(np.abs(v - v.mean()))  # noqa: E731
    for x, w, mp in _cases(22, 60):
        ref = pd.Series(x).rolling(w, min_periods=mp).apply(mad, raw=True)
        assert_bits_equal(N._rolling_mean_abs_dev(x, w, mp), ref)


@pytest.mark.parametrize("adjust", [False, True])
@pytest.mark.parametrize("ignore_na", [False, True])
def test_exponential_mean_equals_pandas(adjust, ignore_na):
    for i, (x, w, mp) in enumerate(_cases(23, 80)):
        s = pd.Series(x)
        for kw in ({"span": float(w)}, {"alpha": 1.0 / w}, {"com": w * 0.5}):
            ref = s.ewm(adjust=adjust, ignore_na=ignore_na, min_periods=i % 4, **kw).mean()
            assert_bits_equal(N._ewm_mean(x, adjust=adjust, ignore_na=ignore_na, min_periods=i % 4, **kw), ref)


def test_running_total_difference_shift_and_row_max_equal_pandas():
    rng = np.random.default_rng(24)
    for x, _, _ in _cases(24, 60):
        s = pd.Series(x)
        assert_bits_equal(N._cumsum(x), s.cumsum())
        for p in (1, 2, -1):
            assert_bits_equal(N._diff(x, p), s.diff(p))
            assert_bits_equal(N._shift(x, p), s.shift(p))
        y, z = _walk(rng, len(x)), _walk(rng, len(x))
        assert_bits_equal(N._rowwise_max(x, y, z), pd.concat([s, pd.Series(y), pd.Series(z)], axis=1).max(axis=1))


def test_equal_values_in_a_window_give_that_value_exactly():
    x = np.array([0.3, 0.1, 0.1, 0.1, 0.7])
    assert N._rolling_mean(x, 3)[3] == 0.1
    assert N._rolling_var(x, 3)[3] == 0.0
    assert (0.1 + 0.1 + 0.1) / 3 != 0.1


def test_exponential_mean_follows_the_recursion_and_its_gaps():
    # Not adjusted, alpha 0.5: a missing input keeps the average and widens
    # the old weight for the next present input.
    got = N._ewm_mean(np.array([10.0, np.nan, 14.0, 14.0]), alpha=0.5, adjust=False)
    w = 0.25
    assert got[1] == 10.0
    assert got[2] == (w * 10.0 + 0.5 * 14.0) / (w + 0.5)
    assert_bits_equal(got, pd.Series([10.0, np.nan, 14.0, 14.0]).ewm(alpha=0.5, adjust=False).mean())


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: N._rolling_mean(np.ones(3), -1), "window must be an integer 0 or greater"),
        (lambda: N._rolling_mean(np.ones(3), 2, 3), "min_periods 3 must be <= window 2"),
        (lambda: N._ewm_mean(np.ones(3), span=0.5), "span must satisfy: span >= 1"),
        (lambda: N._ewm_mean(np.ones(3), alpha=0.0), "alpha must satisfy: 0 < alpha <= 1"),
    ],
)
def test_parameter_errors_are_the_hosts(call, message):
    with pytest.raises(ValueError) as ours:
        call()
    assert str(ours.value) == message


def test_kernels_take_float64_arrays_only():
    with pytest.raises(TypeError):
        N._rolling_mean(np.arange(5), 2)


# ---- frame helpers ----------------------------------------------------------------

def _frame_from_block(n=6):
    block = np.arange(n * 3, dtype=np.float64).reshape(n, 3)
    return pd.DataFrame(block, columns=["open", "close", "volume"], index=pd.RangeIndex(10, 10 + n)), block


def test_float64_column_is_read_in_place_with_its_stride():
    df, block = _frame_from_block()
    values, stride = N._frame_float64_column(df, "close")
    assert np.shares_memory(values, block) or np.shares_memory(values, df._mgr.blocks[0].values)
    assert stride != 8  # a row of the 2-D block, not a contiguous copy
    assert np.array_equal(values, df["close"].to_numpy())


@pytest.mark.parametrize(
    "column,expected",
    [
        (pd.Series([1, 2, 3], dtype="int64"), [1.0, 2.0, 3.0]),
        (pd.Series([True, False, True]), [1.0, 0.0, 1.0]),
        (pd.Series([1.5, None, 2.0], dtype="Float64"), [1.5, np.nan, 2.0]),
        (pd.Series(["1.5", "2", "3"], dtype=object), [1.5, 2.0, 3.0]),
    ],
)
def test_float64_column_converts_other_numbers(column, expected):
    values, _ = N._frame_float64_column(pd.DataFrame({"x": column}), "x")
    assert values.dtype == np.float64
    np.testing.assert_array_equal(values, expected)


def test_float64_column_errors():
    with pytest.raises(ValueError, match="could not convert string to float"):
        N._frame_float64_column(pd.DataFrame({"x": ["a", "b"]}), "x")
    with pytest.raises(KeyError):
        N._frame_float64_column(pd.DataFrame({"x": [1.0]}), "y")


def _setitem_oracle(df, names, values):
    out = df.copy()
    for name, row in zip(names, values):
        out[name] = row
    return out


@pytest.mark.parametrize(
    "names",
    [["ma", "signal2"], ["close", "ma"], ["ma"]],
    ids=["new labels", "replaces in place", "one"],
)
def test_copy_with_columns_equals_copy_and_setitem(names):
    df, _ = _frame_from_block()
    df["ts"] = pd.date_range("2024-01-01", periods=len(df), freq="min")
    df.attrs["source"] = "test"
    before = df.copy()
    values = np.random.default_rng(0).random((len(names), len(df)))
    got = N._frame_with_float_columns(df, names, values)
    expected = _setitem_oracle(df, names, values)
    pd.testing.assert_frame_equal(got, expected)
    assert got.attrs == {"source": "test"}
    pd.testing.assert_frame_equal(df, before)
    got.iloc[0, 0] = -1.0  # the result owns its data
    assert df.iloc[0, 0] == before.iloc[0, 0]


def test_copy_with_columns_keeps_unusual_column_labels():
    df = pd.DataFrame(np.ones((3, 2)), columns=pd.Index([0, 1]))
    got = N._frame_with_float_columns(df, ["ma"], np.zeros((1, 3)))
    pd.testing.assert_frame_equal(got, _setitem_oracle(df, ["ma"], np.zeros((1, 3))))
    named = pd.DataFrame({"a": [1.0, 2.0]})
    named.columns.name = "fields"
    got = N._frame_with_float_columns(named, ["b"], np.zeros((1, 2)))
    assert got.columns.name == "fields"
    assert list(got.columns) == ["a", "b"]
