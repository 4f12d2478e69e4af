// qorvex.data._stream_demo: the stream client's demonstration program, apart
// from the stream client module so that loading the package never runs it.
// It connects PSXStreamClient to the paper environment's market stream
// without credentials, prints every tick and connection change for a while
// (60 seconds), then the cached prices, and stops the client.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "qorvex/native/coro.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/output.hpp"
#include "qorvex/native/fastcall.hpp"
#include "qorvex/native/pynum.hpp"

namespace py = pybind11;
namespace nv = qorvex::native;

namespace {

constexpr double kRunSeconds = 60.0;
const char* const kSymbols[] = {"OGDC", "HBL", "UBL", "MCB", "PPL"};

// Python's own format does the work, so the spec follows Python's rules: 84.5 with ".2f" gives
// "84.50". A value that refuses the spec, such as None, raises its Python error here.
std::string format(py::handle value, const char* spec) {
  return py::module_::import("builtins").attr("format")(value, spec).cast<std::string>();
}

void print_tick(py::handle tick) {
  nv::print_line("📊 " + py::str(tick.attr("symbol")).cast<std::string>() + ": Rs. " +
                 format(tick.attr("price"), ".2f") + " (" + format(tick.attr("change_percent"), "+.2f") +
                 "%) [Bid: " + format(tick.attr("bid"), ".2f") + ", Ask: " + format(tick.attr("ask"), ".2f") + "]");
}

void print_connection(py::handle connected) {
  nv::print_line(std::string("🔌 ") + (nv::is_truthy(connected) ? "Connected" : "Disconnected"));
}

nv::Task<void> demo(double seconds) {
  py::object client = py::module_::import("qorvex.data.stream_client").attr("PSXStreamClient")();
  // Both callbacks are registered before start is awaited, so ticks or connection changes that
  // arrive during the start can already be printed.
  client.attr("register_tick_callback")(
      nv::function("on_tick", "(tick)", print_tick));
  client.attr("register_connection_callback")(
      nv::function("on_connection", "(connected)", print_connection));
  py::list symbols;
  for (const char* s : kSymbols) symbols.append(s);
  py::object starting = client.attr("start")(symbols);
  co_await std::move(starting);  // a failed start shows in the client's log only
  // Awaiting asyncio's sleep suspends only this coroutine; a blocking sleep would hold up every
  // other task on the event loop for the whole run.
  py::object waiting = py::module_::import("asyncio").attr("sleep")(seconds);
  co_await std::move(waiting);
  nv::print_line("\n📈 Cached Prices:");
  py::dict prices = client.attr("get_cached_prices")();
  for (auto [symbol, price] : prices) {
    nv::print_line("  " + py::str(symbol).cast<std::string>() + ": Rs. " + format(price, ".2f"));
  }
  py::object stopping = client.attr("stop")();
  co_await std::move(stopping);
}

// run(argv): the program. "--seconds N" shortens the run.
int run(py::handle argv) {
  // The fixed prog keeps usage and error texts the same however the program is launched.
  py::object parser = py::module_::import("argparse").attr("ArgumentParser")(
      py::arg("prog") = "stream-demo",
      py::arg("description") = "Prints the backend market stream's ticks, then the cached prices.");
  parser.attr("add_argument")("--seconds", py::arg("type") = py::module_::import("builtins").attr("float"),
                              py::arg("default") = kRunSeconds, py::arg("help") = "how long to stream (default 60)");
  // With argv None, argparse reads sys.argv[1:]. Both --help and a bad value such as "--seconds
  // abc" raise SystemExit, which leaves run before any streaming starts.
  py::object args = parser.attr("parse_args")(argv);
  double seconds = args.attr("seconds").cast<double>();
  try {
    // asyncio.run makes its own event loop and raises RuntimeError if one is already running in
    // this thread; code inside a loop awaits main instead.
    py::module_::import("asyncio").attr("run")(nv::to_python(demo(seconds).named("main")));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    // 130 is the shell convention for a program ended by Ctrl-C: 128 plus signal number 2. Any
    // other exception goes on to the caller.
    return 130;
  }
  return 0;
}

}  // namespace

PYBIND11_MODULE(_stream_demo, m) {
  py::module_::import("qorvex._native");
  m.doc() = "The stream client's demonstration program (run by scripts/stream-demo).";
  // Calling main only creates the coroutine; nothing streams until the caller awaits it or hands
  // it to a loop.
  m.attr("main") = nv::function(
      "main", "()", []() { return nv::to_python(demo(kRunSeconds).named("main")); },
      "Streams for 60 seconds, then lists the cached prices.", "qorvex.data._stream_demo");
  m.attr("run") = nv::function(
      "run", "(argv=None)", run, "The program; returns its exit status.",
      "qorvex.data._stream_demo");
}
