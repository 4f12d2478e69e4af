// Date-time columns read as pandas.to_datetime(values, utc=True) reads them,
// with pandas as the oracle.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qorvex/native/iso_instants.hpp"

namespace frames = qorvex::native::frames;
namespace py = pybind11;

namespace {

// Runs the script in a new dict and returns that dict, so np, pd, NAT and host are the globals for
// the snippets the tests evaluate later. host gives one integer per value: nanoseconds since the
// epoch in UTC, or the smallest int64 for a missing value. The object dtype hands to_datetime the
// values as they were given.
py::dict host_globals() {
  py::dict g;
  py::exec(R"PY(
import numpy as np
import pandas as pd

NAT = np.iinfo("int64").min

def host(values):
    out = pd.to_datetime(pd.Series(values, dtype=object), utc=True)
    return [NAT if pd.isna(v) else v.value for v in out]
)PY",
           g);
  return g;
}

// A text without an offset counts as UTC, and one with an offset is shifted: 09:30+05:00 is 04:30
// UTC. The two extreme years show that the limit is on the written year: 1678-01-01T00:00+05:00 is
// an instant in 1677, yet it is read, while the text "1677-12-31" is in the list below.
const std::vector<std::string> kRead = {
    "2026-01-05T09:30:00+05:00", "2026-01-05 09:30:00", "2026-01-05T09:30", "2026-01-05",
    "2026-01-05T09:30:00Z", "2026-01-05T09:30:00.5+05:00", "2026-01-05T09:30:00.123456789",
    "2026-01-05T09:30:00+0500", "2026-01-05T09:30:00-03:30", "2026-01-05T23:59:59-23:59",
    "2024-02-29T00:00", "1678-01-01T00:00:00+05:00", "2261-12-31T23:59:59.999999999-12:00",
    "1969-12-31T23:59:59.000000001", "2026-06-30 19:00:00+00:00",
};

// Texts outside the common forms: pandas reads some (more leniently), others
// not at all; either way they are not read here.
const std::vector<std::string> kLeftToPandas = {
    "2026-01-05t09:30:00", "2026-1-5", "2026-01-05T09", "2026-01-05T09:30:00+05", " 2026-01-05",
    "2026-01-05 ", "2026-01-05T09:30:00.", "2026-01-05T09:30:00,5", "2026-01-05T09:30:00.1234567891",
    "2026-01-05T09:30:60", "2026-01-05T24:00", "2026-02-29", "2026-13-01", "2026-01-05T09:30:00+24:00",
    "2026-01-05T09:30:00+05:00:30", "2026-01-05 09:30:00 UTC", "1677-12-31", "2262-01-01", "20260105",
    "2026-01-05T0930", "NaT", "", "2026-01-05X09:30",
};

}  // namespace

TEST(IsoInstants, CommonFormsEqualPandas) {
  py::dict g = host_globals();
  std::vector<int64_t> want = g["host"](kRead).cast<std::vector<int64_t>>();
  for (size_t i = 0; i < kRead.size(); ++i) {
    std::optional<int64_t> got = frames::iso_utc_ns(kRead[i]);
    // ASSERT ends the test here, so the next line does not dereference an empty optional.
    ASSERT_TRUE(got.has_value()) << kRead[i];
    EXPECT_EQ(*got, want[i]) << kRead[i];
  }
}

TEST(IsoInstants, OtherTextsAreLeftToPandas) {
  for (const std::string& text : kLeftToPandas) EXPECT_FALSE(frames::iso_utc_ns(text).has_value()) << text;
}

TEST(IsoInstants, ColumnsEqualPandasOnBothRoads) {
  py::dict g = host_globals();
  // lenient mixes one text that iso_utc_ns reads with two it declines, so a single declined text
  // must not spoil the column. aware holds 09:30 in Karachi, which is 04:30 UTC.
  py::exec(R"PY(
texts = pd.Series(["2026-01-05T09:30:00+05:00", None, float("nan"), "2026-01-05 04:30"], dtype=object)
lenient = pd.Series(["2026-01-05t09:30:00", "2026-01-05T09:30:00+05:00", "20260105"], dtype=object)
aware = pd.Series(pd.to_datetime(["2026-01-05 09:30"]).tz_localize("Asia/Karachi"))
naive = pd.Series(pd.to_datetime(["2026-01-05 09:30", None]))
strings = pd.Series(["2026-01-05T09:30:00+05:00"], dtype="string")
)PY",
           g);
  for (const char* name : {"texts", "lenient", "aware", "naive", "strings"}) {
    py::object column = g[name];
    // tolist gives host plain Python values: timestamps for the datetime columns, strings for the
    // others. Missing entries come back as NAT, so utc_ns_column has to mark them with the same
    // smallest int64.
    std::vector<int64_t> want = g["host"](column.attr("tolist")()).cast<std::vector<int64_t>>();
    EXPECT_EQ(frames::utc_ns_column(column), want) << name;
  }
}

TEST(IsoInstants, ValuesThatAreNoDateTimesRaisePandasError) {
  py::dict g = host_globals();
  // The first text has a form that iso_utc_ns reads, so the error must come from the second.
  py::object column = py::eval("pd.Series(['2026-01-05T09:30', 'not a time'], dtype=object)", g);
  try {
    frames::utc_ns_column(column);
    FAIL() << "no error";
  } catch (py::error_already_set& e) {
    // matches also accepts subclasses of ValueError, which pandas' own date parsing errors are.
    EXPECT_TRUE(e.matches(PyExc_ValueError)) << py::str(e.value()).cast<std::string>();
  }
}
