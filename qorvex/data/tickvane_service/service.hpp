#pragma once
// Shared by the units of qorvex.data.tickvane_service: the module's patch
// points and the parts of TickvaneService each unit adds.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/http.hpp"
#include "qorvex/native/output.hpp"
#include "qorvex/native/patch.hpp"

namespace qorvex::data::tickvane_service {

namespace py = pybind11;
namespace nv = qorvex::native;

inline constexpr const char* kModule = "qorvex.data.tickvane_service";

// Names of the module read at each use, so that replacing them works as in
// Python (`time`, `DataProviderError`, `KvCache`; the `logger` is read the
// same way by log_*).
struct ModuleNames {
  nv::PatchPoint time, data_provider_error, kv_cache;
};
ModuleNames& names();

// The module's `logger` as it is at each call.
const nv::Logger& logger();
// Logs on the module's logger (level check first).
void log_warning(const std::string& message);
void log_error(const std::string& message);
void log_info(const std::string& message);
void log_debug(const std::string& message);

// raise DataProviderError(message) [from cause].
[[noreturn]] void raise_provider_error(const std::string& message, py::handle cause = py::handle());

// str(obj) as UTF-8.
std::string text(py::handle obj);

// The request layer as _make_request runs it (spacing, attempts, waits,
// failures), up to the reply body: `endpoint` names the resource in every
// message, `path` (the endpoint with caller input percent-encoded) goes into
// the address.
std::string request_body(py::handle self, const std::string& endpoint, const std::string& path,
                         const nv::http::Query& query, std::int64_t max_retries = 5);

// _build_cache_key(kind, *args) with the further arguments as a tuple.
py::object build_cache_key(py::handle kind, py::handle args);

// _get_cached_or_call with a fetch of C++; `func_name` names it in the error line.
py::object cached_call(py::handle self, py::handle cache_key, py::handle ttl_seconds, const char* func_name,
                       const std::function<py::object()>& fetch);

// The parts of the class, in the order the class defines them.
void add_construction(nv::ClassBuilder& cls);   // __init__, __del__
void add_cached_call(nv::ClassBuilder& cls);    // _get_cached_or_call
void add_request_layer(nv::ClassBuilder& cls);  // _make_request
void add_lookups(nv::ClassBuilder& cls, py::module_& m);  // get_price ... get_dividends

// Module-level settings and free functions.
void add_settings(py::module_& m);
void add_cache_key(py::module_& m);  // _build_cache_key
void add_lookup_functions(py::module_& m);  // _psx_ticks_market and the kline helpers

}  // namespace qorvex::data::tickvane_service
