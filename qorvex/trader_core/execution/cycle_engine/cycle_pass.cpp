// One polling cycle over the engine's symbols (_process_cycle): the entry
// checks, the cycle window, the working set of the call and the pass over the
// symbols. Each symbol's frame is loaded, priced, judged into a signal
// snapshot and a batch summary, and its active snapshot moves through the
// signal states; the snapshot to execute is filled on the paper portfolio when
// trading is possible, else handed to the backend's order queue once. The
// revaluation and everything after it is cycle_close.cpp.
//
// A snapshot handed to the backend is remembered per symbol in
// `_handed_over_signals` (made on first use). While it is the symbol's active
// snapshot it counts as executed: the backend fills it at the opening and the
// execution replay brings the fill in, so it is neither queued again nor
// filled here. Its `executed_at` stays absent.
#include <cmath>
#include <string>

#include "cycle_close.hpp"
#include "engine.hpp"
#include "fill_rules.hpp"

#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/host_arith.hpp"
#include "qorvex/native/host_compare.hpp"
#include "qorvex/native/output.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/unpack.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace {

using namespace pybind11::literals;

struct Keys {
  // cash box
  PyObject* value = interned("value");
  // positions of the portfolio summary
  PyObject* symbol = interned("symbol");
  PyObject* qty = interned("qty");
  // batch summary
  PyObject* window_start = interned("window_start");
  PyObject* window_end = interned("window_end");
  PyObject* status = interned("status");
  PyObject* note = interned("note");
  PyObject* bias = interned("bias");
  PyObject* delta_pct = interned("delta_pct");
  PyObject* total_volume = interned("total_volume");
  PyObject* trades = interned("trades");
  PyObject* vwap = interned("vwap");
  PyObject* strategy_signal = interned("strategy_signal");
  PyObject* execution_side = interned("execution_side");
  PyObject* executed_qty = interned("executed_qty");
  PyObject* execution_price = interned("execution_price");
  PyObject* last_price = interned("last_price");
  PyObject* signal_status = interned("signal_status");
  // fill result
  PyObject* summary = interned("summary");
  PyObject* trade = interned("trade");
  PyObject* commission = interned("commission");
  PyObject* slippage_bps = interned("slippage_bps");
  // values
  PyObject* error = interned("error");
  PyObject* neutral = interned("NEUTRAL");
  PyObject* hold = interned("HOLD");
  PyObject* buy = interned("BUY");
  PyObject* sell = interned("SELL");
  PyObject* signal_pending = interned("signal_pending");
  PyObject* queued_to_backend = interned("queued_to_backend");
  PyObject* order_store_failed = interned("order_store_failed");
  PyObject* no_backend_client = interned("no_backend_client");
  PyObject* no_position_to_sell = interned("no_position_to_sell");
  PyObject* execute_pending = interned("execute_pending");
  PyObject* unchanged = interned("unchanged");
  PyObject* refreshed = interned("refreshed");
  PyObject* no_signal = interned("no_signal");
  PyObject* zero_int = PyLong_FromLong(0);
  PyObject* zero_float = PyFloat_FromDouble(0.0);
};

const Keys& keys() {
  static const Keys* k = new Keys();
  return *k;
}

constexpr const char* kLiveModeRefusal =
    "_process_cycle() should not be called in WebSocket LIVE mode. Strategy execution happens via "
    "_on_websocket_bar_close() callback.";

py::str iso_text(py::handle when) { return nv::output_text(nv::isoformat_py(when)); }

bool equal(py::handle a, py::handle b) {
  const int same = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (same < 0) throw py::error_already_set();
  return same != 0;
}

bool contains(py::handle map, py::handle key) {
  const int in = PySequence_Contains(map.ptr(), key.ptr());
  if (in < 0) throw py::error_already_set();
  return in != 0;
}

// A copy of a map as a dict.
py::dict dict_copy(py::handle map) {
  if (PyDict_Check(map.ptr())) return nv::steal(PyDict_Copy(map.ptr()));
  return py::dict(py::reinterpret_borrow<py::object>(map));
}

// The symbols' snapshots handed to the backend, made on first use.
py::object handed_over(py::handle self) {
  if (std::optional<py::object> memory = nv::find_attr(self, "_handed_over_signals"); memory && !memory->is_none())
    return *memory;
  py::dict made;
  py::setattr(self, "_handed_over_signals", made);
  return made;
}

// Whether `snapshot` is the symbol's snapshot handed to the backend.
bool was_handed_over(py::handle memory, py::handle symbol, py::handle snapshot) {
  std::optional<py::object> entry = find_key(memory, symbol.ptr());
  return entry && entry->ptr() == snapshot.ptr();
}

// Forgets the symbol's handed-over snapshot once it is no longer the active one.
void forget_stale(py::handle memory, py::handle symbol, py::handle active_signals) {
  std::optional<py::object> entry = find_key(memory, symbol.ptr());
  if (!entry) return;
  std::optional<py::object> active = find_key(active_signals, symbol.ptr());
  if (active && active->ptr() == entry->ptr()) return;
  if (PyObject_DelItem(memory.ptr(), symbol.ptr()) < 0) throw py::error_already_set();
}

// The batch summary of a symbol whose processing failed.
py::dict error_summary(py::handle symbol, const CycleRun& run, py::handle note) {
  const Keys& k = keys();
  py::dict s;
  set_item(s, k.symbol, symbol);
  set_item(s, k.window_start, iso_text(run.cycle_start));
  set_item(s, k.window_end, iso_text(run.cycle_end));
  set_item(s, k.status, k.error);
  set_item(s, k.note, note);
  set_item(s, k.bias, k.neutral);
  set_item(s, k.delta_pct, k.zero_float);
  set_item(s, k.total_volume, k.zero_float);
  set_item(s, k.trades, k.zero_int);
  set_item(s, k.vwap, Py_None);
  set_item(s, k.strategy_signal, k.hold);
  set_item(s, k.execution_side, k.hold);
  set_item(s, k.executed_qty, k.zero_int);
  set_item(s, k.execution_price, Py_None);
  set_item(s, k.last_price, Py_None);
  return s;
}

// The working set of the call and what the symbols share.
struct Pass {
  py::handle self;
  CycleRun& run;
  py::object config;
  bool fallback_to_recent;
  py::object bot_id;
  py::dict summary_positions;
  py::dict cash_bucket;
  py::object active_signals;
  py::object memory;  // _handed_over_signals
};

// The "[bot] " of the hand-over lines.
LineText& bot_line(LineText& line, const Pass& pass) {
  return line << "[" << pass.bot_id << "] ";
}

// The frame's last price as a float, a usable one or the symbol's failure.
double last_price(py::handle symbol, py::handle df_full) {
  py::object last = df_full.attr("__getitem__")("price").attr("iloc").attr("__getitem__")(-1);
  const double price = nv::to_float(last);
  if (!usable_price(price)) {
    LineText message;
    message << "Invalid last price for " << symbol << ": " << nv::float_repr(price);
    nv::raise_value_error(message.text());
  }
  return price;
}

// The empty frame: the waiting or no-data line (not on a warm start) and the
// empty summary.
void empty_frame(Pass& pass, py::handle symbol) {
  CycleRun& run = pass.run;
  if (!run.warm_start) {
    if (!contains(pass.self.attr("_symbol_first_trade_time"), symbol)) {
      (LineText() << "[" << symbol << "] Waiting for today's first trade...").print();
    } else {
      py::object label = pass.self.attr("_format_local_time")(run.cycle_end);
      LineText message;
      message << "No data available for " << symbol << " in cycle " << label << ".";
      py::str text = nv::str_from_utf8_pass(message.text());
      log_line(text);
      pass.self.attr("_log_system_event")("event"_a = "missing_market_data", "message"_a = text,
                                          "level"_a = "warning", "symbol"_a = symbol,
                                          "cycle_end"_a = iso_text(run.cycle_end));
    }
  }
  run.batch_reports.append(pass.self.attr("_summarize_empty_batch")(symbol, run.cycle_start, run.cycle_end));
}

// The fill of the snapshot to execute and the cycle's sums.
void fill(Pass& pass, py::handle symbol, py::handle to_execute, py::handle summary) {
  const Keys& k = keys();
  CycleRun& run = pass.run;
  py::object executed = pass.self.attr("_execute_signal")(to_execute, summary, run.cycle_end,
                                                          pass.summary_positions, pass.cash_bucket);
  py::object filled_summary = item(executed, k.summary);
  const Py_ssize_t last = PyList_GET_SIZE(run.batch_reports.ptr()) - 1;
  if (PyList_SetItem(run.batch_reports.ptr(), last, filled_summary.inc_ref().ptr()) < 0)
    throw py::error_already_set();

  py::object trade = get_or(executed, k.trade, Py_None);
  py::object commission = get_or(executed, k.commission, k.zero_float);
  py::object applied = get_or(executed, k.slippage_bps, k.zero_float);
  py::object executed_qty = get_or(filled_summary, k.executed_qty, k.zero_int);
  if (nv::is_truthy(commission))
    run.commission_total = nv::host_arith(run.commission_total.ptr(), nv::HostOp::add, commission.ptr());
  if (nv::is_truthy(executed_qty)) {
    py::object weighted = nv::host_arith(applied.ptr(), nv::HostOp::mul, executed_qty.ptr());
    run.slippage_weighted_sum = nv::host_arith(run.slippage_weighted_sum.ptr(), nv::HostOp::add, weighted.ptr());
    run.slippage_qty_total = nv::host_arith(run.slippage_qty_total.ptr(), nv::HostOp::add, executed_qty.ptr());
  }
  if (!trade.is_none() && run.telemetry) run.cycle_trades.append(trade);
  (void)symbol;
}

// The hand-over of the snapshot to execute to the backend's order queue.
void hand_over(Pass& pass, py::handle symbol, py::handle snapshot, py::handle summary) {
  const Keys& k = keys();
  py::object side = snapshot.attr("side");
  const bool sale = equals_text(side, k.sell);
  if (!sale && !equals_text(side, k.buy)) return;

  // A sale is queued for what the pass holds, unless short selling is allowed.
  py::object quantity = snapshot.attr("target_qty");
  if (sale) {
    py::object held = get_or(pass.summary_positions, symbol.ptr(), k.zero_int);
    const bool holds = nv::host_compare(held.ptr(), nv::HostOrder::gt, k.zero_int);
    if (!holds && !nv::is_truthy(pass.config.attr("allow_short"))) {
      store(summary, py::handle(k.note), py::handle(k.no_position_to_sell));
      return;
    }
    if (holds) quantity = smaller(quantity, held);
  }

  py::object client = nv::attr_or(pass.self, "_backend_client", py::none());
  if (!nv::is_truthy(client)) {
    LineText line;
    bot_line(line, pass) << "\u26a0\ufe0f No backend client configured - cannot queue order";
    line.print();
    store(summary, py::handle(k.note), py::handle(k.no_backend_client));
    return;
  }

  py::object order_symbol = snapshot.attr("symbol");
  try {
    client.attr("create_order")("symbol"_a = order_symbol, "side"_a = side, "quantity"_a = quantity,
                                "order_type"_a = "MARKET");
    store(pass.memory, symbol, snapshot);
    LineText line;
    bot_line(line, pass) << "\u2713 Order queued to backend: " << order_symbol << " " << side << " x " << quantity;
    line.print();
    store(summary, py::handle(k.note), py::handle(k.queued_to_backend));
    store(summary, py::handle(k.execution_side), side);
    store(summary, py::handle(k.executed_qty), py::handle(k.zero_int));
    store(summary, py::handle(k.execution_price), py::none());
    LineText message;
    message << symbol << " " << side << " signal queued to backend for next market open";
    pass.self.attr("_log_system_event")("event"_a = "signal_stored",
                                        "message"_a = nv::str_from_utf8_pass(message.text()), "level"_a = "info",
                                        "symbol"_a = symbol, "side"_a = side, "qty"_a = quantity);
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    LineText line;
    bot_line(line, pass) << "\u274c FAILED to queue order to backend: " << e.value();
    line.print();
    store(summary, py::handle(k.note), py::handle(k.order_store_failed));
  }
}

// Steps 1 to 9 of one symbol.
void process_symbol(Pass& pass, py::handle symbol) {
  const Keys& k = keys();
  py::handle self = pass.self;
  CycleRun& run = pass.run;

  py::object df_full = self.attr("_load_symbol_history")(
      symbol, "up_to"_a = run.cycle_end, "use_cache"_a = pass.config.attr("use_cache"),
      "publish"_a = run.telemetry, "fallback_to_recent"_a = pass.fallback_to_recent);
  store(self.attr("_intraday_cache"), symbol, df_full);
  store(self.attr("_session_data"), symbol, df_full);

  const Py_ssize_t rows = PyObject_Length(df_full.ptr());
  if (rows < 0) throw py::error_already_set();
  if (rows == 0) {
    empty_frame(pass, symbol);
    return;
  }

  py::float_ price(last_price(symbol, df_full));
  set_item(run.prices, symbol.ptr(), price);
  store(self.attr("_last_seen_price"), symbol, price);

  std::optional<py::object> prev = find_key(pass.active_signals, symbol.ptr());
  if (prev && prev->is_none()) prev.reset();
  py::object built = self.attr("_build_signal_snapshot")(symbol, df_full, run.cycle_end);
  auto [snapshot_item, summary_item] = nv::unpack<2>(built);
  py::object snapshot = py::reinterpret_borrow<py::object>(snapshot_item);
  py::object summary = py::reinterpret_borrow<py::object>(summary_item);
  const bool fresh = !snapshot.is_none();

  // The signal state. A snapshot handed to the backend counts as executed.
  PyObject* status = k.no_signal;
  py::object to_execute;
  const bool prev_pending =
      prev && prev->attr("executed_at").is_none() && !was_handed_over(pass.memory, symbol, *prev);
  auto same_as_prev = [&] { return nv::is_truthy(self.attr("_signals_equal")(*prev, snapshot)); };
  if (prev_pending) {
    status = k.execute_pending;
    to_execute = *prev;
    if (fresh && !same_as_prev()) store(pass.active_signals, symbol, snapshot);
  } else if (fresh && prev && same_as_prev()) {
    status = k.unchanged;
  } else if (fresh) {
    status = k.refreshed;
    store(pass.active_signals, symbol, snapshot);
    to_execute = snapshot;
  } else {
    if (contains(pass.active_signals, symbol) && PyObject_DelItem(pass.active_signals.ptr(), symbol.ptr()) < 0)
      throw py::error_already_set();
  }
  forget_stale(pass.memory, symbol, pass.active_signals);

  store(summary, py::handle(k.signal_status), py::handle(status));
  run.batch_reports.append(summary);

  py::handle shown = to_execute ? py::handle(to_execute) : py::handle(snapshot);
  py::object event_side = shown.is_none() ? py::object(py::none()) : py::object(shown.attr("side"));
  py::object event_qty =
      shown.is_none() ? py::reinterpret_borrow<py::object>(k.zero_int) : py::object(shown.attr("target_qty"));
  LineText message;
  message << symbol << " signal " << py::handle(status);
  self.attr("_log_system_event")("event"_a = "signal_status", "message"_a = nv::str_from_utf8_pass(message.text()),
                                 "level"_a = "info", "symbol"_a = symbol, "status"_a = py::handle(status),
                                 "side"_a = event_side, "qty"_a = event_qty);

  if (run.warm_start || !to_execute) {
    if (!find_key(summary, k.note)) store(summary, py::handle(k.note), py::handle(k.signal_pending));
    return;
  }

  py::object market = self.attr("_exchange_hours_service").attr("get_status")();
  if (nv::is_truthy(market.attr("can_trade"))) {
    // A decision of an earlier cycle is filled at this cycle's price.
    if (status == k.execute_pending) py::setattr(to_execute, "signal_price", price);
    fill(pass, symbol, to_execute, summary);
  } else {
    hand_over(pass, symbol, to_execute, summary);
  }
}

void process_cycle(py::handle self, py::handle cycle_end, bool telemetry, bool warm_start, py::handle /*log_warm*/,
                   bool fallback_to_recent) {
  const Keys& k = keys();
  if (nv::is_truthy(self.attr("_using_websocket")) &&
      equal(self.attr("_trading_mode"), names().trading_mode.get().attr("LIVE")))
    nv::raise_runtime_error(kLiveModeRefusal);

  py::object session_start = nv::attr_or(self, "_session_start", py::none());
  if (session_start.is_none()) return;
  if (nv::attr_or(self, "_last_cycle_close", py::none()).is_none()) py::setattr(self, "_last_cycle_close", session_start);

  CycleRun run;
  run.cycle_end = py::reinterpret_borrow<py::object>(cycle_end);
  run.telemetry = telemetry;
  run.warm_start = warm_start;
  run.cycle_start = self.attr("_last_cycle_close");
  run.commission_total = py::reinterpret_borrow<py::object>(k.zero_float);
  run.slippage_weighted_sum = py::reinterpret_borrow<py::object>(k.zero_float);
  run.slippage_qty_total = py::reinterpret_borrow<py::object>(k.zero_int);
  run.prices_before = dict_copy(self.attr("_last_seen_price"));

  Pass pass{self, run, self.attr("config"), fallback_to_recent, self.attr("bot_id"), py::dict(), py::dict(),
            self.attr("_active_signals"), handed_over(self)};
  py::object portfolio_summary = self.attr("portfolio").attr("get_summary")();
  for (py::handle position : portfolio_summary.attr("positions"))
    set_item(pass.summary_positions, item(position, k.symbol).ptr(), item(position, k.qty));
  set_item(pass.cash_bucket, k.value, py::float_(nv::to_float(portfolio_summary.attr("cash"))));

  for (py::handle symbol : self.attr("symbols")) {
    std::optional<py::object> note;
    try {
      process_symbol(pass, symbol);
    } catch (py::error_already_set& e) {
      if (!nv::is_ordinary_error(e)) throw;
      note = py::str(e.value());
    } catch (const std::exception& e) {  // a failure of the C++ side is that symbol's error too
      note = nv::str_from_utf8_pass(e.what());
    }
    if (!note) continue;
    (LineText() << "Error processing " << symbol << " in cycle " << cycle_end << ": " << *note << ". Continuing...")
        .print();
    run.batch_reports.append(error_summary(symbol, run, *note));
  }

  close_cycle(self, run);
}

const Member process_cycle_member(
    "_process_cycle", process_cycle,
    "Runs one polling cycle ending at `cycle_end` over every symbol: loads the day's frame, prices it, builds the\n"
    "signal snapshot and batch summary, fills the active decision when trading is possible or hands it to the\n"
    "backend's order queue once otherwise; then revalues, records and publishes the cycle and moves\n"
    "`_last_cycle_close` to `cycle_end`. A symbol's failure is one line and an 'error' summary.");

}  // namespace

}  // namespace qorvex::trader_core::execution::cycle_engine
