// Decisions held for the next opening: the held snapshots filled once trading
// opens (_process_queued_signals), the console report of the orders the
// backend holds for the opening (_process_backend_queued_orders), and the
// signal store behind the held list (_save_signal_to_queue,
// _load_queued_signals_from_storage).
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "engine.hpp"
#include "fill_rules.hpp"

#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/output.hpp"
#include "qorvex/native/pynum.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace {

using namespace pybind11::literals;

struct Keys : FillKeys {
  // batch summary
  PyObject* window_start = interned("window_start");
  PyObject* window_end = interned("window_end");
  PyObject* status = interned("status");
  PyObject* bias = interned("bias");
  PyObject* delta_pct = interned("delta_pct");
  PyObject* total_volume = interned("total_volume");
  PyObject* trades = interned("trades");
  PyObject* vwap = interned("vwap");
  PyObject* strategy_signal = interned("strategy_signal");
  PyObject* execution_side = interned("execution_side");
  PyObject* executed_qty = interned("executed_qty");
  PyObject* note = interned("note");
  PyObject* summary = interned("summary");
  // portfolio rows, the cash box
  PyObject* qty = interned("qty");
  PyObject* value = interned("value");
  // backend orders
  PyObject* submission_time = interned("submission_time");
  // queued signal records
  PyObject* signal_id = interned("signal_id");
  PyObject* generated_at = interned("generated_at");
  PyObject* signal_price = interned("signal_price");
  PyObject* target_qty = interned("target_qty");
  PyObject* batch_label = interned("batch_label");
  // values
  PyObject* executing_queued = interned("executing_queued");
  PyObject* hold = interned("HOLD");
  PyObject* unknown_upper = interned("UNKNOWN");
  PyObject* unknown_lower = interned("unknown");
  PyObject* queued = interned("queued");
  PyObject* empty = interned("");
};

const Keys& keys() {
  static const Keys* k = new Keys();
  return *k;
}

// Runs `body`; an ordinary error leaving it goes to `on_error` (a C++
// exception first turned into the host error it stands for), while
// cancellation and interpreter exits pass.
template <class Body, class OnError>
void guarded(Body&& body, OnError&& on_error) {
  try {
    body();
    return;
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    on_error(e);
    return;
  } catch (...) {
    nv::set_error_from_current_exception();
  }
  py::error_already_set e;
  if (!nv::is_ordinary_error(e)) throw e;
  on_error(e);
}

Py_ssize_t length_of(py::handle sequence) {
  const Py_ssize_t n = PyObject_Length(sequence.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}

py::str count_text(Py_ssize_t n) { return py::str(std::to_string(n)); }

// A line about one symbol: "[" + symbol + "] " + text.
void symbol_line(py::handle symbol, const char* text) { (LineText() << "[" << symbol << "] " << text).print(); }

// ---------------------------------------------------------------------------
// _process_queued_signals

// A refreshed price the engine may fill at: a number (not a text) that is
// finite and above 0. Anything else, a number that cannot be read as a float
// included, is no price.
bool refreshed_price(py::handle answer) {
  if (answer.is_none() || PyUnicode_Check(answer.ptr()) || PyBytes_Check(answer.ptr())) return false;
  double price = 0.0;
  bool readable = true;
  guarded([&] { price = nv::to_float(answer); }, [&](py::error_already_set&) { readable = false; });
  return readable && usable_price(price);
}

// The stream's latest price of the symbol into `seen`; false (the line
// written) when the service has no price lookup or no usable price.
bool stream_price(py::handle self, py::handle symbol, py::handle seen) {
  auto lookup = nv::find_attr(self.attr("service"), "get_latest_price");
  if (!lookup) {
    symbol_line(symbol, "WebSocket service does not provide price lookup. Skipping.");
    return false;
  }
  py::object answer = (*lookup)(symbol);
  if (!refreshed_price(answer)) {
    symbol_line(symbol, "No WebSocket price available for queued signal. Skipping.");
    return false;
  }
  store(seen, symbol, answer);
  return true;
}

// The last price of the symbol's intraday frame of today into `seen`; false
// (the line written) when the frame is empty, its last price unusable or the
// load fails.
bool polled_price(py::handle self, py::handle symbol, py::handle now, py::handle seen) {
  const Keys& k = keys();
  bool found = false;
  guarded(
      [&] {
        py::object frame = self.attr("_load_symbol_history")(symbol, "up_to"_a = now, "use_cache"_a = false,
                                                            "publish"_a = false);
        if (nv::is_truthy(frame.attr("empty"))) {
          symbol_line(symbol, "No data available for queued signal. Skipping.");
          return;
        }
        py::object last = frame[py::handle(k.price)].attr("iloc")[py::int_(-1)];
        const double price = nv::to_float(last);
        if (!usable_price(price)) {
          symbol_line(symbol, "No data available for queued signal. Skipping.");
          return;
        }
        store(seen, symbol, py::float_(price));
        found = true;
      },
      [&](py::error_already_set& e) {
        (LineText() << "[" << symbol << "] Error loading data for queued signal: " << e.value() << ". Skipping.")
            .print();
      });
  return found;
}

// The batch summary a held snapshot is filled with: a window of no length at
// `now`, no volume, no records.
py::dict queued_summary(py::handle snapshot, py::handle now) {
  const Keys& k = keys();
  py::str at = nv::output_text(nv::isoformat_py(now));
  py::object side = snapshot.attr(k.side);
  py::dict summary;
  set_item(summary, k.symbol, snapshot.attr(k.symbol));
  set_item(summary, k.window_start, at);
  set_item(summary, k.window_end, at);
  set_item(summary, k.status, k.executing_queued);
  set_item(summary, k.bias, snapshot.attr(k.bias));
  set_item(summary, k.delta_pct, k.zero_float);
  set_item(summary, k.total_volume, k.zero_float);
  set_item(summary, k.trades, k.zero_int);
  set_item(summary, k.vwap, snapshot.attr(k.vwap));
  set_item(summary, k.strategy_signal, snapshot.attr(k.strategy_signal));
  set_item(summary, k.execution_side, nv::is_truthy(side) ? py::handle(side) : py::handle(k.hold));
  return summary;
}

// A snapshot whose fill attempt completed: whether it made a trade, and the
// fill's note (the reason of a declined fill).
struct Attempt {
  py::object snapshot;
  bool traded = false;
  py::object note;
};

// Steps of one held snapshot after its age check: the price, the fill and
// its report. Nothing when the snapshot was skipped for want of a price.
std::optional<Attempt> attempt(py::handle self, py::handle snapshot, py::handle now, py::handle positions,
                               py::handle cash_box) {
  const Keys& k = keys();
  py::object symbol = snapshot.attr(k.symbol);
  py::object seen = self.attr("_last_seen_price");
  const int known = PySequence_Contains(seen.ptr(), symbol.ptr());
  if (known < 0) throw py::error_already_set();
  if (!known) {
    const bool priced = nv::is_truthy(self.attr("_using_websocket")) ? stream_price(self, symbol, seen)
                                                                      : polled_price(self, symbol, now, seen);
    if (!priced) return std::nullopt;
  }
  py::setattr(snapshot, k.signal_price, get_or(seen, symbol.ptr(), snapshot.attr(k.signal_price)));
  py::setattr(snapshot, k.generated_at, now);

  py::dict summary = queued_summary(snapshot, now);
  py::object result = self.attr("_execute_signal")(snapshot, summary, now, positions, cash_box);
  py::object filled = get_or(result, k.summary, summary);
  Attempt done{py::reinterpret_borrow<py::object>(snapshot), nv::is_truthy(get_or(result, k.trade, Py_None)),
               get_or(filled, k.note, k.empty)};
  if (done.traded) {
    py::object side = snapshot.attr(k.side);
    (LineText() << "[" << symbol << "] Queued " << side << " signal executed successfully.").print();
    LineText message;
    message << symbol << " queued " << side << " signal executed";
    self.attr("_log_system_event")("queued_signal_executed", nv::str_from_utf8_pass(message.text()),
                                   "level"_a = "info", "symbol"_a = symbol, "side"_a = side,
                                   "qty"_a = get_or(filled, k.executed_qty, k.zero_int));
  }
  return done;
}

// Removes `snapshot` itself (not an equal record) from the held list.
void remove_held(py::handle held, py::handle snapshot) {
  const Py_ssize_t n = length_of(held);
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object entry = nv::steal(PySequence_GetItem(held.ptr(), i));
    if (entry.ptr() == snapshot.ptr()) {
      if (PySequence_DelItem(held.ptr(), i) < 0) throw py::error_already_set();
      return;
    }
  }
}

void process_queued_signals(py::handle self, py::handle now) {
  const Keys& k = keys();
  py::object held = self.attr("_queued_signals");
  if (!nv::is_truthy(held)) return;
  (LineText() << "Processing " << count_text(length_of(held)) << " queued signal(s) from previous session...")
      .print();

  // One cash box and one positions map for every fill of this call.
  py::object portfolio_summary = self.attr("portfolio").attr("get_summary")();
  py::dict positions;
  for (py::handle row : portfolio_summary.attr("positions")) set_item(positions, item(row, k.symbol).ptr(), item(row, k.qty));
  py::dict cash_box;
  set_item(cash_box, k.value, as_float(portfolio_summary.attr("cash")));

  std::vector<Attempt> processed;
  for (py::handle snapshot : held) {
    py::object generated = snapshot.attr(k.generated_at);
    py::object age_span = nv::steal(PyNumber_Subtract(now.ptr(), generated.ptr()));
    const double age_hours = nv::to_float(age_span.attr("total_seconds")()) / 3600.0;
    if (age_hours > 24.0) {
      (LineText() << "[" << snapshot.attr(k.symbol) << "] Warning: Signal is " << nv::format_float(age_hours, ".1f")
                  << " hours old (generated at " << generated.attr("strftime")("%Y-%m-%d %H:%M:%S") << ")")
          .print();
    }
    guarded(
        [&] {
          if (auto done = attempt(self, snapshot, now, positions, cash_box)) processed.push_back(std::move(*done));
        },
        [&](py::error_already_set& e) {
          (LineText() << "Error processing queued signal for " << snapshot.attr(k.symbol) << ": " << e.value()
                      << ". Continuing...")
              .print();
        });
  }

  // A filled decision is settled "executed"; a declined one "failed", with
  // the fill's reason: its stored signal made no trade.
  for (const Attempt& done : processed) {
    remove_held(self.attr("_queued_signals"), done.snapshot);
    py::object signal_id = nv::attr_or(done.snapshot, k.signal_id, Py_None);
    if (!nv::is_truthy(signal_id)) continue;
    py::object signal_store = self.attr("signal_store");
    if (done.traded) {
      signal_store.attr("mark_executed")(signal_id, now);
    } else {
      signal_store.attr("mark_failed")(signal_id, done.note);
    }
  }
  if (!processed.empty())
    (LineText() << "Processed " << count_text(static_cast<Py_ssize_t>(processed.size())) << " queued signal(s).")
        .print();
}

// ---------------------------------------------------------------------------
// _process_backend_queued_orders

void process_backend_queued_orders(py::handle /*self*/, py::handle queued_orders, py::handle /*now*/) {
  const Keys& k = keys();
  if (!nv::is_truthy(queued_orders)) return;
  (LineText() << "ℹ️ Found " << count_text(length_of(queued_orders)) << " queued order(s) from backend:").print();
  for (py::handle order : queued_orders) {
    py::object symbol = get_or(order, k.symbol, k.unknown_upper);
    py::object side = get_or(order, k.side, k.unknown_upper);
    py::object quantity = get_or(order, k.quantity, k.zero_int);
    py::object scheduled = get_or(order, k.submission_time, k.unknown_lower);
    (LineText() << "  - " << side << " " << quantity << " " << symbol << " (scheduled for " << scheduled << ")")
        .print();
  }
  log_line("✓ Backend will auto-execute these orders when market opens");
  log_line("✓ SDK will sync executions and create positions afterward");
}

// ---------------------------------------------------------------------------
// The signal store

void save_signal_to_queue(py::handle self, py::handle snapshot) {
  const Keys& k = keys();
  guarded(
      [&] {
        py::object enqueue = self.attr("signal_store").attr("enqueue_signal");
        py::object signal_id = enqueue(
            "symbol"_a = snapshot.attr(k.symbol), "side"_a = snapshot.attr(k.side),
            "strategy_signal"_a = snapshot.attr(k.strategy_signal), "bias"_a = snapshot.attr(k.bias),
            "generated_at"_a = snapshot.attr(k.generated_at), "signal_price"_a = snapshot.attr(k.signal_price),
            "vwap"_a = snapshot.attr(k.vwap), "target_qty"_a = snapshot.attr(k.target_qty),
            "note"_a = snapshot.attr(k.note), "delta_pct"_a = snapshot.attr(k.delta_pct),
            "batch_label"_a = snapshot.attr(k.batch_label));
        py::setattr(snapshot, k.signal_id, signal_id);
      },
      [](py::error_already_set& e) {
        (LineText() << "⚠️ Failed to save signal to persistent storage: " << e.value()).print();
      });
}

// The snapshot of a queued signal record; every field but `batch_label`
// must be in the record.
py::object snapshot_of(py::handle record) {
  const Keys& k = keys();
  return names().signal_snapshot(
      "symbol"_a = item(record, k.symbol), "side"_a = item(record, k.side),
      "strategy_signal"_a = item(record, k.strategy_signal), "bias"_a = item(record, k.bias),
      "generated_at"_a = item(record, k.generated_at), "signal_price"_a = item(record, k.signal_price),
      "vwap"_a = item(record, k.vwap), "target_qty"_a = item(record, k.target_qty), "note"_a = item(record, k.note),
      "delta_pct"_a = item(record, k.delta_pct), "batch_label"_a = get_or(record, k.batch_label, Py_None));
}

// Appends the store's queued signals to the held list, each with its
// identifier; a signal already held (by identifier) is not held twice, so a
// repeated load cannot fill one signal twice at the opening.
void load_queued_signals_from_storage(py::handle self) {
  const Keys& k = keys();
  guarded(
      [&] {
        py::object records = self.attr("signal_store").attr("get_queued_signals")("status"_a = py::handle(k.queued));
        if (!nv::is_truthy(records)) return;
        (LineText() << "Loading " << count_text(length_of(records)) << " queued signal(s) from persistent storage...")
            .print();
        py::object held = self.attr("_queued_signals");
        py::list held_ids;
        for (py::handle snapshot : held) {
          py::object signal_id = nv::attr_or(snapshot, k.signal_id, Py_None);
          if (!signal_id.is_none()) held_ids.append(signal_id);
        }
        Py_ssize_t appended = 0;
        for (py::handle record : records) {
          py::object snapshot = snapshot_of(record);
          py::object signal_id = item(record, k.signal_id);
          const int already = PySequence_Contains(held_ids.ptr(), signal_id.ptr());
          if (already < 0) throw py::error_already_set();
          if (already) continue;
          py::setattr(snapshot, k.signal_id, signal_id);
          held.attr("append")(snapshot);
          held_ids.append(signal_id);
          ++appended;
        }
        (LineText() << "✅ Loaded " << count_text(appended) << " queued signal(s) from storage").print();
      },
      [](py::error_already_set& e) {
        (LineText() << "⚠️ Failed to load queued signals from storage: " << e.value()).print();
      });
}

const Member process_queued_signals_member(
    "_process_queued_signals", process_queued_signals,
    "Fills the snapshots held for the opening at `now`: each priced from the last seen price, else the stream's\n"
    "latest price or the last price of today's intraday frame (skipped and kept when there is none), filled\n"
    "against one cash box and positions map, then removed and settled in the signal store (\"executed\" for a\n"
    "trade, \"failed\" with the reason for a declined fill).");
const Member process_backend_queued_orders_member(
    "_process_backend_queued_orders", process_backend_queued_orders,
    "Lists the orders the backend holds for the opening on the console; executes nothing (their executions\n"
    "reach the portfolio through the backend synchronisation).");
const Member save_signal_to_queue_member(
    "_save_signal_to_queue", save_signal_to_queue,
    "Stores the snapshot in `signal_store` and gives it the store's identifier as `signal_id`; a failure is\n"
    "one console line.");
const Member load_queued_signals_from_storage_member(
    "_load_queued_signals_from_storage", load_queued_signals_from_storage,
    "Appends the signal store's queued signals to `_queued_signals` as snapshots with their `signal_id`, oldest\n"
    "first, skipping a signal already held; a failure is one console line.");

}  // namespace

}  // namespace qorvex::trader_core::execution::cycle_engine
