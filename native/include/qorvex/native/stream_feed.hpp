#pragma once
// What the SDK's tick feeds (TickFeed, Streamer) share: their module's
// setup and the PSXStreamClient each owns, the stream address they give it,
// and the bracket of one run of the client (start, wait for the stream to
// end, stop). GIL held, loop thread.
#include <pybind11/pybind11.h>

#include <string>

#include "qorvex/native/coro.hpp"
#include "qorvex/native/export.hpp"
#include "qorvex/native/output.hpp"
#include "qorvex/native/patch.hpp"

namespace qorvex::native {

// `ws_url` trimmed; when it is None, empty or blank, the answer of
// settings.resolve_backend_ws_base(paper=paper). Then that address itself
// when it holds "/ws/" anywhere, else it without trailing "/" followed by
// "/ws/market".
QORVEX_NATIVE_API std::string feed_stream_address(pybind11::handle ws_url, pybind11::handle paper,
                                                  pybind11::handle settings);

// One run of a feed's client: awaits client.start(symbols); a false answer
// raises ConnectionError(failure_message). Otherwise logs `connected_line`
// at info level, waits until the receive task the client holds at that
// moment ends (a cancellation of that wait, from either side, is
// swallowed), and always awaits client.stop() before it ends; an error of
// the wait other than a cancellation then propagates.
QORVEX_NATIVE_API Task<void> run_feed(pybind11::object client, pybind11::object symbols, std::string failure_message,
                                      const Logger& logger, std::string connected_line);

// The module of a feed. Made once at the module's init, it imports
// qorvex._native, sets the module's `logger` (logging.getLogger(name)),
// through which log() writes as the attribute is at each call, and binds
// `settings` (from qorvex.config) and `PSXStreamClient` (from
// qorvex.data.stream_client) on the module, both read there at each use.
class QORVEX_NATIVE_API FeedModule {
 public:
  FeedModule(pybind11::module_& m, std::string name);
  const Logger& log() const { return log_; }
  // The feed's PSXStreamClient: the address feed_stream_address makes of
  // `ws_url` and `paper`, and the credentials as given.
  pybind11::object make_client(pybind11::handle ws_url, pybind11::handle paper, pybind11::handle token,
                               pybind11::handle api_key, pybind11::handle secret_key) const;

 private:
  Logger log_;
  PatchPoint settings_;
  PatchPoint client_class_;
};

}  // namespace qorvex::native
