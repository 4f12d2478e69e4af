// The libcurl session against real servers on 127.0.0.1: the embedded host's
// http.server, run in threads while requests release the GIL.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "qorvex/native/http.hpp"

namespace py = pybind11;
namespace http = qorvex::native::http;
using namespace std::chrono_literals;

namespace {

const char* kServer = R"PY(
import gzip, http.server, json, ssl, threading, time, urllib.parse

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.answer()

    def do_POST(self):
        self.answer()

    def do_PUT(self):
        self.answer()

    def reply(self, code, body=b"", headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path, _, query = self.path.partition("?")
        q = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        seen = {"method": self.command, "raw_path": self.path, "path": path,
                "query": urllib.parse.parse_qsl(query, keep_blank_values=True),
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"), "port": self.client_address[1]}
        self.server.seen.append(seen)
        if path == "/echo" or path.startswith("/ticks/"):
            self.reply(200, json.dumps(seen).encode(), [("Content-Type", "application/json"), ("X-Multi", "a")])
        elif path.startswith("/status/"):
            self.reply(int(path.split("/")[2]), b'{"error": "x"}')
        elif path == "/slow":
            self.server.release.wait(float(q.get("s", "0.5")))
            self.reply(200, b"late")
        elif path == "/redirect":
            self.reply(int(q.get("code", "302")), b"", [("Location", q["to"])])
        elif path == "/loop":
            self.reply(302, b"", [("Location", "/loop")])
        elif path == "/gzip":
            self.reply(200, gzip.compress(b"packed " * 100), [("Content-Encoding", "gzip")])
        else:
            self.reply(404, b"")

class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that gave up (time-out tests) close early

def start(cert=None):
    server = Server(("127.0.0.1", 0), Handler)
    server.seen = []
    server.release = threading.Event()
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert[0], cert[1])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.01}, daemon=True).start()
    return server

def stop(server):
    server.release.set()
    server.shutdown()
    server.server_close()
)PY";

class Http : public ::testing::Test {
 protected:
  void SetUp() override {
    py::exec(kServer, scope_);
    primary_ = scope_["start"]();
    other_ = scope_["start"]();
  }
  void TearDown() override {
    scope_["stop"](primary_);
    scope_["stop"](other_);
  }
  static std::string base(const py::object& server) {
    return "http://127.0.0.1:" + std::to_string(server.attr("server_port").cast<int>());
  }
  std::string url(const std::string& path) const { return base(primary_) + path; }
  py::list seen() const { return primary_.attr("seen"); }
  py::object last_seen() const { return seen()[py::len(seen()) - 1]; }
  static std::string header_of(const py::object& seen, const std::string& name) {
    for (auto pair : seen["headers"]) {
      auto kv = pair.cast<std::vector<std::string>>();
      if (py::str(kv[0]).attr("lower")().equal(py::str(name).attr("lower")())) return kv[1];
    }
    return "<absent>";
  }

  py::dict scope_;
  py::object primary_, other_;
};

}  // namespace

TEST_F(Http, SessionHeadersReplaceTheDefaultsOfTheSameName) {
  http::Session session({{"User-Agent", "Mozilla/5.0 test"}, {"Accept", "application/json"}});
  session.set_header("X-Session", "s");
  http::Response r = session.get(url("/echo"), {}, 2s, {{"X-Request", "r"}, {"x-session", "override"}, {"X-Empty", ""}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.reason, "OK");
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  EXPECT_EQ(r.header("X-MULTI").value_or(""), "a");
  py::object s = last_seen();
  EXPECT_EQ(header_of(s, "User-Agent"), "Mozilla/5.0 test");
  EXPECT_EQ(header_of(s, "Accept"), "application/json");
  EXPECT_NE(header_of(s, "Accept-Encoding").find("gzip"), std::string::npos);
  EXPECT_EQ(header_of(s, "x-session"), "override");
  EXPECT_EQ(header_of(s, "X-Request"), "r");
  EXPECT_EQ(header_of(s, "X-Empty"), "");
  // Request headers do not stick to the session.
  session.get(url("/echo"));
  EXPECT_EQ(header_of(last_seen(), "X-Request"), "<absent>");
  EXPECT_EQ(header_of(last_seen(), "X-Session"), "s");
  http::Session plain;
  plain.get(url("/echo"));
  EXPECT_EQ(header_of(last_seen(), "Accept"), "*/*");
  EXPECT_EQ(header_of(last_seen(), "User-Agent").rfind("qorvex/", 0), 0u);
}

TEST_F(Http, QueryParametersArePercentEncodedInOrder) {
  http::Session session;
  http::Query query = {{"start", "1700000000000"}, {"q", "a b&c=d/é?#%"}, {"empty", ""}, {"limit", "100"}};
  session.get(url("/echo"), query);
  py::object s = last_seen();
  EXPECT_EQ(s["raw_path"].cast<std::string>(),
            "/echo?start=1700000000000&q=a%20b%26c%3Dd%2F%C3%A9%3F%23%25&empty=&limit=100");
  EXPECT_EQ((s["query"].cast<http::Query>()), query);
  session.get(url("/echo?fixed=1"), {{"more", "2"}});
  EXPECT_EQ(last_seen()["raw_path"].cast<std::string>(), "/echo?fixed=1&more=2");
}

TEST_F(Http, PathSegmentsCannotChangeTheResource) {
  py::object quote = py::module_::import("urllib.parse").attr("quote");
  for (std::string s : {"OGDC", "a/b", "x?y=1", "frag#1", "sp ace", "100%", "é", "-._~", "../admin"}) {
    EXPECT_EQ(http::encode_path_segment(s), quote(s, py::arg("safe") = "").cast<std::string>()) << s;
  }
  EXPECT_EQ(http::encode_path_segment(".."), "%2E%2E");
  EXPECT_EQ(http::encode_path_segment("."), "%2E");
  http::Session session;
  for (std::string symbol : {"..", "../status/500", "OGDC?x=1#f"}) {
    http::Response r = session.get(url("/ticks/REG/" + http::encode_path_segment(symbol)));
    EXPECT_EQ(r.status, 200) << symbol;
    py::object s = last_seen();
    py::object unquote = py::module_::import("urllib.parse").attr("unquote");
    EXPECT_EQ(unquote(s["raw_path"]).cast<std::string>(), "/ticks/REG/" + symbol);
    EXPECT_EQ(py::len(s["query"]), 0u);
  }
}

TEST_F(Http, ErrorStatusCarriesTheCode) {
  http::Session session;
  struct Case {
    int code;
    std::string text;
  };
  for (const Case& c : {Case{404, "404 Client Error: Not Found for url: "},
                        Case{429, "429 Client Error: Too Many Requests for url: "},
                        Case{500, "500 Server Error: Internal Server Error for url: "},
                        Case{503, "503 Server Error: Service Unavailable for url: "}}) {
    std::string target = url("/status/" + std::to_string(c.code));
    try {
      session.get(target);
      ADD_FAILURE() << c.code;
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.kind(), http::ErrorKind::status);
      EXPECT_EQ(e.status(), c.code);
      EXPECT_EQ(std::string(e.what()), c.text + target);
    }
  }
  http::Request keep;
  keep.url = url("/status/418");
  keep.raise_for_status = false;
  http::Response r = session.request(keep);
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.body, "{\"error\": \"x\"}");
  EXPECT_EQ(session.get(url("/status/204")).status, 204);
}

TEST_F(Http, TimeoutsAndTransportFailuresAreToldApart) {
  http::Session session;
  try {
    session.get(url("/slow?s=2"), {}, 100ms);
    ADD_FAILURE();
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.kind(), http::ErrorKind::timeout);
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
  // A port nobody listens on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  struct Case {
    std::string url;
    std::string text;
  };
  for (const Case& c : {Case{"http://127.0.0.1:" + std::to_string(port) + "/x", "Couldn't connect to server"},
                        Case{"127.0.0.1:1/x", "Invalid URL '127.0.0.1:1/x': No scheme supplied"},
                        Case{"ftp://127.0.0.1/x", "Unsupported scheme 'ftp'"},
                        Case{"", "No scheme supplied"},
                        Case{"http://", "Invalid URL 'http://'"}}) {
    try {
      session.get(c.url, {}, 1s);
      ADD_FAILURE() << c.url;
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.kind(), http::ErrorKind::transport) << c.url;
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

// SIGINT to the process in a moment, handled by the host's handler (KeyboardInterrupt).
std::thread interrupt_soon() {
  return std::thread([] {
    std::this_thread::sleep_for(200ms);
    ::kill(::getpid(), SIGINT);
  });
}

TEST_F(Http, ASignalEndsARequestAndStopsTheWorkersOfAWait) {
  http::Session session;
  const std::string slow = url("/slow?s=60");
  std::thread signal = interrupt_soon();
  try {
    session.get(slow, {}, 60s);
    ADD_FAILURE();
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_KeyboardInterrupt));
  }
  signal.join();

  // Workers: one in a request, one waiting between attempts; neither sees the signal itself.
  std::atomic<int> stopped{0};
  signal = interrupt_soon();
  try {
    http::run_stoppable({[&] {
                           try {
                             session.get(slow, {}, 60s);
                           } catch (const http::Stopped&) {
                             ++stopped;
                           }
                         },
                         [&] {
                           if (!http::current_stop_source()->sleep_for(60)) ++stopped;
                         }});
    ADD_FAILURE();
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_KeyboardInterrupt));
  }
  signal.join();
  EXPECT_EQ(stopped.load(), 2);
  EXPECT_EQ(http::current_stop_source(), nullptr);

  // Without a signal the tasks run to their end; the first exception a task let out is rethrown.
  std::atomic<int> answered{0};
  const std::string echo = url("/echo");
  try {
    http::run_stoppable({[&] { answered += session.get(echo).status == 200; },
                         [] { throw std::runtime_error("second"); },
                         [&] { answered += session.get(echo).status == 200; }});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "second");
  }
  EXPECT_EQ(answered.load(), 2);
}

TEST_F(Http, ConnectionsAreReusedAndTheSessionServesThreads) {
  http::Session session;
  for (int i = 0; i < 3; ++i) session.get(url("/echo"));
  py::list s = seen();
  EXPECT_EQ(s[0]["port"].cast<int>(), s[1]["port"].cast<int>());
  EXPECT_EQ(s[1]["port"].cast<int>(), s[2]["port"].cast<int>());
  session.close();
  session.get(url("/echo"));
  EXPECT_NE(last_seen()["port"].cast<int>(), s[2]["port"].cast<int>());

  // Worker threads without the GIL share one session.
  std::string target = url("/echo");
  std::atomic<int> ok{0};
  {
    py::gil_scoped_release unlocked;
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
      workers.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          if (session.get(target).status == 200) ++ok;
        }
      });
    }
    for (auto& w : workers) w.join();
  }
  EXPECT_EQ(ok.load(), 20);
}

TEST_F(Http, RedirectsFollowTheOriginAndCredentialsRules) {
  http::Session session;
  auto redirect_to = [&](const std::string& to, int code = 302) {
    return url("/redirect") + "?code=" + std::to_string(code) + "&to=" + http::encode_query_component(to);
  };
  // Same origin, no credentials: followed.
  http::Response r = session.get(redirect_to("/echo?after=1"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.redirects, 1);
  EXPECT_EQ(r.url, url("/echo?after=1"));
  // Another origin: not followed unless asked.
  std::string elsewhere = base(other_) + "/echo";
  r = session.get(redirect_to(elsewhere));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location").value_or(""), elsewhere);
  EXPECT_EQ(py::len(other_.attr("seen")), 0u);
  // Credentials: not followed, not even on the same origin.
  r = session.get(redirect_to("/echo"), {}, 2s, {{"Authorization", "Bearer t0ken"}});
  EXPECT_EQ(r.status, 302);
  r = session.get(redirect_to("/echo"), {}, 2s, {{"X-Velquin-Token", "t0ken"}});
  EXPECT_EQ(r.status, 302);
  http::Request follow;
  follow.url = redirect_to(elsewhere);
  follow.headers = {{"Authorization", "Bearer t0ken"}, {"Cookie", "c=1"}, {"X-Velquin-Token", "t"}, {"X-Keep", "k"}};
  follow.redirects = http::Redirects::always;
  r = session.request(follow);
  EXPECT_EQ(r.status, 200);
  py::object at_other = py::list(other_.attr("seen"))[0];
  EXPECT_EQ(header_of(at_other, "Authorization"), "<absent>");  // dropped across origins
  EXPECT_EQ(header_of(at_other, "Cookie"), "<absent>");
  EXPECT_EQ(header_of(at_other, "X-Velquin-Token"), "<absent>");
  EXPECT_EQ(header_of(at_other, "X-Keep"), "k");
  follow.url = redirect_to("/echo");
  follow.redirects = http::Redirects::never;
  EXPECT_EQ(session.request(follow).status, 302);
  // Methods: 303 turns a POST into a GET; 307 keeps it with its body.
  for (int code : {303, 307}) {
    http::Response p = session.post_json(redirect_to("/echo", code), "{\"a\": 1}");
    EXPECT_EQ(p.status, 200);
    py::object s = last_seen();
    EXPECT_EQ(s["method"].cast<std::string>(), code == 303 ? "GET" : "POST");
    EXPECT_EQ(s["body"].cast<std::string>(), code == 303 ? "" : "{\"a\": 1}");
  }
  http::Request loop;
  loop.url = url("/loop");
  loop.max_redirects = 3;
  try {
    session.request(loop);
    ADD_FAILURE();
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.kind(), http::ErrorKind::transport);
    EXPECT_STREQ(e.what(), "Exceeded 3 redirects.");
  }
}

TEST_F(Http, PostJsonAndCompressedReplies) {
  http::Session session;
  http::Response r = session.post_json(url("/echo"), "{\"symbol\": \"OGDC\"}");
  py::object s = last_seen();
  EXPECT_EQ(s["method"].cast<std::string>(), "POST");
  EXPECT_EQ(header_of(s, "Content-Type"), "application/json");
  EXPECT_EQ(s["body"].cast<std::string>(), "{\"symbol\": \"OGDC\"}");
  http::Request put;
  put.method = "PUT";
  put.url = url("/echo");
  put.body = "x";
  EXPECT_EQ(session.request(put).status, 200);
  EXPECT_EQ(last_seen()["method"].cast<std::string>(), "PUT");
  r = session.get(url("/gzip"));
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "packed ";
  EXPECT_EQ(r.body, expected);
}

TEST_F(Http, UserInformationNeverShows) {
  EXPECT_EQ(http::redact_url("https://user:secret@api.example.com:8443/x?a=b"),
            "https://***@api.example.com:8443/x?a=b");
  EXPECT_EQ(http::redact_url("http://host/path@here"), "http://host/path@here");
  EXPECT_EQ(http::redact_url("host-without-scheme"), "host-without-scheme");
  std::string with_user = "http://user:secret@127.0.0.1:" + std::to_string(primary_.attr("server_port").cast<int>());
  http::Session session;
  try {
    session.get(with_user + "/status/500");
    ADD_FAILURE();
  } catch (const http::HttpError& e) {
    std::string text = e.what();
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_NE(text.find("http://***@127.0.0.1"), std::string::npos) << text;
  }
  // User information counts as credentials: no redirect followed.
  EXPECT_EQ(session.get(with_user + "/redirect?to=/echo").status, 302);
}

TEST_F(Http, TlsCertificatesAreVerified) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
  std::string dir = (std::filesystem::temp_directory_path() / "qorvex-tls-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + dir +
                    "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  py::object tls = scope_["start"](py::make_tuple(dir + "/cert.pem", dir + "/key.pem"));
  std::string target = "https://127.0.0.1:" + std::to_string(tls.attr("server_port").cast<int>()) + "/echo";
  http::Session session;
  try {
    session.get(target, {}, 15s);  // a handshake with a slow peer (an emulated one) takes seconds
    ADD_FAILURE() << "a self-signed certificate was accepted";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.kind(), http::ErrorKind::transport);
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
  }
  scope_["stop"](tls);
  std::filesystem::remove_all(dir);
}
