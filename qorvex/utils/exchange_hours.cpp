// qorvex.utils.exchange_hours: the fixed weekly trading calendar of the
// Pakistan Stock Exchange (PSXExchangeHours). The rules are the native PSX
// calendar on exchange-local wall time; this unit brings a moment into
// exchange time (_to_pkt) and binds the class.
#include <pybind11/pybind11.h>


#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/fastcall.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/psx_calendar.hpp"

namespace py = pybind11;
namespace qn = qorvex::native;
namespace psx = qorvex::native::psx;

namespace {

// ---- logic ------------------------------------------------------------------

// A moment in exchange time: its wall fields, fold and the tzinfo results carry
// (PSX_TIMEZONE, or in the degraded mode without zone facility the moment's own).
struct PktTime {
  qn::CivilTime local;
  int fold = 0;
  py::object tzinfo;
};

PyObject* g_module = nullptr;  // this module, for PSX_TIMEZONE looked up at call time

// PSX_TIMEZONE as the module holds it now; None when absent.
py::object psx_timezone() { return qn::attr_or(g_module, "PSX_TIMEZONE", py::none()); }

// The machine's local wall clock of the native clock, without zone.
qn::WallTime local_machine_now() {
  const int64_t now = qn::now_us();
  py::object dt = py::module_::import("datetime").attr("datetime").attr("fromtimestamp")(
      qn::floor_div(now, qn::kMicrosPerSecond));
  qn::WallTime w = qn::wall_from_py(dt);
  w.fields.microsecond = static_cast<int>(qn::floor_mod(now, qn::kMicrosPerSecond));
  return w;
}

PktTime to_pkt(py::handle dt) {
  py::object tz = psx_timezone();
  const std::string key = tz.is_none() ? "" : qn::zoneinfo_key(tz).value_or("");
  if (dt.is_none()) {
    if (tz.is_none()) {
      qn::WallTime w = local_machine_now();
      return PktTime{w.fields, 0, py::none()};
    }
    if (!key.empty()) {
      const qn::LocalTime lt = qn::time_zone(key).to_local(qn::now_us());
      return PktTime{lt, lt.fold, tz};
    }
    dt = qn::datetime_to_py(qn::now_us(), "UTC");  // then converted below
  }
  if (!qn::is_datetime(dt)) {
    qn::raise_type_error(std::string("expected a datetime, not ") + Py_TYPE(dt.ptr())->tp_name);
  }
  const qn::WallTime w = qn::wall_from_py(dt);
  if (tz.is_none()) return PktTime{w.fields, w.fold, dt.attr("tzinfo")};  // no zone facility: unchanged
  if (dt.attr("tzinfo").is_none()) return PktTime{w.fields, w.fold, tz};  // naive: exchange-local
  if (!key.empty() && w.utcoffset_us) {
    const int64_t epoch = qn::civil_to_us(w.fields) - *w.utcoffset_us;
    const qn::LocalTime lt = qn::time_zone(key).to_local(epoch);
    return PktTime{lt, lt.fold, tz};
  }
  const qn::WallTime c = qn::wall_from_py(dt.attr("astimezone")(tz));
  return PktTime{c.fields, c.fold, tz};
}

psx::Moment moment(py::handle dt) { return psx::moment_of(to_pkt(dt).local); }

py::object next_market_open(py::handle dt) {
  const PktTime t = to_pkt(dt);
  return qn::datetime_from_wall(psx::next_market_open(t.local), t.tzinfo, 0);
}

struct PSXExchangeHours {};

}  // namespace

// ---- bindings -------------------------------------------------------------------

PYBIND11_MODULE(exchange_hours, m) {
  py::module_::import("qorvex._native");
  m.doc() = "The fixed weekly trading calendar of the Pakistan Stock Exchange.";
  g_module = m.inc_ref().ptr();

  // PSX_TIMEZONE: absent only when the zone facility itself cannot be loaded;
  // a facility without the zone fails the import with its lookup error.
  py::object zoneinfo;
  try {
    zoneinfo = py::module_::import("zoneinfo");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  if (zoneinfo) {
    m.attr("PSX_TIMEZONE") = zoneinfo.attr("ZoneInfo")(std::string(psx::kZone));
    qn::time_zone(psx::kZone);
  }

  py::object time = py::module_::import("datetime").attr("time");
  auto tod = [&](int64_t us) {
    return time(static_cast<int>(us / (60 * psx::kMinuteUs)), static_cast<int>((us / psx::kMinuteUs) % 60));
  };
  py::class_<PSXExchangeHours> cls(m, "PSXExchangeHours",
                                   "The PSX session calendar: Monday to Thursday 09:30-15:30, Friday 09:17-12:00 "
                                   "and 14:15-16:30, weekend closed, no holidays.");
  cls.def(py::init<>());
  cls.attr("MARKET_OPEN_TIME_MON_THU") = tod(psx::kOpenMonThu);
  cls.attr("MARKET_CLOSE_TIME_MON_THU") = tod(psx::kCloseMonThu);
  cls.attr("MARKET_OPEN_TIME_FRI") = tod(psx::kOpenFri);
  cls.attr("MARKET_BREAK_START_FRI") = tod(psx::kBreakStartFri);
  cls.attr("MARKET_BREAK_END_FRI") = tod(psx::kBreakEndFri);
  cls.attr("MARKET_CLOSE_TIME_FRI") = tod(psx::kCloseFri);
  cls.attr("DATA_DELAY_MINUTES") = psx::kDataDelayMinutes;

  // The calendar's questions, static methods over a moment `dt`.
  py::object staticmethod = py::module_::import("builtins").attr("staticmethod");
  const std::string mod = "qorvex.utils.exchange_hours";
  constexpr const char* kDt =
      " `dt` is a datetime (default now); an aware one is converted to exchange time, a naive one is taken as "
      "exchange-local.";
  py::dict scope;
  scope["datetime"] = py::module_::import("datetime");
  auto question = [&](const char* name, const char* returns, auto fn, const std::string& doc) {
    cls.attr(name) = staticmethod(qn::function(std::string("PSXExchangeHours.") + name,
                                               std::string("(dt: Optional[datetime.datetime] = None) -> ") + returns,
                                               fn, doc + kDt, mod, scope));
  };
  question("is_weekend", "bool", [](py::handle dt) { return psx::is_weekend(moment(dt)); },
           "Whether `dt` falls on a Saturday or Sunday in exchange time.");
  cls.attr("_to_pkt") = staticmethod(qn::function(
      "PSXExchangeHours._to_pkt", "(dt: datetime.datetime) -> datetime.datetime",
      [](py::handle dt) {
        const PktTime t = to_pkt(dt);
        return qn::datetime_from_wall(t.local, t.tzinfo, t.fold);
      },
      "The moment in exchange time (a naive one is taken as exchange-local).", mod, scope));
  question("is_market_open", "bool", [](py::handle dt) { return psx::is_market_open(moment(dt)); },
           "Whether the market is in session at `dt` (Friday's midday break is closed).");
  question("can_paper_trade", "bool", [](py::handle dt) { return psx::can_paper_trade(moment(dt)); },
           "Whether paper orders may fill at `dt`: a weekday in session.");
  question("is_pre_market", "bool", [](py::handle dt) { return psx::is_pre_market(moment(dt)); },
           "Whether `dt` is on a weekday before that day's open.");
  question("is_post_market", "bool", [](py::handle dt) { return psx::is_post_market(moment(dt)); },
           "Whether `dt` is on a weekday at or after that day's close.");
  question("get_next_market_open", "datetime.datetime", next_market_open,
           "The next session open after `dt`, an aware datetime in exchange time.");
  question("get_trading_status", "str",
           [](py::handle dt) { return std::string_view(psx::trading_status(moment(dt))); },
           "The market state at `dt`: \"weekend\", \"open\", \"pre_market\", \"post_market\" or \"closed\" "
           "(Friday's midday break).");
  question("can_start_trading", "bool", [](py::handle dt) { return psx::can_start_trading(moment(dt)); },
           "Whether a trading session may be started at `dt`: in session and at least DATA_DELAY_MINUTES "
           "after the day's first open, when the delayed data of the day has arrived.");
}
