#pragma once
// JSON text for the places that cannot hand the work to the host's json
// module (a file written or read with the GIL released, a message built on
// the hot path), with the host's own results:
//   - append_string: a string literal as json.dumps writes it with
//     ensure_ascii (the default);
//   - Value, dump_indented, parse: JSON that is Python data (dicts, lists,
//     strs, ints of any size, floats with NaN and the infinities, bools,
//     None) as a small tree of plain C++ values, written as
//     json.dumps(obj, indent=2) lays it out and read as json.loads reads it,
//     with its error messages.
//   - from_python, to_python: the tree of host objects and back, as
//     json.dumps accepts them and json.loads makes them.
// Strings are UTF-8; lone UTF-16 surrogates travel in their three-byte form,
// as the host's "surrogatepass" writes them. Only from_python and to_python
// need the GIL.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorvex/native/export.hpp"

namespace qorvex::native::json {

// `"text"` with every character outside printable ASCII escaped as the host's
// ensure_ascii escapes it (\n \r \t \b \f, else \uXXXX in lower-case hex,
// surrogate pairs beyond the basic plane), appended to `out`.
QORVEX_NATIVE_API void append_string(std::string& out, std::string_view utf8);

// A float as the host's json writes it: its repr, or NaN / Infinity / -Infinity.
QORVEX_NATIVE_API std::string float_token(double d);

struct Value {
  enum class Kind { Null, Bool, Int, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double real = 0.0;
  // Int: the decimal digits, with a leading '-' when negative (ints of any
  // size). String: the UTF-8 text.
  std::string text;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;  // in document order

  static Value null() { return Value{}; }
  static Value of_bool(bool b) { Value v; v.kind = Kind::Bool; v.boolean = b; return v; }
  static Value of_int(std::int64_t i) { Value v; v.kind = Kind::Int; v.text = std::to_string(i); return v; }
  static Value of_int_text(std::string digits) { Value v; v.kind = Kind::Int; v.text = std::move(digits); return v; }
  static Value of_float(double d) { Value v; v.kind = Kind::Float; v.real = d; return v; }
  static Value of_string(std::string s) { Value v; v.kind = Kind::String; v.text = std::move(s); return v; }
  static Value array() { Value v; v.kind = Kind::Array; return v; }
  static Value object() { Value v; v.kind = Kind::Object; return v; }
};

// A text that is not a JSON document, in the host's words ("Expecting value:
// line 1 column 1 (char 0)").
struct ParseError {
  std::string message;
};

// The document as json.dumps(value, indent=2) writes it (no trailing newline).
QORVEX_NATIVE_API std::string dump_indented(const Value& value);

// Reads a whole document as json.loads reads a str: positions in messages
// count characters, lines and columns as the host does (line and column from
// 1, char from 0); a repeated key keeps its first place and takes the last
// value. Throws ParseError.
QORVEX_NATIVE_API Value parse(std::string_view text);

// ---- host objects (GIL held) ----------------------------------------------------

// The tree of an object as json.dumps reads it: str, int (any size), float,
// bool, None, list and tuple, dict (keys str, int, float, bool or None, as
// the host turns them into strings), with the host's TypeError ("Object of
// type X is not JSON serializable", "keys must be str, int, ...") and
// ValueError ("Circular reference detected"), and its RecursionError for a
// value nested deeper than the host's recursion limit (nested.hpp).
QORVEX_NATIVE_API Value from_python(pybind11::handle obj);
// The objects json.loads makes of the tree (dict, list, str, int, float,
// bool, None).
QORVEX_NATIVE_API pybind11::object to_python(const Value& value);

}  // namespace qorvex::native::json
