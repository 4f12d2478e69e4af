#pragma once
// Ordering comparisons of host values as a condition evaluates them
// (`if a <= b:`): exact floats and exact ints are compared in C++ with the
// host's exact results (an int and a float compare by value, never through a
// rounded conversion); every other pair goes to the host's rich comparison
// and the truthiness of its result, so subclasses, numpy scalars, Decimal,
// dates and None behave, and fail, exactly as in Python ("'<=' not supported
// between instances of 'NoneType' and 'int'"). Needs the GIL.
#include <pybind11/pybind11.h>

#include <cstdint>

namespace qorvex::native {

namespace py = pybind11;

enum class HostOrder { lt = Py_LT, le = Py_LE, gt = Py_GT, ge = Py_GE };

namespace compare_detail {

template <class T>
inline bool ordered(T a, T b, HostOrder op) {
  switch (op) {
    case HostOrder::lt: return a < b;
    case HostOrder::le: return a <= b;
    case HostOrder::gt: return a > b;
    case HostOrder::ge: return a >= b;
  }
  return false;
}

// An exact int as int64 (false, no error set, beyond that range).
inline bool small_int(PyObject* o, long long& out) {
  int overflow = 0;
  out = PyLong_AsLongLongAndOverflow(o, &overflow);
  return overflow == 0;
}

// Magnitudes up to 2**53 convert to a double exactly.
inline bool exact_as_double(long long v) {
  constexpr long long limit = 1LL << 53;
  return v >= -limit && v <= limit;
}

}  // namespace compare_detail

// `a op b` in a condition; the host's error is thrown as py::error_already_set.
inline bool host_compare(PyObject* a, HostOrder op, PyObject* b) {
  using namespace compare_detail;
  const bool af = PyFloat_CheckExact(a), bf = PyFloat_CheckExact(b);
  if (af && bf) return ordered(PyFloat_AS_DOUBLE(a), PyFloat_AS_DOUBLE(b), op);
  const bool ai = PyLong_CheckExact(a), bi = PyLong_CheckExact(b);
  if ((af || ai) && (bf || bi)) {
    long long x = 0, y = 0;
    if (ai && bi) {
      if (small_int(a, x) && small_int(b, y)) return ordered(x, y, op);
    } else if (ai) {
      if (small_int(a, x) && exact_as_double(x)) return ordered(static_cast<double>(x), PyFloat_AS_DOUBLE(b), op);
    } else {
      if (small_int(b, y) && exact_as_double(y)) return ordered(PyFloat_AS_DOUBLE(a), static_cast<double>(y), op);
    }
  }
  const int r = PyObject_RichCompareBool(a, b, static_cast<int>(op));
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

inline bool host_compare(py::handle a, HostOrder op, py::handle b) { return host_compare(a.ptr(), op, b.ptr()); }

}  // namespace qorvex::native
