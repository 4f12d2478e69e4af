#include "qorvex/native/nested.hpp"

#include "qorvex/native/errors.hpp"

namespace qorvex::native {

// The host's json checks for a cycle first, then for the depth.
NestedWalk::Level::Level(NestedWalk& walk, PyObject* container) : walk_(walk), container_(container) {
  if (!walk.open_.insert(container).second) raise_value_error("Circular reference detected");
  if (Py_EnterRecursiveCall(walk.where_) != 0) {
    walk.open_.erase(container);
    throw py::error_already_set();
  }
}

NestedWalk::Level::~Level() {
  Py_LeaveRecursiveCall();
  walk_.open_.erase(container_);
}

}  // namespace qorvex::native
