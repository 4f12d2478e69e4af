#pragma once
// Arithmetic on host numbers with the host's result kinds, computed in C++
// where the host would compute in doubles: a float with a float or an int is
// a float; an int with an int, and every other kind (Decimal, Fraction, str,
// numpy scalars), goes to the host's own operator.
#include <pybind11/pybind11.h>

namespace qorvex::native {

namespace py = pybind11;

// An exact float, or an exact int as the host converts it for arithmetic with
// a float (false, with no error, for an int beyond a double's range).
inline bool plain_real(PyObject* o, double& out) {
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  if (PyLong_CheckExact(o)) {
    out = PyLong_AsDouble(o);
    if (out == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    return true;
  }
  return false;
}

enum class HostOp { add, sub, mul };

// a op b with the host's kinds (see above).
inline py::object host_arith(PyObject* a, HostOp op, PyObject* b) {
  double x, y;
  if (!(PyLong_CheckExact(a) && PyLong_CheckExact(b)) && plain_real(a, x) && plain_real(b, y)) {
    switch (op) {
      case HostOp::add: return py::float_(x + y);
      case HostOp::sub: return py::float_(x - y);
      case HostOp::mul: return py::float_(x * y);
    }
  }
  PyObject* r = op == HostOp::add ? PyNumber_Add(a, b) : op == HostOp::sub ? PyNumber_Subtract(a, b)
                                                                           : PyNumber_Multiply(a, b);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

}  // namespace qorvex::native
