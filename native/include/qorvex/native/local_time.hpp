#pragma once
// The host's local wall clock: the naive datetimes that the host's
// datetime.fromtimestamp(t) and datetime.now() give, fold included, read
// through the C library's localtime as the host reads it. The current time
// comes from the native clock (now_us), so a pinned clock pins it too.
#include <pybind11/pybind11.h>

#include <cstdint>

#include "qorvex/native/datetime.hpp"
#include "qorvex/native/export.hpp"

namespace qorvex::native {

// Local wall fields of an instant, with fold 1 for the second of two equal
// wall times (as the host marks it).
struct LocalWall {
  CivilTime fields;
  int fold = 0;
  friend bool operator==(const LocalWall&, const LocalWall&) = default;
};

// datetime.fromtimestamp(seconds): microseconds rounded half to even.
// Throws what the host raises: std::invalid_argument for NaN and for a year
// outside 1..9999, std::overflow_error beyond the platform's time_t.
QORVEX_NATIVE_API LocalWall local_from_timestamp(double seconds);
// The local wall fields of epoch microseconds (datetime.now()'s reading).
QORVEX_NATIVE_API LocalWall local_from_epoch_us(std::int64_t epoch_us);
// datetime.now(): the native clock in local wall time.
QORVEX_NATIVE_API LocalWall local_now();

// A naive datetime of the fields (GIL held).
QORVEX_NATIVE_API pybind11::object naive_datetime_py(const LocalWall& wall);

}  // namespace qorvex::native
