// Exact mean, variance and deviation: reading the fixed-point sums back as
// integers and rounding the exact results once.
#include "qorvex/native/exact_stats.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <vector>

namespace qorvex::native::exact {

namespace {

using detail::u128;

// A non-negative integer in 64-bit limbs, least significant first, with no
// leading zero limb; `exp` scales it (the value is d * 2^exp) where a sum is
// read back, and is left to the caller by the integer operations.
struct Natural {
  std::vector<std::uint64_t> d;
  int exp = 0;

  void trim() {
    while (!d.empty() && d.back() == 0) d.pop_back();
  }
  bool zero() const { return d.empty(); }
  int bits() const {
    if (d.empty()) return 0;
    return static_cast<int>(64 * (d.size() - 1)) + (64 - std::countl_zero(d.back()));
  }
};

// The settled lanes of a fixed-point sum as a sign and a magnitude, without
// its zero low limbs (a series of returns leaves most of the range below its
// values empty).
template <class Acc>
Natural magnitude_of(Acc acc, bool& negative) {
  acc.normalize();
  negative = acc.lane.back() < 0;
  if (negative) {
    for (auto& l : acc.lane) l = -l;
    acc.normalize();
  }
  Natural n;
  n.d.resize((acc.lane.size() + 1) / 2);
  for (std::size_t i = 0; i < acc.lane.size(); ++i) {
    const auto digit = static_cast<std::uint64_t>(acc.lane[i]);
    n.d[i / 2] |= (i % 2) ? digit << 32 : digit;
  }
  n.trim();
  std::size_t low = 0;
  while (low < n.d.size() && n.d[low] == 0) ++low;
  n.d.erase(n.d.begin(), n.d.begin() + static_cast<std::ptrdiff_t>(low));
  n.exp = Acc::kMinExp + 64 * static_cast<int>(low);
  return n;
}

Natural times_small(const Natural& a, std::uint64_t k) {
  Natural r;
  r.d.resize(a.d.size() + 1);
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < a.d.size(); ++i) {
    const u128 p = static_cast<u128>(a.d[i]) * k + carry;
    r.d[i] = static_cast<std::uint64_t>(p);
    carry = static_cast<std::uint64_t>(p >> 64);
  }
  r.d[a.d.size()] = carry;
  r.trim();
  return r;
}

Natural square(const Natural& a) {
  Natural r;
  r.d.assign(2 * a.d.size() + 1, 0);
  for (std::size_t i = 0; i < a.d.size(); ++i) {
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < a.d.size(); ++j) {
      const u128 p = static_cast<u128>(a.d[i]) * a.d[j] + r.d[i + j] + carry;
      r.d[i + j] = static_cast<std::uint64_t>(p);
      carry = static_cast<std::uint64_t>(p >> 64);
    }
    for (std::size_t k = i + a.d.size(); carry; ++k) {
      const u128 s = static_cast<u128>(r.d[k]) + carry;
      r.d[k] = static_cast<std::uint64_t>(s);
      carry = static_cast<std::uint64_t>(s >> 64);
    }
  }
  r.trim();
  return r;
}

// a - b for a >= b.
Natural minus(const Natural& a, const Natural& b) {
  Natural r = a;
  std::uint64_t borrow = 0;
  for (std::size_t i = 0; i < r.d.size(); ++i) {
    const std::uint64_t bi = i < b.d.size() ? b.d[i] : 0;
    const u128 sub = static_cast<u128>(bi) + borrow;
    borrow = static_cast<u128>(r.d[i]) < sub;
    r.d[i] = static_cast<std::uint64_t>(static_cast<u128>(r.d[i]) - sub);
  }
  r.trim();
  return r;
}

// a * 2^s for s >= 0, or floor(a / 2^-s) for s < 0 with `inexact` set when
// bits are dropped.
Natural shifted(const Natural& a, int s, bool& inexact) {
  Natural r;
  if (a.zero()) return r;
  if (s >= 0) {
    const std::size_t limbs = static_cast<std::size_t>(s) / 64;
    const int bits = s % 64;
    r.d.assign(a.d.size() + limbs + 1, 0);
    for (std::size_t i = 0; i < a.d.size(); ++i) {
      r.d[i + limbs] |= a.d[i] << bits;
      if (bits) r.d[i + limbs + 1] |= a.d[i] >> (64 - bits);
    }
  } else {
    const std::size_t limbs = static_cast<std::size_t>(-s) / 64;
    const int bits = (-s) % 64;
    for (std::size_t i = 0; i < std::min(limbs, a.d.size()); ++i) inexact |= a.d[i] != 0;
    if (limbs >= a.d.size()) return r;
    if (bits) inexact |= (a.d[limbs] & ((std::uint64_t{1} << bits) - 1)) != 0;
    r.d.assign(a.d.size() - limbs, 0);
    for (std::size_t i = limbs; i < a.d.size(); ++i) {
      r.d[i - limbs] = a.d[i] >> bits;
      if (bits && i + 1 < a.d.size()) r.d[i - limbs] |= a.d[i + 1] << (64 - bits);
    }
  }
  r.trim();
  return r;
}

// a = floor(a / k); `inexact` set when there was a remainder.
void divide(Natural& a, std::uint64_t k, bool& inexact) {
  u128 rem = 0;
  for (std::size_t i = a.d.size(); i-- > 0;) {
    const u128 cur = (rem << 64) | a.d[i];
    a.d[i] = static_cast<std::uint64_t>(cur / k);
    rem = cur % k;
  }
  inexact |= rem != 0;
  a.trim();
}

u128 low128(const Natural& a);

// floor(a * 2^shift / (d1 d2 ...)) for a quotient below 2^128; `inexact`
// set when anything was dropped.
u128 quotient(const Natural& a, int shift, std::initializer_list<std::uint64_t> divisors, bool& inexact) {
  Natural q = shifted(a, shift, inexact);
  for (std::uint64_t d : divisors) divide(q, d, inexact);
  return low128(q);
}

u128 low128(const Natural& a) {
  u128 v = 0;
  if (!a.d.empty()) v = a.d[0];
  if (a.d.size() > 1) v |= static_cast<u128>(a.d[1]) << 64;
  return v;
}

int bits128(u128 v) {
  const auto hi = static_cast<std::uint64_t>(v >> 64);
  if (hi) return 128 - std::countl_zero(hi);
  return 64 - std::countl_zero(static_cast<std::uint64_t>(v));
}

int bits64(std::uint64_t v) { return 64 - std::countl_zero(v); }

// The double nearest to (q + f) * 2^e, where 0 <= f < 1 and f > 0 exactly
// when `inexact`; q holds at least 55 bits unless it is exact. Ties go to
// the even neighbour; the result may be subnormal, zero or infinite.
double round_scaled(u128 q, bool inexact, int e) {
  if (q == 0) return 0.0;
  const int top = bits128(q) - 1;
  const int lsb = std::max(top + e - 52, -1074);
  const int shift = lsb - e;
  if (shift <= 0) return std::ldexp(static_cast<double>(static_cast<std::uint64_t>(q)), e);
  // q < 2^60 here, so a shift of 128 leaves less than half the last place.
  if (shift >= 128) return 0.0;
  u128 r = q >> shift;
  const u128 rem = q - (r << shift);
  const u128 half = static_cast<u128>(1) << (shift - 1);
  if (rem > half || (rem == half && (inexact || (r & 1)))) ++r;
  return std::ldexp(static_cast<double>(static_cast<std::uint64_t>(r)), lsb);
}

// floor(sqrt(m)) for m < 2^120.
std::uint64_t isqrt(u128 m) {
  if (m == 0) return 0;
  auto r = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(m)));
  if (r == 0) r = 1;
  r = static_cast<std::uint64_t>((static_cast<u128>(r) + m / r) / 2);
  while (static_cast<u128>(r) * r > m) --r;
  while (static_cast<u128>(r + 1) * (r + 1) <= m) ++r;
  return r;
}

// n * Q - S^2 (exact, never negative), with its scale in `exp` (even).
Natural spread_numerator(const detail::SumAcc& sum, const detail::SquareAcc& squares, std::uint64_t n) {
  bool negative;
  Natural s = magnitude_of(sum, negative);
  Natural q = magnitude_of(squares, negative);
  Natural nq = times_small(q, n);
  Natural s2 = square(s);
  nq.exp = q.exp;
  s2.exp = 2 * s.exp;
  if (s2.zero()) return nq;
  // Both on the finer of the two scales (a difference of whole limbs).
  bool unused = false;
  const int exp = std::min(nq.exp, s2.exp);
  Natural a = shifted(nq, nq.exp - exp, unused), b = shifted(s2, s2.exp - exp, unused);
  Natural r = minus(a, b);
  r.exp = exp;
  return r;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The magnitude limbs of an integer below 2^1024, or overflow_error.
void check_integer(std::span<const std::uint64_t> magnitude, std::size_t& limbs) {
  limbs = magnitude.size();
  while (limbs && magnitude[limbs - 1] == 0) --limbs;
  if (limbs > 16) throw std::overflow_error("int too large to convert to float");
}

}  // namespace

namespace detail {

template <bool Squares>
void Accumulator<Squares>::tick() {
  if (++pending_ < kAddsBeforeCarry) return;
  sum_.normalize();
  if constexpr (Squares) squares_.normalize();
  pending_ = 0;
}

// The window's sums into the lanes.
template <bool Squares>
void flush(const Window& w, SumAcc& sum, std::conditional_t<Squares, SquareAcc, NoSquares>& squares) {
  if (w.base == Window::kClosed) return;
  const bool negative = w.sum < 0;
  sum.add(negative ? -static_cast<u128>(w.sum) : static_cast<u128>(w.sum), w.base, negative);
  if constexpr (Squares) {
    squares.add(w.squares_lo, 2 * w.base, false);
    squares.add(w.squares_hi, 2 * w.base + 128, false);
  }
}

template <bool Squares>
Window Accumulator<Squares>::spill(Window w, std::uint64_t m, int e, bool negative) {
  if (w.base != Window::kClosed && e < w.base) {
    // Below the window: straight to the lanes.
    sum_.add64(m, e, negative);
    if constexpr (Squares) squares_.add(static_cast<u128>(m) * m, 2 * e, false);
    tick();
    return w;
  }
  // Above it (or closed, or full): the window moves to leave 24 binades
  // below the value and 8 above it.
  flush<Squares>(w, sum_, squares_);
  tick();
  Window moved;
  moved.base = std::max(e - static_cast<int>(Window::kSpan - 8), SumAcc::kMinExp);
  window_add(moved, m, e, negative);
  return moved;
}

template <bool Squares>
SumAcc Accumulator<Squares>::settled_sum() const {
  SumAcc s = sum_;
  std::conditional_t<Squares, SquareAcc, NoSquares> unused{};
  flush<Squares>(window_, s, unused);
  return s;
}

template <bool Squares>
SquareAcc Accumulator<Squares>::settled_squares() const {
  SquareAcc q{};
  if constexpr (Squares) {
    q = squares_;
    SumAcc unused{};
    flush<Squares>(window_, unused, q);
  }
  return q;
}

template <bool Squares>
void Accumulator<Squares>::add_int(std::int64_t v) {
  ++count_;
  if (v == 0) return;
  const bool negative = v < 0;
  const std::uint64_t mag = negative ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  sum_.add64(mag, 0, negative);
  if constexpr (Squares) squares_.add(static_cast<u128>(mag) * mag, 0, false);
  tick();
}

template <bool Squares>
void Accumulator<Squares>::add_integer(bool negative, std::span<const std::uint64_t> magnitude) {
  std::size_t limbs;
  check_integer(magnitude, limbs);
  ++count_;
  for (std::size_t i = 0; i < limbs; ++i) {
    sum_.add(magnitude[i], static_cast<int>(64 * i), negative);
    tick();
    if constexpr (Squares) {
      for (std::size_t j = 0; j < limbs; ++j) {
        squares_.add(static_cast<u128>(magnitude[i]) * magnitude[j], static_cast<int>(64 * (i + j)), false);
        tick();
      }
    }
  }
}

template <bool Squares>
double Accumulator<Squares>::mean() const {
  if (count_ == 0) return kNaN;
  if (has_special_) return special_ / static_cast<double>(count_);
  bool negative;
  Natural s = magnitude_of(settled_sum(), negative);
  if (s.zero()) return 0.0;
  // q = floor(|S| * 2^k / n) with 56 to 58 bits.
  const int k = 57 + bits64(count_) - s.bits();
  bool inexact = false;
  const u128 q = quotient(s, k, {count_}, inexact);
  const double m = round_scaled(q, inexact, s.exp - k);
  return negative ? -m : m;
}

template class Accumulator<false>;
template class Accumulator<true>;

}  // namespace detail

double Moments::sample_variance() const {
  if (count_ < 2 || has_special_) return kNaN;
  Natural num = spread_numerator(settled_sum(), settled_squares(), count_);
  if (num.zero()) return 0.0;
  const std::uint64_t n = count_, n1 = count_ - 1;
  const int k = 57 + bits64(n) + bits64(n1) - num.bits();
  bool inexact = false;
  const u128 q = quotient(num, k, {n, n1}, inexact);
  return round_scaled(q, inexact, num.exp - k);
}

double Moments::sample_stdev() const {
  if (count_ < 2 || has_special_) return kNaN;
  Natural num = spread_numerator(settled_sum(), settled_squares(), count_);
  if (num.zero()) return 0.0;
  const std::uint64_t n = count_, n1 = count_ - 1;
  // M = floor(num * 4^j / (n (n - 1))) with 110 to 115 bits; its integer
  // root then has at least 55.
  const int want = 111 + bits64(n) + bits64(n1) - num.bits();
  const int j = want >= 0 ? (want + 1) / 2 : -((-want) / 2);
  bool inexact = false;
  const u128 m = quotient(num, 2 * j, {n, n1}, inexact);
  const std::uint64_t r = isqrt(m);
  inexact |= static_cast<u128>(r) * r != m;
  // sqrt(num / (n (n - 1)) * 2^exp) = sqrt(M + f) * 2^(exp / 2 - j).
  return round_scaled(r, inexact, num.exp / 2 - j);
}

double mean_of(std::span<const double> xs) {
  Mean m;
  m.add_all(xs);
  return m.mean();
}

double sample_stdev_of(std::span<const double> xs) {
  Moments m;
  m.add_all(xs);
  return m.sample_stdev();
}

}  // namespace qorvex::native::exact
