// qorvex.trader_core.strategies.band_reversal: the Bollinger band and VWAP
// mean-reversion strategies as parameter records (dataclasses) on BaseStrategy.
#include <pybind11/pybind11.h>

#include "../signals.hpp"
#include "qorvex/native/bar_tables.hpp"
#include "qorvex/native/classes.hpp"
#include "qorvex/native/errors.hpp"
#include "rules.hpp"

namespace py = pybind11;
namespace nv = qorvex::native;
namespace bt = qorvex::native::bar_tables;
namespace frames = qorvex::native::frames;
namespace br = qorvex::trader_core::strategies::band_reversal;
namespace st = qorvex::trader_core::strategies;

namespace {

using frames::Conversion;

// Shared by generate_signals and _ensure_close of the Bollinger class, so both report a missing
// column in the same words.
constexpr const char* kCloseOrPrice = "DataFrame must have 'close' or 'price' column";
constexpr const char* kCloseAndVolume = "DataFrame must include 'close' and 'volume'";

// --- generate_signals ----------------------------------------------------------------

py::object bollinger_signals(py::handle self, py::handle historical_data) {
  // The frame is prepared before any parameter is read, so a missing column is reported ahead of a
  // bad period or std_dev.
  const bt::Prepared p = bt::prepare(historical_data, bt::Needs::close, kCloseOrPrice, nullptr);
  const br::Window w = bt::window_param(self.attr("period"));
  const frames::Column close = p.values(p.close, Conversion::window_input);
  const double k = bt::real_param(self.attr("std_dev"));
  // The names set the order of the output columns: col[0] is 'ma', col[1] 'std', col[2] 'upper'
  // and col[3] 'lower'. Reordering the list without the BandColumns initialiser would store values
  // under the wrong names.
  return bt::run_rule(p, {"ma", "std", "upper", "lower"}, [&](double** col, std::int64_t* signal) {
    br::bollinger_reversal(close.view, w, k, br::BandColumns{col[0], col[1], col[2], col[3]}, signal);
  });
}

py::object vwap_signals(py::handle self, py::handle historical_data) {
  bt::require_frame(historical_data);
  // Both columns must be present. There is no fallback to 'price' here, unlike in the Bollinger
  // strategy.
  if (!frames::has_column(historical_data, "close") || !frames::has_column(historical_data, "volume")) {
    nv::raise_value_error(kCloseAndVolume);
  }
  // Filled in by hand instead of through prepare(), as this rule works on two input columns. The
  // table is the caller's own frame, and the row count comes from its index.
  bt::Prepared p;
  p.table = py::reinterpret_borrow<py::object>(historical_data);
  p.rows = py::len(historical_data.attr("index"));
  const frames::Column close = p.values("close", Conversion::astype);
  const frames::Column volume = p.values("volume", Conversion::astype);
  // The window is read through a different helper than the Bollinger period, so the two parameters
  // need not follow the same rules.
  const br::Window w = bt::full_window_param(self.attr("lookback"));
  const double threshold = bt::real_param(self.attr("threshold_pct"));
  // One output column is requested, so col[0] is the only valid entry.
  return bt::run_rule(p, {"vwap"}, [&](double** col, std::int64_t* signal) {
    br::vwap_reversion(close.view, volume.view, w, threshold, col[0], signal);
  });
}

// --- the records -----------------------------------------------------------------------

// min_history_bars = max(<field> + 2, 2), in the field's own type.
void set_min_history(py::handle self, const char* field) {
  // Python's own max and addition keep the field's type: 20 gives 22 and 20.0 gives 22.0, while -5
  // gives the minimum of 2. At 0.0 the two arguments tie and max returns the first, 2.0.
  py::object builtins_max = py::module_::import("builtins").attr("max");
  py::setattr(self, "min_history_bars", builtins_max(py::object(self.attr(field)) + py::int_(2), py::int_(2)));
}

py::object bollinger_class(py::module_& m, py::handle base) {
  nv::DataclassBuilder b(m, "BollingerBandReversalStrategy");
  b.base(base).doc("Mean reversion on Bollinger bands: buys at or below the lower band, sells at or above the upper.");
  // The defaults are what a strategy built without arguments uses. A period of 20 leads to a
  // min_history_bars of 22.
  b.field("period", "int", 20).field("std_dev", "float", 2.0).field("symbol", "Optional[str]", py::none());
  b.attr("_precompute_signals_ok", true);
  // Runs after the constructor has set the fields, which set_min_history needs. Assigning a new
  // period to an existing object does not recompute min_history_bars.
  b.post_init([](py::handle self) { set_min_history(self, "period"); });
  b.staticmethod("_ensure_close", "(df)", [](py::handle df) { return bt::ensure_close(df, kCloseOrPrice); });
  b.method("generate_signals", "(self, historical_data)", bollinger_signals,
           st::signals_doc("the 'ma', 'std', 'upper' and 'lower' columns", "a 'close' column (or 'price')"));
  return b.build();
}

py::object vwap_class(py::module_& m, py::handle base) {
  nv::DataclassBuilder b(m, "VWAPReversionStrategy");
  b.base(base).doc(
      "Mean reversion on a trailing VWAP: buys a close at least threshold_pct percent below it, sells one at least "
      "as far above it.");
  // With the default lookback of 30, min_history_bars becomes 32.
  b.field("lookback", "int", 30).field("threshold_pct", "float", 0.8).field("symbol", "Optional[str]", py::none());
  b.attr("_precompute_signals_ok", true);
  // Same derivation as for the Bollinger class, but from lookback. The field is passed by name, so
  // renaming it means changing this string as well.
  b.post_init([](py::handle self) { set_min_history(self, "lookback"); });
  b.method("generate_signals", "(self, historical_data)", vwap_signals,
           st::signals_doc("a 'vwap' column", "'close' and 'volume' (shares traded in the bar) columns"));
  return b.build();
}

}  // namespace

PYBIND11_MODULE(band_reversal, m) {
  m.doc() = "Band-reversal strategies: Bollinger band reversal and VWAP reversion.";
  // Imported while this module loads, because both classes need their base to be built. If that
  // import fails, so does this one.
  py::object base = py::module_::import("qorvex.trader_core.strategies.base").attr("BaseStrategy");
  m.attr("BollingerBandReversalStrategy") = bollinger_class(m, base);
  m.attr("VWAPReversionStrategy") = vwap_class(m, base);
  py::list all;
  all.append("BollingerBandReversalStrategy");
  all.append("VWAPReversionStrategy");
  m.attr("__all__") = all;
}
