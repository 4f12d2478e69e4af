#pragma once
// Calendar dates (the host's `datetime.date`): today's date in a zone from
// the native clock, a date's `isoformat()` text, and real `datetime.date`
// values at the boundary.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "qorvex/native/datetime.hpp"
#include "qorvex/native/export.hpp"

namespace qorvex::native {

namespace py = pybind11;

struct CivilDate {
  int year = 1970, month = 1, day = 1;
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// The date of an instant in a zone (see datetime.hpp for zone names; "UTC"
// needs no zone data).
QORVEX_NATIVE_API CivilDate date_of(int64_t epoch_us, std::string_view zone = "UTC");
// Today's date in a zone by the native clock (now_us(), pinned in tests):
// what `datetime.now(tz).date()` gives.
QORVEX_NATIVE_API CivilDate today(std::string_view zone = "UTC");
// date.isoformat(): "YYYY-MM-DD" (four-digit year, zero-padded).
QORVEX_NATIVE_API std::string date_isoformat(const CivilDate& d);
// A `datetime.date` of the date (GIL held); the host's ValueError for fields
// out of range.
QORVEX_NATIVE_API py::object date_to_py(const CivilDate& d);

}  // namespace qorvex::native
