// The telemetry chain (_build_telemetry), the strategy name written into trade
// records (_determine_strategy_name), system events (_log_system_event) and
// the backend log hook the paper logger forwards its records through
// (_build_backend_log_hook).
#include <string>
#include <string_view>

#include "engine.hpp"

#include "qorvex/native/errors.hpp"
#include "qorvex/native/http.hpp"
#include "qorvex/native/pynum.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace {

using namespace pybind11::literals;

// Shown in place of the API token: eight asterisks whatever the token is.
constexpr std::string_view kTokenMask = "********";

constexpr double kDefaultInitialCash = 1'000'000.0;

// str(value) with the user information of an address masked.
LineText& address(LineText& line, py::handle value) {
  line.text() += nv::http::redact_url(nv::utf8_pass(nv::steal(PyObject_Str(value.ptr()))));
  return line;
}

// The start of every line of the chain: "[" bot; its text goes on with "]".
LineText bot_line(py::handle bot_id) {
  LineText line;
  line << "[" << bot_id;
  return line;
}

// Records a system event in the engine's paper logger; dropped when the engine
// has none (yet). The extra named values are the event's context, none when
// there are none. A failure of the logger reaches the caller.
void log_system_event(py::handle self, py::handle event, py::handle message, py::handle level, py::dict context) {
  auto paper_logger = nv::find_attr(self, "_paper_logger");
  if (!paper_logger || !nv::is_truthy(*paper_logger)) return;
  py::object context_value = context.empty() ? py::object(py::none()) : py::object(context);
  paper_logger->attr("log_system")("event"_a = event, "message"_a = message, "level"_a = level,
                                   "context"_a = context_value);
}

// --- the backend log hook ---------------------------------------------------

// The hook's call: forwards one log record to the client the hook was built
// with; a failure of the client is reported in one console line and not
// passed on.
void call_hook(py::handle hook, py::handle level, py::handle message, py::handle context, py::handle stream) {
  py::object client = hook.attr("client");
  try {
    client.attr("log_event")("message"_a = message, "level"_a = level, "context"_a = context, "stream"_a = stream);
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    py::object error = e.value();
    py::object engine = hook.attr("engine");
    LineText line;
    line << "[" << py::object(engine.attr("bot_id")) << "] Failed to push " << stream << " log: " << error;
    line.print();
  }
}

// The class of the hooks: an instance keeps its client and its engine in
// instance attributes, where the cyclic collector sees them (engine -> paper
// logger -> hook -> engine is a cycle). Made on first use and kept.
py::handle hook_class() {
  static PyObject* cls = nullptr;
  if (!cls) {
    nv::ClassBuilder builder(py::str(kModule), "_BackendLogHook");
    builder.qualname("TradingEngine._build_backend_log_hook.<locals>._BackendLogHook")
        .doc("Forwards the paper logger's records to the backend through the client it was built with.")
        .init("(self, client, engine)",
              [](py::handle self, py::handle client, py::handle engine) {
                py::setattr(self, "client", client);
                py::setattr(self, "engine", engine);
              })
        .method("__call__", "(self, level, message, context, stream)", call_hook,
                "Sends one log record with the client's `log_event`; a failure is reported in one console line.");
    cls = builder.build().release().ptr();
  }
  return cls;
}

// The hook for the engine's backend client as it is now; none when the
// engine has no client.
py::object build_backend_log_hook(py::handle self) {
  py::object client = self.attr("_backend_client");
  if (!nv::is_truthy(client)) return py::none();
  return hook_class()(client, self);
}

// --- the chain --------------------------------------------------------------

// (sink, backend client): the given sink as it is, or the session and file
// sinks of a newly opened session followed by the dashboard callback or the
// backend relay. Nothing is caught: a failure ends the engine's construction.
py::tuple build_telemetry(py::handle self, py::handle telemetry, py::handle in_process_push) {
  if (nv::is_truthy(telemetry)) return py::make_tuple(telemetry, py::none());

  ModuleNames& n = names();
  py::object bot_id = self.attr("bot_id");
  py::object config = self.attr("config");
  py::object log_dir = config.attr("log_dir");

  py::object keeper = n.session_keeper("bot_id"_a = bot_id, "log_dir"_a = log_dir);
  py::setattr(self, "session_keeper", keeper);

  const char* mode = nv::is_truthy(config.attr("warm_start")) ? "live-warm" : "paper-live";
  py::object initial_cash = config.attr("initial_cash");
  if (!nv::is_truthy(initial_cash)) initial_cash = py::float_(kDefaultInitialCash);
  py::dict session_config;
  for (const char* field : {"cycle_minutes", "position_notional", "warm_start"})
    session_config[field] = py::object(config.attr(field));
  keeper.attr("start_session")("mode"_a = mode, "initial_cash"_a = initial_cash, "symbols"_a = self.attr("symbols"),
                               "config"_a = session_config);
  (bot_line(bot_id) << "] Started session: " << py::object(keeper.attr("current_session").attr("session_id"))).print();

  py::list sinks;
  sinks.append(n.session_telemetry(keeper, bot_id));
  sinks.append(n.file_telemetry(log_dir, bot_id));

  py::object client = py::none();
  py::object backend_url = config.attr("backend_url");
  py::object api_token = config.attr("api_token");
  const bool local_mode = nv::is_truthy(config.attr("local_mode"));
  if (!in_process_push.is_none()) {
    (bot_line(bot_id) << "] Using CallbackTelemetry (dashboard mode)").print();
    sinks.append(n.callback_telemetry(in_process_push));
  } else if (nv::is_truthy(backend_url) && nv::is_truthy(api_token) && !local_mode) {
    (bot_line(bot_id) << "] ✓ Initializing BackendRelayTelemetry").print();
    address(bot_line(bot_id) << "]   Backend URL: ", backend_url).print();
    (bot_line(bot_id) << "]   Token: " << kTokenMask).print();
    client = n.telemetry_client("bot_id"_a = bot_id, "api_token"_a = api_token,
                                "account_id"_a = config.attr("account_id"), "backend_url"_a = backend_url,
                                "bot_label"_a = bot_id, "user_id"_a = config.attr("user_id"),
                                "use_jwt_auth"_a = config.attr("use_jwt_auth"));
    sinks.append(n.backend_relay_telemetry(client));
    address(bot_line(bot_id) << "] ✓ Backend telemetry ready - will push to ", backend_url).print();
  } else if (local_mode) {
    (bot_line(bot_id) << "] 📁 Local mode: Using local files only (no backend)").print();
  } else {
    const std::string_view token_set = nv::is_truthy(api_token) ? "True" : "False";
    (address(bot_line(bot_id) << "] ⚠ WARNING: No backend telemetry (backend_url=", backend_url)
     << ", token=" << token_set << ")")
        .print();
  }
  return py::make_tuple(n.composite_telemetry(sinks), client);
}

// The strategy's `name` when it is a text (an empty one included), else its
// class name, else "custom_strategy".
py::object determine_strategy_name(py::handle /*self*/, py::handle strategy) {
  if (auto name = nv::find_attr(strategy, "name"); name && PyUnicode_Check(name->ptr())) return std::move(*name);
  if (auto cls = nv::find_attr(strategy, "__class__"))
    if (auto class_name = nv::find_attr(*cls, "__name__")) return std::move(*class_name);
  return py::str("custom_strategy");
}

const Member determine_strategy_name_member(
    "_determine_strategy_name", determine_strategy_name,
    "The name written into trade records: the strategy's `name` when it is a text, else its class name.");
const Member build_telemetry_member(
    "_build_telemetry", build_telemetry,
    "(sink, backend client): `telemetry` itself when given; otherwise a new session in a SessionKeeper with its\n"
    "session and file sinks, then the dashboard callback (`in_process_push`) or the backend relay with its\n"
    "TelemetryClient.");
const Member build_backend_log_hook_member(
    "_build_backend_log_hook", build_backend_log_hook,
    "The hook through which the paper logger sends log records to the backend with the engine's current backend\n"
    "client; None without a client.");
const Member log_system_event_member(
    "_log_system_event", log_system_event,
    "Records a system event in the paper logger, the extra named values as its context (None when there are\n"
    "none); dropped when the engine has no paper logger.");

}  // namespace

}  // namespace qorvex::trader_core::execution::cycle_engine
