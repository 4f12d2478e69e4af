// One step of the cycle form of the run loop (cycle_once): the trading day
// kept current, the market status asked once, and then the off-hours scan, a
// pause, or the backend's queued orders, today's first trades and the cycle
// that has just ended. Also the once-a-day off-hours scan
// (_run_off_hours_scan) and the session baselines a new day takes
// (_refresh_session_baseline, _reset_metrics_snapshot).
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "engine.hpp"
#include "timing.hpp"

#include "qorvex/native/errors.hpp"
#include "qorvex/native/pynum.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace {

using namespace pybind11::literals;

// A rule of the off-hours banner: 70 "=".
constexpr std::string_view kBannerRule = "======================================================================";
constexpr double kPauseSeconds = 30.0;
// Seconds the queued-orders request waits when the client names no time-out.
constexpr double kDefaultRequestTimeout = 5.0;
constexpr int kQueuedOrdersLimit = 1000;

constexpr const char* kWaitingForData =
    "Waiting for first data batch (15-min delay). Market opened at 9:32 AM, data available ~9:45 AM...";

struct Keys {
  PyObject* orders = interned("orders");
  PyObject* equity = interned("equity");
  PyObject* cash = interned("cash");
  PyObject* unrealized_pnl = interned("unrealized_pnl");
  PyObject* realized_pnl = interned("realized_pnl");
};

const Keys& keys() {
  static const Keys* k = new Keys();  // kept for the process
  return *k;
}

py::object config_of(py::handle self) { return self.attr("config"); }

// The error's trace as the host's traceback module writes it, without the
// closing line break.
std::string trace_text(const py::error_already_set& e) {
  py::object trace = e.trace() ? e.trace() : py::object(py::none());
  py::object lines = py::module_::import("traceback").attr("format_exception")(e.type(), e.value(), trace);
  std::string text = nv::utf8_pass(py::str("").attr("join")(lines));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// `when` in the engine's zone `_local_tz`, or as it is when the engine has none.
py::object in_local_zone(py::handle self, py::handle when) {
  py::object zone = self.attr("_local_tz");
  if (zone.is_none()) return py::reinterpret_borrow<py::object>(when);
  return when.attr("astimezone")(zone);
}

// self._format_local_time(when) through the instance, in its default format.
py::object local_text(py::handle self, py::handle when) { return self.attr("_format_local_time")(when); }

py::object pause() { return names().sleep(py::float_(kPauseSeconds)); }

// ---------------------------------------------------------------------------
// The trading day

// The first step on a new date in the exchange zone resets the per-day state
// and takes that day's session window and baselines.
void change_day(py::handle self, py::handle now) {
  py::object known = self.attr("_today_date");
  if (known.is_none()) return;
  py::object today = now.attr("date")();
  const int changed = PyObject_RichCompareBool(today.ptr(), known.ptr(), Py_NE);
  if (changed < 0) throw py::error_already_set();
  if (!changed) return;

  log_line("Market day changed. Resetting first trade tracking.");
  py::setattr(self, "_today_date", today);
  for (const char* map : {"_symbol_first_trade_time", "_symbol_open_price_today", "_last_seen_ts"})
    self.attr(map).attr("clear")();
  // A kept window would end every later day's cycles at the first day's close.
  renew_session_window(self, now);
  py::setattr(self, "_off_hours_scan_done", py::bool_(false));
  self.attr("_refresh_session_baseline")();
}

// ---------------------------------------------------------------------------
// The backend's queued orders

// The client's `timeout` when it holds a finite number above 0 (not a
// boolean), else the default: a request without one would hold the event
// loop for as long as the backend keeps the connection open.
py::object request_timeout(py::handle client) {
  py::object timeout = nv::attr_or(client, "timeout", py::none());
  const bool number = (PyFloat_Check(timeout.ptr()) || PyLong_Check(timeout.ptr())) && !PyBool_Check(timeout.ptr());
  if (number) {
    const double seconds = nv::to_float(timeout);
    if (std::isfinite(seconds) && seconds > 0.0) return timeout;
  }
  return py::float_(kDefaultRequestTimeout);
}

// The bot's queued orders as the backend lists them. The token header never
// follows a redirect; a reply whose status is not a success status fails.
py::object fetch_queued_orders(py::handle self, py::handle client) {
  std::string address = nv::utf8_pass(py::str(client.attr("base_url")));
  address += "/orders";
  py::dict params;
  params["status"] = "QUEUED";
  params["bot_id"] = self.attr("bot_id");
  params["limit"] = kQueuedOrdersLimit;
  py::dict headers;
  headers["X-Velquin-Token"] = client.attr("api_token");
  headers["x-trading-mode"] = "live";

  py::object reply = client.attr("_reader").attr("get")(nv::str_from_utf8_pass(address), "params"_a = params,
                                                        "headers"_a = headers,
                                                        "timeout"_a = request_timeout(client),
                                                        "allow_redirects"_a = false);
  reply.attr("raise_for_status")();
  // raise_for_status passes the statuses below 400: a redirect is no answer.
  if (std::optional<py::object> status = nv::find_attr(reply, "status_code")) {
    const long long code = PyLong_Check(status->ptr()) ? status->cast<long long>() : 0;
    if (code < 200 || code > 299) {
      LineText text;
      text << "Unexpected status " << *status << " for url: " << py::object(nv::attr_or(reply, "url", py::str("")));
      nv::raise_runtime_error(text.text());
    }
  }
  py::object body = reply.attr("json")();
  return get_or(body, keys().orders, py::list());
}

// Reports the orders the backend holds queued for this bot; it executes them
// itself at the opening. A failure is one line and the step goes on.
void report_queued_orders(py::handle self, py::handle now) {
  py::object client = self.attr("_backend_client");
  if (!nv::is_truthy(client)) {
    log_line("⚠️ No backend client configured - cannot load queued orders");
    return;
  }
  try {
    py::object orders = fetch_queued_orders(self, client);
    if (nv::is_truthy(orders)) {
      (LineText() << "✓ Found " << py::int_(py::len(orders)) << " queued order(s) from backend. Processing...")
          .print();
      self.attr("_process_backend_queued_orders")(orders, now);
    } else {
      (LineText() << "✓ No queued orders found in backend for " << py::object(self.attr("bot_id"))).print();
    }
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    (LineText() << "❌ Failed to load queued orders from backend: " << e.value()).print();
  }
}

// ---------------------------------------------------------------------------
// Today's first trades

// Loads the history of every symbol without a first trade today (a failing
// load is dropped); true when some symbol has one afterwards.
bool first_trades_known(py::handle self, py::handle now) {
  py::list missing;
  {
    py::object firsts = self.attr("_symbol_first_trade_time");
    for (py::handle symbol : self.attr("symbols")) {
      const int known = PySequence_Contains(firsts.ptr(), symbol.ptr());
      if (known < 0) throw py::error_already_set();
      if (!known) missing.append(symbol);
    }
  }
  if (missing.empty()) return true;
  for (py::handle symbol : missing) {
    try {
      self.attr("_load_symbol_history")(symbol, "up_to"_a = now, "use_cache"_a = false, "publish"_a = false);
    } catch (py::error_already_set& e) {
      if (!nv::is_ordinary_error(e)) throw;
    }
  }
  return nv::is_truthy(self.attr("_symbol_first_trade_time"));
}

// ---------------------------------------------------------------------------
// The cycle end

// No cycle is due: says whether the session has ended or when the next
// cycle is expected (nothing before the first cycle close).
void report_no_cycle(py::handle self, py::handle now) {
  py::object last = self.attr("_last_cycle_close");
  if (last.is_none()) return;
  py::object next_expected = nv::steal(PyNumber_Add(last.ptr(), py::object(self.attr("_cycle_delta")).ptr()));
  py::object session_end = self.attr("_session_end");
  bool ended = false;
  if (!session_end.is_none()) {
    const int after = PyObject_RichCompareBool(next_expected.ptr(), session_end.ptr(), Py_GT);
    if (after < 0) throw py::error_already_set();
    ended = after != 0;
  }
  LineText line;
  if (ended) {
    line << "\n⏸️  Market session ended. Last cycle was at " << local_text(self, last) << "\n";
  } else {
    py::object local_time = in_local_zone(self, now);
    py::object next_local = in_local_zone(self, next_expected);
    line << "\n⏸️  Waiting for next cycle at " << local_text(self, next_local)
         << " (current: " << local_text(self, local_time) << ")\n";
  }
  print_text(line.text());
}

void process_cycle(py::handle self, py::handle cycle_end) {
  try {
    self.attr("_process_cycle")(cycle_end, "telemetry"_a = true, "warm_start"_a = false, "log_warm"_a = false);
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    (LineText() << "Cycle processing failed: " << e.value() << ". Continuing to next cycle...").print();
    log_line("Traceback details: " + trace_text(e));
  }
}

// ---------------------------------------------------------------------------
// The step

nv::Task<void> cycle_once(py::handle self) {
  if (!nv::is_truthy(self.attr("is_running"))) co_return;
  if (nv::is_truthy(config_of(self).attr("backend_url"))) {
    py::object syncing = self.attr("_sync_positions_with_backend")();
    co_await std::move(syncing);
  }
  py::object now = names().now_tz();
  change_day(self, now);

  py::object status = self.attr("_exchange_hours_service").attr("get_status")();
  const bool can_paper_trade = nv::is_truthy(status.attr("can_paper_trade"));
  const bool is_open = nv::is_truthy(status.attr("is_open"));
  const bool can_trade = nv::is_truthy(status.attr("can_trade"));

  if (!can_paper_trade) {
    if (!nv::is_truthy(self.attr("_off_hours_scan_done"))) {
      self.attr("_run_off_hours_scan")();
      co_return;
    }
    const Py_ssize_t queued = py::len(self.attr("_queued_signals"));
    if (queued > 0)
      log_line("Paper trading closed. " + std::to_string(queued) + " signal(s) queued for next market open.");
    const bool due = !self.attr("_determine_cycle_end")(now).is_none();
    if (!due) {
      py::object waiting = self.attr("_sleep_until_next_cycle")();
      co_await std::move(waiting);
      co_return;
    }
  } else if (is_open && !can_trade) {
    py::object local_time = in_local_zone(self, now);
    log_line(kWaitingForData);
    self.attr("_log_system_event")("event"_a = "waiting_for_data", "message"_a = kWaitingForData, "level"_a = "info",
                                   "local_time"_a = local_time.attr("isoformat")());
    py::object pausing = pause();
    co_await std::move(pausing);
    co_return;
  }

  if (is_open && can_trade) report_queued_orders(self, now);

  if (!nv::is_truthy(self.attr("_using_websocket")) && can_paper_trade) {
    const bool known = first_trades_known(self, now);
    if (!known) {
      log_line("Waiting for today's first market trade...");
      py::object pausing = pause();
      co_await std::move(pausing);
      co_return;
    }
  }

  py::object cycle_end = self.attr("_determine_cycle_end")(now);
  if (cycle_end.is_none()) {
    report_no_cycle(self, now);
    co_return;
  }
  process_cycle(self, cycle_end);
}

// ---------------------------------------------------------------------------
// The off-hours scan

void report_scan(py::handle self) {
  py::list queued(self.attr("_queued_signals"));
  if (queued.empty()) {
    log_line("✅ OFF-HOURS SCAN COMPLETE: No signals generated.\n");
    return;
  }
  log_line(kBannerRule);
  log_line("✅ OFF-HOURS SCAN COMPLETE: " + std::to_string(queued.size()) + " signal(s) queued for next market open.");
  for (py::handle snapshot : queued) {
    const std::string price = nv::format_float(nv::to_float(snapshot.attr("signal_price")), ".2f");
    (LineText() << "   -> " << py::object(snapshot.attr("symbol")) << ": " << py::object(snapshot.attr("side")) << " "
                << py::object(snapshot.attr("target_qty")) << " @ ~" << price)
        .print();
  }
  log_line(std::string(kBannerRule) + "\n");
}

// The strategy run once over the latest data while paper trading is closed.
// The flag is set first, so a scan that fails is not repeated that day.
void run_off_hours_scan(py::handle self) {
  py::setattr(self, "_off_hours_scan_done", py::bool_(true));
  log_line("\n" + std::string(kBannerRule));
  log_line("🌙 MARKET CLOSED: Running off-hours strategy scan...");
  log_line(kBannerRule);
  py::object scan_time = names().now_tz();
  try {
    self.attr("_process_cycle")(scan_time, "telemetry"_a = false, "warm_start"_a = false, "log_warm"_a = false,
                                "fallback_to_recent"_a = true);
    report_scan(self);
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    (LineText() << "Off-hours scan failed: " << e.value()).print();
    log_line(trace_text(e));
  }
}

// ---------------------------------------------------------------------------
// Session baselines

void reset_metrics_snapshot(py::handle self, py::handle summary) {
  const Keys& k = keys();
  py::dict baseline;
  for (PyObject* figure : {k.equity, k.cash, k.unrealized_pnl, k.realized_pnl})
    set_item(baseline, figure, py::float_(nv::to_float(summary.attr(figure))));
  py::setattr(self, "_metrics_baseline", baseline);  // only once all four converted
}

void refresh_session_baseline(py::handle self) {
  py::object summary = self.attr("portfolio").attr("get_summary")();
  py::setattr(self, "_session_start_equity", py::float_(nv::to_float(summary.attr("equity"))));
  if (!nv::is_truthy(config_of(self).attr("reset_session_metrics_on_warm_start"))) return;
  self.attr("_reset_metrics_snapshot")(summary);
  self.attr("_log_system_event")("event"_a = "session_metrics_reset",
                                 "message"_a = "Session metrics reset at warm start", "level"_a = "info");
}

const Member cycle_once_member(
    "cycle_once", cycle_once,
    "One step of the cycle form: the trading day kept current, then by the market status the off-hours scan,\n"
    "a pause, or the backend's queued orders, today's first trades and the cycle that has just ended.");
const Member run_off_hours_scan_member(
    "_run_off_hours_scan", run_off_hours_scan,
    "Runs the strategy once over the latest data while paper trading is closed and reports the queued\n"
    "signals; at most once per date (the flag is set first).");
const Member refresh_session_baseline_member(
    "_refresh_session_baseline", refresh_session_baseline,
    "The portfolio's equity becomes the session's starting equity; with reset_session_metrics_on_warm_start\n"
    "the metrics baseline is taken again and \"session_metrics_reset\" recorded.");
const Member reset_metrics_snapshot_member(
    "_reset_metrics_snapshot", reset_metrics_snapshot,
    "Replaces the metrics baseline with the summary's equity, cash, unrealized_pnl and realized_pnl as floats.");

}  // namespace

}  // namespace qorvex::trader_core::execution::cycle_engine
