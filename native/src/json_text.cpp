// JSON text with the host's results (see json_text.hpp).
#include "qorvex/native/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "qorvex/native/pynum.hpp"
#include "qorvex/native/utf8.hpp"

namespace qorvex::native::json {

namespace {

void append_u_escape(std::string& out, unsigned unit) {
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
}

// Writes `v` at the current place in `out`; the caller has already written the indent before it.
// `level` is the depth of the line `v` starts on, so members go two spaces deeper and the closing
// bracket returns to `level`.
void dump(std::string& out, const Value& v, int level) {
  switch (v.kind) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += v.boolean ? "true" : "false"; return;
    // The digits are kept as text, so an integer of any size comes out unchanged.
    case Value::Kind::Int: out += v.text; return;
    case Value::Kind::Float: out += float_token(v.real); return;
    case Value::Kind::String: append_string(out, v.text); return;
    case Value::Kind::Array: {
      if (v.items.empty()) { out += "[]"; return; }
      out += "[";
      for (std::size_t k = 0; k < v.items.size(); ++k) {
        // The comma belongs to the separator before a member, so none follows the last one.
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
        append_string(out, v.members[k].first);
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
  explicit Parser(std::string_view text) : s_(text) {}

  // Takes exactly one value; anything but white space after it is an error.
  Value document() {
    skip_ws();
    Value v = value();
    skip_ws();
    if (pos_ != s_.size()) fail("Extra data", pos_);
    return v;
  }

 private:
  // A view of the caller's text, which must outlive the parser. `pos_` is a byte offset into it
  // and never passes its end.
  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;

  [[noreturn]] void fail(const std::string& what, std::size_t at) const {
    std::size_t line = 1, col_start = 0, chars = 0;
    for (std::size_t k = 0; k < at && k < s_.size(); ++k) {
      auto c = static_cast<unsigned char>(s_[k]);
      if (!is_utf8_continuation(c)) ++chars;  // count characters, not bytes
      // `chars` already includes the newline here, so `col_start` is the index of the next line's
      // first character.
      if (c == '\n') { ++line; col_start = chars; }
    }
    std::size_t column = chars - col_start + 1;
    throw ParseError{what + ": line " + std::to_string(line) + " column " + std::to_string(column) +
                     " (char " + std::to_string(chars) + ")"};
  }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  bool starts(std::string_view word) const { return s_.substr(pos_, word.size()) == word; }

  // Chooses the reader by the first byte. It skips no white space itself, so callers do that
  // first, and it leaves `pos_` just after the value for them to check what follows.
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
    // Must be tried before number(), which also starts at '-' and would refuse the 'I'.
    if (starts("-Infinity")) { pos_ += 9; return Value::of_float(-std::numeric_limits<double>::infinity()); }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    fail("Expecting value", pos_);
  }

  Value number() {
    std::size_t start = pos_;
    auto digit = [&](std::size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
    std::size_t k = pos_;
    if (s_[k] == '-') ++k;
    if (!digit(k)) fail("Expecting value", start);
    // A leading zero ends the integer part: "01" reads as 0 and leaves the "1" for the caller to
    // refuse.
    if (s_[k] == '0') ++k;
    else while (digit(k)) ++k;
    bool is_float = false;
    // The point is taken only with a digit after it; "1." reads as the integer 1 and leaves the
    // point unread. The exponent below follows the same rule.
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
    // Integers stay text, so their size has no limit here.
    if (!is_float) return Value::of_int_text(token);
    // Correctly rounded and free of the locale; out of range gives the
    // infinity or zero the host's float() gives.
    double d = 0.0;
    auto res = std::from_chars(token.data(), token.data() + token.size(), d);
    if (res.ec == std::errc::result_out_of_range) d = std::strtod(token.c_str(), nullptr);
    return Value::of_float(d);
  }

  // Reads four hex digits from `at` without moving `pos_`. Errors point at the 'u', one byte
  // before.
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
    // The opening quote, which is where an unterminated string is reported.
    std::size_t begin = pos_ - 1;
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) fail("Unterminated string starting at", begin);
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') { ++pos_; return out; }
      if (c < 0x20) fail("Invalid control character at", pos_);
      // Bytes from 0x80 up are copied as they stand.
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
          // Past the 'u' and its four digits, so a second escape of a pair would start right here.
          pos_ += 5;
          if (u >= 0xD800 && u <= 0xDBFF && starts("\\u")) {
            unsigned low = hex4(pos_ + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              pos_ += 6;
              append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
              break;
            }
          }
          append_utf8(out, u);
          break;
        }
        default: fail("Invalid \\escape", pos_ - 1);
      }
    }
  }

  // Counts one open container and gives the level back on every way out, exceptions included.
  struct DepthGuard {
    int& d;
    explicit DepthGuard(int& depth) : d(depth) { ++d; }
    ~DepthGuard() { --d; }
  };

  // At the opening bracket of a container (its DepthGuard taken): past the
  // bracket and the white space after it; true when the container closes
  // there at once.
  bool enter(char closing, const char* kind) {
    // The guard has already counted this container, so 900 nested ones pass and the next is
    // refused. The limit also bounds the recursion of value(), array() and object().
    if (depth_ > 900) throw ParseError{std::string("maximum recursion depth exceeded while decoding a JSON ") + kind};
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == closing) {
      ++pos_;
      return true;
    }
    return false;
  }

  // After a member: past the ',' (true) or the closing bracket (false).
  bool next_member(char closing) {
    if (pos_ < s_.size() && s_[pos_] == ',') {
      ++pos_;
      return true;
    }
    if (pos_ < s_.size() && s_[pos_] == closing) {
      ++pos_;
      return false;
    }
    fail("Expecting ',' delimiter", pos_);
  }

  Value array() {
    DepthGuard guard(depth_);
    Value v = Value::array();
    if (enter(']', "array")) return v;
    do {
      // Needed after a comma; enter() has already skipped the space before the first item.
      skip_ws();
      v.items.push_back(value());
      skip_ws();
    } while (next_member(']'));
    return v;
  }

  Value object() {
    DepthGuard guard(depth_);
    Value v = Value::object();
    if (enter('}', "object")) return v;
    while (true) {
      // Also refuses a comma before the closing brace, since a key must follow each comma.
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
      // A linear search keeps the members in text order: keys a, b, a give a with its second
      // value, then b. Its cost grows with the number of members.
      for (auto& m : v.members)
        if (m.first == key) { m.second = std::move(member); replaced = true; break; }
      if (!replaced) v.members.emplace_back(std::move(key), std::move(member));
      skip_ws();
      if (!next_member('}')) return v;
      skip_ws();
    }
  }
};

}  // namespace

// Writes a quoted string in pure ASCII. Printable bytes are copied, with quote and backslash
// escaped; control characters, 0x7F and everything beyond ASCII go through the escapes below.
void append_string(std::string& out, std::string_view utf8) {
  out += '"';
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    auto c = static_cast<unsigned char>(utf8[pos]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else out += static_cast<char>(c);
      ++pos;
      continue;
    }
    // Moves `pos` past the character, which is what advances the loop on this path.
    char32_t cp = next_code_point(utf8, pos);
    switch (cp) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (cp >= 0x10000) {
          cp -= 0x10000;
          append_u_escape(out, 0xD800 | (cp >> 10));
          append_u_escape(out, 0xDC00 | (cp & 0x3FF));
        } else {
          append_u_escape(out, cp);
        }
    }
  }
  out += '"';
}

// NaN and the infinities get the bare words that value() reads back.
std::string float_token(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return float_repr(d);
}

std::string dump_indented(const Value& value) {
  std::string out;
  dump(out, value, 0);
  return out;
}

Value parse(std::string_view text) { return Parser(text).document(); }

}  // namespace qorvex::native::json
