// generate_signals of the nine strategies: parameters and columns in, the
// rule run with the GIL released, the marked copy out.
#include "frame_io.hpp"

#include <optional>
#include <vector>

namespace qorvex::momentum {
namespace {

using frames::Conversion;

py::object param(py::handle self, const char* name) { return self.attr(name); }

struct Ohlcv {
  frames::Column high, low, close;
  Ohlc view() const { return Ohlc{high.view, low.view, close.view}; }
};

// The rows of the output blocks, taken while the GIL is held.
struct Buffers {
  std::vector<double*> col;
  std::int64_t* signal;
};
Buffers buffers(const frames::ColumnBlock& cols, const frames::ColumnBlock& signal) {
  Buffers b;
  for (std::size_t i = 0; i < cols.names.size(); ++i) b.col.push_back(cols.row(i));
  b.signal = signal.int_row(0);
  return b;
}

Ohlcv ohlc_values(const Prices& p, Conversion how) {
  Ohlcv c;
  c.high = p.values(p.high, how);
  c.low = p.values(p.low, how);
  c.close = p.values(p.close, how);
  return c;
}

}  // namespace

py::object sma_signals(py::handle self, py::handle historical_data) {
  const Prices p = prepare(historical_data, Needs::close, kCloseOrPrice);
  const Window w = window_param(param(self, "ma_period"));
  const frames::Column close = p.values(p.close, Conversion::window_input);
  auto cols = frames::float64_block({"ma"}, p.rows);
  auto signal = frames::int64_block({"signal"}, p.rows);
  const Buffers b = buffers(cols, signal);
  {
    py::gil_scoped_release nogil;
    sma_momentum(close.view, w, b.col[0], b.signal);
  }
  return finish(p, {std::move(cols), std::move(signal)}, "signal_change");
}

py::object dual_sma_signals(py::handle self, py::handle historical_data) {
  const Prices p = prepare(historical_data, Needs::close, kCloseOrPrice);
  const Window fast = window_param(param(self, "fast_period"));
  const frames::Column close = p.values(p.close, Conversion::window_input);
  const Window slow = window_param(param(self, "slow_period"));
  auto cols = frames::float64_block({"fast_ma", "slow_ma"}, p.rows);
  auto signal = frames::int64_block({"signal"}, p.rows);
  const Buffers b = buffers(cols, signal);
  {
    py::gil_scoped_release nogil;
    dual_sma_momentum(close.view, fast, slow, b.col[0], b.col[1], b.signal);
  }
  return finish(p, {std::move(cols), std::move(signal)}, "signal_change");
}

py::object rsi_signals(py::handle self, py::handle historical_data) {
  const Prices p = prepare(historical_data, Needs::close, kCloseForRsi);
  const frames::Column close = p.values(p.close, Conversion::astype);
  const double com = period_com(param(self, "period"));
  const double lower = real_param(param(self, "lower_threshold"));
  const double upper = real_param(param(self, "upper_threshold"));
  auto cols = frames::float64_block({"rsi"}, p.rows);
  auto signal = frames::int64_block({"signal"}, p.rows);
  const Buffers b = buffers(cols, signal);
  {
    py::gil_scoped_release nogil;
    rsi_momentum(close.view, com, lower, upper, b.col[0], b.signal);
  }
  return finish(p, {std::move(cols), std::move(signal)});
}

py::object macd_signals(py::handle self, py::handle historical_data) {
  const Prices p = prepare(historical_data, Needs::close, kCloseForMacd);
  const double fast = span_com(param(self, "fast_period"));
  const frames::Column close = p.values(p.close, Conversion::window_input);
  const double slow = span_com(param(self, "slow_period"));
  const double sig = span_com(param(self, "signal_period"));
  auto cols = frames::float64_block({"ema_fast", "ema_slow", "macd", "macd_signal"}, p.rows);
  auto signal = frames::int64_block({"signal"}, p.rows);
  const Buffers b = buffers(cols, signal);
  {
    py::gil_scoped_release nogil;
    macd_crossover(close.view, fast, slow, sig, MacdColumns{b.col[0], b.col[1], b.col[2], b.col[3]},
                   b.signal);
  }
  return finish(p, {std::move(cols), std::move(signal)});
}

py::object stochastic_signals(py::handle self, py::handle historical_data) {
  const Prices p = prepare(historical_data, Needs::ohlc, kClose);
  const Window kw = window_param(param(self, "k_period"));
  const Ohlcv bars = ohlc_values(p, Conversion::window_input);
  const Window dw = window_param(param(self, "d_period"));
  const double lower = real_param(param(self, "lower_threshold"));
  const double upper = real_param(param(self, "upper_threshold"));
  auto cols = frames::float64_block({"stoch_k", "stoch_d"}, p.rows);
  auto signal = frames::int64_block({"signal"}, p.rows);
  const Buffers b = buffers(cols, signal);
  {
    py::gil_scoped_release nogil;
    stochastic(bars.view(), kw, dw, lower, upper, b.col[0], b.col[1], b.signal);
  }
  return finish(p, {std::move(cols), std::move(signal)});
}

namespace {

// Williams %R and CCI: one oscillator column of the bars over `period`, and
// its threshold crossings. `window_first`: the window is checked before the
// price columns are read (a rolling operation comes first in the rule).
template <class Rule>
py::object oscillator(py::handle self, py::handle historical_data, const char* column, bool window_first,
                      Conversion how, Rule rule) {
  const Prices p = prepare(historical_data, Needs::ohlc, kClose);
  std::optional<Window> w;
  if (window_first) w = window_param(param(self, "period"));
  const Ohlcv bars = ohlc_values(p, how);
  if (!window_first) w = window_param(param(self, "period"));
  const double lower = real_param(param(self, "lower_threshold"));
  const double upper = real_param(param(self, "upper_threshold"));
  auto cols = frames::float64_block({column}, p.rows);
  auto signal = frames::int64_block({"signal"}, p.rows);
  const Buffers b = buffers(cols, signal);
  {
    py::gil_scoped_release nogil;
    rule(bars.view(), *w, lower, upper, b.col[0], b.signal);
  }
  return finish(p, {std::move(cols), std::move(signal)});
}

}  // namespace

py::object williams_signals(py::handle self, py::handle historical_data) {
  return oscillator(self, historical_data, "willr", true, Conversion::window_input, williams_r);
}

py::object cci_signals(py::handle self, py::handle historical_data) {
  return oscillator(self, historical_data, "cci", false, Conversion::astype, cci);
}

py::object atr_signals(py::handle self, py::handle historical_data) {
  const Prices p = prepare(historical_data, Needs::ohlc, kClose);
  const Ohlcv bars = ohlc_values(p, Conversion::astype);
  const Window w = window_param(param(self, "period"));
  auto cols = frames::float64_block({"atr", "atr_upper"}, p.rows);
  auto signal = frames::int64_block({"signal"}, p.rows);
  const Buffers b = buffers(cols, signal);
  {
    py::gil_scoped_release nogil;
    atr_breakout(bars.view(), w, b.col[0], b.col[1], b.signal);
  }
  return finish(p, {std::move(cols), std::move(signal)});
}

py::object obv_signals(py::handle self, py::handle historical_data) {
  const Prices p = prepare(historical_data, Needs::close_volume, kClose);
  const frames::Column close = p.values(p.close, Conversion::astype);
  const frames::Column volume = p.values("volume", Conversion::astype);
  const Window w = window_param(param(self, "period"));
  auto cols = frames::float64_block({"obv", "obv_sma"}, p.rows);
  auto signal = frames::int64_block({"signal"}, p.rows);
  const Buffers b = buffers(cols, signal);
  {
    py::gil_scoped_release nogil;
    obv_momentum(close.view, volume.view, w, b.col[0], b.col[1], b.signal);
  }
  return finish(p, {std::move(cols), std::move(signal)});
}

}  // namespace qorvex::momentum
