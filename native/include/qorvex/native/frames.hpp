#pragma once
// Bar tables across the boundary: read DataFrame columns in place as strided
// float64 views, and hand back a copy of the frame with new columns.
//
//   auto close = frames::float64_column(df, "close");
//   frames::ColumnBlock out = frames::float64_block({"ma"}, close.view.size);
//   { py::gil_scoped_release nogil; kernels::rolling_mean(close.view, w, out.row(0)); }
//   return frames::copy_with_columns(df, {std::move(out)});
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qorvex/native/export.hpp"
#include "qorvex/native/kernels.hpp"

namespace qorvex::native::frames {
namespace py = pybind11;

// A 1-D float64 NumPy array read in place (any stride); TypeError otherwise.
QORVEX_NATIVE_API kernels::Strided strided(const py::array& a);

// The float64 values of one column and the object that owns their memory.
struct Column {
  kernels::Strided view;
  py::object owner;
};

// True when `name` is a column label of the frame.
QORVEX_NATIVE_API bool has_column(py::handle df, const std::string& name);

// The column's own array (a NumPy view into its block, or the extension array),
// without a copy. KeyError for a missing label, ValueError for a duplicated one.
QORVEX_NATIVE_API py::object column_array(py::handle df, const std::string& name);

// How a column that is not plain numbers becomes float64, with whose errors.
enum class Conversion {
  // Series.astype("float64"): its own error reaches the caller.
  astype,
  // As the host's rolling and exponential operations prepare their input:
  // extension arrays with missing values as NaN, objects through astype,
  // dates refused; a failure is pandas.errors.DataError("No numeric types to aggregate").
  window_input,
};

// The column as float64. A float64 column is read in place (strided); other
// NumPy numbers and booleans are converted as astype(float64) does; any other
// values are converted as `how` says.
QORVEX_NATIVE_API Column float64_column(py::handle df, const std::string& name,
                                        Conversion how = Conversion::astype);

// New columns for copy_with_columns: `values` is a 2-D NumPy array with one row
// per name, or, for a single name, any 1-D array the frame accepts as a column.
struct ColumnBlock {
  std::vector<std::string> names;
  py::object values;

  // Row i of a 2-D float64 or int64 block made by the builders below.
  QORVEX_NATIVE_API double* row(std::size_t i) const;
  QORVEX_NATIVE_API std::int64_t* int_row(std::size_t i) const;
};

// Uninitialised C-ordered blocks of len(names) rows of `rows` values.
QORVEX_NATIVE_API ColumnBlock float64_block(std::vector<std::string> names, std::size_t rows);
QORVEX_NATIVE_API ColumnBlock int64_block(std::vector<std::string> names, std::size_t rows);

// A copy of the column `source` (same dtype) to be added under `name`.
QORVEX_NATIVE_API ColumnBlock copy_of_column(py::handle df, const std::string& source, const std::string& name);

// df.copy() with the blocks' columns set in order, as `copy[name] = values`
// would set them: a new label goes after the existing columns, an existing one
// is replaced where it stands.
QORVEX_NATIVE_API py::object copy_with_columns(py::handle df, const std::vector<ColumnBlock>& blocks);

}  // namespace qorvex::native::frames
