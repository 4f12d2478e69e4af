// PSXStreamClient's connection and lifecycle: connect, disconnect, the
// receive loop with its time-out and its one reconnection attempt, start and
// stop. All of it runs on the event loop that awaits start; the WebSocket
// connection is a `websockets` client connection awaited from here.
#include "client.hpp"
#include "qorvex/native/classes.hpp"
#include "qorvex/native/coro_loop.hpp"
#include "qorvex/native/errors.hpp"

namespace qorvex::data::stream_client {

namespace {

constexpr double kPingInterval = 30.0;
constexpr double kPingTimeout = 10.0;
constexpr double kReceiveTimeout = 60.0;
// Bytes the connection buffers before it stops reading the socket: room for
// many messages, so a busy stream is read in long runs.
constexpr long kReadLimit = 1 << 20;

py::module_ asyncio() { return py::module_::import("asyncio"); }

void set(py::handle self, const char* name, py::handle value) { py::setattr(self, name, value); }

// The credentials the client holds, by the choice of the protocol: the key
// pair when both are set, else the trimmed token.
mk::StreamCredentials credentials_of(py::handle self) {
  mk::StreamCredentials c;
  py::object key = self.attr("api_key");
  py::object secret = self.attr("secret_key");
  if (nv::is_truthy(key) && nv::is_truthy(secret)) {
    c.api_key = text_of(key);
    c.secret_key = text_of(secret);
    return c;
  }
  py::object token = self.attr("token");
  if (!nv::is_truthy(token)) return c;
  c.token = text_of(token.attr("strip")());
  return c;
}

// The WebSocket connection is closed (websockets' ConnectionClosed).
bool is_connection_closed(const py::error_already_set& e) {
  return e.matches(py::module_::import("websockets.exceptions").attr("ConnectionClosed"));
}

// The next message if one is already waiting (`recv()` that returns without
// suspending), else nothing; a closed connection raises as recv does.
std::optional<py::object> ready_message(const py::object& ws) {
  py::object coro = ws.attr("recv")();
  PyObject* result = nullptr;
  PySendResult r = PyIter_Send(coro.ptr(), Py_None, &result);
  if (r == PYGEN_RETURN) return py::reinterpret_steal<py::object>(result);
  if (r == PYGEN_ERROR) throw py::error_already_set();
  Py_XDECREF(result);
  // It had to wait: drop this wait (recv is safe to abandon) and wait with
  // the time-out instead.
  coro.attr("close")();
  return std::nullopt;
}

// Sends a pong; a failure is one of the message's failures.
nv::Task<void> send_pong_text(py::handle self, std::string text) {
  bool failed = false;
  std::string error;
  try {
    py::object ws = self.attr("ws");
    if (nv::is_truthy(ws)) {
      py::object sending = ws.attr("send")(py::str(text));
      co_await std::move(sending);
    }
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    failed = true;
    error = nv::error_text(e);
  }
  if (failed) log().error("Error handling message: " + error);
}

py::object spawn_receive_loop(py::handle self) {
  py::object owner = py::reinterpret_borrow<py::object>(self);
  return nv::spawn_task(nv::to_python(receive_loop(self).named("PSXStreamClient._receive_loop").owned_by(owner)));
}

}  // namespace

void init_connection(py::module_& m) { m.attr("_RedactingLogger") = mk::redacting_logger_class(); }

void notify_connection(py::handle self, bool connected) {
  py::object callbacks = self.attr("connection_callbacks");
  py::object flag = py::bool_(connected);
  for (py::handle fn : callbacks) call_logged(fn, flag, "Connection callback error: ");
}

nv::Task<bool> connect(py::handle self) {
  std::string shown, address;
  mk::StreamCredentials credentials;
  bool failed = false;
  std::string failure;
  try {
    std::string plain = text_of(self.attr("ws_url"));
    shown = mk::display_address(plain);
    log().info("Connecting to " + shown + "...");
    credentials = credentials_of(self);
    address = mk::append_query(plain, mk::credential_query(credentials));
    py::object websockets = py::module_::import("websockets");
    py::object opening = websockets.attr("connect")(
        py::str(address), py::arg("ping_interval") = kPingInterval, py::arg("ping_timeout") = kPingTimeout,
        py::arg("read_limit") = kReadLimit, py::arg("logger") = mk::redacting_logger(address, shown, credentials));
    py::object connection = co_await std::move(opening);
    set(self, "ws", connection);
    set(self, "is_connected", py::bool_(true));
    set(self, "reconnect_delay", py::float_(1.0));
    log().info("✅ WebSocket connected");
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
    failed = true;
    failure = nv::error_text(e);
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
  }
  if (failed) {
    log().error("WebSocket connection failed: " + mk::redact(failure, address, shown, credentials));
    set(self, "is_connected", py::bool_(false));
    co_return false;
  }
  notify_connection(self, true);
  co_return true;
}

nv::Task<void> disconnect(py::handle self) {
  py::object ws = self.attr("ws");
  if (nv::is_truthy(ws)) {
    try {
      py::object closing = ws.attr("close")();
      co_await std::move(closing);
    } catch (py::error_already_set& e) {
      if (!nv::is_ordinary_error(e)) throw;  // a failed close is ignored
    }
  }
  set(self, "is_connected", py::bool_(false));
  notify_connection(self, false);
  log().info("WebSocket disconnected");
}

nv::Task<void> receive_loop(py::handle self) {
  std::shared_ptr<Core> core = core_of(self);
  std::exception_ptr pending;  // a cancellation or an exit: no reconnection
  try {
    while (truthy_attr(self, "is_running")) {
      py::object ws = self.attr("ws");
      if (!nv::is_truthy(ws)) break;
      std::optional<py::object> message = ready_message(ws);
      if (!message) {
        py::module_ aio = asyncio();
        bool timed_out = false;
        try {
          py::object waiting = aio.attr("wait_for")(ws.attr("recv")(), kReceiveTimeout);
          py::object received = co_await std::move(waiting);
          message = std::move(received);
        } catch (py::error_already_set& e) {
          if (!e.matches(aio.attr("TimeoutError"))) throw;
          timed_out = true;
        }
        if (timed_out) {
          log().warning("WebSocket receive timeout (60s)");
          continue;
        }
      }
      std::optional<std::string> pong = dispatch(self, *core, *message);
      if (pong) {
        nv::Task<void> sending = send_pong_text(self, std::move(*pong));
        co_await std::move(sending);
      }
    }
  } catch (py::error_already_set& e) {
    if (is_connection_closed(e)) {
      log().warning("WebSocket connection closed");
    } else if (nv::is_ordinary_error(e)) {
      log().error("Error in receive loop: " + nv::error_text(e));
    } else {
      pending = std::current_exception();
    }
  } catch (const std::exception& e) {
    log().error(std::string("Error in receive loop: ") + e.what());
  }
  nv::Task<void> closing = disconnect(self);
  co_await std::move(closing);
  if (!pending && truthy_attr(self, "auto_reconnect") && truthy_attr(self, "is_running")) {
    py::object delay = self.attr("reconnect_delay");
    log().info("Attempting reconnection in " + text_of(delay) + "s...");
    py::object waiting = asyncio().attr("sleep")(delay);
    co_await std::move(waiting);
    py::object doubled = py::reinterpret_steal<py::object>(PyNumber_Multiply(delay.ptr(), py::int_(2).ptr()));
    if (!doubled) throw py::error_already_set();
    set(self, "reconnect_delay", py::module_::import("builtins").attr("min")(doubled, self.attr("max_reconnect_delay")));
    nv::Task<bool> reconnecting = connect(self);
    bool reconnected = co_await std::move(reconnecting);
    if (reconnected) set(self, "_receive_task", spawn_receive_loop(self));
  }
  if (pending) std::rethrow_exception(pending);
}

nv::Task<bool> start(py::handle self, py::object symbols) {
  if (truthy_attr(self, "is_running")) {
    log().warning("WebSocket client already running");
    co_return false;
  }
  set(self, "is_running", py::bool_(true));
  bool connected = false;
  std::exception_ptr failure;
  try {
    if (nv::is_truthy(symbols)) set_symbols(*core_of(self), upper_symbols(symbols));
    nv::Task<bool> connecting = connect(self);
    connected = co_await std::move(connecting);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure || !connected) {
    // A start that failed, or raised, leaves the client idle.
    set(self, "is_running", py::bool_(false));
    if (failure) std::rethrow_exception(failure);
    co_return false;
  }
  set(self, "_receive_task", spawn_receive_loop(self));
  log().info("WebSocket client started");
  co_return true;
}

nv::Task<void> stop(py::handle self) {
  if (!truthy_attr(self, "is_running")) co_return;
  set(self, "is_running", py::bool_(false));
  py::object task = self.attr("_receive_task");
  // Its end was reported where it happened; what it ended with is not
  // raised again here.
  if (!task.is_none()) {
    nv::Task<py::object> ending = nv::cancel_and_wait(task);
    co_await std::move(ending);
  }
  nv::Task<void> closing = disconnect(self);
  co_await std::move(closing);
  log().info("WebSocket client stopped");
}

nv::Task<void> send_pong_py(py::handle self, py::object timestamp) {
  py::object ws = self.attr("ws");
  if (!nv::is_truthy(ws)) co_return;
  py::dict pong;
  pong["type"] = "pong";
  pong["timestamp"] = timestamp;
  py::object sending = ws.attr("send")(py::module_::import("json").attr("dumps")(pong));
  co_await std::move(sending);
}

nv::Task<void> handle_message_py(py::handle self, py::object message) {
  std::optional<std::string> pong = dispatch(self, *core_of(self), message);
  if (pong) {
    nv::Task<void> sending = send_pong_text(self, std::move(*pong));
    co_await std::move(sending);
  }
}

}  // namespace qorvex::data::stream_client
