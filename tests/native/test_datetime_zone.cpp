// Zones and the civil calendar against the host's datetime and zoneinfo.
#include <gtest/gtest.h>

#include <tuple>

#include "datetime_oracle.hpp"
#include "qorvex/native/datetime.hpp"

namespace qn = qorvex::native;
namespace py = pybind11;
using datetime_oracle::fn;
using datetime_oracle::rng;

namespace {

using LocalTuple = std::tuple<int, int, int, int, int, int, int, int, int, int64_t>;
using FieldTuple = std::tuple<int, int, int, int, int, int, int, int>;

// Epoch µs of 0001-01-01 and 9999-12-31 (the host's datetime range), with a
// day of margin for the zone offset.
constexpr int64_t kMinEpoch = -62135596800LL * 1'000'000 + qn::kMicrosPerDay;
constexpr int64_t kMaxEpoch = 253402300799LL * 1'000'000 - qn::kMicrosPerDay;

LocalTuple as_tuple(const qn::LocalTime& t) {
  return {t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond, t.weekday, t.fold, t.utcoffset_us};
}

// Compares to_local with the host for a batch of epochs.
void check_to_local(const std::string& key, const std::vector<int64_t>& epochs) {
  const qn::TimeZone& zone = qn::time_zone(key);
  auto expected = fn("to_local")(key, epochs).cast<std::vector<LocalTuple>>();
  int failures = 0;
  for (size_t i = 0; i < epochs.size() && failures < 10; ++i) {
    const auto got = as_tuple(zone.to_local(epochs[i]));
    if (got != expected[i]) {
      ++failures;
      ADD_FAILURE() << key << " to_local(" << epochs[i] << ") differs from the host: fold "
                    << std::get<8>(got) << " vs " << std::get<8>(expected[i]) << ", offset " << std::get<9>(got)
                    << " vs " << std::get<9>(expected[i]) << ", hour " << std::get<3>(got) << " vs "
                    << std::get<3>(expected[i]);
    }
  }
}

// Compares to_epoch (and utcoffset_local) with the host for a batch of fields.
void check_to_epoch(const std::string& key, const std::vector<FieldTuple>& fields) {
  const qn::TimeZone& zone = qn::time_zone(key);
  auto expected = fn("to_epoch")(key, fields).cast<std::vector<int64_t>>();
  auto offsets = fn("utcoffset_local")(key, fields).cast<std::vector<int64_t>>();
  int failures = 0;
  for (size_t i = 0; i < fields.size() && failures < 10; ++i) {
    const auto& [y, mo, d, h, mi, s, us, fold] = fields[i];
    const qn::CivilTime t{y, mo, d, h, mi, s, us};
    const int64_t got = zone.to_epoch(t, fold);
    const int64_t off = zone.utcoffset_local(t, fold);
    if (got != expected[i] || off != offsets[i]) {
      ++failures;
      ADD_FAILURE() << key << " to_epoch(" << y << "-" << mo << "-" << d << " " << h << ":" << mi << ":" << s
                    << "." << us << ", fold " << fold << ") = " << got << ", host " << expected[i];
    }
  }
}

const std::vector<std::string> kZones = {
    "Asia/Karachi", "UTC", "Europe/London",
    // zones whose rules reach the corners of the reader: half-hour DST,
    // negative transition times, two-hour DST, transitions ending in
    // standard time, and a zone east of UTC with DST in the southern summer
    "Australia/Lord_Howe", "America/Nuuk", "Antarctica/Troll", "America/Sao_Paulo", "Africa/Casablanca",
    "America/New_York", "Australia/Sydney", "Asia/Kolkata", "Pacific/Chatham"};

}  // namespace

TEST(Civil, DaysAndFieldsMatchTheHost) {
  py::object date = py::module_::import("datetime").attr("date");
  const int64_t epoch_ordinal = date(1970, 1, 1).attr("toordinal")().cast<int64_t>();
  std::uniform_int_distribution<int64_t> ord(1, date(9999, 12, 31).attr("toordinal")().cast<int64_t>());
  for (int i = 0; i < 3000; ++i) {
    const int64_t o = ord(rng());
    py::object d = date.attr("fromordinal")(o);
    int y, m, dd;
    qn::civil_from_days(o - epoch_ordinal, y, m, dd);
    ASSERT_EQ(y, d.attr("year").cast<int>());
    ASSERT_EQ(m, d.attr("month").cast<int>());
    ASSERT_EQ(dd, d.attr("day").cast<int>());
    ASSERT_EQ(qn::days_from_civil(y, m, dd), o - epoch_ordinal);
    ASSERT_EQ(qn::weekday_from_days(o - epoch_ordinal), d.attr("weekday")().cast<int>());
  }
  EXPECT_EQ(qn::days_in_month(2024, 2), 29);
  EXPECT_EQ(qn::days_in_month(1900, 2), 28);
  EXPECT_EQ(qn::days_in_month(2000, 2), 29);
  // Negative epochs floor toward the past, as Python's arithmetic does.
  const qn::LocalTime t = qn::us_to_civil(-1);
  EXPECT_EQ(std::make_tuple(t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond),
            std::make_tuple(1969, 12, 31, 23, 59, 59, 999999));
  EXPECT_EQ(qn::civil_to_us(t), -1);
}

TEST(TimeZone, KnownInstants) {
  const qn::TimeZone& pk = qn::time_zone("Asia/Karachi");
  // 2025-01-06 05:00 UTC is 10:00 in Karachi, a Monday.
  const int64_t e = qn::civil_to_us({2025, 1, 6, 5, 0, 0, 0});
  const qn::LocalTime lt = pk.to_local(e);
  EXPECT_EQ(lt.hour, 10);
  EXPECT_EQ(lt.weekday, 0);
  EXPECT_EQ(lt.utcoffset_us, 5 * 3600 * qn::kMicrosPerSecond);
  EXPECT_EQ(pk.to_epoch({2025, 1, 6, 10, 0, 0, 0}), e);

  // London: 01:30 on 2024-10-27 happens twice; fold picks BST or GMT.
  const qn::TimeZone& uk = qn::time_zone("Europe/London");
  const qn::CivilTime twice{2024, 10, 27, 1, 30, 0, 0};
  EXPECT_EQ(uk.to_epoch(twice, 0), qn::civil_to_us({2024, 10, 27, 0, 30, 0, 0}));
  EXPECT_EQ(uk.to_epoch(twice, 1), qn::civil_to_us({2024, 10, 27, 1, 30, 0, 0}));
  EXPECT_EQ(uk.to_local(qn::civil_to_us({2024, 10, 27, 1, 30, 0, 0})).fold, 1);
  // 01:30 on 2024-03-31 does not exist: fold 0 reads it with GMT, fold 1 with BST.
  const qn::CivilTime gap{2024, 3, 31, 1, 30, 0, 0};
  EXPECT_EQ(uk.to_epoch(gap, 0), qn::civil_to_us({2024, 3, 31, 1, 30, 0, 0}));
  EXPECT_EQ(uk.to_epoch(gap, 1), qn::civil_to_us({2024, 3, 31, 0, 30, 0, 0}));
  EXPECT_FALSE(uk.fixed());
  EXPECT_TRUE(qn::time_zone("UTC").fixed());
}

TEST(TimeZone, RandomEpochsMatchTheHost) {
  std::uniform_int_distribution<int64_t> modern(qn::civil_to_us({1900, 1, 1}), qn::civil_to_us({2200, 1, 1}));
  std::uniform_int_distribution<int64_t> any(kMinEpoch, kMaxEpoch);
  for (const auto& key : kZones) {
    std::vector<int64_t> epochs;
    for (int i = 0; i < 1500; ++i) epochs.push_back(modern(rng()));
    for (int i = 0; i < 500; ++i) epochs.push_back(any(rng()));
    check_to_local(key, epochs);
  }
}

TEST(TimeZone, RandomLocalFieldsMatchTheHost) {
  std::uniform_int_distribution<int64_t> modern(qn::civil_to_us({1900, 1, 1}), qn::civil_to_us({2200, 1, 1}));
  std::uniform_int_distribution<int64_t> any(kMinEpoch, kMaxEpoch);
  std::uniform_int_distribution<int> fold(0, 1);
  for (const auto& key : kZones) {
    std::vector<FieldTuple> fields;
    for (int i = 0; i < 2000; ++i) {
      const qn::LocalTime t = qn::us_to_civil(i < 1500 ? modern(rng()) : any(rng()));
      fields.emplace_back(t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond, fold(rng()));
    }
    check_to_epoch(key, fields);
  }
}

// Wall times and instants around the changes of offset (a sample of them
// from 1900 to 2120, and every one from 2020 to 2040): 15-minute steps from
// the evening before to the noon after, a microsecond either side, both folds.
TEST(TimeZone, AroundTransitionsMatchesTheHost) {
  for (const auto& key : kZones) {
    if (key == "UTC") continue;
    const qn::TimeZone& zone = qn::time_zone(key);
    auto days = fn("transition_days")(key, 1900, 2120).cast<std::vector<int64_t>>();
    ASSERT_FALSE(days.empty()) << key;
    const int64_t recent0 = qn::days_from_civil(2020, 1, 1), recent1 = qn::days_from_civil(2040, 1, 1);
    std::vector<int64_t> chosen;
    std::uniform_int_distribution<size_t> pick(0, days.size() - 1);
    for (int i = 0; i < 25; ++i) chosen.push_back(days[pick(rng())]);
    for (int64_t d : days)
      if (d >= recent0 && d < recent1) chosen.push_back(d);
    std::vector<FieldTuple> fields;
    std::vector<int64_t> epochs;
    for (int64_t day : chosen) {
      for (int64_t minute = 18 * 60; minute <= 36 * 60; minute += 15) {
        const int64_t wall = (day * 1440 + minute) * 60 * qn::kMicrosPerSecond;
        for (int64_t delta : {int64_t{0}, int64_t{-1}}) {
          const qn::LocalTime t = qn::us_to_civil(wall + delta);
          for (int f = 0; f < 2; ++f) {
            fields.emplace_back(t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond, f);
            epochs.push_back(zone.to_epoch(t, f));
          }
        }
      }
    }
    check_to_epoch(key, fields);
    check_to_local(key, epochs);
  }
}

TEST(TimeZone, FixedOffsetNames) {
  EXPECT_EQ(qn::fixed_zone_name(0), "UTC");
  EXPECT_EQ(qn::fixed_zone_name(5 * 3600 * qn::kMicrosPerSecond), "UTC+05:00");
  EXPECT_EQ(qn::fixed_zone_name(-(3 * 3600 + 30 * 60) * qn::kMicrosPerSecond), "UTC-03:30");
  EXPECT_EQ(qn::fixed_zone_name((5 * 3600 + 30) * qn::kMicrosPerSecond + 500000), "UTC+05:00:30.500000");
  // The names agree with str(datetime.timezone(...)).
  py::object td = py::module_::import("datetime").attr("timedelta");
  py::object tz = py::module_::import("datetime").attr("timezone");
  for (int64_t us : {int64_t{0}, int64_t{18000000000}, int64_t{-12600000000}, int64_t{18030500000},
                     int64_t{-1}, int64_t{86399999999}}) {
    py::object name = py::str(tz(td(py::arg("microseconds") = us)));
    EXPECT_EQ(qn::fixed_zone_name(us), name.cast<std::string>());
    const qn::TimeZone& z = qn::time_zone(qn::fixed_zone_name(us));
    EXPECT_TRUE(z.fixed());
    EXPECT_EQ(z.utcoffset_at(0), us);
    EXPECT_EQ(z.to_epoch({2024, 1, 1, 0, 0, 0, 0}), qn::civil_to_us({2024, 1, 1}) - us);
  }
}

TEST(TimeZone, UnknownAndUnsafeNamesRaiseTheHostsErrors) {
  try {
    qn::time_zone("No/Such_Zone");
    FAIL() << "no error";
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(py::module_::import("zoneinfo").attr("ZoneInfoNotFoundError")));
  }
  // A key that would leave the zone directories is refused by the host's own check.
  for (const char* key : {"../../etc/passwd", "/etc/localtime"}) {
    try {
      qn::time_zone(key);
      FAIL() << "no error for " << key;
    } catch (py::error_already_set& e) {
      EXPECT_TRUE(e.matches(PyExc_ValueError)) << key;
    }
  }
  EXPECT_EQ(qn::loaded_time_zone("No/Such_Zone"), nullptr);
  // A name only looks like a fixed offset in its canonical spelling.
  EXPECT_THROW(qn::time_zone("UTC+5"), py::error_already_set);
}

TEST(TimeZone, TzifReaderRejectsDamagedData) {
  EXPECT_THROW(qn::TimeZone::from_tzif("x", "not a tzif file"), std::invalid_argument);
  EXPECT_THROW(qn::TimeZone::from_tzif("x", std::string("TZif2") + std::string(10, '\0')), std::invalid_argument);
  // A real file cut short is refused, not read past its end.
  py::object path = py::module_::import("zoneinfo._tzpath").attr("find_tzfile")("Europe/London");
  py::bytes data = py::module_::import("pathlib").attr("Path")(path).attr("read_bytes")();
  std::string bytes = data;
  EXPECT_NO_THROW(qn::TimeZone::from_tzif("Europe/London", bytes));
  for (size_t cut : {size_t{30}, size_t{60}, bytes.size() / 2, bytes.size() - 2})
    EXPECT_THROW(qn::TimeZone::from_tzif("x", std::string_view(bytes).substr(0, cut)), std::invalid_argument)
        << cut;
}

TEST(Clock, PinAndRelease) {
  qn::pin_clock(1'700'000'000'123'456);
  EXPECT_EQ(qn::now_us(), 1'700'000'000'123'456);
  EXPECT_EQ(qn::pinned_clock(), std::optional<int64_t>(1'700'000'000'123'456));
  qn::pin_clock(std::nullopt);
  EXPECT_FALSE(qn::pinned_clock());
  const double host = py::module_::import("time").attr("time")().cast<double>();
  EXPECT_NEAR(static_cast<double>(qn::now_us()) / 1e6, host, 5.0);
}
