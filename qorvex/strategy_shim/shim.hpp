#pragma once
// qorvex.strategy_shim: StrategyShim, a user strategy presented to the engines
// as an internal strategy (a subclass of BaseStrategy).
//
// Every member of the shim is a real instance attribute (dict, list, set,
// bool), read and written through the instance at each step, so callers that
// inspect or replace a member see what the shim sees.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace qorvex::strategy_shim {

namespace py = pybind11;

// One console line through the module's `log_line` (looked up at each call).
void log_line(std::string_view text);

// --- context.cpp -----------------------------------------------------------------
// The strategy context: current prices, positions, portfolio summary and trades.
// Never raises an ordinary error: failures of the portfolio service are logged
// and leave the parts not yet filled empty.
py::object build_context(py::handle self, py::handle prices);

// --- symbol_cycle.cpp ------------------------------------------------------------
// Sets the members of a new shim.
void init_shim(py::handle self, py::handle user_strategy, py::handle portfolio_service);

// A copy of a bar table with `close` (from `price`, else `CLOSE`) and `volume`
// (from `VOLUME`, else zeros) added when missing; the caller's table is unchanged.
py::object normalised_table(py::handle table);

// The per-symbol protocol: collects tables until a symbol cycle is complete,
// runs the user strategy once per cycle and answers the symbol's side.
py::object generate_signal(py::handle self, py::handle symbol, py::handle historical_data);
// The full-range form: a copy of the table with one signal value throughout.
py::object generate_signals(py::handle self, py::handle historical_data);

// The bar-close form: the engine's calls reach the user strategy.
void on_data(py::handle self, py::handle data);
py::object get_orders(py::handle self);
void clear_orders(py::handle self);

// The class name of the user strategy.
std::string user_class_name(py::handle self);

}  // namespace qorvex::strategy_shim
