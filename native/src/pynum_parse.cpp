// float() and int() of texts, with the host's grammar and messages.
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string>

#include "qorvex/native/pynum.hpp"
#include "qorvex/native/utf8.hpp"

namespace qorvex::native {
namespace {

// Code points above ASCII that the host treats as white space.
constexpr char32_t kUnicodeSpaces[] = {0x85,   0xa0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
                                       0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a,
                                       0x2028, 0x2029, 0x202f, 0x205f, 0x3000};

// The zero of every run of ten Unicode decimal digits (Nd) above ASCII.
constexpr char32_t kDecimalZeros[] = {
    0x660,   0x6f0,   0x7c0,   0x966,   0x9e6,   0xa66,   0xae6,   0xb66,   0xbe6,   0xc66,   0xce6,
    0xd66,   0xde6,   0xe50,   0xed0,   0xf20,   0x1040,  0x1090,  0x17e0,  0x1810,  0x1946,  0x19d0,
    0x1a80,  0x1a90,  0x1b50,  0x1bb0,  0x1c40,  0x1c50,  0xa620,  0xa8d0,  0xa900,  0xa9d0,  0xa9f0,
    0xaa50,  0xabf0,  0xff10,  0x104a0, 0x10d30, 0x11066, 0x110f0, 0x11136, 0x111d0, 0x112f0, 0x11450,
    0x114d0, 0x11650, 0x116c0, 0x11730, 0x118e0, 0x11950, 0x11c50, 0x11d50, 0x11da0, 0x16a60, 0x16ac0,
    0x16b50, 0x1d7ce, 0x1d7d8, 0x1d7e2, 0x1d7ec, 0x1d7f6, 0x1e140, 0x1e2f0, 0x1e950, 0x1fbf0};

// Only the ASCII white space; to_ascii has already turned the wider kinds into ' ' where there
// were any.
bool is_py_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The host's first step for both conversions: Unicode white space becomes a
// space, Unicode decimal digits their ASCII digit; any other code point above
// ASCII (or DEL) ends the text with '?', which no grammar accepts. Returns
// false for malformed UTF-8.
bool to_ascii(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    if (!decode_utf8(s, i, cp)) return false;
    if (cp < 127) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    bool done = false;
    for (char32_t sp : kUnicodeSpaces)
      if (cp == sp) {
        out.push_back(' ');
        done = true;
        break;
      }
    if (done) continue;
    for (char32_t z : kDecimalZeros)
      if (cp >= z && cp < z + 10) {
        // U+0663 lies in the run that begins at 0x660, so cp - z is 3 and the digit is '3'.
        out.push_back(static_cast<char>('0' + (cp - z)));
        done = true;
        break;
      }
    if (done) continue;
    // The rest of the text is dropped undecoded, so malformed UTF-8 after this point still returns
    // true; the caller then fails on the '?' and quotes the original text.
    out.push_back('?');
    return true;
  }
  return true;
}

// Uses the same bound as to_ascii, so a text with DEL also takes the converting path.
bool plain_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 127) return false;
  return true;
}

[[noreturn]] void float_error(std::string_view original) {
  throw std::invalid_argument("could not convert string to float: " + str_repr(original));
}

// Case-insensitive match of a lowercase word.
bool equals_nocase(std::string_view s, std::string_view word) {
  if (s.size() != word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// Parses a whole stripped text (no underscores) by the float grammar;
// false when it is not one.
bool parse_float_body(std::string_view s, double& value) {
  // The sign is taken off first because std::from_chars accepts no leading '+'. A second sign, as
  // in "+-1", finds no digit and fails.
  bool negative = false;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  std::string_view body = s.substr(i);
  if (equals_nocase(body, "inf") || equals_nocase(body, "infinity")) {
    value = negative ? -__builtin_inf() : __builtin_inf();
    return true;
  }
  if (equals_nocase(body, "nan")) {
    value = negative ? -__builtin_nan("") : __builtin_nan("");
    return true;
  }
  // digits [. digits] | . digits, then [e [sign] digits]
  std::size_t p = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  std::int64_t lead_pos = -1;  // decimal magnitude of the first nonzero digit
  while (p < body.size() && is_digit(body[p])) {
    if (lead_pos < 0 && body[p] != '0') lead_pos = static_cast<std::int64_t>(int_digits);
    ++p;
    ++int_digits;
  }
  std::int64_t magnitude = 0;
  // For "00123" int_digits is 5 and lead_pos 2, so magnitude is 3: the number is 0.123 x 10^3.
  if (lead_pos >= 0) magnitude = static_cast<std::int64_t>(int_digits) - lead_pos;
  if (p < body.size() && body[p] == '.') {
    ++p;
    while (p < body.size() && is_digit(body[p])) {
      if (lead_pos < 0 && body[p] != '0') {
        lead_pos = 0;
        // For ".00123" two zeros have been counted, so magnitude is -2: the number is 0.123 x
        // 10^-2.
        magnitude = -static_cast<std::int64_t>(frac_digits);
      }
      ++p;
      ++frac_digits;
    }
  }
  if (int_digits + frac_digits == 0) return false;
  std::int64_t exponent = 0;
  if (p < body.size() && (body[p] == 'e' || body[p] == 'E')) {
    ++p;
    bool eneg = false;
    if (p < body.size() && (body[p] == '+' || body[p] == '-')) {
      eneg = body[p] == '-';
      ++p;
    }
    std::size_t ed = 0;
    while (p < body.size() && is_digit(body[p])) {
      // Stops growing at nine digits, so a long exponent cannot overflow. The value only helps to
      // tell overflow from underflow; from_chars reads the real exponent from the text.
      if (exponent < 100000000) exponent = exponent * 10 + (body[p] - '0');
      ++p;
      ++ed;
    }
    if (ed == 0) return false;
    if (eneg) exponent = -exponent;
  }
  if (p != body.size()) return false;
  double v = 0.0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // For "1e400" magnitude 1 plus exponent 400 is positive, which gives infinity; for "1e-400" the
  // sum is -399, which gives zero.
  if (r.ec == std::errc::result_out_of_range) {
    // Out of range: an overflow is infinity, an underflow zero (the host
    // does not complain about either).
    v = (lead_pos >= 0 && magnitude + exponent > 0) ? __builtin_inf() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return false;
  }
  // Negating a zero too keeps the sign of "-0" and of a negative underflow.
  value = negative ? -v : v;
  return true;
}

}  // namespace

// Converts to ASCII only when needed, checks and drops underscores, strips white space at both
// ends and hands the core to parse_float_body. Each failure quotes the text as given, not the
// converted one.
double parse_float(std::string_view text) {
  std::string ascii_buf;
  std::string_view s = text;
  if (!plain_ascii(text)) {
    if (!to_ascii(text, ascii_buf)) float_error(text);
    s = ascii_buf;
  }
  if (s.find('\0') != std::string_view::npos) float_error(text);
  std::string joined;
  if (s.find('_') != std::string_view::npos) {
    // Underscores only between digits; they are dropped.
    joined.reserve(s.size());
    char prev = 0;
    for (char c : s) {
      if (c == '_') {
        // prev is 0 at the start, so a leading '_' fails here, as does the second one of "1__2".
        if (!is_digit(prev)) float_error(text);
      } else {
        joined.push_back(c);
        // The character after '_' must be a digit: "1_.5" and "1_e5" fail, while "1_000.5" becomes
        // "1000.5".
        if (prev == '_' && !is_digit(c)) float_error(text);
      }
      prev = c;
    }
    if (prev == '_') float_error(text);
    s = joined;
  }
  std::size_t b = 0, e = s.size();
  while (b < e && is_py_space(s[b])) ++b;
  // The text is empty or all white space. Past this point s[b] is not a space, so trimming the end
  // may stop at b + 1.
  if (b == e) float_error(text);
  while (e > b + 1 && is_py_space(s[e - 1])) --e;
  double v;
  if (!parse_float_body(s.substr(b, e - b), v)) float_error(text);
  return v;
}

namespace {

[[noreturn]] void int_error(std::string_view original) {
  // The host truncates the repr to 200 characters.
  std::string r = str_repr(original);
  std::size_t n = 0, i = 0;
  while (i < r.size()) {
    // Counts code points by their first bytes and stops at the start of the 201st, so the cut
    // never splits a character.
    if (!is_utf8_continuation(static_cast<unsigned char>(r[i]))) {
      if (n == 200) break;
      ++n;
    }
    ++i;
  }
  r.resize(i);
  throw std::invalid_argument("invalid literal for int() with base 10: " + r);
}

}  // namespace

// Scans once from left to right: white space, a sign, digits with single underscores, white space.
// Grammar errors are thrown as they are met, while the digit limit and the range wait until the
// whole text has proved valid.
std::int64_t parse_int(std::string_view text) {
  std::string ascii_buf;
  std::string_view s = text;
  if (!plain_ascii(text)) {
    if (!to_ascii(text, ascii_buf)) int_error(text);
    s = ascii_buf;
  }
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n && is_py_space(s[i])) ++i;
  bool negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  // Catches "_1" and "+_1", which the loop would let through because prev is still 0 there.
  if (i < n && s[i] == '_') int_error(text);
  const std::size_t start = i;
  std::size_t digits = 0;
  char prev = 0;
  // Magnitude accumulated as unsigned; `overflow` once beyond 2^63.
  std::uint64_t mag = 0;
  bool overflow = false;
  while (i < n && (is_digit(s[i]) || s[i] == '_')) {
    if (s[i] == '_') {
      if (prev == '_') int_error(text);
    } else {
      // Counting goes on after an overflow because the 4300 limit below needs the full number,
      // leading zeros included.
      ++digits;
      const unsigned d = static_cast<unsigned>(s[i] - '0');
      if (!overflow) {
        // Tests before multiplying: with mag 1844674407370955161 a digit 5 still gives exactly
        // UINT64_MAX, while a digit 6 lowers the bound to 1844674407370955160 and sets overflow.
        if (mag > (UINT64_MAX - d) / 10)
          overflow = true;
        else
          mag = mag * 10 + d;
      }
    }
    prev = s[i];
    ++i;
  }
  if (prev == '_') int_error(text);
  if (i == start) int_error(text);
  while (i < n && is_py_space(s[i])) ++i;
  if (i != n) int_error(text);
  // Comes before the range test, so a text of 5000 digits gets this message and not the overflow
  // one.
  if (digits > 4300) {
    throw std::invalid_argument("Exceeds the limit (4300 digits) for integer string conversion: value has " +
                                std::to_string(digits) +
                                " digits; use sys.set_int_max_str_digits() to increase the limit");
  }
  constexpr std::uint64_t kMinMag = 9223372036854775808ULL;
  if (overflow || mag > (negative ? kMinMag : kMinMag - 1))
    throw std::overflow_error("Python int too large to convert to C long");
  // Negates while still unsigned, since 2^63 does not fit a positive int64; mag 2^63 comes out as
  // itself and casts to the smallest int64.
  return negative ? static_cast<std::int64_t>(~mag + 1) : static_cast<std::int64_t>(mag);
}

}  // namespace qorvex::native
