#pragma once
// Python's number rules in C++: the text of floats and ints (repr/str and
// format specs), round(x, n), float()/int() of texts, and truthiness.
//
// Every function gives the result the host interpreter gives, bit for bit and
// character for character. Failures are thrown with the host's exact message:
//   std::invalid_argument  -> the host raises ValueError
//   std::overflow_error    -> the host raises OverflowError
// pybind11 translates both to those Python types; code that raises by hand
// (the fast call entry does) maps them the same way.
#include <cstdint>
#include <string>
#include <string_view>

#include "qorvex/native/export.hpp"

namespace pybind11 {
class handle;
}

namespace qorvex::native {

// ---------------------------------------------------------------------------
// Text of numbers

// repr(x) == str(x) for a float: the shortest digits that read back to x, in
// fixed notation for 1e-4 <= |x| < 1e16 and exponent notation otherwise:
// "5.0", "0.1", "1e-05", "2e+16", "1.5e+300", "inf", "-inf", "nan", "-0.0".
QORVEX_NATIVE_API std::string float_repr(double x);
QORVEX_NATIVE_API void append_float_repr(std::string& out, double x);

// str(v) == repr(v) for an int.
QORVEX_NATIVE_API std::string int_repr(std::int64_t v);
QORVEX_NATIVE_API void append_int_repr(std::string& out, std::int64_t v);

// A parsed format spec of the mini-language:
//   [[fill]align][sign][z][#][0][width][,|_][.precision][type]
// Parsing does not depend on the value formatted except for the defaults
// (type and alignment), which the formatting functions apply.
struct FormatSpec {
  char fill[5] = {' ', 0, 0, 0, 0};  // one code point, UTF-8, NUL-terminated
  bool fill_given = false;
  char align = 0;          // 0 (default for the type), '<', '>', '=', '^'
  char sign = 0;           // 0, '+', '-', ' '
  bool no_neg_0 = false;   // 'z'
  bool alternate = false;  // '#'
  bool zero_pad = false;   // a '0' before the width
  std::int64_t width = -1;
  char grouping = 0;       // 0, ',', '_'
  std::int64_t precision = -1;
  char type = 0;           // 0 when absent
  bool empty = true;       // the spec was "": format() is str()
};

// Parses `spec` with the checks the host makes before it looks at the value;
// `type_name` ("float", "int", "str") only goes into error messages.
QORVEX_NATIVE_API FormatSpec parse_format_spec(std::string_view spec, const char* type_name);

// format(x, spec) for a float, an int and a str.
QORVEX_NATIVE_API std::string format_float(double x, std::string_view spec);
QORVEX_NATIVE_API std::string format_int(std::int64_t v, std::string_view spec);
QORVEX_NATIVE_API std::string format_str(std::string_view s, std::string_view spec);
// The same with a spec parsed once (for loops) and appending to `out`.
QORVEX_NATIVE_API void append_format_float(std::string& out, double x, const FormatSpec& spec);
QORVEX_NATIVE_API void append_format_int(std::string& out, std::int64_t v, const FormatSpec& spec);
QORVEX_NATIVE_API void append_format_str(std::string& out, std::string_view s, const FormatSpec& spec);

// ---------------------------------------------------------------------------
// Rounding

// round(x, ndigits) for a float: the exact binary value of x rounded to
// `ndigits` decimals (negative: to tens, hundreds, ...) with ties to even,
// read back as the nearest double. nan and the infinities round to
// themselves. Throws std::overflow_error("rounded value too large to
// represent") as the host does.
QORVEX_NATIVE_API double round_float(double x, std::int64_t ndigits);

// The value of round(x) (no ndigits) as an integral double: nearest integer,
// ties to even. Throws as int() of the result would: std::overflow_error
// "cannot convert float infinity to integer", std::invalid_argument
// "cannot convert float NaN to integer".
QORVEX_NATIVE_API double round_to_integral(double x);

// round(x) as an int64; throws std::overflow_error when the integer does not
// fit ("Python int too large to convert to C long").
QORVEX_NATIVE_API std::int64_t round_to_int64(double x);

// ---------------------------------------------------------------------------
// Number conversion of texts (UTF-8)

// float(text): surrounding white space (Unicode's) is ignored, underscores
// are allowed only between digits, "inf"/"infinity"/"nan" in any case with
// an optional sign, other Unicode decimal digits count as their ASCII
// digits. Throws std::invalid_argument("could not convert string to float:
// " + repr(text)).
QORVEX_NATIVE_API double parse_float(std::string_view text);

// int(text) in base 10: white space, a sign, digits with single underscores
// between them. Throws std::invalid_argument("invalid literal for int() with
// base 10: " + repr(text)); a valid integer outside int64 throws
// std::overflow_error("Python int too large to convert to C long").
QORVEX_NATIVE_API std::int64_t parse_int(std::string_view text);

// ---------------------------------------------------------------------------
// Python objects at the boundary (the GIL is held by the caller). Errors are
// the host's own, thrown as pybind11::error_already_set.

// float(obj): a float as it is, an int converted exactly rounded, a str
// parsed as above, otherwise __float__/__index__; None and other objects
// raise the host's TypeError.
QORVEX_NATIVE_API double to_float(pybind11::handle obj);

// int(obj) as an int64: ints as they are, floats truncated toward zero, a str
// parsed as above, otherwise __int__/__index__; OverflowError beyond int64.
QORVEX_NATIVE_API std::int64_t to_int64(pybind11::handle obj);

// `bool(obj)`: what `if obj:` tests.
QORVEX_NATIVE_API bool is_truthy(pybind11::handle obj);

// The "empty value" rule: a value that counts as missing, i.e. `not obj`:
// None, False, 0, 0.0, "" and empty containers. A NaN is NOT empty (it is
// truthy), nor is a non-empty text such as "0".
QORVEX_NATIVE_API bool is_empty(pybind11::handle obj);

// A float (or float subclass) whose value is NaN; false for anything else.
QORVEX_NATIVE_API bool is_nan(pybind11::handle obj);

// repr() of a text as the host writes it ('abc', "it's", '\n', ...).
QORVEX_NATIVE_API std::string str_repr(std::string_view text);

}  // namespace qorvex::native

namespace pybind11 {
class module_;
}

namespace qorvex::native {

// Puts the number rules on the private module under underscore names
// (`_native._float_repr`, `_native._format`, `_native._round`, ...) so tests
// and benchmarks reach them from Python.
QORVEX_NATIVE_API void register_number_hooks(pybind11::module_& m);

}  // namespace qorvex::native
