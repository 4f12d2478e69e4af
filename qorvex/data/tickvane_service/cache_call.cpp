// Cache keys and the cached call: answers from the object's KvCache while an
// entry is fresh, otherwise runs the fetch function and stores its result.
#include "service.hpp"

#include "qorvex/native/errors.hpp"
#include "qorvex/native/pynum.hpp"

namespace qorvex::data::tickvane {

// kind::part::part, each further argument lower-cased, None written "none".
py::object build_cache_key(py::handle kind, py::handle args) {
  py::list parts;
  parts.append(kind);
  for (auto arg : args) {
    parts.append(arg.is_none() ? py::str("none") : py::str(arg).attr("lower")());
  }
  return py::str("::").attr("join")(parts);
}

namespace {

std::string name_of(py::handle func) {
  py::object name = py::getattr(func, "__name__", py::none());
  return name.is_none() ? py::repr(func).cast<std::string>() : text(name);
}

// The cached call with the fetch and the name of the fetch function (read
// only for the error line) given by the caller.
template <class Fetch, class Name>
py::object cached_or_fetch(py::handle self, py::handle cache_key, py::handle ttl_seconds, Fetch&& fetch,
                           Name&& func_name) {
  py::object cache = self.attr("cache");
  // Outside the wrapping: a failing read reaches the caller as it is.
  py::object cached = cache.attr("get")(cache_key);
  std::string key = text(cache_key);
  if (!cached.is_none() && !nv::is_truthy(cached.attr("expired"))) {
    log_debug("Cache HIT: " + key);
    return cached.attr("value");
  }
  try {
    log_debug("Cache MISS: " + key + ", calling function...");
    py::object result = fetch();
    if (!result.is_none()) cache.attr("set")(cache_key, result, ttl_seconds);
    return result;
  } catch (py::error_already_set& e) {
    if (!nv::is_ordinary_error(e)) throw;  // cancellation and exits pass
    std::string message = nv::error_text(e);
    log_error("Error calling " + func_name() + ": " + message);
    raise_provider_error("Tickvane API call failed: " + message, e.value());
  }
}

py::object get_cached_or_call(py::handle self, py::handle cache_key, py::handle ttl_seconds, py::handle func,
                              py::handle args, py::handle kwargs) {
  return cached_or_fetch(
      self, cache_key, ttl_seconds,
      [&] {
        PyObject* r = PyObject_Call(func.ptr(), args.ptr(), kwargs.ptr());
        if (r == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
      },
      [&] { return name_of(func); });
}

}  // namespace

py::object cached_call(py::handle self, py::handle cache_key, py::handle ttl_seconds, const char* func_name,
                       const std::function<py::object()>& fetch) {
  return cached_or_fetch(self, cache_key, ttl_seconds, fetch, [&] { return std::string(func_name); });
}

void add_cache_key(py::module_& m) {
  m.attr("_build_cache_key") = nv::function(
      "_build_cache_key", "(kind, *args)", build_cache_key,
      "The cache key kind::arg::arg (arguments lower-cased, None as none).", kModule);
}

void add_cached_call(nv::ClassBuilder& cls) {
  cls.method("_get_cached_or_call", "(self, cache_key, ttl_seconds, func, *args, **kwargs)", get_cached_or_call);
}

}  // namespace qorvex::data::tickvane
