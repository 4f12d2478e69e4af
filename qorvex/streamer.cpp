// qorvex.streamer: Streamer, the awaitable-only tick feed of the backend's
// market stream.
#include <pybind11/pybind11.h>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/coro.hpp"
#include "qorvex/native/stream_feed.hpp"

namespace py = pybind11;
namespace nv = qorvex::native;

namespace {

// Null until module initialisation sets it. init_streamer and run dereference it without a check,
// which holds because the class is built only after the assignment.
const nv::FeedModule* g_feed = nullptr;

void init_streamer(py::handle self, py::handle token, py::handle ws_url, py::handle paper, py::handle api_key,
                   py::handle secret_key) {
  // make_client takes its arguments in another order than this function: ws_url and paper come
  // before token. All five are plain handles, so a swapped pair would still compile. The client
  // kept in _client is what on_tick, run and stop work through.
  py::setattr(self, "_client", g_feed->make_client(ws_url, paper, token, api_key, secret_key));
}

// symbols is an owning object, not a handle, since the coroutine can outlive the call that created
// it. self is a borrowed handle and is read only before the co_await.
nv::Task<void> run(py::handle self, py::object symbols) {
  nv::Task<void> run = nv::run_feed(self.attr("_client"), std::move(symbols),
                                    "Streamer failed to connect to backend WebSocket", g_feed->log(),
                                    "Streamer connected; waiting for backend pulses…");
  co_await std::move(run);
}

nv::Task<void> stop(py::handle self) {
  // The client's stop() is called first and yields an awaitable; this coroutine finishes once that
  // has been awaited.
  py::object stopping = self.attr("_client").attr("stop")();
  co_await std::move(stopping);
}

}  // namespace

PYBIND11_MODULE(streamer, m) {
  m.doc() =
      "Lightweight market stream: connects to the Velquin backend's /ws/market and fires\n"
      "on_tick for each synthesized price pulse, the same feed the web user interface uses.\n";
  // Must come before the class is built, as its constructor and run both go through g_feed.
  g_feed = new nv::FeedModule(m, "qorvex.streamer");
  // The bare * in the constructor's signature makes the arguments keyword-only:
  // Streamer(token="t") gets paper=True and None for the other three.
  m.attr("Streamer") =
      nv::ClassBuilder(m, "Streamer")
          .doc("Awaitable tick feed of the backend's market stream.\n\n"
               "    import asyncio, os\n"
               "    streamer = Streamer(token=os.environ[\"VELQUIN_TOKEN\"])\n"
               "    streamer.on_tick(lambda t: print(t.symbol, t.price, t.bid, t.ask))\n"
               "    asyncio.new_event_loop().run_until_complete(streamer.run())\n")
          .init("(self, *, token=None, ws_url=None, paper=True, api_key=None, secret_key=None)", init_streamer)
          .method("on_tick", "(self, callback)",
                  [](py::handle self, py::handle callback) {
                    self.attr("_client").attr("register_tick_callback")(callback);
                  },
                  "Registers a callback taking one TickData.")
          .method("run", "(self, symbols=None)",
                  [](py::handle self, py::handle symbols) {
                    // The borrow takes a reference of its own, so symbols stays alive after this
                    // lambda has returned the coroutine.
                    return nv::method_coroutine(run(self, py::reinterpret_borrow<py::object>(symbols)), "Streamer.run",
                                                self);
                  },
                  "Streams until the connection is lost or the streamer is stopped; await it.\n\n"
                  "symbols: tickers to subscribe to (\"OGDC\", ...); None streams every symbol the backend sends.")
          .method("stop", "(self)",
                  [](py::handle self) { return nv::method_coroutine(stop(self), "Streamer.stop", self); },
                  "Stops a running stream; await it.")
          .build();
}
