// Aware datetimes across the boundary, against the host.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "datetime_oracle.hpp"
#include "qorvex/native/datetime.hpp"

namespace qn = qorvex::native;
namespace py = pybind11;
using datetime_oracle::rng;

namespace {

// Checks the passage between Python datetimes and the native forms: epoch microseconds with a zone
// name, wall fields, ISO text and float timestamps. Python objects are built from expressions by
// eval, turned into native values, and compared with known numbers or with what the host computes;
// the other direction starts from random epochs and is read back again. The expressions share one
// set of imported names, held in a dict made anew for each call. A lambda made this way keeps that
// dict as its globals, so it can be called later. The pinned clock is state outside these calls
// and has to be released by the test that sets it.
py::object eval(const char* expr) {
  py::dict g;
  py::exec(R"PY(
from datetime import datetime, date, timedelta, timezone
from zoneinfo import ZoneInfo
)PY",
           g);
  return py::eval(expr, g);
}

// 05:00 UTC, to which Karachi adds five hours. The LL suffix makes the product 64 bits wide, as it
// is far beyond 32.
constexpr int64_t k2025Jan6_05Utc = 1736139600LL * 1'000'000;  // Monday 10:00 in Karachi

}  // namespace

TEST(DatetimeBoundary, AwareDatetimesIn) {
  // One input expression with the instant and the zone name it must give.
  struct Case {
    const char* expr;
    int64_t epoch_us;
    const char* zone;
  };
  // The same instant written in different ways. 01:30 at -03:30 is 05:00 UTC. A ZoneInfo keeps its
  // key, while a fixed timezone is named after its offset, so the label 'PKT' is lost. London's
  // 01:30 with fold=1 is in GMT, so it is 01:30 UTC; fold=0 would be 3600 seconds earlier.
  const Case cases[] = {
      {"datetime(2025, 1, 6, 10, 0, tzinfo=ZoneInfo('Asia/Karachi'))", k2025Jan6_05Utc, "Asia/Karachi"},
      {"datetime(2025, 1, 6, 5, 0, tzinfo=timezone.utc)", k2025Jan6_05Utc, "UTC"},
      {"datetime(2025, 1, 6, 5, 0, tzinfo=ZoneInfo('UTC'))", k2025Jan6_05Utc, "UTC"},
      {"datetime(2025, 1, 6, 10, 0, tzinfo=timezone(timedelta(hours=5)))", k2025Jan6_05Utc, "UTC+05:00"},
      {"datetime(2025, 1, 6, 10, 0, tzinfo=timezone(timedelta(hours=5), 'PKT'))", k2025Jan6_05Utc, "UTC+05:00"},
      {"datetime(2025, 1, 6, 1, 30, 0, 250, tzinfo=timezone(-timedelta(hours=3, minutes=30)))",
       k2025Jan6_05Utc + 250, "UTC-03:30"},
      // a tzinfo of another library: its offset at that instant
      {"datetime(2025, 1, 6, 10, 0, tzinfo=__import__('dateutil.tz').tz.gettz('Asia/Karachi'))", k2025Jan6_05Utc,
       "UTC+05:00"},
      // the second 01:30 of London's autumn night
      {"datetime(2024, 10, 27, 1, 30, fold=1, tzinfo=ZoneInfo('Europe/London'))", 1729992600LL * 1'000'000,
       "Europe/London"},
  };
  for (const auto& c : cases) {
    const qn::Instant got = qn::instant_from_py(eval(c.expr));
    EXPECT_EQ(got.epoch_us, c.epoch_us) << c.expr;
    EXPECT_EQ(got.zone, c.zone) << c.expr;
    // The entry point that returns only the epoch must agree with the one that also names the
    // zone.
    EXPECT_EQ(qn::epoch_us_from_py(eval(c.expr)), c.epoch_us) << c.expr;
  }
}

TEST(DatetimeBoundary, NaiveDatetimesAreReadInTheGivenZone) {
  py::object naive = eval("datetime(2025, 1, 6, 10, 0)");
  const qn::Instant got = qn::instant_from_py(naive, "Asia/Karachi");
  EXPECT_EQ(got.epoch_us, k2025Jan6_05Utc);
  EXPECT_EQ(got.zone, "Asia/Karachi");
  // fold of a naive wall time counts
  EXPECT_EQ(qn::epoch_us_from_py(eval("datetime(2024, 10, 27, 1, 30, fold=1)"), "Europe/London"),
            1729992600LL * 1'000'000);
  try {
    // Without a zone to read it in, a naive datetime is an error; no zone is assumed for it.
    qn::instant_from_py(naive);
    FAIL();
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_ValueError));
    EXPECT_EQ(py::str(e.value()).cast<std::string>(), "naive datetime");
  }
  // a tzinfo whose utcoffset() is None is naive too
  py::exec(R"PY(
import datetime as _d
from datetime import datetime
class _NoOffset(_d.tzinfo):
    def utcoffset(self, dt): return None
)PY");
  // The class was defined by an exec without a dict of its own, so it is looked up in the
  // interpreter's globals and not through the eval helper.
  py::object no_offset = py::eval("datetime(2025, 1, 6, 10, 0, tzinfo=_NoOffset())", py::globals());
  EXPECT_EQ(qn::epoch_us_from_py(no_offset, "Asia/Karachi"), k2025Jan6_05Utc);
  // A datetime is a date but not the other way round, and ISO text is not parsed on this path:
  // both are type errors.
  for (py::object bad : {eval("date(2025, 1, 6)"), py::object(py::str("2025-01-06"))}) {
    try {
      qn::instant_from_py(bad);
      FAIL();
    } catch (py::error_already_set& e) {
      EXPECT_TRUE(e.matches(PyExc_TypeError));
    }
  }
}

TEST(DatetimeBoundary, OutEqualsTheHostsAstimezone) {
  py::object astz = eval("lambda e, z: (datetime(1970, 1, 1, tzinfo=timezone.utc) + timedelta(microseconds=e))"
                         ".astimezone(ZoneInfo(z))");
  std::uniform_int_distribution<int64_t> epochs(qn::civil_to_us({1950, 1, 1}), qn::civil_to_us({2100, 1, 1}));
  for (const char* zone : {"Asia/Karachi", "Europe/London", "America/New_York"}) {
    py::object tz = py::module_::import("zoneinfo").attr("ZoneInfo")(zone);
    for (int i = 0; i < 2000; ++i) {
      const int64_t e = epochs(rng());
      py::object got = qn::datetime_to_py(e, zone);
      py::object want = astz(e, zone);
      ASSERT_TRUE(got.equal(want)) << zone << " " << e;
      // Two datetimes that share one tzinfo object compare by wall fields and ignore fold, so the
      // equality above cannot tell the two passes of a repeated hour apart. The fold and the text
      // with its offset are compared for that.
      ASSERT_EQ(got.attr("fold").cast<int>(), want.attr("fold").cast<int>()) << zone << " " << e;
      ASSERT_EQ(py::str(got.attr("isoformat")()).cast<std::string>(),
                py::str(want.attr("isoformat")()).cast<std::string>());
      // ZoneInfo caches by key, so the same object is expected and not just an equal one.
      ASSERT_TRUE(py::object(got.attr("tzinfo")).is(tz));
      // The way back depends on fold: without it an instant in the second pass of a repeated hour
      // would return an hour early.
      ASSERT_EQ(qn::epoch_us_from_py(got), e);
      ASSERT_EQ(qn::instant_from_py(got).zone, zone);
    }
  }
  // UTC and fixed offsets come out as datetime.timezone.
  EXPECT_TRUE(py::object(qn::datetime_to_py(0, "UTC").attr("tzinfo")).is(eval("timezone.utc")));
  EXPECT_TRUE(py::object(qn::datetime_to_py(0, "UTC+05:00").attr("tzinfo")).equal(eval("timezone(timedelta(hours=5))")));
  // 05:00 UTC less three and a half hours is 01:30 on the same day.
  EXPECT_TRUE(qn::datetime_to_py(k2025Jan6_05Utc, "UTC-03:30")
                  .equal(eval("datetime(2025, 1, 6, 1, 30, tzinfo=timezone(-timedelta(hours=3, minutes=30)))")));
  // Out of the host's range: the host's own error.
  EXPECT_THROW(qn::datetime_to_py(std::numeric_limits<int64_t>::max() / 2, "UTC"), py::error_already_set);
}

TEST(DatetimeBoundary, WallFieldsAsTheyStand) {
  const qn::WallTime w = qn::wall_from_py(eval("datetime(2025, 1, 10, 14, 15, 1, 7, tzinfo=timezone.utc)"));
  EXPECT_EQ(w.fields, (qn::CivilTime{2025, 1, 10, 14, 15, 1, 7}));
  // Monday is 0, as in Python, so 4 is Friday.
  EXPECT_EQ(w.weekday, 4);
  // An offset of zero and no offset are different answers: UTC gives 0, the naive datetime below
  // gives an empty optional.
  EXPECT_EQ(w.utcoffset_us, std::optional<int64_t>(0));
  EXPECT_FALSE(qn::wall_from_py(eval("datetime(2025, 1, 10)")).utcoffset_us);
  py::object tz = eval("ZoneInfo('Asia/Karachi')");
  // Attaches the tzinfo to the fields without moving the clock: 9:17 stays 9:17.
  py::object dt = qn::datetime_from_wall({2025, 1, 10, 9, 17, 0, 0}, tz);
  EXPECT_TRUE(dt.equal(eval("datetime(2025, 1, 10, 9, 17, tzinfo=ZoneInfo('Asia/Karachi'))")));
  EXPECT_TRUE(py::object(qn::datetime_from_wall({2025, 1, 10, 9, 17, 0, 0}, py::none()).attr("tzinfo")).is_none());
}

TEST(DatetimeBoundary, NowFollowsThePinnedClock) {
  qn::pin_clock(k2025Jan6_05Utc);
  py::object now = qn::now_py("Asia/Karachi");
  // Released before the check, so that the pin does not reach tests that run later and read the
  // real time.
  qn::pin_clock(std::nullopt);
  EXPECT_TRUE(now.equal(eval("datetime(2025, 1, 6, 10, 0, tzinfo=ZoneInfo('Asia/Karachi'))")));
}

TEST(Isoformat, EqualsTheHostsText) {
  py::object make = eval(
      "lambda e, z: (datetime(1970, 1, 1, tzinfo=timezone.utc) + timedelta(microseconds=e)).astimezone(z)");
  // Pairs each native value with the name Python's isoformat takes, so both writers get the same
  // request.
  const std::pair<qn::Timespec, const char*> specs[] = {
      {qn::Timespec::auto_, "auto"},     {qn::Timespec::hours, "hours"},
      {qn::Timespec::minutes, "minutes"}, {qn::Timespec::seconds, "seconds"},
      {qn::Timespec::milliseconds, "milliseconds"}, {qn::Timespec::microseconds, "microseconds"}};
  const char* zones[] = {"Asia/Karachi", "UTC", "Europe/London", "UTC-03:30", "UTC+05:00:30.500000"};
  // A day is left free at both ends so that no zone's offset pushes the local time out of the
  // host's range.
  std::uniform_int_distribution<int64_t> epochs(qn::civil_to_us({1, 1, 2}), qn::civil_to_us({9999, 12, 30}));
  std::uniform_int_distribution<int> coin(0, 3);
  for (int i = 0; i < 3000; ++i) {
    int64_t e = epochs(rng());
    // floor_mod is not negative, so e = -1 gives 999999 and becomes -1000000, a whole second in
    // the past. In the zone with half a second in its offset the local time still has a fraction
    // of .500000.
    if (coin(rng()) == 0) e -= qn::floor_mod(e, qn::kMicrosPerSecond);  // whole seconds: no fraction under auto
    // Five zones and six timespecs share no factor, so each pair comes up once in 30 rounds.
    const char* zone = zones[i % 5];
    const auto& [spec, name] = specs[i % 6];
    py::object dt = make(e, qn::tzinfo_to_py(zone));
    const char32_t sep = (i % 3 == 0) ? U' ' : (i % 3 == 1 ? U'T' : U'\u00e9');
    std::string sep_text = sep == U' ' ? " " : (sep == U'T' ? "T" : "\u00e9");
    const std::string want = dt.attr("isoformat")(sep_text, name).cast<std::string>();
    ASSERT_EQ(qn::isoformat(e, zone, sep, spec), want);
    // naive fields
    const qn::LocalTime lt = qn::time_zone(zone).to_local(e);
    // With no offset the text ends after the time, like that of a Python datetime whose tzinfo was
    // removed.
    ASSERT_EQ(qn::isoformat(lt, std::nullopt, sep, spec),
              dt.attr("replace")(py::arg("tzinfo") = py::none()).attr("isoformat")(sep_text, name).cast<std::string>());
  }
  EXPECT_EQ(qn::isoformat({2025, 1, 6, 10, 15, 0, 250000}, 5 * 3600 * qn::kMicrosPerSecond),
            "2025-01-06T10:15:00.250000+05:00");
  // The sign stands before the whole magnitude, so one microsecond below zero is not written as a
  // borrowed -1 day.
  EXPECT_EQ(qn::format_utcoffset(-1), "-00:00:00.000001");
  EXPECT_EQ(qn::parse_timespec("milliseconds"), qn::Timespec::milliseconds);
  EXPECT_FALSE(qn::parse_timespec("nanoseconds"));
}

TEST(DatetimeBoundary, IsoformatOfPythonDatetimes) {
  const char* exprs[] = {
      "datetime(2025, 1, 6, 10, 0, tzinfo=ZoneInfo('Asia/Karachi'))",
      "datetime(2025, 1, 6, 5, 0, 0, 1, tzinfo=timezone.utc)",
      "datetime(2025, 1, 6, 5, 0, 7)",
      "datetime(2025, 1, 6, 1, 30, tzinfo=timezone(-timedelta(hours=3, minutes=30)))",
      // a subclass with its own isoformat is asked for it
      "type('Stamp', (datetime,), {'isoformat': lambda self: 'own'})(2025, 1, 6)",
  };
  for (const char* e : exprs) {
    py::object dt = eval(e);
    EXPECT_EQ(qn::isoformat_py(dt), dt.attr("isoformat")().cast<std::string>()) << e;
  }
  try {
    // A date has an isoformat method too, so having the method is not enough; the type itself is
    // checked.
    qn::isoformat_py(eval("date(2025, 1, 6)"));
    FAIL() << "a date is not a datetime";
  } catch (py::error_already_set& err) {
    EXPECT_TRUE(err.matches(PyExc_TypeError));
  }
}

// datetime.fromtimestamp(t, timezone.utc): the microseconds rounded half to
// even, the range of the years 1 to 9999, and where the host raises.
TEST(Timestamps, UtcEpochEqualsTheHostsFromtimestamp) {
  py::object fromtimestamp = eval("lambda t: datetime.fromtimestamp(t, timezone.utc)");
  // Floor division by one microsecond gives an exact integer, where total_seconds would go through
  // a float.
  py::object epoch_us = eval("lambda d: (d - datetime(1970, 1, 1, tzinfo=timezone.utc)) // timedelta(microseconds=1)");
  // -62135596800 is the first second of year 1 and 253402300799 the last of year 9999. Doubles of
  // that size are about 0.00003 apart, so 253402300799.9999995 is the same double as 253402300800.
  std::vector<double> stamps = {0.0, 1.0, -1.5, 1700000000.123, 1700000000.0000005, 1700000000.0000015,
                                1e9 + 0.9999996, -0.0000005, -0.0000015, 0.9999995, 253402300799.0,
                                253402300799.9999995, 253402300800.0, -62135596800.0, -62135596800.5,
                                -62135596801.0, 1e300, -1e300, 0.5e-6, 2.5e-6};
  std::uniform_real_distribution<double> wide(-6.2e10, 2.5e11);
  std::uniform_int_distribution<int64_t> halves(-4'000'000'000'000'000LL, 4'000'000'000'000'000LL);
  for (int i = 0; i < 20000; ++i) {
    stamps.push_back(wide(rng()));
    // The integer counts half microseconds, so an odd one falls on a tie: 3 stands for 1.5
    // microseconds. The bound stays below 2^53, so the cast loses nothing.
    stamps.push_back(static_cast<double>(halves(rng())) / 2e6);  // many exact half microseconds
  }
  for (double t : stamps) {
    const std::optional<int64_t> ours = qn::utc_epoch_us_from_timestamp(t);
    py::object host;
    try {
      host = epoch_us(fromtimestamp(t));
    } catch (py::error_already_set&) {
      // Where the host raises, the native side must give an empty result and not a clamped one.
      ASSERT_FALSE(ours) << t;
      continue;
    }
    ASSERT_TRUE(ours) << t;
    ASSERT_EQ(*ours, host.cast<int64_t>()) << t;
  }
  for (double t : {std::nan(""), HUGE_VAL, -HUGE_VAL}) EXPECT_FALSE(qn::utc_epoch_us_from_timestamp(t)) << t;
  const auto parts = qn::timestamp_parts(-1.5);
  ASSERT_TRUE(parts);
  // The seconds are floored, so the microseconds are never negative: -2 + 0.5 is -1.5.
  EXPECT_EQ(parts->seconds, -2);
  EXPECT_EQ(parts->microsecond, 500000);
  // 1e19 seconds do not fit in a signed 64-bit integer, which ends near 9.22e18.
  EXPECT_FALSE(qn::timestamp_parts(1e19));
}

TEST(Isoformat, WrittenToABufferAsTheText) {
  // The widest text is written here: 10 bytes of date, 4 for the separator in UTF-8, 15 of time
  // and 16 of offset, 45 in all. The constant must not fall below that.
  char buf[qn::kIsoformatMaxBytes];
  const qn::CivilTime t{9999, 12, 31, 23, 59, 59, 999999};
  const std::size_t n = qn::write_isoformat(buf, t, -(86400 * qn::kMicrosPerSecond - 1), U'\U0001F600');
  // The string is built from the returned length, so no closing NUL is relied on.
  EXPECT_EQ(std::string(buf, n), "9999-12-31\U0001F60023:59:59.999999-23:59:59.999999");
  EXPECT_EQ(std::string(buf, n), qn::isoformat(t, -(86400 * qn::kMicrosPerSecond - 1), U'\U0001F600'));
  EXPECT_EQ(qn::isoformat({1, 1, 1, 0, 0, 0, 0}, 0), "0001-01-01T00:00:00+00:00");
}
