// Revaluation between cycles and between bars: who holds the authoritative
// valuation (_backend_is_source_of_truth), one revaluation payload handed to
// the dashboard's callback sinks (_publish_revaluation_update), the periodic
// publication of the stream form (_websocket_revaluation_loop) and the
// mark-to-market of every raw tick (_on_backend_heartbeat_tick).
//
// The stream form's publication is the one place where engine code runs off
// the loop thread: it is handed to the loop's default executor, whose thread
// holds the GIL while it calls the metrics module, the backend client and the
// callbacks, as Python code on that thread would. The portfolio service
// guards its own state, so those reads stay consistent with the loop
// thread's revaluations and fills.
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "engine.hpp"
#include "revaluation.hpp"

#include "qorvex/native/coro_loop.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/fastcall.hpp"
#include "qorvex/native/kept.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace {

using namespace pybind11::literals;

constexpr const char* kTelemetryModule = "qorvex.trader_core.execution.telemetry";
constexpr const char* kLoopEnded = "WebSocket revaluation loop ended";

// The sink classes, read from the telemetry module at each publication.
const nv::PatchPoint composite_telemetry(kTelemetryModule, "CompositeTelemetry");
const nv::PatchPoint callback_telemetry(kTelemetryModule, "CallbackTelemetry");

// The keys and fixed values of a payload. The publication also runs on an
// executor thread, so they are made under the GIL without a C++ static guard
// (kept.hpp tells why); two threads may both make them, and one set is kept.
struct Keys {
  PyObject* timestamp = interned("timestamp");
  PyObject* type = interned("type");
  PyObject* bot_id = interned("bot_id");
  PyObject* equity = interned("equity");
  PyObject* cash = interned("cash");
  PyObject* positions_value = interned("positions_value");
  PyObject* positions = interned("positions");
  PyObject* equity_curve = interned("equity_curve");
  PyObject* metrics = interned("metrics");
  PyObject* total_return_pct = interned("total_return_pct");
  PyObject* session_return_pct = interned("session_return_pct");
  PyObject* cumulative_return_pct = interned("cumulative_return_pct");
  PyObject* unrealized_pnl = interned("unrealized_pnl");
  PyObject* realized_pnl = interned("realized_pnl");
  PyObject* exposure_pct = interned("exposure_pct");
  PyObject* revaluation = interned("revaluation");
};

Keys* made_keys = nullptr;

const Keys& keys() {
  if (made_keys == nullptr) {
    auto* made = new Keys();
    if (made_keys == nullptr) {
      made_keys = made;
    } else {
      delete made;  // the interned texts stay interned
    }
  }
  return *made_keys;
}

PyObject* cancelled_error_slot = nullptr;
PyObject* mapping_slot = nullptr;

// A string-keyed map as the backend client hands one back: a dict or any
// collections.abc.Mapping.
bool is_map(py::handle value) {
  if (PyDict_Check(value.ptr())) return true;
  PyObject* mapping = nv::kept(mapping_slot, [] { return nv::host_class("collections.abc", "Mapping"); });
  const int is = PyObject_IsInstance(value.ptr(), mapping);
  if (is < 0) throw py::error_already_set();
  return is == 1;
}

bool is_instance(py::handle value, const nv::PatchPoint& cls) {
  const int is = PyObject_IsInstance(value.ptr(), cls.get().ptr());
  if (is < 0) throw py::error_already_set();
  return is == 1;
}

py::object iso_text(py::handle now) { return nv::output_text(nv::isoformat_py(now)); }

// ---------------------------------------------------------------------------
// _backend_is_source_of_truth

// A backend client, an address, a token and local mode off, tested in this
// order; the first that fails answers false.
bool backend_is_source_of_truth(py::handle self) {
  if (!nv::is_truthy(nv::attr_or(self, "_backend_client", py::none()))) return false;
  py::object config = self.attr("config");
  if (!nv::is_truthy(config.attr("backend_url"))) return false;
  if (!nv::is_truthy(config.attr("api_token"))) return false;
  return !nv::is_truthy(config.attr("local_mode"));
}

// ---------------------------------------------------------------------------
// _publish_revaluation_update

// The payload from the backend's valuation: its figures as they come, no
// equity curve and no metrics.
py::dict backend_payload(py::handle self, py::handle now) {
  const Keys& k = keys();
  py::object bot_id = self.attr("bot_id");
  py::object valuation = self.attr("_backend_client")
                             .attr("get_portfolio_valuation")("bot_id"_a = bot_id, "mode"_a = "PAPER",
                                                              "refresh"_a = true);
  if (!is_map(valuation)) {
    nv::raise_type_error(std::string("the backend valuation is not a map: ") + Py_TYPE(valuation.ptr())->tp_name);
  }
  std::optional<py::object> stamp = find_key(valuation, k.timestamp);
  py::dict payload;
  set_item(payload, k.timestamp, stamp ? *stamp : iso_text(now));
  set_item(payload, k.type, k.revaluation);
  set_item(payload, k.bot_id, bot_id);
  set_item(payload, k.equity, get_or(valuation, k.equity, py::none()));
  set_item(payload, k.cash, get_or(valuation, k.cash, py::none()));
  set_item(payload, k.positions_value, get_or(valuation, k.positions_value, py::none()));
  set_item(payload, k.positions, get_or(valuation, k.positions, py::list()));
  set_item(payload, k.equity_curve, py::list());
  set_item(payload, k.metrics, py::dict());
  return payload;
}

// The payload computed from the paper portfolio at `prices`.
py::dict local_payload(py::handle self, py::handle now, py::handle prices) {
  const Keys& k = keys();
  py::object result = names().compute_portfolio_metrics("portfolio"_a = self.attr("portfolio"), "timestamp"_a = now,
                                                        "latest_prices"_a = prices,
                                                        "initial_capital"_a = self.attr("_initial_capital"));
  py::object record = item(result, k.metrics);
  py::dict metrics;
  set_item(metrics, k.total_return_pct, nv::steal(PyObject_GetAttr(record.ptr(), k.total_return_pct)));
  set_item(metrics, k.session_return_pct, nv::steal(PyObject_GetAttr(record.ptr(), k.session_return_pct)));
  set_item(metrics, k.cumulative_return_pct, nv::steal(PyObject_GetAttr(record.ptr(), k.cumulative_return_pct)));
  set_item(metrics, k.unrealized_pnl, get_or(result, k.unrealized_pnl, py::none()));
  set_item(metrics, k.realized_pnl, get_or(result, k.realized_pnl, py::none()));
  set_item(metrics, k.exposure_pct, nv::steal(PyObject_GetAttr(record.ptr(), k.exposure_pct)));

  py::dict payload;
  set_item(payload, k.timestamp, iso_text(now));
  set_item(payload, k.type, k.revaluation);
  set_item(payload, k.bot_id, self.attr("bot_id"));
  set_item(payload, k.equity, get_or(result, k.equity, py::none()));
  set_item(payload, k.cash, get_or(result, k.cash, py::none()));
  set_item(payload, k.positions_value, get_or(result, k.positions_value, py::none()));
  set_item(payload, k.positions, get_or(result, k.positions, py::list()));
  set_item(payload, k.equity_curve, get_or(result, k.equity_curve, py::list()));
  set_item(payload, k.metrics, metrics);
  return payload;
}

// The sink's callback called with the payload when it has one that is set;
// a failing callback is dropped without a word.
void call_back(py::handle sink, py::handle payload) {
  std::optional<py::object> callback = nv::find_attr(sink, "_callback");
  if (!callback || !nv::is_truthy(*callback)) return;
  on_ordinary_error([&] { (*callback)(payload); }, [](const py::error_already_set&) {});
}

// Only callback sinks receive a revaluation: those of a composite, in their
// order, or the sink itself.
void deliver(py::handle telemetry, py::handle payload) {
  if (is_instance(telemetry, composite_telemetry)) {
    py::object sinks = telemetry.attr("_sinks");
    for (py::handle sink : sinks) {
      if (is_instance(sink, callback_telemetry)) call_back(sink, payload);
    }
  } else if (is_instance(telemetry, callback_telemetry)) {
    call_back(telemetry, payload);
  }
}

void publish_steps(py::handle self, py::handle now, py::handle prices) {
  std::optional<py::object> telemetry = nv::find_attr(self, "_telemetry");
  if (!telemetry || !nv::is_truthy(*telemetry)) return;

  std::optional<py::dict> payload;
  if (nv::is_truthy(self.attr("_backend_is_source_of_truth")())) {
    on_ordinary_error([&] { payload = backend_payload(self, now); },
                      [](const py::error_already_set& e) {
                        (LineText() << "Backend valuation fallback failed: " << e.value()).print();
                      });
  }
  if (!payload) payload = local_payload(self, now, prices);
  deliver(*telemetry, *payload);
}

void publish_revaluation_update(py::handle self, py::handle now, py::handle current_prices) {
  on_ordinary_error([&] { publish_steps(self, now, current_prices); },
                    [](const py::error_already_set& e) {
                      (LineText() << "Error publishing revaluation: " << e.value()).print();
                    });
}

// ---------------------------------------------------------------------------
// _websocket_revaluation_loop

// The publication of one pass as a callable for the loop's executor. It holds
// the engine and what the publication reads of it until it has run, so a
// `stop` that does not wait for it leaves nothing it uses behind.
py::object publication_job(py::handle self, py::object now, py::object prices) {
  py::tuple held = py::make_tuple(nv::attr_or(self, "portfolio", py::none()),
                                  nv::attr_or(self, "_telemetry", py::none()),
                                  nv::attr_or(self, "_backend_client", py::none()));
  auto publish = [engine = py::reinterpret_borrow<py::object>(self), now = std::move(now),
                  prices = std::move(prices), held = std::move(held)]() {
    (void)held;
    engine.attr("_publish_revaluation_update")(now, prices);
  };
  return nv::function("TradingEngine._websocket_revaluation_loop.<locals>.publish", "()", std::move(publish),
                      "Publishes one revaluation of the stream form.", kModule);
}

// One pass: the latest prices published on the executor when there are any,
// then one interval's wait.
nv::Task<void> one_pass(py::handle self) {
  py::object prices = self.attr("service").attr("get_latest_prices")();
  if (nv::is_truthy(prices)) {
    py::object now = names().now_tz();
    py::object job = publication_job(self, std::move(now), std::move(prices));
    py::object published = nv::running_loop().attr("run_in_executor")(py::none(), std::move(job));
    co_await std::move(published);
  }
  py::object pause = names().sleep(self.attr("config").attr("revaluation_interval"));
  co_await std::move(pause);
}

// Passes until the stop event is set between two of them, or a cancellation.
nv::Task<void> run_passes(py::handle self) {
  for (;;) {
    const bool stopped = nv::is_truthy(self.attr("_revaluation_stop_event").attr("is_set")());
    if (stopped) break;

    std::optional<py::error_already_set> failure;
    bool cancelled = false;
    try {
      nv::Task<void> pass = one_pass(self);
      co_await std::move(pass);
    } catch (py::error_already_set& e) {
      if (is_cancellation(e)) {
        cancelled = true;
      } else if (nv::is_ordinary_error(e)) {
        failure.emplace(std::move(e));
      } else {
        throw;
      }
    } catch (const std::exception&) {
      nv::set_error_from_current_exception();
      failure.emplace();
    }
    if (cancelled) break;
    if (!failure) continue;

    (LineText() << "Revaluation error: " << failure->value()).print();
    failure.reset();
    bool cancelled_in_wait = false;
    py::object pause = names().sleep(self.attr("config").attr("revaluation_interval"));
    try {
      co_await std::move(pause);
    } catch (py::error_already_set& e) {
      if (!is_cancellation(e)) throw;
      cancelled_in_wait = true;
    }
    if (cancelled_in_wait) {
      log_line("Revaluation loop stopped");
      break;
    }
  }
}

// The loop's last line, also when the coroutine is closed before its end.
struct EndLine {
  bool logged = false;
  void log() {
    logged = true;
    log_line(kLoopEnded);
  }
  ~EndLine() {
    if (logged) return;
    try {
      log_line(kLoopEnded);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("the end line of TradingEngine._websocket_revaluation_loop");
    } catch (...) {
    }
  }
};

nv::Task<void> websocket_revaluation_loop(py::handle self) {
  EndLine end;
  std::exception_ptr failure;
  try {
    nv::Task<void> passes = run_passes(self);
    co_await std::move(passes);
  } catch (...) {
    failure = std::current_exception();
  }
  end.log();
  if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------
// _on_backend_heartbeat_tick

void on_backend_heartbeat_tick(py::handle self, py::handle /*tick*/) {
  on_ordinary_error(
      [&] {
        if (nv::is_truthy(self.attr("_backend_is_source_of_truth")())) return;
        std::optional<py::object> get_mtm_prices = nv::find_attr(self.attr("service"), "get_mtm_prices");
        if (!get_mtm_prices) return;
        py::object marks = (*get_mtm_prices)();
        if (!nv::is_truthy(marks)) return;
        self.attr("portfolio").attr("revalue_and_snapshot")(names().now_tz(), marks);
      },
      [](const py::error_already_set& e) {
        py::object logger = names().logger.get();
        if (!nv::log_enabled(logger, nv::LogLevel::debug)) return;
        logger.attr("debug")("Heartbeat revalue skipped: %s", e.value());
      });
}

const Member backend_is_source_of_truth_member(
    "_backend_is_source_of_truth", backend_is_source_of_truth,
    "True when the backend keeps the portfolio's valuation: a backend client, a backend address and an API\n"
    "token, with local mode off.");
const Member publish_revaluation_update_member(
    "_publish_revaluation_update", publish_revaluation_update,
    "Hands one revaluation payload to the callback sinks of the telemetry chain: the backend's valuation when\n"
    "the backend is the source of truth, else (or when that valuation cannot be had) one computed from the\n"
    "paper portfolio at `current_prices`. Failures are console lines.");
const Member websocket_revaluation_loop_member(
    "_websocket_revaluation_loop", websocket_revaluation_loop,
    "Publishes a revaluation at the stream's latest prices every `revaluation_interval` seconds, each on a\n"
    "thread of the loop's executor, until the stop event is set or the task is cancelled.");
const Member on_backend_heartbeat_tick_member(
    "_on_backend_heartbeat_tick", on_backend_heartbeat_tick,
    "Raw-tick callback: marks the portfolio to the stream's mark prices unless the backend is the source of\n"
    "truth; a failure is a debug record.");

}  // namespace

bool is_cancellation(const py::error_already_set& e) {
  PyObject* cls = nv::kept(cancelled_error_slot, [] { return nv::host_class("asyncio", "CancelledError"); });
  return e.matches(cls);
}

}  // namespace qorvex::trader_core::execution::cycle_engine
