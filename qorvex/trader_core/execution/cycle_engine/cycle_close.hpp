#pragma once
// One call of _process_cycle in two units: the pass over the symbols
// (cycle_pass.cpp) fills a CycleRun, and the close (cycle_close.cpp)
// revalues the portfolio, computes and keeps the cycle's metrics, saves the
// paper wallet, writes the change logs and the sheets, reports and publishes
// the cycle, and moves `_last_cycle_close` to the cycle end.
#include <pybind11/pybind11.h>

#include "engine.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

// What the pass hands to the close.
struct CycleRun {
  py::object cycle_end;
  bool telemetry = false;
  bool warm_start = false;
  py::object cycle_start;
  // symbol -> float(last price) of every symbol whose frame had a usable price,
  // in the order of the symbol list.
  py::dict prices;
  // Trade records of the cycle's fills (collected with `telemetry` on only).
  py::list cycle_trades;
  // The batch summaries, the same maps the pass changed in place.
  py::list batch_reports;
  // Sums of the fills, as host numbers: commission (float), slippage in basis
  // points times executed quantity (float), executed quantity (int).
  py::object commission_total;
  py::object slippage_weighted_sum;
  py::object slippage_qty_total;
  // `_last_seen_price` as it stood when the call began: the old price of the
  // price lines.
  py::dict prices_before;
};

// The rest of the call after the pass: the revaluation path when the pass
// found prices, the no-prices path otherwise; both end by setting
// `_last_cycle_close` to the cycle end. Errors reach the caller.
void close_cycle(py::handle self, const CycleRun& run);

}  // namespace qorvex::trader_core::execution::cycle_engine
