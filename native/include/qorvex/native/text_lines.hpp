#pragma once
// The lines of a text as the host's text mode reads them (universal
// newlines): "\n", "\r\n" and a lone "\r" each end a line. Works on UTF-8
// bytes: neither byte occurs inside a multi-byte sequence.
#include <string_view>
#include <vector>

#include "qorvex/native/export.hpp"

namespace qorvex::native {

// The lines of `text` without their line ends, in order; a text that ends
// with a line end has no empty line after it.
QORVEX_NATIVE_API std::vector<std::string_view> text_lines(std::string_view text);

// True when the last line of `text` has no line end (a file still being
// appended to may stop there); false for an empty text.
QORVEX_NATIVE_API bool last_line_open(std::string_view text);

}  // namespace qorvex::native
