// The bar builder's logic: open bars, closing, histories and the history
// frame. The Python type around it is in bar_builder_type.cpp.
#include <Python.h>
#include <datetime.h>
#include <structmember.h>

#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include <pybind11/numpy.h>

#include "qorvex/native/bar_builder.hpp"
#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/output.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/text.hpp"

namespace qorvex::native::bars {

namespace {

constexpr std::int64_t kMicrosPerMinute = 60 * kMicrosPerSecond;
constexpr std::int64_t kMicrosPerHour = 60 * kMicrosPerMinute;

// The module's logger, found once: a bar close asks for the level of every
// bar, and finding the logger costs more than the rest of the close.
const Logger& logger() {
  static const Logger* l = new Logger(Logger::found_once("qorvex.data.bar_builder"));
  return *l;
}

void ensure_datetime_api() {
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
  }
}

// Attribute names, interned once for the life of the process.
struct Names {
  PyObject *symbol, *price, *volume, *timestamp, *high, *low, *open_price, *bid, *ask;
  PyObject *open, *close, *trades, *ts, *minute, *second, *microsecond, *replace, *upper;
};
const Names& names() {
  static const Names* n = [] {
    auto intern = [](const char* s) {
      PyObject* o = PyUnicode_InternFromString(s);
      if (!o) throw py::error_already_set();
      return o;
    };
    return new Names{intern("symbol"), intern("price"),     intern("volume"),      intern("timestamp"),
                     intern("high"),   intern("low"),       intern("open_price"),  intern("bid"),
                     intern("ask"),    intern("open"),      intern("close"),       intern("trades"),
                     intern("ts"),     intern("minute"),    intern("second"),      intern("microsecond"),
                     intern("replace"), intern("upper")};
  }();
  return *n;
}

PyObject* g_tick_class = nullptr;
PyObject* g_bar_class = nullptr;

// Where the fields of a record live when its class has slots: the offsets
// of its member descriptors, in field order (TickData: symbol, price,
// volume, timestamp, high, low, open_price, bid, ask; AggregatedBar: symbol,
// timestamp, open, high, low, close, volume, trades).
struct Layout {
  bool slotted = false;
  Py_ssize_t offset[9] = {};
};
Layout g_tick_layout, g_bar_layout;

template <std::size_t N>
Layout read_layout(PyObject* cls, PyObject* const (&fields)[N]) {
  Layout layout;
  if (!PyType_Check(cls)) return layout;
  for (std::size_t i = 0; i < N; ++i) {
    PyObject* d = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(cls)->tp_dict, fields[i]);
    if (!d && PyErr_Occurred()) throw py::error_already_set();
    if (!d || !Py_IS_TYPE(d, &PyMemberDescr_Type)) return Layout{};
    PyMemberDef* m = reinterpret_cast<PyMemberDescrObject*>(d)->d_member;
    if (m->type != T_OBJECT_EX || (m->flags & READONLY)) return Layout{};
    layout.offset[i] = m->offset;
  }
  layout.slotted = true;
  return layout;
}

PyObject** slot_at(PyObject* obj, Py_ssize_t offset) {
  return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
}

// Fills a new instance of a slotted record (values stolen, in field order),
// or sets the attributes one by one.
template <std::size_t N>
void fill_record(PyObject* obj, const Layout& layout, PyObject* const (&names)[N], PyObject* (&values)[N]) {
  if (layout.slotted) {
    for (std::size_t i = 0; i < N; ++i) Py_XSETREF(*slot_at(obj, layout.offset[i]), values[i]);
    return;
  }
  for (std::size_t i = 0; i < N; ++i) {
    const int r = PyObject_SetAttr(obj, names[i], values[i]);
    Py_DECREF(values[i]);
    if (r < 0) {
      for (std::size_t j = i + 1; j < N; ++j) Py_DECREF(values[j]);
      throw py::error_already_set();
    }
  }
}

py::object attr(py::handle obj, PyObject* name) { return steal(PyObject_GetAttr(obj.ptr(), name)); }


py::object py_float(double v) { return steal(PyFloat_FromDouble(v)); }
py::object py_int(std::int64_t v) { return steal(PyLong_FromLongLong(v)); }
py::object py_opt(const std::optional<double>& v) {
  return v ? py_float(*v) : py::reinterpret_borrow<py::object>(Py_None);
}

// object.__new__(cls): the instance without its __init__.
py::object bare_instance(PyObject* cls) {
  static PyObject* empty = PyTuple_New(0);
  return steal(PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls), empty, nullptr));
}

py::handle registered(PyObject* cls, const char* what) {
  if (!cls) raise_runtime_error(std::string("qorvex.data.bar_builder is not loaded (no ") + what + ")");
  return cls;
}

// ---- times ------------------------------------------------------------------

// Wall fields packed in mixed radix, so that the numbers compare as the
// fields do (year first, microsecond last).
std::uint64_t pack_wall(int year, int month, int day, int hour, int minute, int second, int microsecond) {
  std::uint64_t k = static_cast<std::uint64_t>(year);
  k = k * 13 + static_cast<std::uint64_t>(month);
  k = k * 32 + static_cast<std::uint64_t>(day);
  k = k * 24 + static_cast<std::uint64_t>(hour);
  k = k * 60 + static_cast<std::uint64_t>(minute);
  k = k * 60 + static_cast<std::uint64_t>(second);
  return k * 1000000 + static_cast<std::uint64_t>(microsecond);
}

CivilTime unpack_wall(std::uint64_t k) {
  CivilTime t;
  t.microsecond = static_cast<int>(k % 1000000);
  k /= 1000000;
  t.second = static_cast<int>(k % 60);
  k /= 60;
  t.minute = static_cast<int>(k % 60);
  k /= 60;
  t.hour = static_cast<int>(k % 24);
  k /= 24;
  t.day = static_cast<int>(k % 32);
  k /= 32;
  t.month = static_cast<int>(k % 13);
  t.year = static_cast<int>(k / 13);
  return t;
}

std::uint64_t pack_wall(const CivilTime& t) {
  return pack_wall(t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond);
}

// A bar start (or an aligned tick time).
struct BarTime {
  py::object obj;          // the datetime; empty only for a naive or UTC time not yet made
  PyObject* tz = nullptr;  // the tzinfo's identity (Py_None when naive), held by obj, or None/UTC
  std::uint64_t wall = 0;  // packed wall fields (when has_wall)
  std::int64_t utc_us = 0;  // the instant (when has_utc: tz is UTC)
  int fold = 0;
  bool fast = false;  // an exact datetime described by tz, the wall fields and fold
  bool has_wall = false;
  bool has_utc = false;

  // Both forms of a fast time (once per bar).
  void complete() {
    if (!fast) return;
    if (!has_wall) {
      wall = pack_wall(us_to_civil(utc_us));
      has_wall = true;
    }
    if (!has_utc && tz == PyDateTime_TimeZone_UTC) {
      utc_us = civil_to_us(unpack_wall(wall));
      has_utc = true;
    }
  }

  py::handle object() {
    if (!obj) {
      complete();
      CivilTime t = unpack_wall(wall);
      ensure_datetime_api();
      obj = steal(PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(t.year, t.month, t.day, t.hour, t.minute, t.second,
                                                                 t.microsecond, tz, fold,
                                                                 PyDateTimeAPI->DateTimeType));
    }
    return obj;
  }
};

// The description of an exact datetime (fast), or just the object.
BarTime bar_time_of(py::object dt) {
  ensure_datetime_api();
  BarTime t;
  PyObject* o = dt.ptr();
  if (PyDateTime_CheckExact(o)) {
    t.fast = true;
    t.tz = PyDateTime_DATE_GET_TZINFO(o);
    t.fold = PyDateTime_DATE_GET_FOLD(o);
    t.wall = pack_wall(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o),
                       PyDateTime_DATE_GET_HOUR(o), PyDateTime_DATE_GET_MINUTE(o), PyDateTime_DATE_GET_SECOND(o),
                       PyDateTime_DATE_GET_MICROSECOND(o));
    t.has_wall = true;
  }
  t.obj = std::move(dt);
  return t;
}

// (minute // interval) * interval, as the host computes it, checked as the
// datetime constructor checks a minute.
int aligned_minute(int minute, std::int64_t interval) {
  if (interval == 0) raise_error(PyExc_ZeroDivisionError, "integer division or modulo by zero");
  __int128 m = static_cast<__int128>(floor_div(minute, interval)) * interval;
  if (m < 0 || m > 59) raise_value_error("minute must be in 0..59");
  return static_cast<int>(m);
}

// `a > b` as the host compares datetimes (wall fields when both have the
// same tzinfo; the host's comparison otherwise, with its TypeError for a
// naive against an aware time).
bool later(BarTime& a, BarTime& b) {
  if (a.fast && b.fast && a.tz == b.tz) {
    // b is an open bar's start: complete, both forms at hand.
    if (a.has_wall) return a.wall > b.wall;
    if (a.has_utc && b.has_utc) return a.utc_us > b.utc_us;
  }
  int r = PyObject_RichCompareBool(a.object().ptr(), b.object().ptr(), Py_GT);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

double price_of(py::handle v) {
  if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

std::int64_t volume_of(py::handle v) {
  py::object i = PyLong_CheckExact(v.ptr()) ? py::reinterpret_borrow<py::object>(v) : steal(PyNumber_Index(v.ptr()));
  long long r = PyLong_AsLongLong(i.ptr());
  if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
  return r;
}

// ---- records ------------------------------------------------------------------

py::object make_bar(py::handle symbol, py::handle ts, double open, double high, double low, double close,
                    std::int64_t volume, std::int64_t trades) {
  const Names& n = names();
  py::object bar = bare_instance(registered(g_bar_class, "AggregatedBar").ptr());
  PyObject* const fields[8] = {n.symbol, n.timestamp, n.open, n.high, n.low, n.close, n.volume, n.trades};
  PyObject* values[8] = {Py_NewRef(symbol.ptr()),          Py_NewRef(ts.ptr()),
                         py_float(open).release().ptr(),   py_float(high).release().ptr(),
                         py_float(low).release().ptr(),    py_float(close).release().ptr(),
                         py_int(volume).release().ptr(),   py_int(trades).release().ptr()};
  fill_record(bar.ptr(), Py_TYPE(bar.ptr()) == reinterpret_cast<PyTypeObject*>(g_bar_class) ? g_bar_layout : Layout{},
              fields, values);
  return bar;
}

// One bar of a history, with its values as read when it was stored.
struct StoredBar {
  py::object record;
  py::object ts;  // the timestamp (regular bars)
  double open = 0, high = 0, low = 0, close = 0;
  std::int64_t volume = 0;
  bool regular = false;  // ts an exact datetime, prices floats, volume an int64
};

// Reads a record handed in for seeding; a record whose fields are not all
// plain (or not readable now) is kept as it is and read when a frame is made.
StoredBar stored_from_record(py::handle record) {
  StoredBar s;
  s.record = py::reinterpret_borrow<py::object>(record);
  const Names& n = names();
  auto get = [&](PyObject* name) -> py::object {
    PyObject* v = PyObject_GetAttr(record.ptr(), name);
    if (!v) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
      PyErr_Clear();
      return {};
    }
    return py::reinterpret_steal<py::object>(v);
  };
  py::object ts = get(n.timestamp), o = get(n.open), h = get(n.high), l = get(n.low), c = get(n.close),
             v = get(n.volume);
  ensure_datetime_api();
  if (!ts || !o || !h || !l || !c || !v) return s;
  if (!PyDateTime_CheckExact(ts.ptr())) return s;
  for (const py::object* p : {&o, &h, &l, &c})
    if (!PyFloat_CheckExact(p->ptr())) return s;
  if (!PyLong_CheckExact(v.ptr())) return s;
  int overflow = 0;
  long long vol = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (overflow) return s;
  s.ts = std::move(ts);
  s.open = PyFloat_AS_DOUBLE(o.ptr());
  s.high = PyFloat_AS_DOUBLE(h.ptr());
  s.low = PyFloat_AS_DOUBLE(l.ptr());
  s.close = PyFloat_AS_DOUBLE(c.ptr());
  s.volume = vol;
  s.regular = true;
  return s;
}

struct OpenBar {
  BarTime ts;
  double open = 0, high = 0, low = 0, close = 0;
  std::int64_t volume = 0;
  std::int64_t trades = 0;
};

struct SymbolState {
  py::object key;  // the symbol as a str
  std::string name;
  std::optional<OpenBar> open;
  bool in_current = false;  // has a place in the order of open bars
  std::size_t capacity = 0;
  std::deque<StoredBar> history;
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

py::object frame_class() {
  static PyObject* cls = nullptr;
  if (!cls) cls = py::object(py::module_::import("pandas").attr("DataFrame")).release().ptr();
  return py::reinterpret_borrow<py::object>(cls);
}

const char* const kColumns[] = {"timestamp", "open", "high", "low", "close", "volume"};

py::object empty_frame() {
  py::list cols;
  for (const char* c : kColumns) cols.append(c);
  return frame_class()(py::arg("columns") = cols);
}

}  // namespace

// ---- records (public) -----------------------------------------------------------

void set_record_classes(py::handle tick_data, py::handle aggregated_bar) {
  Py_XSETREF(g_tick_class, Py_NewRef(tick_data.ptr()));
  Py_XSETREF(g_bar_class, Py_NewRef(aggregated_bar.ptr()));
  const Names& n = names();
  PyObject* tick_fields[9] = {n.symbol, n.price, n.volume, n.timestamp, n.high, n.low, n.open_price, n.bid, n.ask};
  g_tick_layout = read_layout(tick_data.ptr(), tick_fields);
  PyObject* bar_fields[8] = {n.symbol, n.timestamp, n.open, n.high, n.low, n.close, n.volume, n.trades};
  g_bar_layout = read_layout(aggregated_bar.ptr(), bar_fields);
}

py::handle tick_data_class() { return registered(g_tick_class, "TickData"); }
py::handle aggregated_bar_class() { return registered(g_bar_class, "AggregatedBar"); }

py::object make_tick_data(const TickValues& v) {
  const Names& n = names();
  py::object tick = bare_instance(tick_data_class().ptr());
  PyObject* const fields[9] = {n.symbol, n.price, n.volume, n.timestamp, n.high, n.low, n.open_price, n.bid, n.ask};
  PyObject* values[9] = {Py_NewRef(v.symbol.ptr()),        py_float(v.price).release().ptr(),
                         py_int(v.volume).release().ptr(),  Py_NewRef(v.timestamp.ptr()),
                         py_opt(v.high).release().ptr(),    py_opt(v.low).release().ptr(),
                         Py_NewRef(Py_None),                py_opt(v.bid).release().ptr(),
                         py_opt(v.ask).release().ptr()};
  fill_record(tick.ptr(), g_tick_layout, fields, values);
  return tick;
}

// ---- the builder ------------------------------------------------------------------

struct BarBuilder::Impl {
  std::int64_t interval = 15;
  std::int64_t max_history = 500;
  std::vector<std::unique_ptr<SymbolState>> states;  // in the order their histories were made
  std::unordered_map<std::string, SymbolState*, TextHash, std::equal_to<>> index;
  std::vector<SymbolState*> current;  // symbols with a place among the open bars, in order

  // The states of recently seen str objects, by address: a hit costs no
  // hashing. An entry holds its str, so the address cannot be reused.
  struct Recent {
    py::object key;
    SymbolState* state = nullptr;
  };
  static constexpr unsigned kRecentBits = 10;
  static constexpr std::size_t kRecent = std::size_t{1} << kRecentBits;
  std::unique_ptr<Recent[]> recent{new Recent[kRecent]};

  SymbolState* state_of(py::handle symbol, std::string_view name = {}) {
    const std::uint64_t h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(symbol.ptr())) *
                            0x9E3779B97F4A7C15ULL;
    Recent& r = recent[h >> (64 - kRecentBits)];
    if (r.key.ptr() == symbol.ptr()) return r.state;
    SymbolState* s = find_or_make(name.data() ? name : utf8_view(symbol), symbol);
    r.key = py::reinterpret_borrow<py::object>(symbol);
    r.state = s;
    return s;
  }

  SymbolState* find(std::string_view name) const {
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
  }

  SymbolState* find_py(py::handle symbol) const {
    if (!PyUnicode_Check(symbol.ptr())) return nullptr;
    Py_ssize_t len = 0;
    const char* p = PyUnicode_AsUTF8AndSize(symbol.ptr(), &len);
    if (!p) {
      PyErr_Clear();
      return nullptr;
    }
    return find({p, static_cast<std::size_t>(len)});
  }

  // The symbol's state, its history made now with the current capacity.
  SymbolState* find_or_make(std::string_view name, py::handle key) {
    if (SymbolState* s = find(name)) return s;
    auto s = std::make_unique<SymbolState>();
    s->key = py::reinterpret_borrow<py::object>(key);
    s->name = std::string(name);
    s->capacity = static_cast<std::size_t>(max_history);
    SymbolState* raw = s.get();
    states.push_back(std::move(s));
    index.emplace(raw->name, raw);
    return raw;
  }

  static void store(SymbolState& s, StoredBar bar) {
    if (s.capacity == 0) return;
    if (s.history.size() == s.capacity) s.history.pop_front();
    s.history.push_back(std::move(bar));
  }

  void reset(SymbolState& s, BarTime ts, double price, std::int64_t volume) {
    // The start is made now while the tick holds its tzinfo; a naive or UTC
    // start can wait until a record needs it (None and UTC live for ever).
    if (ts.tz != Py_None && ts.tz != PyDateTime_TimeZone_UTC) ts.object();
    ts.complete();
    s.open.emplace(OpenBar{std::move(ts), price, price, price, price, volume, 1});
    if (!s.in_current) {
      s.in_current = true;
      current.push_back(&s);
    }
  }

  // Adds a tick to the open bar. A volume sum beyond the 64-bit range is
  // refused with OverflowError before anything changes.
  static void merge(const SymbolState& s, OpenBar& bar, double price, std::int64_t volume) {
    std::int64_t total = 0;
    if (__builtin_add_overflow(bar.volume, volume, &total)) {
      raise_error(PyExc_OverflowError, "bar volume of " + s.name + " out of range: " + int_repr(bar.volume) +
                                           " + " + int_repr(volume) + " does not fit in 64 bits");
    }
    if (price > bar.high) bar.high = price;
    if (price < bar.low) bar.low = price;
    bar.close = price;
    bar.volume = total;
    bar.trades += 1;
  }

  // The open bar as a closed record, stored in the history; the open bar stays.
  py::object close(SymbolState& s) {
    OpenBar& b = *s.open;
    py::handle ts = b.ts.object();
    py::object record = make_bar(s.key, ts, b.open, b.high, b.low, b.close, b.volume, b.trades);
    StoredBar stored;
    stored.record = record;
    stored.ts = py::reinterpret_borrow<py::object>(ts);
    stored.open = b.open;
    stored.high = b.high;
    stored.low = b.low;
    stored.close = b.close;
    stored.volume = b.volume;
    stored.regular = b.ts.fast;
    store(s, std::move(stored));
    if (logger().enabled(LogLevel::debug)) {
      std::string line = "Bar closed: ";
      line += s.name;
      line += " @ ";
      line += py::str(ts).cast<std::string>();
      line += " | O:" + format_float(b.open, ".2f");
      line += " H:" + format_float(b.high, ".2f");
      line += " L:" + format_float(b.low, ".2f");
      line += " C:" + format_float(b.close, ".2f");
      line += " V:" + int_repr(b.volume);
      logger().debug(line);
    }
    return record;
  }

  // A tick whose aligned time is `ts`: closes, merges or opens.
  py::object take(SymbolState& s, BarTime ts, double price, std::int64_t volume) {
    if (s.open) {
      if (later(ts, s.open->ts)) {
        py::object closed = close(s);
        reset(s, std::move(ts), price, volume);
        return closed;
      }
      merge(s, *s.open, price, volume);
      return {};
    }
    reset(s, std::move(ts), price, volume);
    return {};
  }

  BarTime align(py::handle ts) const {
    ensure_datetime_api();
    PyObject* o = ts.ptr();
    if (PyDateTime_CheckExact(o)) {
      BarTime t;
      t.fast = true;
      t.tz = PyDateTime_DATE_GET_TZINFO(o);
      t.fold = PyDateTime_DATE_GET_FOLD(o);
      const int minute = aligned_minute(PyDateTime_DATE_GET_MINUTE(o), interval);
      t.wall = pack_wall(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o),
                         PyDateTime_DATE_GET_HOUR(o), minute, 0, 0);
      t.has_wall = true;
      return t;
    }
    // Anything else is aligned by its own arithmetic, as the host would.
    const Names& n = names();
    py::object minute = attr(ts, n.minute);
    py::object iv = py_int(interval);
    py::object m = steal(PyNumber_Multiply(steal(PyNumber_FloorDivide(minute.ptr(), iv.ptr())).ptr(), iv.ptr()));
    py::dict kw;
    kw[n.minute] = m;
    kw[n.second] = 0;
    kw[n.microsecond] = 0;
    py::object replace = attr(ts, n.replace);
    return bar_time_of(steal(PyObject_Call(replace.ptr(), py::tuple().ptr(), kw.ptr())));
  }
};

BarBuilder::BarBuilder(std::int64_t interval_minutes, std::int64_t max_history) : impl_(std::make_unique<Impl>()) {
  impl_->interval = interval_minutes;
  set_max_history(max_history);
}

BarBuilder::~BarBuilder() = default;

std::int64_t BarBuilder::interval_minutes() const noexcept { return impl_->interval; }
void BarBuilder::set_interval_minutes(std::int64_t minutes) noexcept { impl_->interval = minutes; }
std::int64_t BarBuilder::max_history() const noexcept { return impl_->max_history; }
void BarBuilder::set_max_history(std::int64_t bars) {
  if (bars < 0) raise_value_error("max_history must be 0 or more, got " + int_repr(bars));
  impl_->max_history = bars;
}

py::object BarBuilder::add_tick(py::handle tick) {
  const Names& n = names();
  // A slotted TickData is read in place; anything else through getattr.
  auto field = [&](int i, PyObject* name) -> py::object {
    PyObject* t = tick.ptr();
    if (g_tick_layout.slotted && Py_TYPE(t) == reinterpret_cast<PyTypeObject*>(g_tick_class)) {
      if (PyObject* v = *slot_at(t, g_tick_layout.offset[i])) return py::reinterpret_borrow<py::object>(v);
    }
    return attr(tick, name);
  };
  py::object symbol = field(0, n.symbol);
  if (!PyUnicode_Check(symbol.ptr())) {
    raise_type_error(std::string("tick symbol must be a str, not ") + Py_TYPE(symbol.ptr())->tp_name);
  }
  py::object ts = field(3, n.timestamp);
  BarTime aligned = impl_->align(ts);
  const double price = price_of(field(1, n.price));
  const std::int64_t volume = volume_of(field(2, n.volume));
  SymbolState* s = impl_->state_of(symbol);
  return impl_->take(*s, std::move(aligned), price, volume);
}

py::object BarBuilder::add_utc_tick(const UtcTick& tick) {
  ensure_datetime_api();
  const std::int64_t into_hour = floor_mod(tick.epoch_us, kMicrosPerHour);
  const int minute = aligned_minute(static_cast<int>(into_hour / kMicrosPerMinute), impl_->interval);
  BarTime ts;
  ts.fast = true;
  ts.tz = PyDateTime_TimeZone_UTC;
  ts.utc_us = tick.epoch_us - into_hour + minute * kMicrosPerMinute;
  ts.has_utc = true;
  SymbolState* s = impl_->state_of(tick.symbol_obj, tick.symbol);
  return impl_->take(*s, std::move(ts), tick.price, tick.volume);
}

py::object BarBuilder::align_to_interval(py::handle ts) const {
  BarTime t = impl_->align(ts);
  return py::reinterpret_borrow<py::object>(t.object());
}

py::object BarBuilder::history_frame(py::handle symbol, py::handle bars) const {
  const SymbolState* s = impl_->find_py(symbol);
  if (!s || s->history.empty()) return empty_frame();
  const std::size_t stored = s->history.size();
  std::size_t start = 0;
  if (!bars.is_none() && is_truthy(bars)) {
    // history[-bars:]
    PyObject* index = PyNumber_Index(bars.ptr());
    if (!index) {
      if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        raise_type_error("slice indices must be integers or None or have an __index__ method");
      }
      throw py::error_already_set();
    }
    Py_ssize_t k = PyNumber_AsSsize_t(index, nullptr);  // clamped
    Py_DECREF(index);
    if (k > 0) {
      start = static_cast<std::size_t>(k) >= stored ? 0 : stored - static_cast<std::size_t>(k);
    } else if (k < 0) {
      const std::size_t skip = k == PY_SSIZE_T_MIN ? stored : static_cast<std::size_t>(-k);
      start = skip >= stored ? stored : skip;
    }
  }
  const std::size_t rows = stored - start;
  if (rows == 0) return empty_frame();

  bool regular = true;
  for (std::size_t i = start; i < stored && regular; ++i) regular = s->history[i].regular;

  // The timestamps as objects (pandas infers their type as from rows); the
  // numbers as arrays when every bar's values are plain, else as objects.
  py::list ts(rows);
  py::object open, high, low, close, volume;
  if (regular) {
    py::array_t<double> o(static_cast<py::ssize_t>(rows)), h(static_cast<py::ssize_t>(rows)),
        l(static_cast<py::ssize_t>(rows)), c(static_cast<py::ssize_t>(rows));
    py::array_t<std::int64_t> v(static_cast<py::ssize_t>(rows));
    double *po = o.mutable_data(), *ph = h.mutable_data(), *pl = l.mutable_data(), *pc = c.mutable_data();
    std::int64_t* pv = v.mutable_data();
    for (std::size_t r = 0; r < rows; ++r) {
      const StoredBar& b = s->history[start + r];
      ts[r] = b.ts;
      po[r] = b.open;
      ph[r] = b.high;
      pl[r] = b.low;
      pc[r] = b.close;
      pv[r] = b.volume;
    }
    open = std::move(o), high = std::move(h), low = std::move(l), close = std::move(c), volume = std::move(v);
  } else {
    const Names& n = names();
    py::list o(rows), h(rows), l(rows), c(rows), v(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      const StoredBar& b = s->history[start + r];
      if (b.regular) {
        ts[r] = b.ts;
        o[r] = py_float(b.open);
        h[r] = py_float(b.high);
        l[r] = py_float(b.low);
        c[r] = py_float(b.close);
        v[r] = py_int(b.volume);
      } else {
        ts[r] = attr(b.record, n.timestamp);
        o[r] = attr(b.record, n.open);
        h[r] = attr(b.record, n.high);
        l[r] = attr(b.record, n.low);
        c[r] = attr(b.record, n.close);
        v[r] = attr(b.record, n.volume);
      }
    }
    open = std::move(o), high = std::move(h), low = std::move(l), close = std::move(c), volume = std::move(v);
  }
  py::dict data;
  data["timestamp"] = ts;
  data["open"] = open;
  data["high"] = high;
  data["low"] = low;
  data["close"] = close;
  data["volume"] = volume;
  return frame_class()(data);
}

void BarBuilder::seed_history(py::handle symbol, py::handle bars) {
  py::object key = steal(PyObject_CallMethodNoArgs(symbol.ptr(), names().upper));
  if (!PyUnicode_Check(key.ptr())) raise_type_error("symbol.upper() must give a str");
  if (!is_truthy(bars)) return;
  py::list given = py::reinterpret_steal<py::list>(PySequence_List(bars.ptr()));
  if (!given) throw py::error_already_set();
  std::vector<StoredBar> read;
  read.reserve(given.size());
  for (py::handle b : given) read.push_back(stored_from_record(b));
  SymbolState* s = impl_->find_or_make(utf8_view(key), key);
  for (StoredBar& b : read) Impl::store(*s, std::move(b));
  logger().info([&] {
    return "Seeded " + std::to_string(given.size()) + " historical bars for " + std::string(utf8_view(key));
  });
}

py::object BarBuilder::current_bar(py::handle symbol) const {
  SymbolState* s = impl_->find_py(symbol);
  if (!s || !s->open) return py::none();
  OpenBar& b = *s->open;
  py::dict d;
  d["ts"] = b.ts.object();
  d["open"] = b.open;
  d["high"] = b.high;
  d["low"] = b.low;
  d["close"] = b.close;
  d["volume"] = b.volume;
  d["trades"] = b.trades;
  return d;
}

py::list BarBuilder::force_close_all_bars() {
  py::list closed;
  for (SymbolState* s : impl_->current)
    if (s->open) closed.append(impl_->close(*s));
  for (SymbolState* s : impl_->current) {
    s->open.reset();
    s->in_current = false;
  }
  impl_->current.clear();
  return closed;
}

py::dict BarBuilder::current_bars() const {
  py::dict d;
  for (SymbolState* s : impl_->current)
    if (s->open) d[s->key] = current_bar(s->key);
  return d;
}

py::dict BarBuilder::bar_history() const {
  py::object deque = py::module_::import("collections").attr("deque");
  py::dict d;
  for (const auto& s : impl_->states) {
    py::list records;
    for (const StoredBar& b : s->history) records.append(b.record);
    d[s->key] = deque(records, py::arg("maxlen") = s->capacity);
  }
  return d;
}

int BarBuilder::traverse(visitproc visit, void* arg) const {
  for (const auto& s : impl_->states) {
    Py_VISIT(s->key.ptr());
    if (s->open) Py_VISIT(s->open->ts.obj.ptr());
    for (const StoredBar& b : s->history) {
      Py_VISIT(b.record.ptr());
      Py_VISIT(b.ts.ptr());
    }
  }
  return 0;
}

void BarBuilder::clear() noexcept {
  // Moved out first: releasing a record may run code that looks at us.
  std::vector<std::unique_ptr<SymbolState>> gone;
  gone.swap(impl_->states);
  for (std::size_t i = 0; i < Impl::kRecent; ++i) {
    impl_->recent[i].key = py::object();
    impl_->recent[i].state = nullptr;
  }
  impl_->index.clear();
  impl_->current.clear();
}

}  // namespace qorvex::native::bars
