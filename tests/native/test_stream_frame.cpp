// The text of a WebSocket frame as json.loads takes it, with the host's
// encodings as the oracle.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>

#include "qorvex/native/stream_frame.hpp"

namespace py = pybind11;
namespace mk = qorvex::native::market;

namespace {

py::object eval(const char* expression) { return py::eval(expression); }

std::string host_utf8(const py::object& text) { return text.attr("encode")("utf-8").cast<std::string>(); }

}  // namespace

TEST(StreamFrame, TextAndBytesFramesGiveTheirUtf8) {
  // The last text is empty: its result must be present with length zero, since a missing result
  // means a refusal.
  for (const char* expression : {"'{\"event\": \"ACCOUNT_UPDATE\"}'", "'caf\\u00e9 \\U0001f4b0'", "''"}) {
    py::object text = eval(expression);
    auto got = mk::frame_utf8(text);
    ASSERT_TRUE(got) << expression;
    EXPECT_EQ(std::string(*got), host_utf8(text)) << expression;
  }
  // Bytes pass through undecoded: 0xff occurs in no valid UTF-8 and the zero byte must not end the
  // frame, yet both have to come back.
  for (const char* expression : {"b'{\"a\": 1}'", "b'\\xff\\x00raw'", "bytearray(b'[1, 2]')"}) {
    py::object data = eval(expression);
    auto got = mk::frame_utf8(data);
    ASSERT_TRUE(got) << expression;
    EXPECT_EQ(std::string(*got), py::bytes(py::module_::import("builtins").attr("bytes")(data)).cast<std::string>())
        << expression;
  }
}

TEST(StreamFrame, OtherValuesAndUnencodableTextGiveNothing) {
  for (const char* expression : {"None", "42", "['x']", "memoryview(b'x')", "'lone \\udc80 surrogate'"}) {
    EXPECT_FALSE(mk::frame_utf8(eval(expression))) << expression;
    // A refusal must also leave no Python error pending; one left by the failed encoding of the
    // surrogate would surface in some later, unrelated call.
    EXPECT_FALSE(PyErr_Occurred()) << expression;
  }
}
