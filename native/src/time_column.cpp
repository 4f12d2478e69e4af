#include "qorvex/native/time_column.hpp"

#include <string>
#include <utility>

#include "qorvex/native/patch.hpp"

namespace qorvex::native::frames {

namespace {

template <class T>
View<T> view_of(py::array arr) {
  if (arr.ndim() != 1) throw py::value_error("expected a one-dimensional column");
  View<T> v;
  v.base = static_cast<const char*>(arr.data());
  v.stride = arr.ndim() ? arr.strides(0) : 0;
  v.n = static_cast<size_t>(arr.shape(0));
  v.keep = std::move(arr);
  return v;
}

// Nanoseconds per unit of a datetime64 dtype ("ns", "us", "ms", "s").
int64_t ns_per_unit(py::handle dtype) {
  py::tuple info = py::module_::import("numpy").attr("datetime_data")(dtype);
  std::string unit = info[0].cast<std::string>();
  int64_t count = info[1].cast<int64_t>();
  int64_t per = unit == "ns" ? 1 : unit == "us" ? 1000 : unit == "ms" ? 1'000'000 : unit == "s" ? 1'000'000'000 : 0;
  if (per == 0) throw py::type_error("unsupported datetime unit " + unit);
  return per * count;
}

View<int64_t> scaled(py::array arr, int64_t per) {
  if (per == 1) return view_of<int64_t>(std::move(arr));
  View<int64_t> raw = view_of<int64_t>(arr);
  py::array_t<int64_t> out(static_cast<py::ssize_t>(raw.n));
  int64_t* o = out.mutable_data();
  for (size_t i = 0; i < raw.n; ++i) o[i] = raw[i] == kNaT ? kNaT : raw[i] * per;
  return view_of<int64_t>(std::move(out));
}

// pandas' own conversion of UTC values to wall values, applied to a slice
// (DatetimeArray._local_timestamps converts the whole column).
PyObject* tz_convert_from_utc() {
  static PyObject* fn = [] {
    PyObject* m = PyImport_ImportModule("pandas.core.arrays.datetimes");
    PyObject* f = m ? PyObject_GetAttrString(m, "tz_convert_from_utc") : nullptr;
    Py_XDECREF(m);
    if (!f) PyErr_Clear();
    return f;  // kept for the process
  }();
  return fn;
}

py::object local_timestamps(py::handle arr, py::handle utc_slice, size_t start) {
  if (PyObject* convert = tz_convert_from_utc()) {
    try {
      py::object tz = arr.attr("tz");
      if (auto reso = find_attr(arr, "_reso")) {
        return py::reinterpret_borrow<py::object>(convert)(utc_slice, tz, py::arg("reso") = *reso);
      }
      return py::reinterpret_borrow<py::object>(convert)(utc_slice, tz);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_TypeError)) throw;  // another pandas: take its public road
    }
  }
  const auto n = static_cast<py::ssize_t>(py::len(arr));
  return arr[py::slice(static_cast<py::ssize_t>(start), n, 1)].attr("_local_timestamps")();
}

}  // namespace

TimeColumn read_ts(py::handle df, size_t start) {
  py::object col = df.attr("__getitem__")("ts");
  py::object dtype = col.attr("dtype");
  py::module_ np = py::module_::import("numpy");
  TimeColumn out;
  if (!attr_or(dtype, "tz", py::none()).is_none()) {
    // Aware values: the wall clock is the value in its own zone, converted
    // for the rows from `start` only.
    py::object arr = col.attr("array");
    py::array utc = arr.attr("asi8");
    utc = utc[py::slice(static_cast<py::ssize_t>(start), utc.shape(0), 1)];
    py::object local = local_timestamps(arr, utc, start);
    auto unit = find_attr(dtype, "unit");
    int64_t per = unit ? ns_per_unit(np.attr("dtype")("M8[" + unit->cast<std::string>() + "]")) : 1;
    out.wall = scaled(py::array(local), per);
    out.instant = scaled(utc, per);
    return out;
  }
  if (py::str(dtype.attr("kind")).cast<std::string>() == "M") {
    py::array values = col.attr("to_numpy")();
    values = values[py::slice(static_cast<py::ssize_t>(start), values.shape(0), 1)];
    int64_t per = ns_per_unit(dtype);
    out.wall = scaled(values.attr("view")("int64"), per);
    out.instant = out.wall;
    return out;
  }
  // Not date-times: the facility's date accessor raises its own error.
  col.attr("dt").attr("date");
  throw py::type_error("'ts' must hold date-times");
}

}  // namespace qorvex::native::frames
