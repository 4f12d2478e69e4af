// qorvex.sdk: the one-call helpers. `run_backtest` and `start_paper_sim` run a
// strategy of the built-in registry by name: they clean the symbols, build the
// strategy from the registry with the configuration keys its constructor
// declares, build a Trader whose bot identifier is derived from the name, and
// hand every other argument to the facade's backtest or to its synchronous
// paper session.
//
// `Trader` and `BUILTIN_STRATEGIES` are module names bound at load and read at
// each call: the registry is the strategy finder's own map, so a key
// registered later is seen, and a replaced `Trader` is the one built. The
// facade's methods are looked up on the new instance.
//
// Both helpers declare more parameters than a typed fast function takes, so
// each is a fast function over its parameter list (make_args_function):
// the arguments are bound with the host's rules and texts, and
// `inspect.signature` reads the list.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "qorvex/native/errors.hpp"
#include "qorvex/native/fastcall.hpp"
#include "qorvex/native/host_arith.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/signature.hpp"

namespace qorvex::sdk {

namespace py = pybind11;
namespace nv = qorvex::native;

// --- the logic -------------------------------------------------------------------

constexpr const char* kModule = "qorvex.sdk";
// The name is appended as the caller typed it, while the registry lookup uses its lower-cased,
// trimmed form: "SMA_Momentum" finds the key "sma_momentum" but gives the identifier
// "backtest-SMA_Momentum".
constexpr const char* kBacktestPrefix = "backtest-";
constexpr const char* kPaperPrefix = "paper-";
// The session's log folder when the caller names none.
constexpr const char* kDefaultLogDir = "logs";

// A percentage as a fraction of one.
inline double percent_fraction(double pct) { return pct / 100.0; }

// The capital allocation of a percentage: its fraction when that is above
// zero, else 0.0 (zero, negative and NaN percentages alike).
inline double allocation_fraction(double pct) {
  // 25 becomes 0.25; there is no upper cap, so 150 becomes 1.5.
  const double q = percent_fraction(pct);
  // The test must stay in this direction: a comparison with NaN is false, so NaN falls to 0.0,
  // whereas "q <= 0.0 ? 0.0 : q" would let it through.
  return q > 0.0 ? q : 0.0;
}

// --- the Python face -------------------------------------------------------------

struct Names {
  // Both are bound in the module's init and read through get() inside each call; keeping the
  // result of get() between calls would hide a later replacement.
  nv::PatchPoint trader, registry;
};
Names& names() {
  // Allocated and not deleted, so no destructor of its members runs at process exit, when the
  // interpreter may already be finalized.
  static Names* n = new Names();  // lives as long as the module
  return *n;
}

// Calls with keywords alone, the positional tuple being empty, so each key of `kwargs` must be a
// parameter name the callee accepts. The catch in resolve_strategy relies on a failed call
// surfacing from here as py::error_already_set.
py::object call_kw(py::handle callable, const py::dict& kwargs) {
  return nv::steal(PyObject_Call(callable.ptr(), py::tuple().ptr(), kwargs.ptr()));
}

// Both operands must be Python str objects; PyUnicode_Concat sets a TypeError for anything else.
py::str concat(py::handle a, py::handle b) { return nv::steal(PyUnicode_Concat(a.ptr(), b.ptr())); }

// `value / 100.0` with the host's result: computed here for a float or an
// int, by the host's own operator for any other kind.
py::object percent_of(py::handle value) {
  double x;
  // `x` is read only when plain_real has accepted the value.
  if (nv::plain_real(value.ptr(), x)) return py::float_(percent_fraction(x));
  // The divisor is a Python float, so the operand's own type decides the outcome: a Decimal raises
  // TypeError here, just as `value / 100.0` does in Python.
  return nv::steal(PyNumber_TrueDivide(value.ptr(), py::float_(100.0).ptr()));
}

// The capital allocation (None stays None).
py::object capital_allocation(py::handle pct) {
  // None has to be told apart from zero before any arithmetic: None travels on as None, while a
  // percentage of 0 becomes an allocation of 0.0.
  if (pct.is_none()) return py::none();
  double x;
  if (nv::plain_real(pct.ptr(), x)) return py::float_(allocation_fraction(x));
  // Other number types follow the rule of allocation_fraction through Python operators, and a
  // positive result keeps the type its division produced.
  py::object q = percent_of(pct);
  const int above = PyObject_RichCompareBool(q.ptr(), py::float_(0.0).ptr(), Py_GT);
  // The comparison reports an error as -1, which would count as true in the choice below, so it is
  // tested first.
  if (above < 0) throw py::error_already_set();
  return above ? q : py::object(py::float_(0.0));
}

// The commission fraction: an absent or zero percentage counts as 0.0.
py::object commission_fraction(py::handle pct) {
  // Unlike the capital allocation, nothing is clamped: 0.25 gives 0.0025, -0.5 gives -0.005, and
  // NaN, being truthy, stays NaN.
  return nv::is_truthy(pct) ? percent_of(pct) : py::object(py::float_(percent_fraction(0.0)));
}

// Builds a new list and leaves the caller's untouched: [" abc ", None, "  ", "Xyz"] gives ["ABC",
// "XYZ"]. The argument must be a collection of texts, since a single str would be walked letter by
// letter.
py::list normalise_symbols(py::handle symbols) {
  py::list out;
  for (py::handle entry : symbols) {
    // Tested before strip is looked up, so a None entry is skipped instead of failing for want of
    // that method.
    if (!nv::is_truthy(entry)) continue;
    py::object trimmed = entry.attr("strip")();
    // A text of blanks passes the first test and is empty only after trimming, hence the second
    // one.
    if (!nv::is_truthy(trimmed)) continue;
    out.append(trimmed.attr("upper")());
  }
  // The count is taken after cleaning, so a list holding only blanks is refused just like an empty
  // one.
  if (PyList_GET_SIZE(out.ptr()) == 0) nv::raise_value_error("At least one symbol must be provided.");
  return out;
}

// The configuration less absent values and float NaNs, in its order.
py::dict cleaned_config(py::handle config) {
  py::dict cleaned;
  // Without a configuration the constructor is called with no arguments and runs on its own
  // defaults.
  if (config.is_none()) return cleaned;
  for (py::handle item : config.attr("items")()) {
    // The cast does not check the type, so `items()` has to yield real two-element tuples, as a
    // dict's does.
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object key = pair[0], value = pair[1];
    // Only None and NaN are dropped, not every falsy value: {"a": 0, "b": None, "c": False} keeps
    // a and c.
    if (value.is_none() || nv::is_nan(value)) continue;
    cleaned[key] = value;
  }
  return cleaned;
}

// The entries whose key is a parameter of the constructor of `cls` (exact
// case, `self` aside); every entry when its parameters cannot be read.
py::dict declared_entries(py::handle cls, const py::dict& cleaned) {
  py::object parameters;
  try {
    parameters = py::module_::import("inspect").attr("signature")(cls).attr("parameters");
  } catch (py::error_already_set& e) {
    // inspect.signature raises TypeError or ValueError for a callable it cannot describe; any
    // other error is passed on to the caller.
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    // With no parameter list to filter by, the constructor itself judges the keys, and
    // resolve_strategy rewords the TypeError it raises for an unknown one.
    return cleaned;
  }
  py::str self_name("self");
  py::dict kept;
  for (auto [key, value] : cleaned) {
    if (py::reinterpret_borrow<py::object>(key).equal(self_name)) continue;
    // The lookup goes by parameter name, so a catch-all does not admit extra keys: for a
    // constructor (window, **extra), {"window": 5, "limit": 2} keeps only window.
    const int known = PySequence_Contains(parameters.ptr(), key.ptr());
    if (known < 0) throw py::error_already_set();
    if (known) kept[key] = value;
  }
  return kept;
}

// Looks up the class, filters the configuration against its constructor, then builds the object.
// An unknown name and a constructor's TypeError both reach the caller as ValueError.
py::object resolve_strategy(py::handle strategy_name, py::handle config) {
  py::object key = strategy_name.attr("lower")().attr("strip")();
  // Fetched once, so the membership test, the list of templates and the class lookup all use the
  // same mapping.
  py::object registry = names().registry.get();
  const int known = PySequence_Contains(registry.ptr(), key.ptr());
  if (known < 0) throw py::error_already_set();
  if (!known) {
    // Iterating the mapping gives its keys; sorting makes the message independent of registration
    // order, and the join below needs them to be str.
    py::object keys = py::module_::import("builtins").attr("sorted")(registry);
    py::str message = py::str("Strategy '{}' is not registered. Available templates: {}")
                          .format(strategy_name, py::str(", ").attr("join")(keys));
    nv::raise_with_args(PyExc_ValueError, py::make_tuple(message));
  }
  py::object cls = registry[key];
  py::dict kept = declared_entries(cls, cleaned_config(config));
  try {
    return call_kw(cls, kept);
  } catch (py::error_already_set& e) {
    // Only TypeError is reworded, whether it comes from a missing argument or from inside the
    // constructor's body; a ValueError the constructor raises itself passes unchanged.
    if (!e.matches(PyExc_TypeError)) throw;
    py::str message = py::str("Invalid configuration for '{}': {}").format(strategy_name, e.value());
    py::object error = py::handle(PyExc_ValueError)(message);
    // PyException_SetCause and PyException_SetContext each take over one reference, so each gets
    // its own inc_ref; without them the original exception would be released too often. Together
    // they give the effect of `raise ... from e`.
    PyException_SetCause(error.ptr(), e.value().inc_ref().ptr());
    PyException_SetContext(error.ptr(), e.value().inc_ref().ptr());
    // No return statement follows, so this call must not come back.
    nv::raise_instance(error);
  }
}

// A non-empty `date_range` wins and `start` and `end` are then ignored, even when given. None or
// an empty range falls through to the pair.
py::tuple resolve_date_range(py::handle date_range, py::handle start, py::handle end) {
  if (nv::is_truthy(date_range)) {
    py::object range = py::reinterpret_borrow<py::object>(date_range);
    // Only the first two items are read; one item alone raises IndexError for a tuple or list. A
    // None end is kept, and run_backtest replaces it.
    return py::make_tuple(range[py::int_(0)], range[py::int_(1)]);
  }
  if (!nv::is_truthy(start)) nv::raise_value_error("Start date is required when date_range is not provided.");
  return py::make_tuple(start, end);
}

// Copies the named arguments into `kwargs` under the same names.
template <size_t N>
void pass_on(py::dict& kwargs, const nv::Args& a, const char* const (&keys)[N]) {
  // Each name must be spelled alike in the parameter text, here and in the facade method's
  // keywords; arguments that are renamed or converted are set one by one instead.
  for (const char* key : keys) kwargs[key] = a[key];
}

// Symbols, strategy and dates are resolved in that order before any Trader is built, so bad input
// fails early and the first problem found is the one reported.
py::object run_backtest(const nv::Args& a) {
  py::list symbols = normalise_symbols(a["symbols"]);
  py::object strategy = resolve_strategy(a["strategy_name"], a["config"]);
  py::tuple dates = resolve_date_range(a["date_range"], a["start"], a["end"]);

  py::dict facade;
  facade["strategy"] = strategy;
  facade["symbols"] = symbols;
  facade["initial_cash"] = a["initial_cash"];
  facade["position_notional"] = a["position_notional"];
  facade["bot_id"] = concat(py::str(kBacktestPrefix), a["strategy_name"]);
  py::object trader = call_kw(names().trader.get(), facade);

  py::dict run;
  run["start"] = dates[0];
  // The facade gets an explicit end: a pair (d, None) runs from d to d.
  run["end"] = nv::is_truthy(dates[1]) ? dates[1] : dates[0];
  pass_on(run, a, {"api_token", "backend_url", "base_url", "interval", "min_lot", "slippage_pct",
                   "commission_per_share"});
  run["commission_pct_notional"] = commission_fraction(a["commission_pct_notional"]);
  run["allow_short"] = a["allow_short"];
  run["capital_allocation"] = capital_allocation(a["capital_allocation_pct"]);
  pass_on(run, a, {"max_leverage", "max_position_pct", "max_positions", "risk_per_trade_pct",
                   "min_volume_threshold", "skip_illiquid_days", "progress_callback"});
  return call_kw(trader.attr("run_backtest"), run);
}

// Prepares symbols and strategy as run_backtest does, but has no period to resolve.
void start_paper_sim(const nv::Args& a) {
  py::list symbols = normalise_symbols(a["symbols"]);
  py::object strategy = resolve_strategy(a["strategy_name"], a["config"]);

  py::dict facade;
  facade["strategy"] = strategy;
  facade["symbols"] = symbols;
  facade["cycle_minutes"] = a["cycle_minutes"];
  // The parameter is called `capital` here but `initial_cash` in the Trader's constructor, so
  // pass_on cannot carry it.
  facade["initial_cash"] = a["capital"];
  facade["position_notional"] = a["position_notional"];
  facade["bot_id"] = concat(py::str(kPaperPrefix), a["strategy_name"]);
  py::object trader = call_kw(names().trader.get(), facade);

  py::dict run;
  pass_on(run, a, {"api_token", "api_key", "account_id", "user_id", "backend_url", "base_url", "warm_start",
                   "max_cycles"});
  py::handle log_dir = a["log_dir"];
  // Any falsy folder, not just None, selects the default; other values, path objects included, are
  // handed on as they are.
  run["log_dir"] = nv::is_truthy(log_dir) ? py::reinterpret_borrow<py::object>(log_dir) : py::str(kDefaultLogDir);
  pass_on(run, a, {"metrics_path", "trades_path", "detailed_logs", "dashboard", "dashboard_host", "dashboard_port",
                   "dashboard_auto_open", "dashboard_log_level"});
  // The method's result is dropped, while an exception from the session still reaches the caller.
  call_kw(trader.attr("run_paper_sim"), run);
}

// This text is what arguments are bound by, so its names must match the a["..."] lookups in
// run_backtest, and a default changed here changes what that code receives. Everything after the
// star is keyword-only, and `symbols`, having no default, is required.
const char* const kBacktestParams =
    "(strategy_name: str, *, symbols: Sequence[str], config: Optional[Dict[str, Any]] = None, "
    "date_range: Optional[DateRange] = None, start: Optional[str] = None, end: Optional[str] = None, "
    "api_token: Optional[str] = None, backend_url: Optional[str] = None, base_url: Optional[str] = None, "
    "initial_cash: Optional[float] = None, position_notional: float = 100000.0, interval: str = '1d', "
    "min_lot: int = 1, slippage_pct: float = 0.01, commission_per_share: float = 0.0, "
    "commission_pct_notional: float = 0.0, allow_short: bool = False, "
    "capital_allocation_pct: Optional[float] = None, max_leverage: Optional[float] = None, "
    "max_position_pct: Optional[float] = None, max_positions: Optional[int] = None, "
    "risk_per_trade_pct: Optional[float] = None, min_volume_threshold: Optional[float] = None, "
    "skip_illiquid_days: bool = False, progress_callback: Optional[Callable[[int, str], None]] = None) "
    "-> Dict[str, Any]";

// The `log_dir` default stays None in the signature; start_paper_sim turns it into the actual
// folder.
const char* const kPaperParams =
    "(strategy_name: str, *, symbols: Sequence[str], config: Optional[Dict[str, Any]] = None, "
    "api_token: Optional[str] = None, api_key: Optional[str] = None, account_id: Optional[str] = None, "
    "user_id: Optional[str] = None, backend_url: Optional[str] = None, base_url: Optional[str] = None, "
    "capital: float = 1000000.0, position_notional: float = 100000.0, cycle_minutes: int = 15, "
    "warm_start: bool = True, max_cycles: Optional[int] = None, log_dir: Optional[Union[str, PathLike]] = None, "
    "metrics_path: Optional[Union[str, PathLike]] = None, trades_path: Optional[Union[str, PathLike]] = None, "
    "detailed_logs: bool = False, dashboard: bool = False, dashboard_host: str = '127.0.0.1', "
    "dashboard_port: int = 8787, dashboard_auto_open: bool = True, dashboard_log_level: str = 'warning') -> None";

// Supplies the two names the annotations use beyond the typing ones. It reads `DateRange` from the
// module, so that attribute must be set before the first call.
py::dict scope(py::module_& m) {
  py::dict globals;
  globals["DateRange"] = m.attr("DateRange");
  globals["PathLike"] = py::module_::import("os").attr("PathLike");
  return globals;
}

}  // namespace qorvex::sdk

PYBIND11_MODULE(sdk, m) {
  namespace sdk = qorvex::sdk;
  namespace nv = qorvex::native;
  namespace py = pybind11;
  m.doc() = "One-call helpers: a backtest or a paper session of a registry strategy by name.";

  sdk::names().trader = nv::PatchPoint::bind(m, "Trader", "qorvex.trader");
  sdk::names().registry = nv::PatchPoint::bind(m, "BUILTIN_STRATEGIES", "qorvex.strategy_finder");
  py::module_ typing = py::module_::import("typing");
  // Builds Tuple[str, Optional[str]] by subscripting the typing objects. It has to come before the
  // functions below, whose scope looks it up.
  m.attr("DateRange") = typing.attr("Tuple")[py::make_tuple(py::type::of(py::str()),
                                                            typing.attr("Optional")[py::type::of(py::str())])];

  m.attr("run_backtest") = nv::make_args_function(
      "run_backtest", sdk::kBacktestParams, sdk::run_backtest,
      "Backtests the registry strategy `strategy_name` (any letter case, blanks around it ignored) over\n"
      "`symbols` and returns the facade's result. The strategy is built from the keys of `config` that its\n"
      "constructor declares; the period is `date_range`, else `start` to `end` (a start alone is one day).\n"
      "Percentages: `commission_pct_notional` and `capital_allocation_pct` reach the backtest as "
      "fractions.\n\n"
      "strategy_name: the registry key of the strategy (\"sma_momentum\", ...).\n"
      "symbols: the tickers to trade (trimmed and upper-cased; blanks left out).\n"
      "config: the strategy's parameters by name; keys its constructor does not declare are left out.\n"
      "date_range: (start, end) 'YYYY-MM-DD' texts; end None for the start day alone.\n"
      "start, end: the period when date_range is not given.\n"
      "api_token: the token the backend checks before market data is read (default from the environment).\n"
      "backend_url, base_url: the backend address of that check (base_url first).\n"
      "initial_cash: the starting cash, PKR; None for the backtest's default.\n"
      "position_notional: the value of one position, PKR.\n"
      "interval: the bar interval (\"1d\", \"15m\", ...).\n"
      "min_lot: the smallest number of shares an order trades.\n"
      "slippage_pct: slippage on market fills, percent.\n"
      "commission_per_share: commission per share traded, PKR.\n"
      "commission_pct_notional: commission in percent of the trade value.\n"
      "allow_short: whether sales may open short positions.\n"
      "capital_allocation_pct: the share of the cash the strategy may invest, percent; None for all.\n"
      "max_leverage, risk_per_trade_pct: kept on the backtest's record; not applied.\n"
      "max_position_pct: the largest position in percent of equity; None for no limit.\n"
      "max_positions: the most positions open at once; None for no limit.\n"
      "min_volume_threshold: the volume (shares) below which a day is illiquid; None for none.\n"
      "skip_illiquid_days: skips the days below min_volume_threshold.\n"
      "progress_callback: called as progress_callback(percent, text) while the backtest runs.",
      sdk::kModule, sdk::scope(m));
  // The lambda supplies the None that Python expects, since start_paper_sim itself returns void.
  m.attr("start_paper_sim") = nv::make_args_function(
      "start_paper_sim", sdk::kPaperParams,
      [](const nv::Args& a) {
        sdk::start_paper_sim(a);
        return py::object(py::none());
      },
      "Runs a paper session of the registry strategy `strategy_name` on `symbols` and returns when it\n"
      "ends; blocks its caller (not awaitable). The strategy is built from the keys of `config` that its\n"
      "constructor declares; the bot identifier is 'paper-' followed by the name as given.\n\n"
      "strategy_name: the registry key of the strategy (\"sma_momentum\", ...).\n"
      "symbols: the tickers to trade (trimmed and upper-cased; blanks left out).\n"
      "config: the strategy's parameters by name; keys its constructor does not declare are left out.\n"
      "api_token, api_key: the credentials of the backend (default from the environment).\n"
      "account_id: the backend's paper account; None for the default one.\n"
      "user_id: the user the session's files and records belong to; None derives one.\n"
      "backend_url, base_url: the backend address (base_url first).\n"
      "capital: the starting cash, PKR.\n"
      "position_notional: the value of one position, PKR.\n"
      "cycle_minutes: minutes between the strategy's cycles.\n"
      "warm_start: seeds the bars from history first (the WARM_START feed mode), so the strategy decides at "
      "once; False streams live data only.\n"
      "max_cycles: stops after this many cycles; None runs until stopped.\n"
      "log_dir: the folder of the session's logs and records.\n"
      "metrics_path, trades_path: the metrics and trades CSV sheets; None for the defaults.\n"
      "detailed_logs: prints the detailed cycle report (positions and recent trades) instead of one line.\n"
      "dashboard: serves the web dashboard during the session.\n"
      "dashboard_host, dashboard_port: the dashboard's address and TCP port.\n"
      "dashboard_auto_open: opens the dashboard in the browser.\n"
      "dashboard_log_level: the dashboard server's log level (\"warning\", \"info\", ...).",
      sdk::kModule, sdk::scope(m));

  m.attr("_normalise_symbols") = nv::function(
      "_normalise_symbols", "(symbols: Sequence[str]) -> List[str]",
      [](py::handle symbols) { return sdk::normalise_symbols(symbols); },
      "The symbols trimmed and upper-cased, empty and blank entries left out, order and duplicates kept.",
      sdk::kModule);
  m.attr("_resolve_strategy") = nv::function(
      "_resolve_strategy", "(strategy_name: str, config: Optional[Dict[str, Any]]) -> Any",
      [](py::handle strategy_name, py::handle config) { return sdk::resolve_strategy(strategy_name, config); },
      "A new strategy object of the registry type of `strategy_name`, built from the configuration's\n"
      "declared keys (None and NaN values left out).",
      sdk::kModule);
  // Needs the scope because its annotations name `DateRange`; the two helpers above use no such
  // name.
  m.attr("_resolve_date_range") = nv::function(
      "_resolve_date_range",
      "(date_range: Optional[DateRange], start: Optional[str], end: Optional[str]) -> DateRange",
      [](py::handle date_range, py::handle start, py::handle end) {
        return sdk::resolve_date_range(date_range, start, end);
      },
      "The (start, end) of `date_range` when one is given, else (start, end); a start is required.",
      sdk::kModule, sdk::scope(m));

  // Only the two public helpers are exported by a star import; the underscored ones and
  // `DateRange` remain reachable as module attributes.
  py::list all;
  all.append("run_backtest");
  all.append("start_paper_sim");
  m.attr("__all__") = all;
}
