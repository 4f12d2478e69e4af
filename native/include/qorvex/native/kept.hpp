#pragma once
// A host object made on first use and kept for the life of the process, for
// a lookup that a function repeats on every call (a class, a bound method):
//
//   static PyObject* loads = nullptr;
//   kept(loads, []() -> py::object { return py::module_::import("json").attr("loads"); });
//
// `make` returns a py::object: an attribute accessor returned as it is would
// refer to a temporary that is gone by the time it is read.
//
// No C++ static guard protects the slot: making the object may run Python
// code, which lets other threads run, and a thread that waited on a guard
// with the GIL held would keep the first one from ever finishing. The slot
// is read and set under the GIL instead; two threads may both make the
// object, and one copy is kept. Needs the GIL.
#include <pybind11/pybind11.h>

#include <type_traits>

namespace qorvex::native {

template <class Make>
PyObject* kept(PyObject*& slot, Make make) {
  static_assert(std::is_same_v<decltype(make()), pybind11::object>, "make() must return a py::object");
  if (slot == nullptr) {
    PyObject* made = make().release().ptr();
    if (slot == nullptr) {
      slot = made;
    } else {
      Py_DECREF(made);
    }
  }
  return slot;
}

}  // namespace qorvex::native
