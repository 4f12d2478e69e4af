/*
 * Gives a UTF-8 view of a str, bytes or bytearray frame without copying, so the view is valid only
 * while the frame lives and, for a bytearray, is not resized.
 */
#include "qorvex/native/stream_frame.hpp"

namespace qorvex::native::market {

std::optional<std::string_view> frame_utf8(pybind11::handle frame) {
  PyObject* f = frame.ptr();
  if (PyUnicode_Check(f)) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(f, &n);
    if (!p) {
      // Text with a lone surrogate has no UTF-8 form; it yields nullopt, like an unsupported type.
      PyErr_Clear();
      return std::nullopt;
    }
    return std::string_view(p, static_cast<std::size_t>(n));
  }
  if (PyBytes_Check(f)) return std::string_view(PyBytes_AS_STRING(f), static_cast<std::size_t>(PyBytes_GET_SIZE(f)));
  if (PyByteArray_Check(f))
    return std::string_view(PyByteArray_AS_STRING(f), static_cast<std::size_t>(PyByteArray_GET_SIZE(f)));
  return std::nullopt;
}

}  // namespace qorvex::native::market
