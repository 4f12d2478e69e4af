// The fill rules of one bar and the volume cap. They run once per minute row
// and open order, so the common kinds (exact floats and ints) are decided in
// C++; every other value takes the host's own operation.
#include <cmath>

#include "inbar.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/host_arith.hpp"
#include "qorvex/native/host_compare.hpp"
#include "qorvex/native/pynum.hpp"

namespace qorvex::trader_core::backtesting {

namespace qn = qorvex::native;

namespace {

using qn::HostOrder;
using O = HostOrdering;

// pandas.isna, imported on first use and kept for the process.
PyObject* pandas_isna() {
  static PyObject* fn = nullptr;
  if (!fn) {
    py::object f = py::module_::import("pandas").attr("isna");
    fn = f.release().ptr();
  }
  return fn;
}

// `volume is None or pandas.isna(volume)`, the missing-value test of a scalar.
bool is_missing(PyObject* volume) {
  if (volume == Py_None) return true;
  if (PyFloat_CheckExact(volume)) return std::isnan(PyFloat_AS_DOUBLE(volume));
  if (PyLong_CheckExact(volume)) return false;
  py::object answer = qn::steal(PyObject_CallOneArg(pandas_isna(), volume));
  return qn::is_truthy(answer);
}

py::object borrowed(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// max(0, min(remaining, cap)) with the host's comparisons and results.
py::object clamp(py::handle remaining, py::handle cap) {
  py::object least = O::lt(cap, remaining) ? borrowed(cap) : borrowed(remaining);
  py::int_ zero(0);
  return O::gt(least, zero) ? least : py::object(std::move(zero));
}

Fill pick(FillAt at, py::handle open, py::handle level) {
  if (at == FillAt::none) return std::nullopt;
  return at == FillAt::level ? level : open;
}

}  // namespace

Fill limit_buy_fill(py::handle open, py::handle low, py::handle limit) {
  return pick(limit_buy_at<O>(open, low, limit), open, limit);
}

Fill limit_sell_fill(py::handle open, py::handle high, py::handle limit) {
  return pick(limit_sell_at<O>(open, high, limit), open, limit);
}

Fill stop_market_sell_fill(py::handle open, py::handle low, py::handle trigger) {
  return pick(stop_market_sell_at<O>(open, low, trigger), open, trigger);
}

Fill stop_limit_sell_fill(py::handle open, py::handle low, py::handle trigger, py::handle limit) {
  if (O::le(low, trigger) && O::ge(open, limit)) return limit;
  return std::nullopt;
}

Fill stop_limit_buy_fill(py::handle open, py::handle high, py::handle trigger, py::handle limit) {
  if (O::ge(high, trigger) && O::le(open, limit)) return limit;
  return std::nullopt;
}

py::object apply_volume_cap(py::handle remaining, py::handle volume, bool use_caps, py::handle rate) {
  if (!use_caps) return borrowed(remaining);
  PyObject* v = volume.ptr();
  double vol = 0.0;
  long long rem = 0;
  int overflow = 0;
  // The common call: an int quantity, a float or int volume, a float rate.
  if (PyLong_CheckExact(remaining.ptr()) && PyFloat_CheckExact(rate.ptr()) &&
      (v == Py_None || qn::plain_real(v, vol))) {
    rem = PyLong_AsLongLongAndOverflow(remaining.ptr(), &overflow);
    if (overflow == 0) {
      if (v == Py_None) return borrowed(remaining);
      const double rate_value = PyFloat_AS_DOUBLE(rate.ptr());
      if (std::optional<long long> cap = plain_volume_cap(rem, vol, rate_value)) {
        return *cap == rem ? borrowed(remaining) : py::int_(*cap);
      }
      // NaN, infinite or beyond int64: int() raises or gives a larger int.
      py::object cap = qn::steal(PyNumber_Long(py::float_(vol * rate_value).ptr()));
      return clamp(remaining, cap);
    }
  }
  if (is_missing(v)) return borrowed(remaining);
  if (O::le(volume, py::int_(0))) return borrowed(remaining);
  py::object product = qn::host_arith(v, qn::HostOp::mul, rate.ptr());
  py::object cap = qn::steal(PyNumber_Long(product.ptr()));
  return clamp(remaining, cap);
}

}  // namespace qorvex::trader_core::backtesting
