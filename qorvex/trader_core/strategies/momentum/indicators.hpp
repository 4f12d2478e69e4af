#pragma once
// The indicator columns and signal rules of the momentum strategies, as plain
// C++ over strided double columns. Each function fills the caller's output
// buffers (one value per row) and touches no Python object, so the caller
// runs it with the GIL released. The arithmetic is that of pandas' column
// operations, step for step in the order pandas applies them in the plain
// version of each rule (bench/peers/momentum.py), so every column equals
// pandas' bit for bit.
#include <cstdint>
#include <memory>

#include "qorvex/native/kernels.hpp"

namespace qorvex::trader_core::strategies::momentum {

using native::kernels::Strided;
using native::kernels::Window;

// A working column of n values, not initialised.
struct Scratch {
  explicit Scratch(std::size_t n) : data(new double[n == 0 ? 1 : n]) {}
  double* get() const { return data.get(); }
  double& operator[](std::size_t i) const { return data[i]; }
  std::unique_ptr<double[]> data;
};

// --- shared signal rules -------------------------------------------------------

// A per-bar state (1 above, -1 below, 0 neither) turned into events: row t
// keeps its state only where it differs from row t-1; row 0 carries 0.
void state_changes(std::int64_t* signal, std::size_t n);

// Crossings of one series out of its zones: 1 where the previous value is at
// or below `lower` and the value above it, then -1 where the previous value is
// at or above `upper` and the value below it.
void threshold_crossings(const double* value, std::size_t n, double lower, double upper, std::int64_t* signal);

// Crossings of a line over another: 1 where line was at or below other and is
// now above it, then -1 where it was at or above and is now below.
void line_crossings(const double* line, const double* other, std::size_t n, std::int64_t* signal);

// --- the strategies ------------------------------------------------------------

void sma_momentum(Strided close, Window w, double* ma, std::int64_t* signal);

void dual_sma_momentum(Strided close, Window fast, Window slow, double* fast_ma, double* slow_ma,
                       std::int64_t* signal);

// `com` is the centre of mass of the averages (from alpha = 1 / period).
void rsi_momentum(Strided close, double com, double lower, double upper, double* rsi, std::int64_t* signal);

struct MacdColumns {
  double* ema_fast;
  double* ema_slow;
  double* macd;
  double* macd_signal;
};
void macd_crossover(Strided close, double com_fast, double com_slow, double com_signal, const MacdColumns& out,
                    std::int64_t* signal);

struct Ohlc {
  Strided high, low, close;
};

void stochastic(const Ohlc& bars, Window k, Window d, double lower, double upper, double* stoch_k, double* stoch_d,
                std::int64_t* signal);

void williams_r(const Ohlc& bars, Window w, double lower, double upper, double* willr, std::int64_t* signal);

void cci(const Ohlc& bars, Window w, double lower, double upper, double* cci, std::int64_t* signal);

void atr_breakout(const Ohlc& bars, Window w, double* atr, double* atr_upper, std::int64_t* signal);

void obv_momentum(Strided close, Strided volume, Window w, double* obv, double* obv_sma, std::int64_t* signal);

}  // namespace qorvex::trader_core::strategies::momentum
