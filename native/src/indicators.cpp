/*
 * Computes technical indicators over price columns, writing one value per row into arrays the
 * caller provides. Window indicators use the rolling kernels, while recursive ones push each row
 * through EwmState in a single pass. The row count comes from close, so other inputs and the
 * outputs must be at least that long. Periods are checked before any output is written.
 */
#include "qorvex/native/indicators.hpp"

#include <cmath>
#include <memory>
#include <string>

namespace qorvex::native::indicators {
namespace k = kernels;

namespace {

// rsi, macd and atr call this only for its check and ignore the window.
k::Window full_window(std::int64_t n, const char* what) {
  if (n < 1) throw k::ParameterError(std::string(what) + " must be 1 or greater");
  return k::Window{n, n};
}

// x.ewm(<com>, adjust=False, min_periods=n)
k::Ewm recursive(double com, std::int64_t n) { return k::Ewm{com, /*adjust=*/false, /*ignore_na=*/false, n}; }

// Smoothing factor 1/n, which in pandas terms is com = n - 1: n = 14 gives 13.
k::Ewm wilder(std::int64_t n) { return recursive(k::ewm_com(std::nullopt, std::nullopt, 1.0 / static_cast<double>(n)), n); }

// Smoothing factor 2/(n + 1): n = 9 gives 0.2, or com = 4.
k::Ewm span(std::int64_t n) { return recursive(k::ewm_com(std::nullopt, static_cast<double>(n), std::nullopt), n); }

// Scratch space, not initialised: a kernel has to fill it before it is read.
struct Buffer {
  explicit Buffer(std::size_t n) : data(new double[n == 0 ? 1 : n]) {}
  double* get() const { return data.get(); }
  std::unique_ptr<double[]> data;
};

}  // namespace

void sma(Strided close, std::int64_t n, double* out) { k::rolling_mean(close, full_window(n, "sma window"), out); }

void rsi(Strided close, std::int64_t n, double* out) {
  full_window(n, "rsi window");
  // One pass: the change, its two sides and their averages (two independent
  // recursions whose chains overlap), then the index.
  k::EwmState gains(wilder(n)), losses(wilder(n));
  for (std::size_t t = 0; t < close.size; ++t) {
    const double d = t == 0 ? k::kNaN : close[t] - close[t - 1];
    // NaN fails every comparison, so it is passed on explicitly and not counted as 0. A change of
    // -2 gives up 0 and down 2.
    const double up = d >= 0 ? d : (std::isnan(d) ? d : 0.0);
    const double down_raw = -d;
    const double down = down_raw >= 0 ? down_raw : (std::isnan(down_raw) ? down_raw : 0.0);
    const double avg_gain = gains.push(up);
    const double avg_loss = losses.push(down);
    // Average gain 3 and loss 1 give 100 - 100/4 = 75. With no losses the ratio is infinite and
    // the result 100; with neither gains nor losses it is NaN.
    out[t] = 100 - 100 / (1 + avg_gain / avg_loss);
  }
}

void stoch_k(Strided high, Strided low, Strided close, std::int64_t n, double* out) {
  const k::Window w = full_window(n, "stochastic window");
  const std::size_t size = close.size;
  Buffer lowest(size), highest(size);
  k::rolling_min(low, w, lowest.get());
  k::rolling_max(high, w, highest.get());
  for (std::size_t t = 0; t < size; ++t) {
    const double lo = lowest.get()[t];
    // Low 10, high 20 and close 15 give 50. A flat window divides zero by zero and gives NaN.
    out[t] = 100 * (close[t] - lo) / (highest.get()[t] - lo);
  }
}

void macd(Strided close, std::int64_t fast, std::int64_t slow, std::int64_t signal, const MacdColumns& out) {
  full_window(fast, "macd fast period");
  full_window(slow, "macd slow period");
  full_window(signal, "macd signal period");
  // The three recursions in one pass, so that their chains overlap.
  k::EwmState f(span(fast)), s(span(slow)), sig(span(signal));
  for (std::size_t t = 0; t < close.size; ++t) {
    const double c = close[t];
    const double line = f.push(c) - s.push(c);
    // The signal line smooths the difference of the two averages, so it has to be pushed after
    // both.
    const double sl = sig.push(line);
    out.line[t] = line;
    out.signal[t] = sl;
    out.hist[t] = line - sl;
  }
}

void bollinger(Strided close, std::int64_t n, double kk, const BandColumns& out) {
  const k::Window w = full_window(n, "bollinger window");
  const std::size_t size = close.size;
  Buffer sd(size);
  // The mean goes straight into out.mid, which the loop reads back, so mid is required while lower
  // may be null.
  k::rolling_mean_std(close, w, out.mid, sd.get(), /*ddof=*/0);
  for (std::size_t t = 0; t < size; ++t) {
    const double width = kk * sd.get()[t];
    out.upper[t] = out.mid[t] + width;
    if (out.lower != nullptr) out.lower[t] = out.mid[t] - width;
  }
}

void atr(Strided high, Strided low, Strided close, std::int64_t n, double* out) {
  full_window(n, "atr window");
  k::EwmState avg(wilder(n));
  for (std::size_t t = 0; t < close.size; ++t) {
    const double prev = t == 0 ? k::kNaN : close[t - 1];
    // Taking the previous close into both extremes gives the true range: high 12, low 10, previous
    // 8 give 12 - 8 = 4. In the first row prev is NaN and skipped, leaving high - low.
    const double hi[] = {high[t], prev};
    const double lo[] = {low[t], prev};
    out[t] = avg.push(k::max_skipna(hi, 2) - k::min_skipna(lo, 2));
  }
}

void obv(Strided close, Strided volume, double* out) {
  for (std::size_t t = 0; t < close.size; ++t) {
    const double d = t == 0 ? k::kNaN : close[t] - close[t - 1];
    // The first row and NaN changes count as 0. Closes 10, 11, 11, 9 with volumes 5, 6, 7, 8 give
    // 0, 6, 0, -8, summed in place to 0, 6, 6, -2.
    const double direction = d > 0 ? 1.0 : (d < 0 ? -1.0 : 0.0);
    out[t] = volume[t] * direction;
  }
  k::cumsum_skipna(Strided(out, close.size), out);
}

}  // namespace qorvex::native::indicators
