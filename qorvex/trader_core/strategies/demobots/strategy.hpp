#pragma once
// The demo score strategy as plain C++: its indicator columns, the fourteen
// conditions and their weighted score, and the walk of the bars with a
// position state. Nothing here touches Python unless the hold period comes
// from a Python override (see walk()).
#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "qorvex/native/kernels.hpp"

namespace qorvex::trader_core::strategies::demobots {

using native::kernels::Strided;

// The conditions in their fixed order (the columns of the condition table).
inline constexpr std::size_t kConditions = 14;
inline constexpr std::array<std::string_view, kConditions> kConditionNames = {
    "C_SMA3_gt_SMA20",   "C_SMA20_gt_SMA50",  "C_Ret5d_positive",        "C_5d_Positive_Momentum",
    "MACD_Bullish",      "StochRSI_Bull",     "C_Volume_gt_250k",        "C_Positive_Volume_Spike",
    "OBV_Positive",      "C_ATR_not_too_high", "C_Price_in_range",       "BB_Breakout",
    "Gap_Up",            "C_RSI_Bullish",
};
inline constexpr std::array<double, kConditions> kDefaultWeights = {1.0, 0.9, 0.7, 0.8, 0.8, 0.6, 0.5,
                                                                    0.7, 0.5, 0.4, 0.4, 0.1, 0.4, 0.8};

// Index of a condition name, or -1.
int condition_index(std::string_view name);

struct Bars {
  Strided open, high, low, close, volume;
  std::size_t size() const { return close.size; }
};

// A column of n doubles owned here.
struct Column {
  explicit Column(std::size_t n) : data(new double[n == 0 ? 1 : n]) {}
  double* get() const { return data.get(); }
  double operator[](std::size_t i) const { return data[i]; }
  std::unique_ptr<double[]> data;
};

// The columns the walk reads after the score is made; the score columns are
// the caller's (the output's own rows).
struct WalkColumns {
  WalkColumns(std::size_t n, double* score_out, double* score_norm_out)
      : rsi(n), atr_pct(n), sma3(n), sma20(n), macd_hist(n), score(score_out), score_norm(score_norm_out) {}
  Column rsi, atr_pct, sma3, sma20, macd_hist;
  double* score;
  double* score_norm;
};

// One weight of the score: condition × weight is added in this order.
struct Term {
  std::size_t condition;
  double weight;
};

// Indicators, conditions and the score: `score` is the sum over `terms` (in
// order) of condition × weight from 0.0, `score_norm` is score / total_weight
// limited to 0…1 (missing stays missing).
void score_bars(const Bars& bars, const std::vector<Term>& terms, double total_weight, WalkColumns& out);

// 100 × (close / previous close − 1); the first row is missing.
void one_bar_change(Strided close, double* out);

// The hold period of an entry (in bars), from the entry row's RSI, ATR
// percent, short and long averages and the cap.
double dynamic_hold_days(double rsi, double atr_pct, double sma_short, double sma_long, double max_hold_days);

struct WalkParams {
  double min_score_norm;
  double early_exit_pct;
  double stop_loss;
  double max_hold_days;
};

// The position walk: 1 on entry rows, -1 on exit rows, 0 elsewhere.
// `hold_days(rsi, atr_pct, sma3, sma20)` gives the hold period of an entry
// (missing inputs already replaced by 50.0 and 0.0).
template <class HoldDays>
void walk(Strided close, const WalkColumns& c, const WalkParams& p, HoldDays&& hold_days, std::int64_t* signal) {
  const auto filled = [](double v, double missing) { return v != v ? missing : v; };
  bool in_position = false;
  std::size_t entry_idx = 0;
  double entry_price = 0.0;
  double hold = 0.0;
  for (std::size_t i = 0; i < close.size; ++i) {
    signal[i] = 0;
    if (!in_position) {
      if (c.score_norm[i] >= p.min_score_norm) {
        signal[i] = 1;
        entry_idx = i;
        entry_price = close[i];
        hold = hold_days(filled(c.rsi[i], 50.0), filled(c.atr_pct[i], 0.0), filled(c.sma3[i], 0.0),
                         filled(c.sma20[i], 0.0));
        in_position = true;
      }
      continue;
    }
    const double days_held = static_cast<double>(i - entry_idx);
    const double price = close[i];
    if (price <= 0) continue;
    const double gain_pct = (price - entry_price) / entry_price * 100;
    bool leave;
    if (days_held < hold) {
      leave = gain_pct >= p.early_exit_pct || gain_pct <= -p.early_exit_pct;
    } else {
      const double target = 0.025 * entry_price;
      const double hybrid_target = target > 0.35 ? target : 0.35;
      const double rsi = c.rsi[i];
      leave = price >= entry_price + hybrid_target || gain_pct <= -p.stop_loss || c.score_norm[i] < p.min_score_norm ||
              (rsi == rsi && rsi < 50) || c.macd_hist[i] < 0 || close[i] < c.sma20[i];
    }
    if (leave) {
      signal[i] = -1;
      in_position = false;
    }
  }
}

}  // namespace qorvex::trader_core::strategies::demobots
