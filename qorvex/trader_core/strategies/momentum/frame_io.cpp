// Parameters, normalisers and the returned table of the momentum strategies.
#include "frame_io.hpp"

#include <optional>

#include "qorvex/native/errors.hpp"

namespace qorvex::momentum {
namespace k = native::kernels;

namespace {

// Converts Python parameters to windows and decay values, checks which price columns a table has,
// and assembles the table a strategy returns. The work on a table is split in two: prepare only
// reads it and queues the columns to add, and finish makes the copy with those columns and the
// computed ones. The ensure functions serve callers who want the completed table at once, so they
// copy as soon as a column is missing. Kernel parameter errors are turned into Python ValueErrors
// on the way out.
bool is_numpy_integer(py::handle v) {
  static PyObject* integer = nullptr;
  // The reference is released and kept for the life of the process, so no static destructor
  // touches Python after the interpreter has shut down.
  if (integer == nullptr) integer = py::object(py::module_::import("numpy").attr("integer")).release().ptr();
  return PyObject_IsInstance(v.ptr(), integer) == 1;
}

double ewm_com_or_raise(std::optional<double> span, std::optional<double> alpha) {
  try {
    return k::ewm_com(std::nullopt, span, alpha);
  } catch (const k::ParameterError& e) {
    native::raise_value_error(e.what());
  }
}

py::object setitem_copy(py::handle df, const char* name, const char* source) {
  py::object copy = df.attr("copy")();
  copy[name] = copy[source];
  return copy;
}

// The normalisers' shared first step: "close" present, or taken from "price".
py::object with_close(py::handle df, const char* message) {
  if (frames::has_column(df, "close")) return py::reinterpret_borrow<py::object>(df);
  if (frames::has_column(df, "price")) return setitem_copy(df, "close", "price");
  native::raise_value_error(message);
}

}  // namespace

Window window_param(py::handle value) {
  // A value that is not an integer, such as 20.0 or a string, leaves -1 here and goes through the
  // same rolling_window check as a real number would. Python's bool is a subclass of int, so True
  // has to be excluded by name.
  std::int64_t w = -1;
  if (!PyBool_Check(value.ptr()) && (PyLong_Check(value.ptr()) || is_numpy_integer(value))) {
    w = py::int_(py::reinterpret_borrow<py::object>(value)).cast<std::int64_t>();
  }
  try {
    return k::rolling_window(w);
  } catch (const k::ParameterError& e) {
    native::raise_value_error(e.what());
  }
}

double span_com(py::handle span) {
  if (span.is_none()) return ewm_com_or_raise(std::nullopt, std::nullopt);
  return ewm_com_or_raise(real_param(span), std::nullopt);
}

double period_com(py::handle period) {
  // The division is Python's own true division: 14 gives 1/14, and a plain int 0 raises
  // ZeroDivisionError before any kernel check.
  py::object alpha = py::int_(1) / py::reinterpret_borrow<py::object>(period);
  return ewm_com_or_raise(std::nullopt, real_param(alpha));
}

double real_param(py::handle value) {
  const double v = PyFloat_AsDouble(value.ptr());
  // -1.0 is both a legal value and PyFloat_AsDouble's error return, so only a pending exception
  // tells them apart.
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

py::object ensure_close(py::handle df, const char* message) { return with_close(df, message); }

py::object ensure_ohlc(py::handle df) {
  py::object table = with_close(df, kClose);
  // Runs after with_close, because "close" may itself have just been made from "price".
  if (!frames::has_column(table, "high")) table = setitem_copy(table, "high", "close");
  if (!frames::has_column(table, "low")) table = setitem_copy(table, "low", "close");
  return table;
}

py::object ensure_close_volume(py::handle df) {
  py::object table = with_close(df, kClose);
  if (!frames::has_column(table, "volume")) native::raise_value_error(kVolume);
  return table;
}

Prices prepare(py::handle historical_data, Needs needs, const char* close_message) {
  static PyObject* dataframe = nullptr;
  if (dataframe == nullptr) dataframe = py::object(py::module_::import("pandas").attr("DataFrame")).release().ptr();
  if (PyObject_IsInstance(historical_data.ptr(), dataframe) != 1) {
    // Whatever a copy of it and a look at its columns raise.
    py::object copy = historical_data.attr("copy")();
    copy.attr("columns");
    native::raise_type_error("historical_data must be a pandas DataFrame");
  }
  Prices p;
  p.table = py::reinterpret_borrow<py::object>(historical_data);
  p.rows = py::len(historical_data.attr("index"));
  if (frames::has_column(p.table, "close")) {
    p.close = "close";
  } else if (frames::has_column(p.table, "price")) {
    p.close = "price";
    // The values are read straight from "price"; the queued copy only makes a "close" column
    // appear in the result.
    p.added.push_back(frames::copy_of_column(p.table, "price", "close"));
  } else {
    native::raise_value_error(close_message);
  }
  if (needs == Needs::ohlc) {
    // With "price" alone, both slots name "price", and the queue becomes close, high, low in that
    // order.
    for (auto [name, slot] : {std::pair<const char*, std::string*>{"high", &p.high}, {"low", &p.low}}) {
      if (frames::has_column(p.table, name)) {
        *slot = name;
      } else {
        *slot = p.close;
        p.added.push_back(frames::copy_of_column(p.table, p.close, name));
      }
    }
  }
  if (needs == Needs::close_volume && !frames::has_column(p.table, "volume")) native::raise_value_error(kVolume);
  return p;
}

py::object finish(const Prices& p, std::vector<frames::ColumnBlock> columns, const char* temporary) {
  // The queued columns go before the computed ones; p is const, so its list is copied and can be
  // used again.
  std::vector<frames::ColumnBlock> all = p.added;
  for (frames::ColumnBlock& c : columns) all.push_back(std::move(c));
  py::object out = frames::copy_with_columns(p.table, all);
  if (temporary != nullptr && frames::has_column(p.table, temporary)) {
    py::list drop;
    drop.append(temporary);
    // Dropping in place changes only the new table, so the caller's own column of that name
    // survives.
    out.attr("drop")(py::arg("columns") = drop, py::arg("inplace") = true);
  }
  return out;
}

}  // namespace qorvex::momentum
