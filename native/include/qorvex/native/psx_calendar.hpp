#pragma once
// The fixed weekly calendar of the Pakistan Stock Exchange, on exchange-local
// wall-clock time (weekday and time of day in "Asia/Karachi"): Monday to
// Thursday 09:30-15:30, Friday 09:17-12:00 and 14:15-16:30, weekend closed,
// no holidays. An open time belongs to its session; a close time and the
// break start do not.
#include <cstdint>
#include <string_view>

#include "qorvex/native/datetime.hpp"

namespace qorvex::native::psx {

inline constexpr std::string_view kZone = "Asia/Karachi";
inline constexpr int kDataDelayMinutes = 15;

inline constexpr int64_t kMinuteUs = 60 * kMicrosPerSecond;
constexpr int64_t time_of_day(int hour, int minute) { return (hour * 60 + minute) * kMinuteUs; }

inline constexpr int64_t kOpenMonThu = time_of_day(9, 30);
inline constexpr int64_t kCloseMonThu = time_of_day(15, 30);
inline constexpr int64_t kOpenFri = time_of_day(9, 17);
inline constexpr int64_t kBreakStartFri = time_of_day(12, 0);
inline constexpr int64_t kBreakEndFri = time_of_day(14, 15);
inline constexpr int64_t kCloseFri = time_of_day(16, 30);
inline constexpr int kFriday = 4;

// A moment in exchange time: weekday (Monday 0) and microseconds since midnight.
struct Moment {
  int weekday = 0;
  int64_t tod = 0;
};

inline Moment moment_of(const CivilTime& local) {
  const int wd = weekday_from_days(days_from_civil(local.year, local.month, local.day));
  const int64_t tod = ((local.hour * 60 + local.minute) * 60 + local.second) * kMicrosPerSecond + local.microsecond;
  return Moment{wd, tod};
}

inline bool is_weekend(Moment m) { return m.weekday >= 5; }
inline int64_t open_of(int weekday) { return weekday == kFriday ? kOpenFri : kOpenMonThu; }
inline int64_t close_of(int weekday) { return weekday == kFriday ? kCloseFri : kCloseMonThu; }

inline bool is_market_open(Moment m) {
  if (is_weekend(m)) return false;
  if (m.weekday == kFriday)
    return (m.tod >= kOpenFri && m.tod < kBreakStartFri) || (m.tod >= kBreakEndFri && m.tod < kCloseFri);
  return m.tod >= kOpenMonThu && m.tod < kCloseMonThu;
}
inline bool can_paper_trade(Moment m) { return !is_weekend(m) && is_market_open(m); }
inline bool is_pre_market(Moment m) { return !is_weekend(m) && m.tod < open_of(m.weekday); }
inline bool is_post_market(Moment m) { return !is_weekend(m) && m.tod >= close_of(m.weekday); }

// "weekend", "open", "pre_market", "post_market" or "closed" (the Friday break).
inline const char* trading_status(Moment m) {
  if (is_weekend(m)) return "weekend";
  if (is_market_open(m)) return "open";
  if (is_pre_market(m)) return "pre_market";
  if (is_post_market(m)) return "post_market";
  return "closed";
}

// Open, and the first delayed data of the day can have arrived: at least
// kDataDelayMinutes after the day's (morning) open.
inline bool can_start_trading(Moment m) {
  if (is_weekend(m) || !is_market_open(m)) return false;
  return m.tod - open_of(m.weekday) >= kDataDelayMinutes * kMinuteUs;
}

// Wall-clock fields of the next session open after a local moment: today's
// open when before it on a weekday, else the open of the next weekday.
inline CivilTime next_market_open(const CivilTime& local) {
  const Moment m = moment_of(local);
  int64_t day = days_from_civil(local.year, local.month, local.day);
  if (!(m.weekday < 5 && m.tod < open_of(m.weekday))) {
    do {
      ++day;
    } while (weekday_from_days(day) >= 5);
  }
  CivilTime out;
  civil_from_days(day, out.year, out.month, out.day);
  const int64_t open = open_of(weekday_from_days(day));
  out.hour = static_cast<int>(open / (60 * kMinuteUs));
  out.minute = static_cast<int>((open / kMinuteUs) % 60);
  return out;
}

}  // namespace qorvex::native::psx
