// The time base of the replay: every timestamp it compares is naive UTC.
#include "inbar.hpp"
#include "qorvex/native/dates.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/time_column.hpp"

namespace qorvex::trader_core::backtesting {

namespace {

// pandas.Timestamp, imported on first use and kept for the process.
PyObject* timestamp_class() {
  static PyObject* cls = py::object(py::module_::import("pandas").attr("Timestamp")).release().ptr();
  return cls;
}

}  // namespace

py::object to_naive_utc(py::handle value) {
  PyObject* cls = timestamp_class();
  const int is_timestamp = PyObject_IsInstance(value.ptr(), cls);
  if (is_timestamp < 0) throw py::error_already_set();
  py::object ts = is_timestamp ? py::reinterpret_borrow<py::object>(value)
                               : native::steal(PyObject_CallOneArg(cls, value.ptr()));
  if (ts.attr("tzinfo").is_none()) return ts;
  return ts.attr("tz_convert")("UTC").attr("tz_localize")(py::none());
}

py::object date_or_nat(int64_t day) {
  if (day == native::frames::kNoDay) {
    static PyObject* nat = py::object(py::module_::import("pandas").attr("NaT")).release().ptr();
    return py::reinterpret_borrow<py::object>(nat);
  }
  native::CivilDate d;
  native::civil_from_days(day, d.year, d.month, d.day);
  return native::date_to_py(d);
}

}  // namespace qorvex::trader_core::backtesting
