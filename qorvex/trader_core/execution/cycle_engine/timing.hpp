#pragma once
// The session window of the market day (timing.cpp): one rule for the cycle
// grid and for the cycle step's change of market day.
#include "engine.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

// Takes the window of `now`'s market day when the day has changed: when `now`
// falls on Monday to Friday and its date (in `now`'s zone) is later than the
// date of `_session_start`, `_session_start` and `_session_end` become the
// start and the end plus 15 minutes of today_session_window(now), as start-up
// sets them. On Saturday and Sunday nothing changes (the last weekday's
// window stays, so no cycle end falls on a weekend). Nothing changes either
// while `_session_start` or `_session_end` is absent (the grid's operations
// fill an absent window themselves). `_last_cycle_close` is never touched.
// Errors of today_session_window reach the caller.
void renew_session_window(py::handle self, py::handle now);

}  // namespace qorvex::trader_core::execution::cycle_engine
