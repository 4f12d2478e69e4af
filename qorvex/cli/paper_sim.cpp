// qorvex.cli.paper_sim: the command-line paper runner "qorvex-paper".
//
// It turns a command line into the inputs of one paper session of a built-in
// strategy and hands them to the SDK facade, whose synchronous session runs
// in the foreground: the parser, the symbol list, the strategy configuration
// (JSON text or a JSON file), the strategy from the built-in registry, the
// bot identifier, the two sheet paths, then the Trader and its session.
// The runner prints two messages of its own (an interrupted session and a
// failed one) and makes directories; it writes no file and keeps no state.
//
// The parser is the host's argparse (its usage line, error lines and exit
// status 2), JSON and its error texts are the host's json, and `Trader` and
// `BUILTIN_STRATEGIES` are module names read at each use, so replacing them
// works as it would in Python. scripts/qorvex-paper is the program.
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "qorvex/native/errors.hpp"
#include "qorvex/native/fastcall.hpp"
#include "qorvex/native/files.hpp"
#include "qorvex/native/fspath.hpp"
#include "qorvex/native/local_time.hpp"
#include "qorvex/native/output.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/pynum.hpp"

namespace py = pybind11;
namespace nv = qorvex::native;
using namespace pybind11::literals;

namespace qorvex::cli::paper_sim {

namespace {

constexpr const char* kModule = "qorvex.cli.paper_sim";
constexpr const char* kProgram = "qorvex-paper";
constexpr const char* kDescription = "Local terminal-only paper trading runner for Qorvex strategies.";
constexpr const char* kTokenVariable = "QORVEX_API_KEY_ID";

struct Names {
  nv::PatchPoint trader, builtin_strategies;
};
Names& names() {
  static Names n;
  return n;
}

py::object host(const char* module, const char* attr) { return py::module_::import(module).attr(attr); }

std::string text_of(py::handle obj) { return py::str(obj).cast<std::string>(); }

// A text option counts as given when it is present and not empty.
bool given(py::handle value) { return !value.is_none() && nv::is_truthy(value); }

// os.path.expanduser(text) as a pathlib.Path.
py::object expanded_path(py::handle text) {
  return host("pathlib", "Path")(host("os.path", "expanduser")(text));
}

// Path.mkdir(parents=True, exist_ok=True), the host's OSError on failure.
void make_directories(py::handle path) {
  std::string bytes = nv::os_path(path);
  if (auto failure = nv::make_directories(bytes)) nv::raise_os_error(failure->error_number, failure->filename);
}

[[noreturn]] void raise_argument_type_error(const std::string& message) {
  nv::raise_error(host("argparse", "ArgumentTypeError"), message);
}
[[noreturn]] void raise_argument_type_error(const py::error_already_set& cause, const std::string& message) {
  nv::raise_from(cause, host("argparse", "ArgumentTypeError"), message);
}

// Writes `message` to standard error and ends the program with status 1.
[[noreturn]] void stop_program(const std::string& message) {
  nv::print_error_line(message);
  nv::raise_with_args(PyExc_SystemExit, py::make_tuple(1));
}

// --- the parser -------------------------------------------------------------------

// The value of --capital and --position-notional: a number by float()'s rules
// that is finite and not negative (a session whose cash is nan or infinite
// cannot trade).
double money_option(std::string_view text) {
  double value;
  try {
    value = nv::parse_float(text);
  } catch (const std::invalid_argument&) {
    raise_argument_type_error("invalid float value: " + text_of(py::repr(py::str(std::string(text)))));
  }
  if (!std::isfinite(value) || value < 0)
    raise_argument_type_error("must be a finite number not below 0: " +
                              text_of(py::repr(py::str(std::string(text)))));
  return value;
}

py::object build_parser() {
  py::object parser = host("argparse", "ArgumentParser")("prog"_a = kProgram, "description"_a = kDescription);
  py::object add = parser.attr("add_argument");
  py::object builtins = py::module_::import("builtins");
  py::object choices = builtins.attr("sorted")(names().builtin_strategies.get());
  py::object money = nv::function("float", "(text: str, /)", money_option, {}, kModule);
  // With the credential in the environment, the token need not stand on the
  // command line (where every local user can read it): the facade takes the
  // variable when no token is passed.
  bool token_in_environment = given(host("os", "environ").attr("get")(kTokenVariable));

  add("--strategy", "required"_a = true, "choices"_a = choices,
      "help"_a = "Strategy template name (e.g., sma_momentum, dual_sma_momentum, vwap_reversion).");
  add("--symbols", "required"_a = true,
      "help"_a = "Comma or space separated list of PSX symbols (e.g., OGDC, HBL, MEBL).");
  add("--config", "default"_a = py::none(), "help"_a = "Strategy configuration as JSON string or path to JSON file.");
  add("--token", "required"_a = !token_in_environment, "default"_a = py::none(),
      "help"_a = "API token for Qorvex data access (kept locally, never sent to cloud).");
  add("--capital", "type"_a = money, "default"_a = 1000000.0,
      "help"_a = "Initial virtual cash for the portfolio (default: 1,000,000).");
  add("--position-notional", "type"_a = money, "default"_a = 100000.0,
      "help"_a = "Target notional allocated per trade (default: 100,000).");
  add("--cycle-minutes", "type"_a = builtins.attr("int"), "default"_a = 15,
      "help"_a = "Polling cycle duration in minutes (default: 15).");
  add("--max-cycles", "type"_a = builtins.attr("int"), "default"_a = py::none(),
      "help"_a = "Optional limit on cycles to run before exiting (default: run indefinitely).");
  add("--bot-id", "default"_a = py::none(),
      "help"_a = "Optional identifier used for log filenames. Defaults to strategy name.");
  add("--metrics-path", "default"_a = py::none(),
      "help"_a = "Optional path for metrics CSV output. Defaults to logs/paper_cli/<bot>_metrics.csv.");
  add("--trades-path", "default"_a = py::none(),
      "help"_a = "Optional path for trades CSV output. Defaults to logs/paper_cli/<bot>_trades.csv.");
  add("--warm-start", "action"_a = "store_true",
      "help"_a = "Replay from market open using previously saved state (explicit opt-in).");
  add("--cold-start", "action"_a = "store_true",
      "help"_a = "(Deprecated) Force cold start. Cold start is now the default.");
  add("--detailed", "action"_a = "store_true", "help"_a = "Enable verbose per-cycle logging in the terminal.");
  add("--log-dir", "default"_a = py::none(), "help"_a = "Directory for additional log artifacts (default: logs/).");
  return parser;
}

// --- the inputs of the session ------------------------------------------------------

py::list parse_symbols(py::handle raw) {
  py::list symbols;
  py::object pieces = py::str(raw).attr("replace")(",", " ").attr("split")();
  for (py::handle piece : pieces) {
    py::object symbol = piece.attr("strip")().attr("upper")();
    if (nv::is_truthy(symbol)) symbols.append(symbol);
  }
  if (symbols.empty()) raise_argument_type_error("At least one symbol must be provided.");
  return symbols;
}

py::object load_strategy_config(py::handle config_arg) {
  if (!given(config_arg)) return py::dict();
  py::object text = py::str(config_arg).attr("strip")();
  py::object loads = host("json", "loads");
  py::object content;
  try {
    py::object path = host("pathlib", "Path")(text);
    if (nv::is_truthy(path.attr("is_file")())) content = path.attr("read_text")("encoding"_a = "utf-8");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError) && !e.matches(PyExc_UnicodeDecodeError)) throw;
    raise_argument_type_error(e, "Unable to read config file: " + nv::error_text(e));
  }
  const char* refusal = content ? "Invalid JSON in config file: " : "Invalid JSON config string: ";
  try {
    return loads(content ? content : text);
  } catch (py::error_already_set& e) {
    if (!e.matches(host("json", "JSONDecodeError"))) throw;
    raise_argument_type_error(e, refusal + nv::error_text(e));
  }
}

// The JSON kind of a configuration value that is no object.
std::string json_kind(py::handle value) {
  if (value.is_none()) return "null";
  if (PyBool_Check(value.ptr())) return "boolean";
  if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return "number";
  if (PyUnicode_Check(value.ptr())) return "string";
  if (PyList_Check(value.ptr())) return "array";
  return text_of(py::type::handle_of(value).attr("__name__"));
}

py::object build_strategy(py::handle name, py::handle config) {
  const std::string typed = text_of(name);
  py::object registry = names().builtin_strategies.get();
  py::object key = py::str(name).attr("lower")().attr("strip")();
  py::object cls = registry.attr("get")(key);
  if (cls.is_none()) {
    py::object keys = py::str(", ").attr("join")(py::module_::import("builtins").attr("sorted")(registry));
    stop_program("Unknown strategy '" + typed + "'. Available templates: " + text_of(keys));
  }
  if (!PyDict_Check(config.ptr()))
    stop_program("Invalid configuration for '" + typed + "': configuration must be a JSON object, not " +
                 json_kind(config));
  try {
    py::object members = nv::steal(PyDict_Copy(config.ptr()));
    return nv::steal(PyObject_Call(cls.ptr(), py::tuple().ptr(), members.ptr()));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    stop_program("Invalid configuration for '" + typed + "': " + nv::error_text(e));
  }
}

// The bot identifier becomes part of file and folder names: one name, no path.
void check_bot_id(py::handle bot_id) { nv::check_name_in_folder(bot_id, "bot_id", nv::NameUse::folder); }

std::string timestamp() {
  const nv::CivilTime t = nv::local_now().fields;
  char out[32];
  std::snprintf(out, sizeof out, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return out;
}

py::object resolve_log_path(py::handle base, py::handle suffix, py::handle bot_id) {
  py::object path;
  if (given(base)) {
    path = expanded_path(base);
  } else {
    check_bot_id(bot_id);
    py::object folder = host("pathlib", "Path")("logs") / py::str("paper_cli");
    make_directories(folder);
    path = folder / py::str(text_of(bot_id) + "-" + timestamp() + "-" + text_of(suffix));
  }
  make_directories(path.attr("parent"));
  return path;
}

// --- the program --------------------------------------------------------------------

int run_session(py::handle trader, py::handle args, py::handle warm_start, py::handle metrics_path,
                py::handle trades_path) {
  try {
    py::object log_dir = given(args.attr("log_dir")) ? expanded_path(args.attr("log_dir"))
                                                     : host("pathlib", "Path")("logs");
    make_directories(log_dir);
    trader.attr("run_paper_sim")("api_token"_a = args.attr("token"), "warm_start"_a = warm_start,
                                 "max_cycles"_a = args.attr("max_cycles"), "metrics_path"_a = metrics_path,
                                 "trades_path"_a = trades_path, "log_dir"_a = log_dir,
                                 "detailed_logs"_a = args.attr("detailed"));
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt)) {
      nv::print_line("\nPaper trading stopped by user.");
      return 0;
    }
    if (!nv::is_ordinary_error(e)) throw;
    nv::print_error_line("Paper trading failed: " + nv::error_text(e));
    return 1;
  }
  return 0;
}

int main(py::handle argv) {
  py::object args = build_parser().attr("parse_args")(argv);
  py::list symbols = parse_symbols(args.attr("symbols"));
  py::object config = load_strategy_config(args.attr("config"));
  py::object strategy = build_strategy(args.attr("strategy"), config);

  py::object bot_id = args.attr("bot_id");
  if (!given(bot_id)) bot_id = py::str("paper-" + text_of(args.attr("strategy")));
  check_bot_id(bot_id);

  py::object metrics_path = resolve_log_path(args.attr("metrics_path"), py::str("metrics.csv"), bot_id);
  py::object trades_path = resolve_log_path(args.attr("trades_path"), py::str("trades.csv"), bot_id);

  py::object trader = names().trader(strategy, symbols, "cycle_minutes"_a = args.attr("cycle_minutes"),
                                     "initial_cash"_a = args.attr("capital"),
                                     "position_notional"_a = args.attr("position_notional"), "bot_id"_a = bot_id);
  bool warm_start = nv::is_truthy(args.attr("warm_start")) && !nv::is_truthy(args.attr("cold_start"));
  return run_session(trader, args, py::bool_(warm_start), metrics_path, trades_path);
}

}  // namespace

}  // namespace qorvex::cli::paper_sim

PYBIND11_MODULE(paper_sim, m) {
  namespace ps = qorvex::cli::paper_sim;
  py::module_::import("qorvex._native");
  m.doc() = "The command-line paper runner qorvex-paper: one built-in strategy in a terminal-only paper session.";
  ps::names().builtin_strategies = nv::PatchPoint::bind(m, "BUILTIN_STRATEGIES", "qorvex.strategy_finder");
  ps::names().trader = nv::PatchPoint::bind(m, "Trader", "qorvex.trader");
  nv::def_fast(m, "main", "(argv=None)", ps::main,
               "Runs the program on `argv` (the process's arguments when None) and returns its exit status:\n"
               "0 when the session ended or was interrupted, 1 when it failed. Refusals before the session\n"
               "starts end the program instead.");
  nv::def_fast(m, "build_parser", "()", ps::build_parser, "The program's argument parser.");
  nv::def_fast(m, "_parse_symbols", "(raw)", ps::parse_symbols,
               "The upper-cased symbols of a comma or blank separated text, in order, duplicates kept.");
  nv::def_fast(m, "_load_strategy_config", "(config_arg)", ps::load_strategy_config,
               "The strategy configuration of --config: JSON text or the path of a JSON file.");
  nv::def_fast(m, "_build_strategy", "(name, config)", ps::build_strategy,
               "The built-in strategy of that registry name, built with the configuration's members.");
  nv::def_fast(m, "_resolve_log_path", "(base, suffix, bot_id)", ps::resolve_log_path,
               "The path of a sheet (the given one, or a default name under logs/paper_cli), its folder made.");
}
