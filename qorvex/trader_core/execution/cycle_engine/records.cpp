// EngineConfig, the engine's configuration record, and SignalSnapshot, one
// pending decision for one symbol: real dataclasses.
#include "engine.hpp"

#include "qorvex/native/classes.hpp"
#include "qorvex/native/errors.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace {

// The fields of EngineConfig, in order: the constructor's positions, the
// equality's order and the text form's.
constexpr const char* kConfigFields[] = {
    "cycle_minutes",
    "lookback_days",
    "position_notional",
    "capital_allocation",
    "min_lot",
    "initial_cash",
    "log_dir",
    "backend_url",
    "backend_endpoint",
    "api_token",
    "account_id",
    "use_jwt_auth",
    "require_token",
    "bias_threshold_pct",
    "use_cache",
    "verbose_warm_start",
    "record_warm_start_trades",
    "fast_sleep_seconds",
    "slippage_bps",
    "commission_per_share",
    "commission_pct_notional",
    "warm_start",
    "reset_account",
    "user_id",
    "allow_short",
    "detailed_logs",
    "verbose",
    "metrics_path",
    "trades_path",
    "price_log_threshold_pct",
    "unrealized_log_threshold",
    "reset_session_metrics_on_warm_start",
    "local_mode",
    "revaluation_interval",
    "allow_immediate_execution",
};

// Compared by content with each name of kConfigFields, so it has to stay equal to the credential's
// entry there. If the field were renamed in the table and the builder but not here, no entry would
// match and the token would be printed in full.
constexpr const char* kMaskedField = "api_token";

// The dataclass text form, "EngineConfig(cycle_minutes=15, ...)", with the
// credential shown as '***' whenever it holds a value: the record is printed
// and logged where a token must not appear. A record reached again while its
// own text is being made shows as "...", as a dataclass's does.
py::object config_repr(py::handle self) {
  // Py_ReprEnter marks the object as being printed in this thread. It gives 0 on the first entry,
  // 1 when the object is already marked and -1 with a Python error set.
  const int entered = Py_ReprEnter(self.ptr());
  if (entered < 0) throw py::error_already_set();
  if (entered > 0) return py::str("...");
  // Declared only after a result of 0, so a nested call that returned "..." doesn't remove the
  // outer call's mark. The destructor also clears the mark when an attribute read or a repr below
  // throws; otherwise later prints in this thread would show just "...".
  struct Leave {
    PyObject* obj;
    ~Leave() { Py_ReprLeave(obj); }
  } leave{self.ptr()};

  py::list parts;
  // The text is built from this table alone: a field added only to the builder would be missing
  // from it, and a name without an attribute raises AttributeError.
  for (const char* name : kConfigFields) {
    py::object value = self.attr(name);
    // The test is for None, not for truth, so None stays visible as api_token=None while a token
    // gives api_token='***', quotes included as in a string's repr. The real token's repr is never
    // made in that case.
    py::str shown = std::string_view(name) == kMaskedField && !value.is_none() ? py::str("'***'") : py::repr(value);
    parts.append(nv::steal(PyUnicode_FromFormat("%s=%U", name, shown.ptr())));
  }
  // Read from the instance's class, so a subclass prints under its own name, though still with
  // just the table's fields.
  py::object qualname = self.attr("__class__").attr("__qualname__");
  py::str body = py::str(", ").attr("join")(parts);
  return nv::steal(PyUnicode_FromFormat("%S(%U)", qualname.ptr(), body.ptr()));
}

// Path serves twice: as the annotation of log_dir and to make its default, Path("logs").
py::object make_engine_config(py::module_& m) {
  py::object path = py::module_::import("pathlib").attr("Path");
  py::object optional_path = py::module_::import("typing").attr("Optional")[path];
  // Each field has a default, so a record can be made without arguments. The calls must keep the
  // order of kConfigFields. The generated repr is turned off and config_repr put in its place,
  // because a plain dataclass repr would show the token.
  return nv::DataclassBuilder(m, "EngineConfig")
      .doc("Configuration of a TradingEngine: cycle length, sizing, fill costs, backend connection, warm start,\n"
           "logging and the engine's files. The record holds values only; the engine reads each field when it\n"
           "uses it. Its text form shows a set api_token as '***'.")
      .field("cycle_minutes", "int", 15)
      .field("lookback_days", "int", 2)
      .field("position_notional", "float", 100000.0)
      .field("capital_allocation", "Optional[float]", py::none())
      .field("min_lot", "int", 1)
      .field("initial_cash", "Optional[float]", py::none())
      .field("log_dir", path, path("logs"))
      .field("backend_url", "Optional[str]", py::none())
      .field("backend_endpoint", "str", "/live/metrics")
      .field("api_token", "Optional[str]", py::none())
      .field("account_id", "Optional[str]", py::none())
      .field("use_jwt_auth", "bool", false)
      .field("require_token", "bool", false)
      .field("bias_threshold_pct", "float", 0.1)
      .field("use_cache", "bool", false)
      .field("verbose_warm_start", "bool", false)
      .field("record_warm_start_trades", "bool", true)
      .field("fast_sleep_seconds", "Optional[float]", py::none())
      .field("slippage_bps", "float", 0.0)
      .field("commission_per_share", "float", 0.0)
      .field("commission_pct_notional", "float", 0.0015)
      .field("warm_start", "bool", false)
      .field("reset_account", "bool", false)
      .field("user_id", "str", "default")
      .field("allow_short", "bool", false)
      .field("detailed_logs", "bool", false)
      .field("verbose", "bool", false)
      .field("metrics_path", optional_path, py::none())
      .field("trades_path", optional_path, py::none())
      .field("price_log_threshold_pct", "float", 0.25)
      .field("unrealized_log_threshold", "float", 250.0)
      .field("reset_session_metrics_on_warm_start", "bool", true)
      .field("local_mode", "bool", false)
      .field("revaluation_interval", "int", 30)
      .field("allow_immediate_execution", "bool", true)
      .repr(false)
      .method("__repr__", "(self)", config_repr)
      .build();
}

// The first eight fields have no default and so must precede the four that do, as dataclasses
// require. `side` may be None but still has to be passed. A field inserted in the middle would
// shift the positional arguments of existing callers.
py::object make_signal_snapshot(py::module_& m) {
  py::object datetime = py::module_::import("datetime").attr("datetime");
  py::object optional_datetime = py::module_::import("typing").attr("Optional")[datetime];
  // `signal_id` is added with attr rather than field, which keeps it out of the constructor and
  // the comparison; it starts as None.
  return nv::DataclassBuilder(m, "SignalSnapshot")
      .doc("One pending decision of the engine for one symbol: the side to trade, the strategy's signal, the\n"
           "window's bias, the quantity and reference prices, and when it was made and filled. `signal_id` is\n"
           "the signal store's identifier, none until a saved or reloaded snapshot is given one; it takes no\n"
           "part in construction or equality.")
      .field("symbol", "str")
      .field("side", "Optional[str]")
      .field("strategy_signal", "str")
      .field("bias", "str")
      .field("generated_at", datetime)
      .field("signal_price", "float")
      .field("vwap", "float")
      .field("target_qty", "int")
      .field("note", "str", "")
      .field("delta_pct", "float", 0.0)
      .field("executed_at", optional_datetime, py::none())
      .field("batch_label", "Optional[str]", py::none())
      .attr("signal_id", py::none())
      .build();
}

}  // namespace

// Neither class needs the other, so the order is free. An exception while building one leaves this
// function at once, with the later one not set on the module.
void add_records(py::module_& m) {
  m.attr("EngineConfig") = make_engine_config(m);
  m.attr("SignalSnapshot") = make_signal_snapshot(m);
}

}  // namespace qorvex::trader_core::execution::cycle_engine
