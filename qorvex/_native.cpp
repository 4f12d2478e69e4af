// qorvex._native: registers the Python types that several modules hand
// around. Every module that uses one of them imports this module first.
#include <pybind11/pybind11.h>

#include "qorvex/native/coro.hpp"
#include "qorvex/native/datetime.hpp"
#include "qorvex/native/indicators_py.hpp"
#include "qorvex/native/io_registration.hpp"
#include "qorvex/native/kernels_py.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/version.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_native, m) {
  m.doc() = "Shared native types of qorvex (private).";
  m.attr("__version__") = qorvex::native::version();
  qorvex::native::register_coroutine_bridge(m);
  qorvex::native::register_io(m);
  qorvex::native::register_number_hooks(m);
  qorvex::native::register_kernel_bindings(m);
  qorvex::native::register_indicator_bindings(m);
  qorvex::native::register_datetime(m);
}
