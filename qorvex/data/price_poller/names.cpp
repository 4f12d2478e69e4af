// qorvex.data.price_poller: the module's names, logger, texts and clock,
// shared by every unit.
#include "poller.hpp"

#include "qorvex/native/errors.hpp"
#include "qorvex/native/pynum.hpp"

namespace qorvex::data::price_poller {

// One instance for the process, built on the first call; its patch points are default-made until
// module initialisation assigns them.
ModuleNames& names() {
  static ModuleNames n;
  return n;
}

void log_at(nv::LogLevel level, std::string_view message) { nv::log_on(names().logger.get(), level, message); }

namespace {
// The reference is never released, so callers keep it in a function static; if this throws, that
// static stays unset and the next call tries again.
PyObject* interned(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);  // kept for the process
  if (!s) throw py::error_already_set();
  return s;
}
}  // namespace

std::string host_text(py::handle o) {
  // Exact type only: True is an int subclass and must read "True", not "1", so it falls through to
  // `str`.
  if (PyLong_CheckExact(o.ptr())) {
    const long long v = PyLong_AsLongLong(o.ptr());
    // -1 is also a real value, so only a pending error marks overflow: -1 gives "-1", while 2**63
    // goes on to `str`.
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

// Only makes the awaitable; the pause itself happens when `wait_for_token` awaits it.
py::object sleep_for(double seconds) {
  static PyObject* const name = interned("sleep");
  py::float_ delay(seconds);
  return nv::steal(PyObject_CallMethodOneArg(names().asyncio.get().ptr(), name, delay.ptr()));
}

}  // namespace qorvex::data::price_poller
