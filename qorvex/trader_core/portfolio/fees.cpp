// qorvex.trader_core.portfolio.fees: the PSX brokerage fee and tax formulas,
// shared by order settlement and the backtester so both charge identically.
#include <pybind11/pybind11.h>

#include "qorvex/native/fees.hpp"
#include "qorvex/native/host_arith.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/fastcall.hpp"

namespace py = pybind11;
namespace qn = qorvex::native;
namespace fees = qorvex::native::fees;

namespace {

// The formulas read the module's constants at call time, as functions of a
// Python module read its globals: replacing a constant changes the charge.
struct Constants {
  // Stays null until the module body below fills it at load, so the lookups in constant() depend
  // on that step having run.
  PyObject* globals = nullptr;  // the module's __dict__, kept for the process
  // This field and the four after it hold interned name strings, not numbers. The values behind
  // them are looked up in the module dict on each charge.
  PyObject* cdc_rate = nullptr;
  PyObject* cdc_floor = nullptr;
  PyObject* custody_daily = nullptr;
  PyObject* cgt_filer = nullptr;
  PyObject* cgt_non_filer = nullptr;
};
Constants g;

// Returns a borrowed reference owned by the module dict, so a caller that hands the value on must
// take its own reference. A name deleted from the module raises NameError, as in Python, while an
// error raised by the lookup itself is passed on unchanged.
PyObject* constant(PyObject* name) {
  PyObject* v = PyDict_GetItemWithError(g.globals, name);
  if (v) return v;
  if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  throw py::error_already_set();
}

py::object multiply(PyObject* a, PyObject* b) { return qn::host_arith(a, qn::HostOp::mul, b); }

py::object real(double v) { return qn::steal(PyFloat_FromDouble(v)); }

// The tax of a loss: one shared 0.0, as a Python function's constant is.
py::object no_tax() {
  // The static pointer keeps its own reference for the life of the process. Each call borrows it
  // and adds one, so callers releasing their result cannot free the shared object.
  static PyObject* zero = PyFloat_FromDouble(0.0);
  return py::reinterpret_borrow<py::object>(zero);
}

// (fee, True): the state after any fill is "floor applied".
py::object fee_and_applied(PyObject* fee) {
  // Takes over the caller's reference to the fee: on success the tuple owns it, and if the tuple
  // cannot be created it is released here before the throw.
  PyObject* t = PyTuple_New(2);
  if (!t) {
    Py_DECREF(fee);
    throw py::error_already_set();
  }
  PyTuple_SET_ITEM(t, 0, fee);
  // PyTuple_SET_ITEM steals a reference, so True needs one of its own.
  PyTuple_SET_ITEM(t, 1, Py_NewRef(Py_True));
  return py::reinterpret_steal<py::object>(t);
}

py::object commission(py::handle trade_value, py::handle rate) {
  PyObject *a = trade_value.ptr(), *b = rate.ptr();
  // The native path needs two exact floats. An int, a float subclass or any other type goes
  // through host multiplication, which keeps that type's own result kind.
  if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b))
    return real(fees::calc_commission(PyFloat_AS_DOUBLE(a), PyFloat_AS_DOUBLE(b)));
  return multiply(a, b);
}

py::object cdc_transaction_fee(py::handle trade_value, py::handle floor_applied) {
  // The flag's truth test runs first and may raise. Both constants are then fetched even if the
  // floor was already paid, so a deleted floor constant raises NameError in either case.
  bool applied = qn::is_truthy(floor_applied);
  PyObject* rate = constant(g.cdc_rate);
  PyObject* floor = constant(g.cdc_floor);
  double tv, r, f;
  // The constants are tested too because a caller may have replaced them, say with an int or a
  // Decimal. In that case the host arithmetic below decides the result.
  if (PyFloat_CheckExact(rate) && PyFloat_CheckExact(floor) && qn::plain_real(trade_value.ptr(), tv) &&
      qn::plain_real(rate, r) && qn::plain_real(floor, f)) {
    auto [fee, state] = fees::calc_cdc_transaction_fee(tv, applied, r, f);
    return fee_and_applied(PyFloat_FromDouble(fee));
  }
  py::object raw = multiply(trade_value.ptr(), rate);
  // An earlier fill has paid the floor, so this one is charged the plain product however small it
  // is. release() hands the reference over to the tuple.
  if (applied) return fee_and_applied(raw.release().ptr());
  // max(raw_fee, floor): the floor only when strictly greater.
  int greater = PyObject_RichCompareBool(floor, raw.ptr(), Py_GT);
  // A negative result means that the comparison itself raised, and that error is already set.
  if (greater < 0) throw py::error_already_set();
  // With a floor of 5, a raw fee of 3 gives (5, True) and a raw fee of 8 gives (8, True). On a tie
  // the raw fee object is returned. The floor is borrowed from the module dict and so needs a new
  // reference, while the raw fee gives up its own.
  return fee_and_applied(greater ? Py_NewRef(floor) : raw.release().ptr());
}

py::object cgt(py::handle profit, py::handle is_filer) {
  double p;
  // The value in p is meaningful only when this returns true, so the other branch works on the
  // profit object itself.
  bool plain = qn::plain_real(profit.ptr(), p);
  if (plain) {
    // Break-even is untaxed as well. A NaN profit fails this test and carries on to the
    // multiplication.
    if (p <= 0) return no_tax();
    // The filer flag is tested only once the profit is known to be positive, so a loss returns
    // without evaluating it or looking up a rate.
    PyObject* rate = constant(qn::is_truthy(is_filer) ? g.cgt_filer : g.cgt_non_filer);
    if (PyFloat_CheckExact(rate)) return real(p * PyFloat_AS_DOUBLE(rate));
    return multiply(profit.ptr(), rate);
  } else {
    // A profit that is not a plain number is compared with 0 by its own rules, and an error from
    // that comparison reaches the caller.
    int le = PyObject_RichCompareBool(profit.ptr(), py::int_(0).ptr(), Py_LE);
    if (le < 0) throw py::error_already_set();
    if (le) return no_tax();
  }
  PyObject* rate = constant(qn::is_truthy(is_filer) ? g.cgt_filer : g.cgt_non_filer);
  return multiply(profit.ptr(), rate);
}

py::object daily_custody_fee(py::handle invested_value) {
  // Reads the daily rate, not the annual one. Replacing CDC_CUSTODY_ANNUAL_RATE after load
  // therefore leaves this charge as it was; CDC_CUSTODY_DAILY_RATE is the one to replace.
  return multiply(invested_value.ptr(), constant(g.custody_daily));
}

// Returns a new reference, which the global struct keeps for good. Interned keys let the dict
// lookup match by identity.
PyObject* interned(const char* s) { return PyUnicode_InternFromString(s); }

}  // namespace

PYBIND11_MODULE(fees, m) {
  m.doc() = "PSX brokerage fee and capital-gains-tax formulas.";
  // Called once per simulated fill or day: bound through the fast call entry.
  qn::def_fast(m, "calc_commission", "(trade_value: float, rate: float) -> float", &commission,
               "Broker commission: trade value times a fractional rate.\n\n"
               "trade_value: price times quantity of the fill, in PKR.\n"
               "rate: the commission as a fraction of the value (0.0015 for 0.15 %).");
  qn::def_fast(m, "calc_cdc_transaction_fee",
               "(trade_value: float, cdc_floor_already_applied: bool) -> Tuple[float, bool]", &cdc_transaction_fee,
               "CDC transaction fee with its once-per-order floor; returns (fee, floor applied).\n\n"
               "trade_value: price times quantity of the fill, in PKR.\n"
               "cdc_floor_already_applied: True when an earlier fill of the same order already paid the floor "
               "(CDC_TRANSACTION_FEE_FLOOR, PKR), so this one pays the rate only.");
  qn::def_fast(m, "calc_cgt", "(profit: float, is_filer: bool) -> float", &cgt, "Capital-gains tax of one realised profit; 0.0 for a loss.\n\n"
               "profit: the realised profit of a sale, in PKR.\n"
               "is_filer: True for a tax filer (CGT_FILER_RATE), False for a non-filer (CGT_NON_FILER_RATE).");
  qn::def_fast(m, "calc_daily_custody_fee", "(invested_value: float) -> float", &daily_custody_fee,
               "One day's CDC custody fee on an invested value.\n\n"
               "invested_value: the value of the holdings at market, in PKR.");

  // These attributes land in the module dict, which is where constant() finds them. Renaming one
  // here means renaming its interned key below, or the formula raises NameError.
  m.attr("CDC_TRANSACTION_FEE_RATE") = fees::CDC_TRANSACTION_FEE_RATE;
  m.attr("CDC_TRANSACTION_FEE_FLOOR") = fees::CDC_TRANSACTION_FEE_FLOOR;
  m.attr("CDC_CUSTODY_ANNUAL_RATE") = fees::CDC_CUSTODY_ANNUAL_RATE;
  // Derived from the module's annual rate, once, at load.
  m.attr("CDC_CUSTODY_DAILY_RATE") = m.attr("CDC_CUSTODY_ANNUAL_RATE").cast<double>() / 365;
  m.attr("CGT_FILER_RATE") = fees::CGT_FILER_RATE;
  m.attr("CGT_NON_FILER_RATE") = fees::CGT_NON_FILER_RATE;
  m.attr("COMMISSION_RATE_DEFAULT_PCT") = fees::COMMISSION_RATE_DEFAULT_PCT;

  // ptr() gives no ownership, hence the explicit reference on the next line.
  g.globals = m.attr("__dict__").ptr();
  Py_INCREF(g.globals);
  g.cdc_rate = interned("CDC_TRANSACTION_FEE_RATE");
  g.cdc_floor = interned("CDC_TRANSACTION_FEE_FLOOR");
  g.custody_daily = interned("CDC_CUSTODY_DAILY_RATE");
  g.cgt_filer = interned("CGT_FILER_RATE");
  g.cgt_non_filer = interned("CGT_NON_FILER_RATE");

  py::list all;
  for (const char* name : {"calc_commission", "calc_cdc_transaction_fee", "calc_cgt", "calc_daily_custody_fee",
                           "CDC_TRANSACTION_FEE_RATE", "CDC_TRANSACTION_FEE_FLOOR", "CDC_CUSTODY_ANNUAL_RATE",
                           "CDC_CUSTODY_DAILY_RATE", "CGT_FILER_RATE", "CGT_NON_FILER_RATE",
                           "COMMISSION_RATE_DEFAULT_PCT"})
    all.append(name);
  m.attr("__all__") = all;
}
