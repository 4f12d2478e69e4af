/*
 * Turns a tree of JSON values into text and back, without touching the interpreter. Reading is a
 * recursive descent by Parser over a borrowed view, which throws ParseError at the first mismatch;
 * writing walks the same tree recursively into one growing string. Both directions rely on the
 * same convention in Value::text: integers stay as digits and strings may hold three-byte
 * surrogates, so the UTF-8 encoder and decoder in detail must agree on that form. The parser
 * copies bytes from 0x80 up unchecked, so strictness about raw input depends on running valid_utf8
 * before parse.
 */
#pragma once
// The paper-wallet file: a JSON document laid out exactly as the host's
// `json.dump(obj, f, indent=2)` lays it out (ASCII only, NaN and the
// infinities as bare tokens), and its reader, which accepts what the host's
// `json.load` accepts. Values are a small tree of plain C++ types; the module
// converts to and from host objects at its boundary.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorvex/native/pynum.hpp"

namespace qorvex::wallet {

// The kind decides which payload field counts; the others keep their defaults and dump ignores
// them. Int and String share text, so the kind alone tells the number 12 from the string "12".
// Building values through the factories keeps kind and payload in step.
struct Value {
  enum class Kind { Null, Bool, Int, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double real = 0.0;
  // Int: the decimal digits, with a leading '-' when negative (ints of any
  // size). String: UTF-8 text; lone UTF-16 surrogates are carried in their
  // three-byte form, as the host's "surrogatepass" does.
  std::string text;
  // A vector of the still incomplete Value is allowed since C++17, which is what lets the tree
  // hold its children by value.
  std::vector<Value> items;
  // Kept in insertion order, which is also the order written out. Key uniqueness is the work of
  // Parser::object; dump writes whatever pairs it finds here.
  std::vector<std::pair<std::string, Value>> members;

  static Value null() { return Value{}; }
  static Value of_bool(bool b) { Value v; v.kind = Kind::Bool; v.boolean = b; return v; }
  static Value of_int(std::int64_t i) { Value v; v.kind = Kind::Int; v.text = std::to_string(i); return v; }
  // The digits are taken unchecked and later written verbatim, so they must already form a valid
  // JSON integer, as the token scanned by number() does.
  static Value of_int_text(std::string digits) { Value v; v.kind = Kind::Int; v.text = std::move(digits); return v; }
  static Value of_float(double d) { Value v; v.kind = Kind::Float; v.real = d; return v; }
  static Value of_string(std::string s) { Value v; v.kind = Kind::String; v.text = std::move(s); return v; }
  static Value array() { Value v; v.kind = Kind::Array; return v; }
  static Value object() { Value v; v.kind = Kind::Object; return v; }
};

// The text of a JSON document failing to parse, in the host's words
// ("Expecting value: line 1 column 1 (char 0)").
struct ParseError {
  // Complete text including the position, except for the nesting-limit errors, which carry none.
  std::string message;
};

// A float as the host's json writes it: repr, or NaN / Infinity / -Infinity.
inline std::string float_token(double d) {
  // None of these three tokens is standard JSON, but Parser::value accepts them all, so non-finite
  // floats survive a round trip.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return qorvex::native::float_repr(d);
}

// Declared ahead because detail::dump calls it, while its own definition further down needs the
// helpers in detail.
inline void append_string_literal(std::string& out, std::string_view utf8);

namespace detail {

// Takes one UTF-16 unit and writes its four nibbles from the top: 0xE9 gives 0, 0, e, 9. Bits
// above 0xFFFF would be dropped, so larger code points must be split into a pair first.
inline void append_u_escape(std::string& out, unsigned unit) {
  static const char* hex = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
}

// Decodes one code point of (possibly surrogate-carrying) UTF-8 at `pos`.
inline std::uint32_t next_code_point(std::string_view s, std::size_t& pos) {
  auto b0 = static_cast<unsigned char>(s[pos]);
  // The lead byte alone sets the length, and continuation bytes are not verified, so the input has
  // to be well formed apart from surrogates. E2 82 AC has two extra bytes and builds 0x2, then
  // 0x82, then 0x20AC.
  int extra = b0 < 0x80 ? 0 : b0 < 0xE0 ? 1 : b0 < 0xF0 ? 2 : 3;
  std::uint32_t cp = extra == 0 ? b0 : extra == 1 ? (b0 & 0x1F) : extra == 2 ? (b0 & 0x0F) : (b0 & 0x07);
  ++pos;
  // The size check stops a sequence cut off at the end of the text, so pos cannot run past it and
  // the caller's loop still ends.
  for (int k = 0; k < extra && pos < s.size(); ++k, ++pos)
    cp = (cp << 6) | (static_cast<unsigned char>(s[pos]) & 0x3F);
  return cp;
}

// Surrogates get no special case: they fall into the three-byte branch, so 0xD800 becomes ED A0
// 80, which next_code_point turns back into 0xD800.
inline void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Writes no indentation in front of the value itself; the caller has already placed the cursor.
// The level is that of the line holding the opening bracket, so children sit at 2 * (level + 1)
// spaces and the closing bracket at 2 * level.
inline void dump(std::string& out, const Value& v, int level) {
  switch (v.kind) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += v.boolean ? "true" : "false"; return;
    case Value::Kind::Int: out += v.text; return;
    case Value::Kind::Float: out += float_token(v.real); return;
    case Value::Kind::String: append_string_literal(out, v.text); return;
    case Value::Kind::Array: {
      // Empty containers stay on one line even with an indent, as Python's json module writes
      // them.
      if (v.items.empty()) { out += "[]"; return; }
      out += "[";
      for (std::size_t k = 0; k < v.items.size(); ++k) {
        // The separator goes before each element, so there is no trailing comma to take back: [1,
        // 2] at level 0 becomes "[", newline, two spaces and "1,", newline, two spaces and "2",
        // newline, "]".
        out += k ? ",\n" : "\n";
        out.append(2 * (level + 1), ' ');
        dump(out, v.items[k], level + 1);
      }
      out += "\n";
      out.append(2 * level, ' ');
      out += "]";
      return;
    }
    case Value::Kind::Object: {
      if (v.members.empty()) { out += "{}"; return; }
      out += "{";
      for (std::size_t k = 0; k < v.members.size(); ++k) {
        out += k ? ",\n" : "\n";
        out.append(2 * (level + 1), ' ');
        append_string_literal(out, v.members[k].first);
        out += ": ";
        dump(out, v.members[k].second, level + 1);
      }
      out += "\n";
      out.append(2 * level, ' ');
      out += "}";
      return;
    }
  }
}

// The reader. Positions in messages count characters, lines and columns as
// the host's json does (line and column from 1, char from 0).
class Parser {
 public:
  // Only a view is kept, so the text must outlive the parser. The resulting tree copies what it
  // needs and does not refer back to it.
  explicit Parser(std::string_view text) : s_(text) {}

  Value document() {
    skip_ws();
    Value v = value();
    skip_ws();
    if (pos_ != s_.size()) fail("Extra data", pos_);
    return v;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  // Number of containers currently open, kept by DepthGuard.
  int depth_ = 0;

  [[noreturn]] void fail(const std::string& what, std::size_t at) const {
    std::size_t line = 1, col_start = 0, chars = 0;
    for (std::size_t k = 0; k < at && k < s_.size(); ++k) {
      auto c = static_cast<unsigned char>(s_[k]);
      if ((c & 0xC0) != 0x80) ++chars;  // count characters, not bytes
      if (c == '\n') { ++line; col_start = chars; }
    }
    std::size_t column = chars - col_start + 1;
    throw ParseError{what + ": line " + std::to_string(line) + " column " + std::to_string(column) +
                     " (char " + std::to_string(chars) + ")"};
  }

  // Just the four JSON whitespace characters count; a form feed, for one, is left in place and
  // fails as unexpected text.
  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  // A tail shorter than the word compares unequal, so no length check is needed. pos_ must not
  // exceed the size, since substr throws beyond it.
  bool starts(std::string_view word) const { return s_.substr(pos_, word.size()) == word; }

  // Expects leading whitespace to be skipped already, and leaves pos_ just after the value without
  // skipping what follows.
  Value value() {
    if (pos_ >= s_.size()) fail("Expecting value", pos_);
    char c = s_[pos_];
    if (c == '{') return object();
    if (c == '[') return array();
    if (c == '"') { ++pos_; return Value::of_string(string_body()); }
    if (starts("null")) { pos_ += 4; return Value::null(); }
    if (starts("true")) { pos_ += 4; return Value::of_bool(true); }
    if (starts("false")) { pos_ += 5; return Value::of_bool(false); }
    if (starts("NaN")) { pos_ += 3; return Value::of_float(std::numeric_limits<double>::quiet_NaN()); }
    if (starts("Infinity")) { pos_ += 8; return Value::of_float(std::numeric_limits<double>::infinity()); }
    // Has to come before the number test, because number() would take the minus sign and then fail
    // for want of a digit.
    if (starts("-Infinity")) { pos_ += 9; return Value::of_float(-std::numeric_limits<double>::infinity()); }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    fail("Expecting value", pos_);
  }

  // Takes the longest prefix that is a number and leaves the rest for the caller to reject. "1."
  // yields the integer 1 with "." left over, and "1e+" yields 1 with "e+" left over.
  Value number() {
    std::size_t start = pos_;
    auto digit = [&](std::size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
    std::size_t k = pos_;
    if (s_[k] == '-') ++k;
    if (!digit(k)) fail("Expecting value", start);
    // A leading zero ends the integer part, so "01" reads as 0 and the 1 then fails in the caller.
    if (s_[k] == '0') ++k;
    else while (digit(k)) ++k;
    bool is_float = false;
    if (k < s_.size() && s_[k] == '.' && digit(k + 1)) {
      is_float = true;
      ++k;
      while (digit(k)) ++k;
    }
    if (k < s_.size() && (s_[k] == 'e' || s_[k] == 'E')) {
      std::size_t e = k + 1;
      if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
      if (digit(e)) {
        is_float = true;
        k = e;
        while (digit(k)) ++k;
      }
    }
    pos_ = k;
    std::string token(s_.substr(start, k - start));
    // Integers keep their digits and are not converted, so size does not matter and no precision
    // is lost.
    if (!is_float) return Value::of_int_text(token);
    // Correctly rounded and free of the locale; out of range gives the
    // infinity or zero the host's float() gives.
    double d = 0.0;
    auto res = std::from_chars(token.data(), token.data() + token.size(), d);
    // from_chars leaves d unmodified when the result is out of range, so without this step 1e400
    // would come back as 0.0 instead of infinity.
    if (res.ec == std::errc::result_out_of_range) d = std::strtod(token.c_str(), nullptr);
    return Value::of_float(d);
  }

  // Reads four digits without moving pos_, so that a second escape can be examined before it is
  // accepted. Errors are placed at the "u", one before the first digit.
  unsigned hex4(std::size_t at) {
    if (at + 4 > s_.size()) fail("Invalid \\uXXXX escape", at - 1);
    unsigned u = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      char c = s_[k];
      u <<= 4;
      if (c >= '0' && c <= '9') u |= c - '0';
      else if (c >= 'a' && c <= 'f') u |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') u |= c - 'A' + 10;
      else fail("Invalid \\uXXXX escape", at - 1);
    }
    return u;
  }

  // After the opening quote; leaves pos_ after the closing quote.
  std::string string_body() {
    // Offset of the opening quote, because an unterminated string is reported where it starts and
    // not where the text ran out.
    std::size_t begin = pos_ - 1;
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) fail("Unterminated string starting at", begin);
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') { ++pos_; return out; }
      // Raw control characters, a line break included, must be written as escapes inside a string.
      if (c < 0x20) fail("Invalid control character at", pos_);
      if (c != '\\') { out += static_cast<char>(c); ++pos_; continue; }
      ++pos_;
      if (pos_ >= s_.size()) fail("Unterminated string starting at", begin);
      char e = s_[pos_];
      switch (e) {
        case '"': out += '"'; ++pos_; break;
        case '\\': out += '\\'; ++pos_; break;
        case '/': out += '/'; ++pos_; break;
        case 'b': out += '\b'; ++pos_; break;
        case 'f': out += '\f'; ++pos_; break;
        case 'n': out += '\n'; ++pos_; break;
        case 'r': out += '\r'; ++pos_; break;
        case 't': out += '\t'; ++pos_; break;
        case 'u': {
          unsigned u = hex4(pos_ + 1);
          pos_ += 5;
          // Joins an escaped surrogate pair: d83d and de00 give 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600. If the second escape is not a low surrogate, pos_ stays in front of it and
          // the next turn of the loop decodes it on its own.
          if (u >= 0xD800 && u <= 0xDBFF && starts("\\u")) {
            unsigned low = hex4(pos_ + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              pos_ += 6;
              append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
              break;
            }
          }
          // Reached by ordinary units and by unpaired surrogates, which are stored in three-byte
          // form instead of being refused.
          append_utf8(out, u);
          break;
        }
        default: fail("Invalid \\escape", pos_ - 1);
      }
    }
  }

  // Restores the count on normal return and when a nested value throws.
  struct DepthGuard {
    int& d;
    explicit DepthGuard(int& depth) : d(depth) { ++d; }
    ~DepthGuard() { --d; }
  };

  Value array() {
    DepthGuard guard(depth_);
    // The guard has already counted this container, so 900 nested levels pass and the 901st
    // throws. Arrays and objects share the count, which bounds the native stack used by the
    // recursion.
    if (depth_ > 900) throw ParseError{"maximum recursion depth exceeded while decoding a JSON array"};
    ++pos_;
    Value v = Value::array();
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') { ++pos_; return v; }
    while (true) {
      skip_ws();
      // After a comma the loop demands another value, so "[1,]" fails here with "Expecting value"
      // at the bracket.
      v.items.push_back(value());
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ',') { ++pos_; continue; }
      if (pos_ < s_.size() && s_[pos_] == ']') { ++pos_; return v; }
      fail("Expecting ',' delimiter", pos_);
    }
  }

  Value object() {
    DepthGuard guard(depth_);
    if (depth_ > 900) throw ParseError{"maximum recursion depth exceeded while decoding a JSON object"};
    ++pos_;
    Value v = Value::object();
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') { ++pos_; return v; }
    while (true) {
      // Also met after a comma, so a closing brace straight after one is refused as a missing
      // property name.
      if (pos_ >= s_.size() || s_[pos_] != '"')
        fail("Expecting property name enclosed in double quotes", pos_);
      ++pos_;
      std::string key = string_body();
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') fail("Expecting ':' delimiter", pos_);
      ++pos_;
      skip_ws();
      Value member = value();
      // A repeated key keeps its first place and takes the last value.
      bool replaced = false;
      // Linear search per key, cheap for small objects. {"a":1,"b":2,"a":3} ends as a = 3, b = 2,
      // in that order.
      for (auto& m : v.members)
        if (m.first == key) { m.second = std::move(member); replaced = true; break; }
      if (!replaced) v.members.emplace_back(std::move(key), std::move(member));
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        skip_ws();
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') { ++pos_; return v; }
      fail("Expecting ',' delimiter", pos_);
    }
  }
};

}  // namespace detail

// A string literal with every character outside printable ASCII escaped as
// the host's ensure_ascii does (\uXXXX in lower-case hex, surrogate pairs
// beyond the basic plane).
inline void append_string_literal(std::string& out, std::string_view utf8) {
  out += '"';
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    auto c = static_cast<unsigned char>(utf8[pos]);
    // DEL (0x7F) is outside this range on purpose, and so goes out as an escape like the other
    // control characters.
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else out += static_cast<char>(c);
      ++pos;
      continue;
    }
    std::uint32_t cp = detail::next_code_point(utf8, pos);
    switch (cp) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (cp >= 0x10000) {
          cp -= 0x10000;
          // Subtracting 0x10000 leaves 20 bits, ten for each half: 0x1F600 becomes 0xF600, whose
          // halves 0x3D and 0x200 give d83d and de00.
          detail::append_u_escape(out, 0xD800 | (cp >> 10));
          detail::append_u_escape(out, 0xDC00 | (cp & 0x3FF));
        } else {
          // An unpaired surrogate carried in the text ends up here and is written as its own
          // escape, the form it was read from.
          detail::append_u_escape(out, cp);
        }
    }
  }
  out += '"';
}

// The document with an indentation of two spaces, no trailing newline.
inline std::string dump_indented(const Value& value) {
  std::string out;
  detail::dump(out, value, 0);
  return out;
}

// Parses a whole document; throws ParseError with the host's messages.
inline Value parse(std::string_view text) { return detail::Parser(text).document(); }

// True when the bytes are UTF-8 as the host's strict decoder accepts it
// (no overlong forms, no encoded surrogates, nothing above U+10FFFF);
// otherwise `error` holds the decoder's message.
inline bool valid_utf8(std::string_view b, std::string& error) {
  auto byte_hex = [](unsigned char c) {
    static const char* hex = "0123456789abcdef";
    return std::string("0x") + hex[c >> 4] + hex[c & 0xF];
  };
  std::size_t k = 0;
  while (k < b.size()) {
    auto c = static_cast<unsigned char>(b[k]);
    if (c < 0x80) { ++k; continue; }
    int need;
    // Limits for the first continuation byte only. E0 and F0 raise the lower one to exclude
    // overlong forms, ED lowers the upper one to exclude surrogates, and F4 lowers it to stop at
    // U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      error = "'utf-8' codec can't decode byte " + byte_hex(c) + " in position " + std::to_string(k) +
              ": invalid start byte";
      return false;
    }
    for (int j = 1; j <= need; ++j) {
      // The sequence runs off the end, and the wording depends on how many bytes are there: for
      // "a" followed by E2 82, k is 1 and last is 2, giving "position 1-2"; a lone E2 would be
      // named by its value.
      if (k + j >= b.size()) {
        std::size_t last = b.size() - 1;
        error = last == k ? "'utf-8' codec can't decode byte " + byte_hex(c) + " in position " +
                                std::to_string(k) + ": unexpected end of data"
                          : "'utf-8' codec can't decode bytes in position " + std::to_string(k) + "-" +
                                std::to_string(last) + ": unexpected end of data";
        return false;
      }
      auto cc = static_cast<unsigned char>(b[k + j]);
      unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (cc < l || cc > h) {
        // Names the lead byte and its position, not the continuation byte that failed the range
        // check.
        error = "'utf-8' codec can't decode byte " + byte_hex(c) + " in position " + std::to_string(k) +
                ": invalid continuation byte";
        return false;
      }
    }
    k += need + 1;
  }
  // On success the error string is left as the caller passed it.
  return true;
}

}  // namespace qorvex::wallet
