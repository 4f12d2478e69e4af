#pragma once
// Exact arithmetic mean, sample variance and sample standard deviation of
// doubles and integers: each result is the exact rational value converted
// once to the nearest double (ties to even, subnormals included), as if the
// sums were taken in rational arithmetic. A series of equal values has a
// deviation of exactly 0, and magnitudes from the smallest subnormal to the
// largest double mix without loss.
//
//   exact::Moments m;
//   m.add_all(returns);            // or m.add(x) one at a time; add_int(i)
//   double mu = m.mean(), sd = m.sample_stdev();
//
// add_all is the fast form (its loop keeps the window in registers); about
// 4 ns a value for Mean and 8 for Moments here.
//
// How: every double is a dyadic rational m * 2^e, so the sum of the values
// and the sum of their squares are held exactly as fixed-point integers over
// the whole double range (a Kulisch accumulator of 32-bit digits in 64-bit
// lanes, added without carrying; carries are settled every 2^30 lane adds
// and when a result is read). In front of the lanes a register window sums
// the values of a few dozen binades (see Window), so adding a double is a
// handful of integer instructions. The results then come from integer
// arithmetic: the mean S / n, the variance (nQ - S^2) / (n(n - 1)), the
// deviation the correctly rounded square root of that exact variance (not
// the root of a rounded variance).
//
// Infinities and NaNs are no error: the mean is then the floating-point sum
// of the non-finite values alone divided by n (+inf, -inf, or NaN when they
// cancel or one is NaN), and the variance and deviation are NaN.
//
// Pure C++; needs no GIL and keeps no shared state.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>

#include "qorvex/native/export.hpp"

namespace qorvex::native::exact {

namespace detail {

using u128 = unsigned __int128;

// A fixed-point integer of `Lanes` 32-bit digits kept in int64 lanes, the
// lowest digit weighing 2^kMinExp. Digits are added without carrying.
template <int Lanes, int MinExp>
struct FixedPoint {
  static constexpr int kLanes = Lanes;
  static constexpr int kMinExp = MinExp;
  // Four spare lanes above the top one take the empty high digits of an add.
  std::array<std::int64_t, Lanes + 4> lane{};

  // Adds (or subtracts, with `negative` set) v * 2^exp for v < 2^128 and
  // exp >= MinExp. The lanes have room above the top digit, so no add is cut
  // short; the sign is applied without a branch (signs of returns are random).
  void add(u128 v, int exp, bool negative) {
    const int offset = exp - MinExp;
    const int idx = offset >> 5;
    const int sh = offset & 31;
    const u128 lo = v << sh;
    const std::uint64_t hi = sh ? static_cast<std::uint64_t>(v >> (128 - sh)) : 0;
    const std::int64_t mask = -static_cast<std::int64_t>(negative);
    std::int64_t* l = lane.data() + idx;
    l[0] += signed_digit(static_cast<std::uint32_t>(lo), mask);
    l[1] += signed_digit(static_cast<std::uint32_t>(lo >> 32), mask);
    l[2] += signed_digit(static_cast<std::uint32_t>(lo >> 64), mask);
    l[3] += signed_digit(static_cast<std::uint32_t>(lo >> 96), mask);
    l[4] += signed_digit(hi, mask);
  }

  // Adds v * 2^exp for v < 2^64 (touches three lanes).
  void add64(std::uint64_t v, int exp, bool negative) {
    const int offset = exp - MinExp;
    const u128 s = static_cast<u128>(v) << (offset & 31);
    const std::int64_t mask = -static_cast<std::int64_t>(negative);
    std::int64_t* l = lane.data() + (offset >> 5);
    l[0] += signed_digit(static_cast<std::uint32_t>(s), mask);
    l[1] += signed_digit(static_cast<std::uint32_t>(s >> 32), mask);
    l[2] += signed_digit(static_cast<std::uint64_t>(s >> 64), mask);
  }

  static std::int64_t signed_digit(std::uint64_t d, std::int64_t mask) {
    return (static_cast<std::int64_t>(d) ^ mask) - mask;
  }

  // Settles the carries: every lane but the last in [0, 2^32).
  void normalize() {
    for (int i = 0; i + 1 < Lanes + 4; ++i) {
      const std::int64_t carry = lane[i] >> 32;  // floor division by 2^32
      lane[i] -= carry * (std::int64_t{1} << 32);
      lane[i + 1] += carry;
    }
  }
};

// Sums of values: bits 2^-1074 (the smallest subnormal) up to beyond 2^1100
// (2^62 values of magnitude below 2^1024, with the sign).
using SumAcc = FixedPoint<68, -1074>;
// Sums of squares: 2^-2148 up to beyond 2^2110.
using SquareAcc = FixedPoint<134, -2148>;

// Lane adds that may pass before the carries must be settled.
inline constexpr std::uint32_t kAddsBeforeCarry = 1u << 30;

using i128 = __int128;

// A double as m * 2^e with the sign apart; false for an infinity or a NaN.
inline bool decompose(double x, std::uint64_t& m, int& e, bool& negative) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const int field = static_cast<int>((bits >> 52) & 0x7FF);
  if (field == 0x7FF) return false;
  m = bits & ((std::uint64_t{1} << 52) - 1);
  e = -1074;
  if (field != 0) {
    m |= std::uint64_t{1} << 52;
    e = field - 1075;
  }
  negative = (bits >> 63) != 0;
  return true;
}

// The register window in front of the lanes. A lane add is a load and a
// store at an address that depends on the value, and consecutive values of a
// series mostly hit the same lanes: the adds would wait on each other through
// memory. So values within kSpan binades above `base` are summed in a 128-bit
// register (their squares in 192 bits) and reach the lanes only when the
// window moves, fills, or a result is read. A value below the window goes to
// the lanes directly; one above it moves the window up.
struct Window {
  static constexpr unsigned kSpan = 32;
  static constexpr std::uint32_t kMaxAdds = 1u << 20;
  static constexpr int kClosed = 1 << 20;  // no exponent is at or above it
  int base = kClosed;
  std::uint32_t adds = 0;
  i128 sum = 0;
  u128 squares_lo = 0;
  std::uint64_t squares_hi = 0;
};

struct NoSquares {};

// The accumulator of Mean (Squares false) and Moments (Squares true).
template <bool Squares>
class QORVEX_NATIVE_API Accumulator {
 public:
  void add(double x) {
    ++count_;
    std::uint64_t m;
    int e;
    bool negative;
    if (!decompose(x, m, e, negative)) return add_special(x);
    if (m == 0) return;
    if (!window_add(window_, m, e, negative)) window_ = spill(window_, m, e, negative);
  }

  void add_all(std::span<const double> xs) {
    // The window stays in registers for the loop (a member could be
    // reached through the lanes' stores).
    Window w = window_;
    for (double x : xs) {
      std::uint64_t m;
      int e;
      bool negative;
      if (!decompose(x, m, e, negative)) {
        add_special(x);
        continue;
      }
      if (m == 0) continue;
      if (!window_add(w, m, e, negative)) w = spill(w, m, e, negative);
    }
    count_ += xs.size();
    window_ = w;
  }

  // An integer, exactly.
  void add_int(std::int64_t v);
  // An integer of any size below 2^1024 in magnitude, given as its magnitude
  // in 64-bit limbs, least significant first. Throws std::overflow_error
  // ("int too large to convert to float") for a larger one.
  void add_integer(bool negative, std::span<const std::uint64_t> magnitude);

  std::uint64_t count() const { return count_; }
  // False once an infinity or a NaN was added.
  bool finite() const { return !has_special_; }
  // The exact mean rounded once; NaN for an empty series.
  double mean() const;

 protected:
  static bool window_add(Window& w, std::uint64_t m, int e, bool negative) {
    const auto sh = static_cast<unsigned>(e - w.base);
    if (sh > Window::kSpan || w.adds >= Window::kMaxAdds) return false;
    // m << sh (sh <= 32) in two 64-bit halves, negated without a branch.
    const std::uint64_t mask = -static_cast<std::uint64_t>(negative);
    const std::uint64_t lo = m << sh, hi = (m >> 1) >> (63 - sh);
    const u128 v = (static_cast<u128>(hi) << 64) | lo;
    const u128 wide_mask = (static_cast<u128>(mask) << 64) | mask;
    w.sum += static_cast<i128>((v ^ wide_mask) - wide_mask);
    if constexpr (Squares) {
      // m^2 < 2^106 shifted by 2 sh <= 64: 170 bits over 128 + 64.
      const u128 p = static_cast<u128>(m) * m;
      const unsigned s2 = 2 * sh;
      const u128 plo = p << s2;
      const std::uint64_t phi = static_cast<std::uint64_t>((p >> 1) >> (127 - s2));
      w.squares_lo += plo;
      w.squares_hi += phi + (w.squares_lo < plo);
    }
    ++w.adds;
    return true;
  }
  // A value the window cannot take: to the lanes, or into a moved window.
  Window spill(Window w, std::uint64_t m, int e, bool negative);
  void add_special(double x) {
    special_ = has_special_ ? special_ + x : x;
    has_special_ = true;
  }
  void tick();
  // The lanes with the window's contents added and the carries settled.
  SumAcc settled_sum() const;
  SquareAcc settled_squares() const;

  SumAcc sum_{};
  [[no_unique_address]] std::conditional_t<Squares, SquareAcc, NoSquares> squares_{};
  Window window_{};
  std::uint64_t count_ = 0;
  std::uint32_t pending_ = 0;
  bool has_special_ = false;
  double special_ = 0.0;
};

extern template class Accumulator<false>;
extern template class Accumulator<true>;

}  // namespace detail

// The exact sum of a series and its count: the arithmetic mean.
class QORVEX_NATIVE_API Mean : public detail::Accumulator<false> {};

// The exact sum and sum of squares of a series: mean, sample variance and
// sample standard deviation (divisor n - 1).
class QORVEX_NATIVE_API Moments : public detail::Accumulator<true> {
 public:
  // The exact sample variance rounded once (+inf beyond the double range);
  // NaN for fewer than two values or a non-finite one.
  double sample_variance() const;
  // The correctly rounded square root of the exact sample variance (+inf
  // beyond the double range); NaN for fewer than two values or a non-finite
  // one.
  double sample_stdev() const;
};

// One-call forms over a span.
QORVEX_NATIVE_API double mean_of(std::span<const double> xs);
QORVEX_NATIVE_API double sample_stdev_of(std::span<const double> xs);

}  // namespace qorvex::native::exact
