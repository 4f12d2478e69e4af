// qorvex.trader_core.utils.risk: the performance figures of a backtest from
// a series of period returns or of portfolio values: Sharpe and Sortino
// ratios, annualised volatility, the maximum drawdown record, period returns
// and the compound annual growth rate.
//
// Means and sample deviations are exact (exact_stats.hpp): the rational
// value rounded once, so a flat series has a deviation of exactly 0. The rest
// is the host's floating-point arithmetic step for step. Numbers of other
// kinds keep the host's rules: a series of ints has an int mean when it
// divides out (as the host's statistics gives it), drawdown values keep their
// type, and parameters of any number type go through the host's operators.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "qorvex/native/errors.hpp"
#include "qorvex/native/exact_stats.hpp"
#include "qorvex/native/fastcall.hpp"
#include "qorvex/native/pynum.hpp"

namespace qorvex::trader_core::utils::risk {

namespace py = pybind11;
namespace qn = qorvex::native;
namespace exact = qorvex::native::exact;

namespace {

// --- arithmetic in two kinds ------------------------------------------------
// Each formula is written once over N: double where every operand is a float
// (or an int, which the host turns into a float for mixed arithmetic), and
// py::object for every other case, computed by the host's own operators.

using Host = py::object;

template <class N>
N lift(double v) {
  if constexpr (std::is_same_v<N, double>) {
    return v;
  } else {
    return py::float_(v);
  }
}

// An int constant of the formulas (the host's int, where the kind shows).
template <class N>
N whole(long v) {
  if constexpr (std::is_same_v<N, double>) {
    return static_cast<double>(v);
  } else {
    return py::int_(v);
  }
}

double mul(double a, double b) { return a * b; }
double sub(double a, double b) { return a - b; }
double div(double a, double b) { return a / b; }
bool less_equal(double a, double b) { return a <= b; }
bool greater(double a, double b) { return a > b; }

// math.sqrt: a negative argument is the host's domain error.
double square_root(double a) {
  if (a < 0) qn::raise_value_error("math domain error");
  return std::sqrt(a);
}

// float ** float for a base that is not negative: the host's OverflowError
// when finite operands overflow.
double power(double a, double b) {
  const double r = std::pow(a, b);
  if (std::isinf(r) && std::isfinite(a) && std::isfinite(b)) {
    errno = ERANGE;
    PyErr_SetFromErrno(PyExc_OverflowError);
    throw py::error_already_set();
  }
  return r;
}

double round_to(double a, int digits) { return qn::round_float(a, digits); }

Host mul(const Host& a, const Host& b) { return qn::steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
Host sub(const Host& a, const Host& b) { return qn::steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
Host div(const Host& a, const Host& b) { return qn::steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

bool compare(const Host& a, const Host& b, int op) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}
bool less_equal(const Host& a, const Host& b) { return compare(a, b, Py_LE); }
bool greater(const Host& a, const Host& b) { return compare(a, b, Py_GT); }

// A host function kept for the process (never released: no reference is
// dropped after the interpreter has finalised).
PyObject* host_function(const char* module, const char* name) {
  py::object f = py::module_::import(module).attr(name);
  return f.release().ptr();
}

Host square_root(const Host& a) {
  static PyObject* sqrt = host_function("math", "sqrt");
  return qn::steal(PyObject_CallOneArg(sqrt, a.ptr()));
}

Host power(const Host& a, const Host& b) { return qn::steal(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }

Host round_to(const Host& a, int digits) {
  if (PyFloat_CheckExact(a.ptr())) return py::float_(qn::round_float(PyFloat_AS_DOUBLE(a.ptr()), digits));
  static PyObject* round = host_function("builtins", "round");
  return py::reinterpret_borrow<py::object>(round)(a, digits);
}

py::object to_python(double v) { return py::float_(v); }
py::object to_python(const Host& v) { return v; }

// A float, or an int the host would turn into one for arithmetic with a
// float; nothing for any other kind (or an int beyond the float range, which
// the host then reports where it uses it).
std::optional<double> plain_number(py::handle o) {
  if (PyFloat_Check(o.ptr())) return PyFloat_AS_DOUBLE(o.ptr());
  if (PyLong_Check(o.ptr())) {
    const double d = PyLong_AsDouble(o.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    return d;
  }
  return std::nullopt;
}

// An int whose value a double holds exactly (for exact comparisons).
std::optional<double> exact_small_int(PyObject* o) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  constexpr long long kLimit = 1LL << 53;
  if (overflow || v > kLimit || v < -kLimit) return std::nullopt;
  return static_cast<double>(v);
}

// --- series -------------------------------------------------------------------

// The entries of a sequence argument, read as the host iterates it: a list
// live (its size checked at each step), a tuple as it is, anything else
// after len() (the host's TypeError for an object without one) as a list.
class Series {
 public:
  explicit Series(py::handle seq) {
    PyObject* o = seq.ptr();
    if (PyList_Check(o) || PyTuple_Check(o)) {
      items_ = py::reinterpret_borrow<py::object>(seq);
    } else {
      if (PyObject_Length(o) < 0) throw py::error_already_set();
      items_ = qn::steal(PySequence_List(o));
    }
    list_ = PyList_Check(items_.ptr());
  }
  Py_ssize_t size() const {
    return list_ ? PyList_GET_SIZE(items_.ptr()) : PyTuple_GET_SIZE(items_.ptr());
  }
  // Borrowed; valid until Python code runs.
  PyObject* operator[](Py_ssize_t i) const {
    return list_ ? PyList_GET_ITEM(items_.ptr(), i) : PyTuple_GET_ITEM(items_.ptr(), i);
  }
  // A new reference, for entries that go through Python code.
  py::object hold(Py_ssize_t i) const { return py::reinterpret_borrow<py::object>((*this)[i]); }

 private:
  py::object items_;
  bool list_ = false;
};

[[noreturn]] void raise_not_a_number(PyObject* o) {
  std::string type = py::str(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(o))).attr("__name__"));
  qn::raise_type_error("can't convert type '" + type + "' to numerator/denominator");
}

// An object the host's statistics reads as a number: ints and floats exactly,
// other real numbers (Decimal, Fraction, NumPy scalars) by their float value.
bool is_real_number(PyObject* o) {
  const PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  return nb && (nb->nb_float || nb->nb_index) && !PyComplex_Check(o);
}

// Adds a Python int exactly.
template <class Acc>
void add_int(Acc& acc, PyObject* o) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (!overflow) {
    acc.add_int(v);
    return;
  }
  // Beyond 64 bits: the magnitude 64 bits at a time (at most 17 limbs are
  // read; the accumulator refuses anything of 2^1024 or more).
  py::object rest = qn::steal(PyNumber_Absolute(o));
  py::object shift = py::int_(64);
  std::vector<std::uint64_t> limbs;
  while (qn::is_truthy(rest) && limbs.size() <= 16) {
    limbs.push_back(PyLong_AsUnsignedLongLongMask(rest.ptr()));
    rest = qn::steal(PyNumber_Rshift(rest.ptr(), shift.ptr()));
  }
  if (qn::is_truthy(rest)) limbs.push_back(1);  // too large either way
  acc.add_integer(overflow < 0, limbs);
}

// Entries into an accumulator: floats through a buffer that goes in with
// add_all (the accumulator's fast loop; the sums are exact, so the order of
// the adds does not matter), other numbers one at a time. `all_int` is
// cleared by any entry that is not an int.
template <class Acc>
class Feed {
 public:
  explicit Feed(Acc& acc) : acc_(acc) {}
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  void add(const Series& s, Py_ssize_t i) {
    PyObject* o = s[i];
    if (PyFloat_Check(o)) {
      buffer_[held_++] = PyFloat_AS_DOUBLE(o);
      all_int_ = false;
      if (held_ == kBuffer) flush();
    } else if (PyLong_Check(o)) {
      add_int(acc_, o);
    } else if (is_real_number(o)) {
      all_int_ = false;
      py::object held = s.hold(i);
      acc_.add(qn::to_float(held));
    } else {
      raise_not_a_number(o);
    }
  }
  // Everything added; true when every entry was an int.
  bool finish() {
    flush();
    return all_int_;
  }

 private:
  static constexpr std::size_t kBuffer = 256;
  void flush() {
    acc_.add_all(std::span<const double>(buffer_, held_));
    held_ = 0;
  }
  Acc& acc_;
  double buffer_[kBuffer];
  std::size_t held_ = 0;
  bool all_int_ = true;
};

// The mean of a series of ints as the host's statistics gives it: an int
// when the sum divides by the count, else the float nearest the quotient.
Host int_mean(const Series& s, Py_ssize_t n) {
  py::object total = py::int_(0);
  for (Py_ssize_t i = 0; i < n; ++i) total = qn::steal(PyNumber_Add(total.ptr(), s[i]));
  py::int_ count(n);
  py::object rest = qn::steal(PyNumber_Remainder(total.ptr(), count.ptr()));
  if (!qn::is_truthy(rest)) return qn::steal(PyNumber_FloorDivide(total.ptr(), count.ptr()));
  return qn::steal(PyNumber_TrueDivide(total.ptr(), count.ptr()));
}

// A deviation read out, with the host's error for one beyond the float range.
double deviation(const exact::Moments& m) {
  const double d = m.sample_stdev();
  if (std::isinf(d)) throw std::overflow_error("integer division result too large for a float");
  return d;
}

// --- the figures ----------------------------------------------------------------

// Steps shared by the Sharpe and Sortino ratios once mean and deviation are
// known: annualise both, subtract the rate, divide, round to 4 places.
template <class N>
std::optional<N> annualised_ratio(const N& mean, double dev, const N& risk_free_rate, const N& periods) {
  if (dev == 0) return std::nullopt;
  N annual_return = mul(mean, periods);
  N annual_dev = mul(lift<N>(dev), square_root(periods));
  if (less_equal(annual_dev, whole<N>(0))) return std::nullopt;
  return round_to(div(sub(annual_return, risk_free_rate), annual_dev), 4);
}

// The ratio from a float mean (or, for a series of ints, the host's int
// mean) in doubles when the rate and the periods are floats or ints, else by
// the host's operators.
py::object ratio_of(const std::optional<double>& mean, const Host& int_mean, double dev, py::handle rf,
                    py::handle periods) {
  auto r = plain_number(rf), p = plain_number(periods);
  if (mean && r && p) {
    auto v = annualised_ratio<double>(*mean, dev, *r, *p);
    return v ? to_python(*v) : py::none();
  }
  Host m = mean ? lift<Host>(*mean) : int_mean;
  auto v = annualised_ratio<Host>(m, dev, py::reinterpret_borrow<Host>(rf), py::reinterpret_borrow<Host>(periods));
  return v ? to_python(*v) : py::none();
}

py::object sharpe_ratio(py::handle returns, py::handle risk_free_rate, py::handle periods_per_year) {
  Series s(returns);
  const Py_ssize_t n = s.size();
  if (n < 2) return py::none();
  exact::Moments m;
  Feed<exact::Moments> feed(m);
  for (Py_ssize_t i = 0; i < s.size(); ++i) feed.add(s, i);
  std::optional<double> mean;
  Host host_mean;
  if (feed.finish()) {
    host_mean = int_mean(s, s.size());
  } else {
    mean = m.mean();
  }
  return ratio_of(mean, host_mean, deviation(m), risk_free_rate, periods_per_year);
}

py::object sortino_ratio(py::handle returns, py::handle risk_free_rate, py::handle periods_per_year) {
  Series s(returns);
  const Py_ssize_t n = s.size();
  if (n < 2) return py::none();
  // The downside returns: strictly below the rate, compared as the host
  // compares (exactly, also between an int and a float).
  std::optional<double> rf;
  if (PyFloat_Check(risk_free_rate.ptr())) {
    rf = PyFloat_AS_DOUBLE(risk_free_rate.ptr());
  } else if (PyLong_Check(risk_free_rate.ptr())) {
    rf = exact_small_int(risk_free_rate.ptr());
  }
  std::vector<unsigned char> downside;
  downside.reserve(static_cast<std::size_t>(n));
  Py_ssize_t below = 0;
  for (Py_ssize_t i = 0; i < s.size(); ++i) {
    PyObject* o = s[i];
    bool lt;
    std::optional<double> v;
    if (PyFloat_Check(o)) {
      v = PyFloat_AS_DOUBLE(o);
    } else if (PyLong_Check(o)) {
      v = exact_small_int(o);
    }
    if (v && rf) {
      lt = *v < *rf;
    } else {
      lt = compare(s.hold(i), py::reinterpret_borrow<py::object>(risk_free_rate), Py_LT);
    }
    downside.push_back(lt);
    below += lt;
  }
  if (below < 2) return py::none();
  // The mean of all the returns; the deviation of the downside ones around
  // their own mean.
  exact::Mean all;
  exact::Moments down;
  Feed<exact::Mean> all_feed(all);
  Feed<exact::Moments> down_feed(down);
  const Py_ssize_t count = std::min<Py_ssize_t>(s.size(), static_cast<Py_ssize_t>(downside.size()));
  for (Py_ssize_t i = 0; i < count; ++i) {
    all_feed.add(s, i);
    if (downside[static_cast<std::size_t>(i)]) down_feed.add(s, i);
  }
  down_feed.finish();
  std::optional<double> mean;
  Host host_mean;
  if (all_feed.finish()) {
    host_mean = int_mean(s, count);
  } else {
    mean = all.mean();
  }
  return ratio_of(mean, host_mean, deviation(down), risk_free_rate, periods_per_year);
}

template <class N>
N volatility_of(double dev, const N& periods) {
  return round_to(mul(lift<N>(dev), square_root(periods)), 4);
}

py::object volatility(py::handle returns, py::handle periods_per_year) {
  Series s(returns);
  if (s.size() < 2) return py::none();
  exact::Moments m;
  Feed<exact::Moments> feed(m);
  for (Py_ssize_t i = 0; i < s.size(); ++i) feed.add(s, i);
  feed.finish();
  const double dev = deviation(m);
  if (auto p = plain_number(periods_per_year)) return to_python(volatility_of<double>(dev, *p));
  return volatility_of<Host>(dev, py::reinterpret_borrow<Host>(periods_per_year));
}

// The drawdown walk over values of kind N: the running peak (the highest
// value so far, first occurrence), the largest fall from it, the value and
// position where that fall was measured.
template <class N>
struct Drawdown {
  N max_drawdown = lift<N>(0.0);
  N max_drawdown_pct = lift<N>(0.0);
  N peak;
  N trough;
  Py_ssize_t peak_index = 0;
  Py_ssize_t trough_index = 0;
};

template <class N, class Value>
Drawdown<N> walk_drawdown(Py_ssize_t n, Value value) {
  Drawdown<N> d;
  d.peak = value(0);
  d.trough = d.peak;
  const N zero = whole<N>(0);
  const N hundred = whole<N>(100);
  for (Py_ssize_t i = 0; i < n; ++i) {
    N v = value(i);
    if (greater(v, d.peak)) {
      d.peak = v;
      d.peak_index = i;
    }
    N fall = sub(d.peak, v);
    N pct = greater(d.peak, zero) ? mul(div(fall, d.peak), hundred) : lift<N>(0.0);
    if (greater(fall, d.max_drawdown)) {
      d.max_drawdown = fall;
      d.max_drawdown_pct = pct;
      d.trough = v;
      d.trough_index = i;
    }
  }
  return d;
}

py::dict drawdown_record(py::object max_drawdown, py::object pct, py::object peak, py::object trough,
                         Py_ssize_t peak_index, Py_ssize_t trough_index) {
  py::dict r;
  r["max_drawdown"] = std::move(max_drawdown);
  r["max_drawdown_pct"] = std::move(pct);
  r["peak_value"] = std::move(peak);
  r["trough_value"] = std::move(trough);
  r["peak_index"] = py::int_(peak_index);
  r["trough_index"] = py::int_(trough_index);
  return r;
}

py::dict max_drawdown(py::handle portfolio_values) {
  Series s(portfolio_values);
  const Py_ssize_t n = s.size();
  if (n < 2) {
    py::object only = n == 1 ? s.hold(0) : py::object(py::float_(0.0));
    return drawdown_record(py::float_(0.0), py::float_(0.0), only, only, 0, 0);
  }
  bool floats = true;
  for (Py_ssize_t i = 0; i < n && floats; ++i) floats = PyFloat_CheckExact(s[i]);
  if (floats) {
    auto d = walk_drawdown<double>(n, [&](Py_ssize_t i) { return PyFloat_AS_DOUBLE(s[i]); });
    return drawdown_record(py::float_(d.max_drawdown), py::float_(round_to(d.max_drawdown_pct, 2)),
                           py::float_(d.peak), py::float_(d.trough), d.peak_index, d.trough_index);
  }
  // Values of other kinds keep their type (ints give an int fall). The list
  // is read live, as the host's loop reads it.
  auto d = walk_drawdown<Host>(n, [&](Py_ssize_t i) {
    if (i >= s.size()) qn::raise_index_error("list index out of range");
    return s.hold(i);
  });
  return drawdown_record(d.max_drawdown, round_to(d.max_drawdown_pct, 2), d.peak, d.trough, d.peak_index,
                         d.trough_index);
}

py::list period_returns(py::handle portfolio_values) {
  Series s(portfolio_values);
  py::list out;
  for (Py_ssize_t i = 1; i < s.size(); ++i) {
    PyObject* prev = s[i - 1];
    PyObject* cur = s[i];
    if (PyFloat_CheckExact(prev) && PyFloat_CheckExact(cur)) {
      const double p = PyFloat_AS_DOUBLE(prev);
      if (p > 0) {
        PyObject* r = PyFloat_FromDouble((PyFloat_AS_DOUBLE(cur) - p) / p);
        if (!r || PyList_Append(out.ptr(), r) != 0) {
          Py_XDECREF(r);
          throw py::error_already_set();
        }
        Py_DECREF(r);
      }
      continue;
    }
    Host p = s.hold(i - 1), c = s.hold(i);
    if (greater(p, whole<Host>(0))) out.append(div(sub(c, p), p));
  }
  return out;
}

template <class N>
std::optional<N> cagr_of(const N& initial, const N& final_value, const N& days) {
  const N zero = whole<N>(0);
  if (less_equal(initial, zero) || less_equal(final_value, zero) || less_equal(days, zero)) return std::nullopt;
  N growth = power(div(final_value, initial), div(lift<N>(365.0), days));
  return round_to(mul(sub(growth, whole<N>(1)), whole<N>(100)), 2);
}

py::object cagr(py::handle initial_value, py::handle final_value, py::handle days) {
  // Floats (and ints a float holds exactly, so that int / int and the
  // comparisons give what the host's ints give) in doubles; the rest by the
  // host's operators.
  auto plain = [](py::handle o) -> std::optional<double> {
    if (PyFloat_Check(o.ptr())) return PyFloat_AS_DOUBLE(o.ptr());
    if (PyLong_Check(o.ptr())) return exact_small_int(o.ptr());
    return std::nullopt;
  };
  auto i = plain(initial_value), f = plain(final_value), d = plain(days);
  if (i && f && d) {
    auto r = cagr_of<double>(*i, *f, *d);
    return r ? to_python(*r) : py::none();
  }
  auto r = cagr_of<Host>(py::reinterpret_borrow<Host>(initial_value), py::reinterpret_borrow<Host>(final_value),
                         py::reinterpret_borrow<Host>(days));
  return r ? to_python(*r) : py::none();
}

}  // namespace

}  // namespace qorvex::trader_core::utils::risk

PYBIND11_MODULE(risk, m) {
  namespace py = pybind11;
  namespace u = qorvex::trader_core::utils::risk;
  namespace qn = qorvex::native;
  m.doc() = "Risk and performance metrics of a backtest: Sharpe, Sortino, drawdown, volatility, returns, CAGR.";
  // Called once per backtest result, and per result by the backtest helpers:
  // the fast call entry keeps the call cheap beside the work.
  qn::def_fast(m, "calculate_sharpe_ratio", "(returns, risk_free_rate=0.0, periods_per_year=252)", &u::sharpe_ratio,
               "Annualised Sharpe ratio of period returns, rounded to 4 places; None when it cannot be "
               "computed.\n\n"
               "returns: the period returns as fractions (0.01 for 1 %), oldest first.\n"
               "risk_free_rate: the annual risk-free rate as a fraction, taken from the annualised mean return.\n"
               "periods_per_year: return periods in a year (252 trading days for daily returns).");
  qn::def_fast(m, "calculate_sortino_ratio", "(returns, risk_free_rate=0.0, periods_per_year=252)",
               &u::sortino_ratio,
               "Annualised Sortino ratio (deviation of the returns below the rate), rounded to 4 places; or "
               "None.\n\n"
               "returns: the period returns as fractions, oldest first.\n"
               "risk_free_rate: the annual risk-free rate as a fraction, taken from the annualised mean return.\n"
               "periods_per_year: return periods in a year (252 for daily returns).");
  qn::def_fast(m, "calculate_max_drawdown", "(portfolio_values)", &u::max_drawdown,
               "The largest fall from a running peak, with its percentage, the peak and the trough.\n\n"
               "portfolio_values: the portfolio's values over time, in PKR, oldest first.");
  qn::def_fast(m, "calculate_volatility", "(returns, periods_per_year=252)", &u::volatility,
               "Annualised volatility (sample deviation times the root of the periods), rounded to 4 places; "
               "or None.\n\n"
               "returns: the period returns as fractions, oldest first.\n"
               "periods_per_year: return periods in a year (252 for daily returns).");
  qn::def_fast(m, "calculate_returns", "(portfolio_values)", &u::period_returns,
               "Simple period returns of a value series, as fractions; a step from a value of 0 or less is "
               "left out.\n\n"
               "portfolio_values: the portfolio's values over time, in PKR, oldest first.");
  qn::def_fast(m, "calculate_cagr", "(initial_value, final_value, days)", &u::cagr,
               "Compound annual growth rate in percent over 365-day years, rounded to 2 places; or None.\n\n"
               "initial_value: the value at the start, in PKR.\n"
               "final_value: the value at the end, in PKR.\n"
               "days: calendar days between the two.");
  py::list all;
  for (const char* name : {"calculate_sharpe_ratio", "calculate_sortino_ratio", "calculate_max_drawdown",
                           "calculate_volatility", "calculate_returns", "calculate_cagr"})
    all.append(name);
  m.attr("__all__") = all;
}
