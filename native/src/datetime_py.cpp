// Dates and times at the Python boundary (aware datetimes in and out through
// the host's datetime and zoneinfo), the one clock, and the private hooks on
// qorvex._native.
#include <Python.h>
#include <datetime.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <map>

#include <pybind11/stl.h>

#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"

namespace qorvex::native {

namespace {

// The pointer is static to this source file and starts null. The type-check macros and
// constructors below read through it, so entry points call this first; a failed import leaves it
// null with a Python error set.
void ensure_datetime_api() {
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
  }
}

// Type objects looked up once (GIL held), kept for the life of the process.
PyObject* timezone_type() {
  static PyObject* t = py::object(py::module_::import("datetime").attr("timezone")).release().ptr();
  return t;
}
PyObject* zoneinfo_type() {
  static PyObject* t = py::object(py::module_::import("zoneinfo").attr("ZoneInfo")).release().ptr();
  return t;
}

// Python keeps seconds and microseconds non-negative and puts the sign in days, so a plain sum is
// right for negative offsets: -5 hours is days -1 and seconds 68400, giving -86400 + 68400 =
// -18000 seconds.
int64_t timedelta_us(PyObject* td) {
  if (!PyDelta_Check(td)) raise_type_error("utcoffset() must return a timedelta or None");
  return int64_t{PyDateTime_DELTA_GET_DAYS(td)} * kMicrosPerDay +
         int64_t{PyDateTime_DELTA_GET_SECONDS(td)} * kMicrosPerSecond + PyDateTime_DELTA_GET_MICROSECONDS(td);
}

CivilTime fields_of(PyObject* dt) {
  return CivilTime{PyDateTime_GET_YEAR(dt),          PyDateTime_GET_MONTH(dt),
                   PyDateTime_GET_DAY(dt),           PyDateTime_DATE_GET_HOUR(dt),
                   PyDateTime_DATE_GET_MINUTE(dt),   PyDateTime_DATE_GET_SECOND(dt),
                   PyDateTime_DATE_GET_MICROSECOND(dt)};
}

// The offset of a datetime (the host's dt.utcoffset()), nullopt when naive.
std::optional<int64_t> utcoffset_of(PyObject* dt) {
  PyObject* tz = PyDateTime_DATE_GET_TZINFO(dt);
  if (tz == Py_None) return std::nullopt;
  // Called by name, so a subclass that overrides utcoffset() is honoured. A tzinfo may itself
  // answer None, and the datetime then counts as naive too.
  py::object off = py::reinterpret_steal<py::object>(PyObject_CallMethod(dt, "utcoffset", nullptr));
  if (!off) throw py::error_already_set();
  if (off.is_none()) return std::nullopt;
  return timedelta_us(off.ptr());
}

// A ZoneInfo key keeps the zone's rules. Any other tzinfo is reduced to the offset it gave for
// this one datetime, so its other offsets are lost.
std::string zone_name_of(PyObject* tz, int64_t offset_us) {
  if (auto key = zoneinfo_key(tz)) return *key;
  return fixed_zone_name(offset_us);
}

// tzinfo is borrowed and must be Py_None, not null, for a naive result. The constructor checks the
// field ranges, and its ValueError is what callers see.
py::object make_datetime(const CivilTime& t, PyObject* tzinfo, int fold) {
  ensure_datetime_api();
  PyObject* dt = PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(t.year, t.month, t.day, t.hour, t.minute, t.second,
                                                               t.microsecond, tzinfo, fold,
                                                               PyDateTimeAPI->DateTimeType);
  if (!dt) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(dt);
}

std::atomic<int64_t> g_pinned{INT64_MIN};  // INT64_MIN: not pinned

// The UTF-8 of a str, nullopt when it has none (lone surrogates).
std::optional<std::string> utf8_of(PyObject* s) {
  Py_ssize_t len = 0;
  // The pointer refers to a buffer owned by the str, hence the copy on return.
  const char* p = PyUnicode_AsUTF8AndSize(s, &len);
  if (!p) {
    // Only the encoding failure means "no UTF-8"; other errors, such as running out of memory,
    // must reach the caller.
    if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
      PyErr_Clear();
      return std::nullopt;
    }
    throw py::error_already_set();
  }
  return std::string(p, static_cast<size_t>(len));
}

[[noreturn]] void raise_invalid_isoformat(PyObject* text) {
  // %R puts the repr in the message, and repr escapes lone surrogates, so this works even for text
  // that has no UTF-8.
  PyErr_Format(PyExc_ValueError, "Invalid isoformat string: %R", text);
  throw py::error_already_set();
}

// The UTF-8 of the argument of a fromisoformat: TypeError for a non-str, the
// invalid-string error for a str without UTF-8 (lone surrogates), as 3.10.
std::string fromisoformat_argument(PyObject* text) {
  // Also covers the fromisoformat functions below, which use PyDateTimeAPI after this call without
  // loading it themselves.
  ensure_datetime_api();
  if (!PyUnicode_Check(text)) raise_type_error("fromisoformat: argument must be str");
  auto utf8 = utf8_of(text);
  if (!utf8) raise_invalid_isoformat(text);
  return std::move(*utf8);
}

// The tzinfo of a parsed offset: None without one, timezone.utc for zero,
// else datetime.timezone of the offset (the host's own constructors: their
// range errors are 3.10's too).
py::object offset_tzinfo(const std::optional<int64_t>& utcoffset_us) {
  if (!utcoffset_us) return py::none();
  const int64_t off = *utcoffset_us;
  if (off == 0) return py::reinterpret_borrow<py::object>(PyDateTime_TimeZone_UTC);
  // Floor division keeps the microseconds non-negative: -1.5 seconds becomes -2 seconds and 500000
  // microseconds.
  py::object delta = py::module_::import("datetime").attr("timedelta")(0, floor_div(off, kMicrosPerSecond),
                                                                        floor_mod(off, kMicrosPerSecond));
  return py::reinterpret_borrow<py::object>(timezone_type())(delta);
}

}  // namespace

// ---- clock --------------------------------------------------------------------

int64_t now_us() noexcept {
  // One load serves both the test and the result, so a pin released in between cannot make this
  // return INT64_MIN. Relaxed order is enough because no other data is published through the
  // value.
  const int64_t pinned = g_pinned.load(std::memory_order_relaxed);
  if (pinned != INT64_MIN) return pinned;
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Tells whether less than span_seconds has passed since since_seconds. The cheap coarse clock may
// only settle a "yes"; a "no", a failed reading or a pinned clock goes on to now_us().
bool seconds_since_below(double since_seconds, double span_seconds) noexcept {
  if (g_pinned.load(std::memory_order_relaxed) == INT64_MIN) {
    // The coarse reading lags the precise one by at most a tick (a few ms):
    // with the margin it is a time no earlier than the precise clock's now,
    // and a span not yet over at that time is not over now.
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME_COARSE, &ts) == 0) {
      const int64_t latest_us =
          static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000 + kCoarseClockMarginUs;
      // With a start of 100 and a span of 10, a padded reading of 109.9 answers true at once. A
      // reading of 110.001 proves nothing, since the margin may have pushed it over, so the
      // precise clock decides.
      if (static_cast<double>(latest_us) / 1e6 - since_seconds < span_seconds) return true;
    }
  }
  return static_cast<double>(now_us()) / 1e6 - since_seconds < span_seconds;
}

void pin_clock(std::optional<int64_t> epoch_us) noexcept {
  // INT64_MIN doubles as the released state, so passing that value as a time unpins the clock.
  g_pinned.store(epoch_us ? *epoch_us : INT64_MIN, std::memory_order_relaxed);
}

std::optional<int64_t> pinned_clock() noexcept {
  const int64_t pinned = g_pinned.load(std::memory_order_relaxed);
  if (pinned == INT64_MIN) return std::nullopt;
  return pinned;
}

// ---- boundary -------------------------------------------------------------------

bool is_datetime(py::handle obj) {
  ensure_datetime_api();
  return PyDateTime_Check(obj.ptr());
}

std::optional<std::string> zoneinfo_key(py::handle tz) {
  // Accepts subclasses of ZoneInfo as well.
  if (!PyObject_TypeCheck(tz.ptr(), reinterpret_cast<PyTypeObject*>(zoneinfo_type()))) return std::nullopt;
  py::object key = tz.attr("key");
  // A ZoneInfo built from a file without a key has None here; zone_name_of then falls back to the
  // fixed offset.
  if (!PyUnicode_Check(key.ptr())) return std::nullopt;
  return key.cast<std::string>();
}

bool is_exact_datetime(py::handle obj) {
  ensure_datetime_api();
  return PyDateTime_CheckExact(obj.ptr());
}

// An aware datetime carries its own offset, so naive_zone is ignored for it. A naive one is read
// in naive_zone, and an empty naive_zone makes it a ValueError.
Instant instant_from_py(py::handle dt, std::string_view naive_zone) {
  ensure_datetime_api();
  PyObject* o = dt.ptr();
  if (!PyDateTime_Check(o)) {
    raise_type_error(std::string("expected a datetime, not ") + Py_TYPE(o)->tp_name);
  }
  const CivilTime fields = fields_of(o);
  if (auto off = utcoffset_of(o)) {
    // Wall time minus offset gives UTC: 12:00 at +02:00 is 10:00 UTC.
    return Instant{civil_to_us(fields) - *off, zone_name_of(PyDateTime_DATE_GET_TZINFO(o), *off)};
  }
  if (naive_zone.empty()) raise_value_error("naive datetime");
  const TimeZone& zone = time_zone(naive_zone);
  // The fold goes along because it tells apart the two readings of a wall time that a clock change
  // repeats.
  return Instant{zone.to_epoch(fields, PyDateTime_DATE_GET_FOLD(o)), zone.name()};
}

// The aware case is answered here without building a zone name. Naive datetimes and wrong types go
// to instant_from_py, which reads them or raises.
int64_t epoch_us_from_py(py::handle dt, std::string_view naive_zone) {
  ensure_datetime_api();
  PyObject* o = dt.ptr();
  if (PyDateTime_Check(o)) {
    if (auto off = utcoffset_of(o)) return civil_to_us(fields_of(o)) - *off;
  }
  return instant_from_py(dt, naive_zone).epoch_us;
}

py::object tzinfo_to_py(std::string_view zone) {
  ensure_datetime_api();
  // Cached per name with the GIL held; the references live as long as the process.
  static auto* cache = new std::map<std::string, PyObject*, std::less<>>();
  // The key is the name as the caller spelled it, not z.name(), so two spellings of one zone get
  // separate entries.
  if (auto it = cache->find(zone); it != cache->end()) return py::reinterpret_borrow<py::object>(it->second);
  const TimeZone& z = time_zone(zone);
  py::object tz;
  if (z.name() == "UTC") {
    tz = py::reinterpret_borrow<py::object>(PyDateTime_TimeZone_UTC);
  } else if (z.fixed() && z.name().rfind("UTC", 0) == 0 && z.name().size() > 3) {
    // The zone is fixed, so any instant gives the same offset; 0 is as good as another.
    const int64_t off = z.utcoffset_at(0);
    // timedelta wants days, seconds and microseconds with the sign in days: -5 hours splits into
    // -1, 68400 and 0.
    py::object delta = py::reinterpret_steal<py::object>(PyDateTimeAPI->Delta_FromDelta(
        static_cast<int>(floor_div(off, kMicrosPerDay)), static_cast<int>(floor_mod(off, kMicrosPerDay) / kMicrosPerSecond),
        static_cast<int>(floor_mod(off, kMicrosPerSecond)), 1, PyDateTimeAPI->DeltaType));
    if (!delta) throw py::error_already_set();
    tz = py::reinterpret_steal<py::object>(PyDateTimeAPI->TimeZone_FromTimeZone(delta.ptr(), nullptr));
    if (!tz) throw py::error_already_set();
  } else {
    tz = py::reinterpret_borrow<py::object>(zoneinfo_type())(py::str(z.name()));
  }
  // Reached only once the tzinfo exists, so a failed lookup is not cached. inc_ref makes the
  // reference the cache keeps; tz still owns its own for the return.
  cache->emplace(std::string(zone), tz.inc_ref().ptr());
  return tz;
}

py::object datetime_to_py(int64_t epoch_us, std::string_view zone) {
  const TimeZone& z = time_zone(zone);
  py::object tz = tzinfo_to_py(zone);
  const LocalTime lt = z.to_local(epoch_us);
  // Passing the fold on keeps the second pass through a repeated hour distinct, so instant_from_py
  // can tell which one was meant.
  return make_datetime(lt, tz.ptr(), lt.fold);
}

py::object datetime_to_py(const Instant& instant) { return datetime_to_py(instant.epoch_us, instant.zone); }

// Takes the datetime apart as its own clock shows it, with no conversion to an instant. A naive
// datetime is therefore accepted without a zone and simply has no offset.
WallTime wall_from_py(py::handle dt) {
  ensure_datetime_api();
  PyObject* o = dt.ptr();
  if (!PyDateTime_Check(o)) {
    raise_type_error(std::string("expected a datetime, not ") + Py_TYPE(o)->tp_name);
  }
  WallTime w;
  w.fields = fields_of(o);
  w.fold = PyDateTime_DATE_GET_FOLD(o);
  // Derived from the local date, so it is the weekday at the datetime's own place, not in UTC.
  w.weekday = weekday_from_days(days_from_civil(w.fields.year, w.fields.month, w.fields.day));
  w.utcoffset_us = utcoffset_of(o);
  return w;
}

py::object datetime_from_wall(const CivilTime& fields, py::handle tzinfo, int fold) {
  // A null handle stands for naive, and make_datetime needs Py_None for that.
  return make_datetime(fields, tzinfo ? tzinfo.ptr() : Py_None, fold);
}

py::object now_py(std::string_view zone) { return datetime_to_py(now_us(), zone); }

std::string isoformat_py(py::handle dt) {
  ensure_datetime_api();
  PyObject* o = dt.ptr();
  // Only the exact type takes the native path; a subclass may override isoformat(), so its own
  // method is called.
  if (PyDateTime_CheckExact(o)) return isoformat(fields_of(o), utcoffset_of(o));
  if (!PyDateTime_Check(o)) raise_type_error(std::string("expected a datetime, not ") + Py_TYPE(o)->tp_name);
  return dt.attr("isoformat")().cast<std::string>();
}

py::object fromisoformat_310_py(py::handle text) {
  PyObject* s = text.ptr();
  const std::string utf8 = fromisoformat_argument(s);
  const auto parsed = parse_isoformat_310(utf8);
  if (!parsed) raise_invalid_isoformat(s);
  py::object tz = offset_tzinfo(parsed->utcoffset_us);
  // The reader checks shape, not ranges: "2024-13-01" parses and the constructor then rejects
  // month 13. ISO text has no fold, so it is 0.
  return make_datetime(parsed->local, tz.ptr(), 0);
}

py::object date_fromisoformat_310_py(py::handle text) {
  PyObject* s = text.ptr();
  const std::string utf8 = fromisoformat_argument(s);
  const auto parsed = parse_date_isoformat_310(utf8);
  if (!parsed) raise_invalid_isoformat(s);
  PyObject* d = PyDateTimeAPI->Date_FromDate(parsed->year, parsed->month, parsed->day, PyDateTimeAPI->DateType);
  if (!d) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(d);
}

py::object time_fromisoformat_310_py(py::handle text, IsoTime* parsed) {
  PyObject* s = text.ptr();
  const std::string utf8 = fromisoformat_argument(s);
  const auto t = parse_time_isoformat_310(utf8);
  if (!t) raise_invalid_isoformat(s);
  py::object tz = offset_tzinfo(t->utcoffset_us);
  PyObject* out = PyDateTimeAPI->Time_FromTime(t->hour, t->minute, t->second, t->microsecond, tz.ptr(),
                                               PyDateTimeAPI->TimeType);
  if (!out) throw py::error_already_set();
  // Written last, so the caller's IsoTime is untouched when anything above raises. Null means the
  // caller does not want it.
  if (parsed) *parsed = *t;
  return py::reinterpret_steal<py::object>(out);
}

// ---- private hooks on qorvex._native ----------------------------------------------

void register_datetime(py::module_& m) {
  m.def(
      "_pin_clock",
      [](py::object value) {
        if (value.is_none()) {
          pin_clock(std::nullopt);
        } else if (is_datetime(value)) {
          pin_clock(epoch_us_from_py(value));
        } else if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) {
          // bool is a subclass of int in Python; without the exclusion True would pin the clock at
          // 1 microsecond.
          pin_clock(value.cast<int64_t>());
        } else {
          raise_type_error("_pin_clock() takes epoch microseconds (int), an aware datetime or None");
        }
      },
      py::arg("value") = py::none(),
      "Pins the native clock at epoch microseconds or an aware datetime; None releases it.");
  m.def("_now_us", &now_us, "The native clock, in epoch microseconds.");
  m.def("_fromisoformat_310", &fromisoformat_310_py, py::arg("text"),
        "datetime.fromisoformat with the Python 3.10 grammar.");
  m.def("_date_fromisoformat_310", &date_fromisoformat_310_py, py::arg("text"),
        "date.fromisoformat with the Python 3.10 grammar.");
  // The lambda keeps the C++ output pointer out of the Python signature.
  m.def(
      "_time_fromisoformat_310", [](py::handle text) { return time_fromisoformat_310_py(text); }, py::arg("text"),
      "time.fromisoformat with the Python 3.10 grammar.");
  m.def(
      "_datetime_from_epoch_us",
      [](int64_t epoch_us, std::string_view zone) { return datetime_to_py(epoch_us, zone); }, py::arg("epoch_us"),
      py::arg("zone"), "An aware datetime of epoch microseconds in a zone.");
  m.def(
      "_epoch_us_from_datetime",
      [](py::handle dt, std::optional<std::string> naive_zone) {
        // None becomes an empty view, which makes instant_from_py raise for a naive datetime. The
        // view points into the lambda's own parameter, so it stays valid for the call.
        Instant i = instant_from_py(dt, naive_zone ? std::string_view(*naive_zone) : std::string_view());
        return py::make_tuple(i.epoch_us, i.zone);
      },
      py::arg("dt"), py::arg("naive_zone") = py::none(),
      "(epoch microseconds, zone name) of a datetime; a naive one is read in naive_zone.");
}

}  // namespace qorvex::native
