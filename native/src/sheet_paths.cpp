/*
 * Derives the path of a positions file in the same directory as a metrics file: out/run.csv gives
 * out/run_positions.csv.
 */
#include "qorvex/native/sheet_paths.hpp"

#include "qorvex/native/errors.hpp"

namespace qorvex::native {

namespace py = pybind11;

py::object positions_sheet_path(py::handle metrics_path) {
  // The released reference is never given back, so the class stays valid for the whole process.
  static PyObject* const path_class = py::object(py::module_::import("pathlib").attr("Path")).release().ptr();
  static PyObject* const suffix = PyUnicode_InternFromString("_positions.csv");
  py::object metrics = py::handle(path_class)(metrics_path);
  py::object name = steal(PyUnicode_Concat(metrics.attr("stem").ptr(), suffix));
  return steal(PyNumber_TrueDivide(metrics.attr("parent").ptr(), name.ptr()));
}

}  // namespace qorvex::native
