// qorvex.trader_core.strategies.base: BaseStrategy, the base class of every
// built-in strategy and of the strategy shim.
//
// The class is a plain Python class (derivable by dataclasses and user
// classes) whose operations are C++. A derived record's generated constructor
// never runs a base constructor, so no operation here relies on one: the
// order list is an instance attribute made on first use.
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/patch.hpp"
#include "signals.hpp"

namespace py = pybind11;
namespace nv = qorvex::native;
using qorvex::trader_core::strategies::decision_of_signal;
using qorvex::trader_core::strategies::decision_text;

namespace {

// --- the Python face -------------------------------------------------------------

py::object orders_of(py::handle self) {
  return nv::instance_attr(self, "_orders", [] { return py::list(); });
}

// The per-bar form when a class has none of its own: the last row's `signal`
// of the class's full-range form.
std::string generate_signal(py::handle self, py::handle historical_data) {
  if (historical_data.is_none() || py::len(historical_data) == 0) return "HOLD";
  py::object table = self.attr("generate_signals")(historical_data);
  if (table.is_none() || py::len(table) == 0) return "HOLD";
  if (!py::bool_(table.attr("__contains__")("signal"))) return "HOLD";
  py::object last = table.attr("__getitem__")("signal").attr("iat")[py::int_(-1)];
  if (last.is_none()) return "HOLD";
  double v = PyFloat_AsDouble(last.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return decision_text(decision_of_signal(v));
}

// One order per symbol whose per-bar decision is "BUY" or "SELL". Its
// quantity is the instance's `_order_quantity` (set by a class or on the
// instance) when there is one; otherwise None, which leaves the size to the
// engine that fills the order.
void on_data(py::handle self, py::handle data) {
  py::object orders = orders_of(self);
  py::object quantity = nv::attr_or(self, "_order_quantity", py::none());
  for (auto item : py::reinterpret_borrow<py::object>(data).attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    py::object decision = self.attr("generate_signal")(kv[0], kv[1]);
    if (!py::isinstance<py::str>(decision)) continue;
    std::string d = decision.cast<std::string>();
    if (d != "BUY" && d != "SELL") continue;
    py::dict order;
    order["symbol"] = kv[0];
    order["side"] = py::str(d);
    order["quantity"] = quantity;
    orders.attr("append")(order);
  }
}

py::object make_base_strategy(py::module_& m) {
  return nv::ClassBuilder(m, "BaseStrategy")
      .doc("Base class of the built-in strategies.\n\n"
           "Subclasses define generate_signals(historical_data) (a copy of the bar table with an integer\n"
           "'signal' column: 1 buy, -1 sell, 0 nothing) and may define their own per-bar\n"
           "generate_signal(symbol, historical_data). on_data turns per-bar decisions into orders\n"
           "({'symbol', 'side', 'quantity'}; the quantity is `_order_quantity` when a subclass or the\n"
           "instance sets one, else None: the engine sizes it), read with get_orders and dropped with\n"
           "clear_orders.")
      .attr("_precompute_signals_ok", false)
      .attr("_bounds_own_history_window", false)
      .method("generate_signals", "(self, historical_data)",
              [](py::handle self, py::handle historical_data) -> py::object {
                std::string cls = py::type::handle_of(self).attr("__name__").cast<std::string>();
                nv::raise_not_implemented_error(cls + " does not implement generate_signals");
              },
              "The bar table with an integer 'signal' column added (1 buy, -1 sell, 0 nothing), as a copy; "
              "subclasses define it, the base raises NotImplementedError.\n\n"
              "historical_data: a pandas.DataFrame of bars, oldest first, with the columns the subclass reads "
              "('close' at least; prices in PKR).")
      .method("generate_signal", "(self, symbol, historical_data)",
              [](py::handle self, py::handle symbol, py::handle historical_data) {
                return generate_signal(self, historical_data);
              },
              "The decision at the last bar: \"BUY\", \"SELL\" or \"HOLD\", from the last 'signal' of "
              "generate_signals (HOLD for an empty table).\n\n"
              "symbol: the ticker the bars are of.\n"
              "historical_data: the bar table generate_signals takes.")
      .method("on_data", "(self, data)", on_data,
              "Adds an order for each symbol whose decision at its last bar is BUY or SELL; read them with "
              "get_orders.\n\n"
              "data: a dict from ticker to its bar table (as generate_signal takes it).")
      .method("get_orders", "(self)", [](py::handle self) { return orders_of(self).attr("copy")(); },
              "A copy of the pending orders: dicts with 'symbol', 'side' (\"BUY\" or \"SELL\") and 'quantity' "
              "(shares; None when the engine sizes the order).")
      .method("clear_orders", "(self)", [](py::handle self) { orders_of(self).attr("clear")(); },
              "Drops the pending orders.")
      .build();
}

}  // namespace

PYBIND11_MODULE(base, m) {
  m.doc() = "The strategy base class.";
  m.attr("BaseStrategy") = make_base_strategy(m);
  py::list all;
  all.append("BaseStrategy");
  m.attr("__all__") = all;
}
