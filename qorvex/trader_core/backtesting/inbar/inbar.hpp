#pragma once
// The minute-level replay's helpers: the fill rules of one bar and the volume
// cap (rules.cpp), the data-gap positions of a bar table (gaps.cpp) and the
// naive-UTC timestamps every window bound becomes (timebase.cpp).
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "qorvex/native/host_compare.hpp"

namespace qorvex::trader_core::backtesting {

namespace py = pybind11;

// --- fill rules ----------------------------------------------------------------
// Each rule is written once over an ordering `O` of its values: HostOrdering
// compares host values as the host does (the module's functions), PlainOrdering
// compares doubles (the replay's walk over minute arrays). A rule says where
// the order fills: not at all, at the bar's open, or at the order's level.

enum class FillAt { none, open, level };

struct HostOrdering {
  static bool le(py::handle a, py::handle b) { return native::host_compare(a, native::HostOrder::le, b); }
  static bool ge(py::handle a, py::handle b) { return native::host_compare(a, native::HostOrder::ge, b); }
  static bool lt(py::handle a, py::handle b) { return native::host_compare(a, native::HostOrder::lt, b); }
  static bool gt(py::handle a, py::handle b) { return native::host_compare(a, native::HostOrder::gt, b); }
};

struct PlainOrdering {
  static bool le(double a, double b) { return a <= b; }
  static bool ge(double a, double b) { return a >= b; }
  static bool lt(double a, double b) { return a < b; }
  static bool gt(double a, double b) { return a > b; }
};

template <class O, class V>
FillAt limit_buy_at(const V& open, const V& low, const V& limit) {
  if (!O::le(low, limit)) return FillAt::none;
  return O::lt(limit, open) ? FillAt::level : FillAt::open;
}
template <class O, class V>
FillAt limit_sell_at(const V& open, const V& high, const V& limit) {
  if (!O::ge(high, limit)) return FillAt::none;
  return O::gt(limit, open) ? FillAt::level : FillAt::open;
}
template <class O, class V>
FillAt stop_market_sell_at(const V& open, const V& low, const V& trigger) {
  if (!O::le(low, trigger)) return FillAt::none;
  return O::lt(trigger, open) ? FillAt::level : FillAt::open;
}

// The volume cap of the common call (an int64 quantity, a float volume with
// NaN for a missing one, a float rate); nullopt when the product is NaN,
// infinite or beyond int64, where the host's int() decides.
inline std::optional<long long> plain_volume_cap(long long remaining, double volume, double rate) {
  // The bounds of int64 as doubles: -2**63 is one, 2**63 the first beyond.
  constexpr double kInt64Low = -9223372036854775808.0;
  constexpr double kInt64End = 9223372036854775808.0;
  if (std::isnan(volume) || volume <= 0) return remaining;
  const double product = volume * rate;
  if (!(product >= kInt64Low && product < kInt64End)) return std::nullopt;
  const long long cap = static_cast<long long>(product);  // truncation toward zero, as int()
  if (cap < remaining) return cap > 0 ? cap : 0;
  return remaining > 0 ? remaining : 0;
}

// Prices are host values compared as the host compares them; a fill price is
// one of the objects passed in, none when the order does not fill in the bar.

using Fill = std::optional<py::handle>;

// A buy limit fills once the low touches it, at the lower of limit and open.
Fill limit_buy_fill(py::handle open, py::handle low, py::handle limit);
// A sell limit fills once the high touches it, at the higher of limit and open.
Fill limit_sell_fill(py::handle open, py::handle high, py::handle limit);
// A sell stop fills once the low touches the trigger, at the lower of trigger
// and open (a gap down fills at the open).
Fill stop_market_sell_fill(py::handle open, py::handle low, py::handle trigger);
// A sell stop-limit fills at its limit only, when the stop could trigger and
// the bar did not open below the limit.
Fill stop_limit_sell_fill(py::handle open, py::handle low, py::handle trigger, py::handle limit);
// The mirror image for buy stop-limits: at its limit only, when the high
// reaches the trigger and the bar did not open above the limit.
Fill stop_limit_buy_fill(py::handle open, py::handle high, py::handle trigger, py::handle limit);

// The quantity one bar may fill: `remaining` unchanged when caps are off or the
// volume is missing (None, pandas' missing values) or not positive; otherwise
// max(0, min(remaining, int(volume * rate))), each step with the host's
// operations, so a NaN or infinite product raises int()'s error.
py::object apply_volume_cap(py::handle remaining, py::handle volume, bool use_caps, py::handle rate);

// --- data-gap positions --------------------------------------------------------

enum class GapSide {
  after,   // the first row after a day change that crosses a gap start
  before,  // the last row before it
};

// Positions (ascending, at most one per day change) of the rows on `side` of
// every day change of `ts` (in row order, dates in the column's own zone) in
// which a gap start lies: earlier date < start <= later date, the ranges
// tested in order, each unpacked as (start, end) when first tested.
std::vector<size_t> gap_positions(py::handle df, py::handle gap_ranges, GapSide side);

// --- time base -----------------------------------------------------------------

// pandas.Timestamp of `value` (a Timestamp as it is), unchanged when naive,
// otherwise converted to UTC with the zone dropped.
py::object to_naive_utc(py::handle value);

// The date of a day number as the host holds it: a `datetime.date`, or
// pandas.NaT for native::frames::kNoDay.
py::object date_or_nat(int64_t day);

}  // namespace qorvex::trader_core::backtesting
