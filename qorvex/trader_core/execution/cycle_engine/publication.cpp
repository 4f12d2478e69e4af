// The reports a cycle hands to the telemetry sinks (_publish_cycle,
// _publish_snapshot) and the portfolio's trades as the reports show them
// (_get_recent_trades, _current_trade_count).
#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine.hpp"

#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/host_arith.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/unpack.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace {

// The most trades one read asks of the portfolio.
constexpr long kTradeReadLimit = 10000;

struct Keys {
  // cycle metrics map and report fields
  PyObject* equity = interned("equity");
  PyObject* cash = interned("cash");
  PyObject* positions_value = interned("positions_value");
  PyObject* metrics = interned("metrics");
  PyObject* positions = interned("positions");
  PyObject* bot_id = interned("bot_id");
  PyObject* timestamp = interned("timestamp");
  PyObject* status = interned("status");
  PyObject* trades = interned("trades");
  PyObject* prices = interned("prices");
  PyObject* batches = interned("batches");
  PyObject* total_fees = interned("total_fees");
  PyObject* avg_slippage_bps = interned("avg_slippage_bps");
  PyObject* recent_trades = interned("recent_trades");
  PyObject* initial_cash = interned("initial_cash");
  PyObject* limit = interned("limit");
  // stored trades and recent trade rows
  PyObject* ts = interned("ts");
  PyObject* symbol = interned("symbol");
  PyObject* side = interned("side");
  PyObject* quantity = interned("quantity");
  PyObject* price = interned("price");
  PyObject* pnl_realized = interned("pnl_realized");
  // values
  PyObject* ok = interned("ok");
  PyObject* empty = interned("");
  PyObject* zero_int = PyLong_FromLong(0);
  PyObject* zero_float = PyFloat_FromDouble(0.0);
  PyObject* read_limit = PyLong_FromLong(kTradeReadLimit);
};

const Keys& keys() {
  static const Keys* k = new Keys();
  return *k;
}

// fn(**fields).
py::object call_with_keywords(py::handle fn, const py::dict& fields) {
  static PyObject* const no_args = PyTuple_New(0);
  return nv::steal(PyObject_Call(fn.ptr(), no_args, fields.ptr()));
}

// portfolio.get_trades(limit=limit).
py::object read_trades(py::handle self, py::handle limit) {
  py::object get_trades = self.attr("portfolio").attr("get_trades");
  py::dict arguments;
  set_item(arguments, keys().limit, limit);
  return call_with_keywords(get_trades, arguments);
}

// `recent` when it is a non-empty list, else a new empty list.
py::object recent_or_empty(py::handle recent) {
  if (PyList_Check(recent.ptr()) && PyList_GET_SIZE(recent.ptr()) > 0)
    return py::reinterpret_borrow<py::object>(recent);
  return py::list();
}

// {symbol: float(price)} in the order of `prices`, a new map.
py::dict float_prices(py::handle prices) {
  py::dict out;
  if (PyDict_CheckExact(prices.ptr())) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(prices.ptr(), &pos, &key, &value)) {
      py::object held_key = py::reinterpret_borrow<py::object>(key);
      py::object held_value = py::reinterpret_borrow<py::object>(value);
      set_item(out, held_key.ptr(), py::float_(nv::to_float(held_value)));
    }
    return out;
  }
  py::object items = nv::steal(PyObject_CallMethod(prices.ptr(), "items", nullptr));
  for (py::handle pair : items) {
    auto [key, value] = nv::unpack<2>(pair);
    set_item(out, key.ptr(), py::float_(nv::to_float(value)));
  }
  return out;
}

// The line's "[bot] " prefix.
std::string bot_prefix(py::handle bot_id) {
  std::string line = "[";
  append_shown(line, bot_id);
  line += "] ";
  return line;
}

// ---------------------------------------------------------------------------
// _publish_cycle

void publish_cycle(py::handle self, py::handle ts, py::handle payload, py::handle prices, py::handle trades,
                   py::handle batches, py::handle total_fees, py::handle avg_slippage_bps, py::handle recent_trades) {
  const Keys& k = keys();
  const double equity = nv::to_float(item(payload, k.equity));
  const double cash = nv::to_float(item(payload, k.cash));
  const double positions_value = nv::to_float(item(payload, k.positions_value));
  py::object metrics = item(payload, k.metrics);
  py::object positions = item(payload, k.positions);
  py::object bot_id = self.attr("bot_id");

  py::dict fields;
  set_item(fields, k.bot_id, bot_id);
  set_item(fields, k.timestamp, ts);
  set_item(fields, k.status, k.ok);
  set_item(fields, k.equity, py::float_(equity));
  set_item(fields, k.cash, py::float_(cash));
  set_item(fields, k.positions_value, py::float_(positions_value));
  set_item(fields, k.metrics, metrics);
  set_item(fields, k.positions, positions);
  set_item(fields, k.trades, trades);
  set_item(fields, k.prices, float_prices(prices));
  set_item(fields, k.batches, batches);
  set_item(fields, k.total_fees, total_fees);
  set_item(fields, k.avg_slippage_bps, avg_slippage_bps);
  set_item(fields, k.recent_trades, recent_or_empty(recent_trades));
  set_item(fields, k.initial_cash, self.attr("portfolio").attr("initial_cash"));
  py::object report = call_with_keywords(names().cycle_report.get(), fields);

  const std::string prefix = bot_prefix(bot_id);
  const Py_ssize_t rows = PyObject_Length(positions.ptr());
  if (rows < 0) throw py::error_already_set();
  std::string line = prefix + "Publishing cycle report: equity=";
  append_fixed2(line, equity);
  line += ", positions=";
  line += std::to_string(rows);
  log_text(line);

  self.attr("_telemetry").attr("publish")(report);

  py::object client = self.attr("_backend_client");
  if (!nv::is_truthy(client)) return;
  try {
    py::dict push;
    set_item(push, k.equity, py::float_(equity));
    set_item(push, k.cash, py::float_(cash));
    set_item(push, k.positions, item(payload, k.positions));
    set_item(push, k.positions_value, py::float_(positions_value));
    set_item(push, k.timestamp, ts);
    set_item(push, k.status, k.ok);
    set_item(push, k.recent_trades, recent_or_empty(recent_trades));
    set_item(push, k.initial_cash, self.attr("portfolio").attr("initial_cash"));
    call_with_keywords(client.attr("update_portfolio"), push);
    std::string sent = prefix + "\u2713 Portfolio state sent to backend (equity=";
    append_fixed2(sent, equity);
    sent += ')';
    log_text(sent);
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    std::string warning = prefix + "\u26a0 Warning: Failed to send portfolio update to backend: ";
    append_shown(warning, e.value());
    log_text(warning);
  }
}

// ---------------------------------------------------------------------------
// _publish_snapshot

void publish_snapshot(py::handle self, py::handle ts, py::handle status) {
  const Keys& k = keys();
  py::object summary = self.attr("portfolio").attr("get_summary")();
  py::object recent = self.attr("_get_recent_trades")();
  if (!nv::is_truthy(recent)) recent = py::list();

  // The zeroed figures of a cycle without prices; only the profit is kept.
  static const char* const kZeroed[] = {
      "total_return_pct", "daily_return_pct", "session_return_pct", "cumulative_return_pct",
      "sharpe_ratio",     "session_sharpe_ratio", "sortino_ratio",  "max_drawdown_pct",
      "volatility_pct",   "win_loss_ratio",   "exposure_pct",       "turnover_pct"};
  static const char* const kUnavailable[] = {"sharpe_ratio_available", "session_sharpe_ratio_available",
                                             "sortino_ratio_available", "volatility_available",
                                             "win_loss_ratio_available"};
  py::dict figures;
  for (const char* name : kZeroed) figures[name] = py::float_(0.0);
  py::object profit = nv::host_arith(summary.attr("realized_pnl").ptr(), nv::HostOp::add,
                                     summary.attr("unrealized_pnl").ptr());
  figures["cumulative_pnl"] = py::float_(nv::to_float(profit));
  for (const char* name : kUnavailable) figures[name] = py::bool_(false);
  py::object metrics = call_with_keywords(names().trade_metrics.get(), figures);

  const double equity = nv::to_float(summary.attr("equity"));
  const double cash = nv::to_float(summary.attr("cash"));
  const double difference = nv::to_float(summary.attr("equity")) - nv::to_float(summary.attr("cash"));

  py::dict fields;
  set_item(fields, k.bot_id, self.attr("bot_id"));
  set_item(fields, k.timestamp, ts);
  set_item(fields, k.status, status);
  set_item(fields, k.equity, py::float_(equity));
  set_item(fields, k.cash, py::float_(cash));
  set_item(fields, k.positions_value, py::float_(difference >= 0.0 ? difference : 0.0));
  set_item(fields, k.metrics, metrics);
  set_item(fields, k.positions, summary.attr("positions"));
  set_item(fields, k.trades, py::list());
  set_item(fields, k.prices, py::dict());
  set_item(fields, k.batches, py::list());
  set_item(fields, k.total_fees, py::float_(0.0));
  set_item(fields, k.avg_slippage_bps, py::float_(0.0));
  set_item(fields, k.recent_trades, recent);
  py::object report = call_with_keywords(names().cycle_report.get(), fields);
  self.attr("_telemetry").attr("publish")(report);
}

// ---------------------------------------------------------------------------
// _get_recent_trades

// The time of a stored trade, read from its `ts`.
struct TradeTime {
  bool known = false;
  nv::CivilTime wall;    // as written, or as the date-time holds it
  int64_t instant = 0;   // epoch µs; a time without a zone is read as the host's local time
  py::handle datetime;   // the stored date-time, when `ts` is one
};

// Epoch µs of wall fields without a zone taken as the host's local time, as
// the host's naive `astimezone()` takes them (its C library's local time).
int64_t host_local_instant(const nv::CivilTime& wall, int fold) {
  py::object naive = nv::datetime_from_wall(wall, py::none(), fold);
  return nv::epoch_us_from_py(naive.attr("astimezone")());
}

// Reads `ts` as the trade time: a date-time as it is; a text, with every "Z"
// read as "+00:00", by the 3.10 ISO grammar (a text it rejects, or whose
// fields are out of range, gives no time); anything else gives none.
TradeTime trade_time(py::handle ts, std::string& scratch) {
  TradeTime t;
  PyObject* o = ts.ptr();
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
    if (!utf8) {  // lone surrogates: not a date-time text
      PyErr_Clear();
      return t;
    }
    std::string_view text(utf8, static_cast<std::size_t>(size));
    if (std::size_t z = text.find('Z'); z != std::string_view::npos) {
      scratch.clear();
      std::size_t from = 0;
      do {
        scratch.append(text, from, z - from).append("+00:00");
        from = z + 1;
        z = text.find('Z', from);
      } while (z != std::string_view::npos);
      scratch.append(text, from);
      text = scratch;
    }
    const auto parsed = nv::parse_isoformat_310(text);
    if (!parsed || !nv::iso_range_error(*parsed).empty()) return t;
    t.known = true;
    t.wall = parsed->local;
    if (parsed->utcoffset_us) {
      t.instant = nv::civil_to_us(t.wall) - *parsed->utcoffset_us;
    } else {
      t.instant = host_local_instant(t.wall, 0);
    }
    return t;
  }
  if (nv::is_datetime(ts)) {
    const nv::WallTime w = nv::wall_from_py(ts);
    t.known = true;
    t.datetime = ts;
    t.wall = w.fields;
    if (w.utcoffset_us) {
      t.instant = nv::civil_to_us(w.fields) - *w.utcoffset_us;
    } else {
      t.instant = host_local_instant(w.fields, w.fold);
    }
  }
  return t;
}

// The market day the rows must belong to, and the engine's local zone that
// decides a trade's day.
class DayTest {
 public:
  explicit DayTest(py::handle self) {
    py::object today = self.attr("_today_date");
    if (!nv::is_truthy(today)) today = names().now_tz().attr("date")();
    today_ = today;
    static PyObject* const date_type = py::object(py::module_::import("datetime").attr("date")).release().ptr();
    if (Py_TYPE(today.ptr()) == reinterpret_cast<PyTypeObject*>(date_type)) {
      exact_ = true;
      year_ = today.attr("year").cast<int>();
      month_ = today.attr("month").cast<int>();
      day_ = today.attr("day").cast<int>();
    }

    py::object tz = self.attr("_local_tz");
    if (tz.is_none()) return;
    if (auto key = nv::zoneinfo_key(tz)) {
      zone_ = &nv::time_zone(*key);
      return;
    }
    static PyObject* const fixed_type = py::object(py::module_::import("datetime").attr("timezone")).release().ptr();
    if (Py_TYPE(tz.ptr()) == reinterpret_cast<PyTypeObject*>(fixed_type)) {
      py::object offset = tz.attr("utcoffset")(py::none());
      const int64_t us = offset.attr("days").cast<int64_t>() * nv::kMicrosPerDay +
                         offset.attr("seconds").cast<int64_t>() * nv::kMicrosPerSecond +
                         offset.attr("microseconds").cast<int64_t>();
      zone_ = &nv::time_zone(nv::fixed_zone_name(us));
      return;
    }
    host_zone_ = tz;  // another kind of tzinfo: the host converts
  }

  // Whether the trade's time falls on the market day, in the local zone when
  // the engine has one, else in the time's own zone.
  bool same_day(const TradeTime& t) const {
    int year = t.wall.year, month = t.wall.month, day = t.wall.day;
    if (zone_) {
      const nv::LocalTime local = zone_->to_local(t.instant);
      year = local.year, month = local.month, day = local.day;
    } else if (host_zone_) {
      // The same instant, converted by the zone's own rules.
      py::object local = nv::datetime_to_py(t.instant, "UTC").attr("astimezone")(host_zone_);
      const nv::WallTime w = nv::wall_from_py(local);
      year = w.fields.year, month = w.fields.month, day = w.fields.day;
    }
    if (exact_) return year == year_ && month == month_ && day == day_;
    py::object date = py::module_::import("datetime").attr("date")(year, month, day);
    const int differs = PyObject_RichCompareBool(date.ptr(), today_.ptr(), Py_NE);
    if (differs < 0) throw py::error_already_set();
    return differs == 0;
  }

 private:
  py::object today_;
  bool exact_ = false;
  int year_ = 0, month_ = 0, day_ = 0;
  const nv::TimeZone* zone_ = nullptr;
  py::object host_zone_;
};

// The place of a kept row in the order: rows with a trade time first, by
// that time; then rows whose `timestamp` is a text, by that text; then the
// rest; rows of equal place as the service listed them.
struct Place {
  int group;
  int64_t instant;
  PyObject* text;  // the row's timestamp (group 1), held by the row
  std::size_t index;  // the row's place among the kept rows
};

bool before(const Place& a, const Place& b) {
  if (a.group != b.group) return a.group < b.group;
  if (a.group == 0 && a.instant != b.instant) return a.instant < b.instant;
  if (a.group == 1) {
    const int order = PyUnicode_Compare(a.text, b.text);
    if (order != 0) return order < 0;
  }
  return a.index < b.index;
}

// float(value): a float is itself, as the host's float() gives it back.
py::object as_float(py::object value) {
  if (PyFloat_CheckExact(value.ptr())) return value;
  return py::float_(nv::to_float(value));
}

// The recent trade row of a stored trade.
py::object trade_row(py::handle trade, py::handle ts, const TradeTime& t) {
  const Keys& k = keys();
  py::object shown_time;
  if (t.datetime) {
    shown_time = nv::output_text(nv::isoformat_py(t.datetime));
  } else {
    shown_time = py::reinterpret_borrow<py::object>(ts);
  }
  py::object symbol = get_or(trade, k.symbol, k.empty);
  py::object side = get_or(trade, k.side, k.empty);
  py::object quantity = get_or(trade, k.quantity, k.zero_int);
  py::object price = as_float(get_or(trade, k.price, k.zero_float));
  py::object pnl = as_float(get_or(trade, k.pnl_realized, k.zero_float));
  // A copy of a row of the six keys takes its key table whole; the values are
  // then replaced in place.
  static PyObject* const shape = [&k] {
    PyObject* d = PyDict_New();
    if (!d) throw py::error_already_set();
    for (PyObject* key : {k.timestamp, k.symbol, k.side, k.quantity, k.price, k.pnl_realized})
      if (PyDict_SetItem(d, key, Py_None) < 0) throw py::error_already_set();
    return d;
  }();
  py::object row = nv::steal(PyDict_Copy(shape));
  set_item(row, k.timestamp, shown_time);
  set_item(row, k.symbol, symbol);
  set_item(row, k.side, side);
  set_item(row, k.quantity, quantity);
  set_item(row, k.price, price);
  set_item(row, k.pnl_realized, pnl);
  return row;
}

py::list recent_trades(py::handle self, py::handle limit) {
  const Keys& k = keys();
  // A whole-number limit above 0 is asked of the service and keeps the last
  // rows; none, 0 or a negative limit reads the usual number and keeps all.
  py::object fetch = py::reinterpret_borrow<py::object>(k.read_limit);
  Py_ssize_t keep = -1;
  if (!limit.is_none()) {
    py::object whole = nv::steal(PyNumber_Index(limit.ptr()));
    const int positive = PyObject_RichCompareBool(whole.ptr(), k.zero_int, Py_GT);
    if (positive < 0) throw py::error_already_set();
    if (positive) {
      fetch = whole;
      keep = PyNumber_AsSsize_t(whole.ptr(), nullptr);  // clamped: a huge limit keeps every row
    }
  }

  py::object trades = read_trades(self, fetch);
  if (!nv::is_truthy(trades)) return py::list();

  const DayTest day(self);
  std::vector<py::object> kept;
  std::vector<Place> places;
  if (PyList_Check(trades.ptr())) {
    kept.reserve(static_cast<std::size_t>(PyList_GET_SIZE(trades.ptr())));
    places.reserve(kept.capacity());
  }
  std::string scratch;
  py::object iterator = nv::steal(PyObject_GetIter(trades.ptr()));
  while (PyObject* next = PyIter_Next(iterator.ptr())) {
    py::object trade = py::reinterpret_steal<py::object>(next);
    py::object ts = get_or(trade, k.ts, k.empty);
    const TradeTime t = trade_time(ts, scratch);
    if (t.known && !day.same_day(t)) continue;
    py::object row = trade_row(trade, ts, t);
    if (t.known) {
      places.push_back({0, t.instant, nullptr, kept.size()});
    } else {
      PyObject* shown = PyDict_GetItemWithError(row.ptr(), k.timestamp);  // borrowed; the row holds it
      const bool text = shown && PyUnicode_Check(shown);
      places.push_back({text ? 1 : 2, 0, text ? shown : nullptr, kept.size()});
    }
    kept.push_back(std::move(row));
  }
  if (PyErr_Occurred()) throw py::error_already_set();

  // Rows are mostly listed in time order already.
  if (!std::is_sorted(places.begin(), places.end(), before)) std::sort(places.begin(), places.end(), before);
  if (PyErr_Occurred()) throw py::error_already_set();

  std::size_t first = 0;
  if (keep >= 0 && static_cast<std::size_t>(keep) < places.size())
    first = places.size() - static_cast<std::size_t>(keep);
  py::list rows(places.size() - first);
  for (std::size_t i = first; i < places.size(); ++i)
    PyList_SET_ITEM(rows.ptr(), static_cast<Py_ssize_t>(i - first), kept[places[i].index].release().ptr());
  return rows;
}

// The day's trades as recent trade rows, oldest first; a failure is one
// console line and an empty list.
py::list get_recent_trades(py::handle self, py::handle limit) {
  try {
    return recent_trades(self, limit);
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    std::string line = "Could not retrieve recent trades: ";
    append_shown(line, e.value());
    log_text(line);
    return py::list();
  } catch (const std::exception& e) {  // a failure of the C++ side is an ordinary error too
    log_text(std::string("Could not retrieve recent trades: ") + e.what());
    return py::list();
  }
}

// ---------------------------------------------------------------------------
// _current_trade_count

std::int64_t current_trade_count(py::handle self) {
  try {
    py::object trades = read_trades(self, keys().read_limit);
    const Py_ssize_t n = PyObject_Length(trades.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    return 0;
  } catch (const std::exception&) {
    return 0;
  }
}

const Member publish_cycle_member(
    "_publish_cycle", publish_cycle,
    "Publishes the report of a cycle with prices to the telemetry sink, then pushes the portfolio to the backend\n"
    "client when there is one (a failed push is a warning line).");
const Member publish_snapshot_member(
    "_publish_snapshot", publish_snapshot,
    "Publishes a report of the portfolio summary alone, with zeroed figures, for a cycle without prices.");
const Member get_recent_trades_member(
    "_get_recent_trades", get_recent_trades,
    "The portfolio's trades of the market day as recent trade rows, oldest first (the last `limit` of them when\n"
    "`limit` is above 0); an empty list when they cannot be read.");
const Member current_trade_count_member("_current_trade_count", current_trade_count,
                                        "The number of trades the portfolio lists (0 when they cannot be read).");

}  // namespace

}  // namespace qorvex::trader_core::execution::cycle_engine
