#pragma once
// The momentum strategies at the boundary (generate.cpp): each class's
// normaliser and generate_signals on a bar table, and the classes' error
// texts.
#include <pybind11/pybind11.h>

#include "qorvex/native/bar_tables.hpp"

namespace qorvex::trader_core::strategies::momentum {

namespace py = pybind11;

// The error texts of the normalisers.
inline constexpr const char* kCloseOrPrice = "DataFrame must have 'close' or 'price' column";
inline constexpr const char* kCloseForRsi = "DataFrame must include 'close' column for RSI strategy";
inline constexpr const char* kCloseForMacd = "DataFrame must include 'close' column for MACD strategy";
inline constexpr const char* kClose = native::bar_tables::kClose;
inline constexpr const char* kVolume = "OBV strategy requires a 'volume' column";

// The normalisers of the classes, on a table (the table itself when it needs
// nothing, else a copy with the missing columns).
py::object ensure_close(py::handle df, const char* message);
py::object ensure_ohlc(py::handle df);
py::object ensure_close_volume(py::handle df);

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

}  // namespace qorvex::trader_core::strategies::momentum
