// The minute store of InbarReplayEngine: its fields, `load` from the history
// source, the availability test of a window and the window's rows.
#include <Python.h>
#include <datetime.h>

#include <algorithm>
#include <numeric>
#include <string>

#include "qorvex/native/dates.hpp"
#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/imports.hpp"
#include "qorvex/native/iso_instants.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/time_column.hpp"
#include "qorvex/native/unpack.hpp"
#include "replay.hpp"

namespace qorvex::trader_core::backtesting {

namespace qn = qorvex::native;
namespace frames = qorvex::native::frames;

namespace {

constexpr const char* kModule = "qorvex.trader_core.backtesting.inbar";
constexpr const char* kSourceModule = "qorvex.trader_core.data.sources";
// Doubles as a type tag: a capsule is read as MinuteColumns only if it carries this name, so the
// creator, the destructor and own_columns must share the constant.
constexpr const char* kArraysName = "qorvex.inbar.MinuteColumns";
constexpr const char* kUnavailable =
    "qorvex.trader_core.data.sources is unavailable; cannot load 1-minute inbar reference data. "
    "Install python3-psycopg2 or set inbar_fill_resolution=False.";

// The host objects the store uses, looked up once and kept for the process.
struct Host {
  // Each pointer is a strong reference that is never given back, so the struct can be copied
  // freely and needs no destructor.
  PyObject* timestamp;  // pandas.Timestamp
  // NaT is a singleton, so the store recognises it by identity rather than by comparison.
  PyObject* nat;        // pandas.NaT
  PyObject* range_index;
  PyObject* datetime64;  // numpy.datetime64
  PyObject* searchsorted;
  // Timestamp._from_value_and_reso(ns, unit, tz), pandas' own constructor
  // from a value (a quarter of the cost of Timestamp(ns)); nullptr without it.
  PyObject* from_value;
  // Passed as the second argument of from_value; null when the constructor was not found.
  PyObject* ns_unit;
};

const Host& host() {
  // A static local is built on the first call. If an import throws, it stays unset and the next
  // call tries again.
  static const Host h = [] {
    py::module_ pd = py::module_::import("pandas");
    py::module_ np = py::module_::import("numpy");
    // The PyDateTime_ macros read this per-file pointer without checking it, so functions that use
    // them call host() first.
    if (!PyDateTimeAPI) {
      PyDateTime_IMPORT;
      if (!PyDateTimeAPI) throw py::error_already_set();
    }
    // Gives up ownership on purpose: a static py::object would drop its reference at process exit,
    // when the interpreter may already be gone.
    auto keep = [](py::object o) { return o.release().ptr(); };
    py::object ts = pd.attr("Timestamp");
    // A private pandas method, so it may be absent or behave differently; it is probed before use.
    std::optional<py::object> from_value = qn::find_attr(ts, "_from_value_and_reso");
    PyObject* unit = nullptr;
    if (from_value) {
      // NumPy's code of the nanosecond unit, checked against the plain constructor.
      constexpr int64_t kProbe = 1767605400123456789;
      unit = keep(py::int_(10));
      py::object made = (*from_value)(kProbe, py::handle(unit), py::none());
      // The probe ends in 456789 nanoseconds, so a wrong unit cannot pass as equal. A different
      // value or result type drops the shortcut, and timestamp_of then calls Timestamp(ns).
      if (!made.equal(ts(kProbe)) || !made.get_type().is(ts)) from_value.reset();
    }
    return Host{keep(ts), keep(pd.attr("NaT")), keep(pd.attr("RangeIndex")), keep(np.attr("datetime64")),
                keep(np.attr("searchsorted")), from_value ? keep(*from_value) : nullptr, unit};
  }();
  return h;
}

// The names the store reads, interned once.
struct Names {
  PyObject* value = interned("value");
  PyObject* available = interned("_available_for_window");
  PyObject* get_subbars = interned("get_subbars");
  PyObject* cache = interned("_cache");
  PyObject* ts_arr = interned("_ts_arr");
  PyObject* gap_ranges = interned("_gap_ranges");
  PyObject* coverage_start = interned("_coverage_start");
  PyObject* globally_available = interned("globally_available");
  PyObject* warned = interned("_warned");
};

// Built on the first call rather than at library load, since making Python strings needs a running
// interpreter.
const Names& names() {
  static const Names n;
  return n;
}

// The class's own methods, while nothing replaces them.
PyObject* g_own_available = nullptr;
// Both pointers stay null until remember_engine_class runs; until then own_method answers false
// and calls go through ordinary attribute lookup.
PyObject* g_own_get_subbars = nullptr;

// The module's init binds this name to the logger module; notice is its user here.
qn::PatchPoint g_log_line(kModule, "log_line");

// True when `self.<name>` is the class's own method `ours`: neither the
// class (a subclass) nor the instance replaces it.
bool own_method(py::handle self, PyObject* name, PyObject* ours) {
  // _PyType_Lookup walks the class and its bases and returns a borrowed reference, so comparing
  // pointers is enough to spot an override in a subclass.
  if (!ours || _PyType_Lookup(Py_TYPE(self.ptr()), name) != ours) return false;
  PyObject** dict = _PyObject_GetDictPtr(self.ptr());
  // Without an instance dictionary nothing can shadow the class's method.
  if (!dict || !*dict) return true;
  // A null result means either "absent" or "failed"; only PyErr_Occurred tells them apart.
  PyObject* found = PyDict_GetItemWithError(*dict, name);
  if (!found && PyErr_Occurred()) throw py::error_already_set();
  return found == nullptr;
}

// Goes through normal attribute lookup at each call, so a dictionary, set or flag that Python code
// has put in place of the original is the one used.
py::object field(py::handle self, PyObject* name) { return qn::steal(PyObject_GetAttr(self.ptr(), name)); }

// mapping[key] when the key is there; nothing otherwise.
std::optional<py::object> lookup(py::handle mapping, py::handle key) {
  // Only an exact dict takes the direct path; a subclass may define its own lookup, which the
  // general protocol below respects.
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    // The dict lends its value; taking a reference keeps it alive if the entry is replaced later.
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return std::nullopt;
  }
  // Testing membership first avoids a KeyError for a missing key, and keeps a defaultdict from
  // inserting an entry just because it was asked.
  const int has = PySequence_Contains(mapping.ptr(), key.ptr());
  if (has < 0) throw py::error_already_set();
  if (!has) return std::nullopt;
  return qn::steal(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

bool contains(py::handle container, py::handle key) {
  const int has = PySequence_Contains(container.ptr(), key.ptr());
  if (has < 0) throw py::error_already_set();
  return has == 1;
}

// --- time values -------------------------------------------------------------------

int64_t int64_of(PyObject* value) {
  const long long v = PyLong_AsLongLong(value);
  // -1 is also a valid result (one nanosecond before 1970), so it counts as a failure only when an
  // exception is set.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// Nanoseconds of `_to_naive_utc(bound)`: a Timestamp's own instant, a naive
// datetime's fields, and the host's conversion for every other value.
int64_t naive_utc_ns(py::handle bound) {
  const Host& h = host();
  PyObject* v = bound.ptr();
  // Must precede the datetime test, since Timestamp derives from datetime. Its `value` already
  // counts UTC nanoseconds, even for a zoned Timestamp, and keeps digits below a microsecond that
  // the datetime fields would lose.
  if (PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(h.timestamp))) {
    return int64_of(qn::steal(PyObject_GetAttr(v, names().value)).ptr());
  }
  // Subclasses and zoned datetimes skip this path, as their fields alone need not give the UTC
  // instant.
  if (PyDateTime_CheckExact(v) && !reinterpret_cast<PyDateTime_DateTime*>(v)->hastzinfo) {
    // For example, a naive 2024-01-02 09:30 becomes 1704187800000000 microseconds, then
    // 1704187800000000000 nanoseconds. The year test below keeps the multiplication by 1000 within
    // int64; the partly covered years 1677 and 2262 also go to the host.
    qn::CivilTime t{PyDateTime_GET_YEAR(v),        PyDateTime_GET_MONTH(v),       PyDateTime_GET_DAY(v),
                    PyDateTime_DATE_GET_HOUR(v),   PyDateTime_DATE_GET_MINUTE(v), PyDateTime_DATE_GET_SECOND(v),
                    PyDateTime_DATE_GET_MICROSECOND(v)};
    // pandas' range: anything beyond it goes to the host, which refuses it.
    if (t.year > 1677 && t.year < 2262) return qn::civil_to_us(t) * 1000;
  }
  py::object ts = to_naive_utc(bound);
  // NaT becomes the kNaT marker, which the day, position and text helpers handle as a separate
  // case.
  if (ts.ptr() == h.nat) return frames::kNaT;
  return int64_of(qn::steal(PyObject_GetAttr(ts.ptr(), names().value)).ptr());
}

// "YYYY-MM-DD" of a naive-UTC instant, "NaT" for none.
std::string date_text_of(int64_t ns) {
  if (ns == frames::kNaT) return "NaT";
  qn::CivilDate d;
  qn::civil_from_days(frames::day_of(ns), d.year, d.month, d.day);
  return qn::date_isoformat(d);
}

// `date op other`, with a date of day number `day` (NaT for none): plain
// dates compare as day numbers, everything else as the host compares it.
bool date_compare(int64_t day, qn::HostOrder op, py::handle other) {
  host();  // the datetime C API
  // The exact check matters: a datetime is also a date, but ordering it against a plain date is
  // the host's decision, including any error it raises.
  if (day != frames::kNoDay && PyDate_CheckExact(other.ptr())) {
    PyObject* o = other.ptr();
    const int64_t d = qn::days_from_civil(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o));
    switch (op) {
      case qn::HostOrder::lt: return day < d;
      case qn::HostOrder::le: return day <= d;
      case qn::HostOrder::gt: return day > d;
      case qn::HostOrder::ge: return day >= d;
    }
  }
  // Reached for a missing day or an `other` that is not a plain date; date_or_nat rebuilds the
  // left operand for Python.
  return qn::host_compare(date_or_nat(day), op, other);
}

// The calendar date of `value` in its own zone as "YYYY-MM-DD": a date or
// date-time by its fields, anything else through pandas.Timestamp.
std::string calendar_date_text(py::handle value) {
  const Host& h = host();
  py::object v = py::reinterpret_borrow<py::object>(value);
  // NaT passes PyDate_Check because its type derives from datetime, yet it has no usable calendar
  // fields, hence the identity test.
  if (!PyDate_Check(v.ptr()) || v.ptr() == h.nat) {
    v = qn::steal(PyObject_CallOneArg(h.timestamp, value.ptr()));
    if (v.ptr() == h.nat) return py::str(v.attr("strftime")("%Y-%m-%d"));  // the host's refusal
  }
  PyObject* o = v.ptr();
  // No zone conversion takes place: 2024-01-02 23:30 at UTC-5 gives "2024-01-02", although it is
  // already 3 January in UTC.
  return qn::date_isoformat({PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o)});
}

// --- the arrays beside a table --------------------------------------------------------

// A float64 view of column `name` when it is one column of a kind in `kinds`.
std::optional<frames::Column> value_column(py::handle table, const char* name, std::string_view kinds,
                                           bool float64_only) {
  // An unsuitable column yields nullopt instead of an error, so a table with unusual columns still
  // loads and its rows can still be served as a frame.
  if (!frames::has_column(table, name)) return std::nullopt;
  py::object values;
  try {
    values = frames::column_array(table, name);
  } catch (const py::value_error&) {  // a label held by several columns
    return std::nullopt;
  }
  // Columns backed by pandas extension types may not give a NumPy array, and are declined here.
  if (!py::isinstance<py::array>(values)) return std::nullopt;
  py::dtype dtype = py::reinterpret_borrow<py::array>(values).dtype();
  if (kinds.find(dtype.kind()) == std::string_view::npos) return std::nullopt;
  // Compares with NumPy's one built-in float64 dtype object, so float32 or byte-swapped prices are
  // declined.
  if (float64_only && !dtype.is(py::dtype::of<double>())) return std::nullopt;
  return frames::float64_column(table, name);
}

// All or nothing: the five columns are collected in locals and moved in only when each one
// qualifies, so `walkable` never stands beside a partial set. Prices must be float64 already;
// volume may be any float or integer width.
void read_value_columns(MinuteColumns& c) {
  auto open = value_column(c.table, "open", "f", true);
  auto high = value_column(c.table, "high", "f", true);
  auto low = value_column(c.table, "low", "f", true);
  auto close = value_column(c.table, "close", "f", true);
  auto volume = value_column(c.table, "volume", "fiu", false);
  if (!(open && high && low && close && volume)) return;
  c.open = std::move(*open);
  c.high = std::move(*high);
  c.low = std::move(*low);
  c.close = std::move(*close);
  c.volume = std::move(*volume);
  c.walkable = true;
}

// Runs when the last reference to the capsule goes, normally with the array built on it, and frees
// the vector, the value columns and the table reference together.
void free_columns(PyObject* capsule) {
  delete static_cast<MinuteColumns*>(PyCapsule_GetPointer(capsule, kArraysName));
}

// A read-only datetime64[ns] array over the columns' `ts`, owning them.
py::array ts_array_of(std::unique_ptr<MinuteColumns> columns) {
  // The raw pointer is kept because release() empties the unique_ptr while the array still needs
  // the vector's address.
  MinuteColumns* c = columns.get();
  py::object owner = qn::steal(PyCapsule_New(c, kArraysName, free_columns));
  // Ownership is given up only after the capsule exists; from here the capsule alone deletes the
  // columns.
  columns.release();
  // Passing `owner` as the base makes this a view without a copy, and keeps the vector alive as
  // long as the array.
  py::array arr(py::dtype("M8[ns]"), {static_cast<py::ssize_t>(c->ts.size())},
                {static_cast<py::ssize_t>(sizeof(int64_t))}, c->ts.data(), owner);
  // The array shares memory with the vector that position_of searches, so a write from Python
  // could break its sorted order.
  arr.attr("setflags")(py::arg("write") = false);
  return arr;
}

// The store's arrays of `ts_arr` when it is the store's own entry for `table`.
const MinuteColumns* own_columns(py::handle ts_arr, py::handle table) {
  if (!py::isinstance<py::array>(ts_arr)) return nullptr;
  auto* proxy = py::detail::array_proxy(ts_arr.ptr());
  // An array assigned by Python code, or a slice of the store's array, has a different base and is
  // turned down.
  if (!proxy->base || !PyCapsule_IsValid(proxy->base, kArraysName)) return nullptr;
  auto* c = static_cast<const MinuteColumns*>(PyCapsule_GetPointer(proxy->base, kArraysName));
  // The table must be the same object, since a replaced frame need not match these rows. The
  // address, length and stride tests confirm that the array still covers the whole vector in
  // order. The pointer returned is borrowed and lives only as long as the capsule.
  if (c->table.ptr() != table.ptr() || proxy->data != reinterpret_cast<const char*>(c->ts.data()) ||
      proxy->nd != 1 || proxy->dimensions[0] != static_cast<py::ssize_t>(c->ts.size()) ||
      proxy->strides[0] != static_cast<py::ssize_t>(sizeof(int64_t))) {
    return nullptr;
  }
  return c;
}

// A source table made ready: its copy with `ts` (the `datetime` column as
// naive UTC), sorted by `ts` (stable, NaT last) and numbered from 0, and the
// arrays beside it.
std::pair<py::object, py::array> prepare_table(py::handle source) {
  const Host& h = host();
  // This vector decides the row order; for times 3, NaT, 1 the steps below give row order 2, 0, 1,
  // times 1, 3, NaT and `timed` 2.
  std::vector<int64_t> ts = frames::utc_ns_column(source.attr("__getitem__")("datetime"));
  const size_t n = ts.size();
  auto later = [](int64_t a, int64_t b) {  // a after b, NaT after every time
    // NaT needs its own case because its integer is the smallest int64 and would otherwise sort
    // first. Two NaTs count as equal, as a strict ordering for the sort requires.
    if (a == frames::kNaT) return b != frames::kNaT;
    return b != frames::kNaT && a > b;
  };
  bool sorted = true;
  // Stops at the first descent. Equal neighbours count as sorted, and a table of zero or one row
  // never enters the loop.
  for (size_t i = 1; i < n && sorted; ++i) sorted = !later(ts[i - 1], ts[i]);

  auto columns = std::make_unique<MinuteColumns>();
  py::object table;
  if (sorted) {
    frames::ColumnBlock block = frames::int64_block({"ts"}, n);
    std::copy(ts.begin(), ts.end(), block.int_row(0));
    // Reinterprets the same eight-byte integers as datetime64[ns]; no value is converted.
    block.values = block.values.attr("view")("M8[ns]");
    table = frames::copy_with_columns(source, {std::move(block)});
    // Moved only now, after the block has taken its own copy of the times.
    columns->ts = std::move(ts);
  } else {
    std::vector<int64_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // The arguments are swapped: row a precedes row b when b is later. Stability keeps rows with
    // equal times in source order.
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return later(ts[b], ts[a]); });
    py::array_t<int64_t> positions(static_cast<py::ssize_t>(n));
    std::copy(order.begin(), order.end(), positions.mutable_data());
    columns->ts.resize(n);
    for (size_t i = 0; i < n; ++i) columns->ts[i] = ts[order[i]];
    // The frame gets its own buffer, so editing its `ts` column cannot disturb the times used for
    // searching.
    py::array_t<int64_t> values(static_cast<py::ssize_t>(n));
    std::copy(columns->ts.begin(), columns->ts.end(), values.mutable_data());
    // take returns a new frame, so adding `ts` on the next line leaves the source table without
    // it.
    table = source.attr("take")(positions);
    table.attr("__setitem__")("ts", values.attr("view")("M8[ns]"));
  }
  // take carries the old labels along in their new order; a fresh range makes each label equal its
  // row position again.
  table.attr("index") = qn::steal(PyObject_CallOneArg(h.range_index, py::int_(n).ptr()));
  const auto first_nat = std::find(columns->ts.begin(), columns->ts.end(), frames::kNaT);
  // NaT rows sit at the end, so the first one marks the count of timed rows; without any, the
  // count is the full length.
  columns->timed = static_cast<size_t>(first_nat - columns->ts.begin());
  columns->table = table;
  // Must follow the sorting and the table assignment, because it reads the columns from c.table
  // and their rows have to line up with `ts`.
  read_value_columns(*columns);
  return {table, ts_array_of(std::move(columns))};
}

// --- windows ------------------------------------------------------------------------

struct Bounds {
  int64_t start = 0, end = 0;  // naive-UTC nanoseconds
};

// The availability test; the bounds when the window may be replayed.
std::optional<Bounds> availability(py::handle self, py::handle symbol, py::handle window_start,
                                   py::handle window_end) {
  // False until a load has finished, so before that every window is refused without looking at its
  // bounds.
  if (!qn::is_truthy(field(self, names().globally_available))) return std::nullopt;
  // Symbols whose table was None or empty never enter the cache through load, and so are refused
  // here.
  if (!contains(field(self, names().cache), symbol)) return std::nullopt;
  Bounds b{naive_utc_ns(window_start), naive_utc_ns(window_end)};
  const int64_t start_day = frames::day_of(b.start);
  const int64_t end_day = frames::day_of(b.end);
  if (date_compare(start_day, qn::HostOrder::lt, field(self, names().coverage_start))) return std::nullopt;
  py::object ranges = field(self, names().gap_ranges);
  py::object it = qn::steal(PyObject_GetIter(ranges.ptr()));
  while (PyObject* item = PyIter_Next(it.ptr())) {
    py::object range = py::reinterpret_steal<py::object>(item);
    auto [gap_start, gap_end] = qn::unpack<2>(range);
    // Gap dates are inclusive at both ends and compared by whole day. With a gap of 10 to 12
    // March, a window from 10:00 to 11:00 on the 12th is refused (12 <= 12 and 12 >= 10), while
    // the same hours on the 13th pass this gap.
    if (date_compare(start_day, qn::HostOrder::le, gap_end) && date_compare(end_day, qn::HostOrder::ge, gap_start)) {
      return std::nullopt;
    }
  }
  // PyIter_Next returns null both at the end and on an error, so the error has to be checked after
  // the loop.
  if (PyErr_Occurred()) throw py::error_already_set();
  return b;
}

// The first position of the sorted times at or after `bound` (NaT: after all).
size_t position_of(const MinuteColumns& c, int64_t bound) {
  // A NaT start therefore gives an empty window, and a NaT end reaches through the last timed row.
  if (bound == frames::kNaT) return c.timed;
  // Using the lower bound for both ends makes the window half-open: with rows at 09:30, 09:31 and
  // 09:32, [09:30, 09:32) gives positions 0 and 2. The search stops at `timed` because the NaT
  // tail breaks integer order.
  return static_cast<size_t>(std::lower_bound(c.ts.begin(), c.ts.begin() + static_cast<ptrdiff_t>(c.timed), bound) -
                             c.ts.begin());
}

// numpy.searchsorted of an array the store did not make.
size_t host_position(py::handle ts_arr, int64_t bound) {
  const Host& h = host();
  py::object key = bound == frames::kNaT ? qn::steal(PyObject_CallOneArg(h.datetime64, py::str("NaT").ptr()))
                                         : py::reinterpret_borrow<py::object>(h.datetime64)(bound, "ns");
  // searchsorted defaults to the left side, which is the same "first at or after" rule as
  // position_of.
  py::object at = py::reinterpret_borrow<py::object>(h.searchsorted)(ts_arr, key);
  return static_cast<size_t>(int64_of(at.ptr()));
}

// The missing-rows notice, once per symbol and UTC date of the window start.
void notice(py::handle self, py::handle symbol, py::handle window_start, py::handle window_end, int64_t start_ns) {
  py::tuple key = py::make_tuple(symbol, date_text_of(start_ns));
  py::object warned = field(self, names().warned);
  if (contains(warned, key)) return;
  // Recorded before the message is written, so later windows of that symbol and day stay quiet
  // even if logging raises.
  warned.attr("add")(key);
  py::object text = qn::steal(PyUnicode_FromFormat(
      "[inbar] No 1-minute rows for %S in [%S, %S) despite being inside intraday coverage -- falling back to "
      "outer-bar OHLC for this window.",
      symbol.ptr(), window_start.ptr(), window_end.ptr()));
  g_log_line(text);
}

}  // namespace

py::object timestamp_of(int64_t ns) {
  const Host& h = host();
  // The local holds the integer alive while the argument array merely borrows it.
  py::int_ value(ns);
  if (h.from_value) {
    PyObject* args[] = {value.ptr(), h.ns_unit, Py_None};
    return qn::steal(PyObject_Vectorcall(h.from_value, args, 3, nullptr));
  }
  return qn::steal(PyObject_CallOneArg(h.timestamp, value.ptr()));
}

// The state is kept in ordinary Python attributes. The gap ranges are stored by reference, so
// changes the caller makes to that object later are seen by the availability test.
void init_engine(py::handle self, py::handle gap_ranges, py::handle coverage_start) {
  py::setattr(self, "_cache", py::dict());
  py::setattr(self, "_ts_arr", py::dict());
  py::setattr(self, "_gap_ranges", gap_ranges);
  py::setattr(self, "_coverage_start", coverage_start);
  py::setattr(self, "globally_available", py::bool_(false));
  py::setattr(self, "_warned", py::set());
}

void load(py::handle self, py::handle symbols, py::handle start, py::handle end) {
  // Fetched before the source module, so the error class is at hand if that import fails.
  py::object error_type = qn::import_from(py::module_::import("qorvex.utils.exceptions"), "DataProviderError");
  py::object source;
  try {
    source = qn::import_from(py::module_::import(kSourceModule), "get_historical_data");
  } catch (py::error_already_set& e) {
    // Only an ImportError becomes a DataProviderError; other failures inside the source module
    // pass through unchanged.
    if (!e.matches(PyExc_ImportError)) throw;
    qn::raise_from(e, error_type, kUnavailable);
  }
  py::object result = source(symbols, calendar_date_text(start), calendar_date_text(end), "1m");
  py::object pairs = result.attr("items")();
  py::object cache = field(self, names().cache);
  py::object ts_arr = field(self, names().ts_arr);
  py::object it = qn::steal(PyObject_GetIter(pairs.ptr()));
  while (PyObject* item = PyIter_Next(it.ptr())) {
    py::object pair = py::reinterpret_steal<py::object>(item);
    auto [symbol, table] = qn::unpack<2>(pair);
    // A skipped symbol gets no entry, but one stored by an earlier load remains, since the
    // dictionaries are not cleared.
    if (table.is_none() || qn::is_truthy(table.attr("empty"))) continue;
    auto [prepared, ts] = prepare_table(table);
    // The table and its times are stored as a pair; replacing just one of them sends find_window
    // to the slower NumPy search.
    cache[symbol] = prepared;
    ts_arr[symbol] = ts;
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  // Set last: if a table fails midway, the flag keeps its earlier value although the symbols
  // already handled stay stored. It becomes true even when no table had rows.
  py::setattr(self, "globally_available", py::bool_(true));
}

bool available_for_window(py::handle self, py::handle symbol, py::handle window_start, py::handle window_end) {
  return availability(self, symbol, window_start, window_end).has_value();
}

Window find_window(py::handle self, py::handle symbol, py::handle window_start, py::handle window_end) {
  PyObject* available_name = names().available;
  Window w;
  std::optional<Bounds> bounds;
  // With the method unreplaced, the C++ test runs directly and its bounds are reused, which saves
  // a Python call and a second conversion.
  if (own_method(self, available_name, g_own_available)) {
    bounds = availability(self, symbol, window_start, window_end);
    if (!bounds) return w;
  } else {
    // An override in a subclass or on the instance gets the final say; it returns only a truth
    // value, so the bounds are worked out further down.
    py::object ok = self.attr(available_name)(symbol, window_start, window_end);
    if (!qn::is_truthy(ok)) return w;
  }
  std::optional<py::object> ts_arr = lookup(field(self, names().ts_arr), symbol);
  std::optional<py::object> table = lookup(field(self, names().cache), symbol);
  // An override may approve a symbol that was never loaded; that ends as "not found" without a
  // notice.
  if (!ts_arr || !table) return w;
  const Py_ssize_t rows = PyObject_Length(table->ptr());
  if (rows < 0) throw py::error_already_set();
  if (rows == 0) return w;
  if (!bounds) bounds = Bounds{naive_utc_ns(window_start), naive_utc_ns(window_end)};

  // Null means the times or the table were replaced from outside, and the positions then come from
  // NumPy.
  const MinuteColumns* columns = own_columns(*ts_arr, *table);
  size_t left, right;
  if (columns) {
    left = position_of(*columns, bounds->start);
    right = position_of(*columns, bounds->end);
  } else {
    left = host_position(*ts_arr, bounds->start);
    right = host_position(*ts_arr, bounds->end);
  }
  // Also covers reversed bounds, where the right position can fall before the left one.
  if (right <= left) {
    notice(self, symbol, window_start, window_end, bounds->start);
    return w;
  }
  w.found = true;
  // The move hands over the same table object that own_columns compared, so `columns` still
  // describes it.
  w.table = std::move(*table);
  // A borrowed pointer, null after the NumPy search; its owner is the array held in `_ts_arr`.
  w.columns = columns;
  w.left = left;
  w.right = right;
  return w;
}

// Needs a window with `found` set. iloc counts positions and excludes the end: left 2 and right 5
// give rows 2, 3 and 4, which keep those labels in a table made by load.
py::object window_frame(const Window& w) {
  return w.table.attr("iloc")[py::slice(static_cast<py::ssize_t>(w.left), static_cast<py::ssize_t>(w.right), 1)];
}

py::object get_subbars(py::handle self, py::handle symbol, py::handle window_start, py::handle window_end) {
  Window w = find_window(self, symbol, window_start, window_end);
  // A refused window, a symbol without data and a window without rows all look the same to the
  // caller.
  if (!w.found) return py::none();
  return window_frame(w);
}

bool own_get_subbars(py::handle self) { return own_method(self, names().get_subbars, g_own_get_subbars); }

void remember_engine_class(py::handle cls) {
  // Reads the class dictionary instead of using getattr, to obtain the very objects that
  // _PyType_Lookup returns; attribute access could hand back a different wrapper.
  py::object members = cls.attr("__dict__");
  // The reference is kept for good, so the address cannot be reused by another object and match by
  // accident.
  g_own_available = py::object(members["_available_for_window"]).release().ptr();
  g_own_get_subbars = py::object(members["get_subbars"]).release().ptr();
}

}  // namespace qorvex::trader_core::backtesting
