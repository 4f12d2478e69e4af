// qorvex.data.bar_builder: ticks into interval-aligned OHLCV bars.
// The builder itself is native (bar_builder.hpp); this module gives it its
// Python names and the two records it reads and hands out.
#include <pybind11/pybind11.h>

#include "qorvex/native/bar_builder.hpp"
#include "qorvex/native/classes.hpp"

namespace py = pybind11;
namespace qn = qorvex::native;

// Sets up the Python side of the bar builder at import time. It makes two slotted dataclasses, one
// for incoming ticks and one for finished bars, and registers both with the native code before the
// builder type is created. The same two class objects are then published next to that type, so
// Python callers and the native side share one definition of each record.
PYBIND11_MODULE(bar_builder, m) {
  // Runs first, so a failure to load the native core ends this import before any class is made.
  py::module_::import("qorvex._native");
  m.doc() = "Aggregation of ticks into interval-aligned OHLCV bars.";
  py::object datetime = py::module_::import("datetime").attr("datetime");
  py::object optional_float = qn::type_expr("Optional[float]");

  // The four required fields precede those defaulting to None, as dataclasses demand; symbol,
  // price, volume and timestamp are enough to make a tick.
  py::object tick = qn::DataclassBuilder(m, "TickData")
                        .doc("One tick as the bar builder reads it (symbol, price, volume and time).")
                        .field("symbol", "str")
                        .field("price", "float")
                        .field("volume", "int")
                        .field("timestamp", datetime)
                        .field("high", optional_float, py::none())
                        .field("low", optional_float, py::none())
                        .field("open_price", optional_float, py::none())
                        .field("bid", optional_float, py::none())
                        .field("ask", optional_float, py::none())
                        .option("slots", true)
                        .build();
  // trades has a default and so must stay last; a bar made without it counts 0 trades.
  py::object bar = qn::DataclassBuilder(m, "AggregatedBar")
                       .doc("One closed OHLCV bar.")
                       .field("symbol", "str")
                       .field("timestamp", datetime)
                       .field("open", "float")
                       .field("high", "float")
                       .field("low", "float")
                       .field("close", "float")
                       .field("volume", "int")
                       .field("trades", "int", 0)
                       .option("slots", true)
                       .build();
  qn::bars::set_record_classes(tick, bar);

  m.attr("TickData") = tick;
  m.attr("AggregatedBar") = bar;
  m.attr("BarBuilder") = qn::bars::make_bar_builder_type("qorvex.data.bar_builder");
  py::list all;
  for (const char* name : {"BarBuilder", "TickData", "AggregatedBar"}) all.append(name);
  m.attr("__all__") = all;
}
