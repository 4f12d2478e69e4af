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
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < n; ++i) total += static_cast<std::uint64_t>(value(i));
  return static_cast<double>(static_cast<std::int64_t>(total));
}

// The reduction of values made block by block: `fill(begin, count, out)`
// writes `count` values from row `begin` with the missing ones as 0.0.
template <class Fill>
double blockwise(std::size_t n, Fill fill) {
  double buffer[kReduceBlock < 512 ? kReduceBlock : 512];
  std::vector<double> large;
  double* out = buffer;
  const std::size_t block = std::min(n, kReduceBlock);
  if (block > std::size(buffer)) {
    large.resize(block);
    out = large.data();
  }
  double total = 0.0;
  for (std::size_t begin = 0; begin < n; begin += kReduceBlock) {
    const std::size_t count = std::min(kReduceBlock, n - begin);
    fill(begin, count, out);
    total += kernels::numpy_sum(kernels::Strided(out, count));
  }
  return total;
}

double missing_as_zero(double v) { return std::isnan(v) ? 0.0 : v; }

}  // namespace

double float_of_sum(const ColumnView& x) {
  if (x.kind == Kind::int64) return wrapping_total(x.size, [&](std::size_t i) { return x.int_at(i); });
  return blockwise(x.size, [&](std::size_t begin, std::size_t count, double* out) {
    for (std::size_t i = 0; i < count; ++i) out[i] = missing_as_zero(x.float_at(begin + i));
  });
}

double product_sum(const ColumnView& a, const ColumnView& b) {
  const std::size_t n = std::min(a.size, b.size);
  if (a.kind == Kind::int64 && b.kind == Kind::int64) {
    return wrapping_total(n, [&](std::size_t i) {
      return static_cast<std::uint64_t>(a.int_at(i)) * static_cast<std::uint64_t>(b.int_at(i));
    });
  }
  if (a.kind == Kind::float64 && b.kind == Kind::float64) {
    return blockwise(n, [&](std::size_t begin, std::size_t count, double* out) {
      for (std::size_t i = 0; i < count; ++i) out[i] = missing_as_zero(a.float_at(begin + i) * b.float_at(begin + i));
    });
  }
  return blockwise(n, [&](std::size_t begin, std::size_t count, double* out) {
    for (std::size_t i = 0; i < count; ++i) out[i] = missing_as_zero(a.as_float(begin + i) * b.as_float(begin + i));
  });
}

}  // namespace qorvex::native::series_sums
