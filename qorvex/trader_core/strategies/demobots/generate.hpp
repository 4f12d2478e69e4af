#pragma once
// The demo score strategy at the boundary.
#include <pybind11/pybind11.h>

namespace qorvex::trader_core::strategies::demobots {

namespace py = pybind11;

// generate_signals(self, historical_data); `own_hold_days` is the class's own
// _dynamic_hold_days, run in C++ unless the instance resolves another one.
py::object generate_signals(py::handle self, py::handle historical_data, py::handle own_hold_days);

}  // namespace qorvex::trader_core::strategies::demobots
