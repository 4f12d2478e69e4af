// Cache keys and the cached call: answers from the object's KvCache while an
// entry is fresh, otherwise runs the fetch function and stores its result.
#include "service.hpp"

#include "qorvex/native/cache_step.hpp"

namespace qorvex::data::tickvane_service {

// kind::part::part, each further argument lower-cased, None written "none".
py::object build_cache_key(py::handle kind, py::handle args) { return nv::cache_key(kind, args); }

namespace {

// The step's rules as this service runs it: its message, its logger and
// error class as they are now, and the debug lines of hits and misses.
nv::CacheStepRules rules() {
  return nv::CacheStepRules{"Tickvane API call failed: ", logger().get(), names().data_provider_error.get(),
                            /*trace=*/true};
}

py::object get_cached_or_call(py::handle self, py::handle cache_key, py::handle ttl_seconds, py::handle func,
                              py::handle args, py::handle kwargs) {
  return nv::cached_or_call(self.attr("cache"), cache_key, ttl_seconds, func, args, kwargs, rules());
}

}  // namespace

py::object cached_call(py::handle self, py::handle cache_key, py::handle ttl_seconds, const char* func_name,
                       const std::function<py::object()>& fetch) {
  return nv::cached_or_fetch(self.attr("cache"), cache_key, ttl_seconds, fetch, [&] { return std::string(func_name); },
                             rules());
}

void add_cache_key(py::module_& m) {
  m.attr("_build_cache_key") = nv::function(
      "_build_cache_key", "(kind, *args)", build_cache_key,
      "The cache key kind::arg::arg (arguments lower-cased, None as none).", kModule);
}

void add_cached_call(nv::ClassBuilder& cls) {
  cls.method("_get_cached_or_call", "(self, cache_key, ttl_seconds, func, *args, **kwargs)", get_cached_or_call);
}

}  // namespace qorvex::data::tickvane_service
