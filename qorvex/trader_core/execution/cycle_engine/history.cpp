// The intraday history load (_load_symbol_history): one symbol's intraday
// records from the data service as the frame of one market day.
//
// The records are read once here: their keys (columns in the order they first
// appear), the times, prices and volumes, and the rows each cut keeps. The
// frame is made once at the end from the rows kept, column by column: `ts` as
// datetime64[ns, UTC], the volume as numbers, every other key with the dtype
// pandas gives the column of all records (the dtype does not depend on which
// rows survive). A column of plain ints, floats and missing values is typed
// here; any other goes through pandas' own inference, once for all of them.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine.hpp"

#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/kept.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/time_column.hpp"

namespace qorvex::trader_core::execution::cycle_engine {

namespace {

using namespace py::literals;

constexpr int64_t kNaT = std::numeric_limits<int64_t>::min();

PyObject* pandas_attr(PyObject*& slot, const char* name) {
  return nv::kept(slot, [name]() -> py::object { return py::module_::import("pandas").attr(name); });
}
PyObject* data_frame_class() {
  static PyObject* slot = nullptr;
  return pandas_attr(slot, "DataFrame");
}
PyObject* to_datetime() {
  static PyObject* slot = nullptr;
  return pandas_attr(slot, "to_datetime");
}
PyObject* utc_dtype() {
  static PyObject* slot = nullptr;
  return nv::kept(slot, []() -> py::object {
    return py::module_::import("pandas").attr("DatetimeTZDtype")("ns", "UTC");
  });
}
PyObject* datetime_array_class() {
  static PyObject* slot = nullptr;
  return nv::kept(slot, []() -> py::object { return py::module_::import("pandas").attr("arrays").attr("DatetimeArray"); });
}

// ---------------------------------------------------------------------------
// Records

// One key of the records: its label and each record's value, held (nullptr
// where a record lacks the key).
struct Column {
  py::object label;
  std::vector<PyObject*> values;

  Column(py::object l, std::size_t rows) : label(std::move(l)), values(rows, nullptr) {}
  Column(Column&&) noexcept = default;
  Column(const Column&) = delete;
  ~Column() {
    for (PyObject* v : values) Py_XDECREF(v);
  }
};

struct Records {
  std::size_t rows = 0;
  std::vector<Column> columns;
  py::dict where;  // label -> column position

  std::optional<std::size_t> find(const char* label) const {
    PyObject* found = PyDict_GetItemString(where.ptr(), label);
    if (!found) return std::nullopt;
    return PyLong_AsSize_t(found);
  }
};

// The columns of a list of dict records, as a frame of them would have them.
Records read_records(py::handle records) {
  py::object seq = nv::steal(PySequence_Fast(records.ptr(), "intraday records must be a list of dicts"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  Records out;
  out.rows = static_cast<std::size_t>(n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* record = items[i];
    if (!PyDict_Check(record))
      nv::raise_type_error(std::string("an intraday record must be a dict, not ") + Py_TYPE(record)->tp_name);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    std::size_t at = 0;
    while (PyDict_Next(record, &pos, &key, &value)) {
      std::size_t c;
      if (at < out.columns.size() && out.columns[at].label.ptr() == key) {
        c = at;  // the usual case: the keys of the record before, in its order
      } else if (PyObject* found = PyDict_GetItemWithError(out.where.ptr(), key)) {
        c = PyLong_AsSize_t(found);
      } else {
        if (PyErr_Occurred()) throw py::error_already_set();
        c = out.columns.size();
        out.columns.emplace_back(py::reinterpret_borrow<py::object>(key), out.rows);
        py::int_ position(c);
        if (PyDict_SetItem(out.where.ptr(), key, position.ptr()) < 0) throw py::error_already_set();
      }
      PyObject*& slot = out.columns[c].values[static_cast<std::size_t>(i)];
      Py_INCREF(value);
      Py_XDECREF(slot);
      slot = value;
      ++at;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Column types

// int64: ints only; float64: ints, floats, None and missing values (at least
// one that is not None); inferred: pandas decides.
enum class Kind { int64, float64, inferred };

Kind kind_of(const Column& column) {
  bool ints = false, floats = false, nones = false, missing = false;
  for (PyObject* v : column.values) {
    if (!v) {
      missing = true;
    } else if (v == Py_None) {
      nones = true;
    } else if (PyFloat_Check(v)) {
      floats = true;
    } else if (PyLong_Check(v) && !PyBool_Check(v)) {
      int overflow = 0;
      PyLong_AsLongLongAndOverflow(v, &overflow);
      if (overflow) return Kind::inferred;
      if (PyErr_Occurred()) throw py::error_already_set();
      ints = true;
    } else {
      return Kind::inferred;
    }
  }
  if (!ints && !floats && !missing) return Kind::inferred;  // None alone: an object column
  return ints && !floats && !nones && !missing ? Kind::int64 : Kind::float64;
}

double number_at(PyObject* v) {
  if (!v || v == Py_None) return std::numeric_limits<double>::quiet_NaN();
  if (PyFloat_Check(v)) return PyFloat_AS_DOUBLE(v);
  return static_cast<double>(PyLong_AsLongLong(v));
}

// A column of the records as the frame holds it: typed here, or a Series of
// pandas' inference over all records.
struct Typed {
  Kind kind = Kind::inferred;
  py::object series;
};

std::vector<Typed> type_columns(const Records& records) {
  std::vector<Typed> typed(records.columns.size());
  py::dict inferred;
  for (std::size_t c = 0; c < records.columns.size(); ++c) {
    typed[c].kind = kind_of(records.columns[c]);
    if (typed[c].kind != Kind::inferred) continue;
    py::list values(records.rows);
    for (std::size_t i = 0; i < records.rows; ++i) {
      PyObject* v = records.columns[c].values[i];
      py::object item = v ? py::reinterpret_borrow<py::object>(v) : py::float_(std::nan(""));
      PyList_SET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
    }
    inferred[py::int_(c)] = values;
  }
  if (inferred.empty()) return typed;
  py::object frame = py::handle(data_frame_class())(inferred);
  for (std::size_t c = 0; c < records.columns.size(); ++c)
    if (typed[c].kind == Kind::inferred) typed[c].series = frame[py::int_(c)];
  return typed;
}

bool numeric_dtype(py::handle series) {
  const std::string kind = series.attr("dtype").attr("kind").cast<std::string>();
  return kind.size() == 1 && std::string_view("biufc").find(kind[0]) != std::string_view::npos;
}

// ---------------------------------------------------------------------------
// Times

// Seconds or milliseconds since the epoch as nanoseconds, as pandas converts
// a number with a unit: whole and fractional part apart, the fraction rounded
// to the unit's digits; NaT for a value out of range.
int64_t int_to_ns(int64_t value, bool millis) {
  int64_t out = 0;
  if (__builtin_mul_overflow(value, millis ? int64_t{1'000'000} : int64_t{1'000'000'000}, &out)) return kNaT;
  return out;
}

int64_t float_to_ns(double value, bool millis) {
  if (!std::isfinite(value) || value >= 9.2233720368547758e18 || value < -9.2233720368547758e18) return kNaT;
  const int64_t scale = millis ? 1'000'000 : 1'000'000'000;
  const int64_t whole = static_cast<int64_t>(value);
  const double frac = nv::round_float(value - static_cast<double>(whole), millis ? 6 : 9);
  int64_t out = 0;
  if (__builtin_mul_overflow(whole, scale, &out)) return kNaT;
  if (__builtin_add_overflow(out, static_cast<int64_t>(frac * static_cast<double>(scale)), &out)) return kNaT;
  return out;
}

// The unit from the first record: milliseconds above 1e12, else seconds (a
// first value that is not a number included).
bool millis_from(double first) { return first > 1e12; }

std::vector<int64_t> ns_of(py::handle datetimes) {
  py::array_t<int64_t> values = datetimes.attr("values").attr("view")("i8");
  auto r = values.unchecked<1>();
  std::vector<int64_t> out(static_cast<std::size_t>(r.shape(0)));
  for (py::ssize_t i = 0; i < r.shape(0); ++i) out[static_cast<std::size_t>(i)] = r(i);
  return out;
}

// pandas' generic conversion: texts and date-times with an offset to UTC,
// those without one read as UTC, anything unreadable NaT.
std::vector<int64_t> generic_times(py::handle series) {
  return ns_of(py::handle(to_datetime())(series, "utc"_a = true, "errors"_a = "coerce"));
}

std::vector<int64_t> record_times(const Column& column, const Typed& typed) {
  std::vector<int64_t> out(column.values.size(), kNaT);
  if (typed.kind == Kind::int64) {
    const bool millis = millis_from(number_at(column.values[0]));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = int_to_ns(PyLong_AsLongLong(column.values[i]), millis);
    return out;
  }
  if (typed.kind == Kind::float64) {
    const bool millis = millis_from(number_at(column.values[0]));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = float_to_ns(number_at(column.values[i]), millis);
    return out;
  }
  if (!numeric_dtype(typed.series)) return generic_times(typed.series);
  double first = std::numeric_limits<double>::quiet_NaN();
  try {
    first = nv::to_float(typed.series.attr("iloc")[py::int_(0)]);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
  }
  try {
    return ns_of(py::handle(to_datetime())(typed.series, "unit"_a = millis_from(first) ? "ms" : "s", "utc"_a = true,
                                           "errors"_a = "coerce"));
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
  }
  return generic_times(typed.series);
}

// ---------------------------------------------------------------------------
// Prices and volumes

std::vector<bool> missing_prices(const Column& column, const Typed& typed) {
  std::vector<bool> out(column.values.size(), false);
  if (typed.kind == Kind::float64) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::isnan(number_at(column.values[i]));
  } else if (typed.kind == Kind::inferred) {
    py::array_t<bool> na = typed.series.attr("isna")().attr("to_numpy")();
    auto r = na.unchecked<1>();
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = r(static_cast<py::ssize_t>(i));
  }
  return out;
}

// float(value), NaN when the value does not convert.
double float_or_nan(PyObject* value) {
  try {
    return nv::to_float(value);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError))
      return std::numeric_limits<double>::quiet_NaN();
    throw;
  }
}

py::array_t<int64_t> index_array(const std::vector<std::size_t>& rows) {
  py::array_t<int64_t> out(static_cast<py::ssize_t>(rows.size()));
  int64_t* p = out.mutable_data();
  for (std::size_t j = 0; j < rows.size(); ++j) p[j] = static_cast<int64_t>(rows[j]);
  return out;
}

// The values of the rows kept, in their order, as the frame's column.
py::object kept_values(const Column& column, const Typed& typed, const std::vector<std::size_t>& rows,
                       const py::array_t<int64_t>& order) {
  if (typed.kind == Kind::int64) {
    py::array_t<int64_t> out(static_cast<py::ssize_t>(rows.size()));
    int64_t* p = out.mutable_data();
    for (std::size_t j = 0; j < rows.size(); ++j) p[j] = PyLong_AsLongLong(column.values[rows[j]]);
    return out;
  }
  if (typed.kind == Kind::float64) {
    py::array_t<double> out(static_cast<py::ssize_t>(rows.size()));
    double* p = out.mutable_data();
    for (std::size_t j = 0; j < rows.size(); ++j) p[j] = number_at(column.values[rows[j]]);
    return out;
  }
  return typed.series.attr("array").attr("take")(order);
}

// The volume column of the rows kept and each row's volume as a float: a
// numeric column as it is with missing values 0, any other through float()
// with what does not convert 0.0; no volume key, 0 in every row.
struct Volumes {
  py::object column;
  std::vector<double> numbers;
};

Volumes kept_volumes(const Records& records, const std::vector<Typed>& typed, std::optional<std::size_t> at,
                     const std::vector<std::size_t>& rows, const py::array_t<int64_t>& order) {
  Volumes out;
  out.numbers.assign(rows.size(), 0.0);
  if (!at) {
    py::array_t<int64_t> zeros(static_cast<py::ssize_t>(rows.size()));
    std::fill_n(zeros.mutable_data(), rows.size(), int64_t{0});
    out.column = std::move(zeros);
    return out;
  }
  const Column& column = records.columns[*at];
  const Typed& t = typed[*at];
  if (t.kind == Kind::int64) {
    out.column = kept_values(column, t, rows, order);
    for (std::size_t j = 0; j < rows.size(); ++j) out.numbers[j] = number_at(column.values[rows[j]]);
    return out;
  }
  if (t.kind == Kind::float64 || !numeric_dtype(t.series)) {
    py::array_t<double> values(static_cast<py::ssize_t>(rows.size()));
    double* p = values.mutable_data();
    for (std::size_t j = 0; j < rows.size(); ++j) {
      PyObject* v = column.values[rows[j]];
      const double x = t.kind == Kind::float64 ? number_at(v) : (v ? float_or_nan(v) : std::nan(""));
      p[j] = out.numbers[j] = std::isnan(x) ? 0.0 : x;
    }
    out.column = std::move(values);
    return out;
  }
  py::object filled = t.series.attr("take")(order).attr("fillna")(0);
  out.column = filled.attr("array");
  py::array_t<double> numbers = py::module_::import("numpy").attr("asarray")(filled, "dtype"_a = "float64");
  auto r = numbers.unchecked<1>();
  for (std::size_t j = 0; j < rows.size(); ++j) out.numbers[j] = r(static_cast<py::ssize_t>(j));
  return out;
}

// ---------------------------------------------------------------------------
// The load

struct Layout {
  std::size_t ts;
  std::size_t price;
  std::optional<std::size_t> volume;
  std::vector<bool> working;  // columns named ts_local or ts_date, left out
};

Layout layout_of(const Records& records) {
  Layout l;
  auto ts = records.find("ts");
  if (!ts) ts = records.find("timestamp");
  if (!ts) nv::raise_key_error("ts");
  l.ts = *ts;
  auto price = records.find("price");
  if (!price) price = records.find("PRICE");
  if (!price) nv::raise_key_error(py::list(py::make_tuple("price")));  // the facility's error for a missing subset
  l.price = *price;
  l.volume = records.find("volume");
  if (!l.volume) l.volume = records.find("VOLUME");
  l.working.assign(records.columns.size(), false);
  for (const char* name : {"ts_local", "ts_date"})
    if (auto at = records.find(name)) l.working[*at] = true;
  return l;
}

// The frame of the rows kept: the record keys in their order (with `ts`,
// `price` and `volume` under those names), a volume column added last when
// the records have none.
py::object build_frame(const Records& records, const std::vector<Typed>& typed, const Layout& layout,
                       const std::vector<int64_t>& times, const std::vector<std::size_t>& rows,
                       const py::array_t<int64_t>& order, const Volumes& volumes) {
  py::dict columns;
  for (std::size_t c = 0; c < records.columns.size(); ++c) {
    if (layout.working[c]) continue;
    if (c == layout.ts) {
      py::array_t<int64_t> ns(static_cast<py::ssize_t>(rows.size()));
      int64_t* p = ns.mutable_data();
      for (std::size_t j = 0; j < rows.size(); ++j) p[j] = times[rows[j]];
      columns["ts"] = py::handle(datetime_array_class())(ns.attr("view")("M8[ns]"), "dtype"_a = py::handle(utc_dtype()));
    } else if (c == layout.price) {
      columns["price"] = kept_values(records.columns[c], typed[c], rows, order);
    } else if (layout.volume && c == *layout.volume) {
      columns["volume"] = volumes.column;
    } else {
      columns[records.columns[c].label] = kept_values(records.columns[c], typed[c], rows, order);
    }
  }
  if (!layout.volume) columns["volume"] = volumes.column;
  return py::handle(data_frame_class())(columns, "copy"_a = false);  // every column is new
}

int64_t day_of_date(py::handle date) {
  return nv::days_from_civil(date.attr("year").cast<int>(), date.attr("month").cast<int>(),
                             date.attr("day").cast<int>());
}

// The market day: `_today_date`, else the date of now_tz() (stored when
// `store` is on).
int64_t market_day(py::handle self, bool store) {
  if (auto today = nv::find_attr(self, "_today_date"); today && !today->is_none()) return day_of_date(*today);
  py::object date = names().now_tz().attr("date")();
  if (store) py::setattr(self, "_today_date", date);
  return day_of_date(date);
}

std::string day_text(int64_t day) {
  int y = 0, m = 0, d = 0;
  nv::civil_from_days(day, y, m, d);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", y, m, d);
  return text;
}

// Keeps the rows that `keep` accepts, in their order.
template <class Keep>
void keep_rows(std::vector<std::size_t>& rows, Keep keep) {
  rows.erase(std::remove_if(rows.begin(), rows.end(), [&](std::size_t i) { return !keep(i); }), rows.end());
}

PyObject* key(PyObject*& slot, const char* text) {
  if (!slot) {
    slot = PyUnicode_InternFromString(text);
    if (!slot) throw py::error_already_set();
  }
  return slot;
}

// A failed fetch: the frame stored for the symbol when it is of the market
// day (or any day with the fallback on), else a new empty frame.
py::object stored_or_empty(py::handle self, py::handle symbol, bool fallback_to_recent) {
  py::object stored = self.attr("_intraday_cache").attr("get")(symbol);
  if (!stored.is_none()) {
    if (fallback_to_recent) return stored;
    const nv::frames::TimeColumn ts = nv::frames::read_ts(stored);
    if (ts.size() > 0 && ts.instant[ts.size() - 1] != nv::frames::kNaT) {
      const int64_t last_us = nv::floor_div(ts.instant[ts.size() - 1], 1000);
      if (exchange_day(exchange_zone(self), last_us) == market_day(self, false)) return stored;
    }
  }
  return names().empty_intraday_frame();
}

constexpr const char* kLiveRefusal =
    "ARCHITECTURE VIOLATION: Cannot call _load_symbol_history() for %S in WebSocket LIVE mode. This method uses "
    "REST endpoints (QorvexService).\n"
    "For LIVE mode, use WebSocket bar history instead:\n"
    "  history_df = self.service.get_bar_history(symbol)\n"
    "Historical data should be seeded separately using seed_historical_bars() from qorvex_toolkit library (separate "
    "installation).";

py::object load_symbol_history(py::handle self, py::handle symbol, py::handle up_to, py::handle use_cache,
                               bool publish, bool fallback_to_recent) {
  // 1. The stream source of LIVE mode serves its own bar history.
  if (nv::is_truthy(self.attr("_using_websocket")) &&
      self.attr("_trading_mode").equal(names().trading_mode.get().attr("LIVE"))) {
    PyErr_Format(PyExc_RuntimeError, kLiveRefusal, symbol.ptr());
    throw py::error_already_set();
  }

  // 2. The fetch; a failing data service degrades to the stored frame.
  py::object provider_error = names().data_provider_error.get();
  py::object records;
  py::object failure;
  try {
    records = self.attr("service").attr("get_intraday")(symbol, "lookback_days"_a = self.attr("config").attr("lookback_days"),
                                                        "use_cache"_a = use_cache);
  } catch (py::error_already_set& e) {
    if (!e.matches(provider_error)) throw;
    failure = e.value();
  }
  if (failure) {
    LineText line;
    line << "Intraday fetch failed for " << symbol << ": " << failure;
    py::str message = nv::str_from_utf8_pass(line.text());
    log_line(message);
    self.attr("_log_system_event")("event"_a = "data_provider_error", "message"_a = message, "level"_a = "error",
                                   "symbol"_a = symbol);
    return stored_or_empty(self, symbol, fallback_to_recent);
  }

  // 3. No records, no frame.
  if (!nv::is_truthy(records)) return names().empty_intraday_frame();

  // 4.-8. The columns, the times and the rows with a time and a price.
  const Records recs = read_records(records);
  const std::vector<Typed> typed = type_columns(recs);
  const Layout layout = layout_of(recs);
  const std::vector<int64_t> times = record_times(recs.columns[layout.ts], typed[layout.ts]);
  const std::vector<bool> no_price = missing_prices(recs.columns[layout.price], typed[layout.price]);
  std::vector<std::size_t> rows;
  rows.reserve(recs.rows);
  for (std::size_t i = 0; i < recs.rows; ++i)
    if (times[i] != kNaT && !no_price[i]) rows.push_back(i);

  // 9. Ascending times; equal times keep the service's order.
  std::stable_sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) { return times[a] < times[b]; });

  // 10.-13. The market day, or the latest day with rows when asked to fall back.
  const int64_t today = market_day(self, true);
  const std::optional<ExchangeZone> zone = exchange_zone(self);
  std::vector<int64_t> day(recs.rows, 0);
  for (std::size_t i : rows) day[i] = exchange_day(zone, nv::floor_div(times[i], 1000));
  int64_t target = today;
  if (fallback_to_recent && !rows.empty() &&
      std::none_of(rows.begin(), rows.end(), [&](std::size_t i) { return day[i] == today; })) {
    target = day[*std::max_element(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) { return day[a] < day[b]; })];
    (LineText() << "[" << symbol << "] No data for today. Falling back to most recent data: " << day_text(target))
        .print();
  }
  keep_rows(rows, [&](std::size_t i) { return day[i] == target; });

  // 14.-15. On the market day: the cut at `up_to`, then the first trade.
  if (target == today) {
    const std::optional<int64_t> cut = instant_ns(self.attr("_to_utc_timestamp")(up_to));
    keep_rows(rows, [&](std::size_t i) { return cut && times[i] <= *cut; });
    if (!rows.empty()) {
      const std::size_t first = rows.front();
      const double price = nv::to_float(recs.columns[layout.price].values[first]);
      self.attr("_record_symbol_first_trade")(symbol, utc_timestamp(times[first]), price);
    }
  }

  // 16. Nothing before the symbol's first trade of the day.
  py::object session_start = self.attr("_get_symbol_session_start")(symbol);
  if (!session_start.is_none()) {
    const std::optional<int64_t> cut = instant_ns(self.attr("_to_utc_timestamp")(session_start));
    keep_rows(rows, [&](std::size_t i) { return cut && times[i] >= *cut; });
  }

  const py::array_t<int64_t> order = index_array(rows);
  const Volumes volumes = kept_volumes(recs, typed, layout.volume, rows, order);

  if (!rows.empty()) {
    // 18.-19. Rows later than the last one seen go to the telemetry sink.
    py::object last_seen_map = self.attr("_last_seen_ts");
    py::object last_seen = last_seen_map.attr("get")(symbol);
    std::size_t fresh = 0;
    if (!last_seen.is_none()) {
      const std::optional<int64_t> seen = instant_ns(last_seen);
      while (fresh < rows.size() && !(seen && times[rows[fresh]] > *seen)) ++fresh;
    }
    if (publish && fresh < rows.size()) {
      // Nothing earlier than the recorded first trade (NaT: nothing compares earlier).
      py::object first_trade = self.attr("_symbol_first_trade_time").attr("get")(symbol);
      std::optional<int64_t> first_trade_us;
      if (!first_trade.is_none())
        if (const std::optional<int64_t> ns = instant_ns(first_trade)) first_trade_us = nv::floor_div(*ns, 1000);
      static PyObject *ts_key = nullptr, *price_key = nullptr, *volume_key = nullptr;
      py::list out_rows;
      for (std::size_t j = fresh; j < rows.size(); ++j) {
        const std::size_t i = rows[j];
        const int64_t us = nv::floor_div(times[i], 1000);
        if (day[i] != today) continue;
        if (first_trade_us && us < *first_trade_us) continue;
        py::dict row;
        py::str iso = nv::output_text(nv::isoformat(nv::us_to_civil(us), int64_t{0}));
        py::float_ price(nv::to_float(recs.columns[layout.price].values[i]));
        py::float_ volume(volumes.numbers[j]);
        if (PyDict_SetItem(row.ptr(), key(ts_key, "ts"), iso.ptr()) < 0 ||
            PyDict_SetItem(row.ptr(), key(price_key, "price"), price.ptr()) < 0 ||
            PyDict_SetItem(row.ptr(), key(volume_key, "volume"), volume.ptr()) < 0)
          throw py::error_already_set();
        out_rows.append(row);
      }
      if (!out_rows.empty()) self.attr("_telemetry").attr("publish_intraday")(symbol, out_rows);
    }
    // 20. The latest time returned.
    py::object latest = utc_timestamp(times[rows.back()]);
    if (PyObject_SetItem(last_seen_map.ptr(), symbol.ptr(), latest.ptr()) < 0) throw py::error_already_set();
  }

  // 21. The frame, without the working columns.
  return build_frame(recs, typed, layout, times, rows, order, volumes);
}

const Member load_symbol_history_member(
    "_load_symbol_history", load_symbol_history,
    "The symbol's intraday frame of the market day from the data service's records: `ts` (UTC), `price`, `volume`\n"
    "and the records' other keys, cut at `up_to` and at the symbol's first trade of the day; rows not seen before\n"
    "go to the telemetry sink when `publish` is on. `fallback_to_recent` takes the latest day with records when the\n"
    "market day has none. A failing data service gives the stored frame of the market day, else an empty frame.");

}  // namespace

}  // namespace qorvex::trader_core::execution::cycle_engine
