// Trader.run_backtest: the Trader's strategy over historical bars, from the
// product's market data or from a CSV file, run by the backtest engine the
// module binds (`BacktestEngine`, configured by `BacktestConfig`).
//
// The facade checks the inputs, validates the API credential for market data
// (the credential itself goes nowhere), composes the configuration, builds
// the engine, wires the shim to the engine's portfolio, runs the engine and
// returns its result as it is. The user strategy's on_end follows a run that
// returned.
#include <optional>

#include "qorvex/native/errors.hpp"
#include "qorvex/native/pynum.hpp"
#include "trader.hpp"

namespace qorvex::trader {

namespace {

// The API credential when none is passed: the first of these that is set and
// not empty.
constexpr const char* kTokenVariables[] = {"VELQUIN_API_TOKEN", "VELQUIN_TOKEN", "QORVEX_API_KEY_ID"};

bool non_empty(py::handle value) { return !value.is_none() && nv::is_truthy(value); }

py::object concat(const char* head, py::handle tail) {
  PyObject* joined = PyUnicode_Concat(py::str(head).ptr(), py::str(tail).ptr());
  if (!joined) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(joined);
}

// The backend address of the token check: base_url, else backend_url (the
// first that is not empty), stripped; when that leaves nothing, the settings'
// address without its trailing slashes.
py::object backend_for_check(py::handle backend_url, py::handle base_url) {
  py::object chosen = non_empty(base_url) ? py::reinterpret_borrow<py::object>(base_url)
                      : non_empty(backend_url) ? py::reinterpret_borrow<py::object>(backend_url)
                                               : py::object(py::str(""));
  py::object be = chosen.attr("strip")();
  if (nv::is_truthy(be)) return be;
  return names().settings.get().attr("backend_url").attr("rstrip")("/");
}

py::object resolved_token(py::handle api_token) {
  if (non_empty(api_token)) return py::reinterpret_borrow<py::object>(api_token);
  py::object environ = py::module_::import("os").attr("environ");
  for (const char* variable : kTokenVariables) {
    py::object value = environ.attr("get")(variable);
    if (non_empty(value)) return value;
  }
  return py::none();
}

// Market data: the credential is validated before anything is built;
// `require_token` is read from qorvex.auth at each backtest.
void check_token(py::handle api_token, py::handle backend_url, py::handle base_url) {
  py::object require_token = py::module_::import("qorvex.auth").attr("require_token");
  py::object be = backend_for_check(backend_url, base_url);
  py::object token = resolved_token(api_token);
  require_token(py::arg("api_token") = token, py::arg("backend_url") = be);
}

// The configuration's named values in their order; a later entry replaces
// an earlier one of the same name.
py::dict config_kwargs(py::handle self, py::handle csv, py::handle csv_column_mapping, py::handle csv_delimiter,
                       py::handle csv_encoding, py::dict extras) {
  py::object trader_config = self.attr("_config");
  py::dict out;
  out["position_notional"] = trader_config.attr("get")("position_notional", 100000.0);
  if (PyDict_Update(out.ptr(), extras.ptr()) != 0) throw py::error_already_set();
  py::object initial_cash = trader_config.attr("get")("initial_cash");
  if (non_empty(initial_cash)) out["initial_cash"] = initial_cash;
  if (!csv.is_none()) {
    out["csv_path"] = csv;
    if (non_empty(csv_column_mapping)) out["csv_column_mapping"] = csv_column_mapping;
    out["csv_delimiter"] = csv_delimiter;
    out["csv_encoding"] = csv_encoding;
  }
  return out;
}

// The engine's portfolio and immediate fills reach the user strategy through
// its shim; an engine without a portfolio gets neither.
void wire_shim(py::handle self, py::handle engine) {
  std::optional<py::object> shim = nv::find_attr(self, "_adapter");
  if (!shim || shim->is_none()) return;
  std::optional<py::object> portfolio = nv::find_attr(engine, "portfolio");
  if (!portfolio) return;
  shim->attr("set_portfolio_service")(*portfolio);
  if (nv::find_attr(engine, "execute_immediate")) shim->attr("set_engine")(engine);
}

}  // namespace

py::object run_backtest(py::handle self, py::handle start, py::handle end, py::handle api_token,
                        py::handle backend_url, py::handle base_url, py::handle csv_path,
                        py::handle csv_column_mapping, py::handle csv_delimiter, py::handle csv_encoding,
                        py::handle progress_callback, py::dict kwargs) {
  py::object csv = py::none();
  if (non_empty(csv_path)) {
    csv = py::module_::import("pathlib").attr("Path")(csv_path);
    if (!nv::is_truthy(csv.attr("exists")())) {
      nv::raise_with_args(PyExc_ValueError, py::make_tuple(concat("CSV file not found: ", csv)));
    }
  } else {
    check_token(api_token, backend_url, base_url);
  }

  py::dict fields = config_kwargs(self, csv, csv_column_mapping, csv_delimiter, csv_encoding, kwargs);
  py::object config = names().backtest_config(**fields);
  py::object engine = names().backtest_engine(py::arg("symbols") = self.attr("symbols"),
                                              py::arg("strategy") = self.attr("_strategy"),
                                              py::arg("config") = config, py::arg("bot_id") = self.attr("bot_id"));
  py::setattr(self, "_backtest_engine", engine);
  wire_shim(self, engine);

  // A given end without a start is dropped; a start alone is a single day.
  py::object run_start = py::reinterpret_borrow<py::object>(start);
  py::object run_end = py::none();
  if (non_empty(start)) {
    run_end = non_empty(end) ? py::reinterpret_borrow<py::object>(end) : run_start;
  }
  py::object result = engine.attr("run")(py::arg("start") = run_start, py::arg("end") = run_end,
                                         py::arg("progress_callback") = progress_callback);

  py::object user = self.attr("_strategy_instance");
  if (!user.is_none()) run_user_hook(user, "on_end");
  return result;
}

}  // namespace qorvex::trader
