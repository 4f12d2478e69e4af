// qorvex.trader_core.execution._stream_handlers: kept for old imports; it
// defines nothing.
#include <pybind11/pybind11.h>

PYBIND11_MODULE(_stream_handlers, m) {
  m.doc() =
      "\nDeprecated module.\n\n"
      "Earlier SDK iterations experimented with extracting WebSocket handlers into a separate module.\n"
      "The production implementation lives in `qorvex.trader_core.execution.cycle_engine`.\n";
}
