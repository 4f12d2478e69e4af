// Stochastic, Williams %R and CCI strategies.
#include <cmath>

#include "indicators.hpp"

namespace qorvex::trader_core::strategies::momentum {
namespace k = native::kernels;

namespace {

inline double zero_to_missing(double v) { return v == 0 ? k::kNaN : v; }

}  // namespace

void stochastic(const Ohlc& bars, Window kw, Window dw, double lower, double upper, double* stoch_k, double* stoch_d,
                std::int64_t* signal) {
  const std::size_t n = bars.close.size;
  // The lowest low goes where %K will stand and the highest high where %D
  // will: each row of %K is made from its own row of both.
  double* lowest = stoch_k;
  double* highest = stoch_d;
  k::rolling_min(bars.low, kw, lowest);
  k::rolling_max(bars.high, kw, highest);
  for (std::size_t t = 0; t < n; ++t) {
    const double low = lowest[t];
    const double range = zero_to_missing(highest[t] - low);
    stoch_k[t] = ((bars.close[t] - low) / range) * 100;
  }
  k::rolling_mean(Strided(stoch_k, n), dw, stoch_d);
  threshold_crossings(stoch_k, n, lower, upper, signal);
}

void williams_r(const Ohlc& bars, Window w, double lower, double upper, double* willr, std::int64_t* signal) {
  const std::size_t n = bars.close.size;
  Scratch lowest(n);
  double* highest = willr;  // each row of %R is made from its own row of the highest high
  k::rolling_max(bars.high, w, highest);
  k::rolling_min(bars.low, w, lowest.get());
  for (std::size_t t = 0; t < n; ++t) {
    const double high = highest[t];
    const double range = zero_to_missing(high - lowest[t]);
    willr[t] = ((high - bars.close[t]) / range) * (-100);
  }
  threshold_crossings(willr, n, lower, upper, signal);
}

void cci(const Ohlc& bars, Window w, double lower, double upper, double* out, std::int64_t* signal) {
  const std::size_t n = bars.close.size;
  Scratch typical(n), mean_tp(n), mean_dev(n);
  for (std::size_t t = 0; t < n; ++t) typical[t] = (bars.high[t] + bars.low[t] + bars.close[t]) / 3;
  const Strided tp(typical.get(), n);
  k::rolling_mean(tp, w, mean_tp.get());
  k::rolling_apply(tp, w, k::mean_abs_deviation, mean_dev.get());
  for (std::size_t t = 0; t < n; ++t) {
    out[t] = (typical[t] - mean_tp[t]) / (0.015 * zero_to_missing(mean_dev[t]));
  }
  threshold_crossings(out, n, lower, upper, signal);
}

}  // namespace qorvex::trader_core::strategies::momentum
