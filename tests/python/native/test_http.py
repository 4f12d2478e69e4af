import json
import os
import socket
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from qorvex import _native
from support.children import interrupt_child


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_GET(self):
        path, _, query = self.path.partition("?")
        self.server.seen.append(path)
        if path.startswith("/status/"):
            body, code = b"{}", int(path.rsplit("/", 1)[1])
        elif path == "/slow":
            self.server.release.wait(float(dict(urllib.parse.parse_qsl(query)).get("s", 2)))
            body, code = b"late", 200
        else:
            body = json.dumps({"raw_path": self.path, "query": urllib.parse.parse_qsl(query),
                               "headers": dict(self.headers.items()), "port": self.client_address[1]}).encode()
            code = 200
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


class _Address(str):
    """The server's address; `seen` lists the paths it was asked for."""


@pytest.fixture
def server():
    srv = _Server(("127.0.0.1", 0), _Handler)
    srv.release = threading.Event()
    srv.seen = []
    threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.01}, daemon=True).start()
    address = _Address(f"http://127.0.0.1:{srv.server_port}")
    address.seen = srv.seen
    yield address
    srv.release.set()
    srv.shutdown()
    srv.server_close()


def test_headers_and_query(server):
    status, reason, headers, body, redirects = _native._http_request(
        "GET", server + "/echo/" + _native._encode_path_segment("A/B?"), query=[("q", "a b"), ("limit", "1")],
        session_headers=[("Accept", "application/json")], headers=[("X-Trace", "1")])
    seen = json.loads(body)
    assert (status, reason, redirects) == (200, "OK", 0)
    assert seen["raw_path"] == "/echo/A%2FB%3F?q=a%20b&limit=1"
    assert seen["query"] == [["q", "a b"], ["limit", "1"]]
    assert seen["headers"]["Accept"] == "application/json" and seen["headers"]["X-Trace"] == "1"
    assert dict(headers)["Content-Length"] == str(len(body))


def test_failures_are_told_apart(server):
    with pytest.raises(_native.HttpStatusError, match=r"^503 Server Error: Service Unavailable for url: .*/status/503$") as info:
        _native._http_request("GET", server + "/status/503")
    assert isinstance(info.value, OSError) and info.value.status_code == 503
    with pytest.raises(TimeoutError):
        _native._http_request("GET", server + "/slow", timeout=0.05)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pytest.raises(ConnectionError):
        _native._http_request("GET", f"http://127.0.0.1:{port}/")
    with pytest.raises(ConnectionError, match="No scheme supplied"):
        _native._http_request("GET", "127.0.0.1/x")


def test_user_information_is_redacted():
    assert _native._redact_url("http://u:p@h:1/x") == "http://***@h:1/x"


def test_session_object(server):
    session = _native.HttpSession({"User-Agent": "ua/1"})
    session.headers["Accept"] = "application/json"
    session.headers.update({"X-A": "1"})
    assert session.headers["user-agent"] == "ua/1" and "ACCEPT" in session.headers
    del session.headers["X-A"]
    assert session.headers.get("X-A") is None
    reply = session.get(server + "/echo", params={"limit": 100, "skip": None, "tf": ["1m", "5m"]}, timeout=2)
    seen = reply.json()
    assert reply.status_code == 200 and reply.reason == "OK"
    assert seen["raw_path"] == "/echo?limit=100&tf=1m&tf=5m"
    assert seen["headers"]["User-Agent"] == "ua/1" and seen["headers"]["Accept"] == "application/json"
    with pytest.raises(_native.HttpStatusError) as info:
        session.get(server + "/status/404")
    assert info.value.status_code == 404
    session.close()
    assert session.get(server + "/echo").status_code == 200


def test_ctrl_c_ends_a_request_at_once(server):
    # The reply would take a minute; the signal ends the wait with KeyboardInterrupt.
    code = r"""
import sys
from qorvex import _native
try:
    _native.HttpSession().get(sys.argv[1] + "/slow?s=60", timeout=60)
    print("answered")
except KeyboardInterrupt:
    print("KeyboardInterrupt")
"""
    done = interrupt_child(code, server, ready=lambda: "/slow" in server.seen)
    assert (done.returncode, done.stdout) == (0, "KeyboardInterrupt\n"), done.stderr


def test_a_forked_child_opens_connections_of_its_own(server):
    session = _native.HttpSession()
    parent_port = session.get(server + "/echo").json()["port"]
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(read_end)
            os.write(write_end, str(session.get(server + "/echo").json()["port"]).encode())
            session.close()  # drops the inherited connection without a byte on it
            status = 0
        finally:
            os._exit(status)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        child_port = int(pipe.read() or 0)
    assert os.waitpid(pid, 0)[1] == 0
    assert child_port not in (0, parent_port)
    # The parent's pooled connection is as it was.
    assert session.get(server + "/echo").json()["port"] == parent_port
