// String-keyed maps read and built as the engine's Python callers read them:
// an exact dict in place, any other map through its own methods.
#include "engine.hpp"

#include "qorvex/native/errors.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace {

PyObject* get_name() {
  static PyObject* const name = interned("get");
  return name;
}

// The default of find_key's `get`: an object no map holds.
PyObject* absent() {
  static PyObject* const sentinel =
      PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));  // object(), kept for the process
  if (!sentinel) throw py::error_already_set();
  return sentinel;
}

}  // namespace

PyObject* interned(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);  // kept for the process
  if (!s) throw py::error_already_set();
  return s;
}

py::object get_or(py::handle map, PyObject* key, py::handle fallback) {
  if (PyDict_CheckExact(map.ptr())) {
    PyObject* v = PyDict_GetItemWithError(map.ptr(), key);
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(fallback);
  }
  PyObject* args[] = {map.ptr(), key, fallback.ptr()};
  return nv::steal(PyObject_VectorcallMethod(get_name(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

std::optional<py::object> find_key(py::handle map, PyObject* key) {
  py::object v = get_or(map, key, absent());
  if (v.ptr() == absent()) return std::nullopt;
  return v;
}

py::object item(py::handle map, PyObject* key) {
  if (PyDict_CheckExact(map.ptr())) {
    PyObject* v = PyDict_GetItemWithError(map.ptr(), key);
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    nv::raise_key_error(py::handle(key));
  }
  return nv::steal(PyObject_GetItem(map.ptr(), key));
}

void set_item(py::handle dict, PyObject* key, py::handle value) {
  if (PyDict_SetItem(dict.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
}

}  // namespace qorvex::trader_core::execution::cycle_engine
