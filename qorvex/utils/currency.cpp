// qorvex.utils.currency: rounding of PKR amounts to whole paisa. The results
// are numbers; presentation is left to callers.
#include <pybind11/pybind11.h>

#include "qorvex/native/pynum.hpp"
#include "qorvex/native/signature.hpp"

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
  const std::string mod = m.attr("__name__").cast<std::string>();
  m.attr("format_pkr") = qn::function("format_pkr", "(amount)", [](const qn::Args& a) { return round_money(a[0]); },
                                      "The amount rounded to 2 decimals (whole paisa).", mod);
  m.attr("format_balance") = qn::function("format_balance", "(balance)",
                                          [](const qn::Args& a) { return round_money(a[0]); },
                                          "A balance rounded as format_pkr rounds it.", mod);
  m.attr("format_price") = qn::function("format_price", "(price)", [](const qn::Args& a) { return round_money(a[0]); },
                                        "A share price rounded as format_pkr rounds it.", mod);
}
