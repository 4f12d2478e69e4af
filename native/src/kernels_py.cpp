/*
 * Wraps the numeric kernels as underscore-named module functions that take arrays and, except for
 * the mean and the frame helpers, return a new float64 array. A call first turns its optional
 * parameters into a kernel struct, with the GIL held so that a bad value becomes a ValueError. It
 * then passes a small callable to a shared runner, which takes a strided view of the input,
 * allocates the output and runs the kernel without the GIL. Kernels with the same signature share
 * one registration routine, and the row-wise maximum repeats the runner's steps for several
 * columns.
 */
#include "qorvex/native/kernels_py.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "qorvex/native/frames.hpp"
#include "qorvex/native/kernels.hpp"

namespace qorvex::native {
namespace {
namespace py = pybind11;
namespace k = kernels;

// Runs fn(view, out) on a 1-D float64 array with the GIL released.
template <class Fn>
py::array_t<double> unary(const py::array& values, Fn&& fn) {
  // The view and the output array are made while the GIL is held, because both involve Python
  // objects. After that fn sees plain memory.
  const k::Strided x = frames::strided(values);
  py::array_t<double> out(static_cast<py::ssize_t>(x.size));
  double* o = out.mutable_data();
  {
    // The inner block ends before the return, so the GIL is held again when out is handed back,
    // and also when fn throws. fn must not touch Python objects.
    py::gil_scoped_release nogil;
    fn(x, o);
  }
  return out;
}

// Callers run this before unary, so a rejected window costs no output allocation.
k::Window window_of(std::int64_t window, std::optional<std::int64_t> min_periods) {
  try {
    return k::rolling_window(window, min_periods);
  } catch (const k::ParameterError& e) {
    throw py::value_error(e.what());
  }
}

using RollingFn = void (*)(k::Strided, k::Window, double*);

void def_rolling(py::module_& m, const char* name, RollingFn fn) {
  // fn is captured by value because the binding outlives this call, while the inner lambda may
  // capture by reference since unary finishes with it before returning.
  m.def(
      name,
      [fn](const py::array& values, std::int64_t window, std::optional<std::int64_t> min_periods) {
        const k::Window w = window_of(window, min_periods);
        return unary(values, [&](k::Strided x, double* o) { fn(x, w, o); });
      },
      py::arg("values"), py::arg("window"), py::arg("min_periods") = py::none());
}

}  // namespace

void register_kernel_bindings(py::module_& m) {
  def_rolling(m, "_rolling_sum", &k::rolling_sum);
  def_rolling(m, "_rolling_mean", &k::rolling_mean);
  def_rolling(m, "_rolling_max", &k::rolling_max);
  def_rolling(m, "_rolling_min", &k::rolling_min);
  using DdofFn = void (*)(k::Strided, k::Window, double*, int);
  // These two kernels take a trailing ddof, which does not fit RollingFn, so they are bound here
  // with a default of 1.
  for (auto [name, fn] : {std::pair<const char*, DdofFn>{"_rolling_var", &k::rolling_var},
                          std::pair<const char*, DdofFn>{"_rolling_std", &k::rolling_std}}) {
    m.def(
        name,
        [fn](const py::array& values, std::int64_t window, std::optional<std::int64_t> min_periods, int ddof) {
          const k::Window w = window_of(window, min_periods);
          return unary(values, [&](k::Strided x, double* o) { fn(x, w, o, ddof); });
        },
        py::arg("values"), py::arg("window"), py::arg("min_periods") = py::none(), py::arg("ddof") = 1);
  }
  m.def(
      "_rolling_mean_abs_dev",
      [](const py::array& values, std::int64_t window, std::optional<std::int64_t> min_periods) {
        const k::Window w = window_of(window, min_periods);
        return unary(values,
                     [&](k::Strided x, double* o) { k::rolling_apply(x, w, k::mean_abs_deviation, o); });
      },
      py::arg("values"), py::arg("window"), py::arg("min_periods") = py::none());
  m.def(
      "_ewm_mean",
      [](const py::array& values, std::optional<double> com, std::optional<double> span,
         std::optional<double> alpha, bool adjust, bool ignore_na, std::int64_t min_periods) {
        // None arrives as an empty optional, and ewm_com reduces the three alternative decay
        // parameters to the single com that the kernel uses.
        k::Ewm spec;
        try {
          spec.com = k::ewm_com(com, span, alpha);
        } catch (const k::ParameterError& e) {
          throw py::value_error(e.what());
        }
        spec.adjust = adjust;
        spec.ignore_na = ignore_na;
        spec.min_periods = min_periods;
        return unary(values, [&](k::Strided x, double* o) { k::ewm_mean(x, spec, o); });
      },
      py::arg("values"), py::kw_only(), py::arg("com") = py::none(), py::arg("span") = py::none(),
      py::arg("alpha") = py::none(), py::arg("adjust") = true, py::arg("ignore_na") = false,
      py::arg("min_periods") = 0);
  m.def("_cumsum", [](const py::array& values) { return unary(values, &k::cumsum_skipna); },
        py::arg("values"));
  m.def(
      "_diff",
      [](const py::array& values, std::int64_t periods) {
        return unary(values, [&](k::Strided x, double* o) { k::diff(x, periods, o); });
      },
      py::arg("values"), py::arg("periods") = 1);
  m.def(
      "_shift",
      [](const py::array& values, std::int64_t periods) {
        return unary(values, [&](k::Strided x, double* o) { k::shift(x, periods, o); });
      },
      py::arg("values"), py::arg("periods") = 1);
  m.def("_numpy_mean", [](const py::array& values) { return k::numpy_mean(frames::strided(values)); },
        py::arg("values"));
  m.def("_rowwise_max", [](const py::args& columns) {
    std::vector<k::Strided> cols;
    // The views are used after this loop, and the args tuple keeps the passed objects referenced
    // until the call ends.
    for (py::handle c : columns) cols.push_back(frames::strided(py::reinterpret_borrow<py::array>(c)));
    // This test has to come before the uses of cols.front(), which is undefined on an empty
    // vector.
    if (cols.empty()) throw py::type_error("at least one column is required");
    for (const k::Strided& c : cols) {
      // The output length comes from the first column, so lengths 3 and 2 are refused before any
      // memory is allocated.
      if (c.size != cols.front().size) throw py::value_error("columns differ in length");
    }
    py::array_t<double> out(static_cast<py::ssize_t>(cols.front().size));
    double* o = out.mutable_data();
    {
      py::gil_scoped_release nogil;
      k::rowwise_max_skipna(cols, o);
    }
    return out;
  });
  // The frame helpers, for their own tests.
  m.def(
      "_frame_float64_column",
      [](const py::object& df, const std::string& name) {
        frames::Column c = frames::float64_column(df, name);
        return py::make_tuple(c.owner, c.view.byte_stride);
      },
      py::arg("df"), py::arg("name"));
  m.def(
      "_frame_with_float_columns",
      [](const py::object& df, const std::vector<std::string>& names, const py::array& values) {
        frames::ColumnBlock b{names, values};
        return frames::copy_with_columns(df, {b});
      },
      py::arg("df"), py::arg("names"), py::arg("values"));
}

}  // namespace qorvex::native
