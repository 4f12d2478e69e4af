// _WebSocketShard: the source's connection to the backend market stream.
// Opens it with the token in the query, answers pings, turns heartbeats into
// price messages, fills the gaps between price pulses with virtual ticks and
// hands every other message to the source's intake. A `websockets` client
// connection awaited from here; frames for the source's own intake are read
// with simdjson and never become Python objects.
#include <Python.h>

#include <cmath>
#include <exception>
#include <vector>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/coro_loop.hpp"
#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/market_stream.hpp"
#include "qorvex/native/stream_frame.hpp"
#include "source.hpp"

namespace qorvex::data::tick_stream_source {

namespace {

constexpr double kPingInterval = 30.0;

void set(py::handle self, const char* name, py::handle value) { py::setattr(self, name, value); }

std::string str_of(py::handle v) { return py::str(v).cast<std::string>(); }

std::string shard_label(py::handle self) { return "Shard " + str_of(self.attr("shard_id")) + ": "; }

// The error being handled, as a Python error (C++ conversion errors of the
// intake become the host's ValueError, TypeError, ...).
py::error_already_set current_python_error() {
  nv::set_error_from_current_exception();
  return py::error_already_set();
}

// ---- virtual ticks -----------------------------------------------------------------------

// round(delta_us * f) to the microsecond, halves to even, on the exact value
// of f: what timedelta * float gives.
std::int64_t scale_us(std::int64_t delta_us, double f) {
  int exp = 0;
  const double frac = std::frexp(f, &exp);  // f = frac * 2^exp, frac in [0.5, 1)
  const __int128 mantissa = static_cast<__int128>(std::ldexp(frac, 53));
  const int shift = 53 - exp;  // f = mantissa / 2^shift
  const bool negative = delta_us < 0;
  __int128 product = static_cast<__int128>(negative ? -static_cast<__int128>(delta_us) : delta_us) * mantissa;
  __int128 q;
  if (shift <= 0) {
    q = product << -shift;
  } else if (shift >= 120) {
    q = 0;
  } else {
    q = product >> shift;
    const __int128 rest = product - (q << shift);
    const __int128 half = static_cast<__int128>(1) << (shift - 1);
    if (rest > half || (rest == half && (q & 1))) ++q;
  }
  return static_cast<std::int64_t>(negative ? -q : q);
}

py::object virtual_message(const Symbol& symbol, double price, std::int64_t ms) {
  py::dict tick;
  tick["symbol"] = symbol.str;
  tick["price"] = price;
  tick["last"] = price;
  tick["timestamp_ms"] = ms;
  tick["source"] = "virtual";
  py::dict ticks;
  ticks[symbol.str] = tick;
  py::dict message;
  message["type"] = "market_ticks";
  message["ticks"] = ticks;
  return message;
}

struct VirtualTick {
  double price;
  std::int64_t ms;
};

// The virtual ticks of _emit_virtual_ticks: up to ten on the line from the
// symbol's last pulse to this one (none while the switch is off or before
// the symbol's first pulse).
std::vector<VirtualTick> virtual_ticks(py::handle self, const Symbol& symbol, double new_price, std::int64_t new_us) {
  std::vector<VirtualTick> out;
  if (!nv::is_truthy(self.attr("enable_virtual_ticks"))) return out;
  py::object prev_price_obj = self.attr("_last_price").attr("get")(symbol.str);
  py::object prev_ts_obj = self.attr("_last_ts").attr("get")(symbol.str);
  if (prev_price_obj.is_none() || prev_ts_obj.is_none()) return out;
  const double prev = nv::to_float(prev_price_obj);
  const std::int64_t prev_us = epoch_of(prev_ts_obj);
  const std::int64_t delta = new_us - prev_us;
  const double gap = static_cast<double>(delta) / 1e6;
  if (gap < 1.5) return out;
  std::int64_t steps = static_cast<std::int64_t>(gap) - 1;
  if (steps > 10) steps = 10;
  for (std::int64_t i = 1; i <= steps; ++i) {
    const double f = static_cast<double>(i) / static_cast<double>(steps + 1);
    const std::int64_t t_us = prev_us + scale_us(delta, f);
    out.push_back({prev + (new_price - prev) * f,
                   static_cast<std::int64_t>(std::trunc(static_cast<double>(t_us) / 1e6 * 1000.0))});
  }
  return out;
}

// One member of a price pulse: its symbol and price, when they could be read.
struct PulseEntry {
  std::optional<Symbol> symbol;
  std::optional<double> price;
};

// The pulse's prices and time, remembered for the next pulse; a member that
// fails is skipped.
void remember_pulse(py::handle self, const std::vector<PulseEntry>& entries, std::int64_t now) {
  py::object last_price = self.attr("_last_price");
  py::object last_ts = self.attr("_last_ts");
  py::object when = utc_datetime(now);
  for (const PulseEntry& e : entries) {
    if (!e.symbol || !e.price) continue;
    try {
      last_price[e.symbol->str] = *e.price;
      last_ts[e.symbol->str] = when;
    } catch (py::error_already_set& err) {
      if (!nv::is_ordinary_error(err)) throw;
    }
  }
}

bool ordinary_current() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    return nv::is_ordinary_error(e);
  } catch (...) {
    return true;
  }
}

// A price pulse for the source's own intake: nothing there awaits.
void price_pulse(py::handle self, SourceView& view, const std::vector<PulseEntry>& entries) {
  const std::int64_t now = nv::now_us();
  for (const PulseEntry& e : entries) {
    if (!e.symbol || !e.price) continue;
    try {
      for (const VirtualTick& vt : virtual_ticks(self, *e.symbol, *e.price, now))
        intake_virtual(view, *e.symbol, vt.price, vt.ms);
    } catch (...) {
      if (!ordinary_current()) throw;
    }
  }
  remember_pulse(self, entries, now);
}

// A price pulse for another handler: each virtual tick awaited as a message.
nv::Task<void> price_pulse(py::object self, py::object handler, std::vector<PulseEntry> entries) {
  const std::int64_t now = nv::now_us();
  for (const PulseEntry& e : entries) {
    if (!e.symbol || !e.price) continue;
    std::exception_ptr failure;
    try {
      for (const VirtualTick& vt : virtual_ticks(self, *e.symbol, *e.price, now))
        co_await handler(virtual_message(*e.symbol, vt.price, vt.ms));
    } catch (...) {
      if (!ordinary_current()) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
  }
  remember_pulse(self, entries, now);
}

template <class F>
std::optional<double> read_price(F&& read) {
  try {
    return read();
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
  } catch (std::exception&) {
  }
  return std::nullopt;
}

template <class F>
std::optional<Symbol> read_symbol(F&& read) {
  try {
    return read();
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
  }
  return std::nullopt;
}

nv::Task<void> send_pong(py::handle self, std::string text) {
  co_await self.attr("ws").attr("send")(py::str(text));
}

// A frame read as the host reads it, for a handler of its own (or a frame
// that only the host's reader accepts).
nv::Task<void> handle_decoded(py::object self, py::object handler, py::object data) {
  py::object type = data.attr("get")("type");
  if (py::str("ping").equal(type)) {
    py::dict pong;
    pong["type"] = "pong";
    pong["timestamp"] = data.attr("get")("timestamp");
    co_await send_pong(self, py::module_::import("json").attr("dumps")(pong).cast<std::string>());
    co_return;
  }
  if (py::str("hb").equal(type)) {
    py::dict rewritten;
    rewritten["type"] = "market_prices";
    for (const char* name : {"prices", "bid", "ask"}) {
      py::object v = data.attr("get")(name);
      rewritten[name] = nv::is_truthy(v) ? v : py::dict();
    }
    data = std::move(rewritten);
  }
  if (py::str("market_prices").equal(data.attr("get")("type"))) {
    py::object prices = data.attr("get")("prices");
    if (!nv::is_truthy(prices)) prices = py::dict();
    if (PyDict_Check(prices.ptr())) {
      std::vector<PulseEntry> entries;
      for (auto item : py::reinterpret_borrow<py::dict>(prices)) {
        py::handle key = item.first, value = item.second;
        entries.push_back({read_symbol([&] { return normalize_symbol(key); }),
                           read_price([&] { return nv::to_float(value); })});
      }
      co_await price_pulse(self, handler, std::move(entries));
    }
  }
  co_await handler(data);
}

// A parsed frame for the source's own intake.
void handle_parsed(py::object self, PyObject* source, const mk::JsonValue& root, std::string* pong) {
  if (!root.is_object()) {
    nv::raise_attribute_error(std::string("'") + mk::python_type_name(root) + "' object has no attribute 'get'");
  }
  mk::MessageKind kind = mk::message_kind(root["type"]);
  if (kind == mk::MessageKind::ping) {
    *pong = mk::pong_text(root["timestamp"]);
    return;
  }
  SourceView view = view_of(source);
  if (kind == mk::MessageKind::hb || kind == mk::MessageKind::market_prices) {
    mk::JsonValue prices = root["prices"];
    if (prices.is_object()) {
      std::vector<PulseEntry> entries;
      for (mk::JsonMember m : prices.object_members()) {
        entries.push_back({read_symbol([&] { return symbol_of_key(m.key); }),
                           read_price([&] { return mk::to_float(m.value); })});
      }
      price_pulse(self, view, entries);
    }
  }
  intake_frame(view, root);
}

// json.loads(frame), or nothing when the host's reader refuses it.
std::optional<py::object> decode(py::handle frame) {
  try {
    return py::module_::import("json").attr("loads")(frame);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;  // JSONDecodeError, UnicodeDecodeError
  }
  return std::nullopt;
}

// One frame of the receive loop.
nv::Task<void> handle_frame(py::object self, mk::MessageParser& parser, py::object frame) {
  py::object handler = self.attr("message_handler");
  PyObject* source = own_intake_source(handler);
  // A frame with no UTF-8 text (lone surrogates, another type) goes to the host's reader.
  const std::optional<std::string_view> text = source ? mk::frame_utf8(frame) : std::nullopt;
  if (text) {
    mk::JsonValue root;
    if (parser.parse(*text, root)) {
      std::string pong;
      handle_parsed(self, source, root, &pong);
      if (!pong.empty()) co_await send_pong(self, std::move(pong));
      co_return;
    }
  }
  std::optional<py::object> data = decode(frame);
  if (!data) co_return;  // not JSON: skipped without a word
  co_await handle_decoded(self, handler, std::move(*data));
}

bool connection_closed_ok(const py::error_already_set& e) {
  return e.matches(py::module_::import("websockets.exceptions").attr("ConnectionClosedOK"));
}

// _receive_loop: one message at a time until the stream ends.
nv::Task<void> receive_loop(py::object self) {
  mk::MessageParser parser;
  py::object ws = self.attr("ws");
  const std::string label = shard_label(self);
  while (true) {
    py::object frame;
    bool closed_cleanly = false;
    std::string loop_error;
    try {
      frame = co_await ws.attr("recv")();
    } catch (py::error_already_set& e) {
      if (!nv::is_ordinary_error(e)) throw;  // cancelled by stop: ends without a word
      if (connection_closed_ok(e)) {
        closed_cleanly = true;
      } else {
        loop_error = nv::error_text(e);
      }
    }
    if (closed_cleanly) {
      // The backend closed the stream: the connection is gone as surely as
      // after a failure, and nothing reconnects.
      set(self, "running", py::bool_(false));
      log().info(label + "Connection closed by the backend");
      co_return;
    }
    if (!frame) {
      log().error(label + "Loop error: " + loop_error);
      set(self, "running", py::bool_(false));
      co_return;
    }
    std::optional<py::error_already_set> failure;
    try {
      co_await handle_frame(self, parser, std::move(frame));
    } catch (...) {
      if (!ordinary_current()) throw;
      failure.emplace(current_python_error());
    }
    if (failure) log().exception(label + "Message error: " + nv::error_text(*failure), *failure);
  }
}

py::object spawn_receive_loop(py::handle self) {
  py::object owner = py::reinterpret_borrow<py::object>(self);
  return nv::spawn_task(nv::to_python(receive_loop(owner).named("_WebSocketShard._receive_loop")));
}

// The trimmed token, "" when there is none.
std::string token_of(py::handle self) {
  py::object token = self.attr("token");
  if (token.is_none()) return {};
  return token.attr("strip")().cast<std::string>();
}

nv::Task<void> shard_start(py::object self) {
  const std::string label = shard_label(self);
  std::string address, shown;
  const std::string token = token_of(self);
  mk::StreamCredentials credentials;
  credentials.token = token;
  std::optional<std::string> failure;
  bool hides_secret = false;
  try {
    const std::string url = str_of(self.attr("websocket_url"));
    shown = mk::display_address(url);
    log().info(label + "Connecting to " + shown);
    address = mk::append_query(url, mk::token_query(token));
    py::object ws = co_await py::module_::import("websockets")
                        .attr("connect")(address, py::arg("ping_interval") = kPingInterval,
                                         py::arg("logger") = mk::redacting_logger(address, shown, credentials));
    set(self, "ws", ws);
    set(self, "running", py::bool_(true));
    log().info(label + "✅ Connected (backend market WS)");
    set(self, "task", spawn_receive_loop(self));
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;  // a cancellation passes untouched
    set(self, "running", py::bool_(false));
    const std::string text = nv::error_text(e);
    const std::string redacted = mk::redact(text, address, shown, credentials);
    log().error(label + "Connection failed: " + redacted);
    if (redacted == text) throw;
    hides_secret = true;
    failure = redacted;
  }
  // The error quoted the token: the caller gets its text without it.
  if (hides_secret) nv::raise_error(PyExc_ConnectionError, *failure);
}

nv::Task<void> shard_stop(py::object self) {
  set(self, "running", py::bool_(false));
  py::object task = self.attr("task");
  if (!task.is_none()) co_await nv::cancel_and_wait(task);
  py::object ws = self.attr("ws");
  if (!ws.is_none()) {
    co_await ws.attr("close")();
    set(self, "ws", py::none());
    log().info(shard_label(self) + "Disconnected");
  }
}

// _emit_virtual_ticks(symbol, new_price, new_ts) called on its own.
nv::Task<void> emit_virtual_ticks(py::object self, py::object symbol, double new_price, py::object new_ts) {
  Symbol s = normalize_symbol(symbol);
  const std::int64_t now = epoch_of(new_ts);
  py::object handler = self.attr("message_handler");
  if (PyObject* source = own_intake_source(handler)) {
    SourceView view = view_of(source);
    for (const VirtualTick& vt : virtual_ticks(self, s, new_price, now)) intake_virtual(view, s, vt.price, vt.ms);
    co_return;
  }
  for (const VirtualTick& vt : virtual_ticks(self, s, new_price, now))
    co_await handler(virtual_message(s, vt.price, vt.ms));
}

}  // namespace

void init_shard(py::module_& m) {
  m.attr("_RedactingLogger") = mk::redacting_logger_class();

  py::object shard =
      nv::ClassBuilder(m, "_WebSocketShard")
          .doc("One connection of TickStreamSource to the backend market stream.")
          .init("(self, shard_id, symbols, websocket_url, message_handler, *, token=None, enable_virtual_ticks=False)",
                [](py::handle self, py::handle shard_id, py::handle symbols, py::handle websocket_url,
                   py::handle message_handler, py::handle token, py::handle enable_virtual_ticks) {
                  set(self, "shard_id", shard_id);
                  set(self, "symbols", symbols);
                  set(self, "websocket_url", websocket_url);
                  set(self, "message_handler", message_handler);
                  set(self, "token", token);
                  set(self, "enable_virtual_ticks", enable_virtual_ticks);
                  set(self, "ws", py::none());
                  set(self, "client_id", py::none());
                  set(self, "running", py::bool_(false));
                  set(self, "task", py::none());
                  set(self, "subscriptions", py::set());
                  set(self, "_last_price", py::dict());
                  set(self, "_last_ts", py::dict());
                })
          .method("start", "(self)",
                  [](py::object self) {
                    return nv::method_coroutine(shard_start(self), "_WebSocketShard.start", self);
                  })
          .method("stop", "(self)",
                  [](py::object self) { return nv::method_coroutine(shard_stop(self), "_WebSocketShard.stop", self); })
          .method("_receive_loop", "(self)",
                  [](py::object self) {
                    return nv::to_python(receive_loop(self).named("_WebSocketShard._receive_loop"));
                  })
          .method("_emit_virtual_ticks", "(self, symbol, new_price, new_ts)",
                  [](py::object self, py::object symbol, py::handle new_price, py::object new_ts) {
                    const double price = nv::to_float(new_price);
                    return nv::method_coroutine(emit_virtual_ticks(self, std::move(symbol), price, std::move(new_ts)),
                                                "_WebSocketShard._emit_virtual_ticks", self);
                  })
          .build();
  m.attr("_WebSocketShard") = shard;
  refs().shard_class = shard;
}

// ---- the loop -----------------------------------------------------------------------------

PyObject* own_intake_source(py::handle handler) {
  if (!handler || !PyMethod_Check(handler.ptr())) return nullptr;
  if (PyMethod_GET_FUNCTION(handler.ptr()) != refs().handle_shard_message.ptr()) return nullptr;
  PyObject* self = PyMethod_GET_SELF(handler.ptr());
  int r = PyObject_IsInstance(self, refs().source_class.ptr());
  if (r < 0) throw py::error_already_set();
  return r ? self : nullptr;
}

}  // namespace qorvex::data::tick_stream_source
