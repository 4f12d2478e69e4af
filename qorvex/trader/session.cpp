// The paper and live sessions of a Trader: start_paper_sim, the awaitable
// session (credential, backend address and account, the dashboard, the
// engine configuration, the data service by mode, the engine and its run,
// then the clean-up), and run_paper_sim, which runs it to its end on an event
// loop of its own or, through nest_asyncio, on the caller's running loop.
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorvex/native/coro.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/fastcall.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/signature.hpp"
#include "qorvex/native/text.hpp"
#include "qorvex/native/classes.hpp"
#include "trader.hpp"

namespace qorvex::trader {

namespace {

using namespace pybind11::literals;

// The sixteen session keywords, in their order, then the extra keywords.
constexpr const char* kSessionParams =
    "(self, api_token: Optional[str] = None, api_key: Optional[str] = None, account_id: Optional[str] = None, "
    "user_id: Optional[str] = None, backend_url: Optional[str] = None, base_url: Optional[str] = None, "
    "warm_start: bool = False, max_cycles: Optional[int] = None, log_dir: Optional[Union[str, PathLike]] = None, "
    "dashboard: bool = False, dashboard_host: str = '127.0.0.1', dashboard_port: int = 8787, "
    "dashboard_auto_open: bool = True, dashboard_log_level: str = 'warning', mode: TradingMode = TradingMode.LIVE, "
    "revaluation_interval: int = 30, **kwargs: Any) -> None";

constexpr const char* kKeywords[] = {"api_token",      "api_key",        "account_id",          "user_id",
                                     "backend_url",    "base_url",       "warm_start",          "max_cycles",
                                     "log_dir",        "dashboard",      "dashboard_host",      "dashboard_port",
                                     "dashboard_auto_open", "dashboard_log_level", "mode", "revaluation_interval"};

// The arguments of both methods, for their docstrings.
constexpr const char* kSessionArgumentsDoc =
    "\n\n"
    "api_key, api_token: the credential (api_key first, else api_token, else QORVEX_API_KEY_ID).\n"
    "account_id: the backend's paper account; None for the bot's default one.\n"
    "user_id: the user the session belongs to; None derives one from the bot and the credential.\n"
    "backend_url, base_url: the backend address (base_url first; default the settings').\n"
    "warm_start: seeds the bars from history first, so the strategy decides at once.\n"
    "max_cycles: stops after this many cycles; None runs until stopped.\n"
    "log_dir: the folder of the session's logs and records (default 'logs').\n"
    "dashboard: serves the web dashboard during the session.\n"
    "dashboard_host, dashboard_port: the dashboard's address and TCP port.\n"
    "dashboard_auto_open: opens the dashboard in the browser.\n"
    "dashboard_log_level: the dashboard server's log level (\"warning\", \"info\", ...).\n"
    "mode: the TradingMode of the session's market data (LIVE, WARM_START, ...).\n"
    "revaluation_interval: seconds between revaluations of the positions at the stream's prices.\n"
    "kwargs: EngineConfig fields by name, and data_service, the session's data service.";

constexpr const char* kCredentialVariable = "QORVEX_API_KEY_ID";
constexpr long kDefaultCycleMinutes = 15;
constexpr double kDefaultPositionNotional = 100000.0;

constexpr const char* kLiveAccountMessage =
    "Trader.start_paper_sim() supports paper accounts only. Use QorvexClient(account_id='live-brokerage', ...) for "
    "live brokerage reads and orders.";
constexpr const char* kNeedsKeyMessage = "api_key is required for account-scoped paper trading.";
constexpr const char* kNeedsUserMessage = "user_id is required for account-scoped paper trading.";
constexpr const char* kNestedLoopMessage =
    "Cannot run paper trading inside an existing event loop.\n"
    "Install nest_asyncio (Debian: python3-nest-asyncio) or use \"await trader.start_paper_sim(...)\" instead.";

// One session's arguments as the caller gave them (defaults filled in).
struct SessionArgs {
  py::object values[std::size(kKeywords)];
  py::dict extras;

  py::handle operator[](const char* name) const {
    for (size_t i = 0; i < std::size(kKeywords); ++i) {
      if (std::string_view(kKeywords[i]) == name) return values[i];
    }
    throw std::logic_error(std::string("no session keyword ") + name);
  }
  // All sixteen by name, then the extras, for passing the session on.
  py::dict as_keywords() const {
    py::dict kw;
    for (size_t i = 0; i < std::size(kKeywords); ++i) kw[kKeywords[i]] = values[i];
    for (auto item : extras) kw[item.first] = item.second;
    return kw;
  }
};

SessionArgs bind_session(const nv::Args& bound) {
  SessionArgs s;
  for (size_t i = 0; i < std::size(kKeywords); ++i) s.values[i] = py::reinterpret_borrow<py::object>(bound[i + 1]);
  s.extras = py::reinterpret_borrow<py::dict>(bound["kwargs"]);
  return s;
}

bool equals(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool truthy(py::handle obj) { return nv::is_truthy(obj); }

py::object path_of(py::handle value) { return py::module_::import("pathlib").attr("Path")(value); }

py::object asyncio() { return py::module_::import("asyncio"); }

// How a step of the session ended, as a host error (a C++ error as the host
// error it stands for).
py::error_already_set current_as_host_error() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    return e;
  } catch (...) {
    nv::set_error_from_current_exception();
    return py::error_already_set();
  }
}

// The errors of a clean-up: the first one reaches the caller; each later one
// is put at the end of the first one's chain of contexts, so that the
// traceback shows all of them.
class Errors {
 public:
  void add(py::error_already_set e) {
    if (first_) {
      append_context(first_->value(), e.value());
    } else {
      first_.emplace(std::move(e));
    }
  }
  // Runs `step`, keeping its error instead of raising it.
  template <class F>
  void run(F&& step) {
    try {
      step();
    } catch (...) {
      add(current_as_host_error());
    }
  }
  void raise_if_any() {
    if (first_) throw *first_;
  }

 private:
  static void append_context(py::handle first, py::handle later) {
    if (first.is(later)) return;
    py::handle tail = first;
    for (int guard = 0; guard < 64; ++guard) {  // a context chain may loop
      py::object next = tail.attr("__context__");
      if (next.is_none()) break;
      if (next.is(later)) return;
      tail = next;
    }
    PyException_SetContext(tail.ptr(), py::reinterpret_borrow<py::object>(later).release().ptr());
  }
  std::optional<py::error_already_set> first_;
};

bool is_interrupt_or_cancel(const py::error_already_set& e) {
  return e.matches(PyExc_KeyboardInterrupt) || e.matches(asyncio().attr("CancelledError"));
}

// Step 3: the backend address, or None for a local session.
py::object effective_backend_url(const SessionArgs& s, py::handle credential) {
  py::object given = truthy(s["base_url"]) ? py::reinterpret_borrow<py::object>(s["base_url"])
                     : truthy(s["backend_url"]) ? py::reinterpret_borrow<py::object>(s["backend_url"])
                                                : py::object(py::str(""));
  py::object address = given.attr("strip")();
  if (truthy(address)) return address;
  if (!truthy(credential)) return py::none();
  // A settings object without an address leaves the session local.
  py::object configured = names().settings.get().attr("backend_url");
  if (!truthy(configured)) return py::none();
  return configured.attr("rstrip")("/");
}

// Step 11: the data service of the session's mode.
py::object data_service_for(py::handle self, py::handle mode, py::handle given, py::handle interval,
                            py::handle token) {
  py::object modes = names().trading_mode.get();
  py::object source_class = names().tick_stream_source.get();
  auto new_source = [&] {
    return source_class("symbols"_a = self.attr("symbols"), "interval_minutes"_a = interval, "token"_a = token,
                        "mode"_a = mode);
  };
  const bool live = equals(mode, modes.attr("LIVE"));
  if (given.is_none()) {
    if (live || equals(mode, modes.attr("WARM_START"))) return new_source();
    return py::none();
  }
  if (live && !is_instance(given, source_class)) {
    const std::string cls = nv::utf8_pass(py::type::handle_of(given).attr("__name__"));
    nv::raise_value_error("LIVE mode requires TickStreamSource, but got " + cls +
                          ". Ensure data_service is a TickStreamSource instance.");
  }
  return py::reinterpret_borrow<py::object>(given);
}

// Steps 9 to 13: the configuration, the data service and the engine, which
// is stored in the Trader's `_engine`.
void build_engine(py::handle self, SessionArgs& s, py::handle effective, py::handle validated,
                  py::handle resolved, bool use_jwt, py::handle handle) {
  const bool local_mode = effective.is_none();
  py::object data_service = s.extras.attr("pop")("data_service", py::none());

  py::object config_map = self.attr("_config");
  py::dict c;
  c["cycle_minutes"] = config_map.attr("get")("cycle_minutes", kDefaultCycleMinutes);
  c["position_notional"] = config_map.attr("get")("position_notional", kDefaultPositionNotional);
  const bool has_address = truthy(effective);
  c["require_token"] = py::bool_(truthy(validated) && has_address);
  c["api_token"] = validated;
  c["account_id"] = has_address ? py::object(resolved.attr("account_id")) : py::object(py::none());
  c["use_jwt_auth"] = py::bool_(use_jwt && has_address);
  c["backend_url"] = effective;
  c["warm_start"] = s["warm_start"];
  if (truthy(s["user_id"])) {
    c["user_id"] = s["user_id"];
  } else if (truthy(validated)) {
    c["user_id"] = self.attr("_compute_user_id")(validated);
  } else {
    c["user_id"] = "local-user";
  }
  c["local_mode"] = py::bool_(local_mode);
  c["revaluation_interval"] = s["revaluation_interval"];
  for (auto item : s.extras) c[item.first] = item.second;
  if (!s["log_dir"].is_none()) c["log_dir"] = path_of(s["log_dir"]);
  py::object initial_cash = config_map.attr("get")("initial_cash");
  if (truthy(initial_cash)) c["initial_cash"] = initial_cash;

  py::object config = names().engine_config(**c);
  py::object service = data_service_for(self, s["mode"], data_service, c["cycle_minutes"], validated);
  py::object push = handle.is_none() ? py::object(py::none()) : py::object(handle.attr("publish"));
  py::object engine = names().trading_engine(
      "symbols"_a = self.attr("symbols"), "strategy"_a = self.attr("_strategy"), "config"_a = config,
      "bot_id"_a = self.attr("bot_id"), "data_service"_a = service, "in_process_push"_a = push,
      "trading_mode"_a = s["mode"]);
  py::setattr(self, "_engine", engine);

  py::object adapter = nv::attr_or(self, "_adapter", py::none());
  if (!adapter.is_none()) {
    if (auto portfolio = nv::find_attr(engine, "portfolio")) {
      adapter.attr("set_portfolio_service")(*portfolio);
      adapter.attr("set_engine")(engine);
    }
  }
}

nv::Task<void> run_session(py::object self, SessionArgs s) {
  // Steps 1 to 8: credential, address, account, token, dashboard.
  py::object require_token = py::module_::import("qorvex.auth").attr("require_token");
  py::object credential = truthy(s["api_key"])     ? py::reinterpret_borrow<py::object>(s["api_key"])
                          : truthy(s["api_token"]) ? py::reinterpret_borrow<py::object>(s["api_token"])
                                                   : py::module_::import("os").attr("environ").attr("get")(
                                                         kCredentialVariable);
  py::object effective = effective_backend_url(s, credential);
  py::object resolved = names().resolve_account_context("account_id"_a = s["account_id"],
                                                        "bot_id"_a = self.attr("bot_id"), "mode"_a = "PAPER");
  const bool account_given = truthy(s["account_id"]);
  if (account_given && equals(resolved.attr("mode"), py::str("LIVE"))) nv::raise_value_error(kLiveAccountMessage);
  const bool use_jwt = account_given && truthy(resolved.attr("is_paper"));
  py::setattr(self, "bot_id", resolved.attr("bot_id"));

  py::object validated = py::none();
  if (truthy(effective)) {
    if (use_jwt) {
      if (!truthy(credential)) nv::raise_value_error(kNeedsKeyMessage);
      if (!truthy(s["user_id"])) nv::raise_value_error(kNeedsUserMessage);
      validated = credential;
    } else {
      validated = require_token("api_token"_a = credential, "backend_url"_a = effective);
    }
  }

  py::object log_dir = truthy(s["log_dir"]) ? path_of(s["log_dir"]) : path_of(py::str("logs"));
  const bool attached_before = !self.attr("_dashboard_handle").is_none();
  py::tuple activated = self.attr("_activate_dashboard")(
      "enable"_a = s["dashboard"], "host"_a = s["dashboard_host"], "port"_a = s["dashboard_port"],
      "auto_open"_a = s["dashboard_auto_open"], "log_level"_a = s["dashboard_log_level"], "log_dir"_a = log_dir);
  py::object handle = activated[0];
  const bool owned = truthy(activated[1]);

  try {
    build_engine(self, s, effective, validated, resolved, use_jwt, handle);
  } catch (...) {
    // A dashboard this call created and started does not outlive a session
    // that never ran; one attached earlier is left as it was.
    Errors errors;
    errors.add(current_as_host_error());
    if (owned && !attached_before) errors.run([&] { handle.attr("close")(); });
    errors.raise_if_any();
  }

  // Step 14: the run. An interrupt or a cancellation ends it normally.
  Errors errors;
  try {
    py::object engine = self.attr("_engine");
    co_await engine.attr("run_forever")("max_cycles"_a = s["max_cycles"]);
  } catch (py::error_already_set& e) {
    if (!is_interrupt_or_cancel(e)) errors.add(e);
  } catch (...) {
    errors.add(current_as_host_error());
  }

  // Step 15: every step runs; the first error reaches the caller.
  errors.run([&] { self.attr("_engine").attr("stop")(); });
  errors.run([&] {
    py::object user = self.attr("_strategy_instance");
    if (!user.is_none()) run_user_hook(user, "on_end");
  });
  if (owned && !handle.is_none()) errors.run([&] { handle.attr("close")(); });
  errors.raise_if_any();
}

py::object start_paper_sim(const nv::Args& bound) {
  py::handle self = bound[0];
  SessionArgs s = bind_session(bound);
  return nv::method_coroutine(run_session(py::reinterpret_borrow<py::object>(self), std::move(s)),
                              "Trader.start_paper_sim", self);
}

// asyncio.get_running_loop(), or None outside a running loop.
py::object running_loop_or_none() {
  py::object loop = asyncio().attr("events").attr("_get_running_loop")();
  return loop;
}

// What asyncio.run does when its main task has ended: the tasks still
// pending are cancelled and awaited, then async generators and the default
// executor are shut down.
void wind_down(py::handle loop) {
  py::object aio = asyncio();
  py::object pending = aio.attr("all_tasks")(loop);
  if (truthy(pending)) {
    for (py::handle task : pending) task.attr("cancel")();
    loop.attr("run_until_complete")(aio.attr("gather")(*pending, "return_exceptions"_a = true));
  }
  loop.attr("run_until_complete")(loop.attr("shutdown_asyncgens")());
  loop.attr("run_until_complete")(loop.attr("shutdown_default_executor")());
}

// The session on a new event loop. An interrupt that escapes the loop's
// wait (it did not pass through the session's own await) cancels the
// session, whose clean-up then runs on the loop before the interrupt goes on
// to the caller.
void run_on_new_loop(py::object coro) {
  py::object aio = asyncio();
  py::object loop = aio.attr("new_event_loop")();
  aio.attr("set_event_loop")(loop);
  Errors outcome;
  try {
    py::object task = loop.attr("create_task")(coro);
    try {
      loop.attr("run_until_complete")(task);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_KeyboardInterrupt) || truthy(task.attr("done")())) throw;
      outcome.add(e);
      task.attr("cancel")();
      outcome.run([&] { loop.attr("run_until_complete")(task); });
    }
  } catch (...) {
    outcome.add(current_as_host_error());
  }
  outcome.run([&] { wind_down(loop); });
  outcome.run([&] { aio.attr("set_event_loop")(py::none()); });
  outcome.run([&] { loop.attr("close")(); });
  outcome.raise_if_any();
}

py::object run_paper_sim(const nv::Args& bound) {
  py::handle self = bound[0];
  SessionArgs s = bind_session(bound);
  py::dict keywords = s.as_keywords();
  py::object loop = running_loop_or_none();
  if (!loop.is_none()) {
    py::object nest;
    try {
      nest = py::module_::import("nest_asyncio");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError)) throw;
      nv::raise_runtime_error(kNestedLoopMessage);
    }
    nest.attr("apply")(loop);
    loop.attr("run_until_complete")(self.attr("start_paper_sim")(**keywords));
    return py::none();
  }
  run_on_new_loop(self.attr("start_paper_sim")(**keywords));
  return py::none();
}

// Seventeen parameters and the extras are more than a typed fast method
// declares: the method is one over its list, its arguments read by name.
py::object session_method(py::module_& m, const char* name, nv::ArgsCall fn, const char* doc) {
  return nv::make_args_method(std::string("Trader.") + name, kSessionParams, std::move(fn),
                              std::string(doc) + kSessionArgumentsDoc, nv::module_name(m), session_scope(m));
}

}  // namespace

py::dict session_scope(py::module_& m) {
  py::dict globals;
  globals["TradingMode"] = m.attr("TradingMode");
  globals["PathLike"] = py::module_::import("os").attr("PathLike");
  return globals;
}

py::object make_start_paper_sim(py::module_& m) {
  return session_method(
      m, "start_paper_sim", start_paper_sim,
      "The paper or live session as an awaitable: nothing runs until it is awaited, and awaiting it runs the\n"
      "whole session (credential, backend address and account, the optional dashboard, the engine and its run,\n"
      "then the engine stopped, the strategy's on_end and an owned dashboard closed). An interrupt or a\n"
      "cancellation during the run ends the session normally. Extra keywords are EngineConfig fields, except\n"
      "data_service, the session's data service.");
}

py::object make_run_paper_sim(py::module_& m) {
  return session_method(m, "run_paper_sim", run_paper_sim,
                        "Runs start_paper_sim with the same arguments to its end: on a new event loop, or inside\n"
                        "an already running one through nest_asyncio. An interrupt while the loop waits ends the\n"
                        "session (its clean-up done) and then reaches the caller.");
}

}  // namespace qorvex::trader
