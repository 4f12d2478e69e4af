// The hourly summary of the cycle form's run loop (_print_hourly_summary)
// and the end-of-session block that `stop` prints (_print_session_summary).
// Both work out every figure first and then write their lines, so that a
// failure in the figures writes nothing; nothing inside them is caught.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine.hpp"

#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/host_arith.hpp"
#include "qorvex/native/host_compare.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/sheet_paths.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace {

// The most trades the hourly summary reads of the portfolio.
constexpr long kTradeReadLimit = 10000;
constexpr std::string_view kHeartbeatFormat = "%Y-%m-%d %H:%M:%S %Z";

struct Keys {
  PyObject* metrics = interned("metrics");
  PyObject* positions = interned("positions");
  PyObject* symbol = interned("symbol");
  PyObject* unrealized_pnl = interned("unrealized_pnl");
  PyObject* qty = interned("qty");
  PyObject* current_price = interned("current_price");
  PyObject* ts = interned("ts");
  PyObject* pnl_realized = interned("pnl_realized");
  PyObject* empty = interned("");
  PyObject* zero_int = PyLong_FromLong(0);
  PyObject* zero_float = PyFloat_FromDouble(0.0);
  PyObject* minus_inf = PyFloat_FromDouble(-std::numeric_limits<double>::infinity());
  PyObject* plus_inf = PyFloat_FromDouble(std::numeric_limits<double>::infinity());
};

const Keys& keys() {
  static const Keys* k = new Keys();
  return *k;
}

// Figures as the summaries format them, taken as they are (not converted).
struct Formats {
  FieldFormat whole{",.0f"};
  FieldFormat profit{"+,.0f"};
  FieldFormat fixed1{".1f"};
  FieldFormat fixed2{".2f"};
  FieldFormat signed2{"+.2f"};
};

const Formats& formats() {
  static const Formats* f = new Formats();
  return *f;
}

// The last cycle metrics map of `metrics_history`, or nothing when the
// history is empty.
std::optional<py::object> last_cycle(py::handle history) {
  if (!nv::is_truthy(history)) return std::nullopt;
  return nv::steal(PySequence_GetItem(history.ptr(), -1));
}

bool at_least_zero(py::handle value) { return nv::host_compare(value, nv::HostOrder::ge, keys().zero_int); }

void write_lines(const std::vector<std::pair<bool, std::string>>& lines) {
  for (const auto& [logged, text] : lines) {
    if (logged) {
      log_text(text);
    } else {
      print_text(text);
    }
  }
}

// ---------------------------------------------------------------------------
// The hourly summary

// The best (or worst) position of the last cycle: its symbol, or nothing.
struct Place {
  py::object value;
  py::object symbol;  // None until a row takes the place
};

// "<symbol> (<value> PKR)", coloured `colour` when the value stands to 0 as
// `order` says; "None" when the place has no symbol.
std::string performer_text(py::handle self, const Place& place, nv::HostOrder order, const char* colour) {
  if (!nv::is_truthy(place.symbol)) return "None";
  std::string text;
  append_shown(text, place.symbol);
  text += " (";
  formats().profit.append(text, place.value);
  text += " PKR)";
  if (!nv::host_compare(place.value, order, keys().zero_int)) return text;
  std::string shown;
  append_shown(shown, colorize_text(self, text, colour));
  return shown;
}

// The instant (epoch µs) of `now - 1 hour` as the host computes it: wall-clock
// arithmetic in `now`'s own zone, then its offset there; no offset for a naive
// `now`.
struct WindowStart {
  int64_t us = 0;  // epoch µs when aware, wall µs when naive
  bool aware = false;
};

WindowStart window_start(py::handle now) {
  static PyObject* const hour = [] {
    py::object delta = py::module_::import("datetime").attr("timedelta")(py::arg("hours") = 1);
    return delta.release().ptr();
  }();
  py::object start = nv::steal(PyNumber_Subtract(now.ptr(), hour));
  const nv::WallTime wall = nv::wall_from_py(start);
  const int64_t wall_us = nv::civil_to_us(wall.fields);
  if (!wall.utcoffset_us) return {wall_us, false};
  return {wall_us - *wall.utcoffset_us, true};
}

// Whether a trade's `ts` falls at or after the window start: a text read as
// the 3.10 fromisoformat reads it once every "Z" is "+00:00". A time that
// is not text, does not read, names no valid date, or cannot be compared with
// the window start (one has an offset, the other not) is not in the hour.
bool in_window(py::handle ts, const WindowStart& start) {
  if (!PyUnicode_Check(ts.ptr())) return false;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(ts.ptr(), &size);
  if (!utf8) {  // lone surrogates: no ISO text
    PyErr_Clear();
    return false;
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(size) + 8);
  for (Py_ssize_t i = 0; i < size; ++i) {
    if (utf8[i] == 'Z') {
      text += "+00:00";
    } else {
      text += utf8[i];
    }
  }
  const std::optional<nv::IsoDateTime> parsed = nv::parse_isoformat_310(text);
  if (!parsed || !nv::iso_range_error(*parsed).empty()) return false;
  if (parsed->utcoffset_us.has_value() != start.aware) return false;
  const int64_t wall_us = nv::civil_to_us(parsed->local);
  const int64_t at = parsed->utcoffset_us ? wall_us - *parsed->utcoffset_us : wall_us;
  return at >= start.us;
}

void print_hourly_summary(py::handle self, py::handle now) {
  const Keys& k = keys();
  const Formats& f = formats();
  const std::optional<py::object> last = last_cycle(self.attr("metrics_history"));
  if (!last) return;
  py::object metrics = item(*last, k.metrics);
  py::object summary = self.attr("portfolio").attr("get_summary")();

  // The best and the worst position of the last cycle; among equal profits
  // the earlier row keeps the place.
  Place best{py::reinterpret_borrow<py::object>(k.minus_inf), py::none()};
  Place worst{py::reinterpret_borrow<py::object>(k.plus_inf), py::none()};
  py::object rows = get_or(*last, k.positions, py::list());
  for (py::handle row : rows) {
    py::object profit = get_or(row, k.unrealized_pnl, k.zero_float);
    py::object symbol = get_or(row, k.symbol, k.empty);
    if (nv::host_compare(profit, nv::HostOrder::gt, best.value)) best = {profit, symbol};
    if (nv::host_compare(profit, nv::HostOrder::lt, worst.value)) worst = {profit, symbol};
  }

  // The trades of the hour before `now`, and their wins and losses.
  const WindowStart start = window_start(now);
  py::object trades = self.attr("portfolio").attr("get_trades")(py::arg("limit") = kTradeReadLimit);
  long kept = 0, wins = 0, losses = 0;
  for (py::handle trade : trades) {
    if (!in_window(get_or(trade, k.ts, k.empty), start)) continue;
    ++kept;
    const double pnl = nv::to_float(get_or(trade, k.pnl_realized, k.zero_float));
    if (pnl > 0.0) {
      ++wins;
    } else if (pnl < 0.0) {
      ++losses;
    }
  }
  const long decided = wins + losses;
  const double win_rate = decided > 0 ? static_cast<double>(wins) / static_cast<double>(decided) * 100.0 : 0.0;

  py::object heading_time = self.attr("_format_local_time")(now);
  py::object heartbeat_time = self.attr("_format_local_time")(now, nv::output_text(kHeartbeatFormat));

  // The lines, worked out before the first is written.
  std::vector<std::pair<bool, std::string>> lines;
  auto out = [&](std::string text) { lines.emplace_back(false, std::move(text)); };
  auto log = [&](std::string text) { lines.emplace_back(true, std::move(text)); };
  std::string line;
  out("");
  out(std::string(kRule));
  line = "HOURLY SUMMARY at ";
  append_shown(line, heading_time);
  log(line);
  out(std::string(kRule));
  line = "Equity:              ";
  f.whole.append(line, summary.attr("equity"));
  log(line + " PKR");
  line = "Total PnL:           ";
  f.profit.append(line, metrics.attr("cumulative_pnl"));
  log(line + " PKR");
  log("Best Performer:      " + performer_text(self, best, nv::HostOrder::ge, "green"));
  log("Worst Performer:     " + performer_text(self, worst, nv::HostOrder::lt, "red"));
  log("Trades This Hour:    " + std::to_string(kept));
  line = "Win Rate:            ";
  f.fixed1.append(line, win_rate);
  line += "% (" + std::to_string(wins) + "W/" + std::to_string(losses) + "L)";
  log(line);
  line = "Drawdown:            ";
  f.fixed2.append(line, metrics.attr("max_drawdown_pct"));
  log(line + "%");
  line = "Last Heartbeat:       ";
  append_shown(line, heartbeat_time);
  log(line);
  out(std::string(kRule));
  out("");
  write_lines(lines);
}

// ---------------------------------------------------------------------------
// The session summary

// "Positions: " and the last cycle's rows, or "Positions: None".
std::string positions_line(py::handle rows) {
  const Keys& k = keys();
  if (!nv::is_truthy(rows)) return "Positions: None";
  std::string line = "Positions: ";
  bool first = true;
  for (py::handle row : rows) {
    if (!first) line += " | ";
    first = false;
    append_shown(line, item(row, k.symbol));
    line += ' ';
    append_shown(line, item(row, k.qty));
    line += " @ ";
    formats().fixed2.append(line, item(row, k.current_price));
  }
  return line;
}

void print_session_summary(py::handle self) {
  const Keys& k = keys();
  const Formats& f = formats();
  py::object history = self.attr("metrics_history");
  const std::optional<py::object> last = last_cycle(history);
  if (!last) return;
  py::object metrics = item(*last, k.metrics);
  py::object summary = self.attr("portfolio").attr("get_summary")();

  std::string sharpe;
  if (nv::is_truthy(metrics.attr("sharpe_ratio_available"))) {
    f.fixed2.append(sharpe, metrics.attr("sharpe_ratio"));
  } else {
    sharpe = "-";
  }

  py::object trades = nv::host_arith(self.attr("_current_trade_count")().ptr(), nv::HostOp::sub,
                                     self.attr("_trade_count_baseline").ptr());
  if (nv::host_compare(trades, nv::HostOrder::lt, k.zero_int)) trades = py::reinterpret_borrow<py::object>(k.zero_int);

  const Py_ssize_t count = PyObject_Length(history.ptr());
  if (count < 0) throw py::error_already_set();
  py::int_ cycles(count);
  py::object warm_cycles = self.attr("_warm_start_cycles");
  py::object live_cycles = nv::host_arith(cycles.ptr(), nv::HostOp::sub, warm_cycles.ptr());

  // The return over the session: against the session's starting equity, or
  // the portfolio's starting cash when that is unset or 0.
  py::object equity = summary.attr("equity");
  py::object base = self.attr("_session_start_equity");
  if (!nv::is_truthy(base)) base = self.attr("portfolio").attr("initial_cash");
  py::object total_return = py::reinterpret_borrow<py::object>(k.zero_float);
  if (nv::host_compare(base, nv::HostOrder::gt, k.zero_int)) {
    py::object gain = nv::host_arith(equity.ptr(), nv::HostOp::sub, base.ptr());
    py::object ratio = nv::steal(PyNumber_TrueDivide(gain.ptr(), base.ptr()));
    static PyObject* const hundred = PyLong_FromLong(100);
    total_return = nv::host_arith(ratio.ptr(), nv::HostOp::mul, hundred);
  }
  std::string return_text;
  f.signed2.append(return_text, total_return);
  return_text += '%';
  std::string return_shown;
  append_shown(return_shown, colorize_text(self, return_text, at_least_zero(total_return) ? "green" : "red"));

  std::vector<std::pair<bool, std::string>> lines;
  auto out = [&](std::string text) { lines.emplace_back(false, std::move(text)); };
  std::string line;
  out("\n" + std::string(kRule));
  out("SESSION SUMMARY");
  out(std::string(kRule));
  line = "Total Cycles: ";
  append_shown(line, cycles);
  line += " (";
  append_shown(line, warm_cycles);
  line += " warm-start + ";
  append_shown(line, live_cycles);
  out(line + " live)");
  out(std::string("Joined Mid-Session: ") + (nv::is_truthy(self.attr("_joined_mid_session")) ? "Yes" : "No"));
  line = "Total Trades: ";
  append_shown(line, trades);
  out(line);
  line = "Final Equity: ";
  f.whole.append(line, equity);
  out(line + " PKR");
  line = "Final Cash: ";
  f.whole.append(line, summary.attr("cash"));
  out(line + " PKR");
  out("Total Return: " + return_shown);
  out("Sharpe Ratio: " + sharpe);
  line = "Max Drawdown: ";
  f.fixed2.append(line, metrics.attr("max_drawdown_pct"));
  out(line + "%");
  write_lines(lines);

  // After the first block: the positions and where the sheets lie.
  log_text(positions_line(get_or(*last, k.positions, py::list())));
  py::object writer = self.attr("csv_writer");
  py::object metrics_path = writer.attr("metrics_path");
  line = "Metrics CSV: ";
  append_shown(line, metrics_path);
  log_text(line);
  line = "Trades CSV: ";
  append_shown(line, writer.attr("trades_path"));
  log_text(line);
  py::object positions_path = nv::positions_sheet_path(metrics_path);
  if (nv::is_truthy(positions_path.attr("exists")())) {
    line = "Positions CSV: ";
    append_shown(line, positions_path);
    log_text(line);
  }
  print_text("");
}

const Member print_hourly_summary_member(
    "_print_hourly_summary", print_hourly_summary,
    "Prints the hourly summary at `now`: equity, cumulative profit, the best and worst position of the last\n"
    "cycle, the trades and win rate of the hour before `now`, the drawdown and the time. Nothing when no cycle\n"
    "has been processed.");
const Member print_session_summary_member(
    "_print_session_summary", print_session_summary,
    "Prints the end-of-session block: cycles, trades, final equity and cash, return, Sharpe ratio, drawdown,\n"
    "the last cycle's positions and where the sheets lie. Nothing when no cycle has been processed.");

}  // namespace

}  // namespace qorvex::trader_core::execution::cycle_engine
