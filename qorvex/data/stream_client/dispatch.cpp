// The inbound half of PSXStreamClient: one received frame is parsed in C++
// and turned into TickData records, cached and handed to the tick callbacks,
// without building the message's Python objects.
#include "client.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/market_json.hpp"
#include "qorvex/native/spread.hpp"
#include "qorvex/native/stream_frame.hpp"

namespace qorvex::data::stream_client {

using mk::first_truthy;
using mk::JsonMember;
using mk::JsonValue;

struct DispatchState {
  mk::MessageParser parser;
  TextMap<py::object> texts;  // str objects of symbols and market states
  std::string symbol;         // the symbol of the tick at hand

  // A str for a text, shared across messages.
  py::object text(const HashedText& s) {
    auto it = texts.find(s);
    if (it != texts.end()) return it->second;
    if (texts.size() >= 16384) texts.clear();  // bounded: symbols and states are few
    PyObject* o = PyUnicode_DecodeUTF8(s.text.data(), static_cast<Py_ssize_t>(s.text.size()), "surrogatepass");
    if (!o) throw py::error_already_set();
    return texts.emplace(std::string(s.text), py::reinterpret_steal<py::object>(o)).first->second;
  }
  py::object text(std::string_view s) { return text(HashedText(s)); }
};

DispatchState* new_dispatch_state() { return new DispatchState(); }
void DispatchStateDeleter::operator()(DispatchState* s) const noexcept { delete s; }

namespace {

// The spread function the module binds at load, to notice a replaced one.
PyObject* original_spread = nullptr;
PyObject* spread_name = nullptr;

// The members of a tick payload that the client reads, found in one pass;
// the last of a repeated key counts.
struct Payload {
  JsonValue symbol, last, price, current, bid, ask, change, change_percent, volume, trades, high, low, bid_volume,
      ask_volume, market_state, st;

  explicit Payload(const JsonValue& obj) {
    for (JsonMember m : obj.object_members()) {
      std::string_view k = m.key;
      JsonValue* slot = nullptr;
      switch (k.size()) {
        case 2: if (k == "st") slot = &st; break;
        case 3:
          if (k == "bid") slot = &bid;
          else if (k == "ask") slot = &ask;
          else if (k == "low") slot = &low;
          break;
        case 4:
          if (k == "last") slot = &last;
          else if (k == "high") slot = &high;
          break;
        case 5: if (k == "price") slot = &price; break;
        case 6:
          if (k == "symbol") slot = &symbol;
          else if (k == "volume") slot = &volume;
          else if (k == "change") slot = &change;
          else if (k == "trades") slot = &trades;
          break;
        case 7: if (k == "current") slot = &current; break;
        case 10:
          if (k == "bid_volume") slot = &bid_volume;
          else if (k == "ask_volume") slot = &ask_volume;
          break;
        case 12: if (k == "market_state") slot = &market_state; break;
        case 14: if (k == "change_percent") slot = &change_percent; break;
        default: break;
      }
      if (slot) *slot = m.value;
    }
  }
};

// to-float and to-integer of a fallback chain ending in a constant.
double float_or(const JsonValue& chained, double fallback) {
  return chained.absent() ? fallback : mk::to_float(chained);
}
std::int64_t int_or(const JsonValue& chained, std::int64_t fallback) {
  return chained.absent() ? fallback : mk::to_int(chained);
}

// str(value) into `out`.
void text_into(std::string& out, const JsonValue& v) {
  if (v.is_string()) {
    out.assign(v.as_string());
  } else {
    out = mk::python_str(v);
  }
}

[[noreturn]] void no_get(const JsonValue& v) {
  nv::raise_attribute_error(std::string("'") + mk::python_type_name(v) + "' object has no attribute 'get'");
}

// What one message needs from the module and the client, read once.
class Emitter {
 public:
  Emitter(py::handle self, Core& core) : core_(core), state_(*core.dispatch) {
    cls_ = tick_data_class();
    callbacks_ = self.attr("tick_callbacks");
    PyObject* spread = PyObject_GetAttr(module_object(), spread_name);
    if (!spread) throw py::error_already_set();
    spread_ = py::reinterpret_steal<py::object>(spread);
  }

  Core& core() { return core_; }
  DispatchState& state() { return state_; }

  // The synthetic pair of a stream price (a replaced module function is
  // called instead of the native one).
  nv::BidAsk spread(double price) {
    if (spread_.ptr() == original_spread) return nv::synthetic_bid_ask(price);
    py::object pair = spread_(price);
    return {pair[py::int_(0)].cast<double>(), pair[py::int_(1)].cast<double>()};
  }

  // Builds the record, caches it under its symbol and calls every callback
  // with it.
  void emit(const HashedText& key, PyObject* key_text, PyObject* fields[kFields]) {
    py::object record = build_record(cls_, fields);
    core_.store(key_text, key, record);
    PyObject* list = callbacks_.ptr();
    if (PyList_CheckExact(list)) {
      // As a for loop over a list: one appended meanwhile is called too.
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        py::object fn = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list, i));
        call_logged(fn, record, "Tick callback error: ");
      }
      return;
    }
    for (py::handle fn : callbacks_) call_logged(fn, record, "Tick callback error: ");
  }

 private:

  Core& core_;
  DispatchState& state_;
  py::object cls_;
  py::object callbacks_;
  py::object spread_;
};

// "market_ticks": one record per tick payload.
void tick_branch(Emitter& em, const JsonValue& data) {
  JsonValue ticks = first_truthy({data["ticks"]});
  if (!ticks.is_object()) return;
  DispatchState& st = em.state();
  std::string& symbol = st.symbol;
  py::object last_state;  // most ticks of a message share their state
  std::string_view last_state_text;
  for (JsonMember entry : ticks.object_members()) {
    if (!entry.value.is_object()) continue;
    Payload p(entry.value);
    if (mk::truthy(p.symbol)) {
      text_into(symbol, p.symbol);
    } else {
      symbol.assign(entry.key);
    }
    mk::upper_in_place(symbol);
    if (symbol.empty()) continue;

    StreamTick t;
    try {
      t.price = float_or(first_truthy({p.last, p.price, p.current}), 0.0);
    } catch (const std::exception&) {
      continue;
    }
    if (!mk::is_stream_price(t.price)) continue;

    t.bid = float_or(first_truthy({p.bid}), 0.0);
    t.ask = float_or(first_truthy({p.ask}), 0.0);
    if (!mk::is_stream_price(t.bid) || !mk::is_stream_price(t.ask)) {
      nv::BidAsk pair = em.spread(t.price);
      t.bid = pair.bid;
      t.ask = pair.ask;
    }
    t.change = float_or(first_truthy({p.change}), 0.0);
    t.change_percent = float_or(first_truthy({p.change_percent}), 0.0);
    t.volume = int_or(first_truthy({p.volume}), 0);
    t.trades = int_or(first_truthy({p.trades}), 0);
    t.high = float_or(first_truthy({p.high}), t.price);
    t.low = float_or(first_truthy({p.low}), t.price);
    t.bid_volume = int_or(first_truthy({p.bid_volume}), 0);
    t.ask_volume = int_or(first_truthy({p.ask_volume}), 0);
    t.timestamp = nv::local_now();

    py::object state_text;
    JsonValue state = first_truthy({p.market_state, p.st});
    if (state.is_string() && last_state && state.as_string() == last_state_text) {
      state_text = last_state;
    } else if (state.absent()) {
      state_text = st.text("UNKNOWN");
    } else {
      std::string s;
      text_into(s, state);
      state_text = st.text(s);
      if (state.is_string()) {
        last_state = state_text;
        last_state_text = state.as_string();
      }
    }

    HashedText key(symbol);
    py::object key_text = st.text(key);
    PyObject* fields[kFields];
    stream_fields(fields, key_text.ptr(), t, state_text.ptr());
    em.emit(key, key_text.ptr(), fields);
  }
}

// A map's member under a key, found through an index built on first use.
class MapIndex {
 public:
  explicit MapIndex(const JsonValue& map) : map_(map.is_object() ? map : JsonValue()) {}
  JsonValue get(std::string_view key) {
    if (!map_.is_object()) return JsonValue();
    if (!built_) {
      for (JsonMember m : map_.object_members()) index_[m.key] = m.value;  // the last of a repeated key
      built_ = true;
    }
    auto it = index_.find(key);
    return it == index_.end() ? JsonValue() : it->second;
  }

 private:
  JsonValue map_;
  bool built_ = false;
  std::unordered_map<std::string_view, JsonValue> index_;
};

// "market_prices" and "hb": one record per price.
void price_map_branch(Emitter& em, const JsonValue& data) {
  JsonValue prices = first_truthy({data["prices"]});
  if (!prices.is_object()) return;
  MapIndex bids(data["bid"]);
  MapIndex asks(data["ask"]);
  DispatchState& st = em.state();
  std::string& symbol = st.symbol;
  for (JsonMember entry : prices.object_members()) {
    if (entry.key.empty()) continue;
    symbol.assign(entry.key);
    mk::upper_in_place(symbol);
    StreamTick t;
    try {
      t.price = mk::to_float(entry.value);
    } catch (const std::exception&) {
      continue;
    }
    if (!mk::is_stream_price(t.price)) continue;
    t.bid = float_or(first_truthy({bids.get(entry.key), bids.get(symbol)}), 0.0);
    t.ask = float_or(first_truthy({asks.get(entry.key), asks.get(symbol)}), 0.0);
    if (!mk::is_stream_price(t.bid) || !mk::is_stream_price(t.ask)) {
      nv::BidAsk pair = em.spread(t.price);
      t.bid = pair.bid;
      t.ask = pair.ask;
    }
    t.high = t.price;
    t.low = t.price;
    t.timestamp = nv::local_now();
    HashedText key(symbol);
    py::object key_text = st.text(key);
    py::object unknown = st.text("UNKNOWN");
    PyObject* fields[kFields];
    stream_fields(fields, key_text.ptr(), t, unknown.ptr());
    em.emit(key, key_text.ptr(), fields);
  }
}

// The bar's time: milliseconds since the epoch / 1000, in local wall time.
nv::LocalWall bar_time(const JsonValue& ms) {
  double seconds;
  switch (ms.type()) {
    case mk::JsonType::boolean: seconds = (ms.as_bool() ? 1.0 : 0.0) / 1000.0; break;
    case mk::JsonType::integer: seconds = static_cast<double>(ms.as_int64()) / 1000.0; break;
    case mk::JsonType::unsigned_integer: seconds = static_cast<double>(ms.as_uint64()) / 1000.0; break;
    case mk::JsonType::real: seconds = ms.as_double() / 1000.0; break;
    default:
      throw py::type_error(std::string("unsupported operand type(s) for /: '") + mk::python_type_name(ms) +
                           "' and 'int'");
  }
  return nv::local_from_timestamp(seconds);
}

// "kline": one record for the bar's symbol. A bar whose close is no stream
// price is dropped.
void bar_branch(Emitter& em, const JsonValue& data) {
  JsonValue kline = data["kline"];
  JsonValue bar = kline.present() ? kline : data;
  JsonValue symbol_value = first_truthy({data["symbol"]});
  if (symbol_value.absent()) {
    if (!bar.is_object()) no_get(bar);
    symbol_value = first_truthy({bar["symbol"]});
  }
  if (symbol_value.absent()) return;
  if (!bar.is_object()) no_get(bar);
  DispatchState& st = em.state();
  std::string& symbol = st.symbol;
  text_into(symbol, symbol_value);
  mk::upper_in_place(symbol);

  StreamTick t;
  t.price = float_or(bar["close"], 0.0);
  t.volume = int_or(bar["volume"], 0);
  t.high = float_or(bar["high"], 0.0);
  t.low = float_or(bar["low"], 0.0);
  JsonValue ms = bar["timestamp"];
  t.timestamp = ms.absent() ? nv::local_now() : bar_time(ms);
  if (!mk::is_stream_price(t.price)) return;

  HashedText key(symbol);
  py::object key_text = st.text(key);
  py::object unknown = st.text("UNKNOWN");
  py::object cached = em.core().lookup(key);
  py::object change, change_percent;
  if (!cached.is_none()) {
    change = record_field(cached, f_change);
    change_percent = record_field(cached, f_change_percent);
  }
  PyObject* fields[kFields];
  stream_fields(fields, key_text.ptr(), t, unknown.ptr(), change ? change.ptr() : nullptr,
                change_percent ? change_percent.ptr() : nullptr);
  em.emit(key, key_text.ptr(), fields);
}

void subscribe_response(py::handle self, const JsonValue& data) {
  JsonValue status = data["status"];
  if (status.is_string() && status.as_string() == "success") {
    JsonValue key = data["subscriptionKey"];
    self.attr("subscription_keys").attr("append")(mk::to_python(key));
    log().info("✅ Subscribed: " + mk::python_str(key));
  } else {
    log().error("❌ Subscription failed: " + mk::python_str(data["requestId"]));
  }
}

// The UTF-8 text of a frame as json.loads takes it (str, bytes, bytearray);
// a str with no UTF-8 form raises its encoding error, any other value
// json.loads' TypeError.
std::string_view frame_text(py::handle message) {
  if (std::optional<std::string_view> text = mk::frame_utf8(message)) return *text;
  PyObject* m = message.ptr();
  if (PyUnicode_Check(m)) {
    PyUnicode_AsUTF8AndSize(m, nullptr);  // sets the UnicodeEncodeError that frame_utf8 cleared
    throw py::error_already_set();
  }
  nv::raise_type_error(std::string("the JSON object must be str, bytes or bytearray, not ") + Py_TYPE(m)->tp_name);
}

std::optional<std::string> handle(py::handle self, Core& core, py::handle message) {
  std::string_view text = frame_text(message);
  JsonValue data;
  if (!core.dispatch->parser.parse(text, data)) {
    py::object head = message[py::slice(0, 100, 1)];
    log().error("Invalid JSON message: " + text_of(head));
    return std::nullopt;
  }
  if (!data.is_object()) no_get(data);
  JsonValue type = data["type"];
  switch (mk::message_kind(type)) {
    case mk::MessageKind::ping: return mk::pong_text(data["timestamp"]);
    case mk::MessageKind::market_ticks: {
      Emitter em(self, core);
      tick_branch(em, data);
      break;
    }
    case mk::MessageKind::market_prices:
    case mk::MessageKind::hb: {
      Emitter em(self, core);
      price_map_branch(em, data);
      break;
    }
    case mk::MessageKind::kline: {
      Emitter em(self, core);
      bar_branch(em, data);
      break;
    }
    case mk::MessageKind::subscribe_response: subscribe_response(self, data); break;
    case mk::MessageKind::error: log().error("WebSocket error message: " + mk::python_str(data["message"])); break;
    case mk::MessageKind::other:
      log().debug([&] { return "Unknown message type: " + mk::python_str(type); });
      break;
  }
  return std::nullopt;
}

}  // namespace

namespace {
PyObject* the_module = nullptr;  // a reference kept for the process
}  // namespace

PyObject* module_object() { return the_module; }

const nv::Logger& log() {
  static const nv::Logger* logger = new nv::Logger(nv::Logger::module_attribute(kModule));
  return *logger;
}

void init_dispatch(py::module_& m) {
  the_module = m.inc_ref().ptr();
  // The module's own `synthetic_bid_ask_from_last`, as a `from ... import`
  // would bind it; calls go to the native spread while it is unchanged.
  py::object fn = py::module_::import("qorvex.data.quote_spread").attr("synthetic_bid_ask_from_last");
  m.attr("synthetic_bid_ask_from_last") = fn;
  original_spread = fn.release().ptr();
  spread_name = PyUnicode_InternFromString("synthetic_bid_ask_from_last");
}

std::optional<std::string> dispatch(py::handle self, Core& core, py::handle message) {
  try {
    return handle(self, core, message);
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    log().error("Error handling message: " + nv::error_text(e));
  } catch (const std::exception& e) {
    log().error(std::string("Error handling message: ") + e.what());
  }
  return std::nullopt;
}

void emit_price_maps_py(py::handle self, Core& core, py::handle data) {
  // The parsed message goes back to JSON text so the one native reader
  // handles it; what it cannot convert raises to the caller.
  std::string text = text_of(py::module_::import("json").attr("dumps")(data));
  JsonValue root;
  std::string error;
  if (!core.dispatch->parser.parse(text, root, &error)) nv::raise_value_error(error);
  if (!root.is_object()) no_get(root);
  Emitter em(self, core);
  price_map_branch(em, root);
}

}  // namespace qorvex::data::stream_client
