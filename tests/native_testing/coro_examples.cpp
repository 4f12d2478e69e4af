// Small coroutines (underscore names) that the tests and the benchmark
// drive; each shows one thing the bridge does.
#include <chrono>
#include <thread>
#include <vector>

#include <pybind11/stl.h>

#include "examples.hpp"
#include "qorvex/native/coro.hpp"
#include "qorvex/native/coro_loop.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/fastcall.hpp"

namespace qorvex::native_testing {

using namespace qorvex::native;

namespace {

py::object cancelled_error() { return py::module_::import("asyncio").attr("CancelledError"); }

// Appends `text` to a Python list when destroyed: shows that close() and a
// dropped coroutine run destructors.
class AppendOnExit {
 public:
  AppendOnExit(py::list log, const char* text) : log_(std::move(log)), text_(text) {}
  AppendOnExit(const AppendOnExit&) = delete;
  ~AppendOnExit() {
    try {
      log_.append(text_);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("AppendOnExit");
    }
  }

 private:
  py::list log_;
  const char* text_;
};

// Joins a worker thread with the GIL released.
class Joined {
 public:
  explicit Joined(std::thread t) : t_(std::move(t)) {}
  Joined(const Joined&) = delete;
  ~Joined() {
    if (t_.joinable()) {
      py::gil_scoped_release unlocked;
      t_.join();
    }
  }

 private:
  std::thread t_;
};

Task<py::object> return_value(py::object value) { co_return value; }

Task<py::object> await_value(py::object awaitable) { co_return co_await std::move(awaitable); }

Task<double> sleep_sum(std::vector<double> values, double delay) {
  py::object sleep = py::module_::import("asyncio").attr("sleep");
  double total = 0.0;
  for (double v : values) total += (co_await sleep(delay, v)).cast<double>();
  co_return total;
}

Task<py::object> raise_after(py::object awaitable, py::object exc) {
  co_await std::move(awaitable);
  if (PyExceptionClass_Check(exc.ptr())) raise_with_args(exc, py::tuple());
  raise_instance(exc);
}

Task<py::object> fail_after(py::object awaitable, std::string message) {
  co_await std::move(awaitable);
  throw std::invalid_argument(message);
}

// ("ok", value) or ("error", exception) for an ordinary error; anything
// else (cancellation) passes.
Task<py::tuple> catch_error(py::object awaitable) {
  try {
    py::object v = co_await std::move(awaitable);
    co_return py::make_tuple("ok", v);
  } catch (py::error_already_set& e) {
    if (!is_ordinary_error(e)) throw;
    co_return py::make_tuple("error", e.value());
  }
}

// Awaits `awaitable`; on cancellation awaits `cleanup()` and then lets the
// cancellation go on. `log` records the steps.
Task<py::object> cleanup_on_cancel(py::object awaitable, py::object cleanup, py::list log) {
  AppendOnExit guard(log, "guard released");
  std::exception_ptr pending;
  try {
    py::object v = co_await std::move(awaitable);
    log.append("finished");
    co_return v;
  } catch (py::error_already_set& e) {
    if (!e.matches(cancelled_error())) throw;
    log.append("cancelled");
    pending = std::current_exception();
  }
  co_await cleanup();
  log.append("cleaned up");
  std::rethrow_exception(pending);
}

// `depth` bridge frames awaiting each other directly; the innermost awaits
// `awaitable` and returns its integer result, each frame adds one.
Task<long> chain_level(py::object awaitable, int depth, py::list log) {
  AppendOnExit guard(log, "frame released");
  if (depth == 0) co_return (co_await std::move(awaitable)).cast<long>();
  long inner = co_await chain_level(std::move(awaitable), depth - 1, log);
  co_return inner + 1;
}

// Yields `n` times (bare yields) and returns what was sent in at each.
Task<py::list> echo_yields(int n) {
  py::list sent;
  for (int i = 0; i < n; ++i) sent.append(co_await yield_now());
  co_return sent;
}

struct WorkerRun {
  long sum;
  bool held_gil;
  bool on_other_thread;
};

// Sums 0..n-1 on the loop's executor.
Task<py::tuple> sum_in_executor(long n, bool fail) {
  std::thread::id loop_thread = std::this_thread::get_id();
  WorkerRun r = co_await run_in_executor([n, fail, loop_thread] {
    if (fail) throw std::runtime_error("the worker failed");
    long s = 0;
    for (long i = 0; i < n; ++i) s += i;
    return WorkerRun{s, PyGILState_Check() == 1, std::this_thread::get_id() != loop_thread};
  });
  co_return py::make_tuple(r.sum, r.held_gil, r.on_other_thread);
}

// A thread of its own computes value * 2 after `delay_ms` and hands it back.
Task<py::tuple> double_on_thread(long value, int delay_ms) {
  std::thread::id loop_thread = std::this_thread::get_id();
  Handoff<std::pair<long, bool>> handoff;
  Joined worker{std::thread([sender = handoff.sender(), value, delay_ms, loop_thread]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    sender.set_value({value * 2, std::this_thread::get_id() != loop_thread});
  })};
  auto [doubled, other_thread] = co_await handoff.wait();
  co_return py::make_tuple(doubled, other_thread);
}

// A worker that ends without handing back anything.
Task<long> silent_thread() {
  Handoff<long> handoff;
  Joined worker{std::thread([sender = handoff.sender()]() mutable { (void)sender; })};
  co_return co_await handoff.wait();
}

}  // namespace

void register_coroutine_examples(py::module_& m) {
  // Through the fast call entry: the bridge's own cost, without pybind11's dispatch.
  def_fast(m, "_return_fast", "(value)",
           [](py::object v) { return to_python(return_value(std::move(v)).named("_return_fast")); });
  m.def("_return", [](py::object v) { return return_value(std::move(v)).named("_return"); });
  m.def("_await_value", [](py::object a) { return await_value(std::move(a)).named("_await_value"); });
  m.def(
      "_sleep_sum",
      [](std::vector<double> values, double delay) { return sleep_sum(std::move(values), delay).named("_sleep_sum"); },
      py::arg("values"), py::arg("delay") = 0.0);
  m.def("_raise_after",
        [](py::object a, py::object exc) { return raise_after(std::move(a), std::move(exc)).named("_raise_after"); });
  m.def("_fail_after",
        [](py::object a, std::string msg) { return fail_after(std::move(a), std::move(msg)).named("_fail_after"); });
  m.def("_catch", [](py::object a) { return catch_error(std::move(a)).named("_catch"); });
  m.def("_cleanup_on_cancel", [](py::object a, py::object cleanup, py::list log) {
    return cleanup_on_cancel(std::move(a), std::move(cleanup), std::move(log)).named("_cleanup_on_cancel");
  });
  m.def("_chain", [](py::object a, int depth, py::list log) {
    return chain_level(std::move(a), depth, std::move(log)).named("_chain");
  });
  m.def("_echo_yields", [](int n) { return echo_yields(n).named("_echo_yields"); });
  m.def(
      "_sum_in_executor", [](long n, bool fail) { return sum_in_executor(n, fail).named("_sum_in_executor"); },
      py::arg("n"), py::arg("fail") = false);
  m.def(
      "_double_on_thread",
      [](long value, int delay_ms) { return double_on_thread(value, delay_ms).named("_double_on_thread"); },
      py::arg("value"), py::arg("delay_ms") = 0);
  m.def("_silent_thread", [] { return silent_thread().named("_silent_thread"); });
  m.def(
      "_wait_event",
      [](py::object event, std::optional<double> timeout) {
        return wait_event(std::move(event), timeout).named("_wait_event");
      },
      py::arg("event"), py::arg("timeout") = py::none());
  m.def(
      "_spawn", [](py::object coro, std::string name) { return spawn_task(std::move(coro), name); },
      py::arg("coro"), py::arg("name") = "");
  m.def("_cancel_and_wait", [](py::object task) { return cancel_and_wait(std::move(task)).named("_cancel_and_wait"); });
  m.def("_live_frames", [] { return live_coroutine_frames(); });
  m.def("_unnamed", [](py::object v) { return return_value(std::move(v)); });
}

}  // namespace qorvex::native_testing
