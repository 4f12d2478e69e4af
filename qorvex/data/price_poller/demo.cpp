// The module's demonstration program, run by scripts/price-poller-demo (an
// extension module cannot be started with python -m): ten PSX symbols polled
// at high priority through TickvaneService for a minute, every update printed,
// then the queue's statistics. A normal import runs none of it; the program
// entry `_run_demo` defines `main` and `on_price_update` on the module, as
// the program's own names, and runs `main` on a new event loop.
#include <string>

#include "poller.hpp"

#include "qorvex/native/coro.hpp"
#include "qorvex/native/output.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/fastcall.hpp"

namespace qorvex::data::price_poller {

namespace {

const char* const kPortfolio[] = {"OGDC", "HBL", "UBL", "MCB", "PPL", "LUCK", "FFC", "EFERT", "PSO", "HUBC"};

// format(value, spec) for a number: a float's text computed here, anything
// else by the host's format.
std::string format_number(py::handle value, const char* spec) {
  if (PyFloat_CheckExact(value.ptr())) return nv::format_float(PyFloat_AS_DOUBLE(value.ptr()), spec);
  return py::module_::import("builtins").attr("format")(value, spec).cast<std::string>();
}

// on_price_update(update): one line per update.
void print_update(py::handle update) {
  nv::print_line("📊 " + host_text(update.attr("symbol")) + ": Rs. " + format_number(update.attr("price"), ".2f") +
                 " (" + format_number(update.attr("change_percent"), "+.2f") + "%)");
}

nv::Task<void> demo_main(py::module_ m, double duration) {
  py::object data_service = m.attr("TickvaneService")();
  py::object fetcher = m.attr("PriceFetcherQueue")(data_service, py::arg("max_rpm") = 100,
                                                   py::arg("safety_buffer") = 1.1, py::arg("batch_size") = 1,
                                                   py::arg("cache_ttl_seconds") = 30);
  fetcher.attr("register_callback")(m.attr("on_price_update"));
  py::list portfolio;
  for (const char* symbol : kPortfolio) portfolio.append(symbol);
  fetcher.attr("set_tickers")(portfolio, py::arg("priority") = m.attr("FetchPriority").attr("HIGH"));
  py::object starting = fetcher.attr("start")();
  co_await std::move(starting);
  py::object running = sleep_for(duration);
  co_await std::move(running);
  nv::print_line("");
  nv::print_line("📈 Statistics:");
  py::dict stats = fetcher.attr("get_stats")();
  for (auto [key, value] : stats) nv::print_line("  " + host_text(key) + ": " + host_text(value));
  py::object stopping = fetcher.attr("stop")();
  co_await std::move(stopping);
}

// The program entry: the working directory at the end of the module search
// path, TickvaneService loaded, `main` and `on_price_update` defined, `main`
// run to completion on a new event loop (tasks still running are cancelled
// when it shuts down).
void run_demo(double duration) {
  py::module_::import("sys").attr("path").attr("append")(".");
  py::module_ m = py::module_::import(kModule);
  m.attr("TickvaneService") = py::module_::import("qorvex.data.tickvane_service").attr("TickvaneService");
  m.attr("on_price_update") = nv::function(
      "on_price_update", "(update)", [](py::handle update) { print_update(update); }, "Prints one update.", kModule);
  m.attr("main") = nv::function(
      "main", "()", [duration]() { return nv::to_python(demo_main(py::module_::import(kModule), duration).named("main")); },
      "Polls the ten symbols, then prints the statistics.", kModule);
  py::module_::import("asyncio").attr("run")(m.attr("main")());
}

}  // namespace

void add_demo(py::module_& m) {
  m.attr("_run_demo") = nv::function(
      "_run_demo", "(duration=60.0)", [](py::handle duration) { run_demo(nv::to_float(duration)); },
      "The demonstration program (scripts/price-poller-demo); `duration` in seconds.", kModule);
}

}  // namespace qorvex::data::price_poller
