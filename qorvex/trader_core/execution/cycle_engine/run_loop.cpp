// The engine's main loop (run_forever): the start-up both forms share, then
// either the bar-close form, which starts the live tick stream and idles while
// the stream's callbacks run the strategy, or the cycle form, which steps the
// engine from cycle to cycle with its consecutive-error policy and ends with
// the engine's stop.
//
// The background tasks made here (the account-update listener and the
// revaluation task) are held by the engine members that `stop` ends; this
// loop neither awaits nor cancels them.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "engine.hpp"
#include "revaluation.hpp"

#include "qorvex/native/coro_loop.hpp"
#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/patch.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace {

using namespace pybind11::literals;

constexpr const char* kListenerPrefix = "qorvex-account-update-";
// Bar-close form: the idle loop's step and the spacing of its status lines.
constexpr int kIdleStepS = 1;
constexpr int64_t kStatusEveryUs = 30'000'000;
// Cycle form.
constexpr int64_t kHourlySummaryEveryUs = 3'600'000'000;
constexpr long kMaxConsecutiveErrors = 10;
constexpr double kBackOffS = 5.0;

bool truthy_attr(py::handle obj, const char* name) { return nv::is_truthy(obj.attr(name)); }

bool is_keyboard_interrupt(const py::error_already_set& e) { return e.matches(PyExc_KeyboardInterrupt); }

py::object new_event() { return py::module_::import("asyncio").attr("Event")(); }

// value > 0 as the host compares it.
bool positive(py::handle value) {
  py::int_ zero(0);
  const int greater = PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_GT);
  if (greater < 0) throw py::error_already_set();
  return greater == 1;
}

// The microseconds from `earlier` to `later`, two aware date-times.
int64_t elapsed_us(py::handle later, py::handle earlier) {
  return nv::epoch_us_from_py(later) - nv::epoch_us_from_py(earlier);
}

// ---------------------------------------------------------------------------
// The start-up both forms share

// The account-update listener, when the configuration names a backend, a
// token and an account, and local mode is off (tested in this order).
void start_account_listener(py::handle self) {
  py::object config = self.attr("config");
  if (!truthy_attr(config, "backend_url") || !truthy_attr(config, "api_token") ||
      !truthy_attr(config, "account_id") || truthy_attr(config, "local_mode")) {
    return;
  }
  py::setattr(self, "_account_update_stop_event", new_event());
  LineText name;
  name << kListenerPrefix << py::object(self.attr("bot_id"));
  py::object task = nv::spawn_task(self.attr("_account_update_listener_loop")(), name.text());
  py::setattr(self, "_account_update_task", task);
}

void common_start_up(py::handle self) {
  self.attr("start")();
  self.attr("_sync_initial_portfolio")();
  start_account_listener(self);
  py::object now = names().now_tz();
  py::object status = self.attr("_exchange_hours_service").attr("get_status")();
  if (truthy_attr(status, "can_trade") && truthy_attr(self, "_queued_signals")) {
    log_line("Market is open on startup. Processing queued signals...");
    self.attr("_process_queued_signals")(now);
  }
}

// The revaluation task of either form (`loop` names the engine's coroutine
// member it runs), when the interval is positive and the backend does not
// keep the valuation; the predicate is asked only for a positive interval.
void start_revaluation(py::handle self, const char* loop) {
  py::object interval = self.attr("config").attr("revaluation_interval");
  if (!positive(interval)) return;
  if (nv::is_truthy(self.attr("_backend_is_source_of_truth")())) return;
  py::setattr(self, "_revaluation_stop_event", new_event());
  py::object task = nv::spawn_task(self.attr(loop)());
  py::setattr(self, "_revaluation_task", task);
  (LineText() << "⚡ Started real-time portfolio revaluation (interval: " << interval << "s)").print();
}

// ---------------------------------------------------------------------------
// The bar-close form

constexpr const char* kBanner[] = {
    "✅ WebSocket connected. Streaming market data...",
    "📊 Strategy will execute on bar close events",
    "🚫 Live prices come from backend WS only (no direct Tickvane socket)\n",
    "💡 Waiting for ticks and bar close events...",
    "   - Bars close every 15 minutes (at :00, :15, :30, :45)",
    "   - Strategy needs at least 14 bars of history for RSI calculation",
    "   - If market is closed, no ticks will be received\n",
};

void subscription_line(py::handle self) {
  py::object symbols = self.attr("symbols");
  LineText line;
  line << "📊 Subscribed to " << py::int_(py::len(symbols)) << " symbol(s): ";
  bool first = true;
  for (py::handle symbol : symbols) {
    if (!first) line << ", ";
    first = false;
    line << symbol;
  }
  line.print();
}

void status_line(py::handle service) {
  std::optional<py::object> prices = nv::find_attr(service, "_latest_prices");
  if (prices && nv::is_truthy(*prices)) {
    (LineText() << "💓 WebSocket active | " << py::int_(py::len(*prices))
                << " symbol(s) with price data | Waiting for bar close...")
        .print();
  } else {
    log_line("💓 WebSocket active | Waiting for ticks... (market may be closed)");
  }
}

// The guarded stretch: the stream started, the callbacks registered, the
// seeded evaluation, the revaluation task, the banner and the idle loop.
nv::Task<void> stream_stretch(py::handle self) {
  log_line("🔌 Starting WebSocket connection...");
  log_line("📡 DATA SOURCE: Velquin backend /ws/market (synthesized REST heartbeat)");
  py::object service = self.attr("service");
  co_await service.attr("start")();

  log_line("✅ WebSocket connection established successfully");
  subscription_line(self);
  service.attr("on_bar_close")(self.attr("_on_websocket_bar_close"));
  if (std::optional<py::object> on_raw_tick = nv::find_attr(service, "on_raw_tick")) {
    (*on_raw_tick)(self.attr("_on_backend_heartbeat_tick"));
  }
  self.attr("_evaluate_strategy_with_seeded_data")();
  start_revaluation(self, "_websocket_revaluation_loop");
  for (const char* line : kBanner) log_line(line);

  py::object last_status_time = names().now_tz();
  for (;;) {
    const bool running = truthy_attr(self, "is_running");
    if (!running) break;
    py::object pause = names().sleep(py::int_(kIdleStepS));
    co_await std::move(pause);
    py::object now = names().now_tz();
    if (elapsed_us(now, last_status_time) >= kStatusEveryUs) {
      status_line(self.attr("service"));
      last_status_time = std::move(now);
    }
  }
}

// A connection failure is told and passed on; a cancellation is absorbed; any
// other error passes. The stream is stopped on every way out, the engine is not.
nv::Task<void> run_bar_close(py::handle self) {
  std::exception_ptr pending;
  try {
    nv::Task<void> stretch = stream_stretch(self);
    co_await std::move(stretch);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ConnectionError)) {
      log_line("❌ WebSocket connection failed: " + nv::error_text(e));
      log_line("LIVE mode requires WebSocket connection. Stopping.");
      pending = std::current_exception();
    } else if (is_cancellation(e)) {
      log_line("Gracefully stopping WebSocket engine...");
    } else {
      pending = std::current_exception();
    }
  } catch (...) {
    pending = std::current_exception();
  }

  py::object service = self.attr("service");
  if (std::optional<py::object> stop = nv::find_attr(service, "stop")) {
    py::object stopping = (*stop)();
    co_await std::move(stopping);
  }
  log_line("WebSocket connection closed");
  if (pending) std::rethrow_exception(pending);
}

// ---------------------------------------------------------------------------
// The cycle form

struct Cycles {
  long cycles = 0;
  long consecutive_errors = 0;
  py::object last_hourly_summary = py::none();
  bool closed = false;  // the closing steps ran
};

// A completed step's bookkeeping: the hourly summary and the cycle limit.
// True when the limit is reached.
bool after_step(py::handle self, py::handle max_cycles, Cycles& c) {
  c.consecutive_errors = 0;
  c.cycles += 1;
  py::object now = names().now_tz();
  if (c.last_hourly_summary.is_none()) {
    c.last_hourly_summary = now;
  } else if (elapsed_us(now, c.last_hourly_summary) >= kHourlySummaryEveryUs) {
    self.attr("_print_hourly_summary")(now);
    c.last_hourly_summary = now;
  }
  if (max_cycles.is_none()) return false;
  py::int_ done(c.cycles);
  const int reached = PyObject_RichCompareBool(done.ptr(), max_cycles.ptr(), Py_GE);
  if (reached < 0) throw py::error_already_set();
  if (!reached) return false;
  (LineText() << "Reached max_cycles (" << max_cycles << "). Stopping.").print();
  return true;
}

// A failed step: told, counted and reported. True when the limit of failures
// in a row is reached.
bool count_failure(py::handle self, const py::error_already_set& failure, Cycles& c) {
  c.consecutive_errors += 1;
  py::int_ number(c.cycles + 1);
  LineText message;
  message << "Cycle " << number << " failed: " << failure.value();
  py::str message_text = nv::str_from_utf8_pass(message.text());
  log_line(message_text);
  self.attr("_log_system_event")("event"_a = "cycle_error", "message"_a = message_text, "level"_a = "error",
                                 "cycle"_a = number);
  if (c.consecutive_errors < kMaxConsecutiveErrors) return false;
  py::int_ count(c.consecutive_errors);
  LineText warning;
  warning << "Too many consecutive errors (" << count << "). Stopping.";
  py::str warning_text = nv::str_from_utf8_pass(warning.text());
  log_line(warning_text);
  self.attr("_log_system_event")("event"_a = "cycle_error_limit", "message"_a = warning_text, "level"_a = "error",
                                 "consecutive_errors"_a = count);
  return true;
}

enum class StepEnd { completed, limit_reached, cancelled, interrupted, failed };

// The loop of steps, waits and back-offs. An error leaving it arose outside
// the guarded step (in the wait, the back-off or the error policy).
nv::Task<void> step_loop(py::handle self, py::object max_cycles, Cycles& c) {
  for (;;) {
    const bool running = truthy_attr(self, "is_running");
    if (!running) co_return;

    StepEnd end = StepEnd::completed;
    std::optional<py::error_already_set> failure;
    try {
      py::object step = self.attr("cycle_once")();
      co_await std::move(step);
      end = after_step(self, max_cycles, c) ? StepEnd::limit_reached : StepEnd::completed;
    } catch (py::error_already_set& e) {
      if (is_cancellation(e)) {
        end = StepEnd::cancelled;
      } else if (is_keyboard_interrupt(e)) {
        end = StepEnd::interrupted;
      } else if (nv::is_ordinary_error(e)) {
        end = StepEnd::failed;
        failure.emplace(std::move(e));
      } else {
        throw;
      }
    } catch (const std::exception&) {
      nv::set_error_from_current_exception();
      end = StepEnd::failed;
      failure.emplace();
    }

    switch (end) {
      case StepEnd::cancelled: log_line("Gracefully stopping live engine..."); co_return;
      case StepEnd::interrupted: log_line("Manual stop detected."); co_return;
      case StepEnd::limit_reached: co_return;
      case StepEnd::failed: {
        const bool limit = count_failure(self, *failure, c);
        failure.reset();
        if (limit) co_return;
        py::object back_off = names().sleep(py::float_(kBackOffS));
        co_await std::move(back_off);
        continue;
      }
      case StepEnd::completed: break;
    }
    py::object wait = self.attr("_sleep_until_next_cycle")();
    co_await std::move(wait);
  }
}

void close_cycles(py::handle self, Cycles& c) {
  c.closed = true;
  self.attr("stop")();
  (LineText() << "Session ended. Total cycles: " << py::int_(c.cycles)).print();
}

// The closing steps also when the coroutine is closed before its end.
struct ClosingGuard {
  py::handle self;
  Cycles& c;
  ~ClosingGuard() {
    if (c.closed) return;
    try {
      close_cycles(self, c);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("the closing steps of TradingEngine.run_forever");
    } catch (...) {
    }
  }
};

nv::Task<void> run_cycles(py::handle self, py::object max_cycles) {
  start_revaluation(self, "_continuous_revaluation_loop");
  Cycles c;
  ClosingGuard guard{self, c};
  std::exception_ptr pending;
  try {
    nv::Task<void> loop = step_loop(self, std::move(max_cycles), c);
    co_await std::move(loop);
  } catch (py::error_already_set& e) {
    if (is_cancellation(e) || is_keyboard_interrupt(e)) {
      log_line("Shutdown signal received. Stopping gracefully...");
    } else {
      pending = std::current_exception();
    }
  } catch (...) {
    pending = std::current_exception();
  }
  close_cycles(self, c);
  if (pending) std::rethrow_exception(pending);
}

nv::Task<void> run_forever(py::handle self, py::object max_cycles) {
  common_start_up(self);
  const bool stream = truthy_attr(self, "_using_websocket");
  if (stream) {
    nv::Task<void> form = run_bar_close(self);
    co_await std::move(form);
  } else {
    nv::Task<void> form = run_cycles(self, std::move(max_cycles));
    co_await std::move(form);
  }
}

const Member run_forever_member(
    "run_forever", run_forever,
    "Starts the engine and runs it until it is stopped. On the live tick stream the strategy runs on every\n"
    "closed bar while this idles; on a polling data service it steps from cycle to cycle, at most\n"
    "`max_cycles` completed steps, and stops after 10 failed steps in a row. Cancellation ends it normally.");

}  // namespace

}  // namespace qorvex::trader_core::execution::cycle_engine
