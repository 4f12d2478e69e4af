/*
 * Converts instants to the host's local wall time, with Python's fold flag for repeated hours, and
 * builds naive datetime objects from the result. Float timestamps, epoch microseconds and the
 * current time are split into whole seconds and microseconds and meet in one routine, which keeps
 * the last converted second per thread.
 */
#include "qorvex/native/local_time.hpp"

#include <datetime.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>

namespace qorvex::native {

namespace py = pybind11;

namespace {

constexpr std::int64_t kFoldProbeSeconds = 24 * 3600;

// localtime_r fields of a time_t, as local seconds counted as if UTC.
bool local_fields(std::int64_t t, std::tm& tm) {
  // The round trip through time_t detects a value that a narrower time_t cannot hold.
  if (t != static_cast<std::int64_t>(static_cast<std::time_t>(t))) return false;
  std::time_t tt = static_cast<std::time_t>(t);
  errno = 0;
  return ::localtime_r(&tt, &tm) != nullptr;
}

std::int64_t local_seconds(const std::tm& tm) {
  // A leap second reported as 60 counts as 59, matching the clamp on the fields in wall_of.
  return days_from_civil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) * 86400 + tm.tm_hour * 3600 +
         tm.tm_min * 60 + std::min(59, tm.tm_sec);
}

[[noreturn]] void out_of_range() { throw std::overflow_error("timestamp out of range for platform time_t"); }

// The host's datetime_from_timet_and_us for local time: the fields, and the
// fold found by probing a day earlier.
LocalWall wall_of(std::int64_t t, int us) {
  // Readings within one second share their fields: the loop asks for the
  // time once per tick.
  thread_local std::int64_t cached_second = std::numeric_limits<std::int64_t>::min();
  // Being thread_local, the cache needs no lock. It is stored with microsecond 0, and a hit fills
  // in the caller's value on a copy.
  thread_local LocalWall cached;
  if (t == cached_second) {
    LocalWall w = cached;
    w.fields.microsecond = us;
    return w;
  }
  std::tm tm{};
  if (!local_fields(t, tm)) out_of_range();
  int year = tm.tm_year + 1900;
  if (year < 1 || year > 9999) throw std::invalid_argument("year " + std::to_string(year) + " is out of range");
  LocalWall w;
  w.fields = CivilTime{year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, std::min(59, tm.tm_sec), 0};
  std::int64_t result = local_seconds(tm);
  std::tm probe_tm{};
  if (!local_fields(t - kFoldProbeSeconds, probe_tm)) out_of_range();
  // Take a clock that went from UTC+2 to UTC+1 less than an hour before t. The probe gives -3600
  // here, and the reading at t - 3600 equals result, so t is the second pass and fold is 1.
  std::int64_t transition = result - local_seconds(probe_tm) - kFoldProbeSeconds;
  if (transition < 0) {
    if (!local_fields(t + transition, probe_tm)) out_of_range();
    if (local_seconds(probe_tm) == result) w.fold = 1;
  }
  // Stored after the last check that can throw, so a failed conversion leaves the previous entry
  // intact.
  cached_second = t;
  cached = w;
  w.fields.microsecond = us;
  return w;
}

}  // namespace

LocalWall local_from_timestamp(double seconds) {
  if (std::isnan(seconds)) throw std::invalid_argument("Invalid value NaN (not a number)");
  const std::optional<TimestampParts> parts = timestamp_parts(seconds);
  if (!parts) out_of_range();  // beyond a 64-bit time_t
  return wall_of(parts->seconds, parts->microsecond);
}

LocalWall local_from_epoch_us(std::int64_t epoch_us) {
  // Flooring keeps the microseconds non-negative before the epoch: -1 becomes second -1 and
  // microsecond 999999.
  return wall_of(floor_div(epoch_us, kMicrosPerSecond), static_cast<int>(floor_mod(epoch_us, kMicrosPerSecond)));
}

LocalWall local_now() { return local_from_epoch_us(now_us()); }

py::object naive_datetime_py(const LocalWall& w) {
  // The datetime C API pointer is static to this source file, so it is imported on first use here.
  // The caller must hold the GIL.
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
  }
  const CivilTime& f = w.fields;
  PyObject* dt = PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(f.year, f.month, f.day, f.hour, f.minute, f.second,
                                                                f.microsecond, Py_None, w.fold,
                                                                PyDateTimeAPI->DateTimeType);
  if (!dt) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(dt);
}

}  // namespace qorvex::native
