// qorvex.streamer: Streamer, the awaitable-only tick feed of the backend's
// market stream.
#include <pybind11/pybind11.h>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/coro.hpp"
#include "qorvex/native/output.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/fastcall.hpp"
#include "qorvex/native/stream_feed.hpp"

namespace py = pybind11;
namespace nv = qorvex::native;

namespace {

// Lines go through the module's `logger` as it is at each call.
const nv::Logger& log() {
  static const nv::Logger* logger = new nv::Logger(nv::Logger::module_attribute("qorvex.streamer"));
  return *logger;
}

nv::PatchPoint settings_point;
nv::PatchPoint client_class;

void init_streamer(const nv::Args& a) {
  std::string address = nv::feed_stream_address(a["ws_url"], a["paper"], settings_point.get());
  py::setattr(a[0], "_client",
              client_class(py::arg("ws_url") = address, py::arg("token") = a["token"],
                           py::arg("api_key") = a["api_key"], py::arg("secret_key") = a["secret_key"],
                           py::arg("paper") = a["paper"]));
}

nv::Task<void> run(py::handle self, py::object symbols) {
  nv::Task<void> run = nv::run_feed(self.attr("_client"), std::move(symbols),
                                    "Streamer failed to connect to backend WebSocket", log(),
                                    "Streamer connected; waiting for backend pulses…");
  co_await std::move(run);
}

nv::Task<void> stop(py::handle self) {
  py::object stopping = self.attr("_client").attr("stop")();
  co_await std::move(stopping);
}

py::object coroutine(nv::Task<void> task, const char* qualname, py::handle self) {
  return nv::to_python(std::move(task).named(qualname).owned_by(py::reinterpret_borrow<py::object>(self)));
}

}  // namespace

PYBIND11_MODULE(streamer, m) {
  py::module_::import("qorvex._native");
  m.doc() =
      "Lightweight market stream: connects to the Velquin backend's /ws/market and fires\n"
      "on_tick for each synthesized price pulse, the same feed the web user interface uses.\n";
  m.attr("logger") = nv::Logger("qorvex.streamer").get();
  settings_point = nv::PatchPoint::bind(m, "settings", "qorvex.config");
  client_class = nv::PatchPoint::bind(m, "PSXStreamClient", "qorvex.data.stream_client");
  using A = const nv::Args&;
  m.attr("Streamer") =
      nv::ClassBuilder(m, "Streamer")
          .doc("Awaitable tick feed of the backend's market stream.\n\n"
               "    import asyncio, os\n"
               "    streamer = Streamer(token=os.environ[\"VELQUIN_TOKEN\"])\n"
               "    streamer.on_tick(lambda t: print(t.symbol, t.price, t.bid, t.ask))\n"
               "    asyncio.new_event_loop().run_until_complete(streamer.run())\n")
          .init("(self, *, token=None, ws_url=None, paper=True, api_key=None, secret_key=None)", init_streamer)
          .method("on_tick", "(self, callback)",
                  [](A a) { a[0].attr("_client").attr("register_tick_callback")(a[1]); },
                  "Registers a callback taking one TickData.")
          .method("run", "(self, symbols=None)",
                  [](A a) {
                    return coroutine(run(a[0], py::reinterpret_borrow<py::object>(a[1])), "Streamer.run", a[0]);
                  },
                  "Streams until the connection is lost or the streamer is stopped.")
          .method("stop", "(self)", [](A a) { return coroutine(stop(a[0]), "Streamer.stop", a[0]); })
          .build();
}
