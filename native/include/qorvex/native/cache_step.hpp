#pragma once
// The cached call of the data services: cache keys, and the step that answers
// from a cache object while its entry is fresh, else runs the fetch and
// stores what it gave.
//
//   py::str key = cache_key(py::str("snapshot"), py::make_tuple(symbol));   // "snapshot::ogdc"
//   CacheStepRules rules{"Library call failed: ", logger, DataProviderError};
//   py::object v = cached_or_fetch(self.attr("cache"), key, ttl, [&] { return fetch(symbol); },
//                                  [] { return std::string("fetch_snapshot"); }, rules);
//
// The cache is any object with `get(key)` (None, or a result with `expired`
// and `value`) and `set(key, value, ttl_seconds)`, called as Python calls
// them, so a replaced cache or a patched method is used. All need the GIL.
#include <pybind11/pybind11.h>

#include <functional>
#include <string>

#include "qorvex/native/export.hpp"

namespace qorvex::native {

namespace py = pybind11;

// The key "kind::part::part": the kind as it is, then each part of the
// iterable `parts` as its str() lower-cased, None written "none"; the kind
// alone when there are no parts.
QORVEX_NATIVE_API py::str cache_key(py::handle kind, py::handle parts);

// How a service runs the step.
struct CacheStepRules {
  // Starts the message of the error raised for a failed fetch or store.
  std::string failure_prefix;
  // The service's logger object, as it is at the call.
  py::object logger;
  // The class raised for a failure (called with the message).
  py::object error_type;
  // Debug lines "Cache HIT: " + key and "Cache MISS: " + key + ", calling function...".
  bool trace = false;
  // False: the entry is not read and the fetch always runs; its result is
  // still stored.
  bool read = true;
};

// The step:
// 1. cache.get(key); an error of this read reaches the caller unwrapped.
// 2. A result that is not expired: its value is returned.
// 3. Otherwise fetch(); a result other than None is stored with
//    cache.set(key, result, ttl_seconds); the result is returned.
// 4. When 3 fails (the fetch or the store, a Python error of the Exception
//    kind or a C++ exception): the error line "Error calling " +
//    fetch_name() + ": " + the error's text, then error_type(failure_prefix +
//    the error's text) raised from that error. Cancellation, KeyboardInterrupt
//    and SystemExit pass unchanged.
// An expired entry is never returned; the step deletes nothing.
QORVEX_NATIVE_API py::object cached_or_fetch(py::handle cache, py::handle cache_key, py::handle ttl_seconds,
                                             const std::function<py::object()>& fetch,
                                             const std::function<std::string()>& fetch_name,
                                             const CacheStepRules& rules);

// The same with func(*args, **kwargs) as the fetch, named by callable_name(func).
QORVEX_NATIVE_API py::object cached_or_call(py::handle cache, py::handle cache_key, py::handle ttl_seconds,
                                            py::handle func, py::handle args, py::handle kwargs,
                                            const CacheStepRules& rules);

// func.__name__, or repr(func) for a callable without one.
QORVEX_NATIVE_API std::string callable_name(py::handle func);

}  // namespace qorvex::native
