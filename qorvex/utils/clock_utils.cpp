// qorvex.utils.clock_utils: exchange-zone clock and the configured session
// window. Every operation reads the shared settings afresh (the module's
// `settings`, looked up at each call); without a settings object the zone and
// alignment come from VELQUIN_TZ and VELQUIN_ALIGN_MIN.
//
// Date-times are used with their own wall clock and zone: nothing is converted
// between zones, and results keep the zone (or the lack of one) of the input.
#include <pybind11/pybind11.h>


#include <cstdlib>

#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/fastcall.hpp"
#include "qorvex/native/patch.hpp"

namespace py = pybind11;
namespace qn = qorvex::native;

namespace {

// Empty until module set-up binds it. The helpers below reach it through settings(), so a replaced
// `settings` attribute takes effect on the next call.
qn::PatchPoint g_settings;
constexpr const char* kDefaultZone = "Asia/Karachi";

// ---- configuration -------------------------------------------------------------

std::string env_or(const char* name, const char* fallback) {
  // Only an unset variable gives the fallback. One set to an empty text is returned as it is, so
  // an empty VELQUIN_ALIGN_MIN reaches int("") and raises ValueError.
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

py::object settings() { return g_settings.get(); }

py::object zone_name() {
  py::object s = settings();
  // The environment is consulted only when settings is None. A settings object without a timezone
  // gets the built-in zone, not VELQUIN_TZ.
  if (!s.is_none()) return qn::attr_or(s, "timezone", py::str(kDefaultZone));
  return py::str(env_or("VELQUIN_TZ", kDefaultZone));
}

py::object alignment(py::handle given) {
  // A caller's value passes through with its type unchecked. The two alignment functions later
  // choose between integer arithmetic and Python's own operators by what it turns out to be.
  if (!given.is_none()) return py::reinterpret_borrow<py::object>(given);
  py::object s = settings();
  if (!s.is_none()) return qn::attr_or(s, "alignment_minutes", py::int_(15));
  // int() of the variable's text, with the host's rules and ValueError.
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type))(
      py::str(env_or("VELQUIN_ALIGN_MIN", "15")));
}

// Kept as Python objects, so a configured value of an odd type or range still reaches datetime's
// own checks and raises its usual error.
struct SessionHours {
  py::object open_hour, open_minute, close_hour, close_minute;
};

SessionHours session_hours() {
  // These defaults serve twice: as the whole answer when settings or exchange_hours is None, and
  // one by one as the fallback for each attribute read below.
  SessionHours h{py::int_(9), py::int_(0), py::int_(15), py::int_(30)};
  py::object s = settings();
  if (s.is_none()) return h;
  py::object eh = qn::attr_or(s, "exchange_hours", py::none());
  if (eh.is_none()) return h;
  h.open_hour = qn::attr_or(eh, "open_hour", h.open_hour);
  h.open_minute = qn::attr_or(eh, "open_minute", h.open_minute);
  h.close_hour = qn::attr_or(eh, "close_hour", h.close_hour);
  h.close_minute = qn::attr_or(eh, "close_minute", h.close_minute);
  return h;
}

// ---- the clock --------------------------------------------------------------------

// The zone of a name: the tz database, then (when it is installed) the packaged
// tzdata copy, then the lenient dateutil lookup, then UTC. A malformed key is
// the database's ValueError.
py::object resolve_zone(py::handle name) {
  py::module_ zoneinfo = py::module_::import("zoneinfo");
  py::object not_found = zoneinfo.attr("ZoneInfoNotFoundError");
  try {
    return zoneinfo.attr("ZoneInfo")(name);
  } catch (py::error_already_set& e) {
    // Only "no such zone" moves on to the next source; other errors leave the function here.
    if (!e.matches(not_found)) throw;
  }
  bool packaged = true;
  try {
    // Imported just to learn whether the package is installed; the module object is not used, as
    // ZoneInfo finds the package's data itself.
    py::module_::import("tzdata");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    packaged = false;
  }
  if (packaged) {
    try {
      return zoneinfo.attr("ZoneInfo")(name);
    } catch (py::error_already_set& e) {
      if (!e.matches(not_found)) throw;
    }
  }
  try {
    py::object tz = py::module_::import("dateutil.tz").attr("gettz")(name);
    // gettz reports an unknown name by returning None, not by raising, so both outcomes have to be
    // handled before UTC is chosen.
    if (!tz.is_none()) return tz;
  } catch (py::error_already_set& e) {
    if (!qn::is_ordinary_error(e)) throw;
  }
  return zoneinfo.attr("ZoneInfo")("UTC");
}

py::object now_tz() {
  py::object tz = resolve_zone(zone_name());
  // The instant is read once, after the zone lookup, so time spent on imports does not make the
  // result stale.
  const int64_t now = qn::now_us();
  if (auto key = qn::zoneinfo_key(tz)) {
    const qn::LocalTime lt = qn::time_zone(*key).to_local(now);
    // The fold goes along because in the hour that repeats when clocks go back the wall time alone
    // cannot tell the first pass from the second.
    return qn::datetime_from_wall(lt, tz, lt.fold);
  }
  // Any other tzinfo converts the UTC instant itself.
  return qn::datetime_to_py(now, "UTC").attr("astimezone")(tz);
}

// The module's `now_tz` as it is now: a replaced attribute is the clock of
// every operation, as it would be for a Python module.
PyObject* g_module = nullptr;
py::object current_now() { return py::handle(g_module).attr("now_tz")(); }

// None means the module's current clock; anything else is used as given, with no type check.
py::object or_now(py::handle dt) { return dt.is_none() ? current_now() : py::reinterpret_borrow<py::object>(dt); }

// ---- wall-clock arithmetic ---------------------------------------------------------

// True for an exact datetime, whose wall-clock arithmetic is done here; any
// other object goes through its own methods, as the host would call them.
bool plain_datetime(py::handle obj) { return qn::is_exact_datetime(obj); }

// On true, `out` holds the value within lo..hi. On false it must not be read: it may be unset or
// out of range.
bool small_int(py::handle v, long lo, long hi, long& out) {
  // The exact check turns away bool and other int subclasses, which then take the Python path with
  // their own operators.
  if (!PyLong_CheckExact(v.ptr())) return false;
  int overflow = 0;
  // Too large an integer sets the flag and raises no Python exception, so nothing has to be
  // cleared before falling back.
  out = PyLong_AsLongAndOverflow(v.ptr(), &overflow);
  return !overflow && out >= lo && out <= hi;
}

// t.replace(hour=h, minute=mi, second=0, microsecond=0)
py::object at_time(py::handle t, py::handle h, py::handle mi) {
  long hour, minute;
  // Out-of-range numbers skip this branch on purpose: hour 24 goes to replace() below, which
  // raises datetime's ValueError.
  if (plain_datetime(t) && small_int(h, 0, 23, hour) && small_int(mi, 0, 59, minute)) {
    qn::WallTime w = qn::wall_from_py(t);
    w.fields.hour = static_cast<int>(hour);
    w.fields.minute = static_cast<int>(minute);
    w.fields.second = w.fields.microsecond = 0;
    return qn::datetime_from_wall(w.fields, t.attr("tzinfo"), w.fold);
  }
  return t.attr("replace")(py::arg("hour") = h, py::arg("minute") = mi, py::arg("second") = 0,
                           py::arg("microsecond") = 0);
}

std::pair<py::object, py::object> session_window(py::handle at) {
  // Resolved once, so both ends of the window fall on the same day even if midnight passes during
  // the call.
  py::object t = or_now(at);
  const SessionHours h = session_hours();
  return {at_time(t, h.open_hour, h.open_minute), at_time(t, h.close_hour, h.close_minute)};
}

py::object next_open(py::handle after) {
  py::object ref = or_now(after);
  // `ref` is passed on, not `after`, so a None argument is not answered by a second, later reading
  // of the clock.
  py::object start = session_window(ref).first;
  if (plain_datetime(ref) && plain_datetime(start)) {
    const qn::WallTime r = qn::wall_from_py(ref), s = qn::wall_from_py(start);
    // Strictly before: a time exactly at the opening gets the next weekday's opening, not its own.
    const bool before = qn::civil_to_us(r.fields) < qn::civil_to_us(s.fields);
    if (before && r.weekday < 5) return start;
    int64_t day = qn::days_from_civil(s.fields.year, s.fields.month, s.fields.day);
    // Moves at least one day, then on past the weekend (Monday is 0, Saturday 5, Sunday 6). Friday
    // 10:00 steps over days 5 and 6 and gives Monday's opening.
    do {
      ++day;
    } while (qn::weekday_from_days(day) >= 5);
    qn::CivilTime c = s.fields;
    qn::civil_from_days(day, c.year, c.month, c.day);
    // Counting days has no upper limit, but datetime ends at year 9999; this gives the same error
    // as adding a timedelta would.
    if (c.year > 9999) qn::raise_error(PyExc_OverflowError, "date value out of range");
    // Fold 0 matches the result of datetime plus timedelta, which does not carry the fold over.
    return qn::datetime_from_wall(c, start.attr("tzinfo"), 0);
  }
  // The same decision made with the object's own comparison and weekday(), for datetime subclasses
  // and look-alikes.
  if (ref < start && ref.attr("weekday")().cast<int>() < 5) return start;
  py::object one_day = py::module_::import("datetime").attr("timedelta")(py::arg("days") = 1);
  py::object candidate = start + one_day;
  while (candidate.attr("weekday")().cast<int>() >= 5) candidate = candidate + one_day;
  return candidate;
}

[[noreturn]] void raise_modulo_by_zero() {
  qn::raise_error(PyExc_ZeroDivisionError, "integer division or modulo by zero");
}

bool is_alignment_minute(py::handle alignment_minutes, py::handle at) {
  py::object a = alignment(alignment_minutes);
  py::object t = or_now(at);
  long step;
  if (plain_datetime(t) && small_int(a, LONG_MIN, LONG_MAX, step)) {
    // Python raises here, while a C++ division by zero is undefined, so zero has to be caught
    // before floor_mod.
    if (step == 0) raise_modulo_by_zero();
    const qn::WallTime w = qn::wall_from_py(t);
    // With step 15, 10:30:04 is accepted, while 10:30:05 and 10:31:00 are not.
    return qn::floor_mod(w.fields.minute, step) == 0 && w.fields.second < 5;
  }
  // Python's % keeps alignments such as 7.5 working: 30 % 7.5 is 0.0, which equals 0.
  py::object rem = py::reinterpret_steal<py::object>(PyNumber_Remainder(py::object(t.attr("minute")).ptr(), a.ptr()));
  if (!rem) throw py::error_already_set();
  return rem.equal(py::int_(0)) && py::object(t.attr("second")) < py::int_(5);
}

long minutes_until_next_alignment(py::handle alignment_minutes) {
  py::object a = alignment(alignment_minutes);
  py::object t = current_now();
  long step;
  // The bounds keep the microsecond products below well within 64 bits; larger alignments go to
  // Python's unbounded integers.
  if (plain_datetime(t) && small_int(a, -1'000'000, 1'000'000, step)) {
    if (step == 0) raise_modulo_by_zero();
    const qn::WallTime w = qn::wall_from_py(t);
    // Minutes counted from the start of the current hour, so 60 means the next hour: minute 50
    // with step 15 gives (3 + 1) * 15 = 60. A time exactly on a boundary gets the following one.
    const int64_t boundary_minute = (qn::floor_div(w.fields.minute, step) + 1) * step;
    const int64_t into_hour = (int64_t{w.fields.minute} * 60 + w.fields.second) * qn::kMicrosPerSecond +
                              w.fields.microsecond;
    const int64_t diff = boundary_minute * 60 * qn::kMicrosPerSecond - into_hour;
    // Part minutes are dropped: at 10:07:30 with step 15 the gap is 7 min 30 s and the result 7.
    // Under a minute gives 0.
    const int64_t minutes = qn::floor_div(diff, 60 * qn::kMicrosPerSecond);
    // A negative step can put the boundary in the past: minute 7 with step -15 gives (-1 + 1) *
    // -15 = 0, so the difference is negative and 0 is returned.
    return minutes < 0 ? 0 : static_cast<long>(minutes);
  }
  // Other alignments (a float, say) with the host's own arithmetic.
  py::object td = py::module_::import("datetime").attr("timedelta");
  py::object quotient =
      py::reinterpret_steal<py::object>(PyNumber_FloorDivide(py::object(t.attr("minute")).ptr(), a.ptr()));
  if (!quotient) throw py::error_already_set();
  py::object next = (quotient + py::int_(1)) * a;
  // The offset is added to the top of the hour, not set as the minute, because replace() refuses a
  // minute of 60.
  py::object boundary = t.attr("replace")(py::arg("minute") = 0, py::arg("second") = 0,
                                          py::arg("microsecond") = 0) + td(py::arg("minutes") = next);
  py::object seconds = (boundary - t).attr("total_seconds")();
  // total_seconds() is a float, so the floored quotient is one too; int_ makes it whole before the
  // cast.
  py::object whole = py::reinterpret_steal<py::object>(PyNumber_FloorDivide(seconds.ptr(), py::int_(60).ptr()));
  if (!whole) throw py::error_already_set();
  const long minutes = py::int_(whole).cast<long>();
  return minutes < 0 ? 0 : minutes;
}

// The local answer: weekday and open <= time of day <= close (both ends in).
bool local_market_open(py::handle at) {
  py::object t = or_now(at);
  const SessionHours h = session_hours();
  py::object time = py::module_::import("datetime").attr("time");
  // Building time objects validates the configured hours for both paths below; an hour of 24
  // raises ValueError here.
  py::object open = time(h.open_hour, h.open_minute);
  py::object close = time(h.close_hour, h.close_minute);
  if (plain_datetime(t)) {
    const qn::WallTime w = qn::wall_from_py(t);
    // Microseconds since midnight, so the closing end is exact: 15:30:00 is still open, one
    // microsecond later is not.
    const auto tod = [](int hh, int mm, int ss, int us) {
      return ((int64_t{hh} * 60 + mm) * 60 + ss) * qn::kMicrosPerSecond + us;
    };
    const int64_t now = tod(w.fields.hour, w.fields.minute, w.fields.second, w.fields.microsecond);
    const int64_t lo = tod(open.attr("hour").cast<int>(), open.attr("minute").cast<int>(), 0, 0);
    const int64_t hi = tod(close.attr("hour").cast<int>(), close.attr("minute").cast<int>(), 0, 0);
    return lo <= now && now <= hi && w.weekday < 5;
  }
  // time() drops the zone, which lets an aware datetime be compared with the zoneless open and
  // close.
  py::object tt = t.attr("time")();
  return open <= tt && tt <= close && t.attr("weekday")().cast<int>() < 5;
}

py::object is_market_open(py::handle at) {
  // Import, lookup and call share one try, so an ordinary error in any of them leads to the local
  // answer.
  try {
    py::object service = py::module_::import("qorvex.utils.exchange_hours_service")
                             .attr("get_exchange_hours_service")();
    return service.attr("is_market_open")();
  } catch (py::error_already_set& e) {
    if (!qn::is_ordinary_error(e)) throw;
  }
  return py::bool_(local_market_open(at));
}

}  // namespace

// ---- bindings -------------------------------------------------------------------------

PYBIND11_MODULE(clock_utils, m) {
  py::module_::import("qorvex._native");
  m.doc() = "Exchange-zone clock and the configured session window.";
  // `from qorvex.config import settings`: a failing import fails this module.
  g_settings = qn::PatchPoint::bind(m, "settings", "qorvex.config");
  // The extra reference is held on to, so the bare pointer stays valid for current_now() even if
  // the module is removed from sys.modules.
  g_module = m.inc_ref().ptr();

  const std::string mod = "qorvex.utils.clock_utils";
  py::dict scope;
  scope["datetime"] = py::module_::import("datetime");
  // current_now() looks this attribute up by name; renaming it would break every operation that
  // defaults to the present time.
  m.attr("now_tz") = qn::function(
      "now_tz", "() -> datetime.datetime", now_tz,
      "The current instant as an aware datetime in the configured exchange zone (settings.timezone, else "
      "VELQUIN_TZ, else Asia/Karachi).", mod, scope);
  m.attr("is_market_open") = qn::function(
      "is_market_open", "(at: Optional[datetime.datetime] = None) -> bool", is_market_open,
      "Deprecated: ask the market-status service. Its answer; else whether `at` (a datetime, default now in "
      "the exchange zone) falls on a weekday within the configured session window, both ends included.",
      mod, scope);
  m.attr("minutes_until_next_alignment") = qn::function(
      "minutes_until_next_alignment", "(alignment_minutes: Optional[int] = None) -> int",
      minutes_until_next_alignment,
      "Whole minutes from now until the next multiple of `alignment_minutes` past the hour (minutes; default "
      "settings.alignment_minutes, else VELQUIN_ALIGN_MIN, else 15); never below 0.",
      mod, scope);
  m.attr("is_alignment_minute") = qn::function(
      "is_alignment_minute",
      "(alignment_minutes: Optional[int] = None, at: Optional[datetime.datetime] = None) -> bool",
      is_alignment_minute,
      "Whether `at` (a datetime, default now) lies in the first 5 seconds of a minute that is a multiple of "
      "`alignment_minutes` (minutes; default as for minutes_until_next_alignment).",
      mod, scope);
  m.attr("today_session_window") = qn::function(
      "today_session_window",
      "(at: Optional[datetime.datetime] = None) -> Tuple[datetime.datetime, datetime.datetime]",
      [](py::handle at) {
        auto [start, end] = session_window(at);
        return py::make_tuple(start, end);
      },
      "(session start, session end) on the day of `at` (a datetime, default now), in its zone: the configured "
      "exchange hours (settings.exchange_hours, default 09:00 to 15:30).",
      mod, scope);
  m.attr("next_market_open") = qn::function(
      "next_market_open", "(after: Optional[datetime.datetime] = None) -> datetime.datetime", next_open,
      "The next configured session start after `after` (a datetime, default now), on weekdays only.", mod, scope);
}
