// qorvex.trader_core.execution.cycle_engine: the module's names, its lines
// and the empty intraday frame, shared by every unit.
#include "engine.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

ModuleNames& names() {
  static ModuleNames* n = new ModuleNames();  // lives as long as the module
  return *n;
}

void log_line(py::handle text, bool exc_info) {
  if (exc_info) {
    names().log_line(text, py::arg("exc_info") = true);
  } else {
    names().log_line(text);
  }
}

void log_line(std::string_view text, bool exc_info) { log_line(nv::output_text(text), exc_info); }

void log_at(nv::LogLevel level, std::string_view message) { nv::log_on(names().logger.get(), level, message); }

py::object empty_intraday_frame() {
  py::module_ np = py::module_::import("numpy");
  py::object empty = np.attr("empty");
  py::dict columns;
  columns["ts"] = empty(0, "datetime64[ns]");
  columns["price"] = empty(0, "float64");
  columns["volume"] = empty(0, "float64");
  return py::module_::import("pandas").attr("DataFrame")(columns);
}

}  // namespace qorvex::trader_core::execution::cycle_engine
