#pragma once
// Shared by the units of qorvex.data.tickvane_service: the module's patch
// points and the parts of TickvaneService each unit adds.
#include <pybind11/pybind11.h>

#include <string>

#include "qorvex/native/classes.hpp"
#include "qorvex/native/patch.hpp"

namespace qorvex::data::tickvane {

namespace py = pybind11;
namespace nv = qorvex::native;

inline constexpr const char* kModule = "qorvex.data.tickvane_service";

// Names of the module read at each use, so that replacing them works as in
// Python (`logger`, `time`, `DataProviderError`, `KvCache`).
struct ModuleNames {
  nv::PatchPoint logger, time, data_provider_error, kv_cache;
};
ModuleNames& names();

// Logs on the module's logger (level check first).
void log_warning(const std::string& message);
void log_error(const std::string& message);
void log_info(const std::string& message);
void log_debug(const std::string& message);

// raise DataProviderError(message) [from cause].
[[noreturn]] void raise_provider_error(const std::string& message, py::handle cause = py::handle());

// str(obj) as UTF-8.
std::string text(py::handle obj);

// The parts of the class, in the order the class defines them.
void add_construction(nv::ClassBuilder& cls);   // __init__, __del__
void add_cached_call(nv::ClassBuilder& cls);    // _get_cached_or_call
void add_request_layer(nv::ClassBuilder& cls);  // _make_request

// Module-level settings and free functions.
void add_settings(py::module_& m);
void add_cache_key(py::module_& m);  // _build_cache_key

}  // namespace qorvex::data::tickvane
