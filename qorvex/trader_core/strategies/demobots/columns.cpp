// The indicator columns, the fourteen conditions and the weighted score.
#include <cmath>

#include "qorvex/native/indicators.hpp"
#include "strategy.hpp"

namespace qorvex::trader_core::strategies::demobots {
namespace k = native::kernels;
namespace ta = native::indicators;

// Exact, case-sensitive search. The index found is also the condition's bit position in a row's
// Bits, and -1 lets the caller skip weights whose name is no condition.
int condition_index(std::string_view name) {
  for (std::size_t i = 0; i < kConditions; ++i) {
    if (kConditionNames[i] == name) return static_cast<int>(i);
  }
  return -1;
}

namespace {

// The conditions of one row as bits, in the order of kConditionNames.
using Bits = std::uint16_t;

// Scratch columns needed only while the conditions are judged; results that the walk reads later
// are written to WalkColumns instead.
struct Indicators {
  explicit Indicators(std::size_t n)
      : sma50(n), stoch(n), macd_line(n), macd_signal(n), bb_upper(n), atr(n), obv(n), vol5(n), vol20(n) {}
  Column sma50, stoch, macd_line, macd_signal, bb_upper, atr, obv, vol5, vol20;
};

// The middle line of the 20-bar bands doubles as sma20, so that average has no call of its own.
void indicators(const Bars& b, Indicators& ind, WalkColumns& w) {
  ta::sma(b.close, 3, w.sma3.get());
  ta::bollinger(b.close, 20, 2.0, ta::BandColumns{w.sma20.get(), ind.bb_upper.get(), nullptr});
  ta::sma(b.close, 50, ind.sma50.get());
  ta::rsi(b.close, 14, w.rsi.get());
  ta::stoch_k(b.high, b.low, b.close, 14, ind.stoch.get());
  ta::macd(b.close, 12, 26, 9, ta::MacdColumns{ind.macd_line.get(), ind.macd_signal.get(), w.macd_hist.get()});
  ta::atr(b.high, b.low, b.close, 14, ind.atr.get());
  ta::obv(b.close, b.volume, ind.obv.get());
  k::rolling_mean(b.volume, k::Window{5, 5}, ind.vol5.get());
  k::rolling_mean(b.volume, k::Window{20, 20}, ind.vol20.get());
}

// Also writes the row's atr_pct, which the walk reads later, so it has to run for every row.
Bits conditions_of_row(const Bars& b, const Indicators& ind, WalkColumns& w, std::size_t t) {
  const double close = b.close[t];
  const double prev_close = t >= 1 ? b.close[t - 1] : k::kNaN;
  // A close of 103 against 100 five bars earlier gives about 3 and meets both return conditions;
  // 101.5 gives about 1.5 and meets just the first.
  const double ret5d = t >= 5 ? 100 * (close / b.close[t - 5] - 1) : k::kNaN;
  const double atr = ind.atr[t];
  w.atr_pct.get()[t] = 100 * atr / close;
  const double ma50 = ind.sma50[t];
  const double price_dev = 100 * (close - ma50) / ma50;
  const double gap_up = (b.open[t] - prev_close) / prev_close;
  const double rsi = w.rsi[t];
  // The entries must stay in the order of kConditionNames, since the index becomes the bit.
  // Comparisons with NaN are false, so a condition with a missing input counts as not met.
  const bool holds[kConditions] = {
      w.sma3[t] > w.sma20[t],
      w.sma20[t] > ma50,
      ret5d > 1.0,
      ret5d > 2.0,
      ind.macd_line[t] > ind.macd_signal[t],
      ind.stoch[t] > 80,
      ind.vol20[t] > 250000,
      b.volume[t] > 1.5 * ind.vol5[t],
      t >= 5 && ind.obv[t] > ind.obv[t - 5],
      atr / close < 0.04,
      price_dev > -20.0 && price_dev < 30.0,
      close > ind.bb_upper[t],
      gap_up > 0.02,
      rsi > 55 && rsi < 70,
  };
  Bits bits = 0;
  for (std::size_t c = 0; c < kConditions; ++c) bits = static_cast<Bits>(bits | (Bits{holds[c]} << c));
  return bits;
}

}  // namespace

void score_bars(const Bars& b, const std::vector<Term>& terms, double total_weight, WalkColumns& w) {
  const std::size_t n = b.size();
  Indicators ind(n);
  indicators(b, ind, w);
  double* score = w.score;
  double* norm = w.score_norm;
  for (std::size_t t = 0; t < n; ++t) {
    const Bits bits = conditions_of_row(b, ind, w, t);
    double s = 0.0;
    // The shift and mask turn the condition's bit into 0.0 or 1.0, so an unmet condition adds
    // nothing for a finite weight.
    for (const Term& term : terms) s = s + static_cast<double>((bits >> term.condition) & 1u) * term.weight;
    score[t] = s;
    // The divisor is the sum of all weights, including those with unknown names that have no term,
    // so such a weight lowers the result.
    const double r = s / total_weight;
    // clip(0.0, 1.0): a missing value stays missing.
    norm[t] = r != r ? r : (r > 1.0 ? 1.0 : (r < 0.0 ? 0.0 : r));
  }
}

void one_bar_change(Strided close, double* out) {
  for (std::size_t t = 0; t < close.size; ++t) out[t] = t == 0 ? k::kNaN : 100 * (close[t] / close[t - 1] - 1);
}

// The later test overrides the earlier one: RSI 50, ATR 2 percent and short above long give 5,
// then 6, and a cap of 5 brings it back to 5. With ATR 3.5 the second test fails and 5 stands. A
// NaN RSI fails both tests and leaves 2.
double dynamic_hold_days(double rsi, double atr_pct, double sma_short, double sma_long, double max_hold_days) {
  double hold = 2;
  if (45 <= rsi && rsi <= 55 && atr_pct < 4.0) hold = sma_short > sma_long ? 5 : 3;
  if (sma_short > sma_long && rsi >= 48 && atr_pct < 3.0) hold = 6;
  return hold < max_hold_days ? hold : max_hold_days;
}

}  // namespace qorvex::trader_core::strategies::demobots
