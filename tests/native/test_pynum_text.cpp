// The text of numbers and round(x, n), against the embedded host.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "qorvex/native/pynum.hpp"

namespace py = pybind11;
using namespace qorvex::native;

namespace {

std::string host_repr(double x) { return py::repr(py::float_(x)).cast<std::string>(); }

std::string host_format(py::handle v, const std::string& spec) {
  // Looked up once and kept on the heap for good: a static py::object would drop its reference at
  // process exit, when the interpreter may already be gone.
  static py::object& fmt = *new py::object(py::module_::import("builtins").attr("format"));
  try {
    // surrogatepass: format(0xd800, 'c') is a lone surrogate.
    return fmt(v, spec).attr("encode")("utf-8", "surrogatepass").cast<std::string>();
  } catch (py::error_already_set& e) {
    // The prefix carries the error class, so a test comparing this text with that of ours() checks
    // class and message together.
    return std::string(e.matches(PyExc_OverflowError) ? "OverflowError: " : "ValueError: ") +
           py::str(e.value()).cast<std::string>();
  }
}

// Runs f and turns the two C++ exceptions into the text host_format gives for the matching Python
// errors. Any other exception escapes and fails the test.
template <class F>
std::string ours(F&& f) {
  try {
    return f();
  } catch (std::overflow_error& e) {
    return std::string("OverflowError: ") + e.what();
  } catch (std::invalid_argument& e) {
    return std::string("ValueError: ") + e.what();
  }
}

// Doubles over many magnitudes: random bit patterns (every exponent,
// subnormals, NaN payloads), decimal-looking prices, exact binary fractions.
std::vector<double> sweep_values(std::size_t n, unsigned seed) {
  // A fixed seed gives the same sequence on each run, so a reported mismatch can be reproduced.
  std::mt19937_64 rng(seed);
  std::vector<double> v = {0.0, -0.0, 5.0, 0.1, 1e-5, 1e-4, 2e16, 1e16, 1e15, 9.999999999999999e15,
                           5e-324, -5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 2.675, 0.125,
                           0.375, 1234.5, 1000000.25, -1000000.5, 123456789.125};
  v.push_back(std::numeric_limits<double>::infinity());
  v.push_back(-std::numeric_limits<double>::infinity());
  v.push_back(std::numeric_limits<double>::quiet_NaN());
  std::uniform_int_distribution<int> exp10(-30, 30);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  // Each turn adds five values, so the result can hold up to four more than n.
  while (v.size() < n) {
    const std::uint64_t bits = rng();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    v.push_back(x);
    v.push_back(unit(rng) * std::pow(10.0, exp10(rng)));
    // Whole hundredths from -10000000.00 to 10000000.00. The cast to a signed type comes before
    // the subtraction, which would otherwise wrap around for small remainders.
    v.push_back(static_cast<double>(static_cast<std::int64_t>(rng() % 2000000001) - 1000000000) / 100.0);
    // Sixty-fourths are exact in binary and include true ties: 8/64 = 0.125 lies halfway between
    // 0.12 and 0.13.
    v.push_back(static_cast<double>(static_cast<std::int64_t>(rng() % 20001) - 10000) / 64.0);
    // Keeping the low 52 bits clears sign and exponent, so the value is not negative and lies
    // below about 2.2e-308.
    const std::uint64_t sub = rng() & ((1ULL << 52) - 1);  // subnormals
    std::memcpy(&x, &sub, sizeof x);
    v.push_back(x);
  }
  return v;
}

}  // namespace

TEST(PyNumRepr, Table) {
  // The table holds both switches to exponent form: 1e15 is written out and 1e16 is not, 0.0001 is
  // written out and 1e-05 is not. A NaN loses its sign.
  const std::pair<double, const char*> cases[] = {
      {5.0, "5.0"},         {0.1, "0.1"},        {1e-5, "1e-05"},       {1e-4, "0.0001"},
      {2e16, "2e+16"},      {1e16, "1e+16"},     {1e15, "1000000000000000.0"},
      {-0.0, "-0.0"},       {0.0, "0.0"},        {1.5e300, "1.5e+300"}, {5e-324, "5e-324"},
      {123456789.125, "123456789.125"},          {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {-std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (auto& [x, text] : cases) {
    EXPECT_EQ(float_repr(x), text);
    EXPECT_EQ(float_repr(x), host_repr(x));
  }
  EXPECT_EQ(int_repr(0), "0");
  // INT64_MIN has no positive counterpart in 64 bits, so its digits cannot be had by simply
  // negating it.
  EXPECT_EQ(int_repr(INT64_MIN), "-9223372036854775808");
}

TEST(PyNumRepr, SweepEqualsHost) {
  int mismatches = 0;
  for (double x : sweep_values(100000, 1)) {
    // The counter moves only when the texts differ, and the first nine differences are printed.
    // The check after the loop still fails on the full count.
    if (float_repr(x) != host_repr(x) && ++mismatches < 10) ADD_FAILURE() << host_repr(x) << " vs " << float_repr(x);
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(PyNumFormat, TableOfMessageSpecs) {
  struct Case {
    double x;
    const char* spec;
    const char* text;
  };
  // 0.125 and 0.375 are exact ties and go to the even digit, while 2.675 is stored slightly below
  // its decimal text and goes down. With no type letter, ".4" turns to exponent form one digit
  // earlier than "g" would, so 1234.5 gives 1.234e+03. "012,.2f" yields 13 characters, because a
  // width of exactly 12 would begin with a comma after the sign.
  const Case cases[] = {
      {0.125, ".2f", "0.12"},          {2.675, ".2f", "2.67"},         {0.375, ".2f", "0.38"},
      {1000000.25, ",.0f", "1,000,000"}, {1234567.891, ",.2f", "1,234,567.89"},
      {0.0, "+.2f", "+0.00"},          {-1.0, "+.2f", "-1.00"},        {-0.001, "+,.0f", "-0"},
      {0.0, "+,.0f", "+0"},            {0.1234, ".1%", "12.3%"},       {1.0 / 3, ".4f", "0.3333"},
      {5.0, ">10", "       5.0"},    {12.5, ">12.2f", "       12.50"}, {1234567.0, ">15,.0f", "      1,234,567"},
      {1e16, "", "1e+16"},             {1234.5, ".4", "1.234e+03"},    {123.0, ".4", "123.0"},
      {-1234.5, "012,.2f", "-0,001,234.50"}, {1.5, "─^9.2f", "──1.50───"},
      {std::numeric_limits<double>::quiet_NaN(), "+.2f", "+nan"},
      {-std::numeric_limits<double>::infinity(), ">8.1f", "    -inf"},
      {-0.0001, "z.2f", "0.00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_float(c.x, c.spec), c.text) << c.spec;
    // The fixed text above pins the result; this second check shows that the running host agrees
    // with the table.
    EXPECT_EQ(format_float(c.x, c.spec), host_format(py::float_(c.x), c.spec)) << c.spec;
  }
}

TEST(PyNumFormat, SweepEqualsHost) {
  const char* specs[] = {"",    ".2f", ",.0f", ",.2f", "+.2f", ".1%", ".4f", ">10", "+,.0f", ">12.2f",
                         ".3e", ".3g", "g",    "e",    "%",    "#.0f", ".5", "010.2f", "=+12,.1f",
                         "*^20.3f", ".17g", ".20f", "_.3f", "#.3g", "E", "n"};
  int mismatches = 0;
  for (double x : sweep_values(12000, 2)) {
    py::float_ host(x);
    for (const char* spec : specs) {
      // Called without ours(), since the listed specs are all valid for a float; an exception here
      // would end the test.
      std::string mine = format_float(x, spec);
      if (mine != host_format(host, spec) && ++mismatches < 10)
        ADD_FAILURE() << host_repr(x) << " '" << spec << "': " << mine << " vs " << host_format(host, spec);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(PyNumFormat, IntsEqualHost) {
  // Valid and invalid specs are mixed: ".2" and "q" fail for an int, and "c" depends on the value.
  // Hence the call goes through ours(), which makes errors comparable too.
  const char* specs[] = {"",   "d",  ",",  "_",   "x",  "X",   "#x",  "#X",  "o",   "#o", "b",
                         "#b", "_x", "_b", "010,", "+d", " d", ">10", "<10", "^10", "=+10", "08,",
                         ".2f", ",.2f", "%", "e", "n", "#010x", "c", ".2", "z", "+c", "#c", ",c", "q"};
  std::mt19937_64 rng(3);
  // 0x10ffff is the last Unicode code point and 0x110000 the first number past it, so "c" succeeds
  // for one and overflows for the other.
  std::vector<std::int64_t> values = {0, 1, -1, 65, 255, 1234567, -1234567, INT64_MAX, INT64_MIN, 0x10ffff, 0x110000};
  // The signed shift by 0 to 62 bits spreads the values over all magnitudes and keeps their sign;
  // unshifted, nearly all would have 18 or 19 digits.
  for (int i = 0; i < 3000; ++i) values.push_back(static_cast<std::int64_t>(rng()) >> (rng() % 63));
  int mismatches = 0;
  for (std::int64_t v : values) {
    py::int_ host(v);
    for (const char* spec : specs) {
      std::string mine = ours([&] { return format_int(v, spec); });
      if (mine != host_format(host, spec) && ++mismatches < 10)
        ADD_FAILURE() << v << " '" << spec << "': " << mine << " vs " << host_format(host, spec);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(PyNumFormat, TextsAndSpecErrorsEqualHost) {
  // Width counts characters, not bytes or visible columns. "é" is two bytes but one character, so
  // "─^5" puts two fill characters on each side; the colour escapes make "+1" 11 characters long,
  // so ">12" adds one space.
  const std::pair<const char*, const char*> texts[] = {
      {"ab", ">5"}, {"ab", "*^7"}, {"abcdef", ".3"}, {"é", "─^5"}, {"ab", "05"}, {"ab", "+"},
      {"ab", "="},  {"ab", ","},   {"ab", "#"},     {"ab", "d"},  {"\033[32m+1\033[0m", ">12"}, {"ab", ""}};
  for (auto& [s, spec] : texts)
    EXPECT_EQ(ours([&] { return format_str(s, spec); }), host_format(py::str(s), spec)) << spec;
  // The long width does not fit a 64-bit size, and the precision 3000000000 is above the largest
  // 32-bit int, 2147483647. Both must be reported as the host does and not wrap around.
  const char* bad[] = {"5.2.3", ".", "10,_", "_,", "d", "ü", "zz", "9999999999999999999999", ".3000000000f", ">10zz", ",s"};
  for (const char* spec : bad)
    EXPECT_EQ(ours([&] { return format_float(1.5, spec); }), host_format(py::float_(1.5), spec)) << spec;
}

TEST(PyNumRound, TableAndErrors) {
  EXPECT_EQ(round_float(2.675, 2), 2.67);
  EXPECT_EQ(round_float(0.125, 2), 0.12);
  EXPECT_EQ(round_float(0.375, 2), 0.38);
  EXPECT_EQ(round_float(100.0 * 0.9995, 2), 99.95);
  // 25 and 35 are ties at the tens and go to the even ten, 20 and 40.
  EXPECT_EQ(round_float(25.0, -1), 20.0);
  EXPECT_EQ(round_float(35.0, -1), 40.0);
  // The result is -0.0, which EXPECT_EQ against 0.0 would not tell from +0.0.
  EXPECT_TRUE(std::signbit(round_float(-4.0, -1)));
  EXPECT_TRUE(std::signbit(round_float(-0.001, 2)));
  EXPECT_EQ(round_float(1e300, -300), 1e300);
  EXPECT_TRUE(std::isnan(round_float(std::nan(""), 2)));
  // At 400 decimals nothing is left to round, so the value returns unchanged; at -400 the rounding
  // unit exceeds any double and the result is zero.
  EXPECT_EQ(round_float(5e-324, 400), 5e-324);
  EXPECT_EQ(round_float(123.0, -400), 0.0);
  try {
    // Rounded to a multiple of 1e308 this becomes 2e308, which no double can hold.
    round_float(1.7976931348623157e308, -308);
    ADD_FAILURE() << "no overflow";
  } catch (std::overflow_error& e) {
    EXPECT_STREQ(e.what(), "rounded value too large to represent");
  }
  EXPECT_EQ(round_to_integral(2.5), 2.0);
  EXPECT_EQ(round_to_integral(3.5), 4.0);
  EXPECT_EQ(round_to_integral(-2.5), -2.0);
  EXPECT_EQ(round_to_int64(-0.5), 0);
  EXPECT_THROW(round_to_integral(std::numeric_limits<double>::infinity()), std::overflow_error);
  EXPECT_THROW(round_to_integral(std::nan("")), std::invalid_argument);
  EXPECT_THROW(round_to_int64(1e19), std::overflow_error);
}

TEST(PyNumRound, SweepAndHalfwayCasesEqualHost) {
  py::object host_round = py::module_::import("builtins").attr("round");
  std::vector<double> values = sweep_values(30000, 4);
  // Halfway cases: exact binary ties at several positions, and decimal-looking
  // ties that are not exact in binary.
  for (int i = -4000; i <= 4000; ++i) {
    // i = 2 gives 2.5, a tie at 0 digits. In the next lines i = 1 gives 0.125, a tie at 2 digits,
    // i = 267 gives 2.675, which only looks like one, and i = 2 gives 25, a tie at -1.
    values.push_back(i + 0.5);
    values.push_back(i / 8.0);
    values.push_back((i * 10 + 5) / 1000.0);
    values.push_back((i * 10 + 5) * 1.0);
    values.push_back(i * 50.0 + 25.0);
  }
  // Near ties: a decimal half at 0..7 decimals and its two neighbours.
  std::mt19937_64 rng(6);
  for (int i = 0; i < 6000; ++i) {
    const int k = static_cast<int>(rng() % 8);
    // With k = 2 and a whole part of 267 this is 267.5 / 100 = 2.675, a decimal half at two
    // digits.
    const double t = (static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000) + 0.5) / std::pow(10.0, k);
    values.push_back(t);
    values.push_back(std::nextafter(t, 0.0));
    values.push_back(std::nextafter(t, 1e300));
  }
  // 1e22 is the largest power of ten a double holds exactly, so 22 and 23 lie on either side of
  // that limit.
  const int ndigits[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, -1, -2, -3, 10, 17, 22, 23, 300, 323, -300, -308};
  int mismatches = 0;
  for (double x : values) {
    if (!std::isfinite(x)) continue;
    py::float_ hx(x);
    for (int nd : ndigits) {
      std::string expected;
      try {
        expected = host_repr(host_round(hx, nd).cast<double>());
      } catch (py::error_already_set& e) {
        // Both sides reduce an error to one word, so only the fact of overflow is compared here;
        // TableAndErrors checks the message.
        expected = "overflow";
      }
      std::string mine;
      try {
        mine = float_repr(round_float(x, nd));
      } catch (std::overflow_error&) {
        mine = "overflow";
      }
      if (mine != expected && ++mismatches < 10) ADD_FAILURE() << host_repr(x) << " " << nd << ": " << mine << " vs " << expected;
    }
    // Without a digit count the host returns an int, which has no negative zero; != treats 0.0 and
    // -0.0 as equal, so -0.5 passes. Doubles above 2**53 are whole already, so the bound leaves
    // out no rounding case.
    if (std::fabs(x) < 1e18) {
      const double host_int = host_round(hx).cast<double>();
      if (round_to_integral(x) != host_int && ++mismatches < 10) ADD_FAILURE() << host_repr(x);
    }
  }
  EXPECT_EQ(mismatches, 0);
}
