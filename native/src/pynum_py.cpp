// The number rules at the Python boundary: conversions of host objects,
// truthiness, and the repr of a text.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <cmath>

#include "qorvex/native/pynum.hpp"

namespace py = pybind11;

namespace qorvex::native {

// Exact floats and ints are read directly; anything else, subclasses included, goes through
// PyNumber_Float, which honours __float__ and also parses texts.
double to_float(py::handle obj) {
  PyObject* o = obj.ptr();
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  if (PyLong_CheckExact(o)) {
    const double d = PyLong_AsDouble(o);
    // -1.0 is also a valid value, so only a pending error tells a failure.
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
  }
  PyObject* f = PyNumber_Float(o);
  if (!f) throw py::error_already_set();
  const double d = PyFloat_AS_DOUBLE(f);
  Py_DECREF(f);
  return d;
}

std::int64_t to_int64(py::handle obj) {
  PyObject* o = obj.ptr();
  long v;
  // bool and int subclasses come this way too; other objects are converted by PyNumber_Long, which
  // cuts a float toward zero (-2.9 gives -2).
  if (PyLong_Check(o)) {
    v = PyLong_AsLong(o);
  } else {
    PyObject* i = PyNumber_Long(o);
    if (!i) throw py::error_already_set();
    v = PyLong_AsLong(i);
    Py_DECREF(i);
  }
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<std::int64_t>(v);
}

bool is_truthy(py::handle obj) {
  const int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// None, 0 and 0.0 count as empty just like "" and []; NaN does not.
bool is_empty(py::handle obj) { return !is_truthy(obj); }

// No conversion is tried, so an object that is not a float is simply not NaN and nothing is
// raised.
bool is_nan(py::handle obj) {
  PyObject* o = obj.ptr();
  return PyFloat_Check(o) && std::isnan(PyFloat_AS_DOUBLE(o));
}

std::string str_repr(std::string_view text) {
  bool has_single = false, has_double = false;
  for (unsigned char c : text) {
    has_single |= c == '\'';
    has_double |= c == '"';
  }
  // Control characters and ASCII escapes are simple; beyond ASCII the host
  // decides what is printable.
  bool ascii = true;
  for (unsigned char c : text) ascii &= c < 0x80;
  if (ascii) {
    // The text it's is put in double quotes; with both kinds of quote present it stays in single
    // quotes and each ' gets a backslash.
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back(quote);
    static const char hex[] = "0123456789abcdef";
    for (unsigned char c : text) {
      if (c == '\\' || c == static_cast<unsigned char>(quote)) {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    out.push_back(quote);
    return out;
  }
  // Without a running interpreter there is no host to ask, so the text goes out unescaped.
  if (!Py_IsInitialized()) return std::string("'") + std::string(text) + "'";
  PyGILState_STATE g = PyGILState_Ensure();
  PyObject *et, *ev, *tb;
  // The caller may already have an error pending; it is set aside so that the calls below start
  // without one, and put back at the end.
  PyErr_Fetch(&et, &ev, &tb);
  std::string out;
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  PyObject* r = s ? PyObject_Repr(s) : nullptr;
  if (r) {
    // A repr may hold lone surrogates (from malformed UTF-8) kept as escapes.
    PyObject* b = PyUnicode_AsEncodedString(r, "utf-8", "backslashreplace");
    if (b) {
      out.assign(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
      Py_DECREF(b);
    }
  }
  // A repr holds at least its two quotes, so an empty out means that a step above failed.
  if (out.empty()) out = "'" + std::string(text) + "'";
  PyErr_Clear();
  Py_XDECREF(r);
  Py_XDECREF(s);
  PyErr_Restore(et, ev, tb);
  PyGILState_Release(g);
  return out;
}

}  // namespace qorvex::native
