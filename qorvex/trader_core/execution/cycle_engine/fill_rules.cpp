// The rules every paper fill of the engine follows (fill_rules.hpp).
#include "fill_rules.hpp"

#include "qorvex/native/errors.hpp"
#include "qorvex/native/host_arith.hpp"
#include "qorvex/native/host_compare.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/unpack.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace {

// The trade line's own keywords beside the common ones.
struct Keys : FillKeys {
  PyObject* cash_before = interned("cash_before");
  PyObject* cash_after = interned("cash_after");
  PyObject* position_before = interned("position_before");
  PyObject* position_after = interned("position_after");
  PyObject* equity_after = interned("equity_after");
  PyObject* unrealized_after = interned("unrealized_after");
  PyObject* qty = interned("qty");
  // Stands in for the symbol of a position that has none. It is a str, so the upper() call in
  // held_quantity still works.
  PyObject* empty = interned("");
};

// Built on first use, because interning strings and making numbers need a running interpreter.
const Keys& keys() {
  static const Keys* k = new Keys();
  return *k;
}

py::object absolute(py::handle value) { return nv::steal(PyNumber_Absolute(value.ptr())); }

}  // namespace

// Truth is tested before conversion, so None becomes 0.0 instead of failing as a number. A missing
// attribute still raises.
double configured_rate(py::handle config, const char* field) {
  py::object value = config.attr(field);
  return nv::is_truthy(value) ? nv::to_float(value) : 0.0;
}

// With price 100 and 5 bps, a buy has applied 5, factor 1.0005 and an execution price of about
// 100.05; a sale has applied -5 and about 99.95. The value is about 0.05 in both cases, as the
// sign is dropped.
Slippage apply_slippage(py::handle price, double configured_bps, bool buy) {
  Slippage s;
  s.applied = configured_bps * (buy ? 1.0 : -1.0);
  py::float_ factor(1.0 + s.applied / 10000.0);
  s.execution_price = nv::host_arith(price.ptr(), nv::HostOp::mul, factor.ptr());
  s.value = absolute(nv::host_arith(s.execution_price.ptr(), nv::HostOp::sub, price.ptr()));
  return s;
}

// For 10 shares at 100.05 with 0.01 per share and a rate of 0.001, the notional is 1000.5 and the
// commission about 0.1 + 1.0005 = 1.1005.
Charge charge_for(py::handle quantity, py::handle execution_price, double per_share, double pct_notional) {
  Charge c;
  c.notional = nv::host_arith(execution_price.ptr(), nv::HostOp::mul, quantity.ptr());
  py::float_ per_share_value(per_share), rate(pct_notional);
  py::object per_share_part = nv::host_arith(quantity.ptr(), nv::HostOp::mul, per_share_value.ptr());
  // The temporary from absolute() lives until the end of this full expression, so its raw pointer
  // stays valid during the call.
  py::object notional_part = nv::host_arith(absolute(c.notional).ptr(), nv::HostOp::mul, rate.ptr());
  c.commission = nv::host_arith(per_share_part.ptr(), nv::HostOp::add, notional_part.ptr());
  return c;
}

// A min_lot of 0, 0.5 or 1 gives the integer 1, so the lot is never zero when whole_lots divides
// by it.
py::object lot_of(py::handle min_lot) {
  if (nv::host_compare(min_lot.ptr(), nv::HostOrder::gt, keys().one)) return py::reinterpret_borrow<py::object>(min_lot);
  return py::reinterpret_borrow<py::object>(keys().one);
}

// With a lot of 100, 250 gives 2 × 100 = 200, while 40 gives 0 and is raised to 100. A quantity of
// zero also comes back as one lot, so callers must rule that out beforehand if no trade is meant.
py::object whole_lots(py::handle quantity, py::handle lot) {
  py::object lots = nv::steal(PyNumber_FloorDivide(quantity.ptr(), lot.ptr()));
  py::object rounded = nv::host_arith(lots.ptr(), nv::HostOp::mul, lot.ptr());
  // On a tie the lot object itself is returned, so the number kind can change: 1.7 with the
  // integer lot 1 gives 1, not 1.0.
  if (nv::host_compare(rounded.ptr(), nv::HostOrder::gt, lot.ptr())) return rounded;
  return py::reinterpret_borrow<py::object>(lot);
}

// Only the position's symbol is upper-cased, so a lower-case argument would never match. The qty
// is returned as stored, negative for a short position.
py::object held_quantity(py::handle summary, py::handle symbol) {
  const Keys& k = keys();
  py::object positions = summary.attr("positions");
  py::object iterator = nv::steal(PyObject_GetIter(positions.ptr()));
  while (PyObject* next = PyIter_Next(iterator.ptr())) {
    py::object position = py::reinterpret_steal<py::object>(next);
    py::object upper = get_or(position, k.symbol, k.empty).attr("upper")();
    const int same = PyObject_RichCompareBool(upper.ptr(), symbol.ptr(), Py_EQ);
    // Tested before the match, because the error result -1 would also count as true.
    if (same < 0) throw py::error_already_set();
    if (same) return get_or(position, k.qty, k.zero_int);
  }
  // PyIter_Next returns null both at the end and on failure; only the pending error tells them
  // apart. Without this check a failed iteration would read as nothing held.
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(k.zero_int);
}

// Wanting 50 with 30 held gives 30, even when shorting is allowed, so one sale does not turn a
// long position short. With 0 or -10 held it gives 50 if shorting is allowed, else no value.
std::optional<py::object> sale_quantity(py::handle wanted, py::handle held, bool allow_short) {
  PyObject* zero = keys().zero_int;
  if (nv::host_compare(held.ptr(), nv::HostOrder::le, zero) && !allow_short) return std::nullopt;
  if (nv::host_compare(held.ptr(), nv::HostOrder::gt, zero)) return smaller(wanted, held);
  return py::reinterpret_borrow<py::object>(wanted);
}

// Returns one of the two objects, not a new number. On a tie, or when the comparison is false
// because of a NaN, that is a.
py::object smaller(py::handle a, py::handle b) {
  return py::reinterpret_borrow<py::object>(nv::host_compare(b.ptr(), nv::HostOrder::lt, a.ptr()) ? b : a);
}

// The direct comparison is limited to exact str, so a subclass with its own equality is still
// asked through the host.
bool equals_text(py::handle value, PyObject* text) {
  if (PyUnicode_CheckExact(value.ptr())) return PyUnicode_Compare(value.ptr(), text) == 0;
  const int equal = PyObject_RichCompareBool(value.ptr(), text, Py_EQ);
  if (equal < 0) throw py::error_already_set();
  return equal == 1;
}

LineText& append_plain(LineText& line, py::handle number) {
  if (PyFloat_CheckExact(number.ptr())) return line << nv::float_repr(PyFloat_AS_DOUBLE(number.ptr()));
  return line << number;
}

void store(py::handle map, py::handle key, py::handle value) {
  if (PyObject_SetItem(map.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// An exact float is passed on as the same object; a float subclass or another number becomes a
// plain float.
py::float_ as_float(py::handle value) {
  if (PyFloat_CheckExact(value.ptr())) return py::reinterpret_borrow<py::float_>(value);
  return py::float_(nv::to_float(value));
}

// Call it once the portfolio has booked the fill, since the summary is taken here and the
// positions are valued from it.
AfterFill value_after_fill(py::handle self, py::handle portfolio, py::handle symbol, py::handle execution_price) {
  AfterFill after;
  after.summary = portfolio.attr("get_summary")();
  py::object prices = nv::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type),
                                                    self.attr("_last_seen_price").ptr()));
  // Replaces the symbol's last-seen price in the copy, so that the filled position is valued at
  // the price it just traded at.
  store(prices, symbol, as_float(execution_price));
  auto valued = nv::unpack<3>(self.attr("_build_positions_snapshot")(after.summary.attr("positions"), prices));
  after.positions_value = std::move(valued[1]);  // the rows are not used
  after.unrealized = std::move(valued[2]);
  return after;
}

// Each field of the line must hold an object, with None for an absent value: a default-constructed
// py::object is a null pointer, which a dict cannot store.
void log_trade(py::handle paper_logger, const TradeLine& line) {
  const Keys& k = keys();
  py::dict keywords;
  const std::pair<PyObject*, const py::object*> fields[] = {
      {k.timestamp, &line.timestamp},
      {k.symbol, &line.symbol},
      {k.side, &line.side},
      {k.quantity, &line.quantity},
      {k.price, &line.price},
      {k.cost, &line.cost},
      {k.commission, &line.commission},
      {k.cash_before, &line.cash_before},
      {k.cash_after, &line.cash_after},
      {k.position_before, &line.position_before},
      {k.position_after, &line.position_after},
      {k.realized_pnl, &line.realized_pnl},
      {k.equity_after, &line.equity_after},
      {k.unrealized_after, &line.unrealized_after},
      {k.slippage_value, &line.slippage_value},
  };
  for (const auto& [key, value] : fields) set_item(keywords, key, *value);
  // PyObject_Call requires a tuple even when there are no positional arguments, so one empty tuple
  // is made and kept for later calls.
  static PyObject* const no_args = PyTuple_New(0);
  py::object method = paper_logger.attr("log_trade");
  nv::steal(PyObject_Call(method.ptr(), no_args, keywords.ptr()));
}

}  // namespace qorvex::trader_core::execution::cycle_engine
