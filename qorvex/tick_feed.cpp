// qorvex.tick_feed: TickFeed, the blocking and awaitable tick feed of the
// backend's market stream, a thin owner of one PSXStreamClient.
#include <pybind11/pybind11.h>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/coro.hpp"
#include "qorvex/native/coro_loop.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/pynum.hpp"
#include "qorvex/native/stream_feed.hpp"

namespace py = pybind11;
namespace nv = qorvex::native;

namespace {

const nv::FeedModule* g_feed = nullptr;

py::module_ asyncio() { return py::module_::import("asyncio"); }

// symbol.strip().upper(): a symbol as subscribe and unsubscribe take it.
py::object trimmed_upper(py::handle symbol) { return symbol.attr("strip")().attr("upper")(); }

void init_feed(py::handle self, py::handle api_key, py::handle secret_key, py::handle token, py::handle symbols,
               py::handle paper, py::handle ws_url) {
  py::setattr(self, "_client", g_feed->make_client(ws_url, paper, token, api_key, secret_key));
  py::list upper;
  if (nv::is_truthy(symbols)) {
    for (py::handle s : symbols) upper.append(s.attr("upper")());
  }
  py::setattr(self, "_symbols", upper);
}

void subscribe(py::handle self, py::handle symbol) {
  py::object s = trimmed_upper(symbol);
  py::list symbols = self.attr("_symbols");
  if (!symbols.contains(s)) symbols.append(s);
  self.attr("_client").attr("add_symbol")(s);
}

void unsubscribe(py::handle self, py::handle symbol) {
  py::object s = trimmed_upper(symbol);
  py::list kept;
  for (py::handle x : self.attr("_symbols")) {
    if (!x.equal(s)) kept.append(x);
  }
  py::setattr(self, "_symbols", kept);
  self.attr("_client").attr("remove_symbol")(s);
}

// The run on the caller's loop; the feed remembers that loop meanwhile, so
// that stop() from another thread can reach it.
nv::Task<void> start_async(py::handle self) {
  py::object client = self.attr("_client");
  py::list symbols = self.attr("_symbols");
  std::string shown = py::len(symbols) ? py::str(symbols).cast<std::string>() : std::string("all symbols");
  py::setattr(self, "_loop", nv::running_loop());
  std::exception_ptr error;
  try {
    py::object given = py::len(symbols) ? py::object(symbols) : py::object(py::none());
    nv::Task<void> run = nv::run_feed(client, std::move(given), "TickFeed: failed to connect to backend WebSocket",
                                      g_feed->log(), "TickFeed connected — streaming " + shown);
    co_await std::move(run);
  } catch (...) {
    error = std::current_exception();
  }
  py::setattr(self, "_loop", py::none());
  if (error) std::rethrow_exception(error);
}

nv::Task<void> stop_async(py::handle self) {
  py::object stopping = self.attr("_client").attr("stop")();
  co_await std::move(stopping);
}

// stop(): the client's stop on the loop that runs the feed, from any thread;
// when the feed is not running, on the calling thread's loop. Never raises.
void stop(py::handle self) {
  try {
    py::module_ aio = asyncio();
    py::object feed_loop = py::getattr(self, "_loop", py::none());
    py::object current = aio.attr("_get_running_loop")();
    py::object client = self.attr("_client");
    if (!feed_loop.is_none() && !feed_loop.attr("is_closed")().cast<bool>()) {
      if (current.is(feed_loop)) {
        feed_loop.attr("create_task")(client.attr("stop")());
      } else {
        aio.attr("run_coroutine_threadsafe")(client.attr("stop")(), feed_loop);
      }
      return;
    }
    py::object loop = current.is_none() ? aio.attr("get_event_loop_policy")().attr("get_event_loop")() : current;
    if (loop.attr("is_running")().cast<bool>()) {
      loop.attr("create_task")(client.attr("stop")());
    } else {
      loop.attr("run_until_complete")(client.attr("stop")());
    }
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;
  } catch (const std::exception&) {
  }
}

// start(): a loop of its own on the calling thread (asyncio.run: what is
// still pending is cancelled and allowed to finish, then the loop closes),
// running start_async to its end. Ctrl+C ends the run normally after the
// client is stopped: the host's runner turns it into a cancellation of the
// run, which start_async absorbs; an interrupt that reaches the caller all
// the same (an older host, or one during the connection) is absorbed here.
void start(py::handle self) {
  py::module_ aio = asyncio();
  if (!aio.attr("_get_running_loop")().is_none()) {
    nv::raise_runtime_error("TickFeed.start() cannot be called from a running event loop; await start_async() instead");
  }
  try {
    aio.attr("run")(self.attr("start_async")());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyboardInterrupt)) throw;
  }
  py::setattr(self, "_loop", py::none());
}

}  // namespace

PYBIND11_MODULE(tick_feed, m) {
  m.doc() =
      "TickFeed: a clean blocking and asynchronous interface for real-time market data.\n\n"
      "    from qorvex import TickFeed\n\n"
      "    feed = TickFeed(api_key=\"...\", secret_key=\"...\", symbols=[\"OGDC\", \"HBL\"])\n"
      "    feed.on_tick(lambda t: print(t.symbol, t.price))\n"
      "    feed.start()        # blocks until Ctrl+C\n\n"
      "For asynchronous use, await feed.start_async() on an event loop.\n";
  g_feed = new nv::FeedModule(m, "qorvex.tick_feed");
  m.attr("TickFeed") =
      nv::ClassBuilder(m, "TickFeed")
          .doc("Real-time ticks of the backend's market stream.\n\n"
               "Connects to /ws/market with the API key and secret directly (no token-exchange\n"
               "step) and fires the registered callbacks for every tick received:\n\n"
               "    feed = TickFeed(api_key=key, secret_key=secret, symbols=[\"OGDC\"])\n"
               "    feed.on_tick(lambda t: print(t.symbol, t.price, t.bid, t.ask))\n"
               "    feed.start()\n\n"
               "start() blocks until the stream ends, stop() is called or Ctrl+C.")
          .init("(self, *, api_key=None, secret_key=None, token=None, symbols=None, paper=True, ws_url=None)",
                init_feed,
                "api_key: API key of the paper or live environment (preferred).\n"
                "secret_key: secret key paired with api_key.\n"
                "token: a stream token exchanged beforehand (older way; api_key is preferred).\n"
                "symbols: initial symbols; subscribe() adds more later.\n"
                "paper: True for the paper environment's backend, False for the live one.\n"
                "ws_url: overrides the stream's base address (custom deployments).")
          .method("on_tick", "(self, callback)",
                  [](py::handle self, py::handle callback) {
                    self.attr("_client").attr("register_tick_callback")(callback);
                    return py::reinterpret_borrow<py::object>(self);
                  },
                  "Registers a callback taking one TickData; returns the feed.")
          .method("subscribe", "(self, symbol)", subscribe,
                  "Adds a symbol to the stream (also while it runs).\n\n"
                  "symbol: a ticker such as \"OGDC\"; surrounding spaces are stripped and it is upper-cased.")
          .method("unsubscribe", "(self, symbol)", unsubscribe,
                  "Removes a symbol from the stream (also while it runs).\n\n"
                  "symbol: a ticker as subscribe takes it.")
          .method("start", "(self)", start,
                  "Runs the feed on a new event loop of this thread until it ends, stop() or Ctrl+C.")
          .method("start_async", "(self)",
                  [](py::handle self) {
                    return nv::method_coroutine(start_async(self), "TickFeed.start_async", self);
                  },
                  "Runs the feed on the running event loop until the stream ends or it is stopped.")
          .method("stop_async", "(self)",
                  [](py::handle self) {
                    return nv::method_coroutine(stop_async(self), "TickFeed.stop_async", self);
                  },
                  "Stops the feed from a coroutine on its event loop; await it.")
          .method("stop", "(self)", stop,
                  "Stops a running feed; callable from any thread.")
          .build();
}
