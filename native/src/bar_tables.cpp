// Parameters, normalisers and the returned table of the built-in bar strategies.
#include "qorvex/native/bar_tables.hpp"

#include <optional>
#include <utility>

#include "qorvex/native/errors.hpp"

namespace qorvex::native::bar_tables {
namespace k = kernels;

namespace {

// A NumPy integer scalar, by its type as the data-frame library tests it
// (PyArray_IsScalar): nothing of the value is asked, so nothing can raise.
bool is_numpy_integer(py::handle v) {
  // The class is looked up once and its reference released on purpose: it stays alive for the
  // whole process, so no static destructor drops a Python reference after the interpreter has shut
  // down.
  static PyObject* integer = nullptr;
  if (integer == nullptr) integer = py::object(py::module_::import("numpy").attr("integer")).release().ptr();
  return PyObject_TypeCheck(v.ptr(), reinterpret_cast<PyTypeObject*>(integer));
}

// is_integer() of the host's data-frame library: an int or NumPy integer, not a bool.
bool is_integer(py::handle v) {
  // Python's bool is a subclass of int and would pass PyLong_Check, so it has to be ruled out
  // first: True is not a window of 1.
  return !PyBool_Check(v.ptr()) && (PyLong_Check(v.ptr()) || is_numpy_integer(v));
}

// At most one of span and alpha is given by the callers here. A ParameterError from the kernel
// leaves as a Python ValueError with the same text.
double ewm_com_or_raise(std::optional<double> span, std::optional<double> alpha) {
  try {
    return k::ewm_com(std::nullopt, span, alpha);
  } catch (const k::ParameterError& e) {
    raise_value_error(e.what());
  }
}

// Works on a copy, so the caller's table never gains the column.
py::object setitem_copy(py::handle df, const char* name, const char* source) {
  py::object copy = df.attr("copy")();
  copy[name] = copy[source];
  return copy;
}

k::Window window_or_raise(std::int64_t w) {
  try {
    return k::rolling_window(w);
  } catch (const k::ParameterError& e) {
    raise_value_error(e.what());
  }
}

}  // namespace

// Does not reject a value of the wrong type itself: None, 2.5 or True all reach rolling_window as
// -1, and the outcome is decided there. full_window_param is the strict counterpart.
k::Window window_param(py::handle value) {
  std::int64_t w = -1;
  // The int_ conversion turns a NumPy integer into a Python int before the cast; a number beyond
  // 64 bits fails in the cast instead of wrapping.
  if (is_integer(value)) w = py::int_(py::reinterpret_borrow<py::object>(value)).cast<std::int64_t>();
  return window_or_raise(w);
}

// None maps to -1, the value window_param uses for non-integers. An explicit -1 is refused below,
// so a caller cannot reach that meaning by number.
k::Window full_window_param(py::handle value) {
  if (value.is_none()) return window_or_raise(-1);
  if (!is_integer(value)) raise_value_error("min_periods must be an integer");
  const auto w = py::int_(py::reinterpret_borrow<py::object>(value)).cast<std::int64_t>();
  if (w < 0) raise_value_error("min_periods must be >= 0");
  return window_or_raise(w);
}

double span_com(py::handle span) {
  if (span.is_none()) return ewm_com_or_raise(std::nullopt, std::nullopt);
  return ewm_com_or_raise(real_param(span), std::nullopt);
}

double period_com(py::handle period) {
  // The division is Python's own, so the period's type decides how it behaves: 14 gives an alpha
  // of about 0.0714, and an int 0 raises ZeroDivisionError before the kernel is asked.
  py::object alpha = py::int_(1) / py::reinterpret_borrow<py::object>(period);
  return ewm_com_or_raise(std::nullopt, real_param(alpha));
}

double real_param(py::handle value) {
  const double v = PyFloat_AsDouble(value.ptr());
  // -1.0 is both a valid result and the error signal of PyFloat_AsDouble, so only the error
  // indicator tells them apart.
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// Returns the caller's own object when "close" exists and a new table otherwise, so the result
// must not be modified as if it were always a copy.
py::object ensure_close(py::handle df, const char* message) {
  if (frames::has_column(df, "close")) return py::reinterpret_borrow<py::object>(df);
  if (frames::has_column(df, "price")) return setitem_copy(df, "close", "price");
  raise_value_error(message);
}

// Close is settled first because high and low are filled from it. A table with only "price" is
// copied three times here; prepare gets the same columns without copying the table.
py::object ensure_ohlc(py::handle df) {
  py::object table = ensure_close(df, kClose);
  if (!frames::has_column(table, "high")) table = setitem_copy(table, "high", "close");
  if (!frames::has_column(table, "low")) table = setitem_copy(table, "low", "close");
  return table;
}

py::object ensure_close_volume(py::handle df, const char* volume_message) {
  py::object table = ensure_close(df, kClose);
  if (!frames::has_column(table, "volume")) raise_value_error(volume_message);
  return table;
}

void require_frame(py::handle historical_data) {
  static PyObject* dataframe = nullptr;
  if (dataframe == nullptr) dataframe = py::object(py::module_::import("pandas").attr("DataFrame")).release().ptr();
  // PyObject_IsInstance accepts subclasses of DataFrame and returns -1 with an error set when the
  // check itself raises, hence the separate test.
  const int is_frame = PyObject_IsInstance(historical_data.ptr(), dataframe);
  if (is_frame < 0) throw py::error_already_set();
  if (!is_frame) {
    // Whatever a copy of it and a look at its columns raise.
    py::object copy = historical_data.attr("copy")();
    copy.attr("columns");
    raise_type_error("historical_data must be a pandas DataFrame");
  }
}

// Resolves which input column plays each role and leaves the table as it is. Missing columns are
// collected in p.added, and finish puts them into the result.
Prepared prepare(py::handle historical_data, Needs needs, const char* close_message, const char* volume_message) {
  require_frame(historical_data);
  Prepared p;
  p.table = py::reinterpret_borrow<py::object>(historical_data);
  p.rows = py::len(historical_data.attr("index"));
  if (frames::has_column(p.table, "close")) {
    p.close = "close";
  } else if (frames::has_column(p.table, "price")) {
    p.close = "price";
    // The strategy reads "price" directly through p.close, while the output still gets a "close"
    // column.
    p.added.push_back(frames::copy_of_column(p.table, "price", "close"));
  } else {
    raise_value_error(close_message);
  }
  if (needs == Needs::ohlc) {
    // High and low fall back to the resolved close column. With only "price", both slots hold
    // "price", and p.added becomes close, high, low, in the order ensure_ohlc would create them.
    for (auto [name, slot] : {std::pair<const char*, std::string*>{"high", &p.high}, {"low", &p.low}}) {
      if (frames::has_column(p.table, name)) {
        *slot = name;
      } else {
        *slot = p.close;
        p.added.push_back(frames::copy_of_column(p.table, p.close, name));
      }
    }
  }
  // Checked after close, so a table lacking both reports the close message.
  if (needs == Needs::close_volume && !frames::has_column(p.table, "volume")) raise_value_error(volume_message);
  return p;
}

// Joins the columns prepare added with those the strategy computed, added ones first, on a copy of
// the input table. p.added is copied and not moved, since p is const and stays usable.
py::object finish(const Prepared& p, std::vector<frames::ColumnBlock> columns, const char* temporary) {
  std::vector<frames::ColumnBlock> all = p.added;
  for (frames::ColumnBlock& c : columns) all.push_back(std::move(c));
  py::object out = frames::copy_with_columns(p.table, all);
  // The test looks at the input table, not at the result: the column is dropped only when the
  // caller's data already had one of that name.
  if (temporary != nullptr && frames::has_column(p.table, temporary)) {
    py::list drop;
    drop.append(temporary);
    out.attr("drop")(py::arg("columns") = drop, py::arg("inplace") = true);
  }
  return out;
}

}  // namespace qorvex::native::bar_tables
