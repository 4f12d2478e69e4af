// The `ts` reader of bar tables and host ordering comparisons, against the host.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qorvex/native/host_compare.hpp"
#include "qorvex/native/time_column.hpp"

namespace qn = qorvex::native;
namespace frames = qorvex::native::frames;
namespace py = pybind11;

namespace {

py::dict host_globals() {
  py::dict g;
  // The oracle gives nanoseconds since 1970 twice: tz_localize(None) drops the zone but keeps the
  // clock reading. For 09:30 UTC in Karachi the wall value reads 14:30 and is five hours larger
  // than the instant. A missing time is the smallest int64 in both lists.
  py::exec(R"PY(
import datetime, decimal
import numpy as np
import pandas as pd

TIMES = ["2026-03-08 23:59:59.999999", "1969-12-31 23:30", None, "2026-06-19 09:30", "2026-06-19 19:15",
         "1900-01-01 00:00:01"]

def naive():
    return pd.DataFrame({"ts": pd.to_datetime(TIMES), "close": range(len(TIMES))})

def aware(zone):
    return pd.DataFrame({"ts": pd.to_datetime(TIMES).tz_localize("UTC").tz_convert(zone)})

def wall_and_instant(df, start):
    ts = df["ts"].iloc[start:]
    wall = ts.dt.tz_localize(None) if ts.dt.tz is not None else ts
    nat = np.iinfo("int64").min
    return ([nat if pd.isna(v) else v.value for v in wall], [nat if pd.isna(v) else v.value for v in ts])
)PY",
           g);
  return g;
}

std::vector<int64_t> values_of(const frames::View<int64_t>& v) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < v.size(); ++i) out.push_back(v[i]);
  return out;
}

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (py::error_already_set& e) {
    return std::string(py::str(e.type().attr("__name__"))) + ": " + std::string(py::str(e.value()));
  }
  return "";
}

}  // namespace

TEST(TimeColumn, WallClockInTheColumnsOwnZoneAndInstants) {
  py::dict g = host_globals();
  // New York is four hours behind UTC in the 2026 rows and five in the 1969 row, so the offset has
  // to be found row by row, not once for the column.
  const std::vector<std::string> tables = {"naive()", "aware('UTC')", "aware('Asia/Karachi')",
                                           "aware('America/New_York')"};
  for (const std::string& table : tables) {
    py::object df = py::eval(table, g);
    // Start 2 begins on the missing time, 5 leaves one row, and 6 is one past the last row, which
    // gives an empty column and no error.
    for (size_t start : {0, 2, 5, 6}) {
      frames::TimeColumn ts = frames::read_ts(df, start);
      py::tuple want = g["wall_and_instant"](df, start);
      EXPECT_EQ(values_of(ts.wall), want[0].cast<std::vector<int64_t>>()) << table << " from " << start;
      EXPECT_EQ(values_of(ts.instant), want[1].cast<std::vector<int64_t>>()) << table << " from " << start;
      EXPECT_EQ(ts.size(), 6 - start);
    }
  }
}

TEST(TimeColumn, DayOfAWallTimeIsItsCalendarDate) {
  py::dict g = host_globals();
  py::object df = py::eval("aware('Asia/Karachi')", g);
  frames::TimeColumn ts = frames::read_ts(df);
  // Days are counted from 1970-01-01. 19:15 UTC on 19 June is 00:15 on the 20th in Karachi, so the
  // wall time decides the day. The 1900 row is negative and must round down; rounding toward zero
  // would put it one day late.
  py::list dates = py::eval("[None if pd.isna(d) else (d - datetime.date(1970, 1, 1)).days"
                            " for d in aware('Asia/Karachi')['ts'].dt.date]",
                            g);
  for (size_t i = 0; i < ts.size(); ++i) {
    // A missing time has a day value of its own; dividing its smallest int64 like a real time
    // would give a date that looks genuine.
    const int64_t want = dates[i].is_none() ? frames::kNoDay : dates[i].cast<int64_t>();
    EXPECT_EQ(frames::day_of(ts.wall[i]), want) << i;
  }
}

TEST(TimeColumn, TablesWithoutDateTimesRaiseTheFacilitysErrors) {
  py::dict g = host_globals();
  py::object text = py::eval("pd.DataFrame({'ts': ['2026-06-19 09:30']})", g);
  py::object numbers = py::eval("pd.DataFrame({'ts': [1.5]})", g);
  py::object missing = py::eval("pd.DataFrame({'close': [1.5]})", g);
  // Text that reads like a date is not parsed: the type of the column decides, and the error is
  // the one pandas gives for .dt.
  EXPECT_EQ(error_of([&] { frames::read_ts(text); }),
            "AttributeError: Can only use .dt accessor with datetimelike values");
  EXPECT_EQ(error_of([&] { frames::read_ts(numbers); }),
            "AttributeError: Can only use .dt accessor with datetimelike values");
  // The quotes belong to the message, as str() of a KeyError is the repr of its key.
  EXPECT_EQ(error_of([&] { frames::read_ts(missing); }), "KeyError: 'ts'");
}

// Every pair against `a op b` evaluated by the host in a condition.
TEST(HostCompare, EqualsTheHostsOrderingOfEveryKind) {
  py::dict g = host_globals();
  // The numbers sit where a conversion would go wrong: 2**53 + 1 turned into a double equals
  // 2**53, 2**63 is one past int64, and 10**400 is beyond every finite double, yet the host orders
  // it against floats without an error. NaN makes all four comparisons false.
  py::list values = py::eval(
      "[0, 1, -1, 0.0, -0.0, 0.5, 1.0, float('nan'), float('inf'), -float('inf'), 2**53, 2**53 + 1,"
      " float(2**53), -(2**53) - 1, 2**63, -(2**63), 2**64 + 0.0, 10**400, True, np.float64(0.5), np.int64(2**53 + 1),"
      " decimal.Decimal('0.5'), None, 'a', datetime.date(2026, 6, 19)]",
      g);
  // bool() turns a NumPy result into a plain truth value, as a condition would.
  py::exec(R"PY(
import operator
OPS = {"<": operator.lt, "<=": operator.le, ">": operator.gt, ">=": operator.ge}

def host(a, op, b):
    try:
        return ("", bool(OPS[op](a, b)))
    except Exception as exc:
        return (type(exc).__name__ + ": " + str(exc), False)
)PY",
           g);
  const std::vector<std::pair<qn::HostOrder, const char*>> ops = {
      {qn::HostOrder::lt, "<"}, {qn::HostOrder::le, "<="}, {qn::HostOrder::gt, ">"}, {qn::HostOrder::ge, ">="}};
  for (py::handle a : values) {
    // Each pair is met in both orders, because the text of a TypeError names the left operand's
    // type first.
    for (py::handle b : values) {
      for (auto [op, text] : ops) {
        py::tuple want = g["host"](a, text, b);
        std::string error;
        bool got = false;
        try {
          got = qn::host_compare(a, op, b);
        } catch (py::error_already_set& e) {
          error = std::string(py::str(e.type().attr("__name__"))) + ": " + std::string(py::str(e.value()));
        }
        const std::string where = std::string(py::repr(a)) + " " + text + " " + std::string(py::repr(b));
        EXPECT_EQ(error, want[0].cast<std::string>()) << where;
        // After an error got still holds its initial false, which says nothing about the order.
        if (error.empty()) {
          EXPECT_EQ(got, want[1].cast<bool>()) << where;
        }
      }
    }
  }
}
