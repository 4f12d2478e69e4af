/*
 * Gives native tests reference answers computed by Python's own datetime and zoneinfo. The first
 * lookup runs the Python source into one shared dict, and later lookups fetch functions from it by
 * name, so an interpreter must be running before that first call. Instants and offsets cross as
 * whole microseconds, and a separate shared generator supplies repeatable random numbers.
 */
#pragma once
// The host's datetime/zoneinfo as the oracle of the native date and time
// helpers: a few batch functions run in the embedded interpreter.
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <random>

namespace datetime_oracle {

namespace py = pybind11;

inline py::dict& functions() {
  // The dict is on the heap and not deleted, so static destruction does not drop Python references
  // after the interpreter has ended.
  static py::dict* g = [] {
    auto* d = new py::dict();  // kept for the whole run
    py::exec(R"PY(
from datetime import datetime, date, timedelta, timezone
from zoneinfo import ZoneInfo
EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)
US = timedelta(microseconds=1)

def to_local(key, epochs):
    z = ZoneInfo(key)
    out = []
    for e in epochs:
        d = (EPOCH + timedelta(microseconds=e)).astimezone(z)
        out.append((d.year, d.month, d.day, d.hour, d.minute, d.second, d.microsecond,
                    d.weekday(), d.fold, d.utcoffset() // US))
    return out

def to_epoch(key, fields):
    z = ZoneInfo(key)
    return [(datetime(*f[:7], tzinfo=z, fold=f[7]) - EPOCH) // US for f in fields]

def utcoffset_local(key, fields):
    z = ZoneInfo(key)
    return [datetime(*f[:7], tzinfo=z, fold=f[7]).utcoffset() // US for f in fields]

def transition_days(key, y0, y1):
    # ordinal day counts (since 1970-01-01) of the days before each change of offset
    z = ZoneInfo(key)
    one = timedelta(days=1)
    d, end = date(y0, 1, 1), date(y1, 1, 1)
    prev, out = None, []
    base = date(1970, 1, 1).toordinal()
    while d < end:
        off = datetime(d.year, d.month, d.day, 12, tzinfo=z).utcoffset()
        if prev is not None and off != prev:
            out.append((d - one).toordinal() - base)
        prev = off
        d += one
    return out
)PY",
             *d);
    return d;
  }();
  return *g;
}

inline py::object fn(const char* name) { return functions()[name]; }

inline std::mt19937_64& rng() {
  // The fixed seed repeats the same sequence in every run, but callers share one generator, so a
  // test's values depend on the draws made before it.
  static std::mt19937_64 r(20240101);
  return r;
}

}  // namespace datetime_oracle
