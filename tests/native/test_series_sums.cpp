// Column sums against the host's pandas as the oracle: float(s.sum()) and
// float((a * b).sum()) must equal pandas' bit for bit.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "qorvex/native/series_sums.hpp"

namespace py = pybind11;
namespace ss = qorvex::native::series_sums;

namespace {

// Frames of two columns `a` and `b` of many lengths (around the reduction's
// block size too) and kinds: float64 with NaN, infinities and signed zeros,
// int64 (overflowing products included), each read from a frame built from
// columns (contiguous) or from a 2-D array (strided).
const char* kMakeFrames = R"(
import numpy as np
import pandas as pd
def column(rng, n, kind):
    if kind == "int":
        return rng.integers(-10**6, 10**6, n, dtype=np.int64)
    if kind == "bigint":
        return rng.integers(-2**62, 2**62, n, dtype=np.int64)
    x = rng.standard_normal(n) * 10.0 ** rng.integers(-6, 9, n)
    for _ in range(rng.integers(0, 4)):
        if n:
            x[rng.integers(0, n)] = rng.choice([np.nan, np.inf, -np.inf, -0.0, 0.0])
    if n and rng.random() < 0.2:
        x[:] = np.nan
    if n and rng.random() < 0.1:
        x[:] = -0.0
    return x
def make_frames(seed, count):
    rng = np.random.default_rng(seed)
    lengths = [0, 1, 7, 8, 9, 127, 128, 129, 375, 8191, 8192, 8193, 16385, 20000]
    out = []
    for k in range(count):
        n = lengths[k % len(lengths)] if k < 2 * len(lengths) else int(rng.integers(0, 3000))
        kinds = [rng.choice(["float", "float", "int", "bigint"]) for _ in range(2)]
        a, b = column(rng, n, kinds[0]), column(rng, n, kinds[1])
        if kinds[0] == kinds[1] == "float" and rng.random() < 0.5:
            m = np.zeros((n, 3)); m[:, 0] = a; m[:, 2] = b
            df = pd.DataFrame(m, columns=["a", "x", "b"])
        else:
            df = pd.DataFrame({"a": a, "b": b})
        out.append((df, float(df["a"].sum()), float(df["b"].sum()), float((df["a"] * df["b"]).sum())))
    return out
)";

py::object make_frames(int seed, int count) {
  py::dict ns;
  ns["__builtins__"] = py::module_::import("builtins");
  py::exec(kMakeFrames, ns);
  return ns["make_frames"](seed, count);
}

ss::ColumnView view_of(const py::object& df, const char* name) {
  py::array a = df.attr("_mgr").attr("iget_values")(df.attr("columns").attr("get_loc")(name));
  const std::size_t n = static_cast<std::size_t>(a.shape(0));
  if (a.dtype().kind() == 'i') return ss::ColumnView::int64(a.data(), n, a.strides(0));
  qorvex::native::kernels::Strided s;
  s.base = static_cast<const char*>(a.data());
  s.byte_stride = a.strides(0);
  s.size = n;
  return ss::ColumnView::float64(s);
}

bool same_bits(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

TEST(SeriesSums, SumsAndProductSumsEqualPandasBitForBit) {
  int checked = 0;
  for (py::handle item : make_frames(11, 120)) {
    py::tuple t = item.cast<py::tuple>();
    py::object df = t[0];
    const ss::ColumnView a = view_of(df, "a"), b = view_of(df, "b");
    const std::string shown = "n=" + std::to_string(a.size) + " strided=" + std::to_string(a.byte_stride != 8);
    EXPECT_TRUE(same_bits(ss::float_of_sum(a), t[1].cast<double>())) << "a " << shown;
    EXPECT_TRUE(same_bits(ss::float_of_sum(b), t[2].cast<double>())) << "b " << shown;
    EXPECT_TRUE(same_bits(ss::product_sum(a, b), t[3].cast<double>())) << "a*b " << shown;
    ++checked;
  }
  EXPECT_EQ(checked, 120);
}

TEST(SeriesSums, BeyondOneBlockTheColumnSumIsTheKernelsSum) {
  // Beyond one block of NumPy's reduction the sum is not one pairwise sum of
  // the whole array (the values below make the two differ); the column sum is
  // the kernel's blockwise one, which pandas gives.
  py::dict ns;
  ns["__builtins__"] = py::module_::import("builtins");
  py::exec(R"(
import numpy as np
import pandas as pd
x = np.random.default_rng(3).standard_normal(20000)
total = float(pd.Series(x).sum())
)",
           ns);
  py::array_t<double> x = ns["x"].cast<py::array_t<double>>();
  qorvex::native::kernels::Strided s(x.data(), static_cast<std::size_t>(x.size()));
  const double kernel = qorvex::native::kernels::numpy_sum(s);
  const double ours = ss::float_of_sum(ss::ColumnView::float64(s));
  EXPECT_TRUE(same_bits(ours, ns["total"].cast<double>()));
  EXPECT_TRUE(same_bits(kernel, ours));
}

TEST(SeriesSums, MissingValuesCountAsZeroAndSignedZerosSumToZero) {
  const double nan = std::nan("");
  const double values[] = {nan, -0.0, -0.0, nan, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0};
  const auto all = ss::ColumnView::float64(qorvex::native::kernels::Strided(values, 10));
  EXPECT_TRUE(same_bits(ss::float_of_sum(all), 0.0));  // pandas gives +0.0
  const auto none = ss::ColumnView::float64(qorvex::native::kernels::Strided(values, 0));
  EXPECT_TRUE(same_bits(ss::float_of_sum(none), 0.0));
  const std::int64_t ints[] = {INT64_MAX, 1};
  const auto wrapped = ss::ColumnView::int64(ints, 2, 8);
  EXPECT_EQ(ss::float_of_sum(wrapped), static_cast<double>(INT64_MIN));
}

}  // namespace
