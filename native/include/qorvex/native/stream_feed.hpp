#pragma once
// What the SDK's tick feeds (TickFeed, Streamer) share: the stream address
// they give their PSXStreamClient, and the bracket of one run of the client
// (start, wait for the stream to end, stop). GIL held, loop thread.
#include <pybind11/pybind11.h>

#include <string>

#include "qorvex/native/coro.hpp"
#include "qorvex/native/export.hpp"
#include "qorvex/native/output.hpp"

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

}  // namespace qorvex::native
