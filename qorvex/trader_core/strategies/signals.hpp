#pragma once
// The per-bar decision of a strategy and its text, shared by the strategy
// modules.
#include <string>
#include <string_view>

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

// The docstring line of a `historical_data` parameter: a bar table with the
// columns `needs` names.
inline std::string bar_table_doc(std::string_view needs) {
  std::string doc = "historical_data: a pandas.DataFrame of bars, oldest first, with ";
  doc.append(needs).append("; prices in PKR.");
  return doc;
}

// The docstring of a strategy's generate_signals: `added` names the columns
// it adds besides 'signal' ("a 'vwap' column"; empty for none), `needs` the
// columns of the bar table it reads.
inline std::string signals_doc(std::string_view added, std::string_view needs) {
  std::string doc = "The bar table with ";
  if (!added.empty()) doc.append(added).append(" and ");
  doc.append("an integer 'signal' column added (1 buy, -1 sell, 0 nothing), as a copy.\n\n");
  return doc + bar_table_doc(needs);
}

}  // namespace qorvex::trader_core::strategies
