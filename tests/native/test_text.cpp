// UTF-8 with lone surrogates against the host's "surrogatepass" handler.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/eval.h>

#include <functional>

#include "qorvex/native/text.hpp"

#include "host_errors.hpp"

namespace py = pybind11;
namespace nv = qorvex::native;

TEST(Utf8Pass, RoundTripsEveryCodePointAsTheHostDoes) {
  for (const char* expr : {"''", "'OGDC'", "'caf\\xe9 \\u20a8 \\U0001f600'", "'\\udc80'", "'a\\ud83d\\ude00b'",
                           "'\\udfff\\ud800'", "'\\x00 nul'"}) {
    SCOPED_TRACE(expr);
    py::object s = py::eval(expr);
    py::bytes host = s.attr("encode")("utf-8", "surrogatepass");
    std::string ours = nv::utf8_pass(s);
    EXPECT_EQ(ours, host.cast<std::string>());
    py::str back = nv::str_from_utf8_pass(ours);
    EXPECT_TRUE(back.equal(s));
    EXPECT_TRUE(back.equal(host.attr("decode")("utf-8", "surrogatepass")));
  }
}

TEST(Utf8Pass, ErrorsAreTheHosts) {
  EXPECT_EQ(error_name([] { nv::utf8_pass(py::bytes("x")); }), "TypeError");
  EXPECT_EQ(error_name([] { nv::str_from_utf8_pass("caf\xe9"); }), "UnicodeDecodeError");
  EXPECT_EQ(error_name([] { nv::str_from_utf8_pass("\xc0\x80"); }), "UnicodeDecodeError");
  EXPECT_FALSE(PyErr_Occurred());
}
