#pragma once
// Called from qorvex._native's init: registers the exception translators of
// the SQLite and HTTP layers, and private entry points (underscore names)
// through which the Python tests reach the errors, output, SQLite and HTTP
// helpers.
#include <pybind11/pybind11.h>

#include "qorvex/native/export.hpp"

namespace qorvex::native {

QORVEX_NATIVE_API void register_io(pybind11::module_& m);

}  // namespace qorvex::native
