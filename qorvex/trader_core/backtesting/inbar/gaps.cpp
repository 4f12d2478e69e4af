// Data-gap positions of a bar table: the rows on either side of every day
// change of `ts` that crosses the start of a data gap.
#include <Python.h>
#include <datetime.h>

#include <utility>

#include "inbar.hpp"
#include "qorvex/native/dates.hpp"
#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/host_compare.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/time_column.hpp"
#include "qorvex/native/unpack.hpp"

namespace qorvex::trader_core::backtesting {

namespace qn = qorvex::native;
namespace frames = qorvex::native::frames;

namespace {

// One gap range as the scan sees it: unpacked when first tested; a start that
// is exactly a `datetime.date` is compared as a day number.
struct GapStart {
  bool read = false;
  bool is_date = false;
  int64_t day = 0;
  py::object start;
};

void need_datetime_api() {
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
  }
}

void read_range(py::handle range, GapStart& g) {
  auto [start, end] = qn::unpack<2>(range);
  g.start = std::move(start);
  if (PyDate_CheckExact(g.start.ptr())) {
    g.is_date = true;
    g.day = qn::days_from_civil(PyDateTime_GET_YEAR(g.start.ptr()), PyDateTime_GET_MONTH(g.start.ptr()),
                                PyDateTime_GET_DAY(g.start.ptr()));
  }
  g.read = true;
}

// earlier < start <= later, as the host evaluates the chained comparison.
bool lies_in(const GapStart& g, int64_t earlier, int64_t later) {
  if (g.is_date && earlier != frames::kNoDay && later != frames::kNoDay) return earlier < g.day && g.day <= later;
  if (!qn::host_compare(date_or_nat(earlier), qn::HostOrder::lt, g.start)) return false;
  return qn::host_compare(g.start, qn::HostOrder::le, date_or_nat(later));
}

}  // namespace

std::vector<size_t> gap_positions(py::handle df, py::handle gap_ranges, GapSide side) {
  std::vector<size_t> out;
  const Py_ssize_t rows = PyObject_Length(df.ptr());
  if (rows < 0) throw py::error_already_set();
  if (rows == 0 || !qn::is_truthy(gap_ranges)) return out;
  need_datetime_api();

  frames::TimeColumn ts = frames::read_ts(df);
  const size_t n = ts.size();
  std::vector<int64_t> days(n);
  std::vector<size_t> changes;  // i: rows i-1 and i have different dates
  {
    py::gil_scoped_release nogil;
    for (size_t i = 0; i < n; ++i) days[i] = frames::day_of(ts.wall[i]);
    for (size_t i = 1; i < n; ++i) {
      if (days[i] != days[i - 1] || days[i] == frames::kNoDay) changes.push_back(i);
    }
  }
  if (changes.empty()) return out;

  // The ranges are read once, as a tuple (a tuple as it is).
  py::object ranges = qn::steal(PySequence_Tuple(gap_ranges.ptr()));
  const size_t count = static_cast<size_t>(PyTuple_GET_SIZE(ranges.ptr()));
  std::vector<GapStart> starts(count);
  for (size_t i : changes) {
    for (size_t r = 0; r < count; ++r) {
      GapStart& g = starts[r];
      if (!g.read) read_range(PyTuple_GET_ITEM(ranges.ptr(), static_cast<Py_ssize_t>(r)), g);
      if (lies_in(g, days[i - 1], days[i])) {
        out.push_back(side == GapSide::after ? i : i - 1);
        break;
      }
    }
  }
  return out;
}

}  // namespace qorvex::trader_core::backtesting
