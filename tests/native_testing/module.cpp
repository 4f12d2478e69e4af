// qorvex._native_testing: examples of the native layer that only the tests
// and the benchmarks use (classes made by the class builders, bridge
// coroutines, samples of the fast call entry). The build stages it with the
// package; `make install` leaves it out.
#include <pybind11/pybind11.h>

#include "examples.hpp"

PYBIND11_MODULE(_native_testing, m) {
  pybind11::module_::import("qorvex._native");
  m.doc() = "Examples of the native layer for the tests and benchmarks (private).";
  qorvex::native_testing::register_class_examples(m);
  qorvex::native_testing::register_coroutine_examples(m);
  qorvex::native_testing::register_fast_examples(m);
}
