// Bollinger band and VWAP reversion rules.
#include "rules.hpp"

#include <cmath>
#include <memory>

namespace qorvex::trader_core::strategies::band_reversal {
namespace k = native::kernels;

// The kernel fills the mean and deviation for the whole column first; the loop then derives bands
// and signal row by row, so every output buffer needs close.size entries.
void bollinger_reversal(Strided close, Window w, double kk, const BandColumns& out, std::int64_t* signal) {
  const std::size_t n = close.size;
  k::rolling_mean_std(close, w, out.ma, out.std, /*ddof=*/1);
  for (std::size_t t = 0; t < n; ++t) {
    const double width = kk * out.std[t];
    const double upper = out.ma[t] + width;
    const double lower = out.ma[t] - width;
    out.upper[t] = upper;
    out.lower[t] = lower;
    const double c = close[t];
    std::int64_t s = 0;
    if (c <= lower) s = 1;
    // Tested second, so it wins when both hold: with a deviation of 0 and a close equal to the
    // mean, the row ends as -1.
    if (c >= upper) s = -1;
    if (std::isnan(out.ma[t])) s = 0;
    signal[t] = s;
  }
}

void vwap_reversion(Strided close, Strided volume, Window w, double threshold, double* vwap, std::int64_t* signal) {
  const std::size_t n = close.size;
  std::unique_ptr<double[]> vol(new double[n == 0 ? 1 : n]), price_vol(new double[n == 0 ? 1 : n]);
  for (std::size_t t = 0; t < n; ++t) {
    const double v = volume[t];
    // A NaN volume is kept, so it reaches the rolling sums as missing instead of counting as 0.
    const double clipped = (std::isnan(v) || v >= 0) ? v : 0.0;
    vol[t] = clipped;
    price_vol[t] = close[t] * clipped;
  }
  std::unique_ptr<double[]> rolling_vol(new double[n == 0 ? 1 : n]);
  k::rolling_sum(Strided(vol.get(), n), w, rolling_vol.get());
  k::rolling_sum(Strided(price_vol.get(), n), w, vwap);
  for (std::size_t t = 0; t < n; ++t) {
    // Until this row is overwritten below, vwap holds the rolling price-volume sum. If both sums
    // are 0 the quotient is NaN and the signal is 0.
    const double avg = vwap[t] / rolling_vol[t];
    vwap[t] = avg;
    const double deviation = ((close[t] - avg) / avg) * 100;
    std::int64_t s = 0;
    if (deviation <= -threshold) s = 1;
    if (deviation >= threshold) s = -1;
    if (std::isnan(avg)) s = 0;
    signal[t] = s;
  }
}

}  // namespace qorvex::trader_core::strategies::band_reversal
