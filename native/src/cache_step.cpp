// The cached call of the data services (cache_step.hpp).
#include "qorvex/native/cache_step.hpp"

#include <exception>

#include "qorvex/native/errors.hpp"
#include "qorvex/native/output.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/pynum.hpp"

namespace qorvex::native {

// Parts are lowercased and None becomes "none", while kind is kept as given: "Bars" with ("Ab",
// None, 5) gives "Bars::ab::none::5". Kind must already be a string, or join raises TypeError.
py::str cache_key(py::handle kind, py::handle parts) {
  py::list texts;
  texts.append(kind);
  for (auto part : parts) {
    texts.append(part.is_none() ? py::str("none") : py::str(part).attr("lower")());
  }
  return py::str("::").attr("join")(texts);
}

// Objects without a __name__, such as a functools.partial, are named by their repr.
std::string callable_name(py::handle func) {
  std::optional<py::object> name = find_attr(func, "__name__");
  return name ? py::str(*name).cast<std::string>() : py::repr(func).cast<std::string>();
}

namespace {

std::string key_text(py::handle cache_key) { return py::str(cache_key).cast<std::string>(); }

// Logs the failure, then raises rules.error_type with the original exception as its cause.
// fetch_name is called only here, so a successful call never pays for the name.
[[noreturn]] void fail(const py::error_already_set& e, const std::function<std::string()>& fetch_name,
                       const CacheStepRules& rules) {
  std::string message = error_text(e);
  log_on(rules.logger, LogLevel::error, "Error calling " + fetch_name() + ": " + message);
  raise_with_cause(rules.error_type, rules.failure_prefix + message, e.value());
}

}  // namespace

// Looks in the cache first, then fetches and stores. With rules.read off the lookup is skipped,
// but the fresh result is still stored and replaces what was there.
py::object cached_or_fetch(py::handle cache, py::handle cache_key, py::handle ttl_seconds,
                           const std::function<py::object()>& fetch, const std::function<std::string()>& fetch_name,
                           const CacheStepRules& rules) {
  py::object store = py::reinterpret_borrow<py::object>(cache);
  if (rules.read) {
    // Outside the wrapping: a failing read reaches the caller as it is.
    py::object cached = store.attr("get")(cache_key);
    // None means no entry. An expired entry is treated the same way and falls through to the
    // fetch.
    if (!cached.is_none() && !is_truthy(cached.attr("expired"))) {
      if (rules.trace) log_on(rules.logger, LogLevel::debug, [&] { return "Cache HIT: " + key_text(cache_key); });
      return cached.attr("value");
    }
  }
  try {
    if (rules.trace) {
      log_on(rules.logger, LogLevel::debug, [&] { return "Cache MISS: " + key_text(cache_key) + ", calling function..."; });
    }
    py::object result = fetch();
    // A None result is returned but not stored, so the next call fetches again. The store call is
    // inside the try, so its failure is wrapped like one of the fetch.
    if (!result.is_none()) store.attr("set")(cache_key, result, ttl_seconds);
    return result;
  } catch (py::error_already_set& e) {
    // This handler must stand before the std::exception one, because error_already_set derives
    // from it.
    if (!is_ordinary_error(e)) throw;  // cancellation and exits pass
    fail(e, fetch_name, rules);
  } catch (const std::exception&) {
    // A C++ failure inside the fetch, as the host error it would leave as.
    set_error_from_current_exception();
    // The constructor takes the pending Python error and clears the indicator, so both kinds of
    // failure go on through fail.
    py::error_already_set e;
    if (!is_ordinary_error(e)) throw e;
    fail(e, fetch_name, rules);
  }
}

py::object cached_or_call(py::handle cache, py::handle cache_key, py::handle ttl_seconds, py::handle func,
                          py::handle args, py::handle kwargs, const CacheStepRules& rules) {
  // The lambdas capture by reference, which holds because cached_or_fetch calls them before it
  // returns. args must be a tuple; a null kwargs handle means no keywords.
  return cached_or_fetch(
      cache, cache_key, ttl_seconds,
      [&] { return steal(PyObject_Call(func.ptr(), args.ptr(), kwargs ? kwargs.ptr() : nullptr)); },
      [&] { return callable_name(func); }, rules);
}

}  // namespace qorvex::native
