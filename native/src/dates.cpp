/*
 * Turns an instant in epoch microseconds into a calendar date in a named zone, then into ISO text
 * or a Python date.
 */
#include "qorvex/native/dates.hpp"

#include <Python.h>
#include <datetime.h>

#include <cstdio>

#include "qorvex/native/errors.hpp"

namespace qorvex::native {

CivilDate date_of(int64_t epoch_us, std::string_view zone) {
  const LocalTime t = zone == "UTC" ? us_to_civil(epoch_us) : time_zone(zone).to_local(epoch_us);
  return CivilDate{t.year, t.month, t.day};
}

CivilDate today(std::string_view zone) { return date_of(now_us(), zone); }

std::string date_isoformat(const CivilDate& d) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return std::string(buf, static_cast<std::size_t>(n));
}

py::object date_to_py(const CivilDate& d) {
  // PyDateTimeAPI is static to each source file, so an import done elsewhere does not fill it
  // here.
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
  }
  return steal(PyDate_FromDate(d.year, d.month, d.day));
}

}  // namespace qorvex::native
