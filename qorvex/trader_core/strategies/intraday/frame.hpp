#pragma once
// What the four session-anchored strategies share: plain views of a bar
// table's columns, calendar days and minutes of the day of `ts` as stored,
// the per-bar window, and the time-of-day parser of their parameters.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../signals.hpp"
#include "qorvex/native/datetime.hpp"
#include "qorvex/native/frames.hpp"
#include "qorvex/native/time_column.hpp"

namespace qorvex::trader_core::strategies::intraday {

namespace py = pybind11;

using strategies::Decision;
using strategies::decision_text;

constexpr int64_t kNsPerMinute = 60'000'000'000LL;
constexpr int64_t kNsPerDay = 86'400'000'000'000LL;
// The per-bar forms look at no more than the last rows of this many.
constexpr size_t kWindowRows = 1000;

// The `ts` reader and the calendar day of a wall time (time_column.hpp).
using native::frames::day_of;
using native::frames::kNaT;
using native::frames::kNoDay;
using native::frames::read_ts;
using native::frames::TimeColumn;
using native::frames::View;

// A price column as 64-bit floats (read in place when stored so, else
// converted as astype(float64) does). A missing column raises the facility's
// KeyError.
struct PriceColumn {
  native::frames::Column column;
  double operator[](size_t i) const { return column.view[i]; }
};
inline PriceColumn read_float(py::handle df, const char* name) { return {native::frames::float64_column(df, name)}; }
inline bool has_column(py::handle df, const char* name) { return native::frames::has_column(df, name); }

using native::floor_div;
// Nanoseconds since midnight of a wall time.
inline int64_t time_of_day_ns(int64_t wall) { return wall - floor_div(wall, kNsPerDay) * kNsPerDay; }
// hour * 60 + minute (seconds ignored).
inline int64_t minute_of_day(int64_t wall) { return time_of_day_ns(wall) / kNsPerMinute; }

// The per-bar window of a table: `ts` of its last kWindowRows rows, from
// row `start`; nullopt for a table without rows.
struct RecentRows {
  size_t start = 0;
  TimeColumn ts;
};
std::optional<RecentRows> per_bar_window(py::handle df);

// The per-bar window and today's rows within it: positions (from the
// window's start) of the rows whose calendar date is the last row's, in
// table order; none when the last row has no date. nullopt for a table
// without rows.
struct RecentDay {
  size_t start = 0;
  TimeColumn ts;
  std::vector<size_t> today;
};
std::optional<RecentDay> per_bar_day(py::handle df);

// The days of a whole table: for each calendar date in ascending order, its
// rows in table order (NaT rows belong to no day).
struct Days {
  std::vector<int64_t> day;                 // ascending
  std::vector<size_t> begin;                // into `rows`, one more than `day`
  std::vector<size_t> rows;                 // row positions, grouped by day
};
Days group_days(const View<int64_t>& wall);

// hour * 60 + minute of a time-of-day parameter (read by the date-time
// layer's time_fromisoformat_310_py, as the classes read their texts).
inline int64_t minute_of_day(const native::IsoTime& t) { return static_cast<int64_t>(t.hour) * 60 + t.minute; }
// Nanoseconds since midnight of a `datetime.time`.
int64_t time_ns(py::handle time);

// New columns for native::frames::copy_with_columns.
native::frames::ColumnBlock int64_column(const char* name, const std::vector<int64_t>& values);
native::frames::ColumnBlock float_column(const char* name, const std::vector<double>& values);

}  // namespace qorvex::trader_core::strategies::intraday
