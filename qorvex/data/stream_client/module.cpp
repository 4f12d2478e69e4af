// qorvex.data.stream_client: PSXStreamClient, the WebSocket client of the
// backend's market stream, and its tick record TickData.
#include "client.hpp"
#include "qorvex/native/classes.hpp"
#include "qorvex/native/errors.hpp"

namespace qorvex::data::stream_client {

namespace {

// `.owned_by(self)`: the coroutine holds its client where the GC sees it.
template <class T>
py::object coroutine(nv::Task<T> task, const char* qualname, py::handle self) {
  return nv::to_python(std::move(task).named(qualname).owned_by(py::reinterpret_borrow<py::object>(self)));
}

void init_client(const nv::Args& a) {
  py::handle self = a[0];
  py::handle ws_url = a["ws_url"];
  py::setattr(self, "_core", make_core_holder());
  py::object url;
  if (nv::is_truthy(ws_url)) {
    url = py::reinterpret_borrow<py::object>(ws_url);
  } else {
    py::object settings = py::module_::import("qorvex.config").attr("settings");
    py::object base = settings.attr("resolve_backend_ws_base")(py::arg("paper") = a["paper"]);
    url = py::str(text_of(base) + "/ws/market");
  }
  py::setattr(self, "ws_url", url);
  for (const char* name : {"token", "api_key", "secret_key", "market_type", "auto_reconnect", "heartbeat_interval"}) {
    py::setattr(self, name, a[name]);
  }
  py::setattr(self, "ws", py::none());
  py::setattr(self, "is_connected", py::bool_(false));
  py::setattr(self, "is_running", py::bool_(false));
  py::setattr(self, "subscription_keys", py::list());
  py::setattr(self, "tick_callbacks", py::list());
  py::setattr(self, "connection_callbacks", py::list());
  py::setattr(self, "reconnect_delay", py::float_(1.0));
  py::setattr(self, "max_reconnect_delay", py::float_(60.0));
  py::setattr(self, "_receive_task", py::none());
  log().info("PSXStreamClient initialized: " + mk::display_address(text_of(url)));
}

py::object make_client_class(py::module_& m) {
  using A = const nv::Args&;
  return nv::ClassBuilder(m, "PSXStreamClient")
      .doc("WebSocket client of the backend's market stream (/ws/market).\n\n"
           "Keeps the latest tick of every symbol the stream delivers and hands each tick\n"
           "to the registered callbacks, on the event loop that awaits start().")
      .init("(self, *, ws_url=None, token=None, api_key=None, secret_key=None, paper=True, market_type='REG', "
            "auto_reconnect=True, heartbeat_interval=30.0)",
            init_client)
      .method("connect", "(self)",
              [](A a) { return coroutine(connect(a[0]), "PSXStreamClient.connect", a[0]); },
              "Opens the connection; true when it is open.")
      .method("disconnect", "(self)",
              [](A a) { return coroutine(disconnect(a[0]), "PSXStreamClient.disconnect", a[0]); },
              "Closes the connection and reports it as closed.")
      .method("_emit_ticks_from_price_maps", "(self, data)",
              [](A a) { emit_price_maps_py(a[0], *core_of(a[0]), a[1]); })
      .method("_handle_message", "(self, message)",
              [](A a) {
                return coroutine(handle_message_py(a[0], py::reinterpret_borrow<py::object>(a[1])),
                                 "PSXStreamClient._handle_message", a[0]);
              })
      .method("_send_pong", "(self, timestamp)",
              [](A a) {
                return coroutine(send_pong_py(a[0], py::reinterpret_borrow<py::object>(a[1])),
                                 "PSXStreamClient._send_pong", a[0]);
              })
      .method("_subscribe_market_data", "(self)",
              [](A a) {
                // The server pushes every symbol: there is nothing to ask for.
                return coroutine([]() -> nv::Task<void> { co_return; }(), "PSXStreamClient._subscribe_market_data",
                                 a[0]);
              })
      .method("_receive_loop", "(self)",
              [](A a) { return coroutine(receive_loop(a[0]), "PSXStreamClient._receive_loop", a[0]); })
      .method("start", "(self, symbols=None)",
              [](A a) {
                return coroutine(start(a[0], py::reinterpret_borrow<py::object>(a[1])), "PSXStreamClient.start",
                                 a[0]);
              },
              "Connects and starts the receive loop; true when streaming.")
      .method("stop", "(self)", [](A a) { return coroutine(stop(a[0]), "PSXStreamClient.stop", a[0]); },
              "Stops the receive loop and closes the connection.")
      .method("add_symbol", "(self, symbol)", [](A a) { add_symbol(a[0], a[1]); })
      .method("remove_symbol", "(self, symbol)", [](A a) { remove_symbol(a[0], a[1]); })
      .method("get_tick", "(self, symbol)", [](A a) { return get_tick(a[0], a[1]); },
              "The latest tick of a symbol; a REST quote when the stream has none; None on failure.")
      .method("get_price", "(self, symbol)", [](A a) { return get_price(a[0], a[1]); },
              "The latest price of a symbol, as get_tick finds it, or None.")
      .method("register_tick_callback", "(self, callback)",
              [](A a) { a[0].attr("tick_callbacks").attr("append")(a[1]); })
      .method("register_connection_callback", "(self, callback)",
              [](A a) { a[0].attr("connection_callbacks").attr("append")(a[1]); })
      .method("get_cached_prices", "(self)", [](A a) { return get_cached_prices(a[0]); },
              "A new map from symbol to last price of every cached tick.")
      .property(
          "subscribed_symbols", [](A a) { return symbols_snapshot(a[0]); },
          [](A a) { replace_symbols(a[0], a[1]); }, "The symbols of interest (a copy; upper case).")
      .property(
          "tick_cache", [](A a) { return tick_cache_snapshot(a[0]); }, std::string("The latest tick per symbol (a copy)."))
      .build();
}

}  // namespace

}  // namespace qorvex::data::stream_client

PYBIND11_MODULE(stream_client, m) {
  namespace sc = qorvex::data::stream_client;
  pybind11::module_::import("qorvex._native");
  m.doc() = "WebSocket client of the backend's market stream, and its tick record.";
  m.attr("logger") = sc::nv::Logger(sc::kModule).get();
  m.attr("TickData") = sc::make_tick_data_class(m);
  sc::init_dispatch(m);
  sc::init_connection(m);
  m.attr("PSXStreamClient") = sc::make_client_class(m);
}
