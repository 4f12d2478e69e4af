// float()/int() of texts, conversions of host objects and truthiness,
// against the embedded host.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cmath>
#include <random>
#include <stdexcept>

#include "qorvex/native/pynum.hpp"

namespace py = pybind11;
using namespace qorvex::native;

namespace {

// What the host makes of float(text)/int(text), as "value" or "Error: message".
std::string host(const char* fn, const std::string& text) {
  py::object f = py::module_::import("builtins").attr(fn);
  try {
    py::object v = f(py::str(text));
    // The host's ints have no upper bound while parse_int yields 64 bits, so a value outside that
    // range is turned into the overflow text mine_int gives. "9223372036854775808" is one above
    // INT64_MAX and takes this path.
    if (std::string(fn) == "int") {
      py::object lo = py::int_(INT64_MIN), hi = py::int_(INT64_MAX);
      if (v < lo || v > hi) return "OverflowError: Python int too large to convert to C long";
    }
    std::string r = py::repr(v).cast<std::string>();
    // repr() writes "nan" for both signs of NaN, so the sign bit is added as a suffix: "-nan"
    // becomes "nan neg" and "-0" becomes "-0.0 neg". mine_float adds the same suffix.
    if (std::string(fn) == "float" && std::signbit(v.cast<double>())) r += " neg";
    return r;
  } catch (py::error_already_set& e) {
    return "ValueError: " + py::str(e.value()).cast<std::string>();
  }
}

std::string mine_float(const std::string& text) {
  try {
    double v = parse_float(text);
    return float_repr(v) + (std::signbit(v) ? " neg" : "");
  } catch (std::invalid_argument& e) {
    return std::string("ValueError: ") + e.what();
  }
}

std::string mine_int(const std::string& text) {
  try {
    return int_repr(parse_int(text));
  } catch (std::invalid_argument& e) {
    return std::string("ValueError: ") + e.what();
  } catch (std::overflow_error& e) {
    return std::string("OverflowError: ") + e.what();
  }
}

// One table feeds both parsers, so ".5" is a number for float() and an error for int(). "\x1c" is
// split from "1.5" because a hex escape would swallow the 1. The long e-324 pair lies on either
// side of half the smallest subnormal, giving 5e-324 and 0.0; the e308 pair ends at the largest
// double and at infinity.
const char* kTexts[] = {
    " 1_0.5 ", "1__0", "1_.5", "1._5", "1e1_0", "inFinity", "-nan", "+nan", "-inf", "+Infinity", "infinit",
    ".5", "5.", ".", "e5", "1e", "0x1", " \u2003 1.5\u00a0", "٣.٥", "1e999", "-1e999", "1e-999", "-1e-999",
    "nan(123)", "", "  ", "\x1c" "1.5", "\t1\n", "1_000", "_1", "1_", "+-1", "--1", "1e+5", "1E-5", "00012",
    "-0", "it's", "a\"b'", "12\u00e9", "\U0001d7ce" "1", "١٢٣", "9223372036854775807", "9223372036854775808",
    "-9223372036854775808", "-9223372036854775809", " +7 ", "+ 1", "1 2", "2.4703282292062328e-324",
    "2.4703282292062327e-324", "1.7976931348623158e308", "1.7976931348623159e308", "0.1e-310",
};

}  // namespace

TEST(PyNumParse, FloatTextsEqualHost) {
  for (const char* t : kTexts) EXPECT_EQ(mine_float(t), host("float", t)) << t;
  // The explicit length keeps the trailing NUL in the text; a plain C string would end before it
  // and parse as 1.5.
  EXPECT_EQ(mine_float(std::string("1.5\0", 4)), host("float", std::string("1.5\0", 4)));
  // Malformed UTF-8 (no host text can hold it) is not a number either.
  EXPECT_EQ(mine_float("\xff" "1"), "ValueError: could not convert string to float: '\\udcff1'");
  EXPECT_EQ(mine_float(std::string(400, '1')), host("float", std::string(400, '1')));
  // The 1 stands at decimal place 401, so the value is 1e-401 * 1e400 = 0.1. Judging the digits or
  // the exponent alone would give zero or infinity.
  EXPECT_EQ(mine_float("0." + std::string(400, '0') + "1e400"), host("float", "0." + std::string(400, '0') + "1e400"));
}

TEST(PyNumParse, IntTextsEqualHost) {
  for (const char* t : kTexts) EXPECT_EQ(mine_int(t), host("int", t)) << t;
  EXPECT_EQ(mine_int(std::string(300, 'x')), host("int", std::string(300, 'x')));  // message cut at 200
  // Hosts that limit int() to 4300 digits by default raise a ValueError here; without that limit
  // the value reaches the overflow branch of host().
  EXPECT_EQ(mine_int(std::string(5000, '1')), host("int", std::string(5000, '1')));
  EXPECT_EQ(mine_int(std::string("1\0", 2)), host("int", std::string("1\0", 2)));
}

TEST(PyNumParse, ReprOfEveryFloatReadsBack) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 100000; ++i) {
    std::uint64_t bits = rng();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    // The text "nan" carries neither sign nor payload, so these bits could not come back.
    if (std::isnan(x)) continue;
    const double back = parse_float(float_repr(x));
    // Comparing bytes tells -0.0 from 0.0, which == treats as equal.
    ASSERT_EQ(std::memcmp(&back, &x, sizeof x), 0) << float_repr(x);
  }
}

TEST(PyNumObjects, ConversionsAndTruthiness) {
  py::dict g;
  py::exec(R"(
class F:
    def __float__(self): return 2.5
class I:
    def __index__(self): return 7
values = [None, False, True, 0, 0.0, -0.0, '', [], {}, (), set(), float('nan'), '0', [0], 1, ' 7 ']
)", g);
  for (py::handle v : g["values"].cast<py::list>()) {
    // The host's own truth test is the oracle: NaN, '0' and [0] are truthy, while -0.0 and the
    // empty containers are not.
    EXPECT_EQ(is_empty(v), !PyObject_IsTrue(v.ptr())) << py::repr(v).cast<std::string>();
    EXPECT_EQ(is_truthy(v), !is_empty(v));
  }
  EXPECT_TRUE(is_nan(py::float_(std::nan(""))));
  EXPECT_FALSE(is_nan(py::str("nan")));
  EXPECT_FALSE(is_empty(py::float_(std::nan(""))));
  EXPECT_EQ(to_float(g["F"]()), 2.5);
  EXPECT_EQ(to_float(g["I"]()), 7.0);
  EXPECT_EQ(to_float(py::str(" 1_5.5 ")), 15.5);
  // Conversion cuts toward zero; rounding down would give -4.
  EXPECT_EQ(to_int64(py::float_(-3.9)), -3);
  EXPECT_EQ(to_int64(py::str(" 12 ")), 12);
  try {
    to_float(py::none());
    ADD_FAILURE();
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_TypeError));
    EXPECT_EQ(py::str(e.value()).cast<std::string>(), "float() argument must be a string or a real number, not 'NoneType'");
  }
  try {
    // This builds the Python int 10**19, which is above INT64_MAX (about 9.22e18).
    to_int64(py::int_(py::float_(1e19)));
    ADD_FAILURE();
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_OverflowError));
  }
}

TEST(PyNumObjects, StrReprEqualsHost) {
  const char* texts[] = {"abc", "it's", "a\"b", "a\"b'", "\t\n\r\x7f\\", "é", "\u2003x", "ok\U0001f600", "\xff"};
  for (const char* t : texts) {
    // The byte 0xff is not UTF-8, so surrogateescape decodes it to the lone surrogate U+DCFF and
    // the host still has a str to repr. The call returns a new reference, which is why it is
    // stolen and not borrowed.
    py::object s = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(t, std::strlen(t), "surrogateescape"));
    std::string expected = py::str(py::repr(s)).attr("encode")("utf-8", "backslashreplace").cast<std::string>();
    EXPECT_EQ(str_repr(t), expected) << t;
  }
  EXPECT_EQ(str_repr(std::string("a\0b", 3)), "'a\\x00b'");
}
