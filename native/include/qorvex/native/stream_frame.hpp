#pragma once
// The text of one WebSocket frame as json.loads takes it, for the stream
// readers that parse frames in C++ with market_json.hpp's MessageParser.
//
//   std::optional<std::string_view> text = frame_utf8(frame);
//   if (!text || !parser.parse(*text, root)) ...   // not a JSON frame
#include <pybind11/pybind11.h>

#include <optional>
#include <string_view>

#include "qorvex/native/export.hpp"

namespace qorvex::native::market {

// The UTF-8 text of a frame: a str's UTF-8 form, or the bytes of a bytes or
// bytearray frame as they are; borrowed from the frame, valid while it lives
// unchanged. Nothing for any other value (None included) and for a str that
// has no UTF-8 form (lone surrogates), with no error left set. GIL held.
QORVEX_NATIVE_API std::optional<std::string_view> frame_utf8(pybind11::handle frame);

}  // namespace qorvex::native::market
