#pragma once
// Bar tables as the built-in strategies take them: their parameters as the
// host's column operations accept them, the price-column normalisers, and the
// returned copy with the strategy's columns.
//
//   const Prepared p = bar_tables::prepare(df, Needs::close, "DataFrame must have 'close' or 'price' column");
//   const Window w = bar_tables::window_param(self.attr("period"));
//   const frames::Column close = p.values(p.close, frames::Conversion::window_input);
//   return bar_tables::run_rule(p, {"ma"}, [&](double** col, std::int64_t* signal) {
//     ... kernels on close.view into col[0] and signal (the GIL released) ...
//   });
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qorvex/native/export.hpp"
#include "qorvex/native/frames.hpp"
#include "qorvex/native/kernels.hpp"

namespace qorvex::native::bar_tables {

namespace py = pybind11;

// A trailing window length as rolling(window) takes it: a whole number 0 or
// greater (bool refused), else ValueError("window must be an integer 0 or greater").
QORVEX_NATIVE_API kernels::Window window_param(py::handle value);
// The same length given as both window and min_periods (rolling(n, min_periods=n)),
// checked in the host's order: min_periods first ("min_periods must be an
// integer", "min_periods must be >= 0"), then the window.
QORVEX_NATIVE_API kernels::Window full_window_param(py::handle value);
// Centre of mass of an average given by a span.
QORVEX_NATIVE_API double span_com(py::handle span);
// Centre of mass of an average whose weight is 1 / period (Python division).
QORVEX_NATIVE_API double period_com(py::handle period);
// float(value) as a real parameter (the host's TypeError for other objects).
QORVEX_NATIVE_API double real_param(py::handle value);

// The error text of the normalisers that need no more than "close".
inline constexpr const char* kClose = "DataFrame must include 'close' column";

// The table itself when it has "close", else a copy with "close" equal to
// "price"; ValueError(message) when it has neither.
QORVEX_NATIVE_API py::object ensure_close(py::handle df, const char* message);
// ensure_close with kClose, then "high" and "low" from "close" when missing
// (each missing column makes its own copy).
QORVEX_NATIVE_API py::object ensure_ohlc(py::handle df);
// ensure_close with kClose, then ValueError(volume_message) without "volume".
QORVEX_NATIVE_API py::object ensure_close_volume(py::handle df, const char* volume_message);

// TypeError("historical_data must be a pandas DataFrame") for anything else,
// after whatever a copy of it and a look at its columns raise.
QORVEX_NATIVE_API void require_frame(py::handle historical_data);

enum class Needs { close, ohlc, close_volume };

// What a normaliser makes of an input table, without copying it yet: the
// input columns that stand for close, high and low, and the columns it adds
// ("close" from "price", "high" and "low" from "close").
struct Prepared {
  py::object table;
  std::string close, high, low;
  std::vector<frames::ColumnBlock> added;
  std::size_t rows = 0;

  frames::Column values(const std::string& column, frames::Conversion how) const {
    return frames::float64_column(table, column, how);
  }
};

// Checks the columns in the normaliser's order, raising its errors
// (`volume_message` for Needs::close_volume).
QORVEX_NATIVE_API Prepared prepare(py::handle historical_data, Needs needs, const char* close_message,
                                   const char* volume_message);

// The copy of the input with the normaliser's columns and then `columns`;
// a temporary column of the rule that the input itself holds is dropped with it.
QORVEX_NATIVE_API py::object finish(const Prepared& p, std::vector<frames::ColumnBlock> columns,
                                    const char* temporary = nullptr);

// The tail a strategy's generate_signals shares with the others: the float
// columns `names` and the int64 column "signal" made while the GIL is held,
// `rule(columns, signal)` run without it (columns[i] the rows of names[i],
// every output row written by the rule), then finish() with the columns
// before "signal".
template <class Rule>
py::object run_rule(const Prepared& p, std::vector<std::string> names, Rule rule, const char* temporary = nullptr) {
  frames::ColumnBlock cols = frames::float64_block(std::move(names), p.rows);
  frames::ColumnBlock signal = frames::int64_block({"signal"}, p.rows);
  std::vector<double*> rows;
  for (std::size_t i = 0; i < cols.names.size(); ++i) rows.push_back(cols.row(i));
  std::int64_t* s = signal.int_row(0);
  {
    py::gil_scoped_release nogil;
    rule(rows.data(), s);
  }
  std::vector<frames::ColumnBlock> out;
  out.push_back(std::move(cols));
  out.push_back(std::move(signal));
  return finish(p, std::move(out), temporary);
}

}  // namespace qorvex::native::bar_tables
