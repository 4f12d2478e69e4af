// Civil calendar arithmetic and time zones: TZif data as the host's zoneinfo
// reads it, its TZ-string rule after the last transition, and the lookups in
// both directions with zoneinfo's fold and gap rules.
#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"

namespace qorvex::native {

// ---- civil calendar --------------------------------------------------------

int64_t days_from_civil(int year, int month, int day) noexcept {
  // Howard Hinnant's algorithm, valid for the whole int range of years.
  const int64_t y = static_cast<int64_t>(year) - (month <= 2 ? 1 : 0);
  // Floor division keeps yoe in 0 to 399 for years before 0 as well: y = -1 gives era -1 and yoe
  // 399.
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  // Months count from March (March 0, February 11), so the leap day falls at the end of the
  // counted year and shifts no other month.
  const int64_t mp = (month + 9) % 12;
  // The fraction yields the days before the month: mp 1 (April) gives 155 / 5 = 31, the length of
  // March.
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 moves day 0 from 0000-03-01 to
  // 1970-01-01.
  return era * 146097 + doe - 719468;
}

// Inverse of days_from_civil, working in the same March-based years and 400-year eras.
void civil_from_days(int64_t z, int& year, int& month, int& day) noexcept {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  // The corrections take leap days out before dividing by 365. On the last day of an era, doe
  // 146096 becomes 145999 and yields year 399; without the last term it would yield 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted with the previous March-based year, so they get one year
  // back.
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

bool is_leap_year(int year) noexcept {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) noexcept {
  static constexpr int kDays[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return (month >= 1 && month <= 12) ? kDays[month] : 0;
}

int weekday_from_days(int64_t days) noexcept {
  // Monday is 0, so day 0 maps to 3. floor_mod keeps days before 1970 in 0 to 6, as day -4 gives
  // 6, a Sunday.
  return static_cast<int>(floor_mod(days + 3, 7));  // 1970-01-01 was a Thursday
}

// Treats the fields as if they were UTC and does not check them; to_epoch subtracts the zone
// offset afterwards.
int64_t civil_to_us(const CivilTime& t) noexcept {
  const int64_t days = days_from_civil(t.year, t.month, t.day);
  const int64_t secs = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  return secs * kMicrosPerSecond + t.microsecond;
}

LocalTime us_to_civil(int64_t epoch_us) noexcept {
  LocalTime out;
  // Flooring keeps the remainder non-negative before 1970: -1 gives day -1 and 86399999999 us,
  // which is 23:59:59.999999 on 1969-12-31.
  const int64_t days = floor_div(epoch_us, kMicrosPerDay);
  int64_t rest = epoch_us - days * kMicrosPerDay;
  civil_from_days(days, out.year, out.month, out.day);
  out.microsecond = static_cast<int>(rest % kMicrosPerSecond);
  rest /= kMicrosPerSecond;
  out.second = static_cast<int>(rest % 60);
  out.minute = static_cast<int>((rest / 60) % 60);
  out.hour = static_cast<int>(rest / 3600);
  out.weekday = weekday_from_days(days);
  return out;
}

// ---- timestamps --------------------------------------------------------------

std::optional<TimestampParts> timestamp_parts(double seconds) noexcept {
  if (std::isnan(seconds)) return std::nullopt;
  double whole;
  // modf truncates toward zero and gives both parts the sign of the input, so -1.5 splits into -1
  // and -500000.
  const double fraction = std::modf(seconds, &whole) * 1e6;
  // Half to even, as the host's _PyTime_ROUND_HALF_EVEN.
  double rounded = std::round(fraction);
  // std::round takes ties away from zero; this turns them to the even neighbour, so 2.5 becomes 2
  // and 3.5 stays 4.
  if (std::fabs(fraction - rounded) == 0.5) rounded = 2.0 * std::round(fraction / 2.0);
  // Rounding can reach a full second: 0.9999996 gives 1000000, carried as second 1 and microsecond
  // 0.
  if (rounded >= 1e6) {
    rounded -= 1e6;
    whole += 1.0;
  } else if (rounded < 0) {
    // Borrowing a second keeps the microseconds non-negative, so -1.5 ends as -2 s and 500000 us.
    rounded += 1e6;
    whole -= 1.0;
  }
  // The doubles that fit an int64 (an infinity does not).
  if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)) return std::nullopt;
  return TimestampParts{static_cast<int64_t>(whole), static_cast<int>(rounded)};
}

std::optional<int64_t> utc_epoch_us_from_timestamp(double seconds) noexcept {
  const std::optional<TimestampParts> p = timestamp_parts(seconds);
  // The range is tested in seconds, before the multiplication below, so that an extreme value
  // cannot overflow it.
  if (!p || p->seconds < kMinDatetimeUs / kMicrosPerSecond || p->seconds > kMaxDatetimeUs / kMicrosPerSecond) {
    return std::nullopt;
  }
  return p->seconds * kMicrosPerSecond + p->microsecond;
}

namespace {

// Seconds since the epoch of local wall fields, microseconds dropped (as
// zoneinfo's local timestamp).
int64_t local_seconds(const CivilTime& t) {
  return days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

// find_utc evaluates the yearly rule for this UTC year, which near New Year can differ from the
// local one.
int utc_year_of(int64_t utc_s) {
  int y, m, d;
  civil_from_days(floor_div(utc_s, 86400), y, m, d);
  return y;
}

// ---- TZif reading ----------------------------------------------------------

struct Reader {
  std::string_view data;
  size_t pos = 0;
  void need(size_t n) const {
    if (pos + n > data.size()) throw std::invalid_argument("Invalid TZif file: truncated");
  }
  uint8_t u8() { need(1); return static_cast<uint8_t>(data[pos++]); }
  int64_t be(size_t n) {
    need(n);
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(data[pos + i]);
    pos += n;
    // Narrow values need their top bit copied upward, so four 0xFF bytes read as -1. A shift by 64
    // is undefined, hence the n < 8 test.
    if (n < 8 && (v >> (8 * n - 1)) & 1) v |= ~uint64_t{0} << (8 * n);  // sign-extend
    return static_cast<int64_t>(v);
  }
  void skip(size_t n) { need(n); pos += n; }
};

struct Header {
  int version = 1;
  int64_t isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt;
};

Header read_header(Reader& r) {
  r.need(4);
  if (r.data.substr(r.pos, 4) != "TZif") throw std::invalid_argument("Invalid TZif file: magic not found");
  r.pos += 4;
  const uint8_t v = r.u8();
  Header h;
  // The version is an ASCII digit, with a zero byte standing for version 1.
  h.version = v == 0 ? 1 : v - '0';
  r.skip(15);
  h.isutcnt = r.be(4);
  h.isstdcnt = r.be(4);
  h.leapcnt = r.be(4);
  h.timecnt = r.be(4);
  h.typecnt = r.be(4);
  h.charcnt = r.be(4);
  // be() sign-extends, so a count with its top bit set shows up negative and stops here before it
  // sizes a vector.
  if (h.isutcnt < 0 || h.isstdcnt < 0 || h.leapcnt < 0 || h.timecnt < 0 || h.typecnt < 0 || h.charcnt < 0)
    throw std::invalid_argument("Invalid TZif file: negative count");
  return h;
}

// ---- TZ strings (the POSIX form zoneinfo reads after the last transition) ----

struct TzStringParser {
  std::string_view s;
  size_t p = 0;
  bool at_end() const { return p >= s.size(); }
  // Returns NUL at the end, so callers can test for a character without a bounds check.
  char peek() const { return at_end() ? '\0' : s[p]; }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Accepts a quoted name such as <+03>, whose digits and signs are allowed only inside the
  // brackets, or a bare one that runs up to the first digit or delimiter.
  std::string abbr() {
    if (peek() == '<') {
      const size_t close = s.find('>', p);
      if (close == std::string_view::npos || close == p + 1) throw std::invalid_argument("bad TZ abbreviation");
      for (size_t i = p + 1; i < close; ++i) {
        const char c = s[i];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-'))
          throw std::invalid_argument("bad TZ abbreviation");
      }
      std::string out(s.substr(p + 1, close - p - 1));
      p = close + 1;
      return out;
    }
    const size_t start = p;
    while (!at_end() && !digit(peek()) && std::strchr("<:.+-,", peek()) == nullptr) ++p;
    if (p == start) throw std::invalid_argument("bad TZ abbreviation");
    return std::string(s.substr(start, p - start));
  }

  // [+-]h[h][:mm[:ss]], in seconds east of UTC (POSIX gives west: sign flips).
  int64_t offset() {
    // The offset in EST5 comes out as -18000, and the one in <+03>-3 as 10800.
    int sign = -1;
    if (peek() == '+' || peek() == '-') {
      if (peek() == '-') sign = 1;
      ++p;
    }
    int64_t h = 0;
    int nd = 0;
    while (nd < 2 && digit(peek())) { h = h * 10 + (s[p++] - '0'); ++nd; }
    if (nd == 0) throw std::invalid_argument("bad TZ offset");
    int64_t m = 0, sec = 0;
    if (peek() == ':') {
      ++p;
      if (!(digit(peek()) && p + 1 < s.size() && digit(s[p + 1]))) throw std::invalid_argument("bad TZ offset");
      m = (s[p] - '0') * 10 + (s[p + 1] - '0');
      p += 2;
      if (peek() == ':') {
        ++p;
        if (!(digit(peek()) && p + 1 < s.size() && digit(s[p + 1]))) throw std::invalid_argument("bad TZ offset");
        sec = (s[p] - '0') * 10 + (s[p + 1] - '0');
        p += 2;
      }
    }
    const int64_t total = h * 3600 + m * 60 + sec;
    if (total >= 86400) throw std::invalid_argument("TZ offset out of range");
    return sign * total;
  }

  // A transition time "/[+-]hh[:mm[:ss]]": the sign applies to each part.
  int64_t transition_time() {
    // For example, -1:30 gives -3600 - 1800 = -5400 seconds.
    int sign = 1;
    if (peek() == '+' || peek() == '-') {
      if (peek() == '-') sign = -1;
      ++p;
    }
    int64_t parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
      if (i > 0) {
        if (peek() != ':') break;
        ++p;
      }
      int64_t v = 0;
      for (int j = 0; j < 2; ++j) {
        if (!digit(peek())) {
          // Only the hour may have a single digit; minutes and seconds need two.
          if (i == 0 && j > 0) break;
          throw std::invalid_argument("bad TZ transition time");
        }
        v = v * 10 + (s[p++] - '0');
      }
      parts[i] = sign * v;
    }
    return parts[0] * 3600 + parts[1] * 60 + parts[2];
  }
};

}  // namespace

// Returns the switch in wall-clock seconds with no offset applied; the two lookups convert it to
// their own scale.
int64_t TimeZone::DateRule::year_to_epoch(int year) const noexcept {
  if (calendar) {
    const int first_day = weekday_from_days(days_from_civil(year, month, 1));  // Monday 0
    // weekday counts from Sunday 0 while first_day counts from Monday 0, hence the + 1. For M3.2.0
    // in 2024, March 1 is a Friday (4), so the first Sunday is the 3rd and the second the 10th.
    int month_day = static_cast<int>(floor_mod(weekday - (first_day + 1), 7)) + 1;
    month_day += (week - 1) * 7;
    // Week 5 means the last one. For M10.5.0 in 2024, 6 + 28 = 34 exceeds 31 and falls back to the
    // 27th; one step suffices because the largest candidate is 35.
    if (month_day > days_in_month(year, month)) month_day -= 7;
    return days_from_civil(year, month, month_day) * 86400 + time_s;
  }
  int d = day;
  if (julian && d >= 59 && is_leap_year(year)) d += 1;
  return (days_from_civil(year, 1, 1) - 1 + d) * 86400 + time_s;
}

namespace {

// Stops right after the rule, leaving the caller to check for the comma or the end.
TimeZone::DateRule parse_date_rule(TzStringParser& ps) {
  TimeZone::DateRule r;
  if (ps.peek() == 'M') {
    ++ps.p;
    int vals[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
      if (i > 0) {
        if (ps.peek() != '.') throw std::invalid_argument("bad TZ rule");
        ++ps.p;
      }
      int nd = 0, v = 0;
      while (nd < (i == 0 ? 2 : 1) && TzStringParser::digit(ps.peek())) { v = v * 10 + (ps.s[ps.p++] - '0'); ++nd; }
      if (nd == 0) throw std::invalid_argument("bad TZ rule");
      vals[i] = v;
    }
    if (vals[0] < 1 || vals[0] > 12 || vals[1] < 1 || vals[1] > 5 || vals[2] > 6)
      throw std::invalid_argument("bad TZ rule");
    r.calendar = true;
    r.month = vals[0];
    r.week = vals[1];
    r.weekday = vals[2];
  } else {
    r.calendar = false;
    if (ps.peek() == 'J') {
      r.julian = true;
      ++ps.p;
    }
    int nd = 0, v = 0;
    while (nd < 3 && TzStringParser::digit(ps.peek())) { v = v * 10 + (ps.s[ps.p++] - '0'); ++nd; }
    if (nd == 0 || v > 365 || (r.julian && v < 1)) throw std::invalid_argument("bad TZ rule");
    r.day = v;
  }
  // Without an explicit time the switch is at 02:00:00.
  r.time_s = 7200;
  if (ps.peek() == '/') {
    ++ps.p;
    r.time_s = ps.transition_time();
  }
  return r;
}

// Counts the entries at or below x, so a moment equal to a transition already belongs to the new
// offset.
int64_t bisect_right(const std::vector<int64_t>& v, int64_t x) {
  return std::upper_bound(v.begin(), v.end(), x) - v.begin();
}

}  // namespace

TimeZone TimeZone::fixed_offset(std::string name, int64_t offset_us) {
  TimeZone z;
  z.name_ = std::move(name);
  z.fixed_ = true;
  // With fixed_ set, the lookups return before_off_ and skip the tables.
  z.before_off_ = z.std_off_ = z.dst_off_ = offset_us;
  return z;
}

TimeZone TimeZone::from_tzif(std::string name, std::string_view data) {
  Reader r{data};
  Header h = read_header(r);
  size_t time_size = 4;
  if (h.version >= 2) {
    // From version 2 on, the first block holds 4-byte times; it is passed over, and the second
    // block, with its own header and 8-byte times, is read instead.
    r.skip(h.timecnt * 5 + h.typecnt * 6 + h.charcnt + h.leapcnt * 8 + h.isstdcnt + h.isutcnt);
    h = read_header(r);
    time_size = 8;
  }
  std::vector<int64_t> trans_utc(h.timecnt);
  std::vector<int> trans_idx(h.timecnt);
  for (auto& t : trans_utc) t = r.be(time_size);
  for (auto& i : trans_idx) i = r.u8();
  std::vector<int64_t> utcoff(h.typecnt);
  std::vector<int> isdst(h.typecnt);
  for (int64_t i = 0; i < h.typecnt; ++i) {
    utcoff[i] = r.be(4);
    isdst[i] = static_cast<int8_t>(r.u8());
    // Not used, but it must be consumed to reach the next 6-byte record.
    r.u8();  // abbreviation index
  }
  // After this check trans_idx can index utcoff directly, and at least one transition implies at
  // least one type.
  for (int idx : trans_idx)
    if (idx >= h.typecnt) throw std::invalid_argument("Invalid TZif file: bad type index");
  r.skip(h.charcnt);
  std::string tz_str;
  bool has_tz_str = false;
  if (h.version >= 2) {
    r.skip(h.isutcnt + h.isstdcnt + h.leapcnt * 12);
    if (r.u8() != '\n') throw std::invalid_argument("Invalid TZif file: footer");
    while (true) {
      // u8 throws at the end of the data, so a footer without its closing newline cannot loop
      // forever.
      const uint8_t c = r.u8();
      if (c == '\n') break;
      tz_str.push_back(static_cast<char>(c));
    }
    has_tz_str = true;
  }

  TimeZone z;
  z.name_ = std::move(name);
  const size_t n = trans_utc.size();
  z.trans_utc_ = trans_utc;
  // A transition gets two wall-clock times: list 0 adds the larger of the old and new offsets,
  // list 1 the smaller. Going from -4 h to -5 h at 06:00 UTC gives 02:00 and 01:00, so 01:30 is
  // still before the change with fold 0 and after it with fold 1.
  z.trans_local_[0] = trans_utc;
  z.trans_local_[1] = trans_utc;
  if (n) {
    int64_t off0, off1;
    if (utcoff.size() > 1) {
      off0 = utcoff[0];
      off1 = utcoff[trans_idx[0]];
      if (off1 > off0) std::swap(off0, off1);
    } else {
      off0 = off1 = utcoff[0];
    }
    z.trans_local_[0][0] += off0;
    z.trans_local_[1][0] += off1;
    for (size_t i = 1; i < n; ++i) {
      off0 = utcoff[trans_idx[i - 1]];
      off1 = utcoff[trans_idx[i]];
      if (off1 > off0) std::swap(off0, off1);
      z.trans_local_[0][i] += off0;
      z.trans_local_[1][i] += off1;
    }
  }
  z.trans_off_.resize(n);
  for (size_t i = 0; i < n; ++i) z.trans_off_[i] = utcoff[trans_idx[i]] * kMicrosPerSecond;

  // Before the first transition: the first standard-time type, else the first type.
  z.before_off_ = 0;
  bool found = false;
  for (size_t i = 0; i < isdst.size(); ++i) {
    if (!isdst[i]) {
      z.before_off_ = utcoff[i] * kMicrosPerSecond;
      found = true;
      break;
    }
  }
  // With no standard type the first transition's offset serves; with no transitions either, 0
  // remains.
  if (!found && n) z.before_off_ = z.trans_off_[0];

  // After the last transition: the TZ string, else the last type in use.
  if (has_tz_str && !tz_str.empty()) {
    TzStringParser ps{tz_str};
    const size_t comma = tz_str.find(',');
    ps.s = std::string_view(tz_str).substr(0, comma);
    ps.abbr();
    int64_t std_off = 0;
    if (!ps.at_end()) std_off = ps.offset();
    bool has_dst = false;
    int64_t dst_off = std_off + 3600;
    if (!ps.at_end()) {
      ps.abbr();
      has_dst = true;
      if (!ps.at_end()) dst_off = ps.offset();
    }
    if (!ps.at_end()) throw std::invalid_argument(tz_str + " is not a valid TZ string");
    if (has_dst) {
      if (comma == std::string::npos) throw std::invalid_argument("Missing transition rules: " + tz_str);
      TzStringParser rs{std::string_view(tz_str).substr(comma + 1)};
      z.start_ = parse_date_rule(rs);
      if (rs.peek() != ',') throw std::invalid_argument("Invalid TZ string: " + tz_str);
      ++rs.p;
      z.end_ = parse_date_rule(rs);
      if (!rs.at_end()) throw std::invalid_argument("Invalid TZ string: " + tz_str);
      z.rule_has_dst_ = true;
    } else if (comma != std::string::npos) {
      throw std::invalid_argument("Transition rule present without DST: " + tz_str);
    }
    z.std_off_ = std_off * kMicrosPerSecond;
    z.dst_off_ = dst_off * kMicrosPerSecond;
    // Negative when the DST offset is the smaller one, as in IST-1GMT0 (0 - 3600); both lookups
    // branch on its sign.
    z.dst_diff_s_ = dst_off - std_off;
  } else {
    if (utcoff.empty()) throw std::invalid_argument("No time zone information found.");
    const int64_t off = n ? z.trans_off_.back() : utcoff.back() * kMicrosPerSecond;
    z.std_off_ = z.dst_off_ = off;
  }
  // Fixed: no DST rule and a single offset everywhere.
  bool fixed = !z.rule_has_dst_;
  for (int64_t off : utcoff)
    if (off * kMicrosPerSecond != z.std_off_) fixed = false;
  z.fixed_ = fixed;
  return z;
}

// zoneinfo's lookup of local wall time (its _find_trans).
int64_t TimeZone::find_local(int64_t ts, int year, int fold) const noexcept {
  const auto& lt = trans_local_[fold ? 1 : 0];
  const size_t n = lt.size();
  if (n && ts < lt[0]) return before_off_;
  if (!n || ts > lt[n - 1]) {
    if (!rule_has_dst_) return std_off_;
    int64_t start = start_.year_to_epoch(year);
    int64_t end = end_.year_to_epoch(year);
    // Rule times are on the clock in force before the switch. With a positive difference, fold 0
    // moves start to the end of the gap (02:00 to 03:00) and fold 1 moves end to the start of the
    // repeated hour (02:00 to 01:00); a negative difference swaps the roles.
    if ((fold != 0) == (dst_diff_s_ >= 0)) end -= dst_diff_s_;
    else start += dst_diff_s_;
    // A start after the end means DST runs across New Year, as in the southern hemisphere.
    const bool isdst = start < end ? (ts >= start && ts < end) : (ts < end || ts >= start);
    return isdst ? dst_off_ : std_off_;
  }
  const int64_t idx = bisect_right(lt, ts) - 1;
  return trans_off_[idx];
}

// zoneinfo's fromutc: the offset at a UTC instant and whether the resulting
// wall time is the second of two.
int64_t TimeZone::find_utc(int64_t ts, int utc_year, int& fold) const noexcept {
  fold = 0;
  const size_t n = trans_utc_.size();
  if (n >= 1 && ts < trans_utc_[0]) return before_off_;
  if (n == 0 || ts > trans_utc_[n - 1]) {
    int64_t off = std_off_;
    if (rule_has_dst_) {
      // start is read on the standard clock and end on the DST clock: 02:00 at -5 h is 07:00 UTC,
      // 02:00 at -4 h is 06:00 UTC.
      int64_t start = start_.year_to_epoch(utc_year) - std_off_ / kMicrosPerSecond;
      int64_t end = end_.year_to_epoch(utc_year) - dst_off_ / kMicrosPerSecond;
      const bool isdst = start < end ? (ts >= start && ts < end) : (ts < end || ts >= start);
      int64_t ambig_start, ambig_end;
      // The repeated span follows the switch that sets clocks back, which is end for a positive
      // difference and start for a negative one.
      if (dst_diff_s_ > 0) {
        ambig_start = end;
        ambig_end = end + dst_diff_s_;
      } else {
        ambig_start = start;
        ambig_end = start - dst_diff_s_;
      }
      fold = (ts >= ambig_start && ts < ambig_end) ? 1 : 0;
      off = isdst ? dst_off_ : std_off_;
    }
    if (n) {
      // Just after the last listed transition the fold is between the last
      // listed offset and the rule's, not between the rule's two offsets.
      const int64_t prev = n == 1 ? before_off_ : trans_off_[n - 2];
      const int64_t diff = (prev - off) / kMicrosPerSecond;
      if (diff > 0 && ts < trans_utc_[n - 1] + diff) fold = 1;
    }
    return off;
  }
  const int64_t idx = bisect_right(trans_utc_, ts);
  int64_t prev, cur;
  if (idx >= 2) {
    prev = trans_off_[idx - 2];
    cur = trans_off_[idx - 1];
  } else {
    prev = before_off_;
    cur = trans_off_[0];
  }
  const int64_t shift = (prev - cur) / kMicrosPerSecond;
  // Going back one hour makes shift 3600, so the first 3600 seconds after the transition are the
  // second pass; a forward change gives a negative shift and leaves fold 0.
  if (shift > ts - trans_utc_[idx - 1]) fold = 1;
  return cur;
}

LocalTime TimeZone::to_local(int64_t epoch_us) const noexcept {
  int fold = 0;
  int64_t off = before_off_;
  if (!fixed_) {
    const int64_t utc_s = floor_div(epoch_us, kMicrosPerSecond);
    off = find_utc(utc_s, utc_year_of(utc_s), fold);
  }
  LocalTime out = us_to_civil(epoch_us + off);
  out.fold = fold;
  out.utcoffset_us = off;
  return out;
}

int64_t TimeZone::utcoffset_local(const CivilTime& local, int fold) const noexcept {
  if (fixed_) return before_off_;
  return find_local(local_seconds(local), local.year, fold);
}

// For a wall time in a gap, fold 0 takes the old offset: 02:30 between -5 h and -4 h becomes 07:30
// UTC, which reads back as 03:30.
int64_t TimeZone::to_epoch(const CivilTime& local, int fold) const noexcept {
  return civil_to_us(local) - utcoffset_local(local, fold);
}

int64_t TimeZone::utcoffset_at(int64_t epoch_us) const noexcept {
  if (fixed_) return before_off_;
  int fold = 0;
  const int64_t utc_s = floor_div(epoch_us, kMicrosPerSecond);
  return find_utc(utc_s, utc_year_of(utc_s), fold);
}

// ---- fixed-offset names ------------------------------------------------------

std::string fixed_zone_name(int64_t offset_us) {
  if (offset_us == 0) return "UTC";
  return "UTC" + format_utcoffset(offset_us);
}

namespace {

// "UTC", "UTC+05:00", "UTC-03:30:15", "UTC+05:00:30.500000": the offset, or
// nullopt when the name is not of that form (or not in the canonical spelling).
std::optional<int64_t> parse_fixed_zone_name(std::string_view name) {
  if (name == "UTC") return 0;
  if (name.size() < 9 || name.substr(0, 3) != "UTC" || (name[3] != '+' && name[3] != '-')) return std::nullopt;
  auto two = [&](size_t at, int64_t& v) {
    if (at + 2 > name.size() || name[at] < '0' || name[at] > '9' || name[at + 1] < '0' || name[at + 1] > '9')
      return false;
    v = (name[at] - '0') * 10 + (name[at + 1] - '0');
    return true;
  };
  int64_t h, m, s = 0, us = 0;
  if (!two(4, h) || name[6] != ':' || !two(7, m)) return std::nullopt;
  size_t at = 9;
  if (at < name.size()) {
    if (name[at] != ':' || !two(at + 1, s)) return std::nullopt;
    at += 3;
    if (at < name.size()) {
      if (name[at] != '.' || name.size() != at + 7) return std::nullopt;
      for (size_t i = at + 1; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return std::nullopt;
        us = us * 10 + (name[i] - '0');
      }
      at = name.size();
    }
  }
  if (at != name.size() || m > 59 || s > 59) return std::nullopt;
  int64_t off = ((h * 60 + m) * 60 + s) * kMicrosPerSecond + us;
  // two() does not limit the hours, so 24 and above are stopped here.
  if (off >= kMicrosPerDay) return std::nullopt;
  if (name[3] == '-') off = -off;
  // UTC+00:00 parses to 0 but respells as UTC, so it is refused here and goes on to the host
  // lookup.
  if (fixed_zone_name(off) != name) return std::nullopt;  // one spelling per offset
  return off;
}

struct ZoneRegistry {
  std::mutex mu;
  // The zones live on the heap and none is removed here, so references and pointers handed out
  // stay valid as the map grows. std::less<> lets find() take a string_view.
  std::map<std::string, std::unique_ptr<TimeZone>, std::less<>> zones;
};

ZoneRegistry& registry() {
  static ZoneRegistry* r = new ZoneRegistry();  // lives until the process ends
  return *r;
}

const TimeZone& insert_zone(TimeZone zone) {
  auto& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  auto it = reg.zones.find(zone.name());
  if (it != reg.zones.end()) return *it->second;  // loaded meanwhile by another thread
  auto owned = std::make_unique<TimeZone>(std::move(zone));
  const TimeZone& ref = *owned;
  std::string key = ref.name();
  reg.zones.emplace(std::move(key), std::move(owned));
  return ref;
}

// The TZif bytes of a key, found exactly as ZoneInfo(key) finds them
// (TZPATH first, then the tzdata package), with the host's errors.
std::string read_tzif_through_host(std::string_view key) {
  // Declared first so that it is released last, after the Python objects below are destroyed.
  py::gil_scoped_acquire gil;
  py::str pykey(key.data(), key.size());
  py::module_ zoneinfo = py::module_::import("zoneinfo");
  // Runs first so that find_tzfile gets a key the host accepts; the resulting object is discarded.
  zoneinfo.attr("ZoneInfo")(pykey);  // validates the key; raises the host's error
  py::object path = py::module_::import("zoneinfo._tzpath").attr("find_tzfile")(pykey);
  py::object file;
  if (!path.is_none()) {
    file = py::module_::import("io").attr("open")(path, "rb");
  } else {
    file = py::module_::import("zoneinfo._common").attr("load_tzdata")(pykey);
  }
  py::bytes content = file.attr("read")();
  file.attr("close")();
  return std::string(content);
}

}  // namespace

const TimeZone* loaded_time_zone(std::string_view name) noexcept {
  auto& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  auto it = reg.zones.find(name);
  return it == reg.zones.end() ? nullptr : it->second.get();
}

const TimeZone& time_zone(std::string_view name) {
  if (const TimeZone* z = loaded_time_zone(name)) return *z;
  if (auto off = parse_fixed_zone_name(name)) {
    return insert_zone(TimeZone::fixed_offset(std::string(name), *off));
  }
  // No lock is held while the host reads the file (it needs the GIL, which
  // another thread holding the lock might be waiting for).
  std::string data = read_tzif_through_host(name);
  try {
    // Two threads may both read the file; insert_zone keeps the first zone and drops the other.
    return insert_zone(TimeZone::from_tzif(std::string(name), data));
  } catch (const std::invalid_argument& e) {
    // Raising builds Python objects, so the caller must hold the GIL.
    raise_value_error(e.what());
  }
}

}  // namespace qorvex::native
