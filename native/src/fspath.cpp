/*
 * Turns Python path objects into the bytes the operating system takes and back, and checks that an
 * id can serve as one name inside a folder. Failures are raised as exceptions, and the GIL must be
 * held throughout.
 */
#include "qorvex/native/fspath.hpp"

#include "qorvex/native/errors.hpp"
#include "qorvex/native/paths.hpp"
#include "qorvex/native/text.hpp"

namespace qorvex::native {

std::string fs_path(py::handle path) {
  PyObject* p = PyOS_FSPath(path.ptr());
  if (p == nullptr) throw py::error_already_set();
  py::object text = py::reinterpret_steal<py::object>(p);
  // PyOS_FSPath returns either bytes, taken as they are, or a str, which is encoded below.
  if (PyBytes_Check(p)) return std::string(PyBytes_AS_STRING(p), static_cast<std::size_t>(PyBytes_GET_SIZE(p)));
  py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(p));
  if (!encoded) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

std::string os_path(py::handle path) {
  std::string bytes = fs_path(path);
  // A C call reads a path up to the first NUL, so "a\0b" would silently mean "a".
  if (bytes.find('\0') != std::string::npos) raise_value_error("embedded null byte");
  return bytes;
}

void check_name_in_folder(py::handle id, const char* what, NameUse use) {
  PyObject* s = id.ptr();
  if (!PyUnicode_Check(s)) raise_type_error(std::string(what) + " must be a str, not " + Py_TYPE(s)->tp_name);
  if (is_single_name(utf8_pass(id))) return;  // '/' and NUL are those bytes in UTF-8 only
  const std::string shown = py::repr(id).cast<std::string>();
  switch (use) {
    case NameUse::folder:
    case NameUse::file:
      raise_value_error(std::string(what) + " must name a single " + (use == NameUse::folder ? "folder" : "file") +
                        " (not '.' or '..', without '/' or NUL characters): " + shown);
    case NameUse::file_part:
      break;
  }
  raise_value_error(std::string(what) + " must not contain a path separator or a NUL character, nor be '.' or '..': " +
                    shown);
}

py::str fs_text(std::string_view bytes) {
  // Bytes that do not decode become surrogate escapes on POSIX, which fs_path turns back into the
  // same bytes.
  PyObject* s = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

}  // namespace qorvex::native
