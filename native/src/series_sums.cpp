/*
 * Sums a column, or the products of two columns, into one double. When the data is all int64 the
 * sum is taken in 64-bit integers that wrap around, and converted at the end. Otherwise the values
 * are first copied into one contiguous buffer, with NaN replaced by 0.0, and passed to numpy_sum.
 */
#include "qorvex/native/series_sums.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace qorvex::native::series_sums {

namespace {

using Kind = ColumnView::Kind;

// The wrapping sum of int64 values (the order does not matter).
template <class Value>
double wrapping_total(std::size_t n, Value value) {
  // Unsigned addition wraps by definition, where signed overflow would be undefined.
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < n; ++i) total += static_cast<std::uint64_t>(value(i));
  return static_cast<double>(static_cast<std::int64_t>(total));
}

// NumPy's sum (kernels::numpy_sum) of n values, `value(i)` giving value i
// with a missing one as 0.0.
template <class Value>
double filled_sum(std::size_t n, Value value) {
  // Up to 512 values need no heap allocation.
  double small[512];
  std::vector<double> large;
  double* out = small;
  if (n > std::size(small)) {
    large.resize(n);
    out = large.data();
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = value(i);
  return kernels::numpy_sum(kernels::Strided(out, n));
}

double missing_as_zero(double v) { return std::isnan(v) ? 0.0 : v; }

}  // namespace

double float_of_sum(const ColumnView& x) {
  if (x.kind == Kind::int64) return wrapping_total(x.size, [&](std::size_t i) { return x.int_at(i); });
  return filled_sum(x.size, [&](std::size_t i) { return missing_as_zero(x.float_at(i)); });
}

double product_sum(const ColumnView& a, const ColumnView& b) {
  // Values past the end of the shorter column are ignored.
  const std::size_t n = std::min(a.size, b.size);
  if (a.kind == Kind::int64 && b.kind == Kind::int64) {
    return wrapping_total(n, [&](std::size_t i) {
      return static_cast<std::uint64_t>(a.int_at(i)) * static_cast<std::uint64_t>(b.int_at(i));
    });
  }
  if (a.kind == Kind::float64 && b.kind == Kind::float64) {
    // The test is on the product, so infinity times zero also counts as 0.0.
    return filled_sum(n, [&](std::size_t i) { return missing_as_zero(a.float_at(i) * b.float_at(i)); });
  }
  return filled_sum(n, [&](std::size_t i) { return missing_as_zero(a.as_float(i) * b.as_float(i)); });
}

}  // namespace qorvex::native::series_sums
