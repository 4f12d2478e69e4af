#pragma once
// The two mean-reversion rules as plain C++ over strided double columns. Each
// fills the caller's buffers (one value per row) and touches no Python
// object, so the caller runs it with the GIL released. The arithmetic is that
// of pandas' column operations, step for step in the order pandas applies
// them in the plain version of each rule (bench/peers/band_reversal.py).
#include <cstdint>

#include "qorvex/native/kernels.hpp"

namespace qorvex::trader_core::strategies::band_reversal {

using native::kernels::Strided;
using native::kernels::Window;

struct BandColumns {
  double* ma;
  double* std;
  double* upper;
  double* lower;
};

// Trailing mean and sample deviation of the close, bands at k deviations;
// 1 where the close is at or below the lower band, then -1 where it is at or
// above the upper band, 0 where the mean is missing.
void bollinger_reversal(Strided close, Window w, double k, const BandColumns& out, std::int64_t* signal);

// Volume-weighted average of the last w bars (negative volume counts as 0);
// 1 where the close is at least `threshold` percent below it, then -1 where it
// is at least `threshold` percent above it, 0 where the average is missing.
void vwap_reversion(Strided close, Strided volume, Window w, double threshold, double* vwap, std::int64_t* signal);

}  // namespace qorvex::trader_core::strategies::band_reversal
