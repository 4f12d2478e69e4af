#pragma once
// Private entry points of the indicator kernels on qorvex._native (for tests
// and benchmarks against the host's own rolling and exponential operations).
#include <pybind11/pybind11.h>

#include "qorvex/native/export.hpp"

namespace qorvex::native {

QORVEX_NATIVE_API void register_kernel_bindings(pybind11::module_& m);

}  // namespace qorvex::native
