// The judgement of one symbol in one cycle: its batch summary
// (_summarize_batch, _summarize_empty_batch, with the per-symbol memory of the
// last VWAP in `_last_vwap`), the decision built from the strategy's signal
// and the summary's bias (_build_signal_snapshot, _decide_execution,
// _signals_equal), and the size of a new order in whole lots
// (_position_size_for, with the lot rule every sized order follows).
//
// The summary reads the frame's `price` and `volume` columns in place when
// they hold float64 or int64 values, and sums them as the host's Series.sum()
// does for their dtype (series_sums.hpp), so its figures equal the host's bit
// for bit; a column of any other dtype is summed by the host itself.
#include <pybind11/numpy.h>

#include <cstdint>
#include <optional>
#include <string>

#include "engine.hpp"
#include "fill_rules.hpp"

#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/frames.hpp"
#include "qorvex/native/gil.hpp"
#include "qorvex/native/host_arith.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/series_sums.hpp"
#include "qorvex/native/text.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace {

namespace ss = nv::series_sums;
using namespace py::literals;

// Frames at least this long are summed with the GIL released.
constexpr std::size_t kReleaseRows = 4096;
// The least price an order is sized at.
constexpr double kMinDivisor = 0.000001;

struct Keys {
  // batch summary, in the order of its keys
  PyObject* symbol = interned("symbol");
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
  PyObject* execution_price = interned("execution_price");
  PyObject* note = interned("note");
  PyObject* last_price = interned("last_price");
  PyObject* first_price = interned("first_price");
  PyObject* target_qty = interned("target_qty");
  PyObject* signal_price = interned("signal_price");
  // values
  PyObject* ok = interned("ok");
  PyObject* no_trades = interned("no_trades");
  PyObject* no_data = interned("no_data");
  PyObject* buy = interned("BUY");
  PyObject* sell = interned("SELL");
  PyObject* hold = interned("HOLD");
  PyObject* neutral = interned("NEUTRAL");
  PyObject* empty = interned("");
  PyObject* no_trades_in_window = interned("no trades in window");
  PyObject* zero_volume = interned("zero volume");
  PyObject* strategy_driven = interned("strategy-driven trade");
  PyObject* neutral_bias = interned("neutral bias");
  PyObject* aligned = interned("bias aligned with strategy");
  PyObject* bias_driven = interned("bias-driven trade");
  PyObject* strategy_error = interned("strategy_error");
  PyObject* invalid_price = interned("invalid price");
  PyObject* zero_int = PyLong_FromLong(0);
  PyObject* zero_float = PyFloat_FromDouble(0.0);
  PyObject* min_divisor = PyFloat_FromDouble(kMinDivisor);
};

const Keys& keys() {
  static const Keys* k = new Keys();
  return *k;
}

// ---------------------------------------------------------------------------
// Host comparisons and maps of any kind

// bool(a <op> b), as an `if` tests the comparison.
bool compare(py::handle a, py::handle b, int op) {
  py::object result = nv::steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
  return nv::is_truthy(result);
}

// `value in (first, second)`: identity, then equality.
bool one_of(py::handle value, PyObject* first, PyObject* second) {
  for (PyObject* candidate : {first, second}) {
    const int hit = PyObject_RichCompareBool(value.ptr(), candidate, Py_EQ);
    if (hit < 0) throw py::error_already_set();
    if (hit) return true;
  }
  return false;
}

// map[key] = value on the summary a caller hands in (a dict or another map).
void put(py::handle map, PyObject* key, py::handle value) {
  if (PyObject_SetItem(map.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
}

py::str iso_text(py::handle when) { return nv::str_from_utf8_pass(nv::isoformat_py(when)); }

// `a - b` with the host's operator (a datetime minus a timedelta).
py::object minus(py::handle a, py::handle b) { return nv::steal(PyNumber_Subtract(a.ptr(), b.ptr())); }

// ---------------------------------------------------------------------------
// Frames

// `df.empty`: no rows or no columns.
bool frame_empty(py::handle df) { return nv::is_truthy(df.attr("empty")); }

// A column read in place when its values are float64 or int64; nothing for
// any other dtype. KeyError for a missing label.
std::optional<ss::ColumnView> plain_column(py::handle df, const char* name, py::object& owner) {
  owner = nv::frames::column_array(df, name);
  if (!py::isinstance<py::array>(owner)) return std::nullopt;
  py::array values = py::reinterpret_borrow<py::array>(owner);
  if (values.ndim() != 1) return std::nullopt;
  if (values.dtype().is(py::dtype::of<double>())) return ss::ColumnView::float64(nv::frames::strided(values));
  if (values.dtype().is(py::dtype::of<std::int64_t>()))
    return ss::ColumnView::int64(values.data(), static_cast<std::size_t>(values.shape(0)), values.strides(0));
  return std::nullopt;
}

// The figures a summary takes from a frame with rows.
struct FrameSums {
  double total_volume = 0.0;  // float(df["volume"].sum())
  double notional = 0.0;      // float((df["price"] * df["volume"]).sum())
  double first_price = 0.0;   // float(df["price"].iloc[0])
  double last_price = 0.0;    // float(df["price"].iloc[-1])
  std::size_t rows = 0;
};

py::object column(py::handle df, const char* name) { return df.attr("__getitem__")(name); }

double price_at(py::handle df, long position) {
  return nv::to_float(column(df, "price").attr("iloc").attr("__getitem__")(position));
}

// The same figures computed by the host, for columns of other dtypes.
FrameSums host_sums(py::handle df) {
  FrameSums out;
  py::object volume = column(df, "volume");
  out.total_volume = nv::to_float(volume.attr("sum")());
  py::object price = column(df, "price");
  out.notional = nv::to_float(nv::steal(PyNumber_Multiply(price.ptr(), volume.ptr())).attr("sum")());
  out.first_price = price_at(df, 0);
  out.last_price = price_at(df, -1);
  out.rows = static_cast<std::size_t>(py::len(df));
  return out;
}

FrameSums frame_sums(py::handle df) {
  py::object volume_owner, price_owner;
  const std::optional<ss::ColumnView> volume = plain_column(df, "volume", volume_owner);
  if (!volume) return host_sums(df);
  const std::optional<ss::ColumnView> price = plain_column(df, "price", price_owner);
  if (!price) return host_sums(df);
  FrameSums out;
  out.rows = price->size;
  {
    nv::WithoutGil nogil(out.rows >= kReleaseRows);
    out.total_volume = ss::float_of_sum(*volume);
    out.notional = ss::product_sum(*price, *volume);
  }
  out.first_price = price->as_float(0);
  out.last_price = price->as_float(out.rows - 1);
  return out;
}

// The price of the frame's last row, as a float.
double last_price_of(py::handle df) {
  py::object owner;
  if (const std::optional<ss::ColumnView> price = plain_column(df, "price", owner); price && price->size > 0)
    return price->as_float(price->size - 1);
  return price_at(df, -1);
}

// ---------------------------------------------------------------------------
// Batch summaries

// The figures of a summary with rows (steps 7 to 9 of the rule).
struct Figures {
  double vwap;
  double delta_pct;
  PyObject* bias;
};

Figures figures_of(const FrameSums& sums, std::optional<double> previous_vwap, double threshold) {
  const Keys& k = keys();
  Figures f{};
  f.vwap = sums.total_volume > 0 ? sums.notional / sums.total_volume : sums.last_price;
  if (previous_vwap) {
    f.delta_pct = (f.vwap - *previous_vwap) / *previous_vwap * 100;
  } else if (sums.first_price != 0) {
    f.delta_pct = (sums.last_price - sums.first_price) / sums.first_price * 100;
  } else {
    f.delta_pct = 0.0;
  }
  f.bias = f.delta_pct > threshold ? k.buy : f.delta_pct < -threshold ? k.sell : k.neutral;
  return f;
}

// The summary's first keys with the values of a frame without figures.
py::dict summary_template(PyObject* status, PyObject* note) {
  const Keys& k = keys();
  py::dict t;
  set_item(t, k.symbol, Py_None);
  set_item(t, k.window_start, Py_None);
  set_item(t, k.window_end, Py_None);
  set_item(t, k.status, status);
  set_item(t, k.bias, k.neutral);
  set_item(t, k.delta_pct, k.zero_float);
  set_item(t, k.total_volume, k.zero_float);
  set_item(t, k.trades, k.zero_int);
  set_item(t, k.vwap, Py_None);
  set_item(t, k.strategy_signal, k.hold);
  set_item(t, k.execution_side, k.hold);
  set_item(t, k.executed_qty, k.zero_int);
  set_item(t, k.execution_price, Py_None);
  set_item(t, k.note, note);
  set_item(t, k.last_price, Py_None);
  return t;
}

py::dict new_summary(const py::dict& tmpl, py::handle symbol, py::handle cycle_start, py::handle cycle_end) {
  const Keys& k = keys();
  py::str start = iso_text(cycle_start);
  py::str end = iso_text(cycle_end);
  py::dict summary = nv::steal(PyDict_Copy(tmpl.ptr()));
  set_item(summary, k.symbol, symbol);
  set_item(summary, k.window_start, start);
  set_item(summary, k.window_end, end);
  return summary;
}

py::dict summarize_empty_batch(py::handle /*self*/, py::handle symbol, py::handle cycle_start,
                               py::handle cycle_end) {
  static const py::dict* tmpl = new py::dict(summary_template(keys().no_data, keys().no_trades_in_window));
  return new_summary(*tmpl, symbol, cycle_start, cycle_end);
}

py::dict summarize_batch(py::handle self, py::handle symbol, py::handle batch_df, py::handle cycle_start,
                         py::handle cycle_end) {
  const Keys& k = keys();
  static const py::dict* tmpl = new py::dict(summary_template(k.ok, k.empty));
  py::dict summary = new_summary(*tmpl, symbol, cycle_start, cycle_end);
  if (frame_empty(batch_df)) {
    set_item(summary, k.status, k.no_trades);
    return summary;
  }

  const FrameSums sums = frame_sums(batch_df);
  py::object memory = self.attr("_last_vwap");
  py::object previous = get_or(memory, symbol.ptr(), Py_None);
  // A stored VWAP of 0 counts as none.
  const std::optional<double> previous_vwap =
      nv::is_truthy(previous) ? std::optional<double>(nv::to_float(previous)) : std::nullopt;
  const double threshold = nv::to_float(self.attr("config").attr("bias_threshold_pct"));
  const Figures f = figures_of(sums, previous_vwap, threshold);

  py::float_ vwap(f.vwap);
  if (PyObject_SetItem(memory.ptr(), symbol.ptr(), vwap.ptr()) < 0) throw py::error_already_set();

  set_item(summary, k.bias, f.bias);
  set_item(summary, k.delta_pct, py::float_(f.delta_pct));
  set_item(summary, k.total_volume, py::float_(sums.total_volume));
  set_item(summary, k.trades, py::int_(sums.rows));
  set_item(summary, k.vwap, vwap);
  set_item(summary, k.first_price, py::float_(sums.first_price));
  set_item(summary, k.last_price, py::float_(sums.last_price));
  return summary;
}

// ---------------------------------------------------------------------------
// The execution decision

void set_note(py::handle summary, PyObject* note) { put(summary, keys().note, note); }

py::object decide_execution(py::handle /*self*/, py::handle summary, py::handle signal) {
  const Keys& k = keys();
  py::object bias = get_or(summary, k.bias, k.neutral);
  py::object volume = get_or(summary, k.total_volume, k.zero_int);
  if (nv::is_empty(volume) || compare(volume, k.zero_int, Py_LE)) {
    set_note(summary, k.zero_volume);
    return py::none();
  }
  if (compare(bias, k.neutral, Py_EQ)) {
    if (one_of(signal, k.buy, k.sell)) {
      set_note(summary, k.strategy_driven);
      return py::reinterpret_borrow<py::object>(signal);
    }
    set_note(summary, k.neutral_bias);
    return py::none();
  }
  if (compare(signal, bias, Py_EQ)) {
    set_note(summary, k.aligned);
  } else if (compare(signal, k.hold, Py_EQ)) {
    set_note(summary, k.bias_driven);
  } else {
    py::object shown = nv::steal(PyObject_Format(signal.ptr(), k.empty));  // as an f-string shows it
    py::str note = nv::steal(PyUnicode_FromFormat("bias overrode strategy (%U)", shown.ptr()));
    set_note(summary, note.ptr());
  }
  return bias;
}

// `a.side == b.side and a.strategy_signal == b.strategy_signal and
// a.target_qty == b.target_qty`, as a bool.
bool signals_equal(py::handle a, py::handle b) {
  for (const char* field : {"side", "strategy_signal", "target_qty"})
    if (!compare(a.attr(field), b.attr(field), Py_EQ)) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Sizing

py::object position_size_for(py::handle self, py::handle price) {
  const Keys& k = keys();
  py::object config = self.attr("config");
  py::object allocation = config.attr("capital_allocation");
  py::object notional =
      allocation.is_none()
          ? config.attr("position_notional")
          : nv::host_arith(self.attr("portfolio").attr("get_summary")().attr("equity").ptr(), nv::HostOp::mul,
                           allocation.ptr());
  py::object lot = lot_of(config.attr("min_lot"));
  py::handle divisor = compare(price, k.min_divisor, Py_LT) ? py::handle(k.min_divisor) : price;
  py::object shares = nv::steal(PyNumber_Long(nv::steal(PyNumber_FloorDivide(notional.ptr(), divisor.ptr())).ptr()));
  return whole_lots(shares, lot);
}

// ---------------------------------------------------------------------------
// The signal snapshot

// The strategy's failure: one console line, one system event and the
// summary's HOLD.
void strategy_failed(py::handle self, py::handle symbol, const py::error_already_set& error, py::handle summary) {
  const Keys& k = keys();
  LineText line;
  line << "Strategy error for " << symbol << ": " << error.value();
  py::str message = nv::str_from_utf8_pass(line.text());
  log_line(message);
  self.attr("_log_system_event")("event"_a = "strategy_error", "message"_a = message, "level"_a = "error",
                                 "symbol"_a = symbol);
  put(summary, k.note, k.strategy_error);
  put(summary, k.execution_side, k.hold);
  put(summary, k.strategy_signal, k.hold);
}

py::tuple build_signal_snapshot(py::handle self, py::handle symbol, py::handle df_full, py::handle cycle_end) {
  const Keys& k = keys();
  if (frame_empty(df_full)) {
    py::object start = minus(cycle_end, self.attr("_cycle_delta"));
    return py::make_tuple(py::none(), self.attr("_summarize_empty_batch")(symbol, start, cycle_end));
  }

  // The window runs from the session start whenever one is known.
  py::object session_start = nv::attr_or(self, "_session_start", py::none());
  py::object start = session_start.is_none() ? minus(cycle_end, self.attr("_cycle_delta")) : session_start;
  py::object summary = self.attr("_summarize_batch")(symbol, df_full, start, cycle_end);
  put(summary, k.window_start, iso_text(start));
  put(summary, k.window_end, iso_text(cycle_end));

  py::object signal;
  try {
    signal = self.attr("strategy").attr("generate_signal")(symbol, df_full);
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    strategy_failed(self, symbol, e, summary);
    return py::make_tuple(py::none(), summary);
  }
  put(summary, k.strategy_signal, signal);

  py::object side = self.attr("_decide_execution")(summary, signal);
  put(summary, k.execution_side, side.is_none() ? py::handle(k.hold) : py::handle(side));
  if (side.is_none()) return py::make_tuple(py::none(), summary);

  // No decision is sized or recorded at a price that cannot be traded.
  const double last_price = last_price_of(df_full);
  if (!usable_price(last_price)) {
    put(summary, k.execution_side, k.hold);
    put(summary, k.note, k.invalid_price);
    return py::make_tuple(py::none(), summary);
  }
  py::float_ signal_price(last_price);
  py::object summary_vwap = get_or(summary, k.vwap, Py_None);
  py::float_ vwap(nv::is_empty(summary_vwap) ? last_price : nv::to_float(summary_vwap));
  py::object target_qty = self.attr("_position_size_for")(signal_price);

  py::object bias = get_or(summary, k.bias, k.neutral);
  py::object note = get_or(summary, k.note, k.empty);
  py::float_ delta_pct(nv::to_float(get_or(summary, k.delta_pct, k.zero_float)));
  py::object batch_label = self.attr("_format_local_time")(cycle_end);
  py::object snapshot = names().signal_snapshot.get()(
      "symbol"_a = symbol, "side"_a = side, "strategy_signal"_a = signal, "bias"_a = bias,
      "generated_at"_a = cycle_end, "signal_price"_a = signal_price, "vwap"_a = vwap, "target_qty"_a = target_qty,
      "note"_a = note, "delta_pct"_a = delta_pct, "batch_label"_a = batch_label);

  put(summary, k.target_qty, target_qty);
  put(summary, k.signal_price, signal_price);
  return py::make_tuple(snapshot, summary);
}

const Member summarize_empty_batch_member(
    "_summarize_empty_batch", summarize_empty_batch,
    "The batch summary of a symbol without records in the window: status 'no_data', no figures.");
const Member summarize_batch_member(
    "_summarize_batch", summarize_batch,
    "The batch summary of the symbol's intraday frame for the window: VWAP, change against the symbol's previous\n"
    "VWAP (or from the first to the last price when there is none), bias against `config.bias_threshold_pct`.\n"
    "The VWAP becomes the symbol's entry in `_last_vwap`.");
const Member build_signal_snapshot_member(
    "_build_signal_snapshot", build_signal_snapshot,
    "(snapshot or None, batch summary) of the symbol for the cycle ending at `cycle_end`: the summary of its frame,\n"
    "the strategy's signal weighed against the summary's bias, and a SignalSnapshot sized at the last price when\n"
    "the rule trades. A strategy that raises is reported and decides nothing; no decision is made at a last price\n"
    "that is not a finite number above 0 (note 'invalid price').");
const Member signals_equal_member(
    "_signals_equal", signals_equal,
    "True when the two snapshots have the same side, strategy signal and target quantity.");
const Member decide_execution_member(
    "_decide_execution", decide_execution,
    "The side to execute for the summary and the strategy's signal, or None; writes the decision's note into the\n"
    "summary.");
const Member position_size_for_member(
    "_position_size_for", position_size_for,
    "The shares of a new order at `price`: the notional (equity x `capital_allocation` when it is set, else\n"
    "`position_notional`) over the price, in whole lots of `min_lot`, at least one lot.");

}  // namespace

}  // namespace qorvex::trader_core::execution::cycle_engine
