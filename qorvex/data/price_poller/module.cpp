// qorvex.data.price_poller: polling the prices of many symbols within a
// request budget. FetchPriority and PriceUpdate, the records; TokenBucket,
// the budget; PriceFetcherQueue, the polling.
#include <pybind11/pybind11.h>

#include "poller.hpp"

#include "qorvex/native/errors.hpp"

namespace pp = qorvex::data::price_poller;
namespace py = pybind11;

// Fills the Python module at import: the host modules come first as plain attributes, then the
// classes, and `names()` is pointed at both, so that C++ code such as `monotonic_seconds()` sees a
// replacement made from Python.
PYBIND11_MODULE(price_poller, m) {
  py::module_::import("qorvex._native");
  m.doc() = "Prioritised, rate-limited price polling: records, the token bucket, the fetch queue.";
  m.attr("logger") = py::module_::import("logging").attr("getLogger")(pp::kModule);
  m.attr("time") = py::module_::import("time");
  m.attr("asyncio") = py::module_::import("asyncio");
  pp::names().logger = pp::nv::PatchPoint(m, "logger");
  pp::names().time = pp::nv::PatchPoint(m, "time");
  pp::names().asyncio = pp::nv::PatchPoint(m, "asyncio");

  pp::add_records(m);
  pp::add_token_bucket(m);
  pp::add_fetch_queue(m);
  pp::add_demo(m);
  // These come after the add_ calls because `add_records` and `add_token_bucket` are what put
  // `FetchPriority`, `PriceUpdate` and `TokenBucket` on the module.
  pp::names().fetch_priority = pp::nv::PatchPoint(m, "FetchPriority");
  pp::names().price_update = pp::nv::PatchPoint(m, "PriceUpdate");
  pp::names().token_bucket = pp::nv::PatchPoint(m, "TokenBucket");
  pp::names().token_wait = pp::nv::PatchPoint(m, "_TOKEN_WAIT_SECONDS");
}
