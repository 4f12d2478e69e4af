#pragma once
// Private entry points of the indicator set on qorvex._native (`_ta_sma`,
// `_ta_rsi`, ...), for tests and benchmarks against the host's column operations.
#include <pybind11/pybind11.h>

#include "qorvex/native/export.hpp"

namespace qorvex::native {

QORVEX_NATIVE_API void register_indicator_bindings(pybind11::module_& m);

}  // namespace qorvex::native
