#pragma once
// Registers the private example classes of the class builders on a module
// (qorvex._native), for the tests.
#include <pybind11/pybind11.h>

#include "qorvex/native/export.hpp"

namespace qorvex::native {

QORVEX_NATIVE_API void register_class_examples(pybind11::module_& m);

}  // namespace qorvex::native
