// The strategy on the live stream's bars: the bar-close handler
// (_on_websocket_bar_close), the strategy run whose orders are filled at once
// (_execute_strategy_for_symbol) and the run over the seeded bar history at
// start (_evaluate_strategy_with_seeded_data).
//
// The bar handler runs inside the stream's receive loop and holds it: it reads
// the bar's fields once, builds its line in C++ and hands it to log_line.
//
// An order of a built-in strategy carries no quantity: an order whose
// quantity is absent, None or not above 0 is sized as a decision of the cycle
// is, by _position_size_for at the last close of the run's table; a sale is
// capped at the holding and skipped when flat unless short selling is
// allowed; without a tradable last close the order is skipped.
#include <cstddef>
#include <optional>
#include <string>

#include "engine.hpp"
#include "fill_rules.hpp"
#include "guard.hpp"

#include "qorvex/native/errors.hpp"
#include "qorvex/native/frames.hpp"
#include "qorvex/native/host_compare.hpp"
#include "qorvex/native/kept.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/text.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace {

using namespace pybind11::literals;

// A rule of 70 "=".
constexpr std::string_view kBanner = "======================================================================";

struct Keys : FillKeys {
  PyObject* empty = interned("");
  PyObject* strategy_bar_close = interned("strategy_bar_close");
  PyObject* bar_time_format = interned("%Y-%m-%d %H:%M:%S UTC");
};

const Keys& keys() {
  static const Keys* k = new Keys();
  return *k;
}

// A bar history that is None or has no rows (DataFrame.empty).
bool absent_or_empty(py::handle history) { return history.is_none() || nv::is_truthy(history.attr("empty")); }

// a != b, as an `if` tests it.
bool differ(py::handle a, py::handle b) {
  const int differs = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
  if (differs < 0) throw py::error_already_set();
  return differs == 1;
}

// ---------------------------------------------------------------------------
// Sizing the orders that carry no quantity

// The quantity of an order that the engine sizes: absent (None here) or not
// above 0. A value that cannot be compared with 0 raises.
bool needs_size(py::handle quantity) {
  return quantity.is_none() || !nv::host_compare(quantity.ptr(), nv::HostOrder::gt, keys().zero_int);
}

// The close of the table's last row (`close`, else `price`), read once per
// run and only when an order needs it.
class LastClose {
 public:
  explicit LastClose(py::handle df) : df_(df) {}

  std::optional<double> get() {
    if (!read_) {
      value_ = read();
      read_ = true;
    }
    return value_;
  }

 private:
  std::optional<double> read() const {
    for (const char* name : {"close", "price"}) {
      if (!nv::frames::has_column(df_, name)) continue;
      const nv::frames::Column column = nv::frames::float64_column(df_, name);
      if (column.view.size == 0) return std::nullopt;
      return column.view[column.view.size - 1];
    }
    return std::nullopt;
  }

  py::handle df_;
  bool read_ = false;
  std::optional<double> value_;
};

// The quantity of an order of `side` for `symbol` sized by the engine, or
// nothing when the order is skipped. A side that is neither "BUY" nor "SELL"
// keeps its quantity (the execution refuses it).
std::optional<py::object> sized_quantity(py::handle self, py::handle symbol, py::handle side, py::handle quantity,
                                         LastClose& last_close) {
  const Keys& k = keys();
  if (!PyUnicode_Check(side.ptr())) return py::reinterpret_borrow<py::object>(quantity);
  py::object upper = side.attr("upper")();
  const bool buy = equals_text(upper, k.buy);
  if (!buy && !equals_text(upper, k.sell)) return py::reinterpret_borrow<py::object>(quantity);

  const std::optional<double> close = last_close.get();
  if (!close || !usable_price(*close)) return std::nullopt;
  py::object size = self.attr("_position_size_for")(py::float_(*close));
  if (buy) return size;
  py::object held = held_quantity(self.attr("portfolio").attr("get_summary")(), symbol);
  return sale_quantity(size, held, nv::is_truthy(self.attr("config").attr("allow_short")));
}

// ---------------------------------------------------------------------------
// _execute_strategy_for_symbol

// One order through execute_order, its quantity sized when it has none.
void fill_order(py::handle self, py::handle order, py::handle order_symbol, py::handle timestamp,
                LastClose& last_close) {
  const Keys& k = keys();
  py::object side = get_or(order, k.side, k.buy);
  py::object quantity = get_or(order, k.quantity, k.zero_int);
  if (needs_size(quantity)) {
    std::optional<py::object> sized = sized_quantity(self, order_symbol, side, quantity, last_close);
    if (!sized) return;
    quantity = std::move(*sized);
  }
  // The result is not examined: a refusal is a normal outcome.
  self.attr("execute_order")("symbol"_a = order_symbol, "side"_a = side, "quantity"_a = quantity,
                             "execution_timestamp"_a = timestamp, "source"_a = py::handle(k.strategy_bar_close));
}

void run_strategy(py::handle self, py::handle symbol, py::handle df, py::handle timestamp) {
  const Keys& k = keys();
  py::object strategy = self.attr("strategy");
  if (std::optional<py::object> on_data = nv::find_attr(strategy, "on_data")) {
    py::dict data;
    if (PyDict_SetItem(data.ptr(), symbol.ptr(), df.ptr()) < 0) throw py::error_already_set();
    (*on_data)(data);
  }
  py::object orders = strategy.attr("get_orders")();
  if (!nv::is_truthy(orders)) return;

  py::object run_symbol = symbol.attr("upper")();
  LastClose last_close(df);
  py::object iterator = nv::steal(PyObject_GetIter(orders.ptr()));
  while (PyObject* next = PyIter_Next(iterator.ptr())) {
    py::object order = py::reinterpret_steal<py::object>(next);
    py::object order_symbol = get_or(order, k.symbol, k.empty).attr("upper")();
    // A strategy that names its symbols trades only the run's symbol.
    if (differ(order_symbol, run_symbol) && nv::find_attr(strategy, "symbols")) continue;
    on_ordinary_error([&] { fill_order(self, order, order_symbol, timestamp, last_close); },
                      [&](const py::error_already_set& e) {
                        LineText line;
                        line << "Failed to execute strategy order for " << order_symbol << ": " << e.value();
                        log_failure(line, e);
                      });
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  strategy.attr("clear_orders")();
}

void execute_strategy_for_symbol(py::handle self, py::handle symbol, py::handle df, py::handle timestamp) {
  on_ordinary_error([&] { run_strategy(self, symbol, df, timestamp); },
                    [&](const py::error_already_set& e) {
                      LineText line;
                      line << "Strategy execution error for " << symbol << ": " << e.value();
                      log_failure(line, e);
                    });
}

// ---------------------------------------------------------------------------
// _on_websocket_bar_close

void handle_bar(py::handle self, py::handle bar) {
  const Keys& k = keys();
  static const FieldFormat* price_format = new FieldFormat(".2f");
  static const FieldFormat* volume_format = new FieldFormat(",");

  py::object symbol = bar.attr("symbol");
  py::object history = self.attr("service").attr("get_bar_history")(symbol);
  py::object start = bar.attr("timestamp");
  py::object start_text = start.attr("strftime")(py::handle(k.bar_time_format));
  const bool no_history = absent_or_empty(history);
  const std::size_t bar_count = no_history ? 0 : py::len(history);

  std::string line = "📊 Bar closed: ";
  append_shown(line, symbol);
  line += " @ ";
  append_shown(line, start_text);
  line += " | OHLC: ";
  const char* separator = "";
  for (const char* field : {"open", "high", "low", "close"}) {
    line += separator;
    price_format->append(line, bar.attr(field));
    separator = "/";
  }
  line += " | V:";
  volume_format->append(line, bar.attr("volume"));
  line += " | Total bars: ";
  line += std::to_string(bar_count);
  line += " | Source: WebSocket (aggregated from ticks)";
  log_text(line);

  if (no_history) {
    (LineText() << "⚠️  " << symbol << ": No bar history available yet (first bar)").print();
    return;
  }
  self.attr("_execute_strategy_for_symbol")(symbol, history, start);
}

void on_websocket_bar_close(py::handle self, py::handle bar) {
  on_ordinary_error([&] { handle_bar(self, bar); },
                    [&](const py::error_already_set& e) {
                      // Nothing of a failure here reaches the stream's receive loop, not even one
                      // of the failure's own line.
                      on_ordinary_error(
                          [&] {
                            py::object symbol = bar.attr("symbol");
                            LineText line;
                            line << "❌ Error handling bar close for " << symbol << ": " << e.value();
                            log_failure(line, e);
                          },
                          [](const py::error_already_set&) {});
                    });
}

// ---------------------------------------------------------------------------
// _evaluate_strategy_with_seeded_data

PyObject* pandas_timestamp_slot = nullptr;
PyObject* to_datetime_slot = nullptr;

// The newest bar's start as a plain datetime: a pandas Timestamp as the same
// instant, a datetime as it is, anything else through pandas.to_datetime.
py::object plain_datetime(py::handle value) {
  if (!nv::is_datetime(value)) {
    PyObject* to_datetime = nv::kept(to_datetime_slot, []() -> py::object {
      return py::module_::import("pandas").attr("to_datetime");
    });
    return nv::steal(PyObject_CallOneArg(to_datetime, value.ptr())).attr("to_pydatetime")();
  }
  PyObject* timestamp_class = nv::kept(pandas_timestamp_slot, [] { return nv::host_class("pandas", "Timestamp"); });
  const int timestamp = PyObject_IsInstance(value.ptr(), timestamp_class);
  if (timestamp < 0) throw py::error_already_set();
  if (timestamp) return value.attr("to_pydatetime")();
  return py::reinterpret_borrow<py::object>(value);
}

// The execution time of a symbol's evaluation: the start of the table's
// newest bar, or now when the table has no `timestamp` column.
py::object latest_timestamp(py::handle df) {
  if (!nv::frames::has_column(df, "timestamp")) return names().now_tz();
  py::object column = df.attr("__getitem__")("timestamp");
  return plain_datetime(column.attr("iloc").attr("__getitem__")(-1));
}

void evaluate_strategy_with_seeded_data(py::handle self) {
  if (!nv::is_truthy(self.attr("_using_websocket"))) return;
  py::object service = self.attr("service");
  std::optional<py::object> get_bar_history = nv::find_attr(service, "get_bar_history");
  if (!get_bar_history) return;

  log_line(std::string("\n") + std::string(kBanner));
  log_line("🔍 Initial Strategy Evaluation with Seeded Historical Data");
  log_line(kBanner);

  long evaluated = 0;
  long skipped = 0;
  py::object iterator = nv::steal(PyObject_GetIter(self.attr("symbols").ptr()));
  while (PyObject* next = PyIter_Next(iterator.ptr())) {
    py::object symbol = py::reinterpret_steal<py::object>(next);
    on_ordinary_error(
        [&] {
          py::object history = (*get_bar_history)(symbol);
          if (absent_or_empty(history)) {
            ++skipped;
            (LineText() << "  ⏭️  " << symbol << ": No historical bars (will wait for WebSocket bars)").print();
            return;
          }
          const std::size_t bar_count = py::len(history);
          (LineText() << "  📊 " << symbol << ": " << std::to_string(bar_count) << " bar(s) available").print();
          py::object when = latest_timestamp(history);
          self.attr("_execute_strategy_for_symbol")(symbol, history, when);
          ++evaluated;
        },
        [&](const py::error_already_set& e) {
          ++skipped;
          (LineText() << "  ❌ " << symbol << ": Error during initial evaluation: " << e.value()).print();
        });
  }
  if (PyErr_Occurred()) throw py::error_already_set();

  log_line(kBanner);
  if (evaluated > 0) {
    log_line("✅ Initial evaluation complete: " + std::to_string(evaluated) + " symbol(s) evaluated");
    log_line("⏭️  Skipped: " + std::to_string(skipped) + " symbol(s) (no historical data)");
    log_line("📊 Strategy will now react to live WebSocket bar close events");
  } else {
    log_line("ℹ️  No symbols evaluated (no seeded historical data)");
    log_line("📊 Strategy will evaluate when first bar closes from WebSocket");
  }
  log_line(std::string(kBanner) + "\n");
}

const Member on_websocket_bar_close_member(
    "_on_websocket_bar_close", on_websocket_bar_close,
    "Bar-close callback of the stream source: prints the closed bar with the size of the symbol's bar history\n"
    "and runs the strategy on that history, its fills at the bar's start. No failure reaches the stream.");
const Member execute_strategy_for_symbol_member(
    "_execute_strategy_for_symbol", execute_strategy_for_symbol,
    "Hands {symbol: df} to the strategy's on_data (when it has one) and fills each of its orders through\n"
    "execute_order at `timestamp` with the source \"strategy_bar_close\", then clears them. An order without a\n"
    "quantity above 0 is sized by _position_size_for at the table's last close (a sale up to the holding).\n"
    "Failures are console lines with their trace.");
const Member evaluate_strategy_with_seeded_data_member(
    "_evaluate_strategy_with_seeded_data", evaluate_strategy_with_seeded_data,
    "Runs the strategy once per symbol on the bar history the stream source already holds, its fills at the\n"
    "start of the newest bar, and prints a framed report of the symbols evaluated and skipped.");

}  // namespace

}  // namespace qorvex::trader_core::execution::cycle_engine
