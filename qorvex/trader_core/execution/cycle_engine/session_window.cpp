// The market day's session window as the cycle step's change of day takes it
// (timing.hpp). This definition is weak: the cycle grid's unit defines the
// same rule for the grid's own operations, and once it is linked into the
// module its definition is the one every caller gets.
#include "timing.hpp"

#include "qorvex/native/patch.hpp"
#include "qorvex/native/unpack.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace {

using namespace pybind11::literals;

constexpr int kSessionEndGraceMinutes = 15;
constexpr int kSaturday = 5;  // date.weekday()

bool present(py::handle self, const char* name) {
  std::optional<py::object> value = nv::find_attr(self, name);
  return value && !value->is_none();
}

}  // namespace

__attribute__((weak)) void renew_session_window(py::handle self, py::handle now) {
  if (!present(self, "_session_start") || !present(self, "_session_end")) return;
  if (py::int_(now.attr("weekday")()).cast<int>() >= kSaturday) return;
  py::object today = now.attr("date")();
  py::object start_day = self.attr("_session_start").attr("astimezone")(now.attr("tzinfo")).attr("date")();
  const int later = PyObject_RichCompareBool(today.ptr(), start_day.ptr(), Py_GT);
  if (later < 0) throw py::error_already_set();
  if (!later) return;

  auto [open, close] = nv::unpack<2>(names().today_session_window(now));
  py::object grace = py::module_::import("datetime").attr("timedelta")("minutes"_a = kSessionEndGraceMinutes);
  py::setattr(self, "_session_start", open);
  py::setattr(self, "_session_end", nv::steal(PyNumber_Add(close.ptr(), grace.ptr())));
}

}  // namespace qorvex::trader_core::execution::cycle_engine
