#include "qorvex/native/json_lines.hpp"

#include <simdjson.h>

#include "qorvex/native/errors.hpp"
#include "qorvex/native/kept.hpp"
#include "qorvex/native/text_lines.hpp"

namespace qorvex::native {

namespace {

// The scanner of a decoder made as json.loads's own default one (no hooks,
// strict).
PyObject* scanner() {
  static PyObject* scan = nullptr;
  return kept(scan, []() -> py::object {
    return py::module_::import("json").attr("JSONDecoder")().attr("scan_once");
  });
}

// The host's str.strip counts these ASCII bytes as white space.
bool is_ascii_space(unsigned char c) { return c < 0x80 && Py_UNICODE_ISSPACE(c); }

// True when the error being raised is a refusal of the decoder: StopIteration
// from the scanner (no value at all) or a ValueError (JSONDecodeError among
// them). The error is cleared then.
bool clear_refusal() {
  if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_ValueError)) {
    PyErr_Clear();
    return true;
  }
  return false;
}

}  // namespace

std::optional<py::object> json_value(py::handle text) {
  static PyObject* loads = nullptr;
  kept(loads, []() -> py::object { return py::module_::import("json").attr("loads"); });
  PyObject* value = PyObject_CallOneArg(loads, text.ptr());
  if (value == nullptr) {
    if (clear_refusal()) return std::nullopt;
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(value);
}

namespace {

// The value of one line of a JSON-lines text, or nothing when the line is
// blank or the host's json refuses it. `may_be_cut`: the line is the last one
// and has no line end, so it may stop inside a character (then it is skipped).
std::optional<py::object> line_value(std::string_view line, bool may_be_cut, PyObject* scan, PyObject* zero) {
  while (!line.empty() && is_ascii_space(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
  while (!line.empty() && is_ascii_space(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  if (line.empty()) return std::nullopt;

  const auto size = static_cast<Py_ssize_t>(line.size());
  PyObject* decoded;
  if (may_be_cut) {
    // The host's all-ASCII path returns without setting `consumed`: it took
    // everything then.
    Py_ssize_t consumed = size;
    decoded = PyUnicode_DecodeUTF8Stateful(line.data(), size, "strict", &consumed);
    if (decoded != nullptr && consumed < size) {  // cut inside a character
      Py_DECREF(decoded);
      return std::nullopt;
    }
  } else {
    decoded = PyUnicode_DecodeUTF8(line.data(), size, "strict");
  }
  py::object text = steal(decoded);

  // White space beyond ASCII at either end (U+00A0, U+2028, ...): the host's
  // strip itself.
  if (static_cast<unsigned char>(line.front()) >= 0x80 || static_cast<unsigned char>(line.back()) >= 0x80) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text.ptr(), 0)) ||
        Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text.ptr(), n - 1))) {
      text = text.attr("strip")();
      if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return std::nullopt;
    }
  }

  PyObject* args[] = {text.ptr(), zero};
  PyObject* result = PyObject_Vectorcall(scan, args, 2, nullptr);
  if (result == nullptr) {
    if (clear_refusal()) return std::nullopt;
    throw py::error_already_set();
  }
  py::object pair = py::reinterpret_steal<py::object>(result);
  const Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(result, 1));
  if (end == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (end != PyUnicode_GET_LENGTH(text.ptr())) return std::nullopt;  // more after the value: not one JSON text
  return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(result, 0));
}

}  // namespace

void for_each_json_line(std::string_view bytes, const std::function<void(py::handle)>& on_value) {
  PyObject* scan = scanner();
  py::int_ zero(0);
  const std::vector<std::string_view> lines = text_lines(bytes);
  const bool open_end = last_line_open(bytes);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (auto value = line_value(lines[i], open_end && i + 1 == lines.size(), scan, zero.ptr())) on_value(*value);
  }
}

std::optional<py::object> last_json_line(std::string_view bytes) {
  if (!simdjson::validate_utf8(bytes.data(), bytes.size())) {
    // Not UTF-8 throughout (or cut inside a last character): line by line, as
    // for_each_json_line reads it, which raises or skips exactly as it does.
    std::optional<py::object> last;
    for_each_json_line(bytes, [&](py::handle v) { last = py::reinterpret_borrow<py::object>(v); });
    return last;
  }
  // The lines from the end: a line ends where the text or a line end begins
  // ("\r\n" being one line end), and starts after the line end before it.
  PyObject* scan = scanner();
  py::int_ zero(0);
  const char* const text = bytes.data();
  std::size_t end = bytes.size();
  while (true) {
    std::size_t start = end;
    while (start > 0 && text[start - 1] != '\n' && text[start - 1] != '\r') --start;
    if (auto value = line_value(bytes.substr(start, end - start), false, scan, zero.ptr())) return value;
    if (start == 0) return std::nullopt;
    end = start - 1;
    if (text[end] == '\n' && end > 0 && text[end - 1] == '\r') --end;
  }
}

}  // namespace qorvex::native
