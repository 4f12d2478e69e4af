#pragma once
// The technical-analysis indicator set: simple moving average, Wilder's RSI,
// stochastic %K, MACD, Bollinger bands, Wilder's average true range and
// on-balance volume, built on the rolling and exponential kernels.
//
// Every indicator is a fixed sequence of the host's column operations, so its
// values equal those operations run by the host's data-frame library bit for
// bit (the pandas form of each is given beside it). Conventions shared by all:
//  - a missing value is NaN; arithmetic with one gives NaN; a trailing window
//    of n rows needs n present values (rows 0 to n-2 are missing, and so is
//    every window that holds a missing value);
//  - exponential averages are the recursive, not bias-adjusted form, with a
//    minimum of n present inputs (weight 2 / (n + 1) for an n-bar EMA, 1 / n
//    for Wilder's smoothing); a missing input repeats the average;
//  - formulas are evaluated left to right as written.
// No function touches Python: call them with the GIL released. Each output
// buffer holds x.size values; a window or period below 1 throws
// kernels::ParameterError.
#include <cstdint>

#include "qorvex/native/export.hpp"
#include "qorvex/native/kernels.hpp"

namespace qorvex::native::indicators {

using kernels::Strided;

// close.rolling(n).mean()
QORVEX_NATIVE_API void sma(Strided close, std::int64_t n, double* out);

// d = close.diff(); gain = d.clip(lower=0); loss = (-d).clip(lower=0)
// average = x.ewm(alpha=1/n, adjust=False, min_periods=n).mean() of each side
// rsi = 100 - 100 / (1 + avg_gain / avg_loss)
// (100 where only the losses average 0; missing where both do.)
QORVEX_NATIVE_API void rsi(Strided close, std::int64_t n, double* out);

// 100 * (close - low.rolling(n).min()) / (high.rolling(n).max() - low.rolling(n).min())
QORVEX_NATIVE_API void stoch_k(Strided high, Strided low, Strided close, std::int64_t n, double* out);

struct MacdColumns {
  double* line;    // ema(close, fast) - ema(close, slow)
  double* signal;  // ema(line, signal)
  double* hist;    // line - signal
};
// ema(x, n) = x.ewm(span=n, adjust=False, min_periods=n).mean()
QORVEX_NATIVE_API void macd(Strided close, std::int64_t fast, std::int64_t slow, std::int64_t signal,
                            const MacdColumns& out);

struct BandColumns {
  double* mid;    // close.rolling(n).mean()
  double* upper;  // mid + k * close.rolling(n).std(ddof=0)
  double* lower;  // mid - k * close.rolling(n).std(ddof=0); may be null
};
// Bollinger bands with the population standard deviation.
QORVEX_NATIVE_API void bollinger(Strided close, std::int64_t n, double k, const BandColumns& out);

// prev = close.shift(1)
// tr = max(high, prev) - min(low, prev), each skipping a missing value
//      (so the first bar's range is high - low)
// atr = tr.ewm(alpha=1/n, adjust=False, min_periods=n).mean()
QORVEX_NATIVE_API void atr(Strided high, Strided low, Strided close, std::int64_t n, double* out);

// direction = sign(close.diff()), 0 where the change is missing (the first bar)
// obv = (volume * direction).cumsum(): a missing product is missing and the
// total carries on past it; an unchanged close adds nothing.
QORVEX_NATIVE_API void obv(Strided close, Strided volume, double* out);

}  // namespace qorvex::native::indicators
