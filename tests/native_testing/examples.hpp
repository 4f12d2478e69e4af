#pragma once
// The parts of qorvex._native_testing, each registering its examples on the
// module.
#include <pybind11/pybind11.h>

namespace qorvex::native_testing {

namespace py = pybind11;

void register_class_examples(py::module_& m);
void register_coroutine_examples(py::module_& m);
void register_fast_examples(py::module_& m);

}  // namespace qorvex::native_testing
