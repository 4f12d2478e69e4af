// The number rules on qorvex._native, under private names, for tests and
// benchmarks.
#include <pybind11/pybind11.h>

#include "qorvex/native/fastcall.hpp"
#include "qorvex/native/pynum.hpp"

namespace py = pybind11;

namespace qorvex::native {

void register_number_hooks(py::module_& m) {
  m.def("_float_repr", [](double x) { return float_repr(x); }, py::arg("x"));
  m.def("_int_repr", [](std::int64_t v) { return int_repr(v); }, py::arg("v"));
  m.def(
      "_float_repr_list",
      [](py::list xs) {
        const Py_ssize_t n = PyList_GET_SIZE(xs.ptr());
        // The new list starts with empty slots; PyList_SET_ITEM fills each one and takes over the
        // reference to s, so s must not be released here.
        py::list out(n);
        // One buffer serves the whole list: clear() keeps its capacity, so later numbers seldom
        // allocate.
        std::string buf;
        for (Py_ssize_t i = 0; i < n; ++i) {
          PyObject* o = PyList_GET_ITEM(xs.ptr(), i);
          buf.clear();
          append_float_repr(buf, PyFloat_AsDouble(o));
          PyObject* s = PyUnicode_FromStringAndSize(buf.data(), static_cast<Py_ssize_t>(buf.size()));
          if (!s) throw py::error_already_set();
          PyList_SET_ITEM(out.ptr(), i, s);
        }
        return out;
      },
      py::arg("xs"));
  def_fast(m, "_format", "(value, spec)", [](py::handle value, std::string_view spec) -> py::object {
    PyObject* o = value.ptr();
    std::string out;
    if (PyFloat_Check(o)) {
      out = format_float(PyFloat_AS_DOUBLE(o), spec);
    } else if (PyLong_Check(o) && !PyBool_Check(o)) {
      out = format_int(to_int64(value), spec);
    } else if (PyUnicode_Check(o)) {
      out = format_str(value.cast<std::string>(), spec);
    } else {
      throw py::type_error("_format takes a float, an int or a str");
    }
    return py::str(out);
  });
  def_fast(m, "_round", "(x, ndigits=None)", [](double x, std::optional<std::int64_t> ndigits) -> py::object {
    // Without ndigits the result is an int, with it a float, even for 0, as with Python's round().
    // Infinity and NaN have no int value and raise the two errors named here.
    if (!ndigits) return steal(PyLong_FromDouble(round_to_integral(x)));  // OverflowError, ValueError
    return py::float_(round_float(x, *ndigits));
  });
  m.def("_parse_float", [](std::string_view s) { return parse_float(s); }, py::arg("text"));
  m.def("_parse_int", [](std::string_view s) { return parse_int(s); }, py::arg("text"));
  // The hooks that take a bare handle receive the object as passed; pybind11 converts nothing
  // first, so the function's own rules decide what is accepted.
  m.def("_to_float", [](py::handle o) { return to_float(o); }, py::arg("obj"));
  m.def("_to_int64", [](py::handle o) { return to_int64(o); }, py::arg("obj"));
  m.def("_is_truthy", [](py::handle o) { return is_truthy(o); }, py::arg("obj"));
  m.def("_is_empty", [](py::handle o) { return is_empty(o); }, py::arg("obj"));
  m.def("_is_nan", [](py::handle o) { return is_nan(o); }, py::arg("obj"));
  m.def("_str_repr", [](std::string_view s) { return str_repr(s); }, py::arg("text"));
}

}  // namespace qorvex::native
