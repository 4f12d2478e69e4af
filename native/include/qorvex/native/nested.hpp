#pragma once
// Walking a caller's nested value (dicts in lists in dicts ...) in C++, with
// the host's two guards: the interpreter's recursion limit
// (Py_EnterRecursiveCall, so a value nested deeper than the host would walk
// raises RecursionError instead of exhausting the C stack) and the check of a
// container that contains itself (ValueError "Circular reference detected",
// as the host's json raises it). Needs the GIL.
//
//   NestedWalk walk(" while copying a value");
//   py::object copy(NestedWalk& walk, py::handle o) {
//     if (!PyList_Check(o.ptr())) return ...;
//     NestedWalk::Level level(walk, o.ptr());   // throws before going deeper
//     ... copy(walk, item) for each item ...
//   }
#include <pybind11/pybind11.h>

#include <unordered_set>

#include "qorvex/native/export.hpp"

namespace qorvex::native {

class QORVEX_NATIVE_API NestedWalk {
 public:
  // `where` ends the RecursionError's message, as the host's C walkers word it
  // (" while encoding a JSON object"); "" leaves the bare message.
  explicit NestedWalk(const char* where = "") : where_(where) {}
  NestedWalk(const NestedWalk&) = delete;
  NestedWalk& operator=(const NestedWalk&) = delete;

  // One container on the way down, open until the level ends: RecursionError
  // when the walk is as deep as the host allows, ValueError("Circular
  // reference detected") when the container is already open in this walk.
  class QORVEX_NATIVE_API Level {
   public:
    Level(NestedWalk& walk, PyObject* container);
    ~Level();
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    NestedWalk& walk_;
    PyObject* container_;
  };

 private:
  const char* where_;
  std::unordered_set<const PyObject*> open_;
};

}  // namespace qorvex::native
