// The exchange's clock as the engine reads it: the exchange zone, exchange-
// local text of a time (_format_local_time), UTC timestamps of the frame
// facility (_to_utc_timestamp), and each symbol's first trade of the market
// day (_record_symbol_first_trade, _get_symbol_session_start, the public
// get_today_first_trade_time and get_today_first_price, and the listing
// _log_daily_first_trades).
#include <limits>
#include <stdexcept>
#include <string>

#include "engine.hpp"

#include <datetime.h>  // after Python.h (engine.hpp)

#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/kept.hpp"
#include "qorvex/native/pynum.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace {

// Fallback for the settings' "timezone" in exchange_zone. It is not a second try: a configured
// name that fails to load leaves the engine without a zone.
constexpr const char* kDefaultZone = "Asia/Karachi";

// The PyDateTime_* and PyTZInfo_Check macros read through the PyDateTimeAPI pointer, which is null
// until the import has run, so this must come before the first of them. A failed import leaves the
// pointer null with a Python error set, and that error is what gets thrown.
void ensure_datetime_api() {
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
  }
}

PyObject* zone_info_class() {
  static PyObject* slot = nullptr;
  return nv::kept(slot, []() -> py::object { return py::module_::import("zoneinfo").attr("ZoneInfo"); });
}

PyObject* timestamp_class() {
  static PyObject* slot = nullptr;
  return nv::kept(slot, []() -> py::object { return py::module_::import("pandas").attr("Timestamp"); });
}

// NaT is a single object in pandas, so the callers recognise it by comparing pointers.
PyObject* pandas_nat() {
  static PyObject* slot = nullptr;
  return nv::kept(slot, []() -> py::object { return py::module_::import("pandas").attr("NaT"); });
}

// pandas.NaT, which is a datetime to the C API (of year 1) but no time.
bool is_nat(py::handle value) { return !nv::is_exact_datetime(value) && value.ptr() == pandas_nat(); }

// a - b in nanoseconds, refusing the smallest int64 as well as a true overflow, because pandas
// keeps that number for NaT. For example -9223372036854775807 - 1 fits in 64 bits, yet as a
// Timestamp it would turn silently into NaT.
int64_t checked_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out) || out == std::numeric_limits<int64_t>::min())
    throw std::overflow_error("timestamp out of the range of nanoseconds since the epoch");
  return out;
}

// For an aware Timestamp this is the UTC instant in nanoseconds. For a naive one it is the wall
// clock counted as if it were UTC, so an offset still has to be taken off.
int64_t timestamp_value(py::handle ts) { return ts.attr("value").cast<int64_t>(); }

}  // namespace

// ---------------------------------------------------------------------------
// The exchange zone

ExchangeZone::ExchangeZone(py::object tzinfo) : tzinfo_(std::move(tzinfo)) {
  ensure_datetime_api();
  if (!PyTZInfo_Check(tzinfo_.ptr()))
    nv::raise_type_error(std::string("the exchange zone must be a tzinfo, not ") + Py_TYPE(tzinfo_.ptr())->tp_name);
  // Zones with a key and plain fixed offsets are converted natively through rules_. Any other
  // tzinfo gets no rules here, and the methods below then take the slower way through Python
  // datetime objects.
  if (auto key = nv::zoneinfo_key(tzinfo_)) {
    rules_ = &nv::time_zone(*key);
  } else if (Py_TYPE(tzinfo_.ptr()) == Py_TYPE(PyDateTime_TimeZone_UTC)) {
    // datetime.timezone: one offset, whatever its name.
    const nv::WallTime probe = nv::wall_from_py(nv::datetime_from_wall(nv::CivilTime{}, tzinfo_));
    // A fixed offset has no transitions, so the offset read at one probe date holds for all dates.
    // A timezone of +5 hours gives 18,000,000,000 microseconds here.
    rules_ = &nv::time_zone(nv::fixed_zone_name(probe.utcoffset_us.value_or(0)));
  }
}

nv::LocalTime ExchangeZone::local(int64_t epoch_us) const {
  if (rules_) return rules_->to_local(epoch_us);
  const nv::WallTime wall = nv::wall_from_py(datetime(epoch_us));
  nv::LocalTime out;
  // Assigns only the civil-time base of LocalTime, so the weekday, fold and offset have to be
  // copied one by one below.
  static_cast<nv::CivilTime&>(out) = wall.fields;
  out.weekday = wall.weekday;
  out.fold = wall.fold;
  out.utcoffset_us = wall.utcoffset_us.value_or(0);
  return out;
}

py::object ExchangeZone::datetime(int64_t epoch_us) const {
  if (rules_) {
    const nv::LocalTime lt = rules_->to_local(epoch_us);
    // The fold must go along: when clocks go back, an hour occurs twice, and without it the second
    // pass would denote the earlier instant.
    return nv::datetime_from_wall(lt, tzinfo_, lt.fold);
  }
  // Any other tzinfo converts the UTC instant itself, as astimezone does.
  return nv::datetime_to_py(epoch_us, "UTC").attr("astimezone")(tzinfo_);
}

// The offset to subtract from a wall time to reach UTC: 09:30 in a zone at +5 hours is 04:30 UTC.
// The fold picks between the two offsets of a repeated hour.
int64_t ExchangeZone::utcoffset_of_wall(const nv::CivilTime& wall, int fold) const {
  if (rules_) return rules_->utcoffset_local(wall, fold);
  // A tzinfo that reports no offset counts as UTC.
  return nv::wall_from_py(nv::datetime_from_wall(wall, tzinfo_, fold)).utcoffset_us.value_or(0);
}

// The day number follows the exchange's calendar, not UTC's. At +5 hours, 1970-01-01 20:00 UTC is
// already 01:00 on 2 January, so the result is 1, where the UTC day is 0.
int64_t ExchangeZone::local_day(int64_t epoch_us) const {
  const nv::LocalTime lt = local(epoch_us);
  return nv::days_from_civil(lt.year, lt.month, lt.day);
}

// The zone is kept on the engine as `_local_tz` once found, so later calls skip the settings. A
// failure stores nothing, so the next call tries again. Callers must handle the empty result, and
// each has its own way of going on without a zone.
std::optional<ExchangeZone> exchange_zone(py::handle self) {
  if (auto tz = nv::find_attr(self, "_local_tz"); tz && !tz->is_none()) return ExchangeZone(std::move(*tz));
  py::object zone;
  try {
    py::object name = nv::attr_or(names().settings.get(), "timezone", py::str(kDefaultZone));
    zone = py::handle(zone_info_class())(name);
  } catch (py::error_already_set& e) {
    // Errors that are not ordinary ones pass through, so they are not mistaken for a missing zone.
    if (!nv::is_ordinary_error(e)) throw;
    return std::nullopt;  // an unknown name, no zone database, ...: nothing stored, nothing said
  }
  py::setattr(self, "_local_tz", zone);
  return ExchangeZone(std::move(zone));
}

int64_t exchange_day(const std::optional<ExchangeZone>& zone, int64_t epoch_us) {
  if (zone) return zone->local_day(epoch_us);
  // Floor division keeps times before 1970 on the right day: -1 microsecond belongs to day -1,
  // where plain division would give 0.
  return nv::floor_div(epoch_us, nv::kMicrosPerDay);
}

// ---------------------------------------------------------------------------
// Time conversions

py::object format_local_time_py(py::handle self, py::handle when, py::handle fmt) {
  if (!nv::is_datetime(when))
    nv::raise_type_error(std::string("_format_local_time() needs a datetime, not ") + Py_TYPE(when.ptr())->tp_name);
  const std::optional<ExchangeZone> zone = exchange_zone(self);
  // Without a zone a value is shown as it stands, an aware one in its own zone.
  if (!zone) return when.attr("strftime")(fmt);
  // Tested before the fields are read, since NaT passes the datetime check above and would
  // otherwise be formatted as a time in year 1.
  if (is_nat(when)) return when.attr("astimezone")(zone->tzinfo()).attr("strftime")(fmt);  // pandas' own error
  const nv::WallTime wall = nv::wall_from_py(when);
  // A naive value is exchange-local wall-clock time.
  const int64_t offset = wall.utcoffset_us ? *wall.utcoffset_us : zone->utcoffset_of_wall(wall.fields, wall.fold);
  // Wall time minus offset is the UTC instant, which is then shown in the exchange zone. At +5
  // hours, an aware 14:00 UTC has offset 0 and prints as 19:00, while a naive 14:00 goes to 09:00
  // UTC and back to 14:00.
  return zone->datetime(nv::civil_to_us(wall.fields) - offset).attr("strftime")(fmt);
}

std::string format_local_time(py::handle self, py::handle when, std::string_view fmt) {
  return format_local_time_py(self, when, nv::output_text(fmt)).cast<std::string>();
}

py::object utc_timestamp(int64_t epoch_ns) {
  return py::handle(timestamp_class())(epoch_ns, py::arg("tz") = "UTC");
}

// Nanoseconds since the epoch, or nothing for NaT. A naive value is counted as if it were UTC,
// unlike in to_utc_timestamp, which reads it as exchange-local time.
std::optional<int64_t> instant_ns(py::handle value) {
  py::object ts = PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(timestamp_class()))
                      ? py::reinterpret_borrow<py::object>(value)
                      : py::handle(timestamp_class())(value);
  if (ts.ptr() == pandas_nat()) return std::nullopt;
  return timestamp_value(ts);
}

namespace {

// The frame facility's UTC timestamp of `value`: a naive value is read as
// exchange-local time, or returned naive when no zone can be found.
py::object to_utc_timestamp(py::handle self, py::handle value) {
  py::object ts = py::handle(timestamp_class())(value);  // its parse errors reach the caller
  if (ts.ptr() == pandas_nat()) nv::raise_value_error("Cannot convert NaT to UTC timestamp");
  // An aware value already names an instant, so only its zone changes and no exchange zone is
  // needed.
  if (!ts.attr("tzinfo").is_none()) return utc_timestamp(timestamp_value(ts));
  const std::optional<ExchangeZone> zone = exchange_zone(self);
  if (!zone) return ts;
  const int64_t wall_ns = timestamp_value(ts);
  // The zone rules work in microseconds, so the nanoseconds are floored for the lookup only.
  const nv::CivilTime wall = nv::us_to_civil(nv::floor_div(wall_ns, 1000));
  const int64_t offset_us = zone->utcoffset_of_wall(wall, ts.attr("fold").cast<int>());
  // The offset comes off the full nanosecond value, so digits below a microsecond survive:
  // 09:30:00.000000123 at +5 hours becomes 04:30:00.000000123 UTC.
  return utc_timestamp(checked_sub(wall_ns, offset_us * 1000));
}

// ---------------------------------------------------------------------------
// First trades of the day

py::object first_trade_times(py::handle self) { return self.attr("_symbol_first_trade_time"); }
py::object open_prices(py::handle self) { return self.attr("_symbol_open_price_today"); }

// A symbol without an entry gives None rather than a KeyError, which the public getters pass on
// and the listing tests for.
py::object lookup(py::handle map, py::handle symbol) { return map.attr("get")(symbol); }

std::string price_text(double price) { return nv::format_float(price, ".2f"); }

// A symbol's first report wins until the maps are cleared, which change_day does on a new date.
// Later reports return before any conversion, so their time and price are not even checked.
void record_symbol_first_trade(py::handle self, py::handle symbol, py::handle ts_utc, py::handle price) {
  py::object times = first_trade_times(self);
  const int known = PySequence_Contains(times.ptr(), symbol.ptr());
  if (known < 0) throw py::error_already_set();
  if (known) return;  // only the first report of the market day counts

  const std::optional<ExchangeZone> zone = exchange_zone(self);
  py::object instant = nv::is_datetime(ts_utc) ? py::reinterpret_borrow<py::object>(ts_utc)
                                               : py::handle(timestamp_class())(ts_utc);
  const nv::WallTime wall = nv::wall_from_py(instant);
  // A naive time is refused here instead of being read as exchange-local, because a wrong guess
  // would shift the recorded first trade by the whole offset.
  if (!wall.utcoffset_us) nv::raise_type_error("Cannot convert tz-naive Timestamp, use tz_localize to localize");
  const int64_t epoch_us = nv::civil_to_us(wall.fields) - *wall.utcoffset_us;
  // Without an exchange zone the time stays in UTC.
  py::object local = zone ? zone->datetime(epoch_us) : nv::datetime_to_py(epoch_us, "UTC");

  if (PyObject_SetItem(times.ptr(), symbol.ptr(), local.ptr()) < 0) throw py::error_already_set();
  // Stored as a plain Python float whatever numeric type the caller passed.
  const double open = nv::to_float(price);
  py::float_ open_value(open);
  py::object prices = open_prices(self);
  if (PyObject_SetItem(prices.ptr(), symbol.ptr(), open_value.ptr()) < 0) throw py::error_already_set();
  py::object shown = local.attr("strftime")("%H:%M:%S %Z");
  (LineText() << "[" << symbol << "] First trade today: " << shown << " @ " << price_text(open)).print();
}

// The symbol's first-trade time (_get_symbol_session_start, get_today_first_trade_time).
py::object first_trade_time(py::handle self, py::handle symbol) { return lookup(first_trade_times(self), symbol); }

py::object get_today_first_price(py::handle self, py::handle symbol) { return lookup(open_prices(self), symbol); }

// Walks the engine's symbols rather than the recorded map, so symbols still without a trade are
// listed too, in the engine's own order.
void log_daily_first_trades(py::handle self) {
  py::object times = first_trade_times(self);
  if (!nv::is_truthy(times)) {
    log_line("No first trades recorded yet today.");
    return;
  }
  log_line("Today's first trades (PKT):");  // the header names PKT whatever the zone
  py::object prices = open_prices(self);
  for (py::handle symbol : self.attr("symbols")) {
    py::object when = lookup(times, symbol);
    if (when.is_none()) {
      (LineText() << "[" << symbol << "] No trades yet today.").print();
      continue;
    }
    // Called through the instance, so a `_format_local_time` replaced on the engine also governs
    // this listing.
    py::object shown = self.attr("_format_local_time")(when);
    py::object price = lookup(prices, symbol);
    // Time and price live in separate maps, the time being stored first, so a time may stand
    // without a price.
    const std::string price_shown = price.is_none() ? std::string("n/a") : price_text(nv::to_float(price));
    (LineText() << "[" << symbol << "] " << shown << " @ " << price_shown).print();
  }
}

const Member format_local_time_member(
    "_format_local_time", format_local_time_py,
    "`when` as exchange-local text through the strftime format `fmt`; a naive value is exchange-local time.");
const Member to_utc_timestamp_member(
    "_to_utc_timestamp", to_utc_timestamp,
    "`value` as a pandas Timestamp in UTC; a naive value is exchange-local time (returned naive when no exchange\n"
    "zone can be found). NaT raises ValueError.");
const Member record_symbol_first_trade_member(
    "_record_symbol_first_trade", record_symbol_first_trade,
    "Records the symbol's first trade of the market day (exchange-local time and price) unless one is recorded.");
const Member get_symbol_session_start_member("_get_symbol_session_start", first_trade_time,
                                             "The symbol's first-trade time of the market day, or None.");
const Member log_daily_first_trades_member("_log_daily_first_trades", log_daily_first_trades,
                                           "Prints the first trade of the day of each of the engine's symbols.");
const Member get_today_first_price_member("get_today_first_price", get_today_first_price,
                                          "The price of the symbol's first trade of the market day, or None.");
// Bound to the same function as `_get_symbol_session_start`, so a change to first_trade_time
// alters both.
const Member get_today_first_trade_time_member(
    "get_today_first_trade_time", first_trade_time,
    "The exchange-local time of the symbol's first trade of the market day, or None.");

}  // namespace

}  // namespace qorvex::trader_core::execution::cycle_engine
