#pragma once
// UTF-8 as the host reads and writes it, on bytes (no Python involved, any
// thread). Bytes are read as unsigned char: `char` is unsigned on some
// targets and signed on others.
//
//   append_utf8(out, U'€');                        // "\xE2\x82\xAC"
//   std::size_t i = 0; char32_t cp;
//   while (i < s.size() && decode_utf8(s, i, cp)) ...   // strict, as bytes.decode()
//   if (!valid_utf8(bytes, error)) raise(error);   // the decoder's own message
#include <cstddef>
#include <string>
#include <string_view>

namespace qorvex::native {

inline bool is_utf8_continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// The length of the sequence a lead byte starts (1 for ASCII and for a byte
// that cannot start one).
inline int utf8_sequence_length(unsigned char lead) noexcept {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Code points of well-formed text (every byte that is not a continuation
// byte starts one).
inline std::size_t count_code_points(std::string_view s) noexcept {
  std::size_t n = 0;
  for (char c : s)
    if (!is_utf8_continuation(static_cast<unsigned char>(c))) ++n;
  return n;
}

// Writes the UTF-8 of a code point (lone surrogates in their three-byte form,
// as the "surrogatepass" handler writes them) to `out` (room for 4 bytes);
// returns the number of bytes.
inline int encode_utf8(char32_t cp, char* out) noexcept {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

inline void append_utf8(std::string& out, char32_t cp) {
  char buf[4];
  out.append(buf, static_cast<std::size_t>(encode_utf8(cp, buf)));
}

// Which encoded surrogates (U+D800..U+DFFF in three bytes) a decoder takes:
// the strict codec refuses them, "surrogatepass" reads them as code points.
enum class Surrogates { refuse, pass };

namespace utf8_detail {
// What a lead byte asks of the bytes after it: how many continuation bytes,
// and the range of the first (the others are 0x80..0xBF). `need` 0: the byte
// starts no sequence.
struct Lead {
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};
inline Lead lead_of(unsigned char c, Surrogates surrogates) noexcept {
  Lead l;
  if (c >= 0xC2 && c <= 0xDF) {
    l.need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    l.need = 2;
    if (c == 0xE0) l.lo = 0xA0;
    if (c == 0xED && surrogates == Surrogates::refuse) l.hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    l.need = 3;
    if (c == 0xF0) l.lo = 0x90;
    if (c == 0xF4) l.hi = 0x8F;
  }
  return l;
}
}  // namespace utf8_detail

// Decodes the code point at s[i] as the host's UTF-8 codec does (no overlong
// forms, nothing above U+10FFFF, surrogates as `surrogates` says) and moves
// `i` past it. False, with `i` unchanged, for a malformed or cut sequence.
inline bool decode_utf8(std::string_view s, std::size_t& i, char32_t& cp,
                        Surrogates surrogates = Surrogates::refuse) noexcept {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    ++i;
    return true;
  }
  const utf8_detail::Lead lead = utf8_detail::lead_of(c, surrogates);
  if (lead.need == 0 || i + lead.need >= s.size()) return false;
  char32_t v = c & (0x7F >> (lead.need + 1));
  for (std::size_t k = 1; k <= lead.need; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (cc < lead.lo || cc > lead.hi) : !is_utf8_continuation(cc)) return false;
    v = (v << 6) | (cc & 0x3F);
  }
  cp = v;
  i += lead.need + 1;
  return true;
}

// The code point at s[i] of text known to be UTF-8 with surrogates passed
// (what the host's "surrogatepass" writes); a byte that starts nothing is
// read as the code point of its value. Moves `i` past what it read.
inline char32_t next_code_point(std::string_view s, std::size_t& i) noexcept {
  char32_t cp;
  if (decode_utf8(s, i, cp, Surrogates::pass)) return cp;
  return static_cast<unsigned char>(s[i++]);
}

// True when the bytes are UTF-8 as the host's strict decoder accepts them;
// otherwise `error` holds the decoder's message ("'utf-8' codec can't decode
// byte 0xff in position 3: invalid start byte", ...).
inline bool valid_utf8(std::string_view b, std::string& error) {
  std::size_t k = 0;
  char32_t cp;
  while (k < b.size()) {
    if (decode_utf8(b, k, cp)) continue;
    static const char* hex = "0123456789abcdef";
    const auto c = static_cast<unsigned char>(b[k]);
    const std::string byte = std::string("0x") + hex[c >> 4] + hex[c & 0xF];
    const std::string at = " in position " + std::to_string(k);
    const utf8_detail::Lead lead = utf8_detail::lead_of(c, Surrogates::refuse);
    error = "'utf-8' codec can't decode byte " + byte + at + ": invalid start byte";
    for (std::size_t j = 1; lead.need != 0 && j <= lead.need; ++j) {
      if (k + j >= b.size()) {
        const std::size_t last = b.size() - 1;
        error = last == k ? "'utf-8' codec can't decode byte " + byte + at + ": unexpected end of data"
                          : "'utf-8' codec can't decode bytes in position " + std::to_string(k) + "-" +
                                std::to_string(last) + ": unexpected end of data";
        break;
      }
      const auto cc = static_cast<unsigned char>(b[k + j]);
      if (j == 1 ? (cc < lead.lo || cc > lead.hi) : !is_utf8_continuation(cc)) {
        error = "'utf-8' codec can't decode byte " + byte + at + ": invalid continuation byte";
        break;
      }
    }
    return false;
  }
  return true;
}

}  // namespace qorvex::native
