// The engine's life: start-up in its two forms (start), the warm start's
// prices, revaluation and primed signals (_initialize_history), and the stop
// that saves what the next warm start restores (stop). All three run on the
// caller's thread and never suspend.
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "engine.hpp"

#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/imports.hpp"
#include "qorvex/native/market_stream.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/unpack.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace {

using namespace pybind11::literals;

constexpr const char* kDefaultZone = "Asia/Karachi";
// The session window's end plus this much is the last moment of the day's cycles.
constexpr int kSessionEndGraceMinutes = 15;
// Seconds the backend client waits for a reply.
constexpr double kBackendTimeout = 5.0;

struct Keys {
  PyObject* symbol = interned("symbol");
  PyObject* qty = interned("qty");
  PyObject* avg_cost = interned("avg_cost");
  PyObject* ts = interned("ts");
  PyObject* price = interned("price");
  PyObject* zero_float = PyFloat_FromDouble(0.0);
};

const Keys& keys() {
  static const Keys* k = new Keys();
  return *k;
}

py::object config_of(py::handle self) { return self.attr("config"); }

// A text of the console with the summary's money: "<label><cash> PKR".
std::string money_field(std::string_view label, py::handle amount) {
  std::string out(label);
  append_money_text(out, nv::to_float(amount));
  return out;
}

std::string symbols_text(py::handle symbols) {
  std::string out;
  bool first = true;
  for (py::handle symbol : symbols) {
    if (!first) out += ", ";
    first = false;
    append_shown(out, symbol);
  }
  return out;
}

// A new empty dict in each of the members.
void empty_maps(py::handle self, std::initializer_list<const char*> members) {
  for (const char* member : members) py::setattr(self, member, py::dict());
}

// The instant of an aware date-time, in epoch µs.
int64_t instant_us(py::handle when) { return nv::epoch_us_from_py(when); }

// ---------------------------------------------------------------------------
// The backend client

// The error's text with the API token (as given and percent-encoded) shown as
// "***".
std::string without_token(const py::error_already_set& e, py::handle token) {
  nv::market::StreamCredentials credentials;
  if (!token.is_none()) credentials.token = nv::utf8_pass(nv::steal(PyObject_Str(token.ptr())));
  return nv::market::redact(nv::error_text(e), "", "", credentials);
}

// Replaces the constructor's client with a Velquin client when the
// configuration names a backend and a token. A failure is reported with the
// token masked; with a warm start it ends the start-up.
void attach_backend_client(py::handle self) {
  py::setattr(self, "_backend_client", py::none());
  py::object config = config_of(self);
  py::object backend_url = config.attr("backend_url");
  py::object api_token = config.attr("api_token");
  if (!nv::is_truthy(backend_url) || !nv::is_truthy(api_token)) return;

  std::optional<std::string> failure;
  try {
    py::object client_class = nv::import_from(py::module_::import("qorvex.client"), "Velquin");
    py::object client = client_class("bot_id"_a = self.attr("bot_id"), "api_token"_a = api_token,
                                     "account_id"_a = config.attr("account_id"), "user_id"_a = config.attr("user_id"),
                                     "backend_url"_a = backend_url, "timeout"_a = kBackendTimeout,
                                     "use_jwt_auth"_a = config.attr("use_jwt_auth"));
    py::setattr(self, "_backend_client", client);
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    failure = without_token(e, api_token);
  }
  if (!failure) {
    (LineText() << "Backend client initialized for " << py::object(self.attr("bot_id"))).print();
    return;
  }
  log_line("Failed to initialize backend client: " + *failure);
  // Raised without the client's error attached: its trace would show the token.
  if (nv::is_truthy(config.attr("warm_start")))
    nv::raise_runtime_error("Warm start requires backend connection but initialization failed: " + *failure);
}

// ---------------------------------------------------------------------------
// Start-up

// The bar-close form: the stream source brings the bars; the portfolio is
// prepared warm or fresh once the engine is marked running.
void start_bar_close(py::handle self, py::handle now) {
  py::object config = config_of(self);
  log_line("🚀 LIVE MODE: Initializing WebSocket streaming...");
  log_line("   📡 Symbols: " + symbols_text(self.attr("symbols")));
  (LineText() << "   ⏱️  Bar interval: " << py::object(config.attr("cycle_minutes")) << " minutes").print();
  log_line("   🔔 Strategy executes on bar close events");

  py::setattr(self, "_last_cycle_close", now);
  empty_maps(self, {"_last_seen_ts", "_last_vwap"});
  py::setattr(self, "is_running", py::bool_(true));

  if (nv::is_truthy(config.attr("warm_start"))) {
    log_line("⏳ Warm start: Restoring account state...");
    self.attr("_initialize_history")(now);
    py::object summary = self.attr("portfolio").attr("get_summary")();
    log_line(money_field("✅ Warm start complete | Cash: ", summary.attr("cash")) +
             money_field(" | Equity: ", summary.attr("equity")));
  } else {
    py::object summary = self.attr("portfolio").attr("get_summary")();
    log_line(money_field("💰 Starting fresh | Cash: ", summary.attr("cash")));
  }
  self.attr("_sync_initial_portfolio")();
  log_line("✅ WebSocket LIVE mode initialized. Waiting for bar close events...");
}

// The earliest first trade of today over the symbols (ns since the epoch), or
// nothing. A symbol whose load or times fail yields none, silently.
std::optional<int64_t> earliest_first_trade(py::handle self, py::handle now) {
  py::list symbols(self.attr("symbols"));
  py::object use_cache = config_of(self).attr("use_cache");
  std::optional<int64_t> earliest;
  for (py::handle symbol : symbols) {
    try {
      py::object frame =
          self.attr("_load_symbol_history")(symbol, "up_to"_a = now, "use_cache"_a = use_cache, "publish"_a = false);
      if (nv::is_truthy(frame.attr("empty"))) continue;
      py::object first = frame[py::handle(keys().ts)].attr("min")();
      const std::optional<int64_t> at = instant_ns(first);
      if (at && (!earliest || *at < *earliest)) earliest = at;
    } catch (py::error_already_set& e) {
      if (!nv::is_ordinary_error(e)) throw;
    }
  }
  return earliest;
}

// The latest instant at or before `at_ns` on the grid of `cycle_minutes`
// counted from 1970-01-01 00:00 UTC, in epoch µs.
int64_t floor_to_grid_us(int64_t at_ns, py::handle cycle_minutes) {
  const int64_t minutes = nv::to_int64(cycle_minutes);
  int64_t step_us = 0;
  if (minutes <= 0 || __builtin_mul_overflow(minutes, 60 * nv::kMicrosPerSecond, &step_us))
    nv::raise_value_error("cycle_minutes must be a whole number of minutes above 0, not " +
                          nv::utf8_pass(py::repr(cycle_minutes)));
  return nv::floor_div(nv::floor_div(at_ns, 1000), step_us) * step_us;
}

void print_rule_after_break() { print_text("\n" + std::string(kRule)); }

void print_waiting_block() {
  print_rule_after_break();
  print_text("⏳ WAITING FOR FIRST MARKET TRADE");
  print_text(kRule);
  print_text("No trades available for today yet.");
  print_text("Portfolio loaded. Waiting for first price update...");
  print_text(std::string(kRule) + "\n");
}

std::string mode_line(std::string_view mode, py::handle self) {
  std::string line = "MODE: ";
  line += mode;
  line += " | Symbols: " + symbols_text(self.attr("symbols")) + " | Interval: ";
  append_shown(line, config_of(self).attr("cycle_minutes"));
  return line + "m";
}

void warm_banner(py::handle self, py::handle now) {
  print_text(mode_line("LIVE-WARM", self));
  print_text(kRule);
  std::string line = "\nWarm starting from current time: ";
  append_shown(line, self.attr("_format_local_time")(now));
  print_text(line);
  print_text("ARCHITECTURE: warm_start syncs portfolio from backend (cash, positions)");
  print_text("Historical data seeding is separate and user-controlled.\n");
  print_text("Restoring account state and revaluing with current market prices...\n");

  self.attr("_initialize_history")(now);
  py::object summary = self.attr("portfolio").attr("get_summary")();

  print_rule_after_break();
  print_text("✅ Warm Start Completed (Portfolio synced from backend)");
  print_text(money_field("Cash: ", summary.attr("cash")) + money_field(" | Equity: ", summary.attr("equity")));
  py::object positions = summary.attr("positions");
  if (nv::is_truthy(positions)) {
    line = "Positions: ";
    append_shown(line, py::int_(py::len(positions)));
    print_text(line + " open");
  }
  print_text("Now entering LIVE PAPER TRADING...");
  print_text(std::string(kRule) + "\n");

  py::setattr(self, "_joined_mid_session", py::bool_(true));
  self.attr("_sync_initial_portfolio")();
}

void fresh_banner(py::handle self) {
  print_text(mode_line("LIVE", self));
  print_text(kRule);
  py::object summary = self.attr("portfolio").attr("get_summary")();
  print_text("\nStarting fresh from current time");
  print_text(money_field("Cash: ", summary.attr("cash")) + money_field(" | Equity: ", summary.attr("equity")) +
             "\n");
}

// The cycle form: today's first trades decide where the first cycle starts.
void start_cycles(py::handle self, py::handle now) {
  const std::optional<int64_t> earliest = earliest_first_trade(self, now);
  py::object config = config_of(self);

  if (!earliest) {
    if (!nv::is_truthy(names().psx_exchange_hours.get().attr("can_paper_trade")(now))) {
      log_line("Market is closed. Bot will run off-hours scan to generate queued signals.");
    } else {
      print_waiting_block();
    }
    py::setattr(self, "_last_cycle_close", now);
    empty_maps(self, {"_last_seen_ts", "_last_vwap"});
    py::setattr(self, "is_running", py::bool_(true));
    return;
  }

  // The first cycle starts on the grid line at or before the first trade,
  // never before the configured opening.
  py::object session_start = self.attr("_session_start");
  const int64_t aligned_us = floor_to_grid_us(*earliest, config.attr("cycle_minutes"));
  if (aligned_us > instant_us(session_start)) {
    session_start = ExchangeZone(session_start.attr("tzinfo")).datetime(aligned_us);
    py::setattr(self, "_session_start", session_start);
  }
  py::setattr(self, "_last_cycle_close", session_start);
  empty_maps(self, {"_last_seen_ts", "_last_vwap"});

  print_rule_after_break();
  if (nv::is_truthy(config.attr("warm_start"))) {
    warm_banner(self, now);
  } else {
    fresh_banner(self);
  }

  py::setattr(self, "_trade_count_baseline", self.attr("_current_trade_count")());
  attach_backend_client(self);
  py::setattr(self, "is_running", py::bool_(true));
  self.attr("_log_system_event")("event"_a = "bot_started", "message"_a = "Paper trading engine started",
                                 "level"_a = "info", "symbols"_a = self.attr("symbols"),
                                 "cycle_minutes"_a = config.attr("cycle_minutes"),
                                 "warm_start"_a = config.attr("warm_start"),
                                 "joined_mid_session"_a = self.attr("_joined_mid_session"));
}

void start(py::handle self) {
  if (nv::is_truthy(self.attr("is_running"))) return;
  self.attr("_validate_data_source")();
  py::object now = names().now_tz();

  auto [open, close] = nv::unpack<2>(names().today_session_window(now));
  py::setattr(self, "_session_start", open);
  py::object grace = py::module_::import("datetime").attr("timedelta")("minutes"_a = kSessionEndGraceMinutes);
  py::setattr(self, "_session_end", nv::steal(PyNumber_Add(close.ptr(), grace.ptr())));

  py::object zone_name = nv::attr_or(names().settings.get(), "timezone", py::str(kDefaultZone));
  py::setattr(self, "_local_tz", py::module_::import("zoneinfo").attr("ZoneInfo")(zone_name));
  py::setattr(self, "_today_date", now.attr("date")());
  empty_maps(self, {"_symbol_first_trade_time", "_symbol_open_price_today"});

  if (nv::is_truthy(self.attr("_using_websocket"))) {
    start_bar_close(self, now);
  } else {
    start_cycles(self, now);
  }
}

// ---------------------------------------------------------------------------
// Warm-start prices

// The symbol's price from its position: the average cost of its first
// position with a usable one. Nothing caught here.
std::optional<double> average_cost_price(py::handle self, py::handle symbol) {
  const Keys& k = keys();
  py::object summary = self.attr("portfolio").attr("get_summary")();
  for (py::handle position : summary.attr("positions")) {
    if (!item(position, k.symbol).equal(symbol)) continue;
    const double avg_cost = nv::to_float(get_or(position, k.avg_cost, k.zero_float));
    if (usable_price(avg_cost)) return avg_cost;
  }
  return std::nullopt;
}

// Steps of one symbol that may fail: its frame loaded and kept, its latest
// price and time, else today's first price.
void seed_symbol(py::handle self, py::handle symbol, py::handle now, py::dict& prices) {
  const Keys& k = keys();
  py::object frame = self.attr("_load_symbol_history")(symbol, "up_to"_a = now,
                                                       "use_cache"_a = config_of(self).attr("use_cache"),
                                                       "publish"_a = false);
  for (const char* store : {"_intraday_cache", "_session_data"}) {
    py::object map = self.attr(store);
    if (PyObject_SetItem(map.ptr(), symbol.ptr(), frame.ptr()) < 0) throw py::error_already_set();
  }

  bool priced = false;
  if (!nv::is_truthy(frame.attr("empty"))) {
    const double last = nv::to_float(py::object(frame[py::handle(k.price)].attr("iloc")[py::int_(-1)]));
    // A last price of 0, below 0 or not a number would mark the positions at nothing.
    if (usable_price(last)) {
      prices[symbol] = py::float_(last);
      priced = true;
    }
    py::object latest = frame[py::handle(k.ts)].attr("max")();
    if (instant_ns(latest)) {
      py::object seen = self.attr("_last_seen_ts");
      if (PyObject_SetItem(seen.ptr(), symbol.ptr(), latest.ptr()) < 0) throw py::error_already_set();
    }
  }
  if (priced) return;

  py::object first = self.attr("_symbol_open_price_today").attr("get")(symbol);
  if (first.is_none()) return;
  const double open = nv::to_float(first);
  if (!usable_price(open)) return;
  prices[symbol] = py::float_(open);
  (LineText() << "[" << symbol << "] Using today's first price: " << nv::format_float(open, ".2f")).print();
}

void initialize_history(py::handle self, py::handle now) {
  if (nv::is_truthy(self.attr("_using_websocket"))) {
    log_line(
        "WebSocket mode: Skipping REST-based history initialization. History will come from WebSocket aggregator.");
    return;
  }

  py::dict prices;
  for (py::handle symbol : self.attr("symbols")) {
    try {
      seed_symbol(self, symbol, now, prices);
    } catch (py::error_already_set& e) {
      if (!nv::is_ordinary_error(e)) throw;
      (LineText() << "Could not load price for " << symbol << " during warm start: " << e.value()).print();
      if (const std::optional<double> cost = average_cost_price(self, symbol)) prices[symbol] = py::float_(*cost);
    }
  }

  py::object portfolio = self.attr("portfolio");
  if (!prices.empty()) {
    portfolio.attr("revalue_and_snapshot")(now, prices);
    (LineText() << "Revalued portfolio with current market prices for " << py::int_(py::len(prices)) << " symbols")
        .print();
  } else {
    log_line("Warning: No prices available for warm start. Portfolio not revalued.");
  }

  self.attr("_log_daily_first_trades")();

  py::object summary = portfolio.attr("get_summary")();
  const Py_ssize_t held = PyObject_Length(summary.attr("positions").ptr());
  if (held < 0) throw py::error_already_set();
  std::string line = held > 0 ? "Warm start: Restored " + std::to_string(held) + " positions, cash: "
                              : std::string("Warm start: No previous positions, cash: ");
  line += money_field("", summary.attr("cash")) + money_field(", equity: ", summary.attr("equity"));
  log_line(line);
  py::setattr(self, "_session_start_equity", py::float_(nv::to_float(summary.attr("equity"))));

  // The strategy's view of the day so far, kept as the active signals;
  // nothing is executed, queued or stored.
  py::object active = self.attr("_active_signals");
  py::list entries(self.attr("_session_data").attr("items")());
  for (py::handle entry : entries) {
    auto [symbol, frame] = nv::unpack<2>(entry);
    if (frame.is_none() || nv::is_truthy(frame.attr("empty"))) continue;
    auto [snapshot, summary_unused] = nv::unpack<2>(self.attr("_build_signal_snapshot")(symbol, frame, now));
    (void)summary_unused;
    if (snapshot.is_none()) continue;
    if (PyObject_SetItem(active.ptr(), symbol.ptr(), snapshot.ptr()) < 0) throw py::error_already_set();
  }
  log_line("Warm start: Signals primed from cumulative intraday data (no trades executed).");
}

// ---------------------------------------------------------------------------
// Stop

// Cancels the task in `task_member` unless it is absent or finished, setting
// its stop flag first when it has one.
void stop_task(py::handle self, const char* task_member, const char* event_member, std::string_view line) {
  py::object task = nv::attr_or(self, task_member, py::none());
  if (task.is_none() || nv::is_truthy(task.attr("done")())) return;
  py::object event = nv::attr_or(self, event_member, py::none());
  if (!event.is_none()) event.attr("set")();
  task.attr("cancel")();
  log_line(line);
}

// The first error stop() meets on its way; it is raised once the persistence
// has run.
class FirstError {
 public:
  void keep(std::exception_ptr error) {
    if (!error_) error_ = std::move(error);
  }
  void raise_if_any() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::exception_ptr error_;
};

// One guarded step of the persistence: an ordinary error of `body` goes to
// `on_error`; an error of `on_error` itself is kept for the end, so the next
// step still runs. An interrupt or a cancellation passes at once.
template <class Body, class OnError>
void guarded(FirstError& first, Body&& body, OnError&& on_error) {
  std::optional<py::error_already_set> failed;
  try {
    body();
    return;
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    failed.emplace(e);
  } catch (...) {
    nv::set_error_from_current_exception();  // a C++ error as the host error it stands for
  }
  if (!failed) failed.emplace();
  try {
    on_error(*failed);
  } catch (...) {
    if (!nv::is_ordinary_error(std::current_exception())) throw;
    first.keep(std::current_exception());
  }
}

// The wallet file of the next warm start: the summary's cash, equity and
// positions (symbol to {qty, avg_cost}; a later entry of a symbol wins).
void save_wallet(py::handle self) {
  const Keys& k = keys();
  py::object summary = self.attr("portfolio").attr("get_summary")();
  py::dict positions;
  for (py::handle position : summary.attr("positions")) {
    py::dict entry;
    set_item(entry, k.qty, item(position, k.qty));
    set_item(entry, k.avg_cost, item(position, k.avg_cost));
    py::object symbol = item(position, k.symbol);
    if (PyObject_SetItem(positions.ptr(), symbol.ptr(), entry.ptr()) < 0) throw py::error_already_set();
  }
  self.attr("account_manager")
      .attr("save_account")("cash"_a = nv::to_float(summary.attr("cash")), "positions"_a = positions,
                            "equity"_a = nv::to_float(summary.attr("equity")));
}

void persist(py::handle self, FirstError& first) {
  if (auto keeper = nv::find_attr(self, "session_keeper"); keeper && !keeper->is_none()) {
    guarded(
        first,
        [&] {
          keeper->attr("end_session")();
          (LineText() << "Session ended: " << py::object(keeper->attr("current_session").attr("session_id"))).print();
        },
        [](py::error_already_set& e) { (LineText() << "Warning: Could not end session: " << e.value()).print(); });
  }
  guarded(
      first, [&] { save_wallet(self); },
      [](py::error_already_set& e) { (LineText() << "Failed to save account state on stop: " << e.value()).print(); });
  if (auto telemetry = nv::find_attr(self, "_telemetry"); telemetry && !telemetry->is_none()) {
    guarded(
        first, [&] { telemetry->attr("close")(); }, [](py::error_already_set&) {});
  }
}

// Marks the engine stopped, cancels its tasks, reports the session and then
// always ends the session record, saves the wallet and closes the telemetry
// chain: `is_running` is already false, so a later stop() would not save
// them. The first error met on the way is raised after that.
void stop(py::handle self) {
  if (!nv::is_truthy(self.attr("is_running"))) return;
  py::setattr(self, "is_running", py::bool_(false));

  FirstError first;
  try {
    stop_task(self, "_revaluation_task", "_revaluation_stop_event", "⏹️ Stopped real-time revaluation");
    stop_task(self, "_account_update_task", "_account_update_stop_event", "⏹️ Stopped ACCOUNT_UPDATE listener");
    if (nv::is_truthy(self.attr("metrics_history"))) self.attr("_print_session_summary")();
    log_line("Trading session stopped");
    self.attr("_log_system_event")("event"_a = "bot_stopped", "message"_a = "Paper trading engine stopped");
  } catch (...) {
    first.keep(std::current_exception());
  }
  persist(self, first);
  first.raise_if_any();
}

const Member start_member(
    "start", start,
    "Starts the engine for today: the session window and zone, then on the live tick stream the warm or fresh\n"
    "portfolio; with a polling service the first cycle placed at today's first trade, the warm or fresh banner,\n"
    "the trade-count baseline, the backend client and the \"bot_started\" event. Does nothing while running.");
const Member initialize_history_member(
    "_initialize_history", initialize_history,
    "The warm start's second half: today's frame and latest price of every symbol, the portfolio revalued at\n"
    "them, the session's starting equity, and the active signals primed without trading.");
const Member stop_member(
    "stop", stop,
    "Stops a running engine: its tasks cancelled, the session summary and the \"bot_stopped\" event, then the\n"
    "session record ended, the paper wallet saved and the telemetry chain closed (these three always run).");

}  // namespace

}  // namespace qorvex::trader_core::execution::cycle_engine
