#pragma once
// The host's `from module import name` for C++ code that binds names of
// another module at load. Needs the GIL.
#include <pybind11/pybind11.h>

#include <string>

#include "qorvex/native/export.hpp"

namespace qorvex::native {

namespace py = pybind11;

// `from <module> import <name>` on an imported module object: the attribute;
// else the submodule "<module>.<name>" when it is already loaded; else the
// host's ImportError ("cannot import name 'X' from 'm' (path)", with its
// `name` and `path`), as the interpreter's own statement raises it. An error
// other than AttributeError while reading the attribute reaches the caller.
QORVEX_NATIVE_API py::object import_from(py::handle module, const std::string& name);

}  // namespace qorvex::native
