#pragma once
// Python str at the C++ boundary.
//
// utf8_pass / str_from_utf8_pass: a str as UTF-8 bytes and back, lone
// surrogates included: they travel in their three-byte form, as the host's
// "surrogatepass" error handler writes and reads them. For texts that come
// from JSON (where "\udc80" is a valid escape) and must keep every code point
// through C++.
//
// ascii_strip_upper: text.strip().upper() of ASCII text in C++, the host's
// rules for the ASCII range; other texts need the host's Unicode tables.
//
// UTF-8 on bytes (decoding, encoding, validity) is in utf8.hpp.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "qorvex/native/export.hpp"

namespace qorvex::native {

namespace py = pybind11;

// The UTF-8 of a str, borrowed from it (valid while the str lives): the
// host's strict encoding, UnicodeEncodeError for lone surrogates. Needs the
// GIL.
inline std::string_view utf8_view(py::handle s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (!p) throw py::error_already_set();
  return {p, static_cast<std::size_t>(n)};
}

// s.encode("utf-8", "surrogatepass"); TypeError for anything but a str.
// Needs the GIL.
QORVEX_NATIVE_API std::string utf8_pass(py::handle s);

// bytes.decode("utf-8", "surrogatepass"); UnicodeDecodeError for bytes that
// are not UTF-8. Needs the GIL.
QORVEX_NATIVE_API py::str str_from_utf8_pass(std::string_view bytes);

// str(obj) as UTF-8 for a line of output: lone surrogates written as
// backslash escapes (the "backslashreplace" handler) rather than failing.
// Needs the GIL.
QORVEX_NATIVE_API std::string display_text(py::handle obj);

// White space as str.isspace() has it within ASCII: " ", "\t" to "\r" and
// the separators "\x1c" to "\x1f".
inline bool is_ascii_space(unsigned char c) noexcept { return c == ' ' || (c >= 9 && c <= 13) || (c >= 28 && c <= 31); }

// A-Z for a-z, as str.upper() maps ASCII.
inline void ascii_upper_in_place(std::string& text) noexcept {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

inline bool is_ascii(std::string_view text) noexcept {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// text.strip().upper() when `text` is ASCII (true, result in `out`); false,
// `out` untouched, for a text with any byte above ASCII.
inline bool ascii_strip_upper(std::string_view text, std::string& out) {
  if (!is_ascii(text)) return false;
  std::size_t b = 0, e = text.size();
  while (b < e && is_ascii_space(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && is_ascii_space(static_cast<unsigned char>(text[e - 1]))) --e;
  out.assign(text.substr(b, e - b));
  ascii_upper_in_place(out);
  return true;
}

}  // namespace qorvex::native
