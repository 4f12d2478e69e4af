#pragma once
// Sums of frame columns as the host's Series.sum() gives them (skipna, no
// minimum count), for the two plain dtypes a frame of numbers holds: float64
// and int64. The float64 sum is NumPy's np.add.reduce (kernels::numpy_sum) of
// the values with the missing ones (NaN) taken as 0.0. An int64 sum wraps
// around as NumPy's does.
//
//   ColumnView volume = ColumnView::float64(view);
//   double total = float_of_sum(volume);            // float(s.sum())
//   double notional = product_sum(price, volume);   // float((a * b).sum())
//
// Pure C++: no Python object, no GIL needed.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qorvex/native/export.hpp"
#include "qorvex/native/kernels.hpp"

namespace qorvex::native::series_sums {

// One column read in place: float64 or int64 values at any stride.
struct ColumnView {
  enum class Kind { float64, int64 };
  Kind kind = Kind::float64;
  const char* base = nullptr;
  std::ptrdiff_t byte_stride = 8;
  std::size_t size = 0;

  static ColumnView float64(kernels::Strided s) { return {Kind::float64, s.base, s.byte_stride, s.size}; }
  static ColumnView int64(const void* data, std::size_t n, std::ptrdiff_t stride_bytes) {
    return {Kind::int64, static_cast<const char*>(data), stride_bytes, n};
  }

  double float_at(std::size_t i) const {
    double v;
    std::memcpy(&v, base + static_cast<std::ptrdiff_t>(i) * byte_stride, sizeof v);
    return v;
  }
  std::int64_t int_at(std::size_t i) const {
    std::int64_t v;
    std::memcpy(&v, base + static_cast<std::ptrdiff_t>(i) * byte_stride, sizeof v);
    return v;
  }
  // float() of the element, as the host converts it.
  double as_float(std::size_t i) const {
    return kind == Kind::float64 ? float_at(i) : static_cast<double>(int_at(i));
  }
};

// float(series.sum()).
QORVEX_NATIVE_API double float_of_sum(const ColumnView& x);

// float((a * b).sum()) of two columns of the same length: the products in
// the dtype pandas gives them (int64 when both are int64, wrapping; float64
// otherwise, an int64 value converted first), then summed as above.
QORVEX_NATIVE_API double product_sum(const ColumnView& a, const ColumnView& b);

}  // namespace qorvex::native::series_sums
