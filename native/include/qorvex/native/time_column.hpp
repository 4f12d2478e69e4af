#pragma once
// The `ts` column of a bar table as plain int64 nanoseconds: the wall clock as
// stored (a zone-aware column in its own zone, nothing converted to another
// zone) and the absolute instants, read in place where the column allows, and
// the calendar day of a wall time.
//
//   frames::TimeColumn ts = frames::read_ts(df);
//   for (size_t i = 0; i < ts.size(); ++i) day[i] = frames::day_of(ts.wall[i]);
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <limits>

#include "qorvex/native/datetime.hpp"
#include "qorvex/native/export.hpp"

namespace qorvex::native::frames {
namespace py = pybind11;

// A missing time (NaT), and the day of one.
inline constexpr int64_t kNaT = std::numeric_limits<int64_t>::min();
inline constexpr int64_t kNoDay = std::numeric_limits<int64_t>::min();
inline constexpr int64_t kNanosPerDay = 86'400'000'000'000LL;

// A read-only strided view of a 1-D NumPy array (kept alive by `keep`). The
// values may be read without the GIL while the view is alive.
template <class T>
struct View {
  py::array keep;
  const char* base = nullptr;
  ptrdiff_t stride = 0;
  size_t n = 0;
  T operator[](size_t i) const { return *reinterpret_cast<const T*>(base + static_cast<ptrdiff_t>(i) * stride); }
  size_t size() const { return n; }
};

// `ts` of rows [start, len): wall-clock nanoseconds as stored (no zone
// conversion) and the absolute instants (equal for naive values). NaT rows
// hold kNaT in both.
struct TimeColumn {
  View<int64_t> wall;
  View<int64_t> instant;
  size_t size() const { return wall.n; }
};

// Reads `ts` (rows from `start`). Naive columns are read in place (any
// datetime64 unit, scaled to nanoseconds); aware ones are converted to their
// wall clock by pandas' own conversion, for the rows read only. A missing
// column raises the facility's KeyError; a column that holds no date-times
// raises the facility's own error (its date-time accessor's).
QORVEX_NATIVE_API TimeColumn read_ts(py::handle df, size_t start = 0);

// The calendar day of a wall time (days since 1970-01-01), kNoDay for NaT.
inline int64_t day_of(int64_t wall) { return wall == kNaT ? kNoDay : floor_div(wall, kNanosPerDay); }

}  // namespace qorvex::native::frames
