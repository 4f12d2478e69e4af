#pragma once
// Dates and times shared by every module.
//
// Inside C++ an instant is an int64 count of microseconds since
// 1970-01-01T00:00:00 UTC ("epoch µs") plus, where a zone matters, a zone name:
//   - an IANA key read from the tz database the host's zoneinfo uses
//     ("Asia/Karachi", "Europe/London", "UTC"), or
//   - a fixed offset in the form str(datetime.timezone(...)) gives it:
//     "UTC" for offset zero, "UTC+05:00", "UTC-03:30", "UTC+05:00:30.500000".
// Python datetimes appear only at the boundary (the *_py helpers below).
//
// Zone rules follow the host's zoneinfo exactly (its transition tables, its
// TZ-string rule after the last transition, its fold and gap handling), so a
// local time computed here equals what `datetime.astimezone(ZoneInfo(key))`
// gives, and an epoch computed from local fields equals the host's
// `datetime(..., tzinfo=ZoneInfo(key), fold=f).timestamp()`.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorvex/native/export.hpp"

namespace qorvex::native {

namespace py = pybind11;

inline constexpr int64_t kMicrosPerSecond = 1'000'000;
inline constexpr int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;
// The instants a datetime holds: 0001-01-01T00:00:00 to
// 9999-12-31T23:59:59.999999 UTC, in epoch µs.
inline constexpr int64_t kMinDatetimeUs = -62'135'596'800LL * kMicrosPerSecond;
inline constexpr int64_t kMaxDatetimeUs = 253'402'300'800LL * kMicrosPerSecond - 1;

// ---- civil calendar (proleptic Gregorian, as Python's datetime) ----------

// Wall-clock fields, without a zone.
struct CivilTime {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

// Wall-clock fields of an instant in a zone.
struct LocalTime : CivilTime {
  int weekday = 0;          // Monday 0 .. Sunday 6, as datetime.weekday()
  int fold = 0;             // 1 for the second of two equal wall times
  int64_t utcoffset_us = 0; // the zone's offset at that instant
};

// Days since 1970-01-01 of a date (any int year; no range check).
QORVEX_NATIVE_API int64_t days_from_civil(int year, int month, int day) noexcept;
// The date of a day count since 1970-01-01.
QORVEX_NATIVE_API void civil_from_days(int64_t days, int& year, int& month, int& day) noexcept;
QORVEX_NATIVE_API bool is_leap_year(int year) noexcept;
QORVEX_NATIVE_API int days_in_month(int year, int month) noexcept;
// Monday 0 .. Sunday 6 of a day count since 1970-01-01.
QORVEX_NATIVE_API int weekday_from_days(int64_t days) noexcept;

// The fields taken as if they were UTC, as microseconds since the epoch.
QORVEX_NATIVE_API int64_t civil_to_us(const CivilTime& t) noexcept;
// The UTC wall fields of an epoch (weekday set, fold 0, offset 0).
QORVEX_NATIVE_API LocalTime us_to_civil(int64_t epoch_us) noexcept;

// Floor division and modulo (Python's // and % for a positive divisor).
inline int64_t floor_div(int64_t a, int64_t b) noexcept {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
inline int64_t floor_mod(int64_t a, int64_t b) noexcept { return a - floor_div(a, b) * b; }

// ---- timestamps (float seconds since the epoch) ---------------------------

// A float timestamp as datetime.fromtimestamp reads it: the whole seconds and
// the fraction rounded half to even to the microsecond (the host's
// _PyTime_ROUND_HALF_EVEN), a rounded-up fraction carried into the seconds.
struct TimestampParts {
  int64_t seconds = 0;
  int microsecond = 0;  // 0 .. 999999
};
// nullopt for NaN, the infinities and seconds beyond an int64 (where the host
// raises before it looks at the calendar).
QORVEX_NATIVE_API std::optional<TimestampParts> timestamp_parts(double seconds) noexcept;
// datetime.fromtimestamp(seconds, timezone.utc) as epoch µs; nullopt where
// the host raises (not finite, outside the years 1 to 9999).
QORVEX_NATIVE_API std::optional<int64_t> utc_epoch_us_from_timestamp(double seconds) noexcept;

// ---- zones ----------------------------------------------------------------

// A time zone: immutable once loaded, safe to use from any thread without the
// GIL. Obtain one with time_zone(); it lives until the process ends.
class QORVEX_NATIVE_API TimeZone {
 public:
  const std::string& name() const noexcept { return name_; }
  // True when the offset never changes (UTC, a fixed offset, a zone without
  // transitions and without a DST rule).
  bool fixed() const noexcept { return fixed_; }

  // Local wall fields (with fold and offset) of an instant.
  LocalTime to_local(int64_t epoch_us) const noexcept;
  // The instant of local wall fields; `fold` chooses between two equal wall
  // times, and a wall time inside a gap is read with the offset before the
  // gap (fold 0) or after it (fold 1), as PEP 495 and the host do.
  int64_t to_epoch(const CivilTime& local, int fold = 0) const noexcept;
  // The offset that applies to local wall fields with that fold.
  int64_t utcoffset_local(const CivilTime& local, int fold = 0) const noexcept;
  // The offset in force at an instant.
  int64_t utcoffset_at(int64_t epoch_us) const noexcept;

  // Builders (used by time_zone(); tests may build from bytes directly).
  // `tzif` is the content of a TZif file; throws std::invalid_argument.
  static TimeZone from_tzif(std::string name, std::string_view tzif);
  static TimeZone fixed_offset(std::string name, int64_t offset_us);

  // A date of the TZ-string rule ("M3.5.0/1", "J60", "59"), in local seconds.
  struct DateRule {
    bool calendar = true;  // Mm.w.d when true, Jn / n otherwise
    bool julian = false;
    int month = 0, week = 0, weekday = 0, day = 0;
    int64_t time_s = 7200;
    int64_t year_to_epoch(int year) const noexcept;
  };

 private:
  int64_t find_local(int64_t local_s, int year, int fold) const noexcept;
  int64_t find_utc(int64_t utc_s, int utc_year, int& fold) const noexcept;

  std::string name_;
  bool fixed_ = true;
  std::vector<int64_t> trans_utc_;      // seconds
  std::vector<int64_t> trans_local_[2]; // seconds, per fold
  std::vector<int64_t> trans_off_;      // µs offset after each transition
  int64_t before_off_ = 0;              // µs, before the first transition
  // after the last transition: a fixed offset, or a DST rule
  bool rule_has_dst_ = false;
  int64_t std_off_ = 0, dst_off_ = 0;   // µs
  int64_t dst_diff_s_ = 0;
  DateRule start_{}, end_{};
};

// The zone of a name (see the top of this file). The first use of a name
// needs the GIL: it reads the zone's TZif data through the host's zoneinfo
// (so the same key is found as ZoneInfo(key) would find it, with the host's
// ZoneInfoNotFoundError / ValueError when it is not). Later uses are a
// lock-protected lookup and need no GIL.
QORVEX_NATIVE_API const TimeZone& time_zone(std::string_view name);
// The zone if it is already loaded (no Python involved), else nullptr.
QORVEX_NATIVE_API const TimeZone* loaded_time_zone(std::string_view name) noexcept;
// Name of a fixed offset zone, as str(datetime.timezone(offset)).
QORVEX_NATIVE_API std::string fixed_zone_name(int64_t offset_us);

// ---- the clock ------------------------------------------------------------

// The current time as epoch µs: every "now" the C++ reads comes from here.
// Tests pin it through qorvex._native._pin_clock(epoch_us | datetime | None).
QORVEX_NATIVE_API int64_t now_us() noexcept;
// Pins the clock at a value (nullopt: follow the system clock again).
QORVEX_NATIVE_API void pin_clock(std::optional<int64_t> epoch_us) noexcept;
QORVEX_NATIVE_API std::optional<int64_t> pinned_clock() noexcept;
// `now_us() / 1e6 - since_seconds < span_seconds`: the freshness check of
// per-item reads ("stored less than a second ago"), with the same result.
// Reading the precise clock costs more than such a read (about 0.1 us on
// these machines); the kernel's coarse clock (the precise clock's reading at
// its last tick, a few ns to read) decides first when it is sure: while it
// says at least kCoarseClockMarginUs less than the span has passed, the
// precise clock says less than the span too. Otherwise (near the end of the
// span, a pinned clock) the precise clock decides.
inline constexpr int64_t kCoarseClockMarginUs = 100000;
QORVEX_NATIVE_API bool seconds_since_below(double since_seconds, double span_seconds) noexcept;

// ---- ISO 8601 text --------------------------------------------------------

enum class Timespec { auto_, hours, minutes, seconds, milliseconds, microseconds };
// Parses a timespec name as datetime.isoformat accepts it; nullopt otherwise.
QORVEX_NATIVE_API std::optional<Timespec> parse_timespec(std::string_view name) noexcept;

// The text of datetime.isoformat(sep, timespec): date, sep, time (the
// fraction only when non-zero under "auto"), and the offset "+05:00"
// (":SS" and ".ffffff" only when present) when `utcoffset_us` is given.
// `sep` is one Unicode code point, written as UTF-8.
QORVEX_NATIVE_API std::string isoformat(const CivilTime& t, std::optional<int64_t> utcoffset_us,
                                        char32_t sep = U'T', Timespec spec = Timespec::auto_);
// The same text written to `out`, which has room for kIsoformatMaxBytes
// (years 1 to 9999, offsets under a day); returns the bytes written. For
// callers that build many texts without a string each.
inline constexpr std::size_t kIsoformatMaxBytes = 64;
QORVEX_NATIVE_API std::size_t write_isoformat(char* out, const CivilTime& t, std::optional<int64_t> utcoffset_us,
                                              char32_t sep = U'T', Timespec spec = Timespec::auto_) noexcept;
// isoformat of an instant shown in a zone.
QORVEX_NATIVE_API std::string isoformat(int64_t epoch_us, std::string_view zone, char32_t sep = U'T',
                                        Timespec spec = Timespec::auto_);
// The offset part alone ("+05:00", "-03:30", "+00:00:30.500000").
QORVEX_NATIVE_API std::string format_utcoffset(int64_t offset_us);

// A date-time read by the Python 3.10 `datetime.fromisoformat` grammar.
struct IsoDateTime {
  CivilTime local;
  std::optional<int64_t> utcoffset_us;  // present when the text has an offset
};

// Reads `utf8` exactly as Python 3.10's datetime.fromisoformat does:
//   YYYY-MM-DD[*HH[:MM[:SS[.fff[fff]]]][+HH:MM[:SS[.ffffff]]]]
// with any one character as '*'. Returns nullopt for every text 3.10 rejects
// with "Invalid isoformat string". Field values are NOT range checked here
// (3.10 reads "2024-02-30" and then fails in the constructor): see
// iso_range_error.
QORVEX_NATIVE_API std::optional<IsoDateTime> parse_isoformat_310(std::string_view utf8);
// Python 3.10's date.fromisoformat: exactly YYYY-MM-DD (ten characters).
QORVEX_NATIVE_API std::optional<CivilTime> parse_date_isoformat_310(std::string_view utf8);

// A time of day read by Python 3.10's `time.fromisoformat`:
//   HH[:MM[:SS[.fff[fff]]]][+HH:MM[:SS[.ffffff]]]
// (the time part of the date-time grammar above, on its own). Fields are not
// range checked; an offset of zero whole seconds is UTC whatever its
// fraction, as 3.10 reads it.
struct IsoTime {
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  std::optional<int64_t> utcoffset_us;  // present when the text has an offset
  // Microseconds since midnight of the wall fields.
  int64_t us_of_day() const noexcept {
    return ((int64_t{hour} * 60 + minute) * 60 + second) * kMicrosPerSecond + microsecond;
  }
};
QORVEX_NATIVE_API std::optional<IsoTime> parse_time_isoformat_310(std::string_view utf8);
// The message the host's datetime/timezone constructors give for out-of-range
// fields of a parsed text ("month must be in 1..12", "day is out of range for
// month", "offset must be a timedelta strictly between ..."), or "" when the
// fields are valid.
QORVEX_NATIVE_API std::string iso_range_error(const IsoDateTime& parsed);

// ---- the Python boundary (GIL held) ----------------------------------------

// An instant with its zone, as handed across the boundary.
struct Instant {
  int64_t epoch_us = 0;
  std::string zone;
};

// An aware datetime as (epoch µs, zone name). Zone names: a ZoneInfo's key;
// "UTC" or "UTC±HH:MM…" for datetime.timezone; for any other tzinfo the
// fixed offset it reports for that datetime. A naive datetime is read as
// local time in `naive_zone` (with its fold) when one is given, and raises
// ValueError("naive datetime") otherwise. Non-datetime: TypeError.
QORVEX_NATIVE_API Instant instant_from_py(py::handle dt, std::string_view naive_zone = {});
QORVEX_NATIVE_API int64_t epoch_us_from_py(py::handle dt, std::string_view naive_zone = {});
// An aware datetime of an instant in a zone: tzinfo ZoneInfo(key), or
// datetime.timezone for "UTC" and fixed offsets.
QORVEX_NATIVE_API py::object datetime_to_py(int64_t epoch_us, std::string_view zone);
QORVEX_NATIVE_API py::object datetime_to_py(const Instant& instant);
// The key of a zoneinfo.ZoneInfo tzinfo; nullopt for any other tzinfo (or a
// ZoneInfo made from a file, without key).
QORVEX_NATIVE_API std::optional<std::string> zoneinfo_key(py::handle tzinfo);
// The tzinfo object of a zone name (cached; the host's own ZoneInfo cache).
QORVEX_NATIVE_API py::object tzinfo_to_py(std::string_view zone);

// Wall fields of any datetime as they stand (no conversion), with its fold;
// `utcoffset_us` is set when the datetime is aware.
struct WallTime {
  CivilTime fields;
  int fold = 0;
  int weekday = 0;
  std::optional<int64_t> utcoffset_us;
};
QORVEX_NATIVE_API bool is_datetime(py::handle obj);
// Exactly datetime.datetime (not a subclass such as pandas.Timestamp).
QORVEX_NATIVE_API bool is_exact_datetime(py::handle obj);
QORVEX_NATIVE_API WallTime wall_from_py(py::handle dt);
// A datetime from wall fields with a given tzinfo (None: naive).
QORVEX_NATIVE_API py::object datetime_from_wall(const CivilTime& fields, py::handle tzinfo, int fold = 0);
// The current time as an aware datetime in a zone.
QORVEX_NATIVE_API py::object now_py(std::string_view zone);
// dt.isoformat() as UTF-8: computed here for a plain datetime (its own offset,
// none when naive); a subclass (pandas.Timestamp, ...) gives its own
// isoformat(). Anything else: TypeError("expected a datetime, not ...").
QORVEX_NATIVE_API std::string isoformat_py(py::handle dt);
// datetime.fromisoformat with the 3.10 grammar: a naive datetime, or an
// aware one with a datetime.timezone (timezone.utc for a zero offset). Raises
// ValueError("Invalid isoformat string: '...'"), the constructors'
// ValueErrors for out-of-range fields, TypeError for a non-str argument.
QORVEX_NATIVE_API py::object fromisoformat_310_py(py::handle text);
QORVEX_NATIVE_API py::object date_fromisoformat_310_py(py::handle text);
// time.fromisoformat with the 3.10 grammar: a datetime.time, with a
// datetime.timezone when the text has an offset; the same errors as above
// (the time constructor's for out-of-range fields). `parsed`, when given,
// receives the fields read.
QORVEX_NATIVE_API py::object time_fromisoformat_310_py(py::handle text, IsoTime* parsed = nullptr);

// Adds the private hooks of this file to qorvex._native (_pin_clock, ...).
QORVEX_NATIVE_API void register_datetime(py::module_& m);

}  // namespace qorvex::native
