// qorvex.trader: the SDK facade Trader, the one class through which a user
// script runs a strategy in a backtest or in a paper or live session.
//
// The load binds, in this order: the collaborators (each import
// unconditional: a missing module or name fails the whole load), the class
// and `__all__`. The dashboard runtime is not among them: the first session
// that asks for a dashboard loads it.
#include <pybind11/pybind11.h>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/imports.hpp"
#include "trader.hpp"

namespace qorvex::trader {

namespace {

// `from <module> import <name>` each, in this order, kept as a patch point.
constexpr nv::Collaborator<ModuleNames> kCollaborators[] = {
    {"qorvex.strategy", "Strategy", &ModuleNames::strategy},
    {"qorvex.trader_core.strategies.base", "BaseStrategy", &ModuleNames::base_strategy},
    {"qorvex.strategy_shim", "StrategyShim", &ModuleNames::strategy_shim},
    {"qorvex.strategy_finder", "load_strategy", &ModuleNames::load_strategy},
    {"qorvex.config", "settings", &ModuleNames::settings},
    {"qorvex.auth", "resolve_account_context", &ModuleNames::resolve_account_context},
    {"qorvex.trader_core", "BacktestEngine", &ModuleNames::backtest_engine},
    {"qorvex.trader_core", "BacktestConfig", &ModuleNames::backtest_config},
    {"qorvex.trader_core", "EngineConfig", &ModuleNames::engine_config},
    {"qorvex.trader_core", "TradingEngine", &ModuleNames::trading_engine},
    {"qorvex.data.feed_mode", "TradingMode", &ModuleNames::trading_mode},
    {"qorvex.data.tick_stream_source", "TickStreamSource", &ModuleNames::tick_stream_source},
};

// Becomes the class docstring, while the rules it describes are carried out by load_strategy,
// validate_cycle_minutes and init_trader; a change there needs a change here. The cycle floor is
// the larger of the settings' interval and 1: with an interval of 15 a cycle of 5 is refused, and
// with an interval of 0 a cycle of 0 is still refused because the floor is 1. The variable's value
// is lower-cased before the comparison, so YES counts too, but surrounding spaces are not
// stripped.
constexpr const char* kDescription =
    "The SDK facade: one strategy and its symbols, run as a backtest or as a paper or live session.\n"
    "\n"
    "    from qorvex import Trader\n"
    "\n"
    "    trader = Trader(\"my_strategy.py\", [\"OGDC\", \"HBL\", \"MEBL\"])\n"
    "\n"
    "The strategy is a strategy object (a user Strategy or a built-in one, used as it is), a user\n"
    "Strategy class (built here with symbols=the upper-cased list), or a text the strategy finder\n"
    "resolves: a built-in registry key, a strategy source file or a dotted module path. A user\n"
    "strategy's on_start runs once, here; the engines see it through a StrategyShim.\n"
    "\n"
    "cycle_minutes may not be shorter than the exchange's bar interval (settings.alignment_minutes,\n"
    "15 when the settings have none) unless VELQUIN_ALLOW_FAST_CYCLE is 1, true or yes. Further\n"
    "keywords are kept for the session's engine configuration.";

// Supplies names that the signature texts of the class mention, such as Union[Strategy,
// BaseStrategy, type, str] and Union[str, PathLike]. A signature that starts using another project
// type needs that type added here. Strategy and BaseStrategy are read from the module, so the
// collaborators have to be bound before the first call.
py::dict scope(py::module_& m) {
  // Each call returns a new dict, so the members given a scope do not share one, and a change to
  // one would not show in another.
  py::dict globals;
  globals["Strategy"] = m.attr("Strategy");
  globals["BaseStrategy"] = m.attr("BaseStrategy");
  globals["PathLike"] = py::module_::import("os").attr("PathLike");
  return globals;
}

// The members in the order the class declares them. The sessions' and the
// backtest's units add theirs where the comments stand.
py::object make_trader_class(py::module_& m) {
  // The underscored members are more than internal helpers: init_trader calls
  // _validate_cycle_minutes and _load_strategy through self, so an override in a subclass takes
  // part in construction, and renaming either here would break it. The parameters in each
  // signature text must match the C++ function bound beside it in number and order, with **kwargs
  // arriving as the final dict. connect, run_paper_sim and start_paper_sim come as finished
  // objects from their own make functions and are therefore set as attributes instead of methods.
  return nv::ClassBuilder(m, "Trader")
      .doc(kDescription)
      .init("(self, strategy: Union[Strategy, BaseStrategy, type, str], symbols: Sequence[str], *, "
            "cycle_minutes: int = 15, initial_cash: Optional[float] = None, position_notional: float = 100000.0, "
            "bot_id: str = 'default', **kwargs: Any) -> None",
            init_trader, {}, scope(m))
      .attr("connect", make_connect(m))
      .method("_load_strategy", "(self, strategy: Any) -> Union[Strategy, BaseStrategy]", load_strategy,
              "The strategy object for what the facade was given; a class is built and a text resolved "
              "with the facade's symbols.",
              scope(m))
      .method("run_backtest",
              "(self, start: Optional[str] = None, end: Optional[str] = None, api_token: Optional[str] = None, "
              "backend_url: Optional[str] = None, base_url: Optional[str] = None, "
              "csv_path: Optional[Union[str, PathLike]] = None, csv_column_mapping: Optional[Dict[str, str]] = None, "
              "csv_delimiter: str = ',', csv_encoding: str = 'utf-8', "
              "progress_callback: Optional[Callable[[int, str], None]] = None, **kwargs: Any) -> Dict[str, Any]",
              run_backtest,
              "Runs the strategy over historical bars and returns the backtest engine's result.\n\n"
              "The bars are the market data of start to end (a start alone is one day), or the CSV file\n"
              "csv_path read with the mapping, delimiter and encoding given. Market data needs an API token:\n"
              "api_token, else VELQUIN_API_TOKEN, VELQUIN_TOKEN or QORVEX_API_KEY_ID. Further keywords are\n"
              "fields of BacktestConfig; the facade's position_notional and a non-zero initial_cash apply.\n\n"
              "start, end: the first and last day, 'YYYY-MM-DD' text.\n"
              "api_token: the token the backend checks before market data is read.\n"
              "backend_url, base_url: the backend address of that check (base_url first; default the "
              "settings' backend_url).\n"
              "csv_path: a CSV file of bars to replay instead of market data.\n"
              "csv_column_mapping: a dict from the file's column names to 'datetime', 'open', 'high', 'low', "
              "'close' and 'volume'.\n"
              "csv_delimiter: the file's field separator.\n"
              "csv_encoding: the file's text encoding.\n"
              "progress_callback: called as progress_callback(percent, text) while the replay runs.\n"
              "kwargs: further fields of BacktestConfig (initial_cash in PKR, charges, sizing, ...).",
              scope(m))
      .attr("run_paper_sim", make_run_paper_sim(m))
      .attr("start_paper_sim", make_start_paper_sim(m))
      .method("stop", "(self) -> None", stop, "Asks the engine of the current or last session to stop.")
      .method("get_metrics", "(self) -> Optional[Dict[str, Any]]", get_metrics,
              "The metrics map of the last cycle the session's engine processed, or None.")
      .method("_compute_user_id", "(self, token: str) -> str", compute_user_id,
              "16 hexadecimal digits derived from the bot identifier, the token and VELQUIN_ACCOUNT_SALT.")
      .method("_validate_cycle_minutes", "(self, cycle_minutes: int) -> None", validate_cycle_minutes,
              "Refuses a cycle shorter than the exchange's bar interval unless VELQUIN_ALLOW_FAST_CYCLE allows it.")
      .method("_activate_dashboard",
              "(self, *, enable: bool, host: str, port: int, auto_open: bool, log_level: str, "
              "log_dir: Union[str, PathLike]) -> Tuple[Optional['DashboardHandle'], bool]",
              activate_dashboard,
              "The session's dashboard handle (or None) and whether the session owns it: created on first\n"
              "use when enable is true, an attached one reused and started; owned exactly when enable is true.",
              scope(m))
      .build();
}

}  // namespace

}  // namespace qorvex::trader

namespace py = pybind11;

// The name given to the macro determines the init function that the import system looks up, so it
// must stay equal to the last part of the module's import name. A Python error raised in any step
// below leaves this body and makes the import fail, so the later steps do not run.
PYBIND11_MODULE(trader, m) {
  namespace qt = qorvex::trader;
  m.doc() = "The SDK facade Trader.";
  // Has to come first: the two class builders below read Strategy and BaseStrategy from the
  // module, and the functions they bind reach their collaborators through names().
  qt::nv::bind_collaborators(m, qt::names(), qt::kCollaborators);
  // Besides publishing the class, this call stores it where Trader.connect finds it. Without it
  // connect would have no class to call, even though Trader itself could still be built.
  m.attr("LiveTraderHandle") = qt::make_live_handle_class(m);
  // Building the class only registers its members; no strategy, engine or session is created
  // during the load. The class is published after LiveTraderHandle, so once a script can reach
  // Trader, its connect is ready for use.
  m.attr("Trader") = qt::make_trader_class(m);
  // Limits a star import to Trader. LiveTraderHandle and the bound collaborators stay reachable by
  // name on the module, but a script normally gets a handle from Trader.connect and has no need to
  // import its class.
  py::list all;
  all.append("Trader");
  // Set last, after Trader exists, so the list names an attribute that is already there; a star
  // import raises an AttributeError for a listed name the module does not have.
  m.attr("__all__") = all;
}
