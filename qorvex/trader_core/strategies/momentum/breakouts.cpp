// ATR breakout and on-balance-volume strategies.
#include <cmath>

#include "indicators.hpp"

namespace qorvex::trader_core::strategies::momentum {
namespace k = native::kernels;

// Writes two rules row by row into the caller's buffers. The ATR rule averages true ranges over
// the window and adds the result to the highest previous close; the balance rule keeps a running
// signed volume and passes it, with its rolling mean, to line_crossings. The shift to previous
// closes must come first, since both the ranges and the highest level read it.
void atr_breakout(const Ohlc& bars, Window w, double* atr, double* atr_upper, std::int64_t* signal) {
  const std::size_t n = bars.close.size;
  Scratch prev_close(n), tr(n), highest(n);
  k::shift(bars.close, 1, prev_close.get());
  for (std::size_t t = 0; t < n; ++t) {
    const double high = bars.high[t], low = bars.low[t];
    const double sides[] = {high - low, std::fabs(high - prev_close[t]), std::fabs(low - prev_close[t])};
    tr[t] = k::max_skipna(sides, 3);
  }
  k::rolling_mean(Strided(tr.get(), n), w, atr);
  k::rolling_max(Strided(prev_close.get(), n), w, highest.get());
  for (std::size_t t = 0; t < n; ++t) {
    atr_upper[t] = highest[t] + atr[t];
    // A NaN level compares false and gives 0. The mark is a state, not an event: consecutive
    // closes above the level each get 1, and -1 is never written.
    signal[t] = bars.close[t] > atr_upper[t] ? 1 : 0;
  }
}

void obv_momentum(Strided close, Strided volume, Window w, double* obv, double* obv_sma, std::int64_t* signal) {
  const std::size_t n = close.size;
  // One pass for the direction of the close, the clipped volume and the
  // running total that skips missing products.
  double total = 0.0;
  for (std::size_t t = 0; t < n; ++t) {
    const double d = t == 0 ? k::kNaN : close[t] - close[t - 1];
    const double direction = d > 0 ? 1.0 : (d < 0 ? -1.0 : 0.0);
    const double v = volume[t];
    const double clipped = (std::isnan(v) || v >= 0) ? v : 0.0;  // a negative volume counts as 0
    const double flow = clipped * direction;
    const bool missing = std::isnan(flow);
    const double filled = missing ? 0.0 : flow;
    total = t == 0 ? filled : total + filled;
    // Closes 10, 11, 9 with volumes 100, 50, 30 give 0, 50, 20. A missing row shows NaN, but the
    // total carries on past it.
    obv[t] = missing ? k::kNaN : total;
  }
  k::rolling_mean(Strided(obv, n), w, obv_sma);
  line_crossings(obv, obv_sma, n, signal);
}

}  // namespace qorvex::trader_core::strategies::momentum
