#pragma once
// First-in-first-out tax lots of one symbol: the pure algorithm behind the
// `lots` module. Quantities, prices and fees keep the host's number kinds
// (a whole number stays whole through sums and differences, a real stays
// real), because callers print and compare them.
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace qorvex::trader_core::portfolio::lots {

// A host number of kind int (64-bit) or float, with the host's arithmetic:
// int op int stays int, anything with a float is float; comparisons between
// the kinds are exact.
struct Num {
  bool is_int = false;
  std::int64_t i = 0;
  double d = 0.0;

  static Num of_int(std::int64_t v) { return Num{true, v, 0.0}; }
  static Num of_float(double v) { return Num{false, 0, v}; }
  double as_double() const { return is_int ? static_cast<double>(i) : d; }
};

// Raised where the host would grow an int beyond 64 bits.
struct NumOverflow : std::overflow_error {
  NumOverflow() : std::overflow_error("integer result does not fit in 64 bits") {}
};

inline Num operator+(Num a, Num b) {
  if (a.is_int && b.is_int) {
    std::int64_t r;
    if (__builtin_add_overflow(a.i, b.i, &r)) throw NumOverflow();
    return Num::of_int(r);
  }
  return Num::of_float(a.as_double() + b.as_double());
}
inline Num operator-(Num a, Num b) {
  if (a.is_int && b.is_int) {
    std::int64_t r;
    if (__builtin_sub_overflow(a.i, b.i, &r)) throw NumOverflow();
    return Num::of_int(r);
  }
  return Num::of_float(a.as_double() - b.as_double());
}
inline Num operator*(Num a, Num b) {
  if (a.is_int && b.is_int) {
    std::int64_t r;
    if (__builtin_mul_overflow(a.i, b.i, &r)) throw NumOverflow();
    return Num::of_int(r);
  }
  return Num::of_float(a.as_double() * b.as_double());
}

// Exact three-way comparison of an int with a double: -1, 0, 1, or 2 when
// unordered (NaN).
inline int compare_int_double(std::int64_t a, double b) {
  if (std::isnan(b)) return 2;
  if (b >= 9223372036854775808.0) return -1;
  if (b < -9223372036854775808.0) return 1;
  double t = std::trunc(b);
  auto ti = static_cast<std::int64_t>(t);
  if (a != ti) return a < ti ? -1 : 1;
  double frac = b - t;
  if (frac > 0) return -1;
  if (frac < 0) return 1;
  return 0;
}

// -1, 0, 1, or 2 when unordered.
inline int compare(Num a, Num b) {
  if (a.is_int && b.is_int) return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
  if (a.is_int) return compare_int_double(a.i, b.d);
  if (b.is_int) {
    int c = compare_int_double(b.i, a.d);
    return c == 2 ? 2 : -c;
  }
  if (std::isnan(a.d) || std::isnan(b.d)) return 2;
  return a.d < b.d ? -1 : (a.d > b.d ? 1 : 0);
}
inline bool operator<(Num a, Num b) { return compare(a, b) == -1; }
inline bool operator>(Num a, Num b) { return compare(a, b) == 1; }
inline bool operator<=(Num a, Num b) { int c = compare(a, b); return c == -1 || c == 0; }

// True division: always a float.
inline double true_divide(Num a, Num b) { return a.as_double() / b.as_double(); }

// The tolerance of the over-sell test, the matching stop, the drop test and
// the zero test of the average cost.
inline constexpr double kQtyTolerance = 1e-9;

// The numeric fields of one lot that the algorithm reads.
struct LotFigures {
  Num quantity_remaining;
  Num cost_per_share;
  Num entry_fee_per_share;
};

// The part of one sell that consumed the lot at `lot_index`.
struct Match {
  std::size_t lot_index;
  Num quantity;
  Num realized_pnl;
  Num entry_fee_paid;
};

// What a sell does to the lot list: matches in order, and per lot of the
// input whether it was touched (then `remaining` holds its new remaining
// quantity) and whether it stays in the result.
struct SellPlan {
  std::vector<Match> matches;
  std::vector<bool> touched;
  std::vector<Num> remaining;
  std::vector<bool> keep;
};

// The sell asks for more than the lots hold.
struct InsufficientQuantity {
  Num requested;
  Num available;
};

// Sum of remaining quantities, left to right from the int 0.
inline Num open_quantity(const std::vector<LotFigures>& lots) {
  Num total = Num::of_int(0);
  for (const auto& lot : lots) total = total + lot.quantity_remaining;
  return total;
}

// Average cost per open share; 0.0 when nothing is open.
inline double weighted_avg_cost(const std::vector<LotFigures>& lots) {
  Num total_qty = open_quantity(lots);
  if (total_qty <= Num::of_float(kQtyTolerance)) return 0.0;
  Num total_cost = Num::of_int(0);
  for (const auto& lot : lots) total_cost = total_cost + lot.quantity_remaining * lot.cost_per_share;
  return true_divide(total_cost, total_qty);
}

// A buy quantity must be positive.
inline bool valid_buy_quantity(Num quantity) { return !(quantity <= Num::of_int(0)); }

// Matches a sell of `quantity` at `price` against the lots, oldest first.
// Throws InsufficientQuantity when the lots cannot cover it.
inline SellPlan plan_sell(const std::vector<LotFigures>& lots, Num quantity, Num price) {
  Num total_available = open_quantity(lots);
  if (quantity > total_available + Num::of_float(kQtyTolerance))
    throw InsufficientQuantity{quantity, total_available};

  const Num tolerance = Num::of_float(kQtyTolerance);
  const Num zero = Num::of_int(0);
  SellPlan plan;
  plan.touched.assign(lots.size(), false);
  plan.remaining.resize(lots.size());
  plan.keep.assign(lots.size(), false);
  for (std::size_t k = 0; k < lots.size(); ++k) plan.remaining[k] = lots[k].quantity_remaining;

  Num remaining_to_sell = quantity;
  for (std::size_t k = 0; k < lots.size(); ++k) {
    if (remaining_to_sell <= tolerance) break;
    const LotFigures& lot = lots[k];
    if (lot.quantity_remaining <= zero) continue;
    // The smaller of the two; on a tie the amount still to sell.
    Num consume = lot.quantity_remaining < remaining_to_sell ? lot.quantity_remaining
                                                             : remaining_to_sell;
    plan.matches.push_back(Match{k, consume, (price - lot.cost_per_share) * consume,
                                 lot.entry_fee_per_share * consume});
    plan.touched[k] = true;
    plan.remaining[k] = lot.quantity_remaining - consume;
    remaining_to_sell = remaining_to_sell - consume;
  }
  for (std::size_t k = 0; k < lots.size(); ++k) plan.keep[k] = plan.remaining[k] > tolerance;
  return plan;
}

}  // namespace qorvex::trader_core::portfolio::lots
