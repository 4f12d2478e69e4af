#pragma once
// Date-time columns read as pandas.to_datetime(values, utc=True) reads them,
// as int64 nanoseconds since the epoch in UTC: values without zone are taken
// as UTC, values with an offset are converted, the zone is then dropped.
//
//   std::vector<int64_t> ts = frames::utc_ns_column(df["datetime"]);
//
// The common ISO 8601 texts are read here, one pass over the column:
//   YYYY-MM-DD[(T| )HH:MM[:SS[.f{1,9}]][Z|±HH:MM|±HHMM]]
// (years 1678 to 2261, fields in their ranges). Every other column (other
// texts, date-times, numbers, extension arrays) goes to pandas itself, which
// then also raises its own errors for values that are no date-times.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "qorvex/native/export.hpp"
#include "qorvex/native/time_column.hpp"

namespace qorvex::native::frames {

// The UTC instant of one text in the forms above, as pandas reads it;
// nullopt for any other text (pandas may still read it, differently lenient).
QORVEX_NATIVE_API std::optional<int64_t> iso_utc_ns(std::string_view text) noexcept;

// The values of `column` (a Series) as pandas.to_datetime(column, utc=True)
// gives them with the zone dropped, NaT as kNaT. An object column of such
// texts (None and NaN giving NaT) is read here; any other goes to pandas.
QORVEX_NATIVE_API std::vector<int64_t> utc_ns_column(py::handle column);

}  // namespace qorvex::native::frames
