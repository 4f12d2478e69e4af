// Position rows (_build_positions_snapshot): the held positions of a
// portfolio summary valued at a set of prices, with their totals.
#include "engine.hpp"

#include "qorvex/native/errors.hpp"
#include "qorvex/native/host_arith.hpp"
#include "qorvex/native/pynum.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace {

struct Keys {
  PyObject* symbol = interned("symbol");
  PyObject* qty = interned("qty");
  PyObject* avg_cost = interned("avg_cost");
  PyObject* current_price = interned("current_price");
  PyObject* market_value = interned("market_value");
  PyObject* unrealized_pnl = interned("unrealized_pnl");
};

const Keys& keys() {
  static const Keys* k = new Keys();
  return *k;
}

// Rows of the entries whose quantity is above 0, each valued at its price in
// `prices` (at its average cost when the map has no price for it), and the
// sums of their market values and unrealised profits. The quantity is used
// as it is given, with the host's arithmetic; costs and prices as floats.
std::tuple<py::list, py::object, py::object> build_positions_snapshot(py::handle /*self*/,
                                                                      py::handle summary_positions,
                                                                      py::handle prices) {
  static PyObject* const zero_int = PyLong_FromLong(0);
  static PyObject* const zero_float = PyFloat_FromDouble(0.0);
  static PyObject* const no_prices = PyDict_New();
  const Keys& k = keys();

  py::handle price_map = nv::is_truthy(prices) ? prices : py::handle(no_prices);
  py::list rows;
  py::object total_value = py::reinterpret_borrow<py::object>(zero_float);
  py::object total_unrealized = total_value;

  py::object entries = nv::steal(PyObject_GetIter(summary_positions.ptr()));
  while (PyObject* next = PyIter_Next(entries.ptr())) {
    py::object entry = py::reinterpret_steal<py::object>(next);
    py::object qty = get_or(entry, k.qty, zero_int);
    const int flat_or_short = PyObject_RichCompareBool(qty.ptr(), zero_int, Py_LE);
    if (flat_or_short < 0) throw py::error_already_set();
    if (flat_or_short) continue;

    py::object symbol = item(entry, k.symbol);
    const double avg_cost = nv::to_float(get_or(entry, k.avg_cost, zero_float));
    py::float_ avg_cost_value(avg_cost);
    const double price = nv::to_float(get_or(price_map, symbol.ptr(), avg_cost_value));
    py::float_ price_value(price);
    py::float_ gain_per_share(price - avg_cost);
    py::object market_value = nv::host_arith(price_value.ptr(), nv::HostOp::mul, qty.ptr());
    py::object unrealized = nv::host_arith(gain_per_share.ptr(), nv::HostOp::mul, qty.ptr());

    py::dict row;
    set_item(row, k.symbol, symbol);
    set_item(row, k.qty, qty);
    set_item(row, k.avg_cost, avg_cost_value);
    set_item(row, k.current_price, price_value);
    set_item(row, k.market_value, market_value);
    set_item(row, k.unrealized_pnl, unrealized);
    rows.append(row);
    total_value = nv::host_arith(total_value.ptr(), nv::HostOp::add, market_value.ptr());
    total_unrealized = nv::host_arith(total_unrealized.ptr(), nv::HostOp::add, unrealized.ptr());
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return {std::move(rows), std::move(total_value), std::move(total_unrealized)};
}

const Member build_positions_snapshot_member(
    "_build_positions_snapshot", build_positions_snapshot,
    "(rows, total market value, total unrealized profit) of the positions held (quantity above 0), each valued at\n"
    "its price in `prices`, or at its average cost when there is none.");

}  // namespace

}  // namespace qorvex::trader_core::execution::cycle_engine
