// Module settings, construction and destruction of TickvaneService.
#include "service.hpp"

#include "qorvex/native/errors.hpp"
#include "qorvex/native/http.hpp"
#include "qorvex/native/http_py.hpp"
#include "qorvex/native/market_api.hpp"
#include "qorvex/native/output.hpp"
#include "qorvex/native/pynum.hpp"

namespace qorvex::data::tickvane_service {

// ---- the module's names, logger and errors (shared by every unit) ----------------

ModuleNames& names() {
  static ModuleNames n;
  return n;
}

const nv::Logger& logger() {
  static const nv::Logger* l = new nv::Logger(nv::Logger::module_attribute(kModule));
  return *l;
}

namespace {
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

namespace {

// The public address of the market-data API (the deployment's default).
constexpr const char* kDefaultBaseUrl = nv::kMarketDataDefaultBaseUrl;

const char* const kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

bool truthy(py::handle obj) { return nv::is_truthy(obj); }

// The base address: the argument when non-empty, else TICKVANE_BASE_URL, else
// TICKVANE_BASE (a variable set to empty text counts), else the default.
py::object resolve_base_url(py::handle base_url) {
  if (truthy(base_url)) return py::reinterpret_borrow<py::object>(base_url);
  py::object environ = py::module_::import("os").attr("environ");
  for (const char* name : {"TICKVANE_BASE_URL", "TICKVANE_BASE"}) {
    if (environ.contains(name)) return environ[name];
  }
  return py::str(kDefaultBaseUrl);
}

}  // namespace

void add_settings(py::module_& m) {
  // Each lifetime is read once, at load, in this order; a text that is not a
  // whole number fails the import with int()'s error.
  py::object environ = py::module_::import("os").attr("environ");
  py::object to_int = py::module_::import("builtins").attr("int");
  const char* settings[][3] = {{"PRICE_TTL_SECONDS", "TICKVANE_PRICE_TTL", "30"},
                               {"INTRADAY_TTL_SECONDS", "TICKVANE_INTRADAY_TTL", "60"},
                               {"HISTORICAL_TTL_SECONDS", "TICKVANE_HISTORICAL_TTL", "3600"},
                               {"METADATA_TTL_SECONDS", "TICKVANE_METADATA_TTL", "86400"}};
  for (const auto& s : settings) m.attr(s[0]) = to_int(environ.attr("get")(s[1], s[2]));
  py::list tokens;
  for (const char* t : {"1m", "5m", "15m", "1h", "4h", "1d"}) tokens.append(t);
  m.attr("_PSX_KLINE_TF_TOKENS") = py::module_::import("builtins").attr("frozenset")(tokens);
  m.attr("DEFAULT_BASE_URL") = kDefaultBaseUrl;
}

void add_construction(nv::ClassBuilder& cls) {
  cls.init("(self, base_url=None, timeout=30, cache=None)", [](py::handle self, py::handle base_url,
                                                                py::handle timeout, py::handle cache) {
    py::object resolved = resolve_base_url(base_url);
    py::setattr(self, "base_url", resolved);
    py::setattr(self, "timeout", timeout);
    py::setattr(self, "cache", cache.is_none() ? names().kv_cache() : py::reinterpret_borrow<py::object>(cache));
    py::object threading = py::module_::import("threading");
    py::setattr(self, "_request_lock", threading.attr("Lock")());
    py::setattr(self, "_last_request_time", py::int_(0));
    py::setattr(self, "_min_request_interval", py::float_(0.6));
    py::setattr(self, "session", nv::http::make_session_object({{"User-Agent", kUserAgent},
                                                                  {"Accept", "application/json"}}));
    py::setattr(self, "_mem_tick_cache", py::dict());
    py::setattr(self, "_mem_tick_lock", threading.attr("Lock")());
    // User information in the address never shows.
    log_info("TickvaneService initialized with base_url: " + nv::http::redact_url(text(resolved)));
  });
  // Closes the session when construction got that far; a failure is dropped.
  cls.method("__del__", "(self)", [](py::handle self) {
    try {
      py::object session = py::getattr(self, "session", py::none());
      if (!session.is_none()) session.attr("close")();
    } catch (py::error_already_set&) {
    } catch (const std::exception&) {
    }
  });
}

}  // namespace qorvex::data::tickvane_service
