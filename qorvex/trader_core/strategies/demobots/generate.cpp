// generate_signals of the demo score strategy: the bar table and the
// instance's attributes in, the score and the walk run with the GIL released
// (unless the hold period is a Python override), the marked copy out.
#include "generate.hpp"

#include <string>

#include "qorvex/native/bar_tables.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/frames.hpp"
#include "strategy.hpp"

namespace qorvex::trader_core::strategies::demobots {
namespace bt = native::bar_tables;
namespace frames = native::frames;
using frames::Conversion;

namespace {

double real(py::handle v) { return bt::real_param(v); }

// The weights map as score terms, and the sum of all its values (Python's
// own sum, so ints and floats add as they do there).
std::vector<Term> terms_of(py::handle weights, double& total_weight) {
  py::object total = py::module_::import("builtins").attr("sum")(weights.attr("values")());
  total_weight = real(total);
  std::vector<Term> terms;
  for (py::handle item : weights.attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    if (!PyUnicode_Check(kv[0].ptr())) continue;
    const int idx = condition_index(kv[0].cast<std::string>());
    if (idx < 0) continue;
    terms.push_back(Term{static_cast<std::size_t>(idx), py::float_(kv[1]).cast<double>()});
  }
  return terms;
}

}  // namespace

py::object generate_signals(py::handle self, py::handle historical_data, py::handle own_hold_days) {
  bt::require_frame(historical_data);
  for (const char* name : {"open", "high", "low", "close", "volume"}) {
    if (!frames::has_column(historical_data, name)) {
      native::raise_value_error(std::string("DataFrame must include '") + name + "' column");
    }
  }
  const frames::Column close = frames::float64_column(historical_data, "close", Conversion::astype);
  const frames::Column high = frames::float64_column(historical_data, "high", Conversion::astype);
  const frames::Column low = frames::float64_column(historical_data, "low", Conversion::astype);
  const frames::Column volume = frames::float64_column(historical_data, "volume", Conversion::astype);
  const frames::Column open = frames::float64_column(historical_data, "open", Conversion::astype);
  const Bars bars{open.view, high.view, low.view, close.view, volume.view};
  const std::size_t n = bars.size();

  double total_weight = 0.0;
  const std::vector<Term> terms = terms_of(self.attr("weights"), total_weight);
  py::object max_hold_days = self.attr("max_hold_days");
  const WalkParams params{real(self.attr("min_score_norm")), real(self.attr("EARLY_EXIT_PCT")),
                          real(self.attr("STOP_LOSS")), real(max_hold_days)};
  py::object hold_days = self.attr("_dynamic_hold_days");
  const bool own = hold_days.is(own_hold_days);

  auto signal = frames::int64_block({"signal"}, n);
  auto scores = frames::float64_block({"score", "score_norm", "gain_pct"}, n);
  std::int64_t* sig = signal.int_row(0);
  WalkColumns cols(n, scores.row(0), scores.row(1));
  double* gain = scores.row(2);
  {
    py::gil_scoped_release nogil;
    score_bars(bars, terms, total_weight, cols);
    one_bar_change(bars.close, gain);
    if (own) {
      walk(bars.close, cols, params,
           [&](double r, double a, double s, double l) { return dynamic_hold_days(r, a, s, l, params.max_hold_days); },
           sig);
    }
  }
  if (!own) {
    // A replaced _dynamic_hold_days is called through the instance, as the
    // Python walk would call it.
    walk(bars.close, cols, params,
         [&](double r, double a, double s, double l) {
           return real(hold_days(py::float_(r), py::float_(a), py::float_(s), py::float_(l), max_hold_days));
         },
         sig);
  }
  bt::Prepared p;
  p.table = py::reinterpret_borrow<py::object>(historical_data);
  p.rows = n;
  return bt::finish(p, {std::move(signal), std::move(scores)});
}

}  // namespace qorvex::trader_core::strategies::demobots
