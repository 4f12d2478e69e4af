#pragma once
// The minute-level replay's helpers: the fill rules of one bar and the volume
// cap (rules.cpp), the data-gap positions of a bar table (gaps.cpp) and the
// naive-UTC timestamps every window bound becomes (timebase.cpp).
#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <vector>

namespace qorvex::trader_core::backtesting {

namespace py = pybind11;

// --- fill rules ----------------------------------------------------------------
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

}  // namespace qorvex::trader_core::backtesting
