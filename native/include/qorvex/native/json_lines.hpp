#pragma once
// JSON texts read with the host's own decoder, so that values, number kinds,
// NaN and Infinity, lone surrogates and refusals are exactly json.loads's.
// Both need the GIL.
#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string_view>

#include "qorvex/native/export.hpp"

namespace qorvex::native {

namespace py = pybind11;

// json.loads(text) for a str; nothing when the host's decoder refuses the
// text (JSONDecodeError or another ValueError of the decoder, such as an
// integer beyond the host's digit limit). Other errors (RecursionError for a
// nesting too deep) are raised.
QORVEX_NATIVE_API std::optional<py::object> json_value(py::handle text);

// The values of a JSON-lines file's bytes, in file order, each handed to
// `on_value`: the bytes are UTF-8, split into lines at "\n", "\r\n" and a
// lone "\r"; each line is stripped of white space as the host's str.strip
// counts it, and a blank line is skipped, as is a line that json.loads
// refuses. Each line goes through the host's scanner with its end checked,
// which is what json.loads does for a stripped line.
//
// Bytes that are not UTF-8 raise the host's UnicodeDecodeError, except that a
// last line without a line end that stops inside a UTF-8 sequence (an append
// cut in the middle of a character) is skipped like any other incomplete last
// line.
QORVEX_NATIVE_API void for_each_json_line(std::string_view bytes, const std::function<void(py::handle)>& on_value);

// The last value for_each_json_line would give, or nothing when it would give
// none. When the bytes are UTF-8 throughout, the lines are tried from the end
// and those before the last one that parses are not parsed at all; otherwise
// the bytes are read line by line, with the same errors and skips.
QORVEX_NATIVE_API std::optional<py::object> last_json_line(std::string_view bytes);

}  // namespace qorvex::native
