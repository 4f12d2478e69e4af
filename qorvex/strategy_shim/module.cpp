// qorvex.strategy_shim: StrategyShim, the user strategy behind the internal
// strategy interface.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/output.hpp"
#include "qorvex/native/patch.hpp"
#include "shim.hpp"

namespace qorvex::strategy_shim {

namespace nv = qorvex::native;

namespace {

// Builds the Python class from the free functions shim.hpp declares, with two short lambdas for
// the setters that only pass a value on. Each function takes the instance as its first argument
// and keeps its state in instance attributes, which init_shim must have set before the other
// methods run. Two method names are also called from C++ through the instance: prepare_run looks
// up build_context, and generate_signals looks up generate_signal. A Python subclass that
// overrides either is therefore honoured, and renaming one here means changing its caller too.
py::object make_shim(py::module_& m, py::handle base) {
  // The prices=None default is needed inside the shim as well: prepare_run calls build_context()
  // with no argument, None counts as false, and the context then takes _current_prices.
  return nv::ClassBuilder(m, "StrategyShim")
      .base(base)
      .doc("A user strategy presented as an internal strategy.\n\n"
           "The engine asks generate_signal(symbol, table) one symbol at a time; the shim collects the\n"
           "tables of the symbols the user strategy trades and runs it once per symbol cycle, handing it\n"
           "a fresh context first. on_data, get_orders and clear_orders reach the user strategy, so the\n"
           "bar-close form fills its orders as placed.")
      .init("(self, user_strategy, portfolio_service=None)", init_shim)
      .method("set_portfolio_service", "(self, portfolio_service)",
              [](py::handle self, py::handle portfolio_service) {
                // Only the reference changes here. build_context reads portfolio_service afresh on
                // each call, so a new service shows up in the next context; with None, positions,
                // summary and trades stay empty while current_prices is still filled.
                py::setattr(self, "portfolio_service", portfolio_service);
              },
              "Sets the portfolio service whose positions, summary and trades fill the user strategy's "
              "context.\n\n"
              "portfolio_service: a PortfolioService, or None for an empty context.")
      .method("set_engine", "(self, engine)",
              [](py::handle self, py::handle engine) { self.attr("user_strategy").attr("set_engine")(engine); },
              "Hands the engine that drives the shim to the user strategy (its set_engine).\n\n"
              "engine: the trading engine.")
      .method("build_context", "(self, prices=None)", build_context,
              "The context handed to the user strategy: a dict with 'current_prices', 'positions', "
              "'portfolio_summary' and 'trades' (the last three from the portfolio service when there is "
              "one).\n\n"
              "prices: a dict from ticker to price (PKR); None or empty uses the closes of the current cycle.")
      .method("generate_signal", "(self, symbol, historical_data)", generate_signal,
              "Collects a symbol's bars for the cycle and, once every symbol of the cycle has come, runs the "
              "user strategy; the decision for this symbol: \"BUY\", \"SELL\" or \"HOLD\".\n\n"
              "symbol: the ticker.\n"
              "historical_data: its bar table (a pandas.DataFrame, oldest first, with 'close' in PKR and the "
              "columns the user strategy reads).")
      .method("generate_signals", "(self, historical_data)", generate_signals,
              "The bar table with an integer 'signal' column (1 buy, -1 sell, 0 nothing) from generate_signal "
              "for the current symbol, as a copy.\n\n"
              "historical_data: the bar table generate_signal takes.")
      .method("get_name", "(self)", user_class_name,
              "The class name of the user strategy.")
      .method("on_data", "(self, data)", on_data,
              "Runs the user strategy's on_data over every symbol's bars at once (with a fresh context); its "
              "orders are read with get_orders.\n\n"
              "data: a dict from ticker to its bar table (a pandas.DataFrame, oldest first).")
      .method("get_orders", "(self)", get_orders,
              "The user strategy's pending orders (its get_orders).")
      .method("clear_orders", "(self)", clear_orders,
              "Drops the user strategy's pending orders (its clear_orders).")
      .build();
}

}  // namespace

}  // namespace qorvex::strategy_shim

namespace py = pybind11;

PYBIND11_MODULE(strategy_shim, m) {
  namespace ss = qorvex::strategy_shim;
  m.doc() = "The strategy shim: a user strategy driven by the engines.";
  // Imported while this module initialises, because the class needs its base at creation. If the
  // import fails, importing strategy_shim fails with that error.
  py::object base = py::module_::import("qorvex.trader_core.strategies.base").attr("BaseStrategy");
  // The attribute name must stay "log_line": the C++ log_line in context.cpp finds its target
  // under that name in qorvex.strategy_shim at each call, so replacing the module's attribute
  // redirects the shim's messages.
  qorvex::native::PatchPoint::bind(m, "log_line", "qorvex.trader_core.utils");
  m.attr("StrategyShim") = ss::make_shim(m, base);
  py::list all;
  all.append("StrategyShim");
  // A star import brings in StrategyShim alone; log_line is still reachable as a module attribute.
  m.attr("__all__") = all;
}
