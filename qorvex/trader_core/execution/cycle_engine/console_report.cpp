// The console report of a processed cycle (_log_metrics): one compact line,
// or the detailed form with its summary block, position table and the day's
// trades.
#include <string>
#include <string_view>

#include "engine.hpp"

#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/host_arith.hpp"
#include "qorvex/native/host_compare.hpp"
#include "qorvex/native/pynum.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace {

using namespace std::string_view_literals;

// Ready-made Python strings and numbers for the map lookups below, so that no key object is made
// for each cycle. The pointers are raw and nothing here gives up their references.
struct Keys {
  // cycle payload
  PyObject* metrics = interned("metrics");
  PyObject* equity = interned("equity");
  // Like `equity`, taken from the payload when the key is there and from the portfolio summary
  // otherwise.
  PyObject* cash = interned("cash");
  PyObject* positions = interned("positions");
  PyObject* prices = interned("prices");
  PyObject* total_fees = interned("total_fees");
  PyObject* avg_slippage_bps = interned("avg_slippage_bps");
  // position rows
  PyObject* symbol = interned("symbol");
  PyObject* qty = interned("qty");
  PyObject* avg_cost = interned("avg_cost");
  // The top-positions line reads this key without a default; the table falls back on `avg_cost`.
  PyObject* current_price = interned("current_price");
  PyObject* market_value = interned("market_value");
  // trade rows
  PyObject* timestamp = interned("timestamp");
  // Read only when a trade's `timestamp` is missing or empty.
  PyObject* ts = interned("ts");
  PyObject* side = interned("side");
  PyObject* quantity = interned("quantity");
  PyObject* price = interned("price");
  PyObject* pnl_realized = interned("pnl_realized");
  // flat metrics maps
  PyObject* total_return_pct = interned("total_return_pct");
  PyObject* daily_return_pct = interned("daily_return_pct");
  PyObject* session_return_pct = interned("session_return_pct");
  PyObject* cumulative_return_pct = interned("cumulative_return_pct");
  // values
  PyObject* empty = interned("");
  PyObject* buy = interned("BUY");
  PyObject* sell = interned("SELL");
  // Serves as a default quantity, as the right-hand side of the sign tests and as the start of the
  // positions' sum.
  PyObject* zero_int = PyLong_FromLong(0);
  PyObject* zero_float = PyFloat_FromDouble(0.0);
};

// Built on the first call and left allocated, so no destructor touches Python objects while the
// process is shutting down.
const Keys& keys() {
  static const Keys* k = new Keys();
  return *k;
}

// ---------------------------------------------------------------------------
// The metrics record

// The ratios of a flat metrics map, their flags, and the figures read as
// they are.
struct Ratio {
  // The key in the flat map, the keyword given to TradeMetrics and the attribute read back for the
  // report: one spelling serves all three.
  const char* value;
  const char* flag;
};
// The order matters: detailed_report picks its ratios by index, 0 for the Sharpe ratio up to 4 for
// win/loss. A new entry belongs at the end, or those indices must change with it.
constexpr Ratio kRatios[] = {
    {"sharpe_ratio", "sharpe_ratio_available"},
    {"session_sharpe_ratio", "session_sharpe_ratio_available"},
    {"sortino_ratio", "sortino_ratio_available"},
    {"volatility_pct", "volatility_available"},
    {"win_loss_ratio", "win_loss_ratio_available"},
};
// These have no availability flag, so a missing one becomes 0.0 and is printed as a number instead
// of "-".
constexpr const char* kPlainFigures[] = {"max_drawdown_pct", "exposure_pct", "turnover_pct", "cumulative_pnl"};

// An exact or derived dict is answered at once; other values are tested against
// collections.abc.Mapping, which is looked up on the first such call and kept.
bool is_map(py::handle value) {
  if (PyDict_Check(value.ptr())) return true;
  static PyObject* const mapping =
      py::object(py::module_::import("collections.abc").attr("Mapping")).release().ptr();
  // PyObject_IsInstance answers -1 with a Python error set, which must be thrown here and not be
  // taken for "yes".
  const int r = PyObject_IsInstance(value.ptr(), mapping);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::float_ as_float(py::handle value) { return py::float_(nv::to_float(value)); }

// A record built from a flat map: absent figures are 0.0, the return figures
// fall back on their daily and total twins, an absent flag follows whether
// the map holds a value for its ratio.
py::object record_of_flat_map(py::handle flat) {
  const Keys& k = keys();
  py::dict fields;
  py::handle zero(k.zero_float);
  fields["total_return_pct"] = as_float(get_or(flat, k.total_return_pct, zero));
  fields["daily_return_pct"] = as_float(get_or(flat, k.daily_return_pct, zero));
  // The inner lookup supplies the default of the outer one. A map with a daily return of 1.5 and
  // no session return gives 1.5 for both; with neither, both are 0.0.
  fields["session_return_pct"] =
      as_float(get_or(flat, k.session_return_pct, get_or(flat, k.daily_return_pct, zero)));
  fields["cumulative_return_pct"] =
      as_float(get_or(flat, k.cumulative_return_pct, get_or(flat, k.total_return_pct, zero)));
  for (const Ratio& r : kRatios) {
    py::object value = get_or(flat, py::str(r.value).ptr(), py::none());
    // The truth test comes before the conversion so that a ratio of None becomes 0.0 instead of
    // reaching the float conversion.
    fields[r.value] = nv::is_truthy(value) ? as_float(value) : py::float_(0.0);
  }
  for (const char* name : kPlainFigures) fields[name] = as_float(get_or(flat, py::str(name).ptr(), zero));
  for (const Ratio& r : kRatios) {
    py::object flag = get_or(flat, py::str(r.flag).ptr(), py::none());
    // Without a flag, presence decides and not size: a Sharpe ratio of 0.0 counts as available and
    // prints "0.00", while None or a missing key prints "-". A flag that is given wins over the
    // value.
    const bool available =
        flag.is_none() ? !get_or(flat, py::str(r.value).ptr(), py::none()).is_none() : nv::is_truthy(flag);
    fields[r.flag] = py::bool_(available);
  }
  static PyObject* const no_args = PyTuple_New(0);
  // The fields are passed as keywords, so each key set above has to be a parameter name that
  // TradeMetrics accepts.
  return nv::steal(PyObject_Call(names().trade_metrics.get().ptr(), no_args, fields.ptr()));
}

// The record the report reads: the nested `metrics` of a map that has one,
// a TradeMetrics as it is, or a record built from a flat map.
py::object metrics_record(py::handle metrics_payload) {
  const Keys& k = keys();
  if (is_map(metrics_payload)) {
    // On a mapping this tests the keys. A nested entry is returned as it stands, without
    // conversion, so it must offer the figures as attributes.
    const int nested = PySequence_Contains(metrics_payload.ptr(), k.metrics);
    if (nested < 0) throw py::error_already_set();
    if (nested) return item(metrics_payload, k.metrics);
  }
  // Tested after the map case; whatever is neither a map nor a TradeMetrics still goes to the
  // flat-map reading below.
  const int record = PyObject_IsInstance(metrics_payload.ptr(), names().trade_metrics.get().ptr());
  if (record < 0) throw py::error_already_set();
  if (record) return py::reinterpret_borrow<py::object>(metrics_payload);
  return record_of_flat_map(metrics_payload);
}

// Reads an attribute, not a key, which is why flat maps are turned into a record first.
double figure(py::handle record, const char* name) { return nv::to_float(record.attr(name)); }

// ".2f" of a ratio of the record when its flag is set, else "-".
void append_record_ratio(std::string& out, py::handle record, const Ratio& ratio, bool percent = false) {
  // The value is read only when the flag is set, so an unavailable ratio may hold something that
  // is not a number.
  const bool available = nv::is_truthy(record.attr(ratio.flag));
  append_ratio(out, available ? figure(record, ratio.value) : 0.0, available, percent);
}

// ---------------------------------------------------------------------------
// Times

// `when` in the exchange zone with the format "%H:%M %Z": the engine's
// _format_local_time (day_clock.cpp), looked up on `self` so that a replaced
// member shows; the member's own logic for an object without it.
py::object local_time_text(py::handle self, py::handle when) {
  // A member found on `self` is called with the time alone and so settles the format itself; only
  // the fallback is handed the format here.
  if (auto member = nv::find_attr(self, "_format_local_time")) return (*member)(when);
  return format_local_time_py(self, when, py::str(kLocalTimeFormat));
}

// A trade's time as the trade line shows it: its `timestamp` (its `ts` when
// that is empty) in exchange time when it reads as an ISO date-time (a "Z"
// read as UTC), else its text, else "-".
void append_trade_time(std::string& out, py::handle self, py::handle trade) {
  const Keys& k = keys();
  py::object value = get_or(trade, k.timestamp, py::none());
  // Any false `timestamp`, such as None or an empty string, gives way to `ts`.
  if (!nv::is_truthy(value)) value = get_or(trade, k.ts, py::none());
  if (value.is_none()) {
    out += '-';
    return;
  }
  py::object when;
  if (PyUnicode_Check(value.ptr())) {
    static PyObject* const z = interned("Z");
    static PyObject* const utc = interned("+00:00");
    // A count of -1 replaces each "Z", so "2024-01-05T09:30:00Z" is parsed as
    // "2024-01-05T09:30:00+00:00". The original `value` is kept for the case where parsing fails.
    py::object text = nv::steal(PyUnicode_Replace(value.ptr(), z, utc, -1));
    try {
      when = nv::fromisoformat_310_py(text);
    } catch (py::error_already_set& e) {
      // Text that is no ISO date-time leaves `when` null and is shown as it came; other errors go
      // on to the caller.
      if (!e.matches(PyExc_ValueError)) throw;
    }
  } else if (nv::is_datetime(value)) {
    when = value;
  }
  // A null `when` also covers values that are neither text nor datetime, such as a number, which
  // are shown through their own formatting.
  append_shown(out, when ? local_time_text(self, when) : value);
}

// ---------------------------------------------------------------------------
// The report


struct Formats {
  // The column widths of the report. A width changed here for table rows must be matched in the
  // header built by the constructor.
  FieldFormat fixed2{".2f"};
  FieldFormat whole{",.0f"};
  FieldFormat profit{"+,.0f"};
  FieldFormat symbol{"<10"};
  FieldFormat qty{">8"};
  FieldFormat money12{">12.2f"};
  FieldFormat pnl15{">15"};
  FieldFormat value15{">15,.0f"};
  FieldFormat side{"<4"};
  FieldFormat quantity{">4"};
  FieldFormat trade_symbol{"<8"};
  FieldFormat price{">8.2f"};
  // Declared after the formats because members are initialised in order of declaration and the
  // constructor body uses several of them.
  std::string header;
  // Lays out the column titles with the widths of position_line: 10, 8, 12, 12, 15 and 15 plus
  // five spaces make 77 characters.
  Formats() {
    symbol.append_text(header, "Symbol");
    header += ' ';
    qty.append_text(header, "Qty");
    header += ' ';
    // A spec of its own, since `money12` has the same width but ends in ".2f", which is valid for
    // numbers and not for text.
    FieldFormat(">12").append_text(header, "Avg Cost");
    header += ' ';
    FieldFormat(">12").append_text(header, "Price");
    header += ' ';
    pnl15.append_text(header, "Unreal PnL");
    header += ' ';
    FieldFormat(">15").append_text(header, "Value");
  }
};

// The specs are parsed once, on first use, and the object is kept for the rest of the process.
const Formats& formats() {
  static const Formats* f = new Formats();
  return *f;
}

// Turns the -1 of a value without a length into the Python error behind it.
Py_ssize_t length(py::handle value) {
  const Py_ssize_t n = PyObject_Length(value.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}

// "Top positions: " and the first three rows.
void log_top_positions(py::handle positions) {
  const Keys& k = keys();
  const Formats& f = formats();
  std::string line = "Top positions: ";
  py::object rows = nv::steal(PyObject_GetIter(positions.ptr()));
  int shown = 0;
  // The limit is tested before the next row is fetched, so a fourth row is not drawn from the
  // iterator.
  while (shown < 3) {
    // Returns a new reference, which `row` takes over. Null means either the end or an error; the
    // check after the loop tells them apart.
    PyObject* next = PyIter_Next(rows.ptr());
    if (!next) break;
    py::object row = py::reinterpret_steal<py::object>(next);
    // The count is raised after the test, so the separator is written before the second and third
    // rows but not before the first.
    if (shown++) line += " | ";
    append_shown(line, item(row, k.symbol));
    line += ' ';
    append_shown(line, item(row, k.qty));
    line += " @ ";
    f.fixed2.append(line, item(row, k.current_price));
    line += " (";
    f.whole.append(line, item(row, k.market_value));
    line += ')';
  }
  // Must come before the line is logged: otherwise an iterator that failed would pass for one that
  // ended, with its error still pending.
  if (PyErr_Occurred()) throw py::error_already_set();
  log_text(line);
}

// The table's line of one position row, or nothing for a row without a
// symbol or with no whole share.
bool position_line(std::string& line, py::handle self, py::handle row) {
  const Keys& k = keys();
  const Formats& f = formats();
  py::object symbol = get_or(row, k.symbol, k.empty);
  py::object qty = nv::steal(PyNumber_Long(get_or(row, k.qty, k.zero_int).ptr()));  // int(): towards zero
  // A quantity of 0.9 has become 0 by now and drops the row; a negative quantity drops it too.
  // `line` is left untouched then, so the caller must look at the result before printing.
  if (!nv::is_truthy(symbol) || nv::host_compare(qty, nv::HostOrder::le, k.zero_int)) return false;
  py::object avg_cost = get_or(row, k.avg_cost, k.zero_float);
  // Without a current price the position is valued at cost, which makes its gain 0.
  py::object current_price = get_or(row, k.current_price, avg_cost);
  py::object gain = nv::host_arith(current_price.ptr(), nv::HostOp::sub, avg_cost.ptr());
  // Bought at 100 and now at 112.5, 40 shares gain 12.5 * 40 = 500, shown as "+500".
  py::object unrealized = nv::host_arith(gain.ptr(), nv::HostOp::mul, qty.ptr());
  py::object market_value;
  // A market value in the row is taken as given, even where it differs from price times quantity.
  // In the example above the computed one is 112.5 * 40 = 4,500.
  if (auto given = find_key(row, k.market_value)) {
    market_value = std::move(*given);
  } else {
    market_value = nv::host_arith(current_price.ptr(), nv::HostOp::mul, qty.ptr());
  }
  std::string pnl_text;
  // The number is formatted before it is coloured, because a numeric format cannot be applied to
  // text that already holds colour codes.
  f.profit.append(pnl_text, unrealized);
  // Zero counts as a gain, so a flat position shows a green "+0".
  const bool gaining = nv::host_compare(unrealized, nv::HostOrder::ge, k.zero_int);
  py::object pnl_display = colorize_text(self, pnl_text, gaining ? "green" : "red");

  line.clear();
  f.symbol.append(line, symbol);
  line += ' ';
  f.qty.append(line, qty);
  line += ' ';
  f.money12.append(line, avg_cost);
  line += ' ';
  f.money12.append(line, current_price);
  line += ' ';
  f.pnl15.append(line, pnl_display);
  line += ' ';
  f.value15.append(line, market_value);
  return true;
}

// One line of the trade listing.
void trade_line(std::string& line, py::handle self, py::handle trade) {
  const Keys& k = keys();
  const Formats& f = formats();
  // The caller passes the same string for each trade, so what the last one left must go before the
  // time is appended.
  line.clear();
  append_trade_time(line, self, trade);
  py::object symbol = get_or(trade, k.symbol, k.empty);
  py::object side = get_or(trade, k.side, k.empty);
  py::object quantity = get_or(trade, k.quantity, k.zero_int);
  py::object price = get_or(trade, k.price, k.zero_float);
  py::object pnl = get_or(trade, k.pnl_realized, k.zero_float);

  // Stays the plain side unless it equals "BUY" or "SELL" exactly; "buy" in lower case is printed
  // without colour.
  py::object side_display = side;
  const int is_buy = PyObject_RichCompareBool(side.ptr(), k.buy, Py_EQ);
  if (is_buy < 0) throw py::error_already_set();
  if (is_buy) {
    // Called through `self`, so a replaced `_colorize` on the engine takes effect here as well.
    side_display = self.attr("_colorize")(side, "green");
  } else {
    const int is_sell = PyObject_RichCompareBool(side.ptr(), k.sell, Py_EQ);
    if (is_sell < 0) throw py::error_already_set();
    if (is_sell) side_display = self.attr("_colorize")(side, "red");
  }
  std::string pnl_text;
  f.profit.append(pnl_text, pnl);
  const bool gaining = nv::host_compare(pnl, nv::HostOrder::ge, k.zero_int);
  py::object pnl_display = colorize_text(self, pnl_text, gaining ? "green" : "red");

  line += " | ";
  f.side.append(line, side_display);
  line += ' ';
  f.quantity.append(line, quantity);
  line += ' ';
  f.trade_symbol.append(line, symbol);
  line += " @ ";
  f.price.append(line, price);
  line += " | PnL: ";
  append_shown(line, pnl_display);
}

// The detailed form, after the figures are known.
void detailed_report(py::handle self, py::handle payload, py::handle record, py::handle positions,
                     Py_ssize_t rows, double equity, double cash, double total_pnl, const char* status,
                     py::handle recent_trades) {
  const Keys& k = keys();
  const Formats& f = formats();
  // These indices rely on the order of kRatios above.
  const Ratio& sharpe = kRatios[0];
  const Ratio& session_sharpe = kRatios[1];
  const Ratio& sortino = kRatios[2];
  const Ratio& volatility = kRatios[3];
  const Ratio& win_loss = kRatios[4];

  std::string line = "Portfolio ";
  append_fixed2(line, figure(record, "session_return_pct"));
  line += "% today | Total ";
  append_percent(line, figure(record, "total_return_pct"));
  line += " | Sharpe ";
  append_record_ratio(line, record, sharpe);
  line += " | Session Sharpe ";
  append_record_ratio(line, record, session_sharpe);
  line += " | Sortino ";
  append_record_ratio(line, record, sortino);
  line += " | MaxDD ";
  append_percent(line, figure(record, "max_drawdown_pct"));
  line += " | Vol ";
  append_record_ratio(line, record, volatility, true);
  line += " | Win/Loss ";
  append_record_ratio(line, record, win_loss);
  line += " | Exposure ";
  append_percent(line, figure(record, "exposure_pct"));
  line += " | Turnover ";
  append_percent(line, figure(record, "turnover_pct"));
  log_text(line);

  if (rows > 0) log_top_positions(positions);

  const double total_fees = nv::to_float(get_or(payload, k.total_fees, k.zero_float));
  const double avg_slippage = nv::to_float(get_or(payload, k.avg_slippage_bps, k.zero_float));
  // The line is left out only when both figures are zero: no fees and a slippage of 1.5 still
  // gives "Cycle fees 0.00 | Avg slippage 1.50 bps".
  if (total_fees != 0.0 || avg_slippage != 0.0) {
    line = "Cycle fees ";
    append_fixed2(line, total_fees);
    line += " | Avg slippage ";
    append_fixed2(line, avg_slippage);
    line += " bps";
    log_text(line);
  }

  // The summary block.
  print_text("");
  line = "\n";
  line += kRule;
  print_text(line);
  print_text("PORTFOLIO SUMMARY");
  print_text(kRule);
  line = "Cash:        ";
  append_money_text(line, cash);
  print_text(line);
  line = "Equity:      ";
  append_money_text(line, equity);
  print_text(line);
  // The currency is added before colouring, so the amount and its unit share one colour.
  std::string pnl_text;
  append_profit(pnl_text, total_pnl);
  pnl_text += " PKR";
  line = "Total PnL:   ";
  append_shown(line, colorize_text(self, pnl_text, sign_colour(total_pnl)));
  print_text(line);
  if (rows > 0) {
    // Adding up Python objects from an integer 0 follows Python's sum(). The loop covers each row
    // of the snapshot, including rows that position_line leaves out of the table.
    py::object total_value = py::reinterpret_borrow<py::object>(k.zero_int);  // sum() starts at 0
    for (py::handle row : positions) {
      py::object value = get_or(row, k.market_value, k.zero_float);
      total_value = nv::host_arith(total_value.ptr(), nv::HostOp::add, value.ptr());
    }
    line = "Positions:   " + std::to_string(rows) + " open | Total Value: ";
    f.whole.append(line, total_value);
    line += " PKR";
  } else {
    line = "Positions:   0 open";
  }
  print_text(line);
  line = "Status:      ";
  line += status;
  print_text(line);
  print_text(kRule);

  // The position table.
  if (rows == 0) {
    print_text("\nPOSITIONS: None");
  } else {
    print_text("\nPOSITIONS");
    print_text(kRule);
    print_text(f.header);
    print_text(kRule);
    for (py::handle row : positions)
      if (position_line(line, self, row)) print_text(line);
    print_text(kRule);
  }

  // The day's trades.
  py::object trades = recent_trades.is_none() ? self.attr("_get_recent_trades")()
                                              : py::reinterpret_borrow<py::object>(recent_trades);
  // Only None makes the engine fetch the trades itself. An empty list passed in is used as given
  // and simply omits this section.
  if (nv::is_truthy(trades)) {
    print_text("\nRECENT TRADES (since open)");
    print_text(kRule);
    for (py::handle trade : trades) {
      trade_line(line, self, trade);
      print_text(line);
    }
    print_text(kRule);
  }
  print_text("");
}

// Gathers the figures, then picks the form of the report. Payload values take precedence over the
// portfolio's summary, except for the total PnL, which comes from the summary alone.
void log_metrics(py::handle self, py::handle payload, py::handle cycle_end, bool warm_start,
                 py::handle recent_trades) {
  const Keys& k = keys();
  // A payload without `metrics` is read as an empty flat map: returns of 0.0 and each ratio
  // unavailable.
  py::object record = metrics_record(get_or(payload, k.metrics, py::dict()));
  py::object summary = self.attr("portfolio").attr("get_summary")();
  auto payload_or_summary = [&](PyObject* key, const char* name) {
    // Presence of the key decides, so a payload cash of 0 is kept and not replaced by the
    // summary's.
    if (auto given = find_key(payload, key)) return nv::to_float(*given);
    return nv::to_float(summary.attr(name));
  };
  const double equity = payload_or_summary(k.equity, "equity");
  const double cash = payload_or_summary(k.cash, "cash");

  py::object positions = get_or(payload, k.positions, py::none());
  // Missing, None and empty positions are treated alike: the rows are rebuilt from what the
  // portfolio holds, with the payload's prices.
  if (!nv::is_truthy(positions)) {
    positions = py::list();
    py::object held = summary.attr("positions");
    if (nv::is_truthy(held)) {
      py::object rebuilt = self.attr("_build_positions_snapshot")(held, get_or(payload, k.prices, py::dict()));
      // The rows are the first element of the snapshot's result; the rest is not needed here.
      positions = rebuilt[py::int_(0)];
    }
  }

  // Worked out before the warm-start test, so the conversion runs, and can raise, even in a cycle
  // that prints nothing.
  py::object cycle_time = local_time_text(self, cycle_end);
  if (warm_start && !nv::is_truthy(self.attr("config").attr("verbose_warm_start"))) return;

  // Realised 1,200 and unrealised -450 give 750, shown as "+750".
  const double total_pnl = nv::to_float(summary.attr("realized_pnl")) + nv::to_float(summary.attr("unrealized_pnl"));
  // An engine that is not running shows STOP, even during a warm start.
  const char* status = nv::is_truthy(self.attr("is_running")) ? (warm_start ? "WARM" : "RUN") : "STOP";
  const Py_ssize_t rows = length(positions);

  if (nv::is_truthy(self.attr("config").attr("detailed_logs"))) {
    detailed_report(self, payload, record, positions, rows, equity, cash, total_pnl, status, recent_trades);
    return;
  }
  // The compact form, logged as a single line; it is the only place that shows `cycle_time`.
  std::string line = status;
  line += ' ';
  append_shown(line, cycle_time);
  line += " | Cash ";
  append_whole(line, cash);
  line += " | Equity ";
  append_whole(line, equity);
  line += " | PnL ";
  append_profit(line, total_pnl);
  line += " | Session ";
  append_percent(line, figure(record, "session_return_pct"));
  line += " | Total ";
  append_percent(line, figure(record, "total_return_pct"));
  line += " | Positions ";
  line += std::to_string(rows);
  line += " | Exposure ";
  append_percent(line, figure(record, "exposure_pct"));
  log_text(line);
}

const Member log_metrics_member(
    "_log_metrics", log_metrics,
    "Prints the console report of a processed cycle: one line, or with `config.detailed_logs` the portfolio\n"
    "summary, the positions and the day's trades; silent during a warm start unless `config.verbose_warm_start`.");

}  // namespace

}  // namespace qorvex::trader_core::execution::cycle_engine
