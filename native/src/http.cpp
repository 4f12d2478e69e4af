/*
 * Sends HTTP requests through libcurl with a pool of reusable handles per session.
 * Session::request merges the headers, borrows a handle and loops over perform, one exchange per
 * turn, deciding itself which redirects to follow and when credentials are dropped. perform sets
 * the exchange up and transfer drives it in short polls, between which it looks at the thread's
 * StopSource and at Python's signals. run_stoppable gives its worker threads one shared
 * StopSource, so a signal seen by the waiting thread ends their requests too.
 */
#include "qorvex/native/http.hpp"

#include <pybind11/pybind11.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

#include "qorvex/native/gil.hpp"
#include "qorvex/native/version.hpp"

namespace qorvex::native::http {

namespace {

// Header names are compared without regard to case. The casts matter: tolower is undefined for a
// negative char.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Replaces the value in place, keeping the position and the spelling of the name already there, or
// appends a new entry.
void put_header(Headers& headers, std::string name, std::string value) {
  for (auto& h : headers) {
    if (same_name(h.first, name)) {
      h.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

void drop_header(Headers& headers, std::string_view name) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const auto& h) { return same_name(h.first, name); }),
                headers.end());
}

bool is_unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Works byte by byte, so a two-byte UTF-8 character such as C3 A9 becomes "%C3%A9", and a space
// becomes "%20", not '+'. The loop variable is unsigned so that c >> 4 stays within 0 to 15.
std::string percent_encode(std::string_view text, bool encode_all) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (!encode_all && is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// libcurl wants its global set-up done before other use, and older releases do not allow it from
// several threads at once.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Scheme, host and port of an address (default port filled in), or nullopt.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// A part that is absent and a part that is empty both come back as an empty string. curl allocates
// the value, so it is copied and released with curl_free.
std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

struct ParsedUrl {
  bool ok = false;
  std::string error;
  Origin origin;
  bool has_user = false;
};

ParsedUrl parse_url(const std::string& url) {
  ParsedUrl p;
  if (url.find("://") == std::string::npos) {
    p.error = "Invalid URL '" + redact_url(url) + "': No scheme supplied";
    return p;
  }
  CURLU* u = curl_url();
  // The flag lets curl accept schemes it does not know, so that they reach the check below and are
  // reported as unsupported, not as malformed.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    p.error = "Invalid URL '" + redact_url(url) + "': " + curl_url_strerror(rc);
    curl_url_cleanup(u);
    return p;
  }
  p.origin.scheme = url_part(u, CURLUPART_SCHEME);
  p.origin.host = url_part(u, CURLUPART_HOST);
  // With the default port filled in, an https address without a port and one with :443 have equal
  // origins.
  p.origin.port = url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  p.has_user = !url_part(u, CURLUPART_USER).empty() || !url_part(u, CURLUPART_PASSWORD).empty();
  curl_url_cleanup(u);
  if (p.origin.scheme != "http" && p.origin.scheme != "https") {
    p.error = "Unsupported scheme '" + p.origin.scheme + "' in URL '" + redact_url(url) + "'";
    return p;
  }
  p.ok = true;
  return p;
}

// Consulted twice by Session::request: to choose the automatic redirect policy and to strip
// headers when a redirect leaves the origin.
bool is_credential_header(std::string_view name) {
  // "X-Velquin-Token" carries the backend's API token.
  return same_name(name, "Authorization") || same_name(name, "Proxy-Authorization") ||
         same_name(name, "Cookie") || same_name(name, "X-Velquin-Token");
}

struct Exchange {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;
  std::string redirect_url;
};

// No exception may cross curl's C frames. Returning fewer bytes than were handed in makes curl
// abort the transfer with a write error.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  try {
    static_cast<Exchange*>(user)->body.append(data, size * count);
    return size * count;
  } catch (...) {
    return 0;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// curl calls this once per header line. From "HTTP/1.1 404 Not Found" the first cut leaves "404
// Not Found" and the second "Not Found"; "HTTP/2 200" has no second space and leaves the reason
// empty. The blank line that ends the headers has no colon and is passed over.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  try {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new reply (an interim 100 Continue came first): start over.
      ex->headers.clear();
      ex->reason.clear();
      std::string_view rest = trim(line);
      auto sp = rest.find(' ');
      if (sp != std::string_view::npos) {
        rest = rest.substr(sp + 1);
        auto sp2 = rest.find(' ');
        ex->reason = sp2 == std::string_view::npos ? "" : std::string(trim(rest.substr(sp2 + 1)));
      }
    } else {
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        // The split is at the first colon, so a value that contains colons stays whole. Repeated
        // names stay separate entries, in the order received.
        ex->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
      }
    }
    return size * count;
  } catch (...) {
    return 0;
  }
}

// Bounds how long a stop or a signal goes unnoticed while waiting, both in transfer and in
// run_stoppable.
constexpr int kPollMs = 50;

// One handle of a session's pool: an easy handle run on a multi handle of its
// own (whose connection cache keeps the open connections between requests),
// the sockets of those connections, and the process that made it.
struct Pooled {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::vector<curl_socket_t> sockets;
  pid_t pid = ::getpid();

  Pooled() : easy(curl_easy_init()), multi(curl_multi_init()) {
    if (easy == nullptr || multi == nullptr) {
      // The destructor does not run when the constructor throws, so whichever handle was made is
      // released here.
      cleanup();
      throw HttpError(ErrorKind::transport, "Could not create an HTTP handle");
    }
  }
  // curl holds this object's address as the data of its socket callbacks, so it must stay where it
  // is; the pool passes it around by unique_ptr.
  Pooled(const Pooled&) = delete;
  Pooled& operator=(const Pooled&) = delete;
  ~Pooled() {
    // In a fork child the connections are the parent's: no byte may go out on
    // them. Each socket is swapped for an unconnected one first, so the
    // farewells of the clean-up (a TLS close_notify, an HTTP/2 GOAWAY) go
    // nowhere; when that is not possible the handle is left as it is.
    if (pid != ::getpid() && !disown_connections()) return;
    cleanup();
  }

  // Closing the cached connections can call close_socket on this object, so `sockets` must still
  // exist; it does, since members go only after the destructor's body.
  void cleanup() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    easy = nullptr;
    multi = nullptr;
  }

  bool disown_connections() {
    for (curl_socket_t s : sockets) {
      int blank = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (blank < 0) return false;
      // dup3 puts the blank socket under the same descriptor number, the one curl knows. A forked
      // child has its own descriptor table, so the parent's connection is untouched.
      bool swapped = ::dup3(blank, s, O_CLOEXEC) >= 0;
      ::close(blank);
      if (!swapped) return false;
    }
    return true;
  }
};

// The sockets of a handle's connections, opened and closed through it.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  curl_socket_t s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (s == CURL_SOCKET_BAD) return s;
  try {
    // A socket that cannot be recorded is given up at once, because disown_connections could not
    // find it after a fork.
    static_cast<Pooled*>(user)->sockets.push_back(s);
  } catch (...) {
    ::close(s);
    return CURL_SOCKET_BAD;
  }
  return s;
}

int close_socket(void* user, curl_socket_t s) {
  auto& sockets = static_cast<Pooled*>(user)->sockets;
  // Forgotten before it is closed: the system may hand out the number again straight away, and a
  // stale entry would make disown_connections overwrite an unrelated descriptor.
  sockets.erase(std::remove(sockets.begin(), sockets.end(), s), sockets.end());
  return ::close(s);
}

// The exception a signal handler raised, kept while the GIL is given up.
struct RaisedError {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  bool set() const { return type != nullptr; }
  // Runs the pending signal handlers (the GIL held); true when one raised.
  bool check_signals() {
    // Python runs signal handlers in its main thread only; in other threads this call does nothing
    // and returns 0.
    if (PyErr_CheckSignals() == 0) return false;
    PyErr_Fetch(&type, &value, &traceback);
    return true;
  }
  // The GIL held: raises it in C++.
  [[noreturn]] void rethrow() {
    // PyErr_Restore takes over the three references, so the pointers are cleared without being
    // released.
    PyErr_Restore(type, value, traceback);
    type = value = traceback = nullptr;
    throw pybind11::error_already_set();
  }
};

thread_local StopSource* t_stop_source = nullptr;

}  // namespace

// --- stopping --------------------------------------------------------------------

Stopped::Stopped() : std::runtime_error("the request was stopped") {}

// The flag is set under the mutex so that a sleeper cannot miss it between testing it and starting
// to wait.
void StopSource::request_stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

bool StopSource::stop_requested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

// True when the time has passed, false when stopped. The GIL is given up before the mutex is
// taken, and the mutex is released before the GIL is taken back, so the two are not waited for
// crosswise.
bool StopSource::sleep_for(double seconds) {
  WithoutGil unlocked;
  std::unique_lock<std::mutex> lock(mutex_);
  // Written this way round so that NaN, like zero and negative values, returns at once.
  if (!(seconds > 0)) return !stopped_;
  // About 31 years; the cap keeps the conversion to clock ticks from overflowing.
  const double bounded = std::min(seconds, 1e9);
  return !changed_.wait_for(lock, std::chrono::duration<double>(bounded), [&] { return stopped_; });
}

// Scopes nest: each puts back the source it found, so they must end in reverse order on the thread
// that made them.
StopScope::StopScope(StopSource& source) : previous_(t_stop_source) { t_stop_source = &source; }
StopScope::~StopScope() { t_stop_source = previous_; }

StopSource* current_stop_source() noexcept { return t_stop_source; }

// Runs each task on a thread of its own and returns when they have ended. A task that fails does
// not stop the others; afterwards the error of the lowest task index is thrown, unless a signal
// handler raised, which takes precedence.
void run_stoppable(const std::vector<std::function<void()>>& tasks) {
  StopSource source;
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t done = 0;
  // One slot per task, written only by that task's thread and read after the join, so it needs no
  // lock.
  std::vector<std::exception_ptr> errors(tasks.size());
  RaisedError raised;
  {
    WithoutGil unlocked;
    std::vector<std::thread> workers;
    workers.reserve(tasks.size());
    auto join_all = [&] {
      for (auto& w : workers) w.join();
    };
    try {
      for (std::size_t i = 0; i < tasks.size(); ++i) {
        workers.emplace_back([&, i] {
          {
            StopScope scope(source);
            try {
              tasks[i]();
            } catch (...) {
              errors[i] = std::current_exception();
            }
          }
          std::lock_guard<std::mutex> lock(mutex);
          ++done;
          finished.notify_all();
        });
      }
    } catch (...) {
      // A thread could not be started. Those already running refer to the locals of this function,
      // and destroying a joinable thread ends the program, so they are stopped and joined before
      // the error leaves.
      source.request_stop();
      join_all();
      throw;
    }
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        // Wakes as soon as the last task is done, and at once when there are no tasks; a timeout
        // only leads to the signal check.
        if (finished.wait_for(lock, std::chrono::milliseconds(kPollMs), [&] { return done == tasks.size(); })) break;
      }
      bool interrupted = false;
      unlocked.with_gil([&] { interrupted = raised.check_signals(); });
      if (interrupted) {
        // The join below still waits for the workers. A request notices the stop at its next poll,
        // while a task that never looks at the source runs to its end.
        source.request_stop();
        break;
      }
    }
    join_all();
  }
  // Placed after the block so that the GIL is held again, which raising a Python error needs.
  if (raised.set()) raised.rethrow();
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

// --- errors and texts ------------------------------------------------------------

HttpError::HttpError(ErrorKind kind, std::string message, int status, std::string url)
    : std::runtime_error(std::move(message)), kind_(kind), status_(status), url_(std::move(url)) {}

// A segment made only of dots could be read as a step within the path, so its dots are encoded
// too: ".." gives "%2E%2E", while "a.b" stays as it is. A '/' becomes "%2F", so the text remains
// one segment.
std::string encode_path_segment(std::string_view segment) {
  bool only_dots = !segment.empty() && segment.find_first_not_of('.') == std::string_view::npos;
  return percent_encode(segment, only_dots);
}

std::string encode_query_component(std::string_view text) { return percent_encode(text, false); }

// The parameters go before any fragment and after any query already there: "/p?a=1#top" with b=2
// gives "/p?a=1&b=2#top".
std::string with_query(std::string_view url, const Query& query) {
  if (query.empty()) return std::string(url);
  std::string_view fragment;
  auto hash = url.find('#');
  if (hash != std::string_view::npos) {
    fragment = url.substr(hash);
    url = url.substr(0, hash);
  }
  std::string out(url);
  auto q = out.find('?');
  if (q == std::string::npos) {
    out.push_back('?');
  } else if (out.back() != '?' && out.back() != '&') {
    out.push_back('&');
  }
  bool first = true;
  for (const auto& [name, value] : query) {
    if (!first) out.push_back('&');
    first = false;
    out += encode_query_component(name);
    out.push_back('=');
    out += encode_query_component(value);
  }
  out += fragment;
  return out;
}

// Looks only between "://" and the next '/', '?' or '#', so an '@' in the path does not count. The
// last '@' there is the divider: "u:p@q@h/a@b" after the scheme gives "u:p@q". The result is a
// view into `url`.
std::optional<std::string_view> url_user_info(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  size_t start = scheme_end + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return url.substr(start, at);
}

std::string redact_url(std::string_view url) {
  const std::optional<std::string_view> info = url_user_info(url);
  if (!info) return std::string(url);
  // Subtracting the pointers is valid because the user info is a view into the same text.
  const size_t start = static_cast<size_t>(info->data() - url.data());
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(start + info->size()));
}

// When a name was sent several times, this gives the first value; the rest are found in `headers`.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (same_name(h.first, name)) return h.second;
  }
  return std::nullopt;
}

// --- session -----------------------------------------------------------------------

struct Session::Impl {
  // Guards `headers` and `idle`. `release_gil` is set in the constructor and read without the
  // lock.
  mutable std::mutex mutex;
  Headers headers;
  std::vector<std::unique_ptr<Pooled>> idle;
  bool release_gil = true;

  // A handle of this process: the pool inherited from a parent process is
  // dropped first.
  std::unique_ptr<Pooled> take() {
    std::vector<std::unique_ptr<Pooled>> inherited;  // dropped after the lock
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Looking at one handle is enough: give_back refuses those of another process and an
      // inherited pool is emptied here first, so the idle handles share one pid.
      if (!idle.empty() && idle.front()->pid != ::getpid()) inherited.swap(idle);
      if (!idle.empty()) {
        // The handle returned last is used first, as its connections are the likeliest to be still
        // open.
        std::unique_ptr<Pooled> h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    // Made outside the lock, so other threads are not held up. The number of handles has no limit
    // of its own and follows the number of requests running at once.
    return std::make_unique<Pooled>();
  }

  void give_back(std::unique_ptr<Pooled> h) {
    if (h->pid != ::getpid()) return;  // taken before a fork: not this process's
    std::lock_guard<std::mutex> lock(mutex);
    idle.push_back(std::move(h));
  }

  // The handle goes back to the pool however the request ends.
  struct Borrowed {
    Impl* pool;
    std::unique_ptr<Pooled> h;
    ~Borrowed() { pool->give_back(std::move(h)); }
  };

  void close_all() {
    // Declared outside the locked block, so the connections are closed after the mutex is free.
    std::vector<std::unique_ptr<Pooled>> handles;
    {
      std::lock_guard<std::mutex> lock(mutex);
      handles.swap(idle);
    }
  }
};

namespace {

enum class Ended { done, stopped, interrupted };

struct Outcome {
  Ended ended = Ended::done;
  CURLcode code = CURLE_OK;
  std::string multi_error;  // a failure of the multi interface itself
};

// Runs the transfer set up on `p.easy` on its multi handle, polled at most
// kPollMs apart; between polls it ends early when the thread's StopSource is
// stopped or when a signal handler raises (into `raised`). The GIL is given
// up meanwhile when `release_gil`.
Outcome transfer(Pooled& p, bool release_gil, RaisedError& raised) {
  Outcome out;
  StopSource* stop = current_stop_source();
  // Noted before the GIL is given up: a thread that came without it must not run Python's signal
  // handlers, and for such a thread only the StopSource can end the wait early.
  const bool python = holds_gil();
  WithoutGil unlocked(release_gil);
  auto signalled = [&] {
    if (!python) return false;
    if (!unlocked.released()) return raised.check_signals();
    bool raised_now = false;
    unlocked.with_gil([&] { raised_now = raised.check_signals(); });
    return raised_now;
  };
  CURLMcode mc = curl_multi_add_handle(p.multi, p.easy);
  if (mc != CURLM_OK) {
    out.multi_error = curl_multi_strerror(mc);
    return out;
  }
  // Declared only after the handle was added, so each later return detaches it. Left attached, it
  // could not be added again for the next request.
  struct Detach {
    Pooled& p;
    ~Detach() { curl_multi_remove_handle(p.multi, p.easy); }  // an unfinished transfer's connection is closed
  } detach{p};
  for (;;) {
    int running = 0;
    mc = curl_multi_perform(p.multi, &running);
    if (mc != CURLM_OK) break;
    if (running == 0) {
      // Stands only if curl reports no result for this handle; the message loop normally replaces
      // it, with CURLE_OK on success.
      out.code = CURLE_RECV_ERROR;
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(p.multi, &left)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == p.easy) out.code = m->data.result;
      }
      return out;
    }
    // Network activity ends the poll early, so the limit delays the checks below but not the data.
    mc = curl_multi_poll(p.multi, nullptr, 0, kPollMs, nullptr);
    if (mc != CURLM_OK) break;
    if (stop != nullptr && stop->stop_requested()) {
      out.ended = Ended::stopped;
      return out;
    }
    if (signalled()) {
      out.ended = Ended::interrupted;
      return out;
    }
  }
  // Reached only through the breaks above, with the failing multi code in mc.
  out.multi_error = curl_multi_strerror(mc);
  return out;
}

// One exchange on `p`, no redirect followed.
Exchange perform(Pooled& p, bool release_gil, const std::string& url, const std::string& method,
                 const std::optional<std::string>& body, const Headers& headers,
                 std::chrono::milliseconds timeout) {
  CURL* h = p.easy;
  // curl writes into `ex` and `error` during the transfer, so both must outlive it.
  Exchange ex;
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_reset(h);  // the open connections stay in the multi handle's cache
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The reset also clears the socket callbacks, so they are set again for each exchange.
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &p);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &p);
  // Keeps curl from using signals for its timeouts, which is not possible in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Session::request follows redirects itself so that it can filter the headers at each step; curl
  // still reports the target.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Zero or less sets no limit on the transfer as a whole. The limit holds per exchange: with 10
  // seconds and three redirects followed, a request can take up to 40.
  if (timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  }
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);

  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    // To curl "Name:" without a value means leaving the header out; "Name;" sends it with an empty
    // value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  list = curl_slist_append(list, "Expect:");  // no 100-continue round trip for bodies
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // Tells curl that no body follows. With the method name alone it would wait for one.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (body) {
    // curl does not copy the body, so it must stay unchanged until the transfer ends. The explicit
    // size lets it contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    // Without a size of 0 curl would ask its read callback for a body, which by default reads
    // standard input.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }

  RaisedError raised;
  Outcome outcome = transfer(p, release_gil, raised);
  // curl does not copy the list either, so it is freed after the transfer, yet before the throws
  // below.
  curl_slist_free_all(list);
  if (outcome.ended == Ended::interrupted) raised.rethrow();
  if (outcome.ended == Ended::stopped) throw Stopped();
  if (!outcome.multi_error.empty()) throw HttpError(ErrorKind::transport, outcome.multi_error, 0, redact_url(url));
  CURLcode rc = outcome.code;
  if (rc != CURLE_OK) {
    // The buffer holds the more detailed text but may be empty, in which case the general text for
    // the code is used.
    std::string message = error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc);
    ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timeout : ErrorKind::transport;
    throw HttpError(kind, message, 0, redact_url(url));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  ex.status = static_cast<int>(status);
  char* location = nullptr;
  // curl resolves a relative Location against the current address. The string belongs to the
  // handle, hence the copy.
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    ex.redirect_url = location;
  }
  return ex;
}

}  // namespace

Session::Session(Headers headers, bool release_gil) : impl_(std::make_unique<Impl>()) {
  global_init();
  // Registering the translator touches Python, so it is skipped on a thread without the GIL.
  if (holds_gil()) register_error_translator();
  impl_->release_gil = release_gil;
  // The defaults go in first so that a caller's header of the same name, in whatever case,
  // replaces them.
  impl_->headers = {{"User-Agent", std::string("qorvex/") + version()}, {"Accept", "*/*"}};
  for (auto& [name, value] : headers) put_header(impl_->headers, std::move(name), std::move(value));
}

Session::~Session() { impl_->close_all(); }

void Session::set_header(std::string name, std::string value) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  put_header(impl_->headers, std::move(name), std::move(value));
}

void Session::remove_header(std::string_view name) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  drop_header(impl_->headers, name);
}

// Returns a copy, so a request works on a snapshot and a later set_header does not alter it
// midway.
Headers Session::headers() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->headers;
}

// Closes the idle handles only. A request under way keeps its own, and the session can still be
// used, since take makes a new handle when the pool is empty.
void Session::close() { impl_->close_all(); }

Response Session::request(const Request& request) {
  Headers headers = this->headers();
  // The request's own headers win over the session's.
  for (const auto& [name, value] : request.headers) put_header(headers, name, value);

  std::string url = with_query(request.url, request.query);
  ParsedUrl parsed = parse_url(url);
  if (!parsed.ok) throw HttpError(ErrorKind::transport, parsed.error, 0, redact_url(url));

  bool credentials = parsed.has_user || std::any_of(headers.begin(), headers.end(), [](const auto& h) {
                       return is_credential_header(h.first);
                     });
  Redirects policy = request.redirects;
  // Automatic means no redirects once credentials are involved, in the headers or in the address,
  // and redirects within the origin otherwise.
  if (policy == Redirects::automatic) policy = credentials ? Redirects::never : Redirects::same_origin;

  std::string method = request.method;
  std::optional<std::string> body = request.body;
  // A thread already stopped sends nothing and takes no handle.
  if (StopSource* stop = current_stop_source(); stop != nullptr && stop->stop_requested()) throw Stopped();
  Impl::Borrowed handle{impl_.get(), impl_->take()};
  Response response;
  for (;;) {
    Exchange ex = perform(*handle.h, impl_->release_gil, url, method, body, headers, request.timeout);
    bool redirect = (ex.status == 301 || ex.status == 302 || ex.status == 303 || ex.status == 307 ||
                     ex.status == 308) &&
                    !ex.redirect_url.empty() && policy != Redirects::never;
    ParsedUrl target;
    if (redirect) {
      target = parse_url(ex.redirect_url);
      // A target that cannot be parsed or is not allowed is no error: the redirect reply itself
      // becomes the response.
      redirect = target.ok && (policy == Redirects::always || target.origin == parsed.origin);
    }
    if (!redirect) {
      response.status = ex.status;
      response.reason = std::move(ex.reason);
      response.url = url;
      response.headers = std::move(ex.headers);
      response.body = std::move(ex.body);
      break;
    }
    // With a limit of 5, five redirects are followed and the sixth throws; with 0 the first one
    // does.
    if (response.redirects >= request.max_redirects) {
      throw HttpError(ErrorKind::transport,
                      "Exceeded " + std::to_string(request.max_redirects) + " redirects.", 0,
                      redact_url(url));
    }
    ++response.redirects;
    // The comparison is with the previous step, not the first address. Headers dropped here stay
    // dropped, even if a later redirect leads back.
    if (!(target.origin == parsed.origin)) {
      headers.erase(std::remove_if(headers.begin(), headers.end(),
                                   [](const auto& h) { return is_credential_header(h.first); }),
                    headers.end());
    }
    // As browsers and common clients do: 303 becomes GET, and so does a POST
    // answered with 301 or 302; 307 and 308 keep the method and body.
    if ((ex.status == 303 && method != "HEAD") || ((ex.status == 301 || ex.status == 302) && method == "POST")) {
      method = "GET";
      body.reset();
      // It described the body that is no longer sent.
      drop_header(headers, "Content-Type");
    }
    url = ex.redirect_url;
    // The next redirect is judged from the address now being requested, so its origin replaces the
    // old one.
    parsed = std::move(target);
  }

  // A 404 gives "404 Client Error: Not Found for url: " and the address, with any user info
  // masked.
  if (request.raise_for_status && response.is_error_status()) {
    std::string shown = redact_url(response.url);
    std::string side = response.status < 500 ? " Client Error: " : " Server Error: ";
    throw HttpError(ErrorKind::status,
                    std::to_string(response.status) + side + response.reason + " for url: " + shown,
                    response.status, shown);
  }
  return response;
}

Response Session::get(std::string url, Query query, std::chrono::milliseconds timeout, Headers headers) {
  Request r;
  r.url = std::move(url);
  r.query = std::move(query);
  r.timeout = timeout;
  r.headers = std::move(headers);
  return request(r);
}

Response Session::post_json(std::string url, std::string json_body, std::chrono::milliseconds timeout,
                            Headers headers) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(json_body);
  r.timeout = timeout;
  r.headers = std::move(headers);
  // Set last, so it replaces a Content-Type given by the caller.
  put_header(r.headers, "Content-Type", "application/json");
  return request(r);
}

}  // namespace qorvex::native::http
