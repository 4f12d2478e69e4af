#pragma once
// Rolling and exponential indicator kernels on strided double arrays.
//
// Every kernel reproduces the arithmetic of the host's data-frame library
// (pandas 1.5) step for step, so that an indicator column computed here equals
// the host's column bit for bit:
//  - rolling sum/mean: compensated (Kahan) add-and-remove sums, a window whose
//    present values are all equal gives that value exactly, and the count of
//    present values is checked against min_periods;
//  - rolling var/std: Welford add/remove with its own compensation and the same
//    equal-values rule (variance 0);
//  - rolling max/min: a monotonic deque;
//  - exponential mean: the weighted recursion with its shortcut for an input
//    equal to the running average;
//  - cumsum: a running total that skips missing values;
//  - diff/shift.
// Rolling and exponential kernels read +-inf as missing, as the host does before
// it runs them. No kernel touches Python: call them with the GIL released.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qorvex/native/export.hpp"

namespace qorvex::native::kernels {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// a * b + c as the host's data-frame library computes it in its compiled
// loops. Its C compiler contracts such a product and sum into one fused
// multiply-add wherever the target's base instruction set has one (64-bit ARM,
// not x86-64), so there the sum is rounded once. This tree is built with
// contraction off; a kernel calls this where the host's loop has such a sum,
// and its results equal the host's on either architecture.
inline double host_mul_add(double a, double b, double c) {
#if defined(__FP_FAST_FMA)
  return std::fma(a, b, c);
#else
  return a * b + c;
#endif
}

// A read-only view of doubles: element i lives at base + i * byte_stride.
// The stride is in bytes, as NumPy gives it; it may be negative or any multiple
// of the element size, so a column of a 2-D block is read in place.
struct Strided {
  const char* base = nullptr;
  std::ptrdiff_t byte_stride = sizeof(double);
  std::size_t size = 0;

  Strided() = default;
  Strided(const double* data, std::size_t n, std::ptrdiff_t stride_bytes = sizeof(double))
      : base(reinterpret_cast<const char*>(data)), byte_stride(stride_bytes), size(n) {}

  double operator[](std::size_t i) const {
    double v;
    std::memcpy(&v, base + static_cast<std::ptrdiff_t>(i) * byte_stride, sizeof v);
    return v;
  }
  // Elements [begin, end) as a view of their own.
  Strided slice(std::size_t begin, std::size_t end) const {
    Strided s;
    s.base = base + static_cast<std::ptrdiff_t>(begin) * byte_stride;
    s.byte_stride = byte_stride;
    s.size = end > begin ? end - begin : 0;
    return s;
  }
};

// The error of a parameter the host's data-frame library refuses; what() is the
// host's own message (the bindings raise it as ValueError).
struct ParameterError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// A trailing window of `size` rows ending at the current row, with the least
// number of present values that gives a result.
struct Window {
  std::int64_t size = 0;
  std::int64_t min_periods = 0;
};

// Checks window and min_periods as the host's rolling() does (min_periods
// defaults to the window) and throws ParameterError with its messages.
QORVEX_NATIVE_API Window rolling_window(std::int64_t window, std::optional<std::int64_t> min_periods = std::nullopt);

// Trailing statistics; out has x.size elements.
QORVEX_NATIVE_API void rolling_sum(Strided x, Window w, double* out);
QORVEX_NATIVE_API void rolling_mean(Strided x, Window w, double* out);
QORVEX_NATIVE_API void rolling_var(Strided x, Window w, double* out, int ddof = 1);
QORVEX_NATIVE_API void rolling_std(Strided x, Window w, double* out, int ddof = 1);
QORVEX_NATIVE_API void rolling_max(Strided x, Window w, double* out);
QORVEX_NATIVE_API void rolling_min(Strided x, Window w, double* out);
// rolling_mean and rolling_std (or rolling_var when `take_sqrt` is false) of the
// same windows in one pass; each output equals its own kernel's.
QORVEX_NATIVE_API void rolling_mean_std(Strided x, Window w, double* mean, double* std, int ddof = 1,
                                        bool take_sqrt = true);

// Number of present (finite) values in each trailing window, or NaN where the
// window holds fewer rows than min_periods: the gate of a windowed function.
QORVEX_NATIVE_API void rolling_finite_count(Strided x, Window w, double* out);

// f(window) for each trailing window whose count of present values reaches
// min_periods, NaN elsewhere; the window handed to f holds +-inf as NaN.
template <class F>
void rolling_apply(Strided x, Window w, F&& f, double* out) {
  const std::size_t n = x.size;
  if (n == 0) return;
  std::vector<double> cleaned;
  Strided values = x;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isinf(x[i])) {
      cleaned.resize(n);
      for (std::size_t j = 0; j < n; ++j) cleaned[j] = std::isinf(x[j]) ? kNaN : x[j];
      values = Strided(cleaned.data(), n);
      break;
    }
  }
  std::vector<double> counts(n);
  rolling_finite_count(x, w, counts.data());
  const double minp = static_cast<double>(w.min_periods);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t end = std::min<std::int64_t>(static_cast<std::int64_t>(i) + 1, static_cast<std::int64_t>(n));
    const std::int64_t start = std::clamp<std::int64_t>(end - w.size, 0, static_cast<std::int64_t>(n));
    out[i] = counts[i] >= minp ? f(values.slice(static_cast<std::size_t>(start), static_cast<std::size_t>(end))) : kNaN;
  }
}

// NumPy's default buffer size: the block of a reduction.
inline constexpr std::size_t kReduceBlock = 8192;

// NumPy's sum of a 1-D array of any length or stride, as np.add.reduce makes
// it: the array in blocks of kReduceBlock elements, each block summed pairwise
// (8 accumulators below 128 elements, halves above), the block sums added in
// turn to 0.0 (so an array of -0.0 sums to +0.0); and the mean (sum / n) as
// np.mean gives it.
QORVEX_NATIVE_API double numpy_sum(Strided x);
QORVEX_NATIVE_API double numpy_mean(Strided x);
// np.mean(np.abs(x - x.mean())): the mean absolute deviation of one window.
QORVEX_NATIVE_API double mean_abs_deviation(Strided x);

// Centre of mass of an exponential average from exactly one of com, span and
// alpha, as the host's ewm() derives it (it runs the recursion with
// alpha = 1 / (1 + com)); throws ParameterError with its messages.
QORVEX_NATIVE_API double ewm_com(std::optional<double> com, std::optional<double> span, std::optional<double> alpha);

struct Ewm {
  double com = 0.0;
  bool adjust = true;
  bool ignore_na = false;
  std::int64_t min_periods = 0;  // values below 1 count as 1
};
QORVEX_NATIVE_API void ewm_mean(Strided x, const Ewm& spec, double* out);

// The recursion of ewm_mean fed one row at a time, so that a rule can run
// several averages in one pass (their chains then overlap in the CPU).
class EwmState {
 public:
  explicit EwmState(const Ewm& spec)
      : old_wt_factor_(1.0 - 1.0 / (1.0 + spec.com)),
        new_wt_(spec.adjust ? 1.0 : 1.0 / (1.0 + spec.com)),
        minp_(spec.min_periods < 1 ? 1 : spec.min_periods),
        adjust_(spec.adjust),
        ignore_na_(spec.ignore_na) {}

  // The average after the next row (+-inf counts as missing).
  double push(double x) {
    const double cur = std::isinf(x) ? kNaN : x;
    const bool is_observation = cur == cur;
    nobs_ += is_observation;
    if (weighted_ == weighted_) {
      if (is_observation || !ignore_na_) {
        old_wt_ *= old_wt_factor_;
        if (is_observation) {
          // An input equal to the average leaves the average as it is (no
          // rounding on a constant run); the weights move on either way.
          if (weighted_ != cur) {
            // The host fuses the first product; the second is rounded alone.
            weighted_ = host_mul_add(old_wt_, weighted_, new_wt_ * cur);
            weighted_ /= (old_wt_ + new_wt_);
          }
          if (adjust_) {
            old_wt_ += new_wt_;
          } else {
            old_wt_ = 1.0;
          }
        }
      }
    } else if (is_observation) {
      weighted_ = cur;
    }
    return nobs_ >= minp_ ? weighted_ : kNaN;
  }

 private:
  double old_wt_factor_;
  double new_wt_;
  double old_wt_ = 1.0;
  double weighted_ = kNaN;
  std::int64_t nobs_ = 0;
  std::int64_t minp_;
  bool adjust_;
  bool ignore_na_;
};

// Running total from row 0 that skips missing values: a missing row stays
// missing and the total carries on past it.
QORVEX_NATIVE_API void cumsum_skipna(Strided x, double* out);
// x[t] - x[t - periods] (missing where t - periods is outside the array).
QORVEX_NATIVE_API void diff(Strided x, std::int64_t periods, double* out);
// x[t - periods] (missing where outside the array).
QORVEX_NATIVE_API void shift(Strided x, std::int64_t periods, double* out);

// The extreme of one row's values skipping missing ones; missing only where
// every value is missing. Of 0.0 and -0.0 the host's max(axis=1) and
// min(axis=1) keep the later one on x86-64; on 64-bit ARM they use the
// instruction set's maximum and minimum, for which -0.0 is below 0.0.
template <bool IsMax>
double extreme_skipna(const double* values, std::size_t count) {
  constexpr double kNone = IsMax ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  bool any = false;
  double acc = 0.0;
  for (std::size_t c = 0; c < count; ++c) {
    double v = values[c];
    if (std::isnan(v)) {
      v = kNone;
    } else {
      any = true;
    }
    if (c == 0) {
      acc = v;
      continue;
    }
#if defined(__aarch64__)
    if (acc == v) {
      acc = std::signbit(acc) == IsMax ? v : acc;
      continue;
    }
#endif
    if constexpr (IsMax) {
      acc = acc > v ? acc : v;
    } else {
      acc = acc < v ? acc : v;
    }
  }
  return any ? acc : kNaN;
}
inline double max_skipna(const double* values, std::size_t count) { return extreme_skipna<true>(values, count); }
inline double min_skipna(const double* values, std::size_t count) { return extreme_skipna<false>(values, count); }

// Row-wise max_skipna of several columns of equal length.
QORVEX_NATIVE_API void rowwise_max_skipna(const std::vector<Strided>& columns, double* out);

}  // namespace qorvex::native::kernels
