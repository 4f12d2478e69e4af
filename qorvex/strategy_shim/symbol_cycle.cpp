// The symbol cycle of StrategyShim: the engine asks one symbol at a time, the
// user strategy decides for all its symbols at once.
//
// A symbol cycle collects one normalised table per expected symbol (the user
// strategy's `symbols`, upper-cased; with none, each call is a cycle of its
// own), runs the user strategy once when the last one arrives, and answers
// every symbol from that run's orders. A call made before the run of its
// cycle answers the side the previous run gave its symbol, once: the engine
// acts on each answer at once, so a symbol asked ahead of the completing call
// acts on the decision made at the end of the engine's previous cycle.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/frames.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/pynum.hpp"
#include "shim.hpp"

namespace qorvex::strategy_shim {

namespace nv = qorvex::native;
namespace frames = qorvex::native::frames;

namespace {

// Sides of the latest run not answered since; apart from the cycle members,
// untouched when a cycle starts or the symbol set changes.
constexpr const char* kCarriedSides = "_carried_sides";
constexpr const char* kHold = "HOLD";

py::object member(py::handle self, const char* name) { return self.attr(name); }
void set_member(py::handle self, const char* name, py::handle value) { py::setattr(self, name, value); }

bool truthy(py::handle self, const char* name) { return nv::is_truthy(member(self, name)); }

py::object upper(py::handle text) { return text.attr("upper")(); }

// dict(x) and set(x) as the host makes them: always a new object (pybind11's
// py::dict and py::set constructors hand back a dict or set unchanged).
py::object dict_copy(py::handle map) { return nv::steal(PyDict_Copy(map.ptr())); }
py::object set_copy(py::handle items) { return nv::steal(PySet_New(items.ptr())); }

py::object carried_sides(py::handle self) {
  return nv::instance_attr(self, kCarriedSides, [] { return py::dict(); });
}

// The latest close of a table with rows and a `close` column, under `key`.
void record_close(py::handle self, py::handle key, py::handle table) {
  if (py::len(table) == 0 || !frames::has_column(table, "close")) return;
  py::object last = table.attr("__getitem__")("close").attr("iloc")[py::int_(-1)];
  member(self, "_current_prices")[key] = py::float_(nv::to_float(last));
}

// The error's traceback on standard error, as the host prints it.
void print_traceback(const py::error_already_set& e) {
  py::object tb = e.trace() ? e.trace() : py::object(py::none());
  py::module_::import("traceback").attr("print_exception")(e.type(), e.value(), tb);
}

// Calls the user strategy's on_data; an ordinary error is logged as
// `prefix` + its text, with its traceback, and the caller goes on.
void call_on_data(py::handle user, py::handle data, const std::string& prefix) {
  try {
    user.attr("on_data")(data);
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    log_line(prefix + nv::error_text(e));
    print_traceback(e);
  }
}

// Hands the user strategy a fresh context and drops its recorded orders.
void prepare_run(py::handle self, py::handle user) {
  py::object context = self.attr("build_context")();
  user.attr("set_context")(context);
  user.attr("clear_orders")();
}

std::string on_data_error_prefix(py::handle self) {
  return "[StrategyShim] Error in " + user_class_name(self) + ".on_data: ";
}

// Clears the collected cycle. A new symbol cycle also forgets the last
// cycle's symbols; a changed symbol set forgets the expected list instead.
void clear_cycle(py::handle self, bool new_cycle) {
  set_member(self, "_all_symbols_data", py::dict());
  set_member(self, "_current_prices", py::dict());
  set_member(self, "_signals_cache", py::dict());
  if (!new_cycle) set_member(self, "_expected_symbols", py::list());
  set_member(self, "_cycle_processed", py::bool_(false));
  if (new_cycle) set_member(self, "_last_cycle_symbols", py::set());
}

// The run of one complete symbol cycle; false when the collected tables are
// no string-keyed map (the cycle stays unprocessed and the call holds).
bool run_user_strategy(py::handle self, const py::set& collected) {
  py::object user = member(self, "user_strategy");
  prepare_run(self, user);
  py::object tables = member(self, "_all_symbols_data");
  if (!PyDict_Check(tables.ptr())) {
    log_line("[StrategyShim] ERROR: _all_symbols_data is not dict: " + py::str(py::type::handle_of(tables)).cast<std::string>());
    set_member(self, "_all_symbols_data", py::dict());
    return false;
  }
  call_on_data(user, dict_copy(tables), on_data_error_prefix(self));
  py::object orders = user.attr("get_orders")();
  py::dict sides;
  set_member(self, "_signals_cache", sides);
  for (py::handle order : orders) {
    py::object symbol = order["symbol"];
    py::object side = order["side"];
    sides[upper(symbol)] = side;
  }
  set_member(self, "_cycle_processed", py::bool_(true));
  set_member(self, "_last_cycle_symbols", set_copy(collected));
  set_member(self, kCarriedSides, dict_copy(sides));
  return true;
}

bool cycle_complete(py::handle self, const py::set& collected) {
  py::object expected = member(self, "_expected_symbols");
  if (nv::is_truthy(expected)) {
    for (py::handle symbol : expected) {
      if (!collected.contains(symbol)) return false;
    }
    return true;
  }
  return py::len(collected) > 0 && !truthy(self, "_cycle_processed");
}

// The expected symbols, formed while the list is empty.
void form_expected(py::handle self) {
  if (truthy(self, "_expected_symbols")) return;
  auto symbols = nv::find_attr(member(self, "user_strategy"), "symbols");
  if (!symbols || !nv::is_truthy(*symbols)) return;
  py::list expected;
  for (py::handle s : *symbols) expected.append(upper(s));
  set_member(self, "_expected_symbols", expected);
}

py::object pop(py::handle map, py::handle key, py::handle fallback) { return map.attr("pop")(key, fallback); }

}  // namespace

std::string user_class_name(py::handle self) {
  return py::type::handle_of(member(self, "user_strategy")).attr("__name__").cast<std::string>();
}

void init_shim(py::handle self, py::handle user_strategy, py::handle portfolio_service) {
  set_member(self, "user_strategy", user_strategy);
  set_member(self, "portfolio_service", portfolio_service);
  set_member(self, "min_history_bars", nv::attr_or(user_strategy, "min_history_bars", py::int_(0)));
  set_member(self, "_current_symbol", py::none());
  set_member(self, "_all_symbols_data", py::dict());
  set_member(self, "_current_prices", py::dict());
  set_member(self, "_expected_symbols", py::list());
  set_member(self, "_signals_cache", py::dict());
  set_member(self, "_cycle_processed", py::bool_(false));
  set_member(self, "_last_cycle_symbols", py::set());
  set_member(self, kCarriedSides, py::dict());
}

py::object normalised_table(py::handle table) {
  std::vector<frames::ColumnBlock> added;
  if (!frames::has_column(table, "close")) {
    if (frames::has_column(table, "price")) {
      added.push_back(frames::copy_of_column(table, "price", "close"));
    } else if (frames::has_column(table, "CLOSE")) {
      added.push_back(frames::copy_of_column(table, "CLOSE", "close"));
    }
  }
  if (!frames::has_column(table, "volume")) {
    if (frames::has_column(table, "VOLUME")) {
      added.push_back(frames::copy_of_column(table, "VOLUME", "volume"));
    } else {
      const std::size_t rows = py::len(table);
      frames::ColumnBlock zeros = frames::int64_block({"volume"}, rows);
      std::fill_n(zeros.int_row(0), rows, std::int64_t{0});
      added.push_back(std::move(zeros));
    }
  }
  return frames::copy_with_columns(table, added);
}

py::object generate_signal(py::handle self, py::handle symbol, py::handle historical_data) {
  set_member(self, "_current_symbol", symbol);
  py::object table = normalised_table(historical_data);
  py::object key = upper(symbol);

  if (truthy(self, "_cycle_processed")) {
    py::object expected = member(self, "_expected_symbols");
    if (!nv::is_truthy(expected) || key.equal(expected[py::int_(0)])) clear_cycle(self, true);
  }
  py::object last = member(self, "_last_cycle_symbols");
  if (nv::is_truthy(last) && !last.contains(key)) clear_cycle(self, false);

  record_close(self, key, table);
  member(self, "_all_symbols_data")[key] = table;
  form_expected(self);

  py::set collected = set_copy(member(self, "_all_symbols_data"));
  if (cycle_complete(self, collected) && !truthy(self, "_cycle_processed")) {
    if (!run_user_strategy(self, collected)) return py::str(kHold);
  }

  py::object carried = carried_sides(self);
  if (truthy(self, "_cycle_processed")) {
    py::object side = member(self, "_signals_cache").attr("get")(key, kHold);
    pop(carried, key, py::none());
    return side;
  }
  return pop(carried, key, py::str(kHold));
}

py::object generate_signals(py::handle self, py::handle historical_data) {
  if (py::len(member(self, "_all_symbols_data")) >= 2) {
    py::object user = member(self, "user_strategy");
    prepare_run(self, user);
    call_on_data(user, member(self, "_all_symbols_data"), "[StrategyShim] Error in multi-symbol on_data: ");
    set_member(self, "_all_symbols_data", py::dict());
    set_member(self, "_current_prices", py::dict());
  }
  py::object current = member(self, "_current_symbol");
  py::object asked = nv::is_truthy(current) ? current : py::str("UNKNOWN");
  py::object signal = self.attr("generate_signal")(asked, historical_data);
  const std::int64_t value = signal.equal(py::str("BUY")) ? 1 : signal.equal(py::str("SELL")) ? -1 : 0;
  const std::size_t rows = py::len(historical_data);
  frames::ColumnBlock column = frames::int64_block({"signal"}, rows);
  std::fill_n(column.int_row(0), rows, value);
  return frames::copy_with_columns(historical_data, {column});
}

void on_data(py::handle self, py::handle data) {
  py::dict tables;
  for (py::handle item : py::reinterpret_borrow<py::object>(data).attr("items")()) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
    py::object key = upper(entry[0]);
    py::object table = normalised_table(entry[1]);
    record_close(self, key, table);
    tables[key] = table;
  }
  py::object user = member(self, "user_strategy");
  prepare_run(self, user);
  call_on_data(user, tables, on_data_error_prefix(self));
}

py::object get_orders(py::handle self) { return member(self, "user_strategy").attr("get_orders")(); }

void clear_orders(py::handle self) { member(self, "user_strategy").attr("clear_orders")(); }

}  // namespace qorvex::strategy_shim
