// generate_signals of the nine strategies: parameters and columns in, the
// rule run with the GIL released, the marked copy out.
#include "generate.hpp"

#include <optional>
#include <vector>

#include "indicators.hpp"
#include "qorvex/native/frames.hpp"

namespace qorvex::trader_core::strategies::momentum {
namespace {

namespace frames = native::frames;
namespace bar_tables = native::bar_tables;
using bar_tables::Needs;
using bar_tables::period_com;
using bar_tables::Prepared;
using bar_tables::real_param;
using bar_tables::run_rule;
using bar_tables::span_com;
using bar_tables::window_param;
using frames::Conversion;

// Connects each strategy object to its numeric rule: columns are checked first, then parameters
// and price columns are converted, and run_rule gets a lambda that fills the output buffers.
// Parameters are read from the Python object on each call, so a changed attribute takes effect the
// next time signals are generated. The order of the conversions differs between strategies and
// decides which error a caller sees when several inputs are bad, so it must not be rearranged. The
// lambdas capture locals by reference, and those locals stay alive until run_rule returns.
py::object param(py::handle self, const char* name) { return self.attr(name); }

// Checks the columns in the normaliser's order, raising its errors.
Prepared prepare(py::handle historical_data, Needs needs, const char* close_message) {
  return bar_tables::prepare(historical_data, needs, close_message, kVolume);
}

// Keeps the three converted columns together while a rule runs. view() passes on only their
// strided views, so this object has to outlive the call that uses them. Volume is not carried
// here; obv_signals fetches it separately.
struct Ohlcv {
  frames::Column high, low, close;
  Ohlc view() const { return Ohlc{high.view, low.view, close.view}; }
};

Ohlcv ohlc_values(const Prepared& p, Conversion how) {
  Ohlcv c;
  // Converted in the order high, low, close, so the first column that fails is the one reported.
  c.high = p.values(p.high, how);
  c.low = p.values(p.low, how);
  c.close = p.values(p.close, how);
  return c;
}

}  // namespace

py::object ensure_close(py::handle df, const char* message) { return bar_tables::ensure_close(df, message); }
py::object ensure_ohlc(py::handle df) { return bar_tables::ensure_ohlc(df); }
py::object ensure_close_volume(py::handle df) { return bar_tables::ensure_close_volume(df, kVolume); }

py::object sma_signals(py::handle self, py::handle historical_data) {
  const Prepared p = prepare(historical_data, Needs::close, kCloseOrPrice);
  const Window w = window_param(param(self, "ma_period"));
  const frames::Column close = p.values(p.close, Conversion::window_input);
  // Names and buffers pair up by position: col[0] is "ma". The same holds for the longer lists
  // below, so reordering names means reordering the indices too.
  return run_rule(
      p, {"ma"}, [&](double** col, std::int64_t* signal) { sma_momentum(close.view, w, col[0], signal); },
      "signal_change");
}

py::object dual_sma_signals(py::handle self, py::handle historical_data) {
  const Prepared p = prepare(historical_data, Needs::close, kCloseOrPrice);
  const Window fast = window_param(param(self, "fast_period"));
  // Sits between the two windows on purpose: a bad fast_period is reported before a bad price
  // column, and a bad slow_period after it.
  const frames::Column close = p.values(p.close, Conversion::window_input);
  const Window slow = window_param(param(self, "slow_period"));
  return run_rule(
      p, {"fast_ma", "slow_ma"},
      [&](double** col, std::int64_t* signal) { dual_sma_momentum(close.view, fast, slow, col[0], col[1], signal); },
      "signal_change");
}

py::object rsi_signals(py::handle self, py::handle historical_data) {
  const Prepared p = prepare(historical_data, Needs::close, kCloseForRsi);
  const frames::Column close = p.values(p.close, Conversion::astype);
  // The period becomes a smoothing factor of 1/period, so 14 gives a centre of mass of 13 by
  // pandas' definition. It is not a rolling window, hence no window_param here.
  const double com = period_com(param(self, "period"));
  const double lower = real_param(param(self, "lower_threshold"));
  const double upper = real_param(param(self, "upper_threshold"));
  return run_rule(p, {"rsi"}, [&](double** col, std::int64_t* signal) {
    rsi_momentum(close.view, com, lower, upper, col[0], signal);
  });
}

py::object macd_signals(py::handle self, py::handle historical_data) {
  const Prepared p = prepare(historical_data, Needs::close, kCloseForMacd);
  // By pandas' definition a span s has centre of mass (s - 1) / 2, so spans 12, 26 and 9 give 5.5,
  // 12.5 and 4.
  const double fast = span_com(param(self, "fast_period"));
  const frames::Column close = p.values(p.close, Conversion::window_input);
  const double slow = span_com(param(self, "slow_period"));
  const double sig = span_com(param(self, "signal_period"));
  return run_rule(p, {"ema_fast", "ema_slow", "macd", "macd_signal"}, [&](double** col, std::int64_t* signal) {
    macd_crossover(close.view, fast, slow, sig, MacdColumns{col[0], col[1], col[2], col[3]}, signal);
  });
}

py::object stochastic_signals(py::handle self, py::handle historical_data) {
  const Prepared p = prepare(historical_data, Needs::ohlc, kClose);
  const Window kw = window_param(param(self, "k_period"));
  const Ohlcv bars = ohlc_values(p, Conversion::window_input);
  // The second window is checked only after the bars are converted, because it applies to the %K
  // column computed from them.
  const Window dw = window_param(param(self, "d_period"));
  // Thresholds go through a float conversion, so integer values set on the strategy work as well.
  const double lower = real_param(param(self, "lower_threshold"));
  const double upper = real_param(param(self, "upper_threshold"));
  return run_rule(p, {"stoch_k", "stoch_d"}, [&](double** col, std::int64_t* signal) {
    stochastic(bars.view(), kw, dw, lower, upper, col[0], col[1], signal);
  });
}

namespace {

// Williams %R and CCI: one oscillator column of the bars over `period`, and
// its threshold crossings. `window_first`: the window is checked before the
// price columns are read (a rolling operation comes first in the rule).
template <class Rule>
py::object oscillator(py::handle self, py::handle historical_data, const char* column, bool window_first,
                      Conversion how, Rule rule) {
  const Prepared p = prepare(historical_data, Needs::ohlc, kClose);
  // Optional because the window is filled at one of two points. Exactly one of the two conditions
  // on window_first holds, so it is set by the time the lambda dereferences it.
  std::optional<Window> w;
  if (window_first) w = window_param(param(self, "period"));
  const Ohlcv bars = ohlc_values(p, how);
  if (!window_first) w = window_param(param(self, "period"));
  const double lower = real_param(param(self, "lower_threshold"));
  const double upper = real_param(param(self, "upper_threshold"));
  return run_rule(p, {column},
                  [&](double** col, std::int64_t* signal) { rule(bars.view(), *w, lower, upper, col[0], signal); });
}

}  // namespace

py::object williams_signals(py::handle self, py::handle historical_data) {
  // The window is checked before the bars are converted, so a bad period wins over a bad column.
  return oscillator(self, historical_data, "willr", true, Conversion::window_input, williams_r);
}

py::object cci_signals(py::handle self, py::handle historical_data) {
  // The other way round from Williams %R: the bars are converted first, and only then is the
  // period checked.
  return oscillator(self, historical_data, "cci", false, Conversion::astype, cci);
}

py::object atr_signals(py::handle self, py::handle historical_data) {
  const Prepared p = prepare(historical_data, Needs::ohlc, kClose);
  // Precedes the window check because the rule starts with shifts and differences of the prices;
  // its first rolling step comes later.
  const Ohlcv bars = ohlc_values(p, Conversion::astype);
  const Window w = window_param(param(self, "period"));
  return run_rule(p, {"atr", "atr_upper"},
                  [&](double** col, std::int64_t* signal) { atr_breakout(bars.view(), w, col[0], col[1], signal); });
}

py::object obv_signals(py::handle self, py::handle historical_data) {
  const Prepared p = prepare(historical_data, Needs::close_volume, kClose);
  const frames::Column close = p.values(p.close, Conversion::astype);
  // The literal name can be used because prepare, asked for close_volume, has already raised if
  // the column is absent.
  const frames::Column volume = p.values("volume", Conversion::astype);
  // Checked last: the window is needed only for the mean of the finished running total.
  const Window w = window_param(param(self, "period"));
  return run_rule(p, {"obv", "obv_sma"}, [&](double** col, std::int64_t* signal) {
    obv_momentum(close.view, volume.view, w, col[0], col[1], signal);
  });
}

}  // namespace qorvex::trader_core::strategies::momentum
