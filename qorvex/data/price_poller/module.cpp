// qorvex.data.price_poller: polling the prices of many symbols within a
// request budget. FetchPriority and PriceUpdate, the records; TokenBucket,
// the budget; PriceFetcherQueue, the polling.
#include <pybind11/pybind11.h>

#include "poller.hpp"

#include "qorvex/native/errors.hpp"
#include "qorvex/native/pynum.hpp"

namespace qorvex::data::price_poller {

ModuleNames& names() {
  static ModuleNames n;
  return n;
}

void log_at(nv::LogLevel level, std::string_view message) { nv::log_on(names().logger.get(), level, message); }

namespace {
PyObject* interned(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);  // kept for the process
  if (!s) throw py::error_already_set();
  return s;
}
}  // namespace

std::string host_text(py::handle o) {
  if (PyLong_CheckExact(o.ptr())) {
    const long long v = PyLong_AsLongLong(o.ptr());
    if (!(v == -1 && PyErr_Occurred())) return nv::int_repr(v);
    PyErr_Clear();  // beyond 64 bits: the host's own digits
  }
  if (PyFloat_CheckExact(o.ptr())) return nv::float_repr(PyFloat_AS_DOUBLE(o.ptr()));
  return py::str(o).cast<std::string>();
}

double monotonic_seconds() {
  static PyObject* const name = interned("monotonic");
  py::object reading = nv::steal(PyObject_CallMethodNoArgs(names().time.get().ptr(), name));
  const double seconds = PyFloat_AsDouble(reading.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return seconds;
}

py::object sleep_for(double seconds) {
  static PyObject* const name = interned("sleep");
  py::float_ delay(seconds);
  return nv::steal(PyObject_CallMethodOneArg(names().asyncio.get().ptr(), name, delay.ptr()));
}

}  // namespace qorvex::data::price_poller

namespace pp = qorvex::data::price_poller;
namespace py = pybind11;

PYBIND11_MODULE(price_poller, m) {
  py::module_::import("qorvex._native");
  m.doc() = "Prioritised, rate-limited price polling: records, the token bucket, the fetch queue.";
  m.attr("logger") = py::module_::import("logging").attr("getLogger")(pp::kModule);
  m.attr("time") = py::module_::import("time");
  m.attr("asyncio") = py::module_::import("asyncio");
  pp::names().logger = pp::nv::PatchPoint(m, "logger");
  pp::names().time = pp::nv::PatchPoint(m, "time");
  pp::names().asyncio = pp::nv::PatchPoint(m, "asyncio");

  pp::add_records(m);
  pp::add_token_bucket(m);
  pp::add_fetch_queue(m);
  pp::add_demo(m);
  pp::names().fetch_priority = pp::nv::PatchPoint(m, "FetchPriority");
  pp::names().price_update = pp::nv::PatchPoint(m, "PriceUpdate");
  pp::names().token_bucket = pp::nv::PatchPoint(m, "TokenBucket");
  pp::names().token_wait = pp::nv::PatchPoint(m, "_TOKEN_WAIT_SECONDS");
}
