/*
 * Looks up a name as `from module import name` does: first as an attribute, then as a submodule
 * already loaded, and failing both it raises ImportError with the interpreter's wording.
 */
#include "qorvex/native/imports.hpp"

#include "qorvex/native/errors.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/pynum.hpp"

namespace qorvex::native {

namespace {

// spec._initializing of a module that is still running its code; any
// failure to tell counts as "no", as in the interpreter.
bool is_initializing(py::handle module) {
  bool on = false;
  if (PyObject* spec = PyObject_GetAttrString(module.ptr(), "__spec__")) {
    if (PyObject* flag = PyObject_GetAttrString(spec, "_initializing")) {
      try {
        on = is_truthy(flag);
      } catch (py::error_already_set&) {
        on = false;  // cleared below with the rest
      }
      Py_DECREF(flag);
    }
    Py_DECREF(spec);
  }
  // Either look-up may have left an exception pending; it must not leak into the building of the
  // message.
  PyErr_Clear();
  return on;
}

}  // namespace

py::object import_from(py::handle module, const std::string& name) {
  if (auto value = find_attr(module, name.c_str())) return std::move(*value);
  py::str attr(name);

  // A submodule that is loaded but not yet an attribute (a circular import).
  py::object package = attr_or(module, "__name__", py::none());
  if (PyUnicode_Check(package.ptr())) {
    // For package "a.b" and name "c" this looks for "a.b.c" among the loaded modules. A null
    // result means either absent or failed, so the error indicator decides.
    py::object full = steal(PyUnicode_FromFormat("%U.%U", package.ptr(), attr.ptr()));
    if (PyObject* loaded = PyImport_GetModule(full.ptr())) return py::reinterpret_steal<py::object>(loaded);
    if (PyErr_Occurred()) throw py::error_already_set();
  } else {
    package = py::none();
  }

  py::object shown = package.is_none() ? py::object(py::str("<unknown module name>")) : package;
  py::object location;
  // Only real modules are asked for a file name; other objects leave location empty and get the
  // "unknown location" message.
  if (PyModule_Check(module.ptr()))
    location = py::reinterpret_steal<py::object>(PyModule_GetFilenameObject(module.ptr()));
  py::object message, path = py::none();
  if (!location || !PyUnicode_Check(location.ptr())) {
    // A module without a file name has set an exception, which is dropped in favour of the
    // ImportError.
    PyErr_Clear();
    message = steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", attr.ptr(), shown.ptr()));
  } else {
    const char* form = is_initializing(module) ? "cannot import name %R from partially initialized module %R "
                                                 "(most likely due to a circular import) (%S)"
                                               : "cannot import name %R from %R (%S)";
    message = steal(PyUnicode_FromFormat(form, attr.ptr(), shown.ptr(), location.ptr()));
    path = location;
  }
  // The exception's name is the module, not the attribute sought; both name and path may be None.
  PyErr_SetImportError(message.ptr(), package.ptr(), path.ptr());
  throw py::error_already_set();
}

}  // namespace qorvex::native
