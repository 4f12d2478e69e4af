/*
 * Unpacks a Python value into exactly n slots, as an assignment to n targets does, with error
 * texts in Python's style. On failure, slots filled so far keep their new values.
 */
#include "qorvex/native/unpack.hpp"

#include <string>

#include "qorvex/native/errors.hpp"

namespace qorvex::native {

void unpack_into(py::handle value, py::object* out, std::size_t n) {
  PyObject* v = value.ptr();
  const Py_ssize_t want = static_cast<Py_ssize_t>(n);
  // Exact types only: a subclass may define its own __iter__, so it takes the iterator path, as
  // does a wrong length.
  if ((PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) == want) || (PyList_CheckExact(v) && PyList_GET_SIZE(v) == want)) {
    PyObject** items = PyTuple_CheckExact(v) ? &PyTuple_GET_ITEM(v, 0) : &PyList_GET_ITEM(v, 0);
    for (std::size_t i = 0; i < n; ++i) out[i] = py::reinterpret_borrow<py::object>(items[i]);
    return;
  }
  PyObject* it = PyObject_GetIter(v);
  if (!it) {
    // Only a type that offers no iteration gets the new text; a TypeError raised inside __iter__
    // passes unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(v)->tp_iter == nullptr && !PySequence_Check(v)) {
      PyErr_Clear();
      raise_type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(v)->tp_name + " object");
    }
    throw py::error_already_set();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* item = PyIter_Next(it);
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();
      raise_value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                        std::to_string(i) + ")");
    }
    out[i] = py::reinterpret_steal<py::object>(item);
  }
  // One more pull detects a surplus; null means either the end or an error, told apart below.
  PyObject* extra = PyIter_Next(it);
  if (extra) {
    Py_DECREF(extra);
    raise_value_error("too many values to unpack (expected " + std::to_string(n) + ")");
  }
  if (PyErr_Occurred()) throw py::error_already_set();
}

}  // namespace qorvex::native
