#pragma once
// The momentum strategies at the boundary: the shared bar-table helpers of
// native/ under the names the strategies use, with their own error texts.
#include <pybind11/pybind11.h>

#include "indicators.hpp"
#include "qorvex/native/bar_tables.hpp"
#include "qorvex/native/frames.hpp"

namespace qorvex::momentum {

namespace py = pybind11;
namespace frames = native::frames;
namespace bar_tables = native::bar_tables;

using bar_tables::Needs;
using bar_tables::period_com;
using bar_tables::real_param;
using bar_tables::span_com;
using bar_tables::window_param;
using Prices = bar_tables::Prepared;

// The error texts of the normalisers.
inline constexpr const char* kCloseOrPrice = "DataFrame must have 'close' or 'price' column";
inline constexpr const char* kCloseForRsi = "DataFrame must include 'close' column for RSI strategy";
inline constexpr const char* kCloseForMacd = "DataFrame must include 'close' column for MACD strategy";
inline constexpr const char* kClose = bar_tables::kClose;
inline constexpr const char* kVolume = "OBV strategy requires a 'volume' column";

// The normalisers of the classes, on a table (the table itself when it needs
// nothing, else a copy with the missing columns).
inline py::object ensure_close(py::handle df, const char* message) { return bar_tables::ensure_close(df, message); }
inline py::object ensure_ohlc(py::handle df) { return bar_tables::ensure_ohlc(df); }
inline py::object ensure_close_volume(py::handle df) { return bar_tables::ensure_close_volume(df, kVolume); }

// Checks the columns in the normaliser's order, raising its errors.
inline Prices prepare(py::handle historical_data, Needs needs, const char* close_message) {
  return bar_tables::prepare(historical_data, needs, close_message, kVolume);
}

// The copy of the input with the normaliser's columns and then `columns`.
using bar_tables::finish;

// generate_signals of each class.
py::object sma_signals(py::handle self, py::handle historical_data);
py::object dual_sma_signals(py::handle self, py::handle historical_data);
py::object rsi_signals(py::handle self, py::handle historical_data);
py::object macd_signals(py::handle self, py::handle historical_data);
py::object stochastic_signals(py::handle self, py::handle historical_data);
py::object williams_signals(py::handle self, py::handle historical_data);
py::object cci_signals(py::handle self, py::handle historical_data);
py::object atr_signals(py::handle self, py::handle historical_data);
py::object obv_signals(py::handle self, py::handle historical_data);

}  // namespace qorvex::momentum
