// Moving-average, RSI and MACD strategies.
#include <cmath>

#include "indicators.hpp"

namespace qorvex::trader_core::strategies::momentum {
namespace k = native::kernels;

namespace {

// close above the mean 1, below -1, 0 where the mean is missing (or equal).
void above_below_state(Strided a, const double* b, const double* gate, std::size_t n, std::int64_t* state) {
  for (std::size_t t = 0; t < n; ++t) {
    std::int64_t s = 0;
    if (a[t] > b[t]) s = 1;
    if (a[t] < b[t]) s = -1;
    if (std::isnan(gate[t])) s = 0;
    state[t] = s;
  }
}

}  // namespace

void sma_momentum(Strided close, Window w, double* ma, std::int64_t* signal) {
  const std::size_t n = close.size;
  k::rolling_mean(close, w, ma);
  above_below_state(close, ma, ma, n, signal);
  state_changes(signal, n);
}

void dual_sma_momentum(Strided close, Window fast, Window slow, double* fast_ma, double* slow_ma,
                       std::int64_t* signal) {
  const std::size_t n = close.size;
  k::rolling_mean(close, fast, fast_ma);
  k::rolling_mean(close, slow, slow_ma);
  above_below_state(Strided(fast_ma, n), slow_ma, slow_ma, n, signal);
  state_changes(signal, n);
}

void rsi_momentum(Strided close, double com, double lower, double upper, double* rsi, std::int64_t* signal) {
  const std::size_t n = close.size;
  // One pass: the difference, its two clipped sides and their averages (two
  // independent recursions that overlap), the ratio and the index.
  const k::Ewm spec{com, /*adjust=*/false, /*ignore_na=*/false, 0};
  k::EwmState gains(spec), losses(spec);
  for (std::size_t t = 0; t < n; ++t) {
    const double d = t == 0 ? k::kNaN : close[t] - close[t - 1];
    const double gain = gains.push(std::isnan(d) ? d : (d >= 0 ? d : 0.0));
    const double loss = -losses.push(std::isnan(d) ? d : (d <= 0 ? d : 0.0));
    const double rs = gain / (loss == 0 ? k::kNaN : loss);
    const double r = 100 - (100 / (1 + rs));
    rsi[t] = std::isnan(r) ? 50.0 : r;
  }
  threshold_crossings(rsi, n, lower, upper, signal);
}

void macd_crossover(Strided close, double com_fast, double com_slow, double com_signal, const MacdColumns& out,
                    std::int64_t* signal) {
  const std::size_t n = close.size;
  // The three recursions in one pass, so that their chains overlap.
  k::EwmState fast(k::Ewm{com_fast, false, false, 0});
  k::EwmState slow(k::Ewm{com_slow, false, false, 0});
  k::EwmState sig(k::Ewm{com_signal, false, false, 0});
  for (std::size_t t = 0; t < n; ++t) {
    const double c = close[t];
    const double f = fast.push(c);
    const double s = slow.push(c);
    const double m = f - s;
    out.ema_fast[t] = f;
    out.ema_slow[t] = s;
    out.macd[t] = m;
    out.macd_signal[t] = sig.push(m);
  }
  line_crossings(out.macd, out.macd_signal, n, signal);
}

}  // namespace qorvex::trader_core::strategies::momentum
