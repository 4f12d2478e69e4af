#pragma once
// qorvex.data.price_poller: the parts of one module, shared by its units.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "qorvex/native/output.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/pylock.hpp"

namespace qorvex::data::price_poller {

namespace py = pybind11;
namespace nv = qorvex::native;

inline constexpr const char* kModule = "qorvex.data.price_poller";

// Names of the module read at each use, so that replacing them works as in
// Python: `logger` (every line of the bucket and the queue), `time` (the
// monotonic clock of waits), `asyncio` (its sleep), the classes the queue
// makes and `_TOKEN_WAIT_SECONDS` (the longest wait for a request's token).
struct ModuleNames {
  nv::PatchPoint logger, time, asyncio;
  nv::PatchPoint fetch_priority, price_update, token_bucket, token_wait;
};
ModuleNames& names();

// A line on the module's logger (level check first).
void log_at(nv::LogLevel level, std::string_view message);
// The lazy form: `make()` runs only when the level is enabled.
template <class F>
void log_lazy(nv::LogLevel level, F&& make) {
  nv::log_on(names().logger.get(), level, std::forward<F>(make));
}

// str(obj) as the host writes it (an f-string's `{obj}`): an int's digits and a
// float's shortest round-trip text computed here, anything else by its str.
std::string host_text(py::handle obj);

// time.monotonic() through the module's `time`, read now.
double monotonic_seconds();
// asyncio.sleep(seconds) through the module's `asyncio`, read now (an awaitable).
py::object sleep_for(double seconds);

// Runs `f()` as `with lock:` would (lock a threading.Lock). When no thread
// holds the lock, `f` runs without taking it: with the GIL held from start
// to end and no Python code run inside, no other thread can be in the
// guarded section meanwhile (pylock.hpp). `f` must therefore run no Python
// code: plain C++ state, native clocks, exact dict reads.
template <class F>
decltype(auto) with_lock(const py::object& lock, F&& f) {
  if (nv::lock_is_free(lock.ptr())) return std::forward<F>(f)();
  nv::HeldLock held(lock);
  return std::forward<F>(f)();
}

// FetchPriority and PriceUpdate (records.cpp).
void add_records(py::module_& m);
// TokenBucket (token_bucket.cpp).
void add_token_bucket(py::module_& m);
// PriceFetcherQueue (fetch_queue.cpp).
void add_fetch_queue(py::module_& m);
// _run_demo, the demonstration program's entry (demo.cpp).
void add_demo(py::module_& m);

}  // namespace qorvex::data::price_poller
