// qorvex.data.stream_client: PSXStreamClient, the WebSocket client of the
// backend's market stream, and its tick record TickData.
#include "client.hpp"
#include "qorvex/native/classes.hpp"
#include "qorvex/native/errors.hpp"

namespace qorvex::data::stream_client {

namespace {

// Sets up the instance without opening a connection: ws is None and both state flags are false
// until connect() or start() is used. State is kept as ordinary Python attributes on self, so
// Python code can read or replace it. paper is the one argument that is not stored; it only takes
// part in choosing the URL, and has no effect when ws_url is given.
void init_client(py::handle self, py::handle ws_url, py::handle token, py::handle api_key, py::handle secret_key,
                 py::handle paper, py::handle market_type, py::handle auto_reconnect, py::handle heartbeat_interval) {
  py::setattr(self, "_core", make_core_holder());
  py::object url;
  // The test is for truth, not for None, so an empty string also falls through to the configured
  // address. A URL that is given is used exactly as it stands; "/ws/market" is not added to it.
  if (nv::is_truthy(ws_url)) {
    url = py::reinterpret_borrow<py::object>(ws_url);
  } else {
    // The settings are looked up at construction time, so a client made after settings was
    // replaced on qorvex.config uses the new one. An error from the import or from the resolver
    // leaves __init__ as an exception.
    py::object settings = py::module_::import("qorvex.config").attr("settings");
    py::object base = settings.attr("resolve_backend_ws_base")(py::arg("paper") = paper);
    // Plain concatenation: the base has to come without a trailing slash, or the path would start
    // with two.
    url = py::str(text_of(base) + "/ws/market");
  }
  py::setattr(self, "ws_url", url);
  py::setattr(self, "token", token);
  py::setattr(self, "api_key", api_key);
  py::setattr(self, "secret_key", secret_key);
  py::setattr(self, "market_type", market_type);
  py::setattr(self, "auto_reconnect", auto_reconnect);
  py::setattr(self, "heartbeat_interval", heartbeat_interval);
  py::setattr(self, "ws", py::none());
  py::setattr(self, "is_connected", py::bool_(false));
  py::setattr(self, "is_running", py::bool_(false));
  // The three lists are made anew for each instance, so clients do not share callbacks or
  // subscriptions. The register methods append to the callback lists in place, through the
  // attribute.
  py::setattr(self, "subscription_keys", py::list());
  py::setattr(self, "tick_callbacks", py::list());
  py::setattr(self, "connection_callbacks", py::list());
  py::setattr(self, "reconnect_delay", py::float_(1.0));
  py::setattr(self, "max_reconnect_delay", py::float_(60.0));
  py::setattr(self, "_receive_task", py::none());
  log().info("PSXStreamClient initialized: " + mk::display_address(text_of(url)));
}

// Two kinds of method are bound here. Those wrapped in method_coroutine give Python something to
// await, under the qualified name passed as text; the others, such as add_symbol and get_tick, do
// their work during the call. subscribed_symbols has a setter and tick_cache has none; since both
// getters return copies, changing a returned object does not change the client, and the symbol set
// is replaced by assigning to the property.
py::object make_client_class(py::module_& m) {
  return nv::ClassBuilder(m, "PSXStreamClient")
      .doc("WebSocket client of the backend's market stream (/ws/market).\n\n"
           "Keeps the latest tick of every symbol the stream delivers and hands each tick\n"
           "to the registered callbacks, on the event loop that awaits start().")
      .init("(self, *, ws_url=None, token=None, api_key=None, secret_key=None, paper=True, market_type='REG', "
            "auto_reconnect=True, heartbeat_interval=30.0)",
            init_client)
      .method("connect", "(self)",
              [](py::handle self) { return nv::method_coroutine(connect(self), "PSXStreamClient.connect", self); },
              "Opens the connection; true when it is open.")
      .method("disconnect", "(self)",
              [](py::handle self) {
                return nv::method_coroutine(disconnect(self), "PSXStreamClient.disconnect", self);
              },
              "Closes the connection and reports it as closed.")
      .method("_emit_ticks_from_price_maps", "(self, data)",
              [](py::handle self, py::handle data) { emit_price_maps_py(self, *core_of(self), data); })
      .method("_handle_message", "(self, message)",
              [](py::handle self, py::handle message) {
                // The handle only borrows the caller's argument, while the coroutine may still run
                // after this lambda has returned. Taking an owning object here keeps the message
                // alive for as long as the coroutine needs it; _send_pong and start do the same
                // with their arguments.
                return nv::method_coroutine(handle_message_py(self, py::reinterpret_borrow<py::object>(message)),
                                            "PSXStreamClient._handle_message", self);
              })
      .method("_send_pong", "(self, timestamp)",
              [](py::handle self, py::handle timestamp) {
                return nv::method_coroutine(send_pong_py(self, py::reinterpret_borrow<py::object>(timestamp)),
                                            "PSXStreamClient._send_pong", self);
              })
      .method("_subscribe_market_data", "(self)",
              [](py::handle self) {
                // The server pushes every symbol: there is nothing to ask for.
                return nv::method_coroutine([]() -> nv::Task<void> { co_return; }(),
                                            "PSXStreamClient._subscribe_market_data", self);
              })
      .method("_receive_loop", "(self)",
              [](py::handle self) {
                return nv::method_coroutine(receive_loop(self), "PSXStreamClient._receive_loop", self);
              })
      .method("start", "(self, symbols=None)",
              [](py::handle self, py::handle symbols) {
                // When symbols is left out, the handle refers to Python's None and is not a null
                // pointer, so borrowing it is valid and start() receives None as a value.
                return nv::method_coroutine(start(self, py::reinterpret_borrow<py::object>(symbols)),
                                            "PSXStreamClient.start", self);
              },
              "Connects and starts the receive loop; await it for True when streaming.\n\n"
              "symbols: tickers to subscribe to (upper-cased), replacing the current set; None or empty keeps "
              "it.")
      .method("stop", "(self)",
              [](py::handle self) { return nv::method_coroutine(stop(self), "PSXStreamClient.stop", self); },
              "Stops the receive loop and closes the connection.")
      .method("add_symbol", "(self, symbol)", add_symbol,
              "Adds a ticker to the subscribed set (upper-cased).\n\n"
              "symbol: the ticker (\"OGDC\").")
      .method("remove_symbol", "(self, symbol)", remove_symbol,
              "Removes a ticker from the subscribed set and drops its cached tick.\n\n"
              "symbol: the ticker, any case.")
      .method("get_tick", "(self, symbol)", get_tick,
              "The latest tick of a symbol; a REST quote when the stream has none; None on failure.")
      .method("get_price", "(self, symbol)", get_price,
              "The latest price of a symbol, as get_tick finds it, or None.")
      .method("register_tick_callback", "(self, callback)",
              [](py::handle self, py::handle callback) { self.attr("tick_callbacks").attr("append")(callback); },
              "Registers a function called with each TickData received.\n\n"
              "callback: a callable taking one TickData; an error it raises is logged, not raised.")
      .method("register_connection_callback", "(self, callback)",
              [](py::handle self, py::handle callback) {
                // There is no check for duplicates: a callable registered twice is in the list
                // twice. Nor is the argument checked for being callable at this point.
                self.attr("connection_callbacks").attr("append")(callback);
              },
              "Registers a function called when the connection opens or closes.\n\n"
              "callback: a callable taking one bool (True: connected); an error it raises is logged, not "
              "raised.")
      .method("get_cached_prices", "(self)", get_cached_prices,
              "A new map from symbol to last price of every cached tick.")
      .property("subscribed_symbols", symbols_snapshot, replace_symbols,
                "The symbols of interest (a copy; upper case).")
      .property("tick_cache", tick_cache_snapshot, std::string("The latest tick per symbol (a copy)."))
      .build();
}

}  // namespace

}  // namespace qorvex::data::stream_client

PYBIND11_MODULE(stream_client, m) {
  namespace sc = qorvex::data::stream_client;
  // Comes first, so that the shared native module is loaded before the nv helpers are used below.
  // If it cannot be imported, importing this module fails with the same error.
  pybind11::module_::import("qorvex._native");
  m.doc() = "WebSocket client of the backend's market stream, and its tick record.";
  m.attr("logger") = sc::nv::Logger(sc::kModule).get();
  // This call also fills the record cache in record.cpp (class, slot offsets, field names), so it
  // must run before a tick is built or a record field is read. The attribute has to be called
  // "TickData", because tick_data_class() finds the class on the module by that name.
  m.attr("TickData") = sc::make_tick_data_class(m);
  sc::init_dispatch(m);
  sc::init_connection(m);
  // Published last, so that the record class and both init steps are complete before a client can
  // be constructed.
  m.attr("PSXStreamClient") = sc::make_client_class(m);
}
