#pragma once
// Patch points: a module-level name a module binds and calls (`log_line`,
// `now_tz`, `settings`, a class it constructs), read from the module's
// attributes at each call, so that replacing the attribute (monkeypatching)
// works as in Python. The module object is kept; the attribute is not.
//
//   // at module init: `from qorvex.trader_core.utils import log_line`
//   static PatchPoint log_line;
//   log_line = PatchPoint::bind(m, "log_line", "qorvex.trader_core.utils");
//   ...
//   log_line("cycle done");              // calls m.log_line at this moment
//
//   // a name read from another module at each use: qorvex.config.settings
//   static PatchPoint settings("qorvex.config", "settings");
//   py::object s = settings.get();
//
// Optional attributes, read the way Python's getattr with a default reads
// them: only AttributeError means "absent", any other error is raised.
// (pybind11's getattr(obj, name, default) and hasattr swallow every error.)
//
//   py::object zone = attr_or(settings, "timezone", py::str("Asia/Karachi"));
//   if (auto unit = find_attr(dtype, "unit")) ...
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>

namespace qorvex::native {

namespace py = pybind11;

namespace detail {
// The result of a getattr call: AttributeError becomes "absent".
inline std::optional<py::object> found_attr(PyObject* v) {
  if (v) return py::reinterpret_steal<py::object>(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return std::nullopt;
}
}  // namespace detail

// `obj.name`, or nothing when the lookup raises AttributeError.
inline std::optional<py::object> find_attr(py::handle obj, py::handle name) {
  return detail::found_attr(PyObject_GetAttr(obj.ptr(), name.ptr()));
}
inline std::optional<py::object> find_attr(py::handle obj, const char* name) {
  return detail::found_attr(PyObject_GetAttrString(obj.ptr(), name));
}

// getattr(obj, name, fallback).
template <class Name>
py::object attr_or(py::handle obj, const Name& name, py::handle fallback) {
  if (auto v = find_attr(obj, name)) return std::move(*v);
  return py::reinterpret_borrow<py::object>(fallback);
}

class PatchPoint {
 public:
  PatchPoint() = default;
  // A name of module `module_path`, imported on first use.
  PatchPoint(std::string module_path, std::string attr) : path_(std::move(module_path)), attr_(std::move(attr)) {}
  // A name of `module` (a module object, kept for the process).
  PatchPoint(py::handle module, std::string attr) : attr_(std::move(attr)) { keep(module.ptr()); }

  // Copies `attr` from `source_module` into `module` (the module's own
  // `from source import attr`) and returns the patch point of `module.attr`.
  static PatchPoint bind(py::handle module, const std::string& attr, const std::string& source_module,
                         const std::string& source_attr = {}) {
    py::object value = py::module_::import(source_module.c_str()).attr(py::str(source_attr.empty() ? attr : source_attr));
    py::setattr(module, py::str(attr), value);
    return PatchPoint(module, attr);
  }

  // The attribute as it is now; AttributeError when the module has none.
  py::object get() const {
    PyObject* mod = module();
    PyObject* v = PyObject_GetAttr(mod, name());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
  }
  // Calls the attribute as it is now.
  template <class... A>
  py::object operator()(A&&... args) const {
    return get()(std::forward<A>(args)...);
  }

  const std::string& attr() const { return attr_; }

 private:
  // Module and name are referenced for the life of the process: a module
  // outlives its callers, and no reference is released at interpreter exit.
  void keep(PyObject* mod) const {
    Py_INCREF(mod);
    module_ = mod;
  }
  PyObject* module() const {
    if (!module_) {
      PyObject* m = PyImport_ImportModule(path_.c_str());
      if (!m) throw py::error_already_set();
      if (module_) {
        Py_DECREF(m);  // another caller got there first while the import ran
      } else {
        module_ = m;
      }
    }
    return module_;
  }
  PyObject* name() const {
    if (!name_) {
      name_ = PyUnicode_InternFromString(attr_.c_str());
      if (!name_) throw py::error_already_set();
    }
    return name_;
  }

  std::string path_;
  std::string attr_;
  mutable PyObject* module_ = nullptr;
  mutable PyObject* name_ = nullptr;
};

}  // namespace qorvex::native
