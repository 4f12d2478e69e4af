// The tick intake of TickStreamSource: stream messages into ticks, latest
// prices, bid-side marks, bars and callbacks.
//
// The rules are written once, over either a value of a parsed frame
// (mk::JsonValue, the stream's own path: no Python object per tick) or a
// decoded Python object (PyValue: messages handed in by Python), with the
// conversions of the host (float(), int(), truthiness) on both.
#include <Python.h>
#include <datetime.h>

#include <unordered_map>

#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/spread.hpp"
#include "qorvex/native/text.hpp"
#include "source.hpp"

namespace qorvex::data::tick_stream_source {

namespace {

// PyDateTimeAPI is a static pointer that each translation unit fills for itself through the import
// macro. The datetime macros used by utc_datetime and epoch_of dereference it, so both call this
// first. A failed import leaves it null with a Python error set, which is thrown on.
void ensure_datetime_api() {
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
  }
}

using nv::steal;

std::string text_of(py::handle s) { return std::string(nv::utf8_view(s)); }

// ---- values of decoded Python messages ----------------------------------------------

// A value of a message decoded by Python (or nothing, for a missing member).
struct PyValue {
  // A borrowed reference: a null handle means the member is missing, while None is a present null.
  // Whoever makes the value must keep the object alive for as long as it is read.
  py::handle obj;
  bool absent() const { return !obj; }
  bool is_null() const { return obj && obj.is_none(); }
  bool is_object() const { return obj && PyDict_Check(obj.ptr()); }
  bool is_string() const { return obj && PyUnicode_Check(obj.ptr()); }
  bool is_empty_string() const { return is_string() && PyUnicode_GET_LENGTH(obj.ptr()) == 0; }
  // value.get(name): a dict looked up in place, any other object asked.
  PyValue get(py::handle key, py::object& keep) const {
    // Dict subclasses take this branch too, so a get() they override is not called. The result is
    // borrowed from the dict and `keep` stays empty.
    if (PyDict_Check(obj.ptr())) {
      PyObject* v = PyDict_GetItemWithError(obj.ptr(), key.ptr());
      // A null result means either a missing key or a failed lookup, for example a key whose
      // comparison raised; only the error indicator tells them apart.
      if (!v && PyErr_Occurred()) throw py::error_already_set();
      return PyValue{v};
    }
    // This get() returns a new reference, so `keep` must own it while the PyValue points at it.
    // None reads as absent here, so such a mapping cannot tell an explicit None from a missing
    // key.
    keep = steal(PyObject_CallMethodOneArg(obj.ptr(), py::str("get").ptr(), key.ptr()));
    return keep.is_none() ? PyValue{} : PyValue{keep};
  }
};

bool truthy(const PyValue& v) { return !v.absent() && nv::is_truthy(v.obj); }
// A missing value is converted as None, so the conversion helper is handed a real object and not a
// null handle.
double to_float(const PyValue& v) { return nv::to_float(v.obj ? v.obj : py::handle(Py_None)); }
std::int64_t to_int(const PyValue& v) { return nv::to_int64(v.obj ? v.obj : py::handle(Py_None)); }

// What the intake asks of both kinds of values.
struct JsonOps {
  using Value = mk::JsonValue;
  static Value get(const Value& v, const char* name) { return v[name]; }
  static bool truthy(const Value& v) { return mk::truthy(v); }
  static bool is_object(const Value& v) { return v.is_object(); }
  static bool is_null(const Value& v) { return v.is_null(); }
  static bool absent(const Value& v) { return v.absent(); }
  static bool is_empty_string(const Value& v) { return v.is_string() && v.as_string().empty(); }
  static double to_float(const Value& v) { return mk::to_float(v); }
  static std::int64_t to_int(const Value& v) { return mk::to_int(v); }
  template <class F>
  static void members(const Value& v, F&& f) {
    for (mk::JsonMember m : v.object_members()) f(m.key, m.value);
  }
  // Parsed frames use the shared cache and leave the holder untouched; PyOps::symbol fills the
  // holder instead. Callers therefore declare a holder in both cases and read only the returned
  // reference.
  static const Symbol& symbol(std::string_view key, Symbol&) { return symbol_of_key(key); }
  static Value by_key(const Value& map, std::string_view key) { return map[key]; }
  static Value by_symbol(const Value& map, const Symbol& s) { return map[s.text]; }
};

struct PyOps {
  using Value = PyValue;
  // Members read while they are used; a Python map keeps its values alive.
  static Value get(const Value& v, const char* name) {
    // For a non-dict mapping, the returned PyValue only borrows what `keep` owns. Moving that
    // ownership into the stash lets the value outlive this call, until StashGuard empties the
    // list.
    py::object keep;
    Value r = v.get(py::str(name), keep);
    if (keep) stash().append(keep);
    return r;
  }
  static bool truthy(const Value& v) { return tick_stream_source::truthy(v); }
  static bool is_object(const Value& v) { return v.is_object(); }
  static bool is_null(const Value& v) { return v.is_null(); }
  static bool absent(const Value& v) { return v.absent(); }
  static bool is_empty_string(const Value& v) { return v.is_empty_string(); }
  static double to_float(const Value& v) { return tick_stream_source::to_float(v); }
  static std::int64_t to_int(const Value& v) { return tick_stream_source::to_int(v); }
  template <class F>
  static void members(const Value& v, F&& f) {
    // A snapshot of the items, so a callback that changes the map does not
    // break the walk.
    py::list items = py::reinterpret_steal<py::list>(PyDict_Items(v.obj.ptr()));
    // The list owns the item tuples, and they own their keys and values, so the borrowed handles
    // given to `f` stay valid for the whole walk. The caller must have checked is_object first,
    // since PyDict_Items accepts only dicts.
    if (!items) throw py::error_already_set();
    for (py::handle item : items) {
      py::handle k = PyTuple_GET_ITEM(item.ptr(), 0);
      f(k, PyValue{PyTuple_GET_ITEM(item.ptr(), 1)});
    }
  }
  static const Symbol& symbol(py::handle key, Symbol& holder) {
    // The result lives in the caller's holder, so a StreamTick pointing at it is valid only while
    // that holder is in scope.
    holder = normalize_symbol(key);
    return holder;
  }
  static Value by_key(const Value& map, py::handle key) {
    py::object keep;
    Value r = map.get(key, keep);
    if (keep) stash().append(keep);
    return r;
  }
  static Value by_symbol(const Value& map, const Symbol& s) { return by_key(map, s.str); }
  // Values returned by a mapping's own get(), alive until the message is handled.
  static py::list& stash() {
    // Allocated once and never freed, so no destructor touches Python objects at process exit,
    // when the interpreter may already be gone.
    static py::list* l = new py::list();
    return *l;
  }
};

// ---- one tick ---------------------------------------------------------------------------

struct StreamTick {
  // Not owned: it points into the symbol cache or at a caller's holder, and push() dereferences it
  // without a null check, so each producer sets it first.
  const Symbol* symbol = nullptr;
  double price = 0.0;
  std::int64_t volume = 0;
  // Microseconds since the Unix epoch, in UTC; utc_datetime turns it into a Python datetime when a
  // tick object is needed.
  std::int64_t epoch_us = 0;
  std::optional<double> high, low, bid, ask;
};

void set_item(const py::object& map, py::handle key, double value) {
  py::object v = steal(PyFloat_FromDouble(value));
  // An exact dict is written directly, while a dict subclass or other mapping goes through its own
  // __setitem__.
  int r = PyDict_CheckExact(map.ptr()) ? PyDict_SetItem(map.ptr(), key.ptr(), v.ptr())
                                       : PyObject_SetItem(map.ptr(), key.ptr(), v.ptr());
  if (r < 0) throw py::error_already_set();
}

// Calls every callable of a list (also those appended meanwhile), each
// guarded: an ordinary error is logged with `prefix`, the next one runs.
void call_each(const py::object& callbacks, py::handle arg, const char* prefix) {
  if (PyList_CheckExact(callbacks.ptr())) {
    // The size is read again on each round, which is how callbacks appended during the loop get
    // their turn. The owned reference to `cb` keeps a callback alive even if it removes itself
    // from the list while running.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(callbacks.ptr()); ++i) {
      py::object cb = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(callbacks.ptr(), i));
      try {
        steal(PyObject_CallOneArg(cb.ptr(), arg.ptr()));
      } catch (py::error_already_set& e) {
        // An error that is not ordinary leaves the loop at once, so the remaining callbacks do not
        // run and the caller sees it.
        if (!nv::is_ordinary_error(e)) throw;
        log().error(std::string(prefix) + nv::error_text(e));
      }
    }
    return;
  }
  for (py::handle cb : callbacks) {
    try {
      steal(PyObject_CallOneArg(cb.ptr(), arg.ptr()));
    } catch (py::error_already_set& e) {
      if (!nv::is_ordinary_error(e)) throw;
      log().error(std::string(prefix) + nv::error_text(e));
    }
  }
}

// An empty list lets push() skip building the tick object. Any other container is taken to have
// callbacks without being asked, and call_each then simply iterates over it.
bool has_callbacks(const py::object& callbacks) {
  if (PyList_CheckExact(callbacks.ptr())) return PyList_GET_SIZE(callbacks.ptr()) > 0;
  return true;
}

void bar_closed(SourceView& v, const py::object& bar) {
  // Testing the level first avoids two attribute reads and string conversions per bar when info
  // logging is off.
  if (log().enabled(nv::LogLevel::info)) {
    log().info("📊 Bar closed: " + py::str(bar.attr("symbol")).cast<std::string>() + " @ " +
               py::str(bar.attr("timestamp")).cast<std::string>());
  }
  call_each(v.bar_callbacks, bar, "Callback error: ");
}

// The one path of every tick. Only a stream price (finite, above 0) is
// taken: the maps would otherwise mark positions at it, and a bar would
// carry it.
// `add_exact(builder)` feeds the source's own BarBuilder; `tick()` is the
// tick as a Python object, made when something needs it.
template <class AddExact, class MakeTick>
void push(SourceView& v, py::handle key, double price, std::optional<double> bid, AddExact&& add_exact,
          MakeTick&& tick) {
  // This comes before any write, so a rejected price changes neither map, reaches no bar and calls
  // no callback.
  if (!mk::is_stream_price(price)) return;
  // Both maps are updated before the bar and the callbacks, so a callback that reads them finds
  // the price and mark of the tick it was called for.
  set_item(v.latest, key, price);
  // The bid must pass the same test as the price. With a price of 100 and a bid of 0, the mark is
  // the bid of the synthetic spread around 100, not 0.
  const double mark = (bid && mk::is_stream_price(*bid)) ? *bid : nv::synthetic_bid_ask(price).bid;
  set_item(v.marks, key, mark);
  py::object closed;
  // With the source's own builder, the tick goes in as native fields or as the caller supplies it.
  // Any other aggregator gets a Python tick object through its add_tick method.
  if (v.exact) {
    closed = add_exact(*v.exact);
  } else {
    closed = steal(PyObject_CallMethodOneArg(v.aggregator.ptr(), py::str("add_tick").ptr(), tick().ptr()));
  }
  // A null or None result means that no bar closed. Bar callbacks run before the raw tick
  // callbacks of the same tick.
  if (closed && !closed.is_none()) bar_closed(v, closed);
  if (has_callbacks(v.raw_callbacks)) call_each(v.raw_callbacks, tick(), "Raw tick callback error: ");
}

void push(SourceView& v, const StreamTick& t) {
  // A key that normalizes to nothing, such as one made only of spaces, is dropped here, before it
  // can become a key of the price maps.
  if (t.symbol->text.empty()) return;
  py::object made;
  // Built on first use and kept in `made`, so a Python aggregator and the raw callbacks share one
  // object. With the exact builder and an empty raw callback list, it is never built.
  auto tick = [&]() -> py::handle {
    if (!made) {
      py::object ts = utc_datetime(t.epoch_us);
      made = nv::bars::make_tick_data({t.symbol->str, t.price, t.volume, ts, t.high, t.low, t.bid, t.ask});
    }
    return made;
  };
  push(
      v, t.symbol->str, t.price, t.bid,
      [&](nv::bars::BarBuilder& b) {
        return b.add_utc_tick({t.symbol->text, t.symbol->str, t.epoch_us, t.price, t.volume});
      },
      tick);
}

// ---- messages -----------------------------------------------------------------------------

// The members of a tick payload that the intake reads.
template <class Value>
struct Payload {
  Value last, price, current, volume, high, low, bid, ask, timestamp_ms;
};

// One walk over a parsed payload (a repeated key: the last one counts, as
// in json.loads); a Python map is asked member by member.
Payload<mk::JsonValue> read_payload(JsonOps, const mk::JsonValue& v) {
  Payload<mk::JsonValue> p;
  for (mk::JsonMember m : v.object_members()) {
    const std::string_view k = m.key;
    // The switch reads k[0], which an empty key does not have.
    if (k.empty()) continue;
    switch (k[0]) {
      case 'l':
        if (k == "last") p.last = m.value;
        else if (k == "low") p.low = m.value;
        break;
      case 'p':
        if (k == "price") p.price = m.value;
        break;
      case 'c':
        if (k == "current") p.current = m.value;
        break;
      case 'v':
        if (k == "volume") p.volume = m.value;
        break;
      case 'h':
        if (k == "high") p.high = m.value;
        break;
      case 'b':
        if (k == "bid") p.bid = m.value;
        break;
      case 'a':
        if (k == "ask") p.ask = m.value;
        break;
      case 't':
        if (k == "timestamp_ms") p.timestamp_ms = m.value;
        break;
      default: break;
    }
  }
  return p;
}

Payload<PyValue> read_payload(PyOps, const PyValue& v) {
  Payload<PyValue> p;
  p.last = PyOps::get(v, "last");
  p.price = PyOps::get(v, "price");
  p.current = PyOps::get(v, "current");
  p.volume = PyOps::get(v, "volume");
  p.high = PyOps::get(v, "high");
  p.low = PyOps::get(v, "low");
  p.bid = PyOps::get(v, "bid");
  p.ask = PyOps::get(v, "ask");
  p.timestamp_ms = PyOps::get(v, "timestamp_ms");
  return p;
}

// The time of a payload's timestamp_ms, when it has a readable one.
template <class Ops>
std::optional<std::int64_t> tick_time(const typename Ops::Value& ms) {
  // No result here makes convert() stamp the tick with the current time.
  if (Ops::absent(ms) || Ops::is_null(ms)) return std::nullopt;
  try {
    // Milliseconds become seconds for the conversion, which returns microseconds: 1700000000500 is
    // read as 1700000000.5 s and gives 1700000000500000.
    return nv::utc_epoch_us_from_timestamp(Ops::to_float(ms) / 1000.0);
  } catch (py::error_already_set& e) {
    // An unreadable time costs the tick only its timestamp, not the tick itself. The Python error
    // is caught before std::exception, its base class, so that errors that are not ordinary can
    // still be passed on.
    if (!nv::is_ordinary_error(e)) throw;
  } catch (std::exception&) {
  }
  return std::nullopt;
}

template <class Ops>
std::optional<double> optional_price(const typename Ops::Value& v, bool empty_text_absent) {
  // Presence is tested, not truthiness, so a numeric 0 is kept as 0.0 and not turned into a
  // missing price.
  if (Ops::absent(v) || Ops::is_null(v)) return std::nullopt;
  // convert() sets this flag for bid and ask, where "" means no quote. For high and low, "" goes
  // on to the number conversion like any other text.
  if (empty_text_absent && Ops::is_empty_string(v)) return std::nullopt;
  return Ops::to_float(v);
}

// _tick_from_backend_tick, field by field.
template <class Ops>
StreamTick convert(const Symbol& symbol, const Payload<typename Ops::Value>& p, std::optional<std::int64_t> ts) {
  StreamTick t;
  t.symbol = &symbol;
  // The first truthy member wins, in the order last, price, current. With last 0, no price and
  // current 101.5, the tick gets 101.5; with none of them truthy it gets 0.0, which backend_ticks
  // drops.
  const typename Ops::Value* price = &p.last;
  if (!Ops::truthy(*price)) price = &p.price;
  if (!Ops::truthy(*price)) price = &p.current;
  t.price = Ops::truthy(*price) ? Ops::to_float(*price) : 0.0;
  t.volume = Ops::truthy(p.volume) ? Ops::to_int(p.volume) : 0;
  t.epoch_us = ts ? *ts : nv::now_us();
  t.high = optional_price<Ops>(p.high, false);
  t.low = optional_price<Ops>(p.low, false);
  t.bid = optional_price<Ops>(p.bid, true);
  t.ask = optional_price<Ops>(p.ask, true);
  return t;
}

template <class Ops>
void backend_ticks(SourceView& v, const typename Ops::Value& data) {
  auto ticks = Ops::get(data, "ticks");
  if (!Ops::truthy(ticks) || !Ops::is_object(ticks)) return;
  Ops::members(ticks, [&](auto key, const typename Ops::Value& payload) {
    if (!Ops::is_object(payload)) return;
    const auto fields = read_payload(Ops{}, payload);
    std::optional<std::int64_t> ts = tick_time<Ops>(fields.timestamp_ms);
    // Declared inside the walk so that it outlives both convert() and push(), because the tick may
    // point at it.
    Symbol holder;
    const Symbol& symbol = Ops::symbol(key, holder);
    StreamTick t = convert<Ops>(symbol, fields, ts);
    // NaN is not <= 0 and passes this line; is_stream_price in push() stops it.
    if (t.price <= 0) return;
    push(v, t);
  });
}

template <class Ops>
double side_of(const typename Ops::Value& map, auto key, const Symbol& symbol) {
  // The key is tried as the message spells it, then in normalized form. For a price key "abc" and
  // a bid map that holds only "ABC", the second lookup finds the bid. A zero side also triggers
  // the second lookup, and 0.0 stands for no side found.
  auto side = Ops::by_key(map, key);
  if (!Ops::truthy(side)) side = Ops::by_symbol(map, symbol);
  return Ops::truthy(side) ? Ops::to_float(side) : 0.0;
}

template <class Ops>
void backend_prices(SourceView& v, const typename Ops::Value& data) {
  auto prices = Ops::get(data, "prices");
  if (!Ops::truthy(prices) || !Ops::is_object(prices)) return;
  auto bid_map = Ops::get(data, "bid");
  auto ask_map = Ops::get(data, "ask");
  const bool bids = Ops::is_object(bid_map), asks = Ops::is_object(ask_map);
  // Read once, so all prices of one message carry the same time.
  const std::int64_t now = nv::now_us();
  Ops::members(prices, [&](auto key, const typename Ops::Value& value) {
    double price;
    try {
      price = Ops::to_float(value);
    } catch (py::error_already_set& e) {
      // A price that cannot be converted skips only its own symbol; the walk goes on with the next
      // one.
      if (!nv::is_ordinary_error(e)) throw;
      return;
    } catch (std::exception&) {
      return;
    }
    if (price <= 0) return;
    Symbol holder;
    const Symbol& symbol = Ops::symbol(key, holder);
    double bid = bids ? side_of<Ops>(bid_map, key, symbol) : 0.0;
    double ask = asks ? side_of<Ops>(ask_map, key, symbol) : 0.0;
    // Both sides are replaced even if only one is missing. With a bid of 99.5 and no ask, the 99.5
    // is dropped too, so the pair always comes from one source.
    if (bid <= 0 || ask <= 0) {
      nv::BidAsk s = nv::synthetic_bid_ask(price);
      bid = s.bid;
      ask = s.ask;
    }
    StreamTick t;
    t.symbol = &symbol;
    t.price = price;
    t.epoch_us = now;
    // This payload has a single price per symbol, so it serves as high and low as well, and the
    // volume keeps its default of 0.
    t.high = price;
    t.low = price;
    t.bid = bid;
    t.ask = ask;
    push(v, t);
  });
}

template <class Ops>
void message(SourceView& v, const typename Ops::Value& data, mk::MessageKind kind) {
  // Error messages are logged by the callers before this point, and kinds without a case are
  // ignored.
  switch (kind) {
    case mk::MessageKind::market_ticks: backend_ticks<Ops>(v, data); break;
    case mk::MessageKind::market_prices: backend_prices<Ops>(v, data); break;
    default: break;
  }
}

// "hb" is not recognized here and counts as other; only intake_frame treats it as a price message.
mk::MessageKind kind_of_py(py::handle type) {
  if (!type || !PyUnicode_Check(type.ptr())) {
    if (!type) return mk::MessageKind::other;
    // Any other object equal to one of the texts counts as that text.
    for (auto [text, kind] : {std::pair{"market_ticks", mk::MessageKind::market_ticks},
                              std::pair{"market_prices", mk::MessageKind::market_prices},
                              std::pair{"error", mk::MessageKind::error}}) {
      // The comparison may run the object's own __eq__, so a negative result means it raised.
      int r = PyObject_RichCompareBool(type.ptr(), py::str(text).ptr(), Py_EQ);
      if (r < 0) throw py::error_already_set();
      if (r) return kind;
    }
    return mk::MessageKind::other;
  }
  std::string t = text_of(type);
  if (t == "market_ticks") return mk::MessageKind::market_ticks;
  if (t == "market_prices") return mk::MessageKind::market_prices;
  if (t == "error") return mk::MessageKind::error;
  return mk::MessageKind::other;
}

// Clears the values a mapping's own get() handed out, when the message is done.
struct StashGuard {
  ~StashGuard() {
    py::list& l = PyOps::stash();
    // Deletes the whole list content in place. A failure is cleared, because a destructor must not
    // throw.
    if (PyList_SetSlice(l.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0) PyErr_Clear();
  }
};

// The symbols of the stream's keys: most keys are plain ASCII symbols.
constexpr std::size_t kSymbolCacheLimit = 4096;

}  // namespace

// ---- symbols and times (shared) -----------------------------------------------------------

const Symbol& symbol_of_key(std::string_view key) {
  // The transparent hash, together with std::equal_to<>, lets find() take the string_view
  // directly, so a cache hit allocates no string.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  // Keyed by the raw text, so "abc" and "ABC" are separate entries with equal symbols. The map is
  // never destroyed, which keeps its Python strings from being released after the interpreter has
  // ended.
  static auto* cache = new std::unordered_map<std::string, Symbol, TextHash, std::equal_to<>>();
  if (auto it = cache->find(key); it != cache->end()) return it->second;
  // Emptying the whole map at the limit bounds memory when keys keep changing, and the next
  // lookups refill it. References returned earlier end here, so they must not be stored.
  if (cache->size() >= kSymbolCacheLimit) cache->clear();
  Symbol s;
  // Plain ASCII keys are normalized without Python's string methods. Others are decoded and go
  // through normalize_symbol; bytes that are not valid UTF-8 raise there.
  if (nv::ascii_strip_upper(key, s.text)) {
    s.str = py::str(s.text);
  } else {
    s = normalize_symbol(steal(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "strict")));
  }
  return cache->emplace(std::string(key), std::move(s)).first->second;
}

// Gives the same symbol in two forms, a Python string and its UTF-8 text: " aapl " becomes "AAPL",
// while None, "" and 0 all become the empty symbol.
Symbol normalize_symbol(py::handle value) {
  // str(symbol or "").strip().upper()
  py::object v = nv::is_truthy(value) ? py::reinterpret_borrow<py::object>(value) : py::str("");
  py::object text = steal(PyObject_Str(v.ptr()));
  py::object out = text.attr("strip")().attr("upper")();
  Symbol s;
  // Copied out before `out` is moved from on the next line.
  s.text = text_of(out);
  s.str = std::move(out);
  return s;
}

py::object utc_datetime(std::int64_t epoch_us) {
  ensure_datetime_api();
  nv::LocalTime t = nv::us_to_civil(epoch_us);
  // Uses the UTC singleton as tzinfo, which is the object epoch_of compares by identity for its
  // fast path.
  return steal(PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(t.year, t.month, t.day, t.hour, t.minute, t.second,
                                                              t.microsecond, PyDateTime_TimeZone_UTC, 0,
                                                              PyDateTimeAPI->DateTimeType));
}

std::int64_t epoch_of(py::handle dt) {
  ensure_datetime_api();
  PyObject* o = dt.ptr();
  // An exact datetime in the UTC singleton needs no offset arithmetic, so its fields are converted
  // directly. Subclasses and other time zones go to the general conversion below.
  if (PyDateTime_CheckExact(o) && PyDateTime_DATE_GET_TZINFO(o) == PyDateTime_TimeZone_UTC) {
    return nv::civil_to_us(nv::CivilTime{PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o),
                                         PyDateTime_DATE_GET_HOUR(o), PyDateTime_DATE_GET_MINUTE(o),
                                         PyDateTime_DATE_GET_SECOND(o), PyDateTime_DATE_GET_MICROSECOND(o)});
  }
  // A naive datetime has no defined distance to the UTC epoch, so it is refused with the message
  // Python gives for mixing the two kinds.
  if (PyDateTime_Check(o) && PyDateTime_DATE_GET_TZINFO(o) == Py_None) {
    nv::raise_type_error("can't subtract offset-naive and offset-aware datetimes");
  }
  return nv::epoch_us_from_py(dt);
}

// ---- the intake (shared) ----------------------------------------------------------------------

SourceView view_of(py::handle source) {
  // The view captures the source's attributes at this moment. Changes inside the same maps and
  // lists are seen through it, but an attribute later rebound on the source needs a new view.
  SourceView v;
  v.latest = source.attr("_latest_prices");
  v.marks = source.attr("_mtm_marks");
  v.aggregator = source.attr("_aggregator");
  v.bar_callbacks = source.attr("_bar_close_callbacks");
  v.raw_callbacks = source.attr("_raw_tick_callbacks");
  // Derived from the aggregator just read, so it must come after that assignment. When it is null,
  // push() calls the aggregator's Python method.
  v.exact = nv::bars::exact_bar_builder(v.aggregator);
  return v;
}

void intake_frame(SourceView& v, const mk::JsonValue& data) {
  mk::MessageKind kind = mk::message_kind(data["type"]);
  if (kind == mk::MessageKind::hb) kind = mk::MessageKind::market_prices;  // the connection's rewrite
  if (kind == mk::MessageKind::error) {
    mk::JsonValue m = data["message"];
    // Only a missing member gives the fallback text; a null one is logged as its own text.
    log().error("WebSocket error from shard: " + (m.absent() ? std::string("Unknown error") : mk::python_str(m)));
    return;
  }
  message<JsonOps>(v, data, kind);
}

void intake_message(py::handle source, py::handle data) {
  // Declared first so that it is destroyed last, after everything that may borrow from the stash.
  // The other entry points taking Python payloads follow the same order.
  StashGuard guard;
  PyValue d{data};
  mk::MessageKind kind = kind_of_py(PyOps::get(d, "type").obj);
  if (kind == mk::MessageKind::error) {
    PyValue m = PyOps::get(d, "message");
    bool missing = m.absent();
    if (missing && PyDict_Check(data.ptr())) {
      int has = PyDict_Contains(data.ptr(), py::str("message").ptr());
      if (has < 0) throw py::error_already_set();
      missing = has == 0;
    }
    // In a dict, an explicit None is logged as "None", and only a missing key gives the fallback
    // text.
    log().error("WebSocket error from shard: " +
                (missing ? std::string("Unknown error") : py::str(m.obj ? m.obj : py::handle(Py_None)).cast<std::string>()));
    return;
  }
  // Other kinds leave before view_of, so they read no attributes of the source.
  if (kind != mk::MessageKind::market_ticks && kind != mk::MessageKind::market_prices) return;
  SourceView v = view_of(source);
  message<PyOps>(v, d, kind);
}

void intake_ticks(py::handle source, py::handle data) {
  StashGuard guard;
  SourceView v = view_of(source);
  backend_ticks<PyOps>(v, PyValue{data});
}

void intake_prices(py::handle source, py::handle data) {
  StashGuard guard;
  SourceView v = view_of(source);
  backend_prices<PyOps>(v, PyValue{data});
}

void intake_virtual(SourceView& v, const Symbol& symbol, double price, std::int64_t timestamp_ms) {
  // As its "market_ticks" message reads: price from "last", time from
  // "timestamp_ms", no volume and no book.
  if (price == 0.0) return;
  StreamTick t;
  t.symbol = &symbol;
  t.price = price;
  std::optional<std::int64_t> ts = nv::utc_epoch_us_from_timestamp(static_cast<double>(timestamp_ms) / 1000.0);
  t.epoch_us = ts ? *ts : nv::now_us();
  if (t.price <= 0) return;
  push(v, t);
}

void push_tick_object(py::handle source, py::handle tick) {
  py::object symbol = tick.attr("symbol");
  py::object price_obj = tick.attr("price");
  // A tick without a symbol or price is ignored before any conversion. The symbol is then used as
  // a map key as it stands, without normalization.
  if (!nv::is_truthy(symbol) || price_obj.is_none()) return;
  const double price = nv::to_float(price_obj);
  py::object bid_obj = tick.attr("bid");
  std::optional<double> bid;
  if (!bid_obj.is_none()) bid = nv::to_float(bid_obj);
  SourceView v = view_of(source);
  // The caller's own tick object is passed to the builder, the aggregator and the raw callbacks,
  // so nothing is rebuilt and fields unknown to the intake survive.
  push(
      v, symbol, price, bid, [&](nv::bars::BarBuilder& b) { return b.add_tick(tick); },
      [&]() { return tick; });
}

py::object tick_from_backend_tick(py::handle symbol, py::handle payload, py::handle ts) {
  StashGuard guard;
  Symbol s = normalize_symbol(symbol);
  // Left empty, so convert() fills in the current time, which is used only when the caller gave no
  // `ts`. A given `ts` goes into the tick unchanged, and the payload's own timestamp_ms is not
  // consulted.
  std::optional<std::int64_t> at;
  py::object ts_obj;
  if (ts && !ts.is_none()) ts_obj = py::reinterpret_borrow<py::object>(ts);
  StreamTick t = convert<PyOps>(s, read_payload(PyOps{}, PyValue{payload}), at);
  if (!ts_obj) ts_obj = utc_datetime(t.epoch_us);
  // No price filter applies on this path: a payload without a usable price still yields a tick,
  // with price 0.0.
  return nv::bars::make_tick_data({s.str, t.price, t.volume, ts_obj, t.high, t.low, t.bid, t.ask});
}

}  // namespace qorvex::data::tick_stream_source
