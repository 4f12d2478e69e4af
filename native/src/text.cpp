/*
 * Converts between Python text and UTF-8 bytes. Strict UTF-8 refuses lone surrogates: the pass
 * pair carries them through as three bytes each, so text survives the round trip, while
 * display_text spells them as escapes.
 */
#include "qorvex/native/text.hpp"

namespace qorvex::native {

std::string utf8_pass(py::handle s) {
  PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
  if (b == nullptr) throw py::error_already_set();
  std::string out(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
  Py_DECREF(b);
  return out;
}

py::str str_from_utf8_pass(std::string_view bytes) {
  PyObject* s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogatepass");
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

std::string display_text(py::handle obj) {
  py::object s = py::reinterpret_steal<py::object>(PyObject_Str(obj.ptr()));
  if (!s) throw py::error_already_set();
  Py_ssize_t n = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(s.ptr(), &n)) return std::string(utf8, static_cast<std::size_t>(n));
  PyErr_Clear();
  py::object b = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "backslashreplace"));
  if (!b) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

}  // namespace qorvex::native
