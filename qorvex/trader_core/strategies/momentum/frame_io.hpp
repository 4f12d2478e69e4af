#pragma once
// The momentum strategies at the boundary: their parameters as the host's
// column operations take them, the input normalisers, and the returned copy.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "indicators.hpp"
#include "qorvex/native/frames.hpp"

namespace qorvex::momentum {

namespace py = pybind11;
namespace frames = native::frames;

// A trailing window length: a whole number 0 or greater (bool refused), else
// ValueError("window must be an integer 0 or greater").
Window window_param(py::handle value);
// Centre of mass of an average given by a span.
double span_com(py::handle span);
// Centre of mass of an average whose weight is 1 / period (Python division).
double period_com(py::handle period);
double real_param(py::handle value);

// The error texts of the normalisers.
inline constexpr const char* kCloseOrPrice = "DataFrame must have 'close' or 'price' column";
inline constexpr const char* kCloseForRsi = "DataFrame must include 'close' column for RSI strategy";
inline constexpr const char* kCloseForMacd = "DataFrame must include 'close' column for MACD strategy";
inline constexpr const char* kClose = "DataFrame must include 'close' column";
inline constexpr const char* kVolume = "OBV strategy requires a 'volume' column";

// The normalisers of the classes, on a table (the table itself when it needs
// nothing, else a copy with the missing columns).
py::object ensure_close(py::handle df, const char* message);
py::object ensure_ohlc(py::handle df);
py::object ensure_close_volume(py::handle df);

enum class Needs { close, ohlc, close_volume };

// What the normaliser of a strategy makes of an input table, without copying
// it yet: the input columns that stand for close, high and low, and the
// columns it adds ("close" from "price", "high" and "low" from "close").
struct Prices {
  py::object table;
  std::string close, high, low;
  std::vector<frames::ColumnBlock> added;
  std::size_t rows = 0;

  frames::Column values(const std::string& column, frames::Conversion how) const {
    return frames::float64_column(table, column, how);
  }
};

// Checks the columns in the normaliser's order, raising its errors.
Prices prepare(py::handle historical_data, Needs needs, const char* close_message);

// The copy of the input with the normaliser's columns and then `columns`;
// a temporary column of the rule that the input itself holds is dropped with it.
py::object finish(const Prices& p, std::vector<frames::ColumnBlock> columns, const char* temporary = nullptr);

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
