#pragma once
// HTTP through libcurl, for every REST client.
//
//   http::Session session({{"Accept", "application/json"}});
//   http::Response r = session.get(base + "/ticks/REG/" + http::encode_path_segment(symbol),
//                                  {{"limit", "100"}}, std::chrono::seconds(30));
//
// A Session keeps default headers and reuses connections between requests.
// It is safe to use from several threads at once: each request in flight
// takes an easy handle of its own from the session's pool and gives it back
// afterwards, with its open connections, for the next request.
//
// Requests verify TLS certificates and host names (never switched off), and
// speak only http and https. The GIL is released while a request runs when
// the calling thread holds it; a worker thread without the GIL may send
// requests too (nothing here touches Python objects).
//
// Connections are not shared across fork(): a session used in a child
// process drops the pooled connections it inherited (without a byte on them,
// so the parent's stay as they were) and opens its own.
//
// Requests stay responsive: a transfer is polled at most 50 ms apart, and
// between polls
// - on a thread that holds the GIL (given up while the transfer runs), the
//   host's pending signal handlers run (PyErr_CheckSignals: only the main
//   thread has any); an exception one raises (KeyboardInterrupt for Ctrl+C)
//   ends the request and leaves it as pybind11::error_already_set;
// - on a thread under a StopScope whose StopSource was stopped, the request
//   ends with Stopped.
// Neither is an HttpError, so callers that retry HttpErrors do not retry them.
//
// Failures are thrown as HttpError, told apart by kind: an error status
// (400 to 599, with the code; only when the request asks for it), a time-out
// (connecting or waiting for the reply), or another transport failure
// (refused connection, name not resolved, malformed address, TLS failure, too
// many redirects). Each carries a readable message; addresses in messages
// never show user information (replaced by "***").
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorvex/native/export.hpp"

namespace qorvex::native::http {

// Name/value pairs in order. Header names compare without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;
using Query = std::vector<std::pair<std::string, std::string>>;

enum class ErrorKind { status, timeout, transport };

class QORVEX_NATIVE_API HttpError : public std::runtime_error {
 public:
  HttpError(ErrorKind kind, std::string message, int status = 0, std::string url = {});
  ErrorKind kind() const noexcept { return kind_; }
  // The reply's status for ErrorKind::status, else 0.
  int status() const noexcept { return status_; }
  // The address requested (user information replaced).
  const std::string& url() const noexcept { return url_; }

 private:
  ErrorKind kind_;
  int status_;
  std::string url_;
};

// Which redirects a request follows.
enum class Redirects {
  // same_origin, or never when the request carries credentials (an
  // Authorization, Proxy-Authorization, Cookie or X-Velquin-Token header, or user information
  // in the address).
  automatic,
  never,
  // Only to the same scheme, host and port.
  same_origin,
  // Anywhere over http/https; credential headers are dropped when the origin
  // changes.
  always,
};

struct Request {
  std::string method = "GET";
  std::string url;
  Query query;      // appended percent-encoded, in order ('&' when url already has '?')
  Headers headers;  // on top of the session's: a header of the same name replaces it
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{30000};  // bounds connecting and the whole exchange
  Redirects redirects = Redirects::automatic;
  int max_redirects = 30;
  bool raise_for_status = true;  // status 400 to 599 throws HttpError(status)
};

struct QORVEX_NATIVE_API Response {
  int status = 0;
  std::string reason;  // the status line's phrase ("Not Found"); empty for HTTP/2
  std::string url;     // the final address, after redirects followed
  Headers headers;     // of the final reply, in order
  std::string body;    // decoded from gzip/deflate when the server compressed it
  int redirects = 0;   // how many were followed

  // First header of that name (any case).
  std::optional<std::string> header(std::string_view name) const;
  bool is_error_status() const { return status >= 400 && status <= 599; }
};

class QORVEX_NATIVE_API Session {
 public:
  // Default headers of every session: "User-Agent: qorvex/<version>",
  // "Accept: */*" and "Accept-Encoding" for the encodings the library decodes.
  // `headers` are set on top of them (same name replaces).
  explicit Session(Headers headers = {}, bool release_gil = true);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Session headers (set replaces a header of the same name; an empty value
  // sends the header empty).
  void set_header(std::string name, std::string value);
  void remove_header(std::string_view name);
  Headers headers() const;

  Response request(const Request& request);
  Response get(std::string url, Query query = {}, std::chrono::milliseconds timeout = std::chrono::seconds(30),
               Headers headers = {});
  // POST with a JSON text body and "Content-Type: application/json".
  Response post_json(std::string url, std::string json_body,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30), Headers headers = {});

  // Closes the pooled connections. The session stays usable: a later request
  // opens new ones.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- stopping the requests of worker threads ----------------------------------------
//
// Signals reach only the main thread. A caller that hands requests to worker
// threads and waits for them (run_stoppable) stops the workers when its wait
// is interrupted: their requests end within a poll, and their waits between
// attempts (StopSource::sleep_for) at once.

// Thrown on a thread whose StopSource was stopped.
class QORVEX_NATIVE_API Stopped : public std::runtime_error {
 public:
  Stopped();
};

class QORVEX_NATIVE_API StopSource {
 public:
  void request_stop();
  bool stop_requested() const;
  // Waits `seconds` (the GIL given up while waiting when the caller holds
  // it); false when the source was stopped first.
  bool sleep_for(double seconds);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
};

// Makes `source` the calling thread's for the scope.
class QORVEX_NATIVE_API StopScope {
 public:
  explicit StopScope(StopSource& source);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  StopSource* previous_;
};

// The source of the calling thread's innermost StopScope, or nullptr.
QORVEX_NATIVE_API StopSource* current_stop_source() noexcept;

// Runs each task on a worker thread of its own, under a StopScope of one
// StopSource, and waits for all of them; called with the GIL, which is given
// up while waiting (a task that touches Python objects takes it itself).
// While waiting, the host's pending signal handlers run at most 50 ms apart;
// when one raises, the workers are stopped and joined, and its exception
// leaves as pybind11::error_already_set. Otherwise the first exception a task
// let out (in task order) is rethrown once all have ended.
QORVEX_NATIVE_API void run_stoppable(const std::vector<std::function<void()>>& tasks);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~),
// so "/", "?", "#", "%" and spaces in caller input stay inside the segment;
// a segment of only dots ("." or "..") is encoded whole so that it cannot
// climb the path.
QORVEX_NATIVE_API std::string encode_path_segment(std::string_view segment);
// A query name or value: the same rule as a path segment, without the dots rule.
QORVEX_NATIVE_API std::string encode_query_component(std::string_view text);
// url followed by "?" (or "&") and the encoded pairs.
QORVEX_NATIVE_API std::string with_query(std::string_view url, const Query& query);
// The user information of an address ("user:password" of
// "ws://user:password@host/..."), a view into `url`; nullopt when it has none
// ("ws://@host" has an empty one).
QORVEX_NATIVE_API std::optional<std::string_view> url_user_info(std::string_view url);
// The address with its user information ("user:password@") replaced by "***@":
// the one rule for showing an address that may carry a password.
QORVEX_NATIVE_API std::string redact_url(std::string_view url);

// Registers the pybind11 translator that turns an HttpError leaving a bound
// function into a host error with the same message: TimeoutError for a
// time-out, ConnectionError for another transport failure,
// qorvex._native.HttpStatusError (an OSError) for an error status. Callers
// with their own error types catch HttpError first.
// Idempotent; needs the GIL (done by qorvex._native and by the first Session
// built with the GIL held).
QORVEX_NATIVE_API void register_error_translator();

}  // namespace qorvex::native::http
