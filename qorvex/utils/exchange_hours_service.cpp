// qorvex.utils.exchange_hours_service: what the market is doing now. The
// backend's "/market/status" first (cached per service), the PSX calendar as
// the local fallback; ExchangeHoursResponse is the record of both.
#include <pybind11/pybind11.h>

#include <Python.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>

#include "qorvex/native/datetime.hpp"
#include "qorvex/native/errors.hpp"
#include "qorvex/native/fastcall.hpp"
#include "qorvex/native/http.hpp"
#include "qorvex/native/patch.hpp"
#include "qorvex/native/psx_calendar.hpp"
#include "qorvex/native/pynum.hpp"

namespace py = pybind11;
namespace qn = qorvex::native;
namespace psx = qorvex::native::psx;
namespace http = qorvex::native::http;

namespace {

// ---- the record -----------------------------------------------------------------

struct ExchangeHoursResponse {
  // The values are kept as the Python objects they arrive as, with no conversion: a backend that
  // sends 1 for is_open leaves 1 here. A default py::object is a null handle, so make_response has
  // to fill all of these before the record reaches Python.
  py::object is_open, status, status_text, timestamp, is_weekend, can_trade, can_paper_trade, is_pre_market,
      is_post_market, next_market_open, session_start, session_end;
};

// An ISO 8601 text as the ISO writer produces it (the 3.10 reader), or None
// for anything else: no value, a false value, a non-text, a rejected text.
py::object parse_datetime(py::handle value) {
  // None leaves early, so the truth test below runs only on real values.
  if (value.is_none()) return py::none();
  try {
    // The truth test comes before the text check because it can call a Python __bool__, which may
    // raise; an empty text and a zero both end here as None.
    if (!qn::is_truthy(value)) return py::none();
  } catch (py::error_already_set& e) {
    if (!qn::is_ordinary_error(e)) throw;  // a bool() that fails reads as no value
    return py::none();
  }
  // Only text is parsed, so a ready datetime object also turns into None. A map meant for
  // make_response must therefore carry its times as ISO text, as fallback_map does.
  if (!PyUnicode_Check(value.ptr())) return py::none();
  try {
    return qn::fromisoformat_310_py(value);
  } catch (py::error_already_set& e) {
    // A rejected text costs only this one field: the record is still built, with None in its
    // place. Errors that is_ordinary_error does not accept travel on to the caller.
    if (!qn::is_ordinary_error(e)) throw;
    return py::none();
  }
}

// data[key] when the map has the key, else the default.
py::object field(py::handle data, const char* key, py::object fallback) {
  // A dict takes the direct lookup; other mappings go through their own __contains__ and item
  // access below.
  if (PyDict_Check(data.ptr())) {
    PyObject* v = PyDict_GetItemWithError(data.ptr(), py::str(key).ptr());
    // The dict lookup returns a borrowed reference, so the value is given a reference of its own
    // before it outlives the map.
    if (v) return py::reinterpret_borrow<py::object>(v);
    // A null result means either a missing key or a lookup that raised; only the error indicator
    // tells them apart, and a raised error must not be mistaken for the default.
    if (PyErr_Occurred()) throw py::error_already_set();
    return fallback;
  }
  if (data.attr("__contains__")(key).cast<bool>()) return data[py::str(key)];
  return fallback;
}

// Builds the record from a backend reply or from fallback_map. Missing keys get values that read
// as a closed market with no trading, so an incomplete reply cannot open it. A key that is present
// with None keeps None, since the defaults stand in for absent keys only.
ExchangeHoursResponse make_response(py::handle data) {
  ExchangeHoursResponse r;
  py::object f = py::bool_(false);
  r.is_open = field(data, "is_open", f);
  r.status = field(data, "status", py::str("CLS"));
  r.status_text = field(data, "status_text", py::str("Market Closed"));
  r.timestamp = field(data, "timestamp", py::str(""));
  r.is_weekend = field(data, "is_weekend", f);
  r.can_trade = field(data, "can_trade", f);
  r.can_paper_trade = field(data, "can_paper_trade", f);
  r.is_pre_market = field(data, "is_pre_market", f);
  r.is_post_market = field(data, "is_post_market", f);
  // The three times go through parse_datetime, so an absent, empty or malformed one becomes None
  // instead of failing the record. timestamp, by contrast, stays as the text it came as.
  r.next_market_open = parse_datetime(field(data, "next_market_open", py::none()));
  r.session_start = parse_datetime(field(data, "session_start", py::none()));
  r.session_end = parse_datetime(field(data, "session_end", py::none()));
  return r;
}

// ---- the local fallback ----------------------------------------------------------

// The calendar's answer for now, as the map the record is built from.
py::dict fallback_map() {
  // The clock is read once, so that every answer in the map describes the same instant, even when
  // a session opens or closes during the call.
  const int64_t now = qn::now_us();
  qn::CivilTime local;
  std::optional<int64_t> offset;
  const qn::TimeZone* zone = nullptr;
  try {
    // A zone that cannot be loaded leaves `zone` null and selects the machine-clock branch below,
    // so the fallback still gives an answer.
    zone = &qn::time_zone(psx::kZone);
  } catch (py::error_already_set& e) {
    if (!qn::is_ordinary_error(e)) throw;
  }
  if (zone) {
    const qn::LocalTime lt = zone->to_local(now);
    // Only the wall fields are kept in `local`; the offset is carried separately, because the
    // calendar works on wall time and the text needs the offset.
    local = lt;
    offset = lt.utcoffset_us;
  } else {
    // No exchange zone: the machine's local wall clock, taken as exchange-local time.
    py::object dt = py::module_::import("datetime").attr("datetime").attr("fromtimestamp")(
        qn::floor_div(now, qn::kMicrosPerSecond));
    local = qn::wall_from_py(dt).fields;
    // The datetime was made from whole seconds, so the fraction is put back here: 1700000000250000
    // microseconds give 1700000000 seconds and a microsecond field of 250000. Floor division and
    // floor modulo keep that field from 0 to 999999.
    local.microsecond = static_cast<int>(qn::floor_mod(now, qn::kMicrosPerSecond));
  }
  const psx::Moment m = psx::moment_of(local);
  const qn::CivilTime next = psx::next_market_open(local);
  std::optional<int64_t> next_offset;
  // The offset is looked up for the next opening's own wall time, not copied from the present
  // moment. Without a zone both offsets stay empty.
  if (zone) next_offset = zone->utcoffset_local(next, 0);

  // The keys are those make_response reads. session_start and session_end are not set, so a record
  // from the local calendar has None for both.
  py::dict d;
  d["is_open"] = psx::is_market_open(m);
  d["status"] = psx::trading_status(m);
  d["status_text"] = "Local Calculation";
  d["timestamp"] = qn::isoformat(local, offset);
  d["is_weekend"] = psx::is_weekend(m);
  d["can_trade"] = psx::can_start_trading(m);
  d["can_paper_trade"] = psx::can_paper_trade(m);
  d["is_pre_market"] = psx::is_pre_market(m);
  d["is_post_market"] = psx::is_post_market(m);
  // Written as text because make_response passes this field through parse_datetime, which would
  // turn a datetime object into None.
  d["next_market_open"] = qn::isoformat(next, next_offset);
  return d;
}

// ---- the service -------------------------------------------------------------------

qn::PatchPoint g_settings;  // this module's `settings`, read at each construction
// Records and the shared service are reached through this handle, so a class or value replaced on
// the module takes effect at the next lookup.
PyObject* g_module = nullptr;          // this module (kept for the process)

// Reads one settings attribute; both a settings object of None and a missing attribute give None,
// which later makes request_backend give up before sending.
py::object setting(const char* name) {
  py::object s = g_settings.get();
  if (s.is_none()) return py::none();
  return qn::attr_or(s, name, py::none());
}

// Header values go on the wire as they are: text with a line break or NUL
// would add headers of its own, so such a token is never sent.
bool safe_header_value(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) == v.npos; }

// Keeps one record with its time and origin, and refreshes it on demand from the backend or,
// failing that, from the calendar.
class ExchangeHoursService {
 public:
  // A false argument, an empty text as much as None, is replaced by the setting of the same name.
  // The settings are read only here, so a later change to them does not reach an existing service.
  ExchangeHoursService(py::object backend_url, py::object api_token, py::object cache_ttl_seconds)
      : backend_url_(qn::is_truthy(backend_url) ? backend_url : setting("backend_url")),
        api_token_(qn::is_truthy(api_token) ? api_token : setting("api_token")),
        cache_ttl_(std::move(cache_ttl_seconds)) {}

  py::object get_status(py::handle force) {
    const bool force_refresh = qn::is_truthy(force);
    // Taken before the request, so a record's age includes the time spent fetching it: with a
    // lifetime of 300 seconds, a reply that took 4 seconds is served for about 296 more.
    const double now = static_cast<double>(qn::now_us()) / 1e6;
    {
      // The lock covers only the cache check and is released before the request, so a slow backend
      // does not block readers of the cached state. Callers that miss at the same time may each
      // ask the backend, and the last to store wins.
      std::lock_guard<std::mutex> lock(mu_);
      if (!force_refresh && cache_ && now - cache_time_ < ttl_seconds()) return cache_;
    }
    // Both sources end in store(), so a local answer is cached like a backend one: after a failure
    // at 1000 with a lifetime of 300, unforced calls do not try the backend again before 1300.
    if (auto reply = request_backend()) return store(make_record(*reply), now, false);
    return store(make_record(fallback_map()), now, true);
  }

  bool is_using_fallback() const {
    std::lock_guard<std::mutex> lock(mu_);
    return using_fallback_;
  }

  // Set by the constructor and exposed read-only, which is why they are read without the lock.
  py::object backend_url_, api_token_, cache_ttl_;

  py::object cache() const {
    std::lock_guard<std::mutex> lock(mu_);
    // An empty cache is a null object in C++ and has to be shown to Python as None; set_cache
    // makes the opposite change.
    return cache_ ? cache_ : py::none();
  }
  void set_cache(py::object c) {
    // Declared ahead of the lock so that it is destroyed after the unlock, as in store().
    py::object old;
    std::lock_guard<std::mutex> lock(mu_);
    old = std::move(cache_);
    // None becomes the null object that get_status reads as no record. The time is left alone: a
    // record set while _cache_time is still 0.0 counts as expired under the default lifetime, so
    // _cache_time has to be set as well for it to be served.
    cache_ = c.is_none() ? py::object() : std::move(c);
  }
  double cache_time() const {
    std::lock_guard<std::mutex> lock(mu_);
    return cache_time_;
  }
  void set_cache_time(double t) {
    std::lock_guard<std::mutex> lock(mu_);
    cache_time_ = t;
  }
  void set_using_fallback(bool v) {
    std::lock_guard<std::mutex> lock(mu_);
    using_fallback_ = v;
  }

 private:
  // Converted at each check, since the lifetime is kept as the Python object it was given.
  // get_status asks for it last, so an unconvertible value raises only when a record is cached and
  // no refresh is forced.
  double ttl_seconds() const { return py::float_(cache_ttl_).cast<double>(); }

  // The module's ExchangeHoursResponse as it is now, as a Python module
  // would look up the class it constructs.
  static py::object make_record(py::handle data) {
    return py::handle(g_module).attr("ExchangeHoursResponse")(data);
  }

  py::object store(py::object record, double now, bool fallback) {
    // Record, time and origin change under one lock, so a reader of the cache never pairs a new
    // record with an old time.
    py::object old;  // released after the lock: its destructor may run Python code
    std::lock_guard<std::mutex> lock(mu_);
    old = std::move(cache_);
    cache_ = record;
    cache_time_ = now;
    using_fallback_ = fallback;
    return record;
  }

  // The backend's reply body as a JSON object, or nullopt on any failure.
  std::optional<py::object> request_backend() {
    // Without both an address and a token nothing is sent, and the calendar answers.
    if (!qn::is_truthy(backend_url_) || !qn::is_truthy(api_token_)) return std::nullopt;
    try {
      http::Request req;
      req.url = py::str(backend_url_).cast<std::string>() + "/market/status";
      const std::string token = py::str(api_token_).cast<std::string>();
      if (!safe_header_value(token)) return std::nullopt;
      req.headers = {{"X-Velquin-Token", token}};
      // Read from the module at each request and given in seconds: 5.0 becomes 5000 milliseconds.
      req.timeout = std::chrono::milliseconds(
          static_cast<int64_t>(py::float_(py::handle(g_module).attr("_REQUEST_TIMEOUT")).cast<double>() * 1000));
      // A request that carries the token follows no redirect: a 3xx answer is
      // a failed request, and TLS verification stays on (the session's rule).
      req.redirects = http::Redirects::never;
      // The status is judged on the next lines, so an error status leads to the fallback without
      // an exception.
      req.raise_for_status = false;
      http::Response resp = session().request(req);
      if (resp.status < 200 || resp.status > 299) return std::nullopt;
      py::object data = py::module_::import("json").attr("loads")(py::bytes(resp.body));
      // Valid JSON that is not an object, such as a list, has no fields to read and counts as a
      // failed request.
      if (!PyDict_Check(data.ptr())) return std::nullopt;
      return data;
    } catch (const http::HttpError&) {
      return std::nullopt;
    } catch (py::error_already_set& e) {
      // py::error_already_set derives from std::exception, so this handler has to stand before the
      // general one, which would swallow the errors rethrown here.
      if (!qn::is_ordinary_error(e)) throw;
      return std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  http::Session& session() {
    // The session is made at the first request and then reused. If its construction throws, the
    // flag stays unset and the next request tries again.
    std::call_once(session_once_, [this] { session_ = std::make_unique<http::Session>(); });
    return *session_;
  }

  // Guards cache_, cache_time_ and using_fallback_.
  mutable std::mutex mu_;
  py::object cache_;
  double cache_time_ = 0.0;
  bool using_fallback_ = false;
  std::once_flag session_once_;
  std::unique_ptr<http::Session> session_;
};

}  // namespace

// ---- bindings -----------------------------------------------------------------------

PYBIND11_MODULE(exchange_hours_service, m) {
  py::module_::import("qorvex._native");
  m.doc() = "Market status from the backend, with the PSX calendar as the local fallback.";
  // `from qorvex.config import settings`: a failing import fails this module.
  g_settings = qn::PatchPoint::bind(m, "settings", "qorvex.config");

  // The extra reference is never released, which keeps the raw pointer valid for the functions
  // that use it later.
  g_module = m.inc_ref().ptr();
  // The fields are writable and get_status hands out the cached object itself, so a change made by
  // one caller is seen by others until the next refresh.
  py::class_<ExchangeHoursResponse> response(m, "ExchangeHoursResponse", py::dynamic_attr(),
                                    "The market status record (from the backend or the local calendar).");
  response.def(py::init(&make_response), py::arg("data"))
      .def_readwrite("is_open", &ExchangeHoursResponse::is_open)
      .def_readwrite("status", &ExchangeHoursResponse::status)
      .def_readwrite("status_text", &ExchangeHoursResponse::status_text)
      .def_readwrite("timestamp", &ExchangeHoursResponse::timestamp)
      .def_readwrite("is_weekend", &ExchangeHoursResponse::is_weekend)
      .def_readwrite("can_trade", &ExchangeHoursResponse::can_trade)
      .def_readwrite("can_paper_trade", &ExchangeHoursResponse::can_paper_trade)
      .def_readwrite("is_pre_market", &ExchangeHoursResponse::is_pre_market)
      .def_readwrite("is_post_market", &ExchangeHoursResponse::is_post_market)
      .def_readwrite("next_market_open", &ExchangeHoursResponse::next_market_open)
      .def_readwrite("session_start", &ExchangeHoursResponse::session_start)
      .def_readwrite("session_end", &ExchangeHoursResponse::session_end)
      .def_static("_parse_datetime", &parse_datetime, py::arg("dt_str"))
      .def("__repr__", [](const ExchangeHoursResponse& r) {
        // The size has to match the entries: with fewer than 12, the rest would hold null pointers
        // that the loop below dereferences.
        const std::array<std::pair<const char*, const py::object*>, 12> fields = {{
            {"is_open", &r.is_open}, {"status", &r.status}, {"status_text", &r.status_text},
            {"timestamp", &r.timestamp}, {"is_weekend", &r.is_weekend}, {"can_trade", &r.can_trade},
            {"can_paper_trade", &r.can_paper_trade}, {"is_pre_market", &r.is_pre_market},
            {"is_post_market", &r.is_post_market}, {"next_market_open", &r.next_market_open},
            {"session_start", &r.session_start}, {"session_end", &r.session_end}}};
        std::string out = "ExchangeHoursResponse(";
        for (size_t i = 0; i < fields.size(); ++i) {
          if (i) out += ", ";
          out += fields[i].first;
          out += '=';
          out += py::repr(*fields[i].second).cast<std::string>();
        }
        return out + ")";
      });

  py::class_<ExchangeHoursService> service(m, "ExchangeHoursService", py::dynamic_attr(),
                                           "Market status: the backend first (cached), the PSX calendar as fallback.");
  service
      .def(py::init<py::object, py::object, py::object>(), py::arg("backend_url") = py::none(),
           py::arg("api_token") = py::none(), py::arg("cache_ttl_seconds") = 300)
      .def_readonly("backend_url", &ExchangeHoursService::backend_url_)
      .def_readonly("api_token", &ExchangeHoursService::api_token_)
      .def_readonly("cache_ttl", &ExchangeHoursService::cache_ttl_)
      .def_property("_cache", &ExchangeHoursService::cache, &ExchangeHoursService::set_cache)
      .def_property("_cache_time", &ExchangeHoursService::cache_time, &ExchangeHoursService::set_cache_time)
      .def_property("_using_fallback", &ExchangeHoursService::is_using_fallback,
                    &ExchangeHoursService::set_using_fallback);
  qn::def_fast_method(
      service, "get_status", "(self, force_refresh: bool = False) -> 'ExchangeHoursResponse'",
      [](ExchangeHoursService& s, py::handle force_refresh) { return s.get_status(force_refresh); },
      "The market status as an ExchangeHoursResponse: the backend's answer, kept for cache_ttl seconds unless "
      "`force_refresh` is true; the local PSX calendar's when the backend cannot answer.");
  // This and the next two shortcuts call the C++ get_status without forcing, so they share its
  // cache and may themselves trigger a request. Each passes on the record's value as it stands.
  qn::def_fast_method(
      service, "is_market_open", "(self) -> bool",
      [](ExchangeHoursService& s) { return py::object(s.get_status(py::bool_(false)).attr("is_open")); },
      "Whether the market is open now, from get_status().");
  qn::def_fast_method(
      service, "can_trade_now", "(self) -> bool",
      [](ExchangeHoursService& s) { return py::object(s.get_status(py::bool_(false)).attr("can_trade")); },
      "Whether live orders may be placed now, from get_status().");
  qn::def_fast_method(
      service, "can_paper_trade_now", "(self) -> bool",
      [](ExchangeHoursService& s) { return py::object(s.get_status(py::bool_(false)).attr("can_paper_trade")); },
      "Whether paper orders may fill now, from get_status().");
  qn::def_fast_method(service, "is_using_fallback", "(self) -> bool",
                      [](ExchangeHoursService& s) { return s.is_using_fallback(); },
                      "Whether the last status came from the local calendar because the backend did not answer.");

  // None means not made yet; setting it back to None makes the next call build a fresh service.
  m.attr("_global_service") = py::none();
  // Seconds a backend request may take (5.0); tests shorten it.
  m.attr("_REQUEST_TIMEOUT") = 5.0;
  qn::def_fast(m, "get_exchange_hours_service", "() -> 'ExchangeHoursService'", []() -> py::object {
    py::handle mod(g_module);
    py::object current = mod.attr("_global_service");
    if (!current.is_none()) return current;
    // The class is looked up on the module, so a replacement placed there is the one constructed.
    py::object service = mod.attr("ExchangeHoursService")();
    mod.attr("_global_service") = service;
    return service;
  }, "The process-wide ExchangeHoursService (made with the settings on first use).");
}
