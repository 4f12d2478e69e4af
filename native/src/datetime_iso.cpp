// ISO 8601 text: datetime.isoformat, and the reader of Python 3.10's
// datetime.fromisoformat / date.fromisoformat. The host is 3.11, whose reader
// accepts much more ("Z", basic formats, week dates, any fraction length), so
// the 3.10 reader is written here, step for step as 3.10 reads: a date of
// exactly ten characters, any one character (of any UTF-8 length), then
// HH[:MM[:SS[.fff[fff]]]] up to the first '+' or '-', then an offset of
// exactly 6, 9 or 16 characters.
#include <cstdio>

#include "qorvex/native/datetime.hpp"
#include "qorvex/native/utf8.hpp"

namespace qorvex::native {

namespace {

// Reads exactly n digits into *var (accumulating, as 3.10 does); nullptr when
// a character is not a digit (the terminating NUL included).
const char* parse_digits(const char* ptr, int* var, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const unsigned tmp = static_cast<unsigned>(*(ptr++) - '0');
    if (tmp > 9) return nullptr;
    *var = *var * 10 + static_cast<int>(tmp);
  }
  return ptr;
}

// 0 success, -1 bad component, -2 bad separator.
int parse_isoformat_date(const char* p, int* year, int* month, int* day) {
  p = parse_digits(p, year, 4);
  if (!p) return -1;
  if (*(p++) != '-') return -2;
  p = parse_digits(p, month, 2);
  if (!p) return -1;
  if (*(p++) != '-') return -2;
  p = parse_digits(p, day, 2);
  if (!p) return -1;
  return 0;
}

// HH[:MM[:SS[.fff[fff]]]] in [tstr, tstr_end). 0: success at the end of the
// string; 1: success with more text after; negative: failure.
int parse_hh_mm_ss_ff(const char* tstr, const char* tstr_end, int* hour, int* minute, int* second,
                      int* microsecond) {
  const char* p = tstr;
  const char* p_end = tstr_end;
  int* vals[3] = {hour, minute, second};
  for (size_t i = 0; i < 3; ++i) {
    p = parse_digits(p, vals[i], 2);
    if (!p) return -3;
    const char c = *(p++);
    if (p >= p_end) return c != '\0';
    if (c == ':') continue;
    if (c == '.') break;
    return -4;
  }
  const size_t len_remains = static_cast<size_t>(p_end - p);
  if (!(len_remains == 6 || len_remains == 3)) return -3;
  p = parse_digits(p, microsecond, len_remains);
  if (!p) return -3;
  if (len_remains == 3) *microsecond *= 1000;
  return *p != '\0';
}

// 0: success without offset; 1: with offset; negative: failure.
int parse_isoformat_time(const char* dtstr, size_t dtlen, int* hour, int* minute, int* second,
                         int* microsecond, int* tzoffset, int* tzmicrosecond) {
  const char* p = dtstr;
  const char* p_end = dtstr + dtlen;
  const char* tzinfo_pos = p;
  do {
    if (*tzinfo_pos == '+' || *tzinfo_pos == '-') break;
  } while (++tzinfo_pos < p_end);

  int rv = parse_hh_mm_ss_ff(dtstr, tzinfo_pos, hour, minute, second, microsecond);
  if (rv < 0) return rv;
  if (tzinfo_pos == p_end) return rv == 1 ? -5 : 0;

  const size_t tzlen = static_cast<size_t>(p_end - tzinfo_pos);
  if (!(tzlen == 6 || tzlen == 9 || tzlen == 16)) return -5;
  const int tzsign = (*tzinfo_pos == '-') ? -1 : 1;
  tzinfo_pos++;
  int tzhour = 0, tzminute = 0, tzsecond = 0;
  rv = parse_hh_mm_ss_ff(tzinfo_pos, p_end, &tzhour, &tzminute, &tzsecond, tzmicrosecond);
  *tzoffset = tzsign * ((tzhour * 3600) + (tzminute * 60) + tzsecond);
  *tzmicrosecond *= tzsign;
  return rv ? -5 : 1;
}

std::string timedelta_repr(int64_t total_us) {
  const int64_t days = floor_div(total_us, kMicrosPerDay);
  const int64_t rest = total_us - days * kMicrosPerDay;
  const int64_t seconds = rest / kMicrosPerSecond;
  const int64_t micros = rest % kMicrosPerSecond;
  std::string args;
  auto add = [&](const char* name, int64_t v) {
    if (!args.empty()) args += ", ";
    args += name;
    args += '=';
    args += std::to_string(v);
  };
  if (days) add("days", days);
  if (seconds) add("seconds", seconds);
  if (micros) add("microseconds", micros);
  if (args.empty()) args = "0";
  return "datetime.timedelta(" + args + ")";
}

}  // namespace

std::optional<Timespec> parse_timespec(std::string_view name) noexcept {
  if (name == "auto") return Timespec::auto_;
  if (name == "hours") return Timespec::hours;
  if (name == "minutes") return Timespec::minutes;
  if (name == "seconds") return Timespec::seconds;
  if (name == "milliseconds") return Timespec::milliseconds;
  if (name == "microseconds") return Timespec::microseconds;
  return std::nullopt;
}

namespace {

// The decimal digits of a non-negative value, zero-padded to `width` (more
// digits when the value needs them), as printf's "%0*lld" writes them.
char* put_digits(char* out, int64_t value, int width) noexcept {
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int k = n; k < width; ++k) *out++ = '0';
  while (n > 0) *out++ = buf[--n];
  return out;
}

char* put_utcoffset(char* out, int64_t offset_us) noexcept {
  *out++ = offset_us < 0 ? '-' : '+';
  // The magnitude of any int64 fits an unsigned 64-bit value.
  const uint64_t mag = offset_us < 0 ? 0 - static_cast<uint64_t>(offset_us) : static_cast<uint64_t>(offset_us);
  const auto us = static_cast<int64_t>(mag % kMicrosPerSecond);
  uint64_t secs = mag / kMicrosPerSecond;
  const auto ss = static_cast<int64_t>(secs % 60);
  secs /= 60;
  out = put_digits(out, static_cast<int64_t>(secs / 60), 2);
  *out++ = ':';
  out = put_digits(out, static_cast<int64_t>(secs % 60), 2);
  if (ss || us) {
    *out++ = ':';
    out = put_digits(out, ss, 2);
    if (us) {
      *out++ = '.';
      out = put_digits(out, us, 6);
    }
  }
  return out;
}

}  // namespace

std::string format_utcoffset(int64_t offset_us) {
  char buf[40];
  return std::string(buf, static_cast<size_t>(put_utcoffset(buf, offset_us) - buf));
}

std::size_t write_isoformat(char* out, const CivilTime& t, std::optional<int64_t> utcoffset_us, char32_t sep,
                            Timespec spec) noexcept {
  char* p = out;
  if (t.year >= 0) {
    p = put_digits(p, t.year, 4);
  } else {
    p += std::snprintf(p, 16, "%04d", t.year);
  }
  *p++ = '-';
  p = put_digits(p, t.month, 2);
  *p++ = '-';
  p = put_digits(p, t.day, 2);
  p += encode_utf8(sep, p);
  p = put_digits(p, t.hour, 2);
  const bool fraction = spec == Timespec::milliseconds || spec == Timespec::microseconds ||
                        (spec == Timespec::auto_ && t.microsecond != 0);
  if (spec != Timespec::hours) {
    *p++ = ':';
    p = put_digits(p, t.minute, 2);
    if (spec != Timespec::minutes) {
      *p++ = ':';
      p = put_digits(p, t.second, 2);
      if (fraction) {
        *p++ = '.';
        p = spec == Timespec::milliseconds ? put_digits(p, t.microsecond / 1000, 3) : put_digits(p, t.microsecond, 6);
      }
    }
  }
  if (utcoffset_us) p = put_utcoffset(p, *utcoffset_us);
  return static_cast<std::size_t>(p - out);
}

std::string isoformat(const CivilTime& t, std::optional<int64_t> utcoffset_us, char32_t sep, Timespec spec) {
  char buf[kIsoformatMaxBytes];
  return std::string(buf, write_isoformat(buf, t, utcoffset_us, sep, spec));
}

std::string isoformat(int64_t epoch_us, std::string_view zone, char32_t sep, Timespec spec) {
  const LocalTime lt = time_zone(zone).to_local(epoch_us);
  return isoformat(lt, lt.utcoffset_us, sep, spec);
}

std::optional<IsoDateTime> parse_isoformat_310(std::string_view utf8) {
  const std::string text(utf8);  // NUL-terminated: the reader looks one past the end
  const char* dt_ptr = text.c_str();
  const char* p = dt_ptr;
  size_t len = text.size();
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  int tzoffset = 0, tzusec = 0;
  int rv = parse_isoformat_date(p, &year, &month, &day);
  if (!rv && len > 10) {
    // The separator is one character, of whatever UTF-8 length.
    const unsigned char lead = static_cast<unsigned char>(p[10]);
    if ((lead & 0x80) == 0) p += 11;
    else if ((lead & 0xf0) == 0xe0) p += 13;
    else if ((lead & 0xf0) == 0xf0) p += 14;
    else p += 12;
    if (static_cast<size_t>(p - dt_ptr) > len) return std::nullopt;  // cut inside the separator
    len -= static_cast<size_t>(p - dt_ptr);
    rv = parse_isoformat_time(p, len, &hour, &minute, &second, &microsecond, &tzoffset, &tzusec);
  }
  if (rv < 0) return std::nullopt;
  IsoDateTime out;
  out.local = CivilTime{year, month, day, hour, minute, second, microsecond};
  if (rv == 1) {
    // A zero whole-second offset gives UTC, whatever its fraction (as 3.10).
    out.utcoffset_us = tzoffset == 0 ? 0 : int64_t{tzoffset} * kMicrosPerSecond + tzusec;
  }
  return out;
}

std::optional<CivilTime> parse_date_isoformat_310(std::string_view utf8) {
  if (utf8.size() != 10) return std::nullopt;
  const std::string text(utf8);
  int year = 0, month = 0, day = 0;
  if (parse_isoformat_date(text.c_str(), &year, &month, &day) < 0) return std::nullopt;
  return CivilTime{year, month, day, 0, 0, 0, 0};
}

std::optional<IsoTime> parse_time_isoformat_310(std::string_view utf8) {
  const std::string text(utf8);  // NUL-terminated, as for the date-time reader
  IsoTime t;
  int tzoffset = 0, tzusec = 0;
  const int rv = parse_isoformat_time(text.c_str(), text.size(), &t.hour, &t.minute, &t.second, &t.microsecond,
                                      &tzoffset, &tzusec);
  if (rv < 0) return std::nullopt;
  if (rv == 1) t.utcoffset_us = tzoffset == 0 ? 0 : int64_t{tzoffset} * kMicrosPerSecond + tzusec;
  return t;
}

std::string iso_range_error(const IsoDateTime& parsed) {
  if (parsed.utcoffset_us) {
    const int64_t off = *parsed.utcoffset_us;
    if (off <= -kMicrosPerDay || off >= kMicrosPerDay)
      return "offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24), not " +
             timedelta_repr(off) + ".";
  }
  const CivilTime& t = parsed.local;
  if (t.year < 1 || t.year > 9999) return "year " + std::to_string(t.year) + " is out of range";
  if (t.month < 1 || t.month > 12) return "month must be in 1..12";
  if (t.day < 1 || t.day > days_in_month(t.year, t.month)) return "day is out of range for month";
  if (t.hour > 23) return "hour must be in 0..23";
  if (t.minute > 59) return "minute must be in 0..59";
  if (t.second > 59) return "second must be in 0..59";
  return "";
}

}  // namespace qorvex::native
