// The cycle grid and the wait between cycle steps: the grid point of a time
// (_floor_to_cycle), the cycle end a step processes (_determine_cycle_end),
// the time the wait wakes up for (_next_cycle_ts), the session window that
// follows the market day (renew_session_window, timing.hpp), and the wait
// itself (_sleep_until_next_cycle), which revalues the held positions every
// 15 seconds while the market is open.
//
// Date-times follow the host's datetime arithmetic: a span is added to the
// wall clock and the tzinfo is kept; two values with the same tzinfo compare
// and subtract by their wall clocks, others by their instants; a value
// without a zone meets one with a zone only in the host's TypeError.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "timing.hpp"

#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/host_compare.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/unpack.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace {

using namespace pybind11::literals;

constexpr int64_t kMicrosPerMinute = 60 * nv::kMicrosPerSecond;
// The session end lies this long after the configured close.
constexpr int64_t kSessionEndGraceUs = 15 * kMicrosPerMinute;
// Cycles of a day or more are counted in days and weekdays, not on the grid.
constexpr long kMinutesPerDay = 1440;
// A long cycle's boundary later than this clock time moves to the next open.
constexpr int kLongCycleLastHour = 15;
constexpr int kLongCycleLastMinute = 30;
// A late intraday boundary is put off at least this long.
constexpr int64_t kLateBoundaryUs = 5 * nv::kMicrosPerSecond;
// The configured opening where the settings have none.
constexpr long kDefaultOpenHour = 9;
constexpr long kDefaultOpenMinute = 0;

// The wait.
constexpr double kUpdateIntervalS = 15.0;   // the wake-up step with positions held
constexpr double kMinBoundaryDelayS = 5.0;  // a boundary already due still costs this
constexpr double kMinOpenDelayS = 60.0;     // the least wait for a session open
constexpr double kMaxClosedSleepS = 3600.0; // the most one closed-market call sleeps
constexpr double kQuietDelayS = 60.0;       // a wait this long or shorter prints nothing

struct Keys {
  PyObject* symbol = interned("symbol");
  PyObject* qty = interned("qty");
  PyObject* avg_cost = interned("avg_cost");
  PyObject* price = interned("price");
  PyObject* metrics = interned("metrics");
  PyObject* zero = PyLong_FromLong(0);
};

const Keys& keys() {
  static const Keys* k = new Keys();
  return *k;
}

// qorvex.data.quote_spread.mark_to_market_price, read at each use.
const nv::PatchPoint& mark_to_market_price() {
  static const nv::PatchPoint* point = new nv::PatchPoint("qorvex.data.quote_spread", "mark_to_market_price");
  return *point;
}

// Runs `body`; true when it ended normally, false when an ordinary error left
// it (a C++ exception counts as one). Cancellation and interpreter exits pass.
template <class Body>
bool guarded(Body&& body) {
  try {
    body();
    return true;
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
  } catch (const std::exception&) {
  }
  return false;
}

// ---------------------------------------------------------------------------
// Date-times

// A datetime with its wall clock as it stands.
struct Moment {
  py::object dt;
  py::object tzinfo;
  nv::WallTime wall;
  int64_t wall_us = 0;  // the wall fields as µs since 1970-01-01T00:00

  bool aware() const { return wall.utcoffset_us.has_value(); }
  int64_t epoch_us() const { return wall_us - *wall.utcoffset_us; }
  int64_t day() const { return nv::days_from_civil(wall.fields.year, wall.fields.month, wall.fields.day); }
  bool weekend() const { return wall.weekday >= 5; }
};

Moment moment(py::object dt) {
  if (!nv::is_datetime(dt)) nv::raise_type_error(std::string("expected a datetime, not ") + Py_TYPE(dt.ptr())->tp_name);
  Moment m;
  m.wall = nv::wall_from_py(dt);
  m.wall_us = nv::civil_to_us(m.wall.fields);
  m.tzinfo = dt.attr("tzinfo");
  m.dt = std::move(dt);
  return m;
}

Moment moment(py::handle dt) { return moment(py::reinterpret_borrow<py::object>(dt)); }

// a - b in µs.
int64_t minus(const Moment& a, const Moment& b) {
  if (a.tzinfo.is(b.tzinfo)) return a.wall_us - b.wall_us;
  if (a.aware() != b.aware()) nv::raise_type_error("can't subtract offset-naive and offset-aware datetimes");
  return a.epoch_us() - b.epoch_us();
}

// -1, 0 or 1 as a is before, at or after b.
int order(const Moment& a, const Moment& b) {
  int64_t x = a.wall_us, y = b.wall_us;
  if (!a.tzinfo.is(b.tzinfo)) {
    if (a.aware() != b.aware()) nv::raise_type_error("can't compare offset-naive and offset-aware datetimes");
    x = a.epoch_us();
    y = b.epoch_us();
  }
  return (x > y) - (x < y);
}

// m + span: the wall clock moved by `span_us`, the tzinfo kept.
Moment plus(const Moment& m, int64_t span_us) {
  int64_t wall = 0;
  if (__builtin_add_overflow(m.wall_us, span_us, &wall) || wall < nv::kMinDatetimeUs || wall > nv::kMaxDatetimeUs)
    nv::raise_error(PyExc_OverflowError, "date value out of range");
  return moment(nv::datetime_from_wall(nv::us_to_civil(wall), m.tzinfo));
}

double seconds_between(const Moment& later, const Moment& earlier) {
  return static_cast<double>(minus(later, earlier)) / static_cast<double>(nv::kMicrosPerSecond);
}

// Seconds since the epoch (`timestamp()`); a time without a zone is the
// host's local time, as the host reads it.
double epoch_seconds(const Moment& m) {
  if (m.aware()) return static_cast<double>(m.epoch_us()) / static_cast<double>(nv::kMicrosPerSecond);
  return nv::to_float(m.dt.attr("timestamp")());
}

// The date of `m` in the zone of `ref`, as days since 1970-01-01.
int64_t day_in_zone_of(const Moment& m, const Moment& ref) {
  if (m.tzinfo.is(ref.tzinfo) || !m.aware() || !ref.aware()) return m.day();
  const nv::Instant zone = nv::instant_from_py(ref.dt);
  const nv::LocalTime local = nv::time_zone(zone.zone).to_local(m.epoch_us());
  return nv::days_from_civil(local.year, local.month, local.day);
}

// ---------------------------------------------------------------------------
// Engine state

// An attribute that is set and not None.
std::optional<py::object> present_attr(py::handle self, const char* name) {
  std::optional<py::object> value = nv::find_attr(self, name);
  if (value && value->is_none()) return std::nullopt;
  return value;
}

// `_cycle_delta` in µs.
int64_t cycle_delta_us(py::handle self) {
  py::object delta = self.attr("_cycle_delta");
  const int64_t days = nv::to_int64(delta.attr("days"));
  const int64_t seconds = nv::to_int64(delta.attr("seconds"));
  const int64_t micros = nv::to_int64(delta.attr("microseconds"));
  int64_t total = 0;
  if (__builtin_mul_overflow(days, nv::kMicrosPerDay, &total) ||
      __builtin_add_overflow(total, seconds * nv::kMicrosPerSecond + micros, &total))
    nv::raise_error(PyExc_OverflowError, "date value out of range");
  return total;
}

// `config.cycle_minutes >= 1440`.
bool at_least_a_day(py::handle cycle_minutes) {
  return nv::host_compare(cycle_minutes, nv::HostOrder::ge, py::int_(kMinutesPerDay));
}

py::object cycle_minutes_of(py::handle self) { return self.attr("config").attr("cycle_minutes"); }

bool is_long_cycle(py::handle self) { return at_least_a_day(cycle_minutes_of(self)); }

// int(cycle_minutes // 1440).
int64_t whole_days(py::handle cycle_minutes) {
  py::int_ per_day(kMinutesPerDay);
  return nv::to_int64(nv::steal(PyNumber_FloorDivide(cycle_minutes.ptr(), per_day.ptr())));
}

// today_session_window(at): (start, end).
std::pair<py::object, py::object> session_window(py::handle at) {
  auto [start, end] = nv::unpack<2>(names().today_session_window(at));
  return {std::move(start), std::move(end)};
}

py::object window_start(py::handle at) { return session_window(at).first; }

// The window of `now`'s day, as start-up takes it.
void take_window(py::handle self, py::handle now) {
  auto [start, end] = session_window(now);
  Moment closing = plus(moment(end), kSessionEndGraceUs);
  py::setattr(self, "_session_start", start);
  py::setattr(self, "_session_end", closing.dt);
}

// Both ends from `now`'s day when either is absent.
void fill_window(py::handle self, py::handle now) {
  if (present_attr(self, "_session_start") && present_attr(self, "_session_end")) return;
  take_window(self, now);
}

// The window the grid works on: filled when absent, renewed on a new market day.
void current_window(py::handle self, py::handle now) {
  fill_window(self, now);
  renew_session_window(self, now);
}

// The configured opening (hour, minute): the settings' exchange_hours as the
// clock utilities read them, 09:00 where they have none.
std::pair<py::object, py::object> opening_time() {
  py::object hour = py::int_(kDefaultOpenHour);
  py::object minute = py::int_(kDefaultOpenMinute);
  py::object settings = names().settings.get();
  if (settings.is_none()) return {hour, minute};
  py::object hours = nv::attr_or(settings, "exchange_hours", py::none());
  if (hours.is_none()) return {hour, minute};
  return {nv::attr_or(hours, "open_hour", hour), nv::attr_or(hours, "open_minute", minute)};
}

// ---------------------------------------------------------------------------
// _floor_to_cycle

// A long cycle's grid point: the window start of the day of `when`, moved on
// to Monday's from a Saturday or Sunday.
py::object long_grid_point(py::handle when) {
  py::object start = window_start(when);
  for (;;) {
    Moment at = moment(start);
    if (!at.weekend()) return start;
    start = window_start(plus(at, nv::kMicrosPerDay).dt);
  }
}

py::object floor_to_cycle(py::handle self, py::handle when) {
  if (is_long_cycle(self)) return long_grid_point(when);

  if (!present_attr(self, "_session_start")) py::setattr(self, "_session_start", window_start(when));
  py::object anchor_dt = self.attr("_session_start");
  const Moment anchor = moment(anchor_dt);
  const Moment at = moment(when);
  if (order(at, anchor) <= 0) return anchor_dt;  // a time before the anchor maps forward to it

  const int64_t delta = cycle_delta_us(self);
  const double elapsed = seconds_between(at, anchor);
  const double cycle = static_cast<double>(delta) / static_cast<double>(nv::kMicrosPerSecond);
  if (cycle == 0.0) nv::raise_error(PyExc_ZeroDivisionError, "float division by zero");
  const double steps = std::floor(elapsed / cycle);
  int64_t span = 0;
  if (!(std::fabs(steps) < 9.0e18) || __builtin_mul_overflow(static_cast<int64_t>(steps), delta, &span))
    nv::raise_error(PyExc_OverflowError, "date value out of range");
  return plus(anchor, span).dt;
}

// ---------------------------------------------------------------------------
// _determine_cycle_end

py::object determine_cycle_end(py::handle self, py::handle now) {
  current_window(self, now);
  py::object start_dt = self.attr("_session_start");
  const Moment start = moment(start_dt);
  if (order(moment(now), start) < 0) return py::none();

  const std::optional<py::object> last = present_attr(self, "_last_cycle_close");
  if (present_attr(self, "_sleep_seconds")) {
    // Fixed-interval mode: each step advances by exactly one cycle.
    return plus(last ? moment(*last) : start, cycle_delta_us(self)).dt;
  }

  py::object cycle_end = self.attr("_floor_to_cycle")(now);
  Moment end = moment(cycle_end);
  if (last && order(end, moment(*last)) <= 0) return py::none();  // that cycle is done
  if (order(end, start) < 0) {
    cycle_end = start_dt;
    end = start;
  }
  // Past the session end no cycle end results at all; none is lowered to it.
  if (order(end, moment(self.attr("_session_end"))) > 0) return py::none();
  return cycle_end;
}

// ---------------------------------------------------------------------------
// _next_cycle_ts

// A long cycle's first boundary: the window start of the weekday that lies
// the cycle's whole days after `now`. The configured opening only names that
// day, in `now`'s zone.
py::object first_long_boundary(py::handle self, const Moment& now) {
  int64_t day = now.day() + whole_days(cycle_minutes_of(self));
  while (nv::weekday_from_days(day) >= 5) ++day;
  int year = 0, month = 0, dom = 0;
  nv::civil_from_days(day, year, month, dom);
  auto [hour, minute] = opening_time();
  py::object datetime_class = py::module_::import("datetime").attr("datetime");
  py::object target = datetime_class(year, month, dom, hour, minute, "tzinfo"_a = now.tzinfo);
  return window_start(target);
}

// A long cycle's boundary after the last one: the same clock time a cycle
// later, moved off the weekend, no earlier than that day's start, and the
// next open when it lies after 15:30.
py::object next_long_boundary(Moment candidate) {
  while (candidate.weekend()) candidate = plus(candidate, nv::kMicrosPerDay);
  py::object start_dt = window_start(candidate.dt);
  const Moment start = moment(start_dt);
  if (order(candidate, start) < 0) return start_dt;
  nv::CivilTime last_time = start.wall.fields;
  last_time.hour = kLongCycleLastHour;
  last_time.minute = kLongCycleLastMinute;
  last_time.second = 0;
  last_time.microsecond = 0;
  if (order(candidate, moment(nv::datetime_from_wall(last_time, start.tzinfo, start.wall.fold))) > 0)
    return names().next_market_open(candidate.dt);
  return candidate.dt;
}

py::object next_cycle_ts(py::handle self, py::handle now_dt) {
  const bool long_cycle = is_long_cycle(self);
  current_window(self, now_dt);
  const Moment now = moment(now_dt);
  const std::optional<py::object> last = present_attr(self, "_last_cycle_close");
  const int64_t delta = cycle_delta_us(self);

  if (!last) {
    if (long_cycle) return first_long_boundary(self, now);
    return plus(moment(self.attr("_floor_to_cycle")(now_dt)), delta).dt;
  }
  Moment candidate = plus(moment(*last), delta);
  if (long_cycle) return next_long_boundary(std::move(candidate));

  // Intraday: never a wake-up at or after the session end.
  const std::optional<py::object> session_end = present_attr(self, "_session_end");
  const std::optional<Moment> end = session_end ? std::optional<Moment>(moment(*session_end)) : std::nullopt;
  if (end && order(candidate, *end) >= 0) return names().next_market_open(now_dt);
  if (order(candidate, now) > 0) return candidate.dt;
  // Due or overdue: the grid point after `now`, at least 5 seconds away.
  candidate = plus(moment(self.attr("_floor_to_cycle")(now_dt)), delta);
  if (end && order(candidate, *end) >= 0) return names().next_market_open(now_dt);
  Moment soon = plus(now, kLateBoundaryUs);
  return order(soon, candidate) > 0 ? soon.dt : candidate.dt;
}

// ---------------------------------------------------------------------------
// _sleep_until_next_cycle

// "daily", "weekly", "monthly (~30 days)", "2-day".
std::string cycle_description(int64_t days) {
  if (days == 1) return "daily";
  if (days == 7) return "weekly";
  if (days >= 28) return "monthly (~" + std::to_string(days) + " days)";
  return std::to_string(days) + "-day";
}

py::object label(py::handle self, py::handle when) { return self.attr("_format_local_time")(when); }

void waiting_line(py::handle self, py::handle cycle_minutes, bool long_cycle, py::handle next_cycle) {
  py::object shown = label(self, next_cycle);
  if (long_cycle) {
    const std::string description = cycle_description(whole_days(cycle_minutes));
    (LineText() << "Waiting for next " << description << " cycle at " << shown << "...").print();
  } else {
    (LineText() << "Waiting for next " << cycle_minutes << "-minute batch at " << shown << "...").print();
  }
}

// The portfolio summary taken when the wait starts, and the symbols it holds.
struct Held {
  py::object summary;
  std::vector<py::object> symbols;
};

Held held_positions(py::handle self) {
  Held held;
  const bool read = guarded([&] {
    held.summary = self.attr("portfolio").attr("get_summary")();
    py::object positions = held.summary.attr("positions");
    for (py::handle position : positions) {
      py::object symbol = get_or(position, keys().symbol, py::none());
      if (nv::is_truthy(symbol)) held.symbols.push_back(std::move(symbol));
    }
  });
  if (!read) held.symbols.clear();
  return held;
}

// The quantity of the summary's first position of `symbol`; 0.0 when none.
double held_quantity(py::handle summary, py::handle symbol) {
  const Keys& k = keys();
  py::object positions = summary.attr("positions");
  for (py::handle position : positions) {
    py::object held = get_or(position, k.symbol, py::none());
    const int same = PyObject_RichCompareBool(held.ptr(), symbol.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (!same) continue;
    py::object qty = get_or(position, k.qty, py::none());
    return nv::is_truthy(qty) ? nv::to_float(qty) : 0.0;
  }
  return 0.0;
}

// The symbol's valuation price from a fresh quote, into `prices`; nothing
// when the data service gives no quote with a price or the valuation price
// is not one the engine values at.
void price_symbol(py::handle self, py::handle summary, py::handle symbol, const py::dict& prices) {
  std::optional<py::object> get_price = nv::find_attr(self.attr("service"), "get_price");
  if (!get_price) return;
  py::object quote = (*get_price)(symbol);
  if (!nv::is_truthy(quote)) return;
  if (!nv::is_truthy(get_or(quote, keys().price, py::none()))) return;
  const double qty = held_quantity(summary, symbol);
  const double valuation = nv::to_float(mark_to_market_price()(quote, "qty"_a = qty));
  if (!usable_price(valuation)) return;
  set_item(prices, symbol.ptr(), py::float_(valuation));
}

// The value of the positions: at their prices, else at their average cost.
double positions_value_of(py::handle positions, const py::dict& prices) {
  const Keys& k = keys();
  double total = 0.0;
  for (py::handle position : positions) {
    py::object symbol = item(position, k.symbol);
    const int priced = PyDict_Contains(prices.ptr(), symbol.ptr());
    if (priced < 0) throw py::error_already_set();
    if (!priced && !nv::is_truthy(get_or(position, k.avg_cost, py::none()))) continue;
    const double qty = nv::to_float(get_or(position, k.qty, k.zero));
    const double price = priced ? nv::to_float(item(prices, symbol.ptr())) : nv::to_float(get_or(position, k.avg_cost, k.zero));
    total += qty * price;
  }
  return total;
}

// One wake-up: the held positions marked at fresh quotes and a "running"
// report published. Any failure drops the wake-up without a word.
void wake_up(py::handle self, const Held& held) {
  guarded([&] {
    py::dict prices;
    for (const py::object& symbol : held.symbols) guarded([&] { price_symbol(self, held.summary, symbol, prices); });
    if (PyDict_GET_SIZE(prices.ptr()) == 0) return;

    py::object current_time = names().now_tz();
    py::object portfolio = self.attr("portfolio");
    portfolio.attr("revalue_and_snapshot")(current_time, prices);
    py::object update = portfolio.attr("get_summary")(prices);
    py::object positions = update.attr("positions");
    const double positions_value = positions_value_of(positions, prices);
    const double cash = nv::to_float(update.attr("cash"));
    const double equity = cash + positions_value;

    py::object recent = self.attr("_get_recent_trades")();
    py::object initial_capital = self.attr("_initial_capital");
    py::object figures = names().compute_portfolio_metrics("portfolio"_a = portfolio, "timestamp"_a = current_time,
                                                          "latest_prices"_a = prices, "trades_snapshot"_a = recent,
                                                          "initial_capital"_a = initial_capital);
    py::object metrics = item(figures, keys().metrics);
    py::object bot_id = self.attr("bot_id");
    py::object report = names().cycle_report(
        "bot_id"_a = bot_id, "timestamp"_a = current_time, "status"_a = "running", "equity"_a = equity,
        "cash"_a = cash, "positions_value"_a = positions_value, "metrics"_a = metrics, "positions"_a = positions,
        "trades"_a = py::list(), "prices"_a = prices, "batches"_a = py::list(), "recent_trades"_a = recent);

    py::object telemetry = nv::attr_or(self, "_telemetry", py::none());
    if (nv::is_truthy(telemetry)) telemetry.attr("publish")(report);
  });
}

nv::Task<void> sleep_until_next_cycle(py::handle self) {
  py::object fixed = nv::attr_or(self, "_sleep_seconds", py::none());
  if (!fixed.is_none()) {
    py::object pause = names().sleep(fixed);
    co_await std::move(pause);
    co_return;
  }

  const Moment now = moment(names().now_tz());
  py::object cycle_minutes = cycle_minutes_of(self);
  const bool long_cycle = at_least_a_day(cycle_minutes);
  const bool open = nv::is_truthy(names().is_market_open(now.dt));

  if (!open) {
    const Moment next_open = moment(names().next_market_open(now.dt));
    const double delay = std::max(seconds_between(next_open, now), kMinOpenDelayS);
    py::object now_shown = label(self, now.dt);
    py::object open_shown = label(self, next_open.dt);
    (LineText() << "Market closed at " << now_shown << ". Waiting until next session at " << open_shown << "...")
        .print();
    py::object pause = names().sleep(std::min(delay, kMaxClosedSleepS));
    co_await std::move(pause);
    co_return;
  }

  const Moment next_cycle = moment(self.attr("_next_cycle_ts")(now.dt));
  const double delay = std::max(seconds_between(next_cycle, now), kMinBoundaryDelayS);
  const double end_time = epoch_seconds(now) + delay;
  if (delay > kQuietDelayS) waiting_line(self, cycle_minutes, long_cycle, next_cycle.dt);

  const Held held = held_positions(self);
  for (;;) {
    const double remaining = end_time - epoch_seconds(moment(names().now_tz()));
    if (remaining <= 0) co_return;
    if (remaining < kUpdateIntervalS || held.symbols.empty()) {
      py::object pause = names().sleep(remaining);
      co_await std::move(pause);
      co_return;
    }
    py::object pause = names().sleep(kUpdateIntervalS);
    co_await std::move(pause);
    wake_up(self, held);
  }
}

const Member floor_to_cycle_member(
    "_floor_to_cycle", floor_to_cycle,
    "The grid point of `when`: for intraday cycles the last boundary at or before it on the grid anchored at\n"
    "the session start (the start itself for an earlier time); for cycles of a day or more the session start\n"
    "of its day, Monday's for a Saturday or Sunday.");
const Member determine_cycle_end_member(
    "_determine_cycle_end", determine_cycle_end,
    "The cycle end to process at `now`, or None: the latest grid point at or before `now` within the session\n"
    "that is later than the last processed one; in fixed-interval mode one cycle after the last.");
const Member next_cycle_ts_member(
    "_next_cycle_ts", next_cycle_ts,
    "The time to wake up for the next cycle step: the next grid point, the next market open after the\n"
    "session end, or for cycles of a day or more the session start of the target weekday.");
const Member sleep_until_next_cycle_member(
    "_sleep_until_next_cycle", sleep_until_next_cycle,
    "Waits for the next cycle: the fixed sleep when one is configured; toward the next session open while the\n"
    "market is closed (60 seconds to an hour per call); else until the next cycle boundary, revaluing the held\n"
    "positions and publishing a \"running\" report every 15 seconds.");

}  // namespace

void renew_session_window(py::handle self, py::handle now) {
  const std::optional<py::object> start = present_attr(self, "_session_start");
  if (!start || !present_attr(self, "_session_end")) return;
  const Moment today = moment(now);
  if (today.weekend()) return;
  if (today.day() <= day_in_zone_of(moment(*start), today)) return;
  take_window(self, now);
}

}  // namespace qorvex::trader_core::execution::cycle_engine
