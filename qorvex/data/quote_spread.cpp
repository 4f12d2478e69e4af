// qorvex.data.quote_spread: the synthetic bid/ask of paper trading, and the
// fill and valuation prices taken from a quote map. The spread itself is
// native (spread.hpp), shared with every module that quotes in C++.
#include <pybind11/pybind11.h>

#include "qorvex/native/errors.hpp"
#include "qorvex/native/fastcall.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/spread.hpp"

namespace py = pybind11;
namespace qn = qorvex::native;

namespace {

struct Keys {
  PyObject* price = nullptr;
  PyObject* bid = nullptr;
  PyObject* ask = nullptr;
  PyObject* get = nullptr;
};
Keys k;

// float(x) by the host's rules, with the common kinds first.
double real_of(PyObject* v) {
  if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v);
  if (PyLong_CheckExact(v)) {
    double d = PyLong_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
  }
  return qn::to_float(v);
}

// A number read from the quote: an empty value (absent, None, False, 0, 0.0,
// "") is 0.0; anything else converts by float()'s rules.
double read_number(PyObject* quote, PyObject* key) {
  PyObject* v;
  py::object held;
  if (PyDict_CheckExact(quote)) {
    v = PyDict_GetItemWithError(quote, key);
    if (!v) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return 0.0;
    }
  } else {
    // A dict subclass or any other object: its own get(), which raises the
    // host's AttributeError for an object that has none.
    held = qn::steal(PyObject_CallMethodOneArg(quote, k.get, key));
    v = held.ptr();
  }
  if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v);
  if (qn::is_empty(v)) return 0.0;
  return real_of(v);
}

qn::QuoteFigures read_quote(PyObject* quote) {
  qn::QuoteFigures q;
  q.price = read_number(quote, k.price);
  q.bid = read_number(quote, k.bid);
  q.ask = read_number(quote, k.ask);
  return q;
}

void store(PyObject* quote, PyObject* key, double value) {
  py::float_ v(value);
  if (PyObject_SetItem(quote, key, v.ptr()) != 0) throw py::error_already_set();
}

// Completes a dict quote in place when its price is usable and a side is
// missing; both sides are replaced together. Non-dicts are left alone.
void ensure_sides(PyObject* quote) {
  if (!PyDict_Check(quote)) return;
  qn::QuoteFigures q;
  q.price = read_number(quote, k.price);
  if (q.price <= 0) return;
  q.bid = read_number(quote, k.bid);
  q.ask = read_number(quote, k.ask);
  if (!qn::complete_quote(q)) return;
  store(quote, k.bid, q.bid);
  store(quote, k.ask, q.ask);
}

// "BUY" after `(side or "")` and upper(): only b, u, y in some letter case
// (no other character upper-cases to an ASCII letter of these).
bool is_buy_text(PyObject* s) {
  if (PyUnicode_READY(s) != 0) throw py::error_already_set();
  if (PyUnicode_GET_LENGTH(s) != 3) return false;
  static const Py_UCS4 want[3] = {'B', 'U', 'Y'};
  for (Py_ssize_t i = 0; i < 3; ++i) {
    Py_UCS4 c = PyUnicode_READ_CHAR(s, i);
    if (c != want[i] && c != want[i] + ('a' - 'A')) return false;
  }
  return true;
}

bool side_is_buy(PyObject* side) {
  if (PyUnicode_CheckExact(side)) return is_buy_text(side);
  if (qn::is_empty(side)) return false;
  py::object text = qn::steal(PyObject_Str(side));
  return is_buy_text(text.ptr());
}

bool is_short(PyObject* qty) {
  if (PyFloat_CheckExact(qty)) return PyFloat_AS_DOUBLE(qty) < 0;
  if (PyLong_CheckExact(qty)) return _PyLong_Sign(qty) < 0;
  py::int_ zero(0);
  int lt = PyObject_RichCompareBool(qty, zero.ptr(), Py_LT);
  if (lt < 0) throw py::error_already_set();
  return lt == 1;
}

py::object ensure_bid_ask_on_quote(py::handle quote) {
  ensure_sides(quote.ptr());
  return py::reinterpret_borrow<py::object>(quote);
}

}  // namespace

PYBIND11_MODULE(quote_spread, m) {
  m.doc() = "Synthetic bid/ask spread and the fill and valuation prices of paper trading.";
  k.price = PyUnicode_InternFromString("price");
  k.bid = PyUnicode_InternFromString("bid");
  k.ask = PyUnicode_InternFromString("ask");
  k.get = PyUnicode_InternFromString("get");
  // Called per tick, per fill and per valuation: bound through the fast
  // call entry.
  qn::def_fast(m, "synthetic_bid_ask_from_last", "(last: float) -> Tuple[float, float]", [](py::handle last) {
    qn::BidAsk s = qn::synthetic_bid_ask(real_of(last.ptr()));
    return std::pair<double, double>(s.bid, s.ask);
  }, "(bid, ask) 0.05 % either side of the last price, rounded to 2 decimals.\n\n"
               "last: the last traded price, in PKR.");
  qn::def_fast(m, "ensure_bid_ask_on_quote", "(quote: Dict[str, Any]) -> Dict[str, Any]", [](py::handle quote) { return ensure_bid_ask_on_quote(quote); },
               "Fills a quote's missing bid/ask in place from the synthetic pair; returns the quote.\n\n"
               "quote: a dict with 'price' (the last price, PKR) and optionally 'bid' and 'ask'.");
  qn::def_fast(m, "mark_execution_price", "(quote: Dict[str, Any], side: str) -> float", [](py::handle quote, py::handle side) {
    bool buy = side_is_buy(side.ptr());
    ensure_sides(quote.ptr());
    return qn::pick_side(read_quote(quote.ptr()), buy);
  }, "The ask for a BUY, the bid otherwise: the price a paper order fills at.\n\n"
               "quote: a dict with 'price' and optionally 'bid' and 'ask' (PKR); missing sides are filled in "
               "from the synthetic pair.\n"
               "side: \"BUY\" or \"SELL\" (any case).");
  qn::def_fast(m, "mark_to_market_price", "(quote: Dict[str, Any], *, qty: float) -> float", [](py::handle quote, py::handle qty) {
    ensure_sides(quote.ptr());
    qn::QuoteFigures q = read_quote(quote.ptr());
    return qn::pick_side(q, is_short(qty.ptr()));
  }, "The bid for a long or flat position, the ask for a short one: the price a position is valued "
               "at.\n\n"
               "quote: a dict with 'price' and optionally 'bid' and 'ask' (PKR); missing sides are filled in "
               "from the synthetic pair.\n"
               "qty: the position's signed quantity in shares (below 0: short).");
}
