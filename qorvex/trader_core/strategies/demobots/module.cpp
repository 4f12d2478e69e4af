// qorvex.trader_core.strategies.demobots: the demo score strategy on
// BaseStrategy, its three presets and the module flag TA_AVAILABLE.
#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>
#include <string>

#include "../signals.hpp"
#include "generate.hpp"
#include "qorvex/native/classes.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/pynum.hpp"
#include "strategy.hpp"

namespace py = pybind11;
namespace nv = qorvex::native;
namespace demo = qorvex::trader_core::strategies::demobots;

namespace {


// The indicator set is the one linked into libqorvex_native; the flag is
// read at each construction, so replacing it on the module takes effect.
constexpr const char* kLibrary = "libqorvex_native";
constexpr const char* kInstall = "make install";

// Bound in the module initialiser once TA_AVAILABLE exists on the module; init_strategy reads the
// flag through it, so it must be set before an instance is made.
nv::PatchPoint ta_available;

// Builds a new dict on each call, so an instance can change its weights without affecting others.
// Insertion follows kConditionNames, which also fixes the order in which the score terms are
// added.
py::dict default_weights() {
  py::dict w;
  for (std::size_t i = 0; i < demo::kConditions; ++i) {
    w[py::str(std::string(demo::kConditionNames[i]))] = py::float_(demo::kDefaultWeights[i]);
  }
  return w;
}

// Sets the attributes that generate_signals later reads back by name. The flag is checked first,
// so a refused construction sets none of them. The base constructor is not called, as BaseStrategy
// makes its order list on first use.
void init_strategy(py::handle self, py::handle symbol, py::handle min_score_norm, py::handle max_hold_days) {
  if (!nv::is_truthy(ta_available.get())) {
    nv::raise_error(PyExc_ImportError, std::string(kLibrary) + " library is required. Install via: " + kInstall);
  }
  py::setattr(self, "symbol", symbol);
  py::setattr(self, "min_score_norm", py::float_(py::reinterpret_borrow<py::object>(min_score_norm)));
  // Converts as Python's int() does, so 5.9 becomes 5.
  py::setattr(self, "max_hold_days", py::int_(py::reinterpret_borrow<py::object>(max_hold_days)));
  py::setattr(self, "min_history_bars", py::int_(60));
  py::setattr(self, "weights", default_weights());
  // Both limits are in percent, the unit of the walk's gain_pct: 7.0 leaves at a gain or loss of 7
  // percent during the hold period, and 4.0 is the loss that ends a position after it.
  py::setattr(self, "EARLY_EXIT_PCT", py::float_(7.0));
  py::setattr(self, "STOP_LOSS", py::float_(4.0));
}

// _dynamic_hold_days for Python callers: the hold as an int, or max_hold_days
// itself when the cap applies.
py::object hold_days_of(py::handle rsi, py::handle atr_pct, py::handle sma_short, py::handle sma_long,
                        py::handle max_hold_days) {
  // An infinite cap yields the uncapped hold of 2, 3, 5 or 6, so the cast to long is exact and the
  // real cap can be applied below by Python comparison.
  const double hold = demo::dynamic_hold_days(nv::to_float(rsi), nv::to_float(atr_pct), nv::to_float(sma_short),
                                              nv::to_float(sma_long), std::numeric_limits<double>::infinity());
  py::int_ h(static_cast<long>(hold));
  // With hold 6 and cap 5 the test is false and the caller's own cap object is returned, type
  // unchanged. A negative result means the comparison raised, and that exception is passed on.
  const int below = PyObject_RichCompareBool(h.ptr(), max_hold_days.ptr(), Py_LT);
  if (below < 0) throw py::error_already_set();
  return below ? py::object(h) : py::reinterpret_borrow<py::object>(max_hold_days);
}

// pandas.isna of one entry of a returns sequence: None, NaN and the other
// missing markers the host's data-frame library knows.
bool is_missing(py::handle v) {
  if (v.is_none()) return true;
  if (PyFloat_Check(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
  // None, floats and ints are settled before pandas is needed; other types go on to pandas.isna.
  if (PyLong_Check(v.ptr())) return false;
  static PyObject* isna = nullptr;
  // The released reference is kept for the life of the process, so the lookup happens on first
  // need only.
  if (isna == nullptr) isna = py::object(py::module_::import("pandas").attr("isna")).release().ptr();
  py::object r = py::reinterpret_borrow<py::object>(isna)(v);
  if (PyBool_Check(r.ptr())) return r.ptr() == Py_True;
  // A NumPy boolean is not a Python bool; it is recognised by a dtype and an empty shape. An array
  // result, as for a list entry, falls through and counts as not missing.
  if (py::hasattr(r, "dtype") && py::len(r.attr("shape")) == 0) return nv::is_truthy(r);
  return false;
}

// Each call scales the current weights, so repeated calls compound. With no usable return it
// leaves them unchanged, which also avoids dividing by zero.
void adapt_weights(py::handle self, py::handle returns) {
  py::list values(py::reinterpret_borrow<py::object>(returns));
  const std::size_t n = py::len(values);
  if (n == 0) return;
  py::list recent;
  // The window is cut before missing entries are dropped: of seven returns, indices 2 to 6 are
  // looked at, and one missing among them leaves a mean of four.
  for (std::size_t i = n > 5 ? n - 5 : 0; i < n; ++i) {
    if (!is_missing(values[i])) recent.append(values[i]);
  }
  if (py::len(recent) == 0) return;
  py::object avg_return = py::module_::import("builtins").attr("sum")(recent) / py::int_(py::len(recent));
  // With learning_rate 0.1 and a mean of 2 the factor is 1.2, so a weight of 0.5 becomes 0.6. A
  // mean of -10 gives 0, and the floor of 0.1 applies.
  py::object adjustment = py::int_(1) + py::object(self.attr("learning_rate")) * avg_return;
  py::object weights = self.attr("weights");
  py::float_ floor(0.1);
  // Walks a snapshot of the keys, because the loop body writes to the same mapping.
  for (py::handle key : py::list(weights.attr("keys")())) {
    py::object product = py::object(weights[key]) * adjustment;
    const int above = PyObject_RichCompareBool(product.ptr(), floor.ptr(), Py_GT);
    if (above < 0) throw py::error_already_set();
    weights[key] = above ? product : py::object(floor);
  }
}

py::object strategy_class(py::module_& m, py::handle base) {
  // Identity matters here: generate_signals compares the instance's _dynamic_hold_days with this
  // very object to choose the C++ path. The staticmethod wrapper makes attribute lookup return the
  // function itself, not a bound method. The object is never deleted, so the method below can use
  // it at any time.
  static py::object* own_hold = new py::object(nv::function(
      "DemoBotsMomentumStrategy._dynamic_hold_days", "(rsi, atr_pct, sma_short, sma_long, max_hold_days)",
      hold_days_of, "The hold period of an entry, in bars: 2, 3, 5 or 6, at most max_hold_days.",
      nv::module_name(m)));
  return nv::ClassBuilder(m, "DemoBotsMomentumStrategy")
      .base(base)
      .doc("Demo score strategy: a weighted checklist of fourteen technical conditions, normalised to 0..1;\n"
           "enters where the score reaches min_score_norm and leaves by an early-exit band during a dynamic\n"
           "hold period, and after it by a profit target, a stop loss, a score drop or an indicator reversal.")
      .init("(self, symbol=None, min_score_norm=0.45, max_hold_days=5)", init_strategy)
      .attr("_dynamic_hold_days", py::module_::import("builtins").attr("staticmethod")(*own_hold))
      .method("generate_signals", "(self, historical_data)",
              [](py::handle self, py::handle historical_data) {
                return demo::generate_signals(self, historical_data, *own_hold);
              },
              qorvex::trader_core::strategies::signals_doc(
                  "the score, its indicator columns",
                  "'open', 'high', 'low', 'close' and 'volume' (shares) columns, one row per day"))
      .build();
}

// A preset: the parent constructor with its own threshold and cap, then
// `after` with the instance and the preset's own parameters (those after
// `symbol`).
template <class... Extra>
nv::ClassBuilder preset(py::module_& m, py::handle parent, const char* name, const char* doc, const char* params,
                        double min_score_norm, long max_hold_days, void (*after)(py::handle self, Extra... extra)) {
  // Fetched once, when the preset class is built, and captured by the constructor; replacing the
  // parent's __init__ later does not change the preset.
  py::object parent_init = parent.attr("__init__");
  nv::ClassBuilder b(m, name);
  b.base(parent).doc(doc).init(
      params, [parent_init, min_score_norm, max_hold_days, after](py::handle self, py::handle symbol, Extra... extra) {
        // Must run before `after`, which may edit the weights dict and limits that the parent
        // constructor creates.
        parent_init(self, py::arg("symbol") = symbol, py::arg("min_score_norm") = min_score_norm,
                    py::arg("max_hold_days") = max_hold_days);
        after(self, extra...);
      });
  return b;
}

}  // namespace

PYBIND11_MODULE(demobots, m) {
  m.doc() = "Demo score strategies: DemoBotsMomentumStrategy and its presets.";
  m.attr("TA_AVAILABLE") = true;
  ta_available = nv::PatchPoint(m, "TA_AVAILABLE");
  py::object base = py::module_::import("qorvex.trader_core.strategies.base").attr("BaseStrategy");
  py::object strategy = strategy_class(m, base);
  m.attr("DemoBotsMomentumStrategy") = strategy;
  // This preset differs by its two numbers alone, so its `after` is empty. The unary plus turns
  // the lambda into a function pointer, from which the template deduces the extra parameters.
  m.attr("BuyingOnUpStrategy") =
      preset(m, strategy, "BuyingOnUpStrategy", "Demo preset: a higher entry score and a longer hold.",
             "(self, symbol=None)", 0.55, 7, +[](py::handle) {})
          .build();
  m.attr("BuyingOnDownStrategy") = preset(
      m, strategy, "BuyingOnDownStrategy",
      "Demo preset for buying dips: a lower entry score, reweighted conditions and a narrower early-exit band.",
      "(self, symbol=None)", 0.35, 4, +[](py::handle self) {
        py::object weights = self.attr("weights");
        // Edits the instance's own dict. The default weights sum to 8.6 and these changes make it
        // 8.3; as the score is divided by the current sum, the 0.35 threshold needs a raw score of
        // about 2.9.
        weights["Gap_Up"] = 0.2;
        weights["C_Ret5d_positive"] = 0.4;
        weights["C_Price_in_range"] = 0.6;
        py::setattr(self, "EARLY_EXIT_PCT", py::float_(5.0));
        py::setattr(self, "STOP_LOSS", py::float_(5.5));
      }).build();
  // learning_rate is stored as given and read by adapt_weights. Generating signals does not adapt
  // the weights; the caller has to call adapt_weights, and the next generate_signals reads the new
  // values.
  m.attr("MLLayerMomentumStrategy") =
      preset(m, strategy, "MLLayerMomentumStrategy", "Demo preset whose weights adapt to recent returns.",
             "(self, symbol=None, learning_rate=0.1)", 0.5, 6,
             +[](py::handle self, py::handle learning_rate) { py::setattr(self, "learning_rate", learning_rate); })
          .method("adapt_weights", "(self, returns)", adapt_weights,
                  "Scales every weight by 1 + learning_rate * (mean of the last five non-missing returns), "
                  "at least 0.1.")
          .build();
  py::list all;
  for (const char* name : {"DemoBotsMomentumStrategy", "BuyingOnUpStrategy", "BuyingOnDownStrategy",
                           "MLLayerMomentumStrategy", "TA_AVAILABLE"}) {
    all.append(name);
  }
  m.attr("__all__") = all;
}
