// qorvex.data.tickvane_service: TickvaneService, the client of the outside
// market-data REST API, with its request layer, cache keys and cached calls.
#include <pybind11/pybind11.h>

#include "service.hpp"

#include "qorvex/native/output.hpp"
#include "qorvex/native/errors.hpp"

namespace qorvex::data::tickvane_service {

ModuleNames& names() {
  static ModuleNames n;
  return n;
}

namespace {
const nv::Logger& logger() {
  static const nv::Logger* l = new nv::Logger(nv::Logger::module_attribute(kModule));
  return *l;
}
void log_at(nv::LogLevel level, const std::string& message) { logger().log(level, message); }
}  // namespace

void log_warning(const std::string& message) { log_at(nv::LogLevel::warning, message); }
void log_error(const std::string& message) { log_at(nv::LogLevel::error, message); }
void log_info(const std::string& message) { log_at(nv::LogLevel::info, message); }
void log_debug(const std::string& message) { log_at(nv::LogLevel::debug, message); }

void raise_provider_error(const std::string& message, py::handle cause) {
  nv::raise_with_cause(names().data_provider_error.get(), message, cause);
}

std::string text(py::handle obj) { return py::str(obj).cast<std::string>(); }

}  // namespace qorvex::data::tickvane_service

namespace tv = qorvex::data::tickvane_service;
namespace py = pybind11;

PYBIND11_MODULE(tickvane_service, m) {
  py::module_::import("qorvex._native");
  m.doc() = "Client of the market-data REST API: spaced, retried and cached requests.";
  m.attr("logger") = tv::nv::Logger(tv::kModule).get();
  m.attr("time") = py::module_::import("time");
  tv::names().time = tv::nv::PatchPoint(m, "time");
  tv::names().data_provider_error = tv::nv::PatchPoint::bind(m, "DataProviderError", "qorvex.utils.exceptions");
  tv::nv::PatchPoint::bind(m, "SymbolNotFoundError", "qorvex.utils.exceptions");
  tv::names().kv_cache = tv::nv::PatchPoint::bind(m, "KvCache", "qorvex.data.cache.kv_cache");

  tv::add_settings(m);
  tv::add_cache_key(m);
  tv::add_lookup_functions(m);

  tv::nv::ClassBuilder cls(m, "TickvaneService");
  cls.doc("Blocking client of the market-data REST API (quotes, klines, company data, market statistics).");
  tv::add_construction(cls);
  tv::add_cached_call(cls);
  tv::add_request_layer(cls);
  tv::add_lookups(cls, m);
  py::object service = cls.build();
  m.attr("TickvaneService") = service;
  m.attr("AsyncTickvaneService") = service;
}
