// Construction of TradingEngine (__init__): the data service checked against
// the data mode, the symbols, the collaborators built or adopted, the saved
// wallet restored, the baselines and every member of engine state; and the
// same data-mode rule checked again at start (_validate_data_source).
#include <cmath>
#include <string>
#include <string_view>

#include "engine.hpp"

#include "qorvex/native/errors.hpp"
#include "qorvex/native/http.hpp"
#include "qorvex/native/http_py.hpp"
#include "qorvex/native/imports.hpp"
#include "qorvex/native/paths.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/unpack.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace {

using namespace pybind11::literals;

// Used when the configured initial cash is None or 0.
constexpr double kDefaultCash = 1'000'000.0;
// Cash differences up to this much are rounding, not an adjustment.
constexpr double kCashTolerance = 1e-6;

constexpr std::string_view kRule70 = "======================================================================";

// Set both on the session and on each GET, so the two places must go on using the same constant.
constexpr const char* kTokenHeader = "X-Velquin-Token";
constexpr const char* kModeHeader = "x-trading-mode";

// Python's ==, except that an object always equals itself here. An error raised by the comparison
// is thrown and not read as "different".
bool equals(py::handle a, py::handle b) {
  int same = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (same < 0) throw py::error_already_set();
  return same == 1;
}

// Looked up at each call, so the value compared with is the LIVE member TradingMode has at that
// moment.
py::object live_mode() { return names().trading_mode.get().attr("LIVE"); }

std::string str_of(py::handle value) { return nv::utf8_pass(nv::steal(PyObject_Str(value.ptr()))); }

// "1,234,568": whole units with "," between thousands, as format(x, ",.0f").
std::string thousands(py::handle amount) { return nv::format_float(nv::to_float(amount), ",.0f"); }

// --- identifiers that become file names ---------------------------------------

// The identifier names exactly one entry of its folder (the shared rule).
bool names_one_entry(std::string_view name) { return nv::is_single_name(name); }

// The bot identifier names the wallet file, the sheets and the portfolio
// database, whose "sqlite:///" address would read anything after a "?" as its
// options (and open another file); the user identifier names the wallet file
// and the sheets. Refused before anything is made on disk.
void check_identifier(py::handle value, const char* field, bool in_address) {
  // The test is made on str(value), the same text that later goes into the file names, so an
  // identifier that is a number is judged by its digits.
  const std::string text = str_of(value);
  const bool refused = !names_one_entry(text) || (in_address && text.find('?') != std::string::npos);
  if (!refused) return;
  // The value is shown by its repr, which keeps a NUL or another control character visible in the
  // message.
  nv::raise_value_error(std::string("Invalid ") + field + ": " + nv::utf8_pass(py::repr(value)) +
                        ". It names a file: not '.' or '..', and without '/'" + (in_address ? ", '?'" : "") +
                        " or NUL characters");
}

// --- the portfolio sync session -------------------------------------------------

// The session's GET: the configured address followed directly by `path`, with
// the token and mode headers of the configuration as it is now. The native
// session keeps TLS verification on and turns a redirect reply to a request
// carrying the token into a failure, so the token never goes to the address a
// reply names.
py::object sync_get(py::handle self, py::handle path, py::dict options) {
  // The call sets its own headers below, so headers from the caller are refused with Python's
  // usual wording instead of being overwritten silently.
  if (options.contains("headers")) nv::raise_type_error("get() got multiple values for keyword argument 'headers'");
  py::object config = self.attr("_config");
  // Nothing is put between the two parts, so `path` has to bring its own leading slash when the
  // address has none at its end.
  py::str url(str_of(config.attr("backend_url")) + str_of(path));
  py::dict headers;
  // Read from the configuration at each call, so a token changed after the session was made is the
  // one sent.
  headers[kTokenHeader] = py::str(str_of(config.attr("api_token")));
  headers[kModeHeader] = "live";
  // Fetched from the base class and called with `self` as the first argument; `self.get` would
  // lead straight back into this function.
  py::object base_get = py::module_::import("qorvex._native").attr("HttpSession").attr("get");
  options["headers"] = headers;
  py::object reply = nv::steal(PyObject_Call(base_get.ptr(), py::make_tuple(self, url).ptr(), options.ptr()));
  const int status = py::cast<int>(reply.attr("status_code"));
  // Covers 300 to 399. Such a reply would otherwise reach the caller looking like a normal answer.
  if (status >= 300 && status < 400) {
    // A redirect the session did not follow: the call has no answer.
    const std::string shown = nv::http::redact_url(str_of(reply.attr("url")));
    // Both the message and the error's address field use the redacted form of the URL.
    const nv::http::HttpError error(nv::http::ErrorKind::status,
                                    std::to_string(status) + " Redirect not followed: " + str_of(reply.attr("reason")) +
                                        " for url: " + shown,
                                    status, shown);
    py::object raised = nv::http::error_object(error);
    // Raised under the object's own Python type, so callers can catch it by its class.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())), raised.ptr());
    throw py::error_already_set();
  }
  return reply;
}

void sync_init(py::handle self, py::handle config) {
  // The base initialiser runs first because the `headers` changed below belong to the session it
  // sets up.
  py::module_::import("qorvex._native").attr("HttpSession").attr("__init__")(self);
  py::setattr(self, "_config", config);
  py::object headers = self.attr("headers");
  headers[py::str(kTokenHeader)] = py::str(str_of(config.attr("api_token")));
  headers[py::str(kModeHeader)] = py::str("live");
}

// The class of the sync sessions, an HttpSession whose GET takes a path; made
// on first use and kept.
py::handle sync_session_class() {
  // A plain pointer holds the class, so no destructor releases it when the process ends.
  static PyObject* cls = nullptr;
  if (!cls) {
    nv::ClassBuilder builder(py::str(kModule), "_PortfolioSyncSession");
    builder.base(py::module_::import("qorvex._native").attr("HttpSession"))
        .qualname("TradingEngine.__init__.<locals>._PortfolioSyncSession")
        .doc("The HTTP session the portfolio service synchronises through: GETs of paths on the backend.")
        .init("(self, config)", sync_init)
        .method("get", "(self, path, **options)", sync_get,
                "GET of the configured backend address followed by `path`, with the token and mode headers.");
    // Assigned only once the build has succeeded; after a failure the pointer is still null and
    // the next call tries again.
    cls = builder.build().release().ptr();
  }
  return cls;
}

// --- the wallet restore -----------------------------------------------------------

struct Restore {
  // None when there is no wallet file, when loading gave nothing and when it failed. The
  // constructor takes positions and initial capital from here.
  py::object state = py::none();
  py::object initial_cash;
};

void print_reset_line(py::handle config, py::handle bot_id, py::handle default_cash) {
  (LineText() << "[INFO] Reset paper account for " << py::object(config.attr("user_id")) << "/" << bot_id
              << ": cash=" << thousands(default_cash))
      .print();
}

// The saved wallet, when there is one; any failure reading it is reported and
// the engine starts fresh with the default cash.
Restore restore_wallet(py::handle manager, py::handle config, py::handle bot_id, py::handle default_cash) {
  // Starts out as the answer for a fresh engine, so the early return below needs no further work.
  Restore r{py::none(), py::reinterpret_borrow<py::object>(default_cash)};
  py::object account_file = manager.attr("account_file");
  const bool exists =
      nv::is_truthy(py::module_::import("os").attr("path").attr("exists")(account_file));
  // Without a file load_account is not called; the reset line tells the user which cash applies.
  if (!exists) {
    print_reset_line(config, bot_id, default_cash);
    return r;
  }
  try {
    py::object state = manager.attr("load_account")();
    // A state that is None and a state without `cash` end up the same way: the default cash is
    // used.
    py::object cash = state.is_none() ? py::object(py::none()) : nv::attr_or(state, "cash", py::none());
    if (!cash.is_none()) {
      // Set before the line below is built, and counting the positions there can still fail. This
      // is why the handler puts the cash back as well as the state.
      r.initial_cash = cash;
      (LineText() << "📂 Restored account state from " << account_file << "\n   Cash: " << thousands(cash)
                  << " | Positions: " << py::int_(py::len(state.attr("positions"))))
          .print();
    } else {
      print_reset_line(config, bot_id, default_cash);
    }
    // Also reached without a saved cash figure, so a wallet's positions can be restored although
    // the default cash applies.
    r.state = state;
  } catch (py::error_already_set& e) {
    // Only ordinary errors count as an unreadable wallet; the others go on to the caller.
    if (!nv::is_ordinary_error(e)) throw;
    (LineText() << "[WARN] Failed to load account state, starting fresh: " << e.value()).print();
    r.state = py::none();
    // Cash and state go back together, so the engine does not start with saved cash but no saved
    // state.
    r.initial_cash = py::reinterpret_borrow<py::object>(default_cash);
  }
  return r;
}

// --- the constructor ----------------------------------------------------------------

py::object float_attr(py::handle obj, const char* name) { return py::float_(nv::to_float(obj.attr(name))); }

double non_negative_threshold(py::handle value) {
  const double x = nv::to_float(value);
  return x > 0.0 ? x : 0.0;  // negative and not-a-number give 0.0
}

// The order of steps matters: the data source and identifiers are checked before anything is made
// on disk, the wallet is read before the portfolio is built, and the baselines are taken after the
// portfolio has been corrected. An exception part way leaves the attributes set so far on the
// object.
void construct(py::handle self, py::handle symbols, py::handle strategy, py::handle portfolio,
               py::handle data_service, py::handle config_arg, py::handle bot_id, py::handle telemetry,
               py::handle in_process_push, py::handle trading_mode) {
  ModuleNames& n = names();
  py::setattr(self, "_trading_mode", trading_mode);
  if (data_service.is_none())
    nv::raise_value_error(
        "data_service is required. For LIVE mode, use TickStreamSource. For BACKTEST, use QorvexService.");

  py::list normalised;
  // " abc " becomes "ABC". Order and duplicates are kept. The argument must be an iterable of
  // strings; a bare string would be taken letter by letter.
  for (py::handle symbol : py::iter(symbols)) normalised.append(symbol.attr("upper")().attr("strip")());
  py::setattr(self, "symbols", normalised);

  py::setattr(self, "strategy", strategy);
  py::setattr(self, "_strategy_name", self.attr("_determine_strategy_name")(strategy));

  // A configuration passed in is stored itself and not copied, so the write at the end of this
  // function shows up for its owner too.
  py::object config = config_arg.is_none() ? n.engine_config() : py::reinterpret_borrow<py::object>(config_arg);
  py::setattr(self, "config", config);
  py::setattr(self, "service", data_service);
  py::setattr(self, "bot_id", bot_id);

  // Subclasses of TickStreamSource count as streams as well.
  const int is_stream = PyObject_IsInstance(data_service.ptr(), n.tick_stream_source.get().ptr());
  if (is_stream < 0) throw py::error_already_set();
  const bool using_websocket = is_stream == 1;
  py::setattr(self, "_using_websocket", py::bool_(using_websocket));

  const bool live = equals(trading_mode, live_mode());
  // Only this combination is refused; a stream in another mode is accepted and merely logged
  // below.
  if (live && !using_websocket) {
    nv::raise_runtime_error(
        "ARCHITECTURE VIOLATION: LIVE mode requires TickStreamSource. LIVE mode must use WebSocket-only data source "
        "(tickvane). Ensure mode=TradingMode.LIVE and TickStreamSource is provided.");
  }
  if (live) {
    for (std::string_view line :
         {kRule70, std::string_view("🔌 LIVE MODE: WebSocket-Only Data Source"), kRule70,
          std::string_view("📡 Live prices: tickvane WebSocket (real-time, no delay)"),
          std::string_view("📚 Historical data: qorvex_toolkit library (separate install, optional, for indicators only)"),
          std::string_view("🚫 REST endpoints: DISABLED for live prices"), kRule70})
      log_line(line);
  } else if (using_websocket) {
    log_line("🔌 Using WebSocket streaming for real-time data");
  }

  // Has to stay ahead of the wallet manager and the database folder, which use the identifier in
  // file names.
  check_identifier(bot_id, "bot_id", true);
  // The user identifier does not enter the database address, so a "?" is allowed in it.
  check_identifier(config.attr("user_id"), "user_id", false);

  py::object backend_url = config.attr("backend_url");
  py::object api_token = config.attr("api_token");
  py::setattr(self, "_exchange_hours_service",
              nv::import_from(py::module_::import("qorvex.utils.exchange_hours_service"), "ExchangeHoursService")(
                  "backend_url"_a = backend_url, "api_token"_a = api_token));

  py::object initial_cash_setting = config.attr("initial_cash");
  // A configured 0 is false and therefore means the default of 1,000,000, not an empty account.
  py::object default_cash = nv::is_truthy(initial_cash_setting) ? initial_cash_setting : py::float_(kDefaultCash);

  py::object manager =
      n.paper_wallet_manager("user_id"_a = config.attr("user_id"), "bot_id"_a = bot_id, "default_cash"_a = default_cash);
  py::setattr(self, "account_manager", manager);
  // Gives the cash the portfolio starts with, which is the default cash unless the saved wallet
  // supplied its own.
  Restore restored = restore_wallet(manager, config, bot_id, default_cash);

  // This only announces the sync. The session for it is made further down and also needs a token
  // and a backend address.
  if (nv::is_truthy(config.attr("warm_start"))) {
    (LineText() << "Warm start enabled: Portfolio will be synced from backend (user_id="
                << py::object(config.attr("user_id")) << ", bot_id=" << bot_id << ").")
        .print();
    log_line(
        "NOTE: warm_start syncs portfolio state (cash, positions) from backend. Historical data seeding is separate "
        "and user-controlled.");
  }

  // A relative path, so the databases lie under the directory the process was started in or has
  // changed to. A bot named "alpha" gets user_data/portfolios/alpha.db.
  py::object folder = py::module_::import("pathlib").attr("Path")("user_data") / py::str("portfolios");
  folder.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
  py::object db_path = folder / py::str(str_of(bot_id) + ".db");

  // Takes effect only when no portfolio was passed in; a given one is adopted without these
  // settings.
  py::dict portfolio_args;
  portfolio_args["initial_cash"] = restored.initial_cash;
  portfolio_args["allow_short"] = config.attr("allow_short");
  portfolio_args["db_url"] = py::str("sqlite:///" + str_of(db_path));
  // All three are required: warm start switched on, a token and an address. If one is missing the
  // portfolio is built without a client.
  if (nv::is_truthy(config.attr("warm_start")) && nv::is_truthy(api_token) && nv::is_truthy(backend_url)) {
    try {
      // Made before either argument is stored, so a failure leaves both `api_client` and `bot_id`
      // out and the portfolio is still built, after a warning.
      py::object session = sync_session_class()(config);
      portfolio_args["api_client"] = session;
      portfolio_args["bot_id"] = bot_id;
    } catch (py::error_already_set& e) {
      if (!nv::is_ordinary_error(e)) throw;
      (LineText() << "Warning: Could not create API client for portfolio sync: " << e.value()).print();
    }
  }

  const bool portfolio_given = !portfolio.is_none();
  py::object the_portfolio = portfolio_given ? py::reinterpret_borrow<py::object>(portfolio)
                                             : n.portfolio_service(**portfolio_args);
  py::setattr(self, "portfolio", the_portfolio);

  py::object positions = restored.state.is_none() ? py::object(py::none())
                                                  : nv::attr_or(restored.state, "positions", py::none());
  // An empty collection of positions is treated like none at all.
  const bool has_positions = !positions.is_none() && nv::is_truthy(positions);

  // A portfolio built here may report other cash than the wallet. With 950,000 in the wallet and
  // 1,000,000 in the portfolio, delta is -50,000 and is applied as an adjustment. A portfolio that
  // was passed in is left alone, and saved positions take the restore step below instead.
  if (!portfolio_given && !has_positions) {
    py::object summary = the_portfolio.attr("get_summary")();
    const double delta = nv::to_float(restored.initial_cash) - nv::to_float(summary.attr("cash"));
    if (std::fabs(delta) > kCashTolerance) the_portfolio.attr("apply_cash_adjustment")(delta);
  }
  // Unlike the cash adjustment, this also applies to a portfolio that was passed in.
  if (has_positions) self.attr("_restore_positions_from_account")(positions);

  py::object initial_capital = py::none();
  // Stays None when there is no saved state or the stored capital is missing or 0, so readers must
  // be ready for None.
  if (!restored.state.is_none()) {
    py::object stored = nv::attr_or(restored.state, "initial_capital", py::none());
    if (nv::is_truthy(stored)) initial_capital = py::float_(nv::to_float(stored));
  }
  py::setattr(self, "_initial_capital", initial_capital);

  // Read anew, after the adjustment and the restore, so that neither of them shows up later as
  // profit or loss against the baselines.
  py::object summary = the_portfolio.attr("get_summary")();
  py::object equity = float_attr(summary, "equity");
  py::setattr(self, "_initial_equity", equity);
  // Equal to the initial equity at this point; the two are separate attributes and can move apart
  // later.
  py::setattr(self, "_session_start_equity", equity);
  py::setattr(self, "_trade_count_baseline", py::int_(0));
  py::setattr(self, "_joined_mid_session", py::bool_(false));
  // Plain floats copied out of the summary, so later changes in the portfolio do not move the
  // baseline.
  py::dict baseline;
  for (const char* figure : {"equity", "cash", "unrealized_pnl", "realized_pnl"})
    baseline[figure] = float_attr(summary, figure);
  py::setattr(self, "_metrics_baseline", baseline);

  py::setattr(self, "is_running", py::bool_(false));
  py::setattr(self, "_cycle_delta",
              py::module_::import("datetime").attr("timedelta")("minutes"_a = config.attr("cycle_minutes")));
  py::setattr(self, "_sleep_seconds", config.attr("fast_sleep_seconds"));
  py::setattr(self, "_intraday_cache", py::dict());
  py::setattr(self, "_session_data", py::dict());
  py::setattr(self, "metrics_history", py::list());
  py::setattr(self, "_last_seen_ts", py::dict());
  py::setattr(self, "_last_vwap", py::dict());
  py::setattr(self, "_session_start", py::none());
  py::setattr(self, "_warm_start_cycles", py::int_(0));
  // Asked once and stored; `_colorize` reads the stored flag, so a later change to NO_COLOR or
  // TERM has no effect on this engine.
  py::setattr(self, "_supports_color", self.attr("_check_color_support")());
  for (const char* member : {"_session_end", "_last_cycle_close", "_local_tz"}) py::setattr(self, member, py::none());
  py::setattr(self, "_symbol_first_trade_time", py::dict());
  py::setattr(self, "_symbol_open_price_today", py::dict());
  py::setattr(self, "_today_date", py::none());
  py::setattr(self, "_off_hours_scan_done", py::bool_(false));

  // Depends on `require_token` alone, whatever the trading mode is.
  if (nv::is_truthy(config.attr("require_token")) && !nv::is_truthy(config.attr("api_token"))) {
    nv::raise_runtime_error(
        "Velquin Live Trading requires an API token. Set VELQUIN_TOKEN or provide EngineConfig.api_token.");
  }

  // Set first so that the attribute already exists while `_build_telemetry` runs; its second
  // result then replaces it.
  py::setattr(self, "_backend_client", py::none());
  py::object chain[2];
  // The method has to return exactly two values, the telemetry and the backend client, in that
  // order.
  nv::unpack_into(self.attr("_build_telemetry")(telemetry, in_process_push), chain, 2);
  py::setattr(self, "_telemetry", chain[0]);
  py::setattr(self, "_backend_client", chain[1]);

  // Stored before the paper logger is made, because the logger receives it as its `backend_hook`.
  py::setattr(self, "_backend_log_hook", self.attr("_build_backend_log_hook")());
  py::object path_type = py::module_::import("pathlib").attr("Path");
  py::object log_root = config.attr("log_dir");
  // A string cannot be joined with "/", so it becomes a Path; a value that is not a string is
  // expected to support that operator already.
  if (PyUnicode_Check(log_root.ptr())) log_root = path_type(log_root);
  py::setattr(self, "_paper_logger",
              n.paper_sim_logger("bot_id"_a = bot_id, "log_root"_a = log_root / py::str("streams"),
                                 "backend_hook"_a = self.attr("_backend_log_hook")));

  // A negative or not-a-number setting is stored as 0.0, so code using the threshold need not
  // handle either.
  py::setattr(self, "_price_log_threshold_pct",
              py::float_(non_negative_threshold(config.attr("price_log_threshold_pct"))));
  py::setattr(self, "_unrealized_log_threshold",
              py::float_(non_negative_threshold(config.attr("unrealized_log_threshold"))));
  for (const char* member :
       {"_last_seen_price", "_last_logged_price", "_last_logged_unrealized", "_last_logged_qty", "_active_signals"})
    py::setattr(self, member, py::dict());
  py::setattr(self, "_queued_signals", py::list());
  for (const char* member :
       {"_revaluation_task", "_revaluation_stop_event", "_account_update_task", "_account_update_stop_event"})
    py::setattr(self, member, py::none());

  // User "u1" and bot "b1" give "u1-b1-metrics.csv" and "u1-b1-trades.csv" under the log folder.
  const std::string sheet_stem = str_of(manager.attr("user_id")) + "-" + str_of(bot_id);
  py::object metrics_path = config.attr("metrics_path");
  // Only the default goes under the log folder; a configured path is used as written.
  if (metrics_path.is_none()) metrics_path = log_root / py::str(sheet_stem + "-metrics.csv");
  py::object trades_path = config.attr("trades_path");
  if (trades_path.is_none()) trades_path = log_root / py::str(sheet_stem + "-trades.csv");
  py::setattr(self, "csv_writer", n.metrics_sheet_writer("metrics_path"_a = path_type(metrics_path),
                                                         "trades_path"_a = path_type(trades_path)));

  // `verbose` switches on the detailed report by writing to the configuration, where
  // `_log_metrics` looks each time it runs. A `detailed_logs` that is already set is not touched.
  if (nv::is_truthy(config.attr("verbose")) && !nv::is_truthy(config.attr("detailed_logs")))
    py::setattr(config, "detailed_logs", config.attr("verbose"));
}

// --- the check at start ---------------------------------------------------------------

void validate_data_source(py::handle self) {
  py::object live = live_mode();
  const bool live_engine = equals(self.attr("_trading_mode"), live);
  // `_using_websocket` records what the service was at construction, so the type of the present
  // service is tested again below in case it was replaced.
  if (nv::is_truthy(self.attr("_using_websocket")) && live_engine) {
    py::object service = self.attr("service");
    const int is_stream = PyObject_IsInstance(service.ptr(), names().tick_stream_source.get().ptr());
    if (is_stream < 0) throw py::error_already_set();
    if (is_stream == 0) {
      nv::raise_runtime_error("ARCHITECTURE VIOLATION: LIVE mode requires TickStreamSource, but got " +
                              str_of(py::type::of(service).attr("__name__")) +
                              ". LIVE mode must use WebSocket-only data source.");
    }
    // A service without a `mode` passes. One with a different mode gets a warning and not an
    // error, and the confirmation below is still logged.
    if (auto mode = nv::find_attr(service, "mode"); mode && !equals(*mode, live)) {
      // Shows an enum member by its `value`, and anything without one as it is.
      py::object shown = nv::attr_or(*mode, "value", *mode);
      log_lazy(nv::LogLevel::warning, [&] {
        return "TickStreamSource mode is " + str_of(shown) + ", but engine is in LIVE mode. This may cause issues.";
      });
    }
    log_line("✅ Data source validation passed: WebSocket-only mode confirmed");
  } else if (live_engine) {
    // Reached by a LIVE engine whose stored flag says it has no stream. An engine in another mode
    // matches neither branch and returns without a word.
    nv::raise_runtime_error(
        "ARCHITECTURE VIOLATION: LIVE mode requires WebSocket data source, but TickStreamSource is not being used. "
        "LIVE mode cannot use REST-based data sources.");
  }
}

const Member construct_member(
    "__init__", construct,
    "An idle engine for `symbols` and `strategy` on `data_service`: the saved paper wallet restored into the\n"
    "portfolio (given or built), the telemetry chain, the paper logger and the metrics sheets made.");
const Member validate_data_source_member(
    "_validate_data_source", validate_data_source,
    "Checks again that a LIVE engine takes its prices from a TickStreamSource only (RuntimeError otherwise).");

}  // namespace

}  // namespace qorvex::trader_core::execution::cycle_engine
