#pragma once
// What the revaluation loops share (revaluation.cpp, continuous_revaluation.cpp):
// the test for a cancellation (the handler of ordinary errors is guard.hpp's).
#include "engine.hpp"
#include "guard.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

// The error is asyncio.CancelledError.
bool is_cancellation(const py::error_already_set& e);

}  // namespace qorvex::trader_core::execution::cycle_engine
