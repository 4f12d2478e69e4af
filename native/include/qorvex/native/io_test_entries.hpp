#pragma once
// Private entry points on qorvex._native (underscore names) through which the
// Python tests reach the errors, output, SQLite and HTTP helpers.
#include <pybind11/pybind11.h>

#include "qorvex/native/export.hpp"

namespace qorvex::native {

QORVEX_NATIVE_API void register_io_test_entries(pybind11::module_& m);

}  // namespace qorvex::native
