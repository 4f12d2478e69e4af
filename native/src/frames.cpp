/*
 * Moves columns between pandas frames and native code: it reads one column as a strided run of
 * doubles, allocates blocks for results, and builds a copy of a frame with such blocks added as
 * columns. Reads go through the frame's internal manager and so yield the stored values, not a
 * Series. Blocks hold one row per column, the layout pandas keeps internally, so copy_with_columns
 * can hand them over without reshaping. These functions work on Python objects, so the GIL must be
 * held.
 */
#include "qorvex/native/frames.hpp"

#include <unordered_set>

#include "qorvex/native/errors.hpp"

namespace qorvex::native::frames {
namespace {

// The host objects the helpers use, looked up once (under the GIL) and kept
// for the life of the process.
struct Host {
  py::object np_float64;
  py::object index_type;
  py::object index_simple_new;
  py::object block_manager_type;
  py::object new_block_2d;
  py::object block_placement;
  py::object dataframe_type;
  py::object slice_type;
};

// Imports may let go of the GIL, so another thread can fill h while this one is still looking
// things up; the second null test keeps the first result published. A plain pointer is used
// because a static object's initialisation guard, held across an import, could deadlock with a
// thread that waits on it holding the GIL. A failed import throws before h is set, and the next
// call tries again.
const Host& host() {
  static Host* h = nullptr;
  if (h == nullptr) {
    auto* made = new Host;
    py::module_ np = py::module_::import("numpy");
    py::module_ pd = py::module_::import("pandas");
    made->np_float64 = np.attr("float64");
    made->index_type = pd.attr("Index");
    made->index_simple_new = made->index_type.attr("_simple_new");
    made->block_manager_type = py::module_::import("pandas.core.internals.managers").attr("BlockManager");
    made->new_block_2d = py::module_::import("pandas.core.internals.blocks").attr("new_block_2d");
    made->block_placement = py::module_::import("pandas._libs.internals").attr("BlockPlacement");
    made->dataframe_type = pd.attr("DataFrame");
    made->slice_type = py::module_::import("builtins").attr("slice");
    if (h == nullptr) h = made;
  }
  return *h;
}

// get_loc gives an int only for a label that occurs once; for repeated labels it gives a slice or
// a mask, which is refused here. A label that is not there raises pandas' KeyError.
py::int_ column_loc(py::handle df, const std::string& name) {
  py::object loc = df.attr("columns").attr("get_loc")(name);
  if (!py::isinstance<py::int_>(loc)) {
    throw py::value_error("column '" + name + "' is not unique");
  }
  return loc;
}

// Floats, signed and unsigned integers and booleans of any width. Complex, object and date kinds
// fail the test and go to convert_other.
bool plain_numeric(const py::dtype& dt) {
  const char k = dt.kind();
  return k == 'f' || k == 'i' || k == 'u' || k == 'b';
}

}  // namespace

// The dtype is compared by identity, so only numpy's own native-order float64 passes. The result
// borrows the array's memory: the caller must keep the array alive. The stride is in bytes and
// need not be 8; a column viewed in a three-column array stored row by row steps by 24.
kernels::Strided strided(const py::array& a) {
  if (a.ndim() != 1 || !a.dtype().is(py::dtype::of<double>())) {
    throw py::type_error("expected a 1-D float64 array");
  }
  kernels::Strided s;
  s.base = static_cast<const char*>(a.data());
  s.byte_stride = a.strides(0);
  s.size = static_cast<std::size_t>(a.shape(0));
  return s;
}

bool has_column(py::handle df, const std::string& name) {
  return df.attr("columns").contains(py::str(name));
}

py::object column_array(py::handle df, const std::string& name) {
  py::int_ loc = column_loc(df, name);
  return df.attr("_mgr").attr("iget_values")(loc);
}

namespace {

// With Conversion::astype pandas converts the column as a Series and its own exceptions pass
// through. Otherwise the stored values are converted directly, and a failure to convert ends as
// one DataError.
py::array convert_other(py::handle df, const py::int_& loc, py::handle values, Conversion how) {
  const Host& h = host();
  if (how == Conversion::astype) {
    py::object series = df.attr("iloc").attr("__getitem__")(py::make_tuple(h.slice_type(py::none()), loc));
    return series.attr("astype")("float64").attr("to_numpy")();
  }
  try {
    if (py::isinstance<py::array>(values)) {
      py::array a = py::reinterpret_borrow<py::array>(values);
      const char kind = a.dtype().kind();
      // numpy would turn dates into plain counts of time units without complaint, so they are
      // refused first. The throw lands in the second catch below and ends as the DataError.
      if (kind == 'M' || kind == 'm') throw py::type_error("dates");
      return a.attr("astype")(h.np_float64);
    }
    py::dict kw;
    // Missing entries of an extension array become NaN; without a fill value, converting them to
    // float64 can raise.
    kw["na_value"] = py::module_::import("numpy").attr("nan");
    return values.attr("to_numpy")(h.np_float64, **kw);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_NotImplementedError)) throw;
  } catch (const py::type_error&) {
  }
  raise_host_error("pandas.errors", "DataError", "No numeric types to aggregate");
}

}  // namespace

// A float64 column is used as it stands, without a copy, so the Column may share memory with the
// frame. The array is returned next to the view because the view alone would not keep that memory
// alive.
Column float64_column(py::handle df, const std::string& name, Conversion how) {
  py::int_ loc = column_loc(df, name);
  py::object values = df.attr("_mgr").attr("iget_values")(loc);
  py::array arr;
  bool have = false;
  if (py::isinstance<py::array>(values) && values.cast<py::array>().ndim() == 1) {
    arr = values.cast<py::array>();
    if (arr.dtype().is(py::dtype::of<double>())) {
      have = true;
    } else if (plain_numeric(arr.dtype())) {
      // True becomes 1.0, and integers beyond 2^53 may be rounded.
      arr = arr.attr("astype")(host().np_float64);
      have = true;
    }
  }
  if (!have) arr = convert_other(df, loc, values, how);  // objects, extension arrays, dates
  return Column{strided(arr), arr};
}

// Address of the first value of row i, which is column names[i]. With 1000 rows, row 2 of a fresh
// block starts 16000 bytes in. The cast does not look at the dtype, so this is for float64 blocks
// only.
double* ColumnBlock::row(std::size_t i) const {
  auto a = py::reinterpret_borrow<py::array>(values);
  return static_cast<double*>(a.mutable_data(static_cast<py::ssize_t>(i)));
}

std::int64_t* ColumnBlock::int_row(std::size_t i) const {
  auto a = py::reinterpret_borrow<py::array>(values);
  return static_cast<std::int64_t*>(a.mutable_data(static_cast<py::ssize_t>(i)));
}

// The memory is not initialised: each cell has to be written before the block is used.
ColumnBlock float64_block(std::vector<std::string> names, std::size_t rows) {
  const auto k = static_cast<py::ssize_t>(names.size());
  py::array_t<double> a({k, static_cast<py::ssize_t>(rows)});
  return ColumnBlock{std::move(names), std::move(a)};
}

ColumnBlock int64_block(std::vector<std::string> names, std::size_t rows) {
  const auto k = static_cast<py::ssize_t>(names.size());
  py::array_t<std::int64_t> a({k, static_cast<py::ssize_t>(rows)});
  return ColumnBlock{std::move(names), std::move(a)};
}

// A numpy column becomes a 1 x n block. An extension array cannot take that shape and is only
// copied, which later sends copy_with_columns down its slower road.
ColumnBlock copy_of_column(py::handle df, const std::string& source, const std::string& name) {
  py::object values = column_array(df, source);
  if (py::isinstance<py::array>(values)) {
    py::array a = values.cast<py::array>();
    py::array copy = py::module_::import("numpy").attr("array")(a, py::arg("order") = "C");
    return ColumnBlock{{name}, copy.attr("reshape")(1, a.shape(0))};
  }
  return ColumnBlock{{name}, values.attr("copy")()};
}

py::object copy_with_columns(py::handle df, const std::vector<ColumnBlock>& blocks) {
  const Host& h = host();
  py::object columns = df.attr("columns");
  py::object mgr = df.attr("_mgr");

  // The direct road: one new block per ColumnBlock appended to a deep copy of
  // the frame's blocks. It gives what df.copy() and setting each column gives
  // when every label is new and the columns are a plain object Index.
  bool direct = mgr.get_type().is(h.block_manager_type) && columns.get_type().is(h.index_type) &&
                py::object(columns.attr("dtype")).equal(py::dtype("O"));
  std::size_t added = 0;
  if (direct) {
    std::unordered_set<std::string> seen;
    for (const ColumnBlock& b : blocks) {
      if (!py::isinstance<py::array>(b.values) || b.values.cast<py::array>().ndim() != 2) {
        direct = false;
        break;
      }
      for (const std::string& n : b.names) {
        // Setting a label that exists replaces the column, whereas appending a block would add a
        // second one of that name, so a repeat rules the direct road out.
        if (!seen.insert(n).second || columns.contains(py::str(n))) {
          direct = false;
          break;
        }
      }
      if (!direct) break;
      added += b.names.size();
    }
  }

  if (!direct) {
    py::object out = df.attr("copy")();
    for (const ColumnBlock& b : blocks) {
      // One-dimensional values, such as an extension array, are set whole; a 2-D block is taken
      // apart row by row.
      if (b.names.size() == 1 && !(py::isinstance<py::array>(b.values) && b.values.cast<py::array>().ndim() == 2)) {
        out[py::str(b.names[0])] = b.values;
        continue;
      }
      py::array a = b.values.cast<py::array>();
      for (std::size_t r = 0; r < b.names.size(); ++r) {
        out[py::str(b.names[r])] = a[py::int_(r)];
      }
    }
    return out;
  }

  py::object copied = mgr.attr("copy")(py::arg("deep") = true);
  py::list new_blocks(copied.attr("blocks"));
  const std::size_t k0 = py::len(columns);
  py::array labels(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(k0 + added)}, std::vector<py::ssize_t>{});
  auto** slots = static_cast<PyObject**>(labels.mutable_data());
  {
    py::array old = columns.attr("_values");
    auto* const* src = static_cast<PyObject* const*>(old.data());
    // The labels may be a view with gaps, so the byte stride is turned into a step in pointers: 16
    // bytes give 2 where a pointer has 8.
    const py::ssize_t step = old.strides(0) / static_cast<py::ssize_t>(sizeof(PyObject*));
    for (std::size_t i = 0; i < k0; ++i) {
      PyObject* o = src[static_cast<py::ssize_t>(i) * step];
      // Each slot owns one reference, so a label shared with the old Index needs its own. The
      // slots may start out null, hence Py_XDECREF.
      Py_INCREF(o);
      Py_XDECREF(slots[i]);
      slots[i] = o;
    }
  }
  std::size_t k = k0;
  for (const ColumnBlock& b : blocks) {
    for (std::size_t r = 0; r < b.names.size(); ++r) {
      PyObject* o = py::str(b.names[r]).release().ptr();
      Py_XDECREF(slots[k + r]);
      slots[k + r] = o;
    }
    // Column positions of this block, end excluded: after 4 old columns, a block of 3 gets 4 to 7
    // and the next one starts at 7.
    py::object placement = h.block_placement(h.slice_type(k, k + b.names.size()));
    new_blocks.append(h.new_block_2d(b.values, placement));
    k += b.names.size();
  }
  py::object new_columns = h.index_simple_new(labels, py::arg("name") = columns.attr("name"));
  py::list axes;
  // The manager wants the column axis first and the row index second.
  axes.append(new_columns);
  axes.append(copied.attr("axes")[py::int_(1)]);
  // The integrity check is skipped, so the placements must cover each column position exactly
  // once; the running k sees to that.
  py::object new_mgr = h.block_manager_type(py::tuple(new_blocks), axes, py::arg("verify_integrity") = false);
  return h.dataframe_type(new_mgr).attr("__finalize__")(df, py::arg("method") = "copy");
}

}  // namespace qorvex::native::frames
