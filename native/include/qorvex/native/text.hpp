#pragma once
// A str as UTF-8 bytes and back, lone surrogates included: they travel in
// their three-byte form, as the host's "surrogatepass" error handler writes
// and reads them. For texts that come from JSON (where "\udc80" is a valid
// escape) and must keep every code point through C++. Both need the GIL.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "qorvex/native/export.hpp"

namespace qorvex::native {

namespace py = pybind11;

// s.encode("utf-8", "surrogatepass"); TypeError for anything but a str.
QORVEX_NATIVE_API std::string utf8_pass(py::handle s);

// bytes.decode("utf-8", "surrogatepass"); UnicodeDecodeError for bytes that
// are not UTF-8.
QORVEX_NATIVE_API py::str str_from_utf8_pass(std::string_view bytes);

}  // namespace qorvex::native
