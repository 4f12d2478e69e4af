// Column rules shared by the strategies: state changes and crossings.
#include "indicators.hpp"

namespace qorvex::trader_core::strategies::momentum {

void state_changes(std::int64_t* signal, std::size_t n) {
  // The difference of the state with row 0 taken as 0; a zero difference clears the row.
  std::int64_t before = 0;
  for (std::size_t t = 0; t < n; ++t) {
    const std::int64_t state = signal[t];
    if (t == 0 || state == before) signal[t] = 0;
    before = state;
  }
}

void threshold_crossings(const double* value, std::size_t n, double lower, double upper, std::int64_t* signal) {
  for (std::size_t t = 0; t < n; ++t) {
    signal[t] = 0;
    if (t == 0) continue;  // no previous value: every comparison is false
    const double prev = value[t - 1], v = value[t];
    if (prev <= lower && v > lower) signal[t] = 1;
    if (prev >= upper && v < upper) signal[t] = -1;
  }
}

void line_crossings(const double* line, const double* other, std::size_t n, std::int64_t* signal) {
  for (std::size_t t = 0; t < n; ++t) {
    signal[t] = 0;
    if (t == 0) continue;
    const double lp = line[t - 1], op = other[t - 1];
    if (lp <= op && line[t] > other[t]) signal[t] = 1;
    if (lp >= op && line[t] < other[t]) signal[t] = -1;
  }
}

}  // namespace qorvex::trader_core::strategies::momentum
