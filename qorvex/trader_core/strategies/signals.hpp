#pragma once
// The per-bar decision of a strategy and its text, shared by the strategy
// modules.
namespace qorvex::trader_core::strategies {

enum class Decision { hold, buy, sell };

inline const char* decision_text(Decision d) {
  switch (d) {
    case Decision::buy:
      return "BUY";
    case Decision::sell:
      return "SELL";
    default:
      return "HOLD";
  }
}

// A `signal` value: 1 buys, -1 sells, anything else (0, a missing value) holds.
inline Decision decision_of_signal(double v) {
  if (v == 1.0) return Decision::buy;
  if (v == -1.0) return Decision::sell;
  return Decision::hold;
}

}  // namespace qorvex::trader_core::strategies
