// qorvex.utils.currency: rounding of PKR amounts to whole paisa. The results
// are numbers; presentation is left to callers.
#include <pybind11/pybind11.h>

#include "qorvex/native/pynum.hpp"
#include "qorvex/native/fastcall.hpp"

namespace py = pybind11;
namespace qn = qorvex::native;

namespace {

constexpr int kMoneyDecimals = 2;

// round(amount, 2): a float rounded half to even on its exact value, an int
// returned as the int it is; NaN and the infinities unchanged. Anything else
// goes to the host's round(), which raises its TypeError for None or text.
py::object round_money(py::handle amount) {
  PyObject* p = amount.ptr();
  if (PyFloat_CheckExact(p)) return py::float_(qn::round_float(PyFloat_AS_DOUBLE(p), kMoneyDecimals));
  if (PyLong_CheckExact(p)) return py::reinterpret_borrow<py::object>(amount);
  return py::module_::import("builtins").attr("round")(amount, kMoneyDecimals);
}

}  // namespace

PYBIND11_MODULE(currency, m) {
  m.doc() = "PKR currency formatting utilities.";
  // Per-amount helpers: bound through the fast call entry.
  qn::def_fast(m, "format_pkr", "(amount)", &round_money, "The amount rounded to 2 decimals (whole paisa).");
  qn::def_fast(m, "format_balance", "(balance)", &round_money, "A balance rounded as format_pkr rounds it.");
  qn::def_fast(m, "format_price", "(price)", &round_money, "A share price rounded as format_pkr rounds it.");
}
