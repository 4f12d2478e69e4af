// qorvex.data.tickvane_service: TickvaneService, the client of the outside
// market-data REST API, with its request layer, cache keys and cached calls.
#include <pybind11/pybind11.h>

#include "service.hpp"

#include "qorvex/native/output.hpp"
#include "qorvex/native/errors.hpp"

namespace tv = qorvex::data::tickvane_service;
namespace py = pybind11;

// Import runs top to bottom: the patch points and settings are bound first, then the class is
// assembled piece by piece and published once build() returns it.
PYBIND11_MODULE(tickvane_service, m) {
  py::module_::import("qorvex._native");
  m.doc() = "Client of the market-data REST API: spaced, retried and cached requests.";
  m.attr("logger") = tv::nv::Logger(tv::kModule).get();
  m.attr("time") = py::module_::import("time");
  // The attribute set above must exist before this point is bound; the request layer takes its
  // sleep and monotonic from it.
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
  // Both names hold the same class object, so calls made through the Async name block as well.
  m.attr("AsyncTickvaneService") = service;
}
