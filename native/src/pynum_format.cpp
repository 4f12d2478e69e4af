// format(value, spec) for floats, ints and texts: the host's format-spec
// mini-language, its checks and messages, its grouping and padding.
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "pynum_internal.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/utf8.hpp"

namespace qorvex::native {
namespace {

using pynum_detail::layout_float;

// pybind11 translates std::invalid_argument to ValueError, and the std::overflow_error thrown for
// 'c' below to OverflowError.
[[noreturn]] void value_error(std::string msg) { throw std::invalid_argument(std::move(msg)); }

bool is_alignment_token(char c) { return c == '<' || c == '>' || c == '=' || c == '^'; }
bool is_sign_element(char c) { return c == ' ' || c == '+' || c == '-'; }

// A decimal integer of the spec; false when it does not fit.
bool read_integer(std::string_view spec, std::size_t& pos, std::int64_t& value, int& consumed) {
  value = 0;
  // Lets the caller tell a missing number from a written 0, since the value is 0 in both cases.
  consumed = 0;
  while (pos < spec.size() && spec[pos] >= '0' && spec[pos] <= '9') {
    int digit = spec[pos] - '0';
    // Tested before the multiplication, so the next line cannot overflow: after 922337203685477580
    // a digit of 7 still fits (INT64_MAX) and an 8 is refused.
    if (value > (INT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
    ++pos;
    ++consumed;
  }
  return true;
}

void invalid_thousands_separator_type(char specifier, char type) {
  std::string msg = "Cannot specify '";
  msg.push_back(specifier);
  msg += "' with '";
  unsigned char t = static_cast<unsigned char>(type);
  // Bytes 33 to 127 appear as themselves, the others in hex: a space as the type is shown as \x20.
  if (t > 32 && t < 128) {
    msg.push_back(type);
  } else {
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(t), 16);
    msg += "\\x";
    msg.append(buf, r.ptr);
  }
  msg += "'.";
  value_error(std::move(msg));
}

[[noreturn]] void unknown_presentation_type(std::string_view type_text, const char* type_name) {
  std::string msg = "Unknown format code '";
  // The text must not be empty. Callers pass either the single type byte or the whole multi-byte
  // sequence, so that é is reported as \xe9.
  unsigned char t = static_cast<unsigned char>(type_text[0]);
  if (t > 32 && t < 128) {
    msg.push_back(type_text[0]);
  } else {
    // The host prints a code point in hex; decode the UTF-8 sequence.
    std::size_t at = 0;
    const auto cp = static_cast<unsigned>(next_code_point(type_text, at));
    char buf[12];
    auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
    msg += "\\x";
    msg.append(buf, r.ptr);
  }
  msg += "' for object of type '";
  msg += type_name;
  msg += "'";
  value_error(std::move(msg));
}

// ---------------------------------------------------------------------------
// Grouping: the host's thousands insertion, including zero padding to
// `min_width` with separators among the added zeros. `digits` are ASCII.

void append_grouped(std::string& out, std::string_view digits, std::int64_t min_width, int group,
                    char sep) {
  // fill_number's subtraction goes below zero when no width is given or the sign, prefix and
  // fraction already fill it.
  if (min_width < 0) min_width = 0;
  std::int64_t remaining = static_cast<std::int64_t>(digits.size());
  if (sep == 0) {
    // Without a separator the zeros simply go in front: "42" with a min_width of 5 gives "00042".
    std::int64_t len = std::max<std::int64_t>(std::max(remaining, min_width), 1);
    out.append(static_cast<std::size_t>(len - remaining), '0');
    out.append(digits);
    return;
  }
  // Built right to left, then reversed into place.
  std::string rev;
  rev.reserve(digits.size() + digits.size() / 3 + 4);
  std::size_t dpos = digits.size();
  bool use_sep = false;
  for (;;) {
    // Each round emits one group, digits first and then zeros. For "1234", min_width 7 and groups
    // of 3, the first round takes 234 and leaves one digit and a width of 3 after the separator;
    // the second takes 1 and two zeros, giving "001,234".
    std::int64_t len = std::min<std::int64_t>(group, std::max<std::int64_t>(std::max(remaining, min_width), 1));
    std::int64_t n_zeros = std::max<std::int64_t>(0, len - remaining);
    std::int64_t n_chars = std::max<std::int64_t>(0, std::min(remaining, len));
    // Written at the start of the next group, so a separator never ends up leading the number.
    if (use_sep) rev.push_back(sep);
    for (std::int64_t i = 0; i < n_chars; ++i) rev.push_back(digits[--dpos]);
    rev.append(static_cast<std::size_t>(n_zeros), '0');
    use_sep = true;
    remaining -= n_chars;
    min_width -= len;
    if (remaining <= 0 && min_width <= 0) break;
    // This can leave a width of 0 with the loop still running; the next round then adds one zero,
    // because a separator may not lead. "1234" with min_width 8 therefore becomes "0,001,234",
    // nine characters wide.
    min_width -= 1;  // the separator's width
  }
  out.append(rev.rbegin(), rev.rend());
}

void append_fill(std::string& out, const FormatSpec& spec, std::int64_t n) {
  if (n <= 0) return;
  // The fill is one code point as zero-terminated UTF-8, so a zero second byte means a single-byte
  // fill. The count n is in code points, not bytes.
  if (spec.fill[1] == 0) {
    out.append(static_cast<std::size_t>(n), spec.fill[0]);
  } else {
    for (std::int64_t i = 0; i < n; ++i) out.append(spec.fill);
  }
}

// The host's number layout:
//   <lpadding> <sign> <prefix> <spadding> <grouped digits> <decimal> <remainder> <rpadding>
// `number` is the value's text without its '-' (which is `negative`);
// `n_digits` leading characters of it are the integer digits; `remainder`
// starts after the decimal point when `has_decimal`.
void fill_number(std::string& out, const FormatSpec& spec, char align, bool negative, std::string_view prefix,
                 std::string_view number, std::size_t n_digits, bool has_decimal, int group, char sep,
                 bool upper_digits) {
  const std::string_view digits = number.substr(0, n_digits);
  // Holds whatever follows the integer digits: fraction, exponent, a percent sign, or all of "inf"
  // and "nan".
  const std::string_view remainder = number.substr(n_digits + (has_decimal ? 1 : 0));
  char sign = 0;
  if (spec.sign == '+')
    sign = negative ? '-' : '+';
  else if (spec.sign == ' ')
    sign = negative ? '-' : ' ';
  else if (negative)
    sign = '-';
  const std::int64_t n_sign = sign ? 1 : 0;
  const std::int64_t n_non_digit = n_sign + static_cast<std::int64_t>(prefix.size()) + (has_decimal ? 1 : 0) +
                                   static_cast<std::int64_t>(remainder.size());
  // Only zeros placed after the sign count as part of the number. They are left to append_grouped
  // so that separators fall among them; any other fill is added as plain padding below.
  const bool zero_fill = spec.fill[0] == '0' && spec.fill[1] == 0;
  const std::int64_t min_width = (zero_fill && align == '=') ? spec.width - n_non_digit : 0;

  std::string grouped;
  // With no integer digits, as for inf, the zeros come from spadding instead: infinity with "06"
  // gives "000inf".
  if (!digits.empty()) append_grouped(grouped, digits, min_width, group, sep);
  if (upper_digits)
    for (char& c : grouped)
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');

  std::int64_t lpad = 0, spad = 0, rpad = 0;
  // Uses the real grouped length, which may exceed the width by one. The result is then negative
  // and nothing is added, as also happens for a width of -1.
  const std::int64_t padding = spec.width - (n_non_digit + static_cast<std::int64_t>(grouped.size()));
  if (padding > 0) {
    switch (align) {
      case '<':
        rpad = padding;
        break;
      case '^':
        // An odd column goes to the right: a padding of 5 splits into 2 and 3.
        lpad = padding / 2;
        rpad = padding - lpad;
        break;
      case '=':
        spad = padding;
        break;
      default:
        lpad = padding;
        break;
    }
  }
  append_fill(out, spec, lpad);
  if (sign) out.push_back(sign);
  if (upper_digits) {
    for (char c : prefix) out.push_back(c == 'x' ? 'X' : c);
  } else {
    out.append(prefix);
  }
  append_fill(out, spec, spad);
  out.append(grouped);
  if (has_decimal) out.push_back('.');
  out.append(remainder);
  append_fill(out, spec, rpad);
}

void float_body(std::string& out, double x, const FormatSpec& spec) {
  if (spec.precision > INT_MAX) value_error("precision too big");
  char type = spec.type;
  bool add_dot_0 = false;
  std::int64_t default_precision = 6;
  // No type means the repr layout with ".0" kept on whole numbers. If a precision is given, 'r'
  // turns into 'g' below while add_dot_0 stays set.
  if (type == 0) {
    add_dot_0 = true;
    type = 'r';
    default_precision = 0;
  }
  if (type == 'n') type = 'g';
  bool add_pct = false;
  if (type == '%') {
    type = 'f';
    // Scaled before the layout, so the precision applies to the percentage: 0.256 with ".0%" is
    // rounded as 25.6 and gives "26%".
    x *= 100;
    add_pct = true;
  }
  std::int64_t precision = spec.precision;
  if (precision < 0)
    precision = default_precision;
  else if (type == 'r')
    type = 'g';
  // Case travels as a flag, so layout_float gets the lower-case code.
  const bool upper = type == 'E' || type == 'F' || type == 'G';
  const char code = upper ? static_cast<char>(type - 'A' + 'a') : type;

  // With no width, forced sign or grouping there is nothing to arrange around the number, so it is
  // written straight into `out` with its own minus sign.
  const bool fast = spec.sign != '+' && spec.sign != ' ' && spec.width == -1 && spec.type != 'n' && !spec.grouping;
  if (fast) {
    layout_float(out, x, code, precision, add_dot_0, spec.alternate, upper, spec.no_neg_0);
    if (add_pct) out.push_back('%');
    return;
  }
  std::string buf;
  layout_float(buf, x, code, precision, add_dot_0, spec.alternate, upper, spec.no_neg_0);
  if (add_pct) buf.push_back('%');
  // A view into buf, which must not change from here on; the percent sign is therefore added
  // first.
  std::string_view number(buf);
  bool negative = false;
  // The minus is split off so that fill_number can put padding between it and the digits.
  if (!number.empty() && number[0] == '-') {
    negative = true;
    number.remove_prefix(1);
  }
  std::size_t n_digits = 0;
  while (n_digits < number.size() && number[n_digits] >= '0' && number[n_digits] <= '9') ++n_digits;
  const bool has_decimal = n_digits < number.size() && number[n_digits] == '.';
  // A leading 0 in the spec pads after the sign unless an alignment is written: -1.5 with "07"
  // gives "-0001.5".
  const char align = spec.align ? spec.align : (spec.zero_pad && !spec.fill_given ? '=' : '>');
  fill_number(out, spec, align, negative, {}, number, n_digits, has_decimal, 3,
              spec.type == 'n' ? 0 : spec.grouping, false);
}

// The spec's type, checked as the host's parser checks it against the
// grouping option (the default type is filled in first).
FormatSpec with_default_type(const FormatSpec& spec, char default_type) {
  FormatSpec s = spec;
  // Filled in before check_grouping, so a text formatted with "," is refused with 's' named in the
  // message.
  if (s.type == 0) s.type = default_type;
  return s;
}

void check_grouping(const FormatSpec& s, int& group) {
  // Set even when no grouping is asked for, since callers pass it on regardless.
  group = 3;
  if (!s.grouping) return;
  switch (s.type) {
    case 'd': case 'e': case 'f': case 'g': case 'E': case 'G': case '%': case 'F': case 0:
      return;
    case 'b': case 'o': case 'x': case 'X':
      // Binary, octal and hex digits go in fours, and only with '_': 1048575 with "_x" gives
      // "f_ffff". A comma falls through to the error.
      if (s.grouping == '_') {
        group = 4;
        return;
      }
      [[fallthrough]];
    default:
      invalid_thousands_separator_type(s.grouping, s.type);
  }
}

}  // namespace

// One pass from left to right: fill and alignment, sign, z, #, 0, width, grouping, precision,
// type. An option is recognised only at its own place, and what remains must be the type. Whether
// the options suit the value is left to the append_format functions; type_name serves the messages
// only.
FormatSpec parse_format_spec(std::string_view spec, const char* type_name) {
  FormatSpec f;
  f.empty = spec.empty();
  std::size_t pos = 0;
  const std::size_t end = spec.size();
  // A fill character is one code point followed by an alignment token.
  const int first_len = end ? utf8_sequence_length(static_cast<unsigned char>(spec[0])) : 0;
  // Tried before the plain alignment, so in "<<5" the first character is the fill and the second
  // the alignment.
  if (end >= static_cast<std::size_t>(first_len) + 1 && first_len > 0 && is_alignment_token(spec[first_len])) {
    // Cleared first, so that the copied code point is followed by the zero byte append_fill relies
    // on.
    std::memset(f.fill, 0, sizeof f.fill);
    std::memcpy(f.fill, spec.data(), static_cast<std::size_t>(first_len));
    f.fill_given = true;
    f.align = spec[first_len];
    pos = static_cast<std::size_t>(first_len) + 1;
  } else if (end >= 1 && is_alignment_token(spec[0])) {
    f.align = spec[0];
    pos = 1;
  }
  if (pos < end && is_sign_element(spec[pos])) f.sign = spec[pos++];
  if (pos < end && spec[pos] == 'z') {
    f.no_neg_0 = true;
    ++pos;
  }
  if (pos < end && spec[pos] == '#') {
    f.alternate = true;
    ++pos;
  }
  // After an explicit fill the 0 is just the width's first digit: "*<05" means width 5 filled with
  // stars. With an alignment but no fill it still sets the fill, so 42 with "<05" gives "42000".
  if (!f.fill_given && pos < end && spec[pos] == '0') {
    f.fill[0] = '0';
    f.zero_pad = true;
    ++pos;
  }
  int consumed = 0;
  if (!read_integer(spec, pos, f.width, consumed)) value_error("Too many decimal digits in format string");
  // -1 stands for no width. A spec of "0" alone ends here too, its digit having been taken as the
  // zero-padding flag.
  if (consumed == 0) f.width = -1;
  if (pos < end && spec[pos] == ',') {
    f.grouping = ',';
    ++pos;
  }
  if (pos < end && spec[pos] == '_') {
    if (f.grouping) value_error("Cannot specify both ',' and '_'.");
    f.grouping = '_';
    ++pos;
  }
  // Catches the order "_,"; the order ",_" was caught above.
  if (pos < end && spec[pos] == ',' && f.grouping == '_') value_error("Cannot specify both ',' and '_'.");
  if (pos < end && spec[pos] == '.') {
    ++pos;
    if (!read_integer(spec, pos, f.precision, consumed)) value_error("Too many decimal digits in format string");
    if (consumed == 0) value_error("Format specifier missing precision");
  }
  if (pos < end) {
    // One code point may remain: the type.
    const std::size_t rest = end - pos;
    // More than one byte is accepted only as a single UTF-8 sequence: "dd" is an invalid
    // specifier, while "é" goes on to be reported as an unknown code.
    if (rest > 1 && rest != static_cast<std::size_t>(utf8_sequence_length(static_cast<unsigned char>(spec[pos])))) {
      std::string msg = "Invalid format specifier '";
      msg.append(spec);
      msg += "' for object of type '";
      msg += type_name;
      msg += "'";
      value_error(std::move(msg));
    }
    if (rest > 1) unknown_presentation_type(spec.substr(pos), type_name);
    f.type = spec[pos];
  }
  return f;
}

void append_format_float(std::string& out, double x, const FormatSpec& spec) {
  if (spec.empty) {
    append_float_repr(out, x);
    return;
  }
  int group;
  // Called for its check alone; float_body groups by three whatever comes back.
  check_grouping(spec, group);
  switch (spec.type) {
    case 0: case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'n': case '%':
      float_body(out, x, spec);
      return;
    default:
      unknown_presentation_type(std::string_view(&spec.type, 1), "float");
  }
}

void append_format_int(std::string& out, std::int64_t v, const FormatSpec& given) {
  if (given.empty) {
    append_int_repr(out, v);
    return;
  }
  const FormatSpec spec = with_default_type(given, 'd');
  int group;
  check_grouping(spec, group);
  switch (spec.type) {
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case '%':
      // Integers beyond 2^53 in magnitude may be rounded by this conversion. It comes before the
      // precision check, because a precision is valid for these types.
      float_body(out, static_cast<double>(v), spec);
      return;
    case 'b': case 'c': case 'd': case 'o': case 'x': case 'X': case 'n':
      break;
    default:
      unknown_presentation_type(std::string_view(&spec.type, 1), "int");
  }
  if (spec.precision != -1) value_error("Precision not allowed in integer format specifier");
  if (spec.no_neg_0) value_error("Negative zero coercion (z) not allowed in integer format specifier");
  const char align = spec.align ? spec.align : (spec.zero_pad && !spec.fill_given ? '=' : '>');
  if (spec.type == 'c') {
    if (spec.sign) value_error("Sign not allowed with integer format specifier 'c'");
    if (spec.alternate) value_error("Alternate form (#) not allowed with integer format specifier 'c'");
    if (v < 0 || v > 0x10ffff) throw std::overflow_error("%c arg not in range(0x110000)");
    char ch[4];
    // The character counts as one column of "remainder": it is not grouped.
    std::string_view text(ch, static_cast<std::size_t>(encode_utf8(static_cast<char32_t>(v), ch)));
    FormatSpec s = spec;
    const std::int64_t extra = static_cast<std::int64_t>(text.size()) - 1;
    // fill_number measures bytes. The euro sign (8364) takes 3, so a width of 5 is raised to 7 and
    // leaves 4 columns of padding beside the one character.
    if (s.width >= 0) s.width += extra;  // width counts code points, not bytes
    fill_number(out, s, align, false, {}, text, 0, false, 3, 0, false);
    return;
  }
  int base = 10;
  const char* prefix = "";
  switch (spec.type) {
    case 'b': base = 2; prefix = "0b"; break;
    case 'o': base = 8; prefix = "0o"; break;
    case 'x': case 'X': base = 16; prefix = "0x"; break;
    default: break;
  }
  const bool negative = v < 0;
  // Negated as unsigned, because -v would overflow for INT64_MIN; this gives 2^63 as it should.
  const std::uint64_t mag = negative ? (~static_cast<std::uint64_t>(v) + 1) : static_cast<std::uint64_t>(v);
  // Room for the longest case, 64 binary digits.
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string_view digits(buf, static_cast<std::size_t>(r.ptr - buf));
  // The whole text is integer digits, and the prefix counts towards the width: 255 with "#06x"
  // gives "0x00ff".
  fill_number(out, spec, align, negative, spec.alternate ? std::string_view(prefix) : std::string_view(), digits,
              digits.size(), false, group, spec.type == 'n' ? 0 : spec.grouping, spec.type == 'X');
}

void append_format_str(std::string& out, std::string_view s, const FormatSpec& given) {
  if (given.empty) {
    out.append(s);
    return;
  }
  const FormatSpec spec = with_default_type(given, 's');
  int group;
  check_grouping(spec, group);
  if (spec.type != 's') unknown_presentation_type(std::string_view(&spec.type, 1), "str");
  if (spec.sign) value_error("Sign not allowed in string format specifier");
  if (spec.no_neg_0) value_error("Negative zero coercion (z) not allowed in string format specifier");
  if (spec.alternate) value_error("Alternate form (#) not allowed in string format specifier");
  // Only a written '=' is refused. A leading 0 sets the fill but no alignment, so "ab" with "05"
  // gives "ab000".
  if (spec.align == '=') value_error("'=' alignment not allowed in string format specifier");
  std::int64_t len = static_cast<std::int64_t>(count_code_points(s));
  std::string_view text = s;
  if (spec.precision >= 0 && len > spec.precision) {
    // Keep the first `precision` code points.
    std::size_t i = 0;
    std::int64_t n = 0;
    while (i < s.size() && n < spec.precision) {
      // Steps over whole sequences, so no character is cut in half.
      i += static_cast<std::size_t>(utf8_sequence_length(static_cast<unsigned char>(s[i])));
      ++n;
    }
    // The last step can pass the end if the text stops inside a sequence.
    text = s.substr(0, std::min(i, s.size()));
    len = spec.precision;
  }
  const std::int64_t padding = spec.width > len ? spec.width - len : 0;
  const char align = spec.align ? spec.align : '<';
  std::int64_t lpad = 0, rpad = 0;
  if (align == '>')
    lpad = padding;
  else if (align == '^') {
    lpad = padding / 2;
    rpad = padding - lpad;
  } else
    rpad = padding;
  append_fill(out, spec, lpad);
  out.append(text);
  append_fill(out, spec, rpad);
}

// Parses the spec on each call; to format many values, parse once and reuse the result with
// append_format_float.
std::string format_float(double x, std::string_view spec) {
  std::string out;
  append_format_float(out, x, parse_format_spec(spec, "float"));
  return out;
}

std::string format_int(std::int64_t v, std::string_view spec) {
  std::string out;
  append_format_int(out, v, parse_format_spec(spec, "int"));
  return out;
}

std::string format_str(std::string_view s, std::string_view spec) {
  std::string out;
  append_format_str(out, s, parse_format_spec(spec, "str"));
  return out;
}

}  // namespace qorvex::native
