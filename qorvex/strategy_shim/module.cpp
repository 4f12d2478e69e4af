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

py::object make_shim(py::module_& m, py::handle base) {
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
                py::setattr(self, "portfolio_service", portfolio_service);
              })
      .method("set_engine", "(self, engine)",
              [](py::handle self, py::handle engine) { self.attr("user_strategy").attr("set_engine")(engine); })
      .method("build_context", "(self, prices=None)", build_context)
      .method("generate_signal", "(self, symbol, historical_data)", generate_signal)
      .method("generate_signals", "(self, historical_data)", generate_signals)
      .method("get_name", "(self)", user_class_name)
      .method("on_data", "(self, data)", on_data)
      .method("get_orders", "(self)", get_orders)
      .method("clear_orders", "(self)", clear_orders)
      .build();
}

}  // namespace

}  // namespace qorvex::strategy_shim

namespace py = pybind11;

PYBIND11_MODULE(strategy_shim, m) {
  namespace ss = qorvex::strategy_shim;
  m.doc() = "The strategy shim: a user strategy driven by the engines.";
  py::object base = py::module_::import("qorvex.trader_core.strategies.base").attr("BaseStrategy");
  qorvex::native::PatchPoint::bind(m, "log_line", "qorvex.trader_core.utils");
  m.attr("StrategyShim") = ss::make_shim(m, base);
  py::list all;
  all.append("StrategyShim");
  m.attr("__all__") = all;
}
