// The request layer: _make_request, the only road to the market-data API.
//
// One call spaces its start at least _min_request_interval after the
// previous call of the same object (under _request_lock), then sends up to
// max_retries GETs through the object's session, retrying 503 and 429
// replies and time-outs after growing waits, and hands back the `data` of the
// reply envelope. Every failure leaves as DataProviderError with a fixed text.
#include <cmath>
#include <cstdint>

#include "service.hpp"

#include "qorvex/native/errors.hpp"
#include "qorvex/native/http.hpp"
#include "qorvex/native/http_py.hpp"
#include "qorvex/native/pylock.hpp"
#include "qorvex/native/pynum.hpp"

namespace qorvex::data::tickvane_service {

namespace {

namespace http = nv::http;

double as_seconds(py::handle v) {
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

// time.sleep(seconds) through the module's `time`. On a worker thread of a
// caller that may stop it (get_price's pool), the host's own sleep is a wait
// that ends when the caller stops, and a stop ends the attempts.
void sleep_for(py::handle seconds) {
  py::object sleep = names().time.get().attr("sleep");
  http::StopSource* stop = http::current_stop_source();
  if (stop != nullptr && sleep.is(py::module_::import("time").attr("sleep"))) {
    if (!stop->sleep_for(as_seconds(seconds))) throw http::Stopped();
    return;
  }
  sleep(seconds);
  if (stop != nullptr && stop->stop_requested()) throw http::Stopped();
}

double monotonic() { return as_seconds(names().time.get().attr("monotonic")()); }

// Spacing of request starts: at least _min_request_interval after the last
// spacing step of this object. The lock is held for this step only.
void space_request(py::handle self) {
  nv::HeldLock held(self.attr("_request_lock"));
  double elapsed = monotonic() - as_seconds(self.attr("_last_request_time"));
  double interval = as_seconds(self.attr("_min_request_interval"));
  if (elapsed < interval) sleep_for(py::float_(interval - elapsed));
  py::setattr(self, "_last_request_time", py::float_(monotonic()));
}

// The session's time-out in ms from the object's `timeout` (seconds; None:
// no time-out).
std::chrono::milliseconds timeout_of(py::handle timeout) {
  if (timeout.is_none()) return std::chrono::milliseconds(0);
  double seconds = as_seconds(timeout);
  if (!(seconds > 0)) return std::chrono::milliseconds(1);  // expires at once, as a time-out
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000.0)));
}

std::string attempt_text(std::int64_t a, std::int64_t max_retries) {
  return "(attempt " + std::to_string(a + 1) + "/" + std::to_string(max_retries) + ")";
}

// The `data` of a decoded reply envelope.
py::object unwrap_envelope(const py::object& decoded, const std::string& endpoint) {
  if (!PyDict_Check(decoded.ptr())) {
    // No envelope at all (an array, a text, a number).
    raise_provider_error("Invalid API response from " + endpoint + ": not a JSON object");
  }
  py::dict envelope = decoded.cast<py::dict>();
  py::object success = envelope.attr("get")("success");
  if (!nv::is_truthy(success)) raise_provider_error("API returned success=false for " + endpoint);
  PyObject* data = PyDict_GetItemString(envelope.ptr(), "data");
  if (data == nullptr) return py::dict();
  return py::reinterpret_borrow<py::object>(data);
}

}  // namespace

std::string request_body(py::handle self, const std::string& endpoint, const std::string& path,
                         const nv::http::Query& query, std::int64_t max_retries) {
  std::string url = text(self.attr("base_url")) + path;
  space_request(self);
  std::shared_ptr<http::Session> session = http::session_of(self.attr("session"));
  http::Request request;
  request.url = url;
  request.query = query;
  request.timeout = timeout_of(self.attr("timeout"));
  request.raise_for_status = true;

  for (std::int64_t a = 0; a < max_retries; ++a) {
    bool last = a == max_retries - 1;
    http::Response reply;
    try {
      reply = session->request(request);
    } catch (const http::HttpError& e) {
      py::object cause = http::error_object(e);
      if (e.kind() == http::ErrorKind::status) {
        int status = e.status();
        if (status == 404) {
          log_warning("Data not found for " + endpoint + " (404)");
          raise_provider_error("Data not found: " + endpoint, cause);
        }
        if (status == 503) {
          if (last) {
            log_error("Max retries exceeded for " + endpoint + " after " + std::to_string(max_retries) + " attempts");
            raise_provider_error("Service unavailable (503) for " + endpoint + " after " +
                                     std::to_string(max_retries) + " retries", cause);
          }
          py::object wait = py::reinterpret_steal<py::object>(
              PyNumber_Power(py::float_(2.0).ptr(), py::int_(a).ptr(), Py_None));
          if (!wait) throw py::error_already_set();
          log_warning("Service unavailable (503) for " + endpoint + ", retrying in " + text(wait) + "s " +
                      attempt_text(a, max_retries));
          sleep_for(wait);
          continue;
        }
        if (status == 429) {
          if (last) raise_provider_error("Rate limit exceeded (429) for " + endpoint, cause);
          py::object wait = py::int_(3).attr("__mul__")(py::int_(2).attr("__pow__")(py::int_(a)));
          log_warning("Rate limit exceeded (429) for " + endpoint + ", waiting " + text(wait) + "s");
          sleep_for(wait);
          continue;
        }
        raise_provider_error("Request failed for " + endpoint + ": " + e.what(), cause);
      }
      if (e.kind() == http::ErrorKind::timeout) {
        if (last) raise_provider_error("Request timeout for " + endpoint, cause);
        log_warning("Timeout for " + endpoint + ", retrying " + attempt_text(a, max_retries));
        sleep_for(py::float_(1.0));
        continue;
      }
      raise_provider_error("Request failed for " + endpoint + ": " + e.what(), cause);
    }
    return std::move(reply.body);
  }
  raise_provider_error("Failed to fetch " + endpoint + " after " + std::to_string(max_retries) + " attempts");
}

namespace {

py::object make_request(py::handle self, const std::string& endpoint, py::handle params, std::int64_t max_retries) {
  std::string body = request_body(self, endpoint, endpoint, http::query_from_python(params), max_retries);
  py::object decoded;
  try {
    decoded = py::module_::import("json").attr("loads")(py::bytes(body));
  } catch (py::error_already_set& e) {
    // Only a decoding failure is a malformed reply (ValueError covers
    // JSONDecodeError and UnicodeDecodeError).
    if (!e.matches(PyExc_ValueError)) throw;
    raise_provider_error("Invalid JSON response from " + endpoint, e.value());
  }
  return unwrap_envelope(decoded, endpoint);
}

}  // namespace

void add_request_layer(nv::ClassBuilder& cls) {
  cls.method("_make_request", "(self, endpoint, params=None, max_retries=5)", [](py::handle self, py::handle endpoint,
                                                                                 py::handle params,
                                                                                 py::handle max_retries) {
    py::object count = py::reinterpret_steal<py::object>(PyNumber_Index(max_retries.ptr()));
    if (!count) throw py::error_already_set();
    return make_request(self, text(endpoint), params, count.cast<std::int64_t>());
  });
}

}  // namespace qorvex::data::tickvane_service
