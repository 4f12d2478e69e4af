// Text helpers against the host: str as UTF-8 with lone surrogates (its
// "surrogatepass" handler), its UTF-8 codec on bytes, str.strip().upper() of
// ASCII text.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/eval.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "qorvex/native/text.hpp"
#include "qorvex/native/utf8.hpp"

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
  // 0xe9 announces a sequence of three bytes and none follow. The next case, 0xc0 0x80, is an
  // overlong form of U+0000: passing surrogates relaxes no other rule.
  EXPECT_EQ(error_name([] { nv::str_from_utf8_pass("caf\xe9"); }), "UnicodeDecodeError");
  EXPECT_EQ(error_name([] { nv::str_from_utf8_pass("\xc0\x80"); }), "UnicodeDecodeError");
  EXPECT_FALSE(PyErr_Occurred());
}

TEST(Utf8, ValidAsTheHostDecodesIt) {
  // Among the refused: 0xff starts nothing, \xc3 and \xe2\x82 are cut short, \xed\xa0\x80 is the
  // surrogate U+D800, \xc0\xaf is an overlong slash, and \xf4\x90\x80\x80 would be U+110000, one
  // above the last code point.
  const std::string cases[] = {"ascii", "\xc3\xa9", "\xff", "\xc3", "\xe2\x82", "\xed\xa0\x80", "\xc0\xaf",
                               "ok\xf4\x90\x80\x80", "\xe2\x28\xa1", "\xf0\x9f\x98\x80"};
  for (const auto& c : cases) {
    std::string err;
    bool ok = nv::valid_utf8(c, err);
    py::bytes b(c);
    try {
      b.attr("decode")("utf-8");
      EXPECT_TRUE(ok) << c;
    } catch (py::error_already_set& e) {
      EXPECT_FALSE(ok) << c;
      // The codec's message names the position and the reason, so the validator must find the same
      // fault at the same place, not just refuse the text.
      EXPECT_EQ(err, py::str(e.value()).cast<std::string>());
    }
  }
}

// Every code point, through the encoder and both decoders, against
// chr(cp).encode("utf-8", "surrogatepass") and the strict codec.
TEST(Utf8, CodePointsBothWays) {
  py::object encode = py::eval("lambda cp: chr(cp).encode('utf-8', 'surrogatepass')");
  // Below 0x800 the step is 1, from there on 37, so the longer forms are sampled, surrogates
  // included: about 32,000 rounds instead of 1.1 million.
  for (std::uint32_t u = 0; u <= 0x10FFFF; u += (u < 0x800 ? 1 : 37)) {
    const auto cp = static_cast<char32_t>(u);
    char buf[4];
    const std::string ours(buf, static_cast<std::size_t>(nv::encode_utf8(cp, buf)));
    ASSERT_EQ(ours, encode(static_cast<int>(cp)).cast<std::string>()) << u;
    std::string appended = "x";
    nv::append_utf8(appended, cp);
    ASSERT_EQ(appended, "x" + ours);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    std::size_t i = 0;
    char32_t back = 0;
    ASSERT_EQ(nv::decode_utf8(ours, i, back), !surrogate) << u;
    if (!surrogate) {
      ASSERT_TRUE(back == cp && i == ours.size()) << u;
    }
    // A decoder moves i past what it reads, so i goes back to the start before each one.
    i = 0;
    ASSERT_TRUE(nv::decode_utf8(ours, i, back, nv::Surrogates::pass)) << u;
    ASSERT_TRUE(back == cp && i == ours.size()) << u;
    i = 0;
    ASSERT_EQ(static_cast<std::uint32_t>(nv::next_code_point(ours, i)), u);
    ASSERT_EQ(nv::utf8_sequence_length(static_cast<unsigned char>(ours[0])), static_cast<int>(ours.size()));
  }
  // Ten bytes, from characters of one, two, three and four bytes, count as four.
  EXPECT_EQ(nv::count_code_points("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), 4u);
}

// Byte strings decoded one code point at a time fail where the host's strict
// codec fails and read the code points it reads.
TEST(Utf8, StrictDecoderAgreesWithTheCodec) {
  std::mt19937 gen(11);
  std::uniform_int_distribution<int> len(1, 6), pick(0, 9), byte(0, 255);
  // About four bytes in ten are drawn from these edge values, because evenly random bytes would
  // seldom reach the special rules: 0xC0 and 0xC1 start only overlong forms, and 0xE0, 0xED, 0xF0
  // and 0xF4 narrow the range of the byte after them.
  const unsigned char interesting[] = {0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xF0, 0xF4};
  for (int k = 0; k < 20000; ++k) {
    std::string s;
    for (int n = len(gen); n > 0; --n)
      s.push_back(static_cast<char>(pick(gen) < 4 ? interesting[pick(gen)] : byte(gen)));
    py::bytes b(s);
    bool host_ok = true;
    py::object host;
    try {
      host = b.attr("decode")("utf-8");
    } catch (py::error_already_set&) {
      host_ok = false;
    }
    std::u32string ours;
    std::size_t i = 0;
    // The loop below ends either at the end of the text with ok still true or at the first refused
    // sequence with ok false.
    bool ok = true;
    char32_t cp;
    while (i < s.size() && (ok = nv::decode_utf8(s, i, cp))) ours.push_back(cp);
    ASSERT_EQ(ok, host_ok) << py::repr(b).cast<std::string>();
    std::string err;
    ASSERT_EQ(nv::valid_utf8(s, err), host_ok);
    // On a refusal the host gives no text, so the code points read before the fault have nothing
    // to be compared with.
    if (!host_ok) continue;
    std::u32string want;
    for (py::handle c : host) want.push_back(static_cast<char32_t>(py::module_::import("builtins").attr("ord")(c).cast<int>()));
    ASSERT_TRUE(ours == want) << py::repr(b).cast<std::string>();
  }
}

TEST(AsciiStripUpper, EqualsTheHostOverAsciiText) {
  py::object strip_upper = py::eval("lambda s: s.strip().upper()");
  std::mt19937 gen(5);
  std::uniform_int_distribution<int> len(0, 8), ch(0, 127);
  for (int k = 0; k < 20000; ++k) {
    std::string s;
    for (int n = len(gen); n > 0; --n) s.push_back(static_cast<char>(ch(gen)));
    // The old content must be replaced even when the result is empty, as for a text of length 0 or
    // of spaces only.
    std::string out = "untouched";
    ASSERT_TRUE(nv::ascii_strip_upper(s, out));
    ASSERT_EQ(out, strip_upper(py::str(s)).cast<std::string>()) << py::repr(py::str(s)).cast<std::string>();
  }
  // Every ASCII code is checked, as str counts 0x1c to 0x1f as whitespace and C's isspace does
  // not.
  for (int c = 0; c < 128; ++c) {
    EXPECT_EQ(nv::is_ascii_space(static_cast<unsigned char>(c)),
              py::str(std::string(1, static_cast<char>(c))).attr("isspace")().cast<bool>()) << c;
  }
  std::string out = "untouched";
  // One byte outside ASCII gives false and leaves out as it was, so a caller can turn to another
  // way with nothing to undo.
  EXPECT_FALSE(nv::ascii_strip_upper(" caf\xc3\xa9 ", out));
  EXPECT_EQ(out, "untouched");
}

TEST(DisplayText, LoneSurrogatesAreEscaped) {
  // A lone surrogate has no UTF-8 form, so its six-character escape stands in for it; other
  // characters stay as they are.
  EXPECT_EQ(nv::display_text(py::eval("'a\\udc80b'")), "a\\udc80b");
  EXPECT_EQ(nv::display_text(py::int_(12)), "12");
  EXPECT_EQ(nv::display_text(py::eval("'caf\\xe9'")), "caf\xc3\xa9");
}
