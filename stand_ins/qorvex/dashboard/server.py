"""The local dashboard web server of the product (stand-in): `DashboardServer`.

`DashboardServer(*, bot_id, symbols, host, port, log_level="warning", log_dir="logs")`
keeps the dashboard state of one bot and serves it over HTTP on its own daemon
thread, so that the session's event loop stays free for the engine.

- The constructor stores its keywords (`log_level` a `logging` level name in any
  case) and opens nothing; `bot_id` must name one folder, as for the state reader.
- `start()` restores the state with `SessionStateReader(bot_id, log_dir)
  .load_latest_session()`, binds a `ThreadingHTTPServer` on exactly (`host`,
  `port`) (port 0: an ephemeral one) and returns once it listens; a failure
  leaves the server stopped. While running it does nothing.
- `stop()` shuts the server down, closes its socket and joins its thread; when
  stopped it does nothing. A later `start()` binds and restores afresh.
- `is_running`; `url`: "http://" + host + ":" + port + "/", the bound port once
  started; an IPv6 host in brackets, "0.0.0.0" written "127.0.0.1" and "::" "[::1]".
- `publish(payload)`, from any thread: a string-keyed map, or a `CycleReport`
  (taken in its map form); anything else is a `TypeError` and changes nothing.

The state is the reader's five-key dashboard state (`session_id`, `session_info`,
`equity_history`, `trades`, `snapshot`), `equity_history` one list shared by the
state and its snapshot. A payload of `type` "revaluation" replaces the snapshot's
`equity`, `cash`, `positions_value` and `positions` (and `metrics` when it brings a
non-empty map), sets `updated_at` to its `timestamp`, turns a "no_data" status
into "running" and appends {`timestamp`, `equity`, `cash`, `positions_value`} to
the equity history. `type` "intraday" changes nothing. Any other payload is a
cycle report: it does all a revaluation does and also sets `status`, `prices`,
`recent_trades` and `last_cycle` (`timestamp`, `trades`, `batches`, `total_fees`,
`avg_slippage_bps`) and appends its `trades` to the state's. A key the payload
lacks leaves its figure as it was. From the first publication on, the snapshot's
`bot` names this server's bot and symbols. Values are kept JSON-ready: date-times
as ISO text, NaN and infinities as null, other values as their text.

HTTP, GET only (another method 405, another path 404):

| path | reply |
|---|---|
| "/" | a small self-contained page that refreshes from "/api/state" every 2 seconds |
| "/api/state" | the state |
| "/api/sessions?limit=N" | the reader's `load_all_sessions(N)`, N 10 when absent; N not a whole number >= 0: 400 |

JSON replies carry "Content-Type: application/json; charset=utf-8" and
"Cache-Control: no-store". Each request gives one info line on the logger
"qorvex.dashboard.server" (method, path, status), shown when `log_level` allows
it; no payload value is ever logged. Nothing is served from disk.
"""

from __future__ import annotations

import json
import logging
import re
import socket
import sys
import threading
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any, Dict, Mapping, Optional, Sequence
from urllib.parse import parse_qs, urlsplit

from qorvex.dashboard.state_reader import SessionStateReader
from qorvex.trader_core.execution.telemetry import CycleReport
from qorvex.utils._record_files import json_ready

__all__ = ["DashboardServer"]

logger = logging.getLogger(__name__)

DEFAULT_SESSIONS_LIMIT = 10
EQUITY_KEYS = ("equity", "cash", "positions_value")
CYCLE_KEYS = ("trades", "batches", "total_fees", "avg_slippage_bps")
_WHOLE_NUMBER = re.compile(r"[0-9]+")
_JSON_HEADERS = (("Content-Type", "application/json; charset=utf-8"), ("Cache-Control", "no-store"))


def _level_of(name: Any) -> int:
    if not isinstance(name, str):
        raise TypeError(f"log_level must be a str, not {type(name).__name__}")
    level = logging.getLevelName(name.upper())
    if not isinstance(level, int):
        raise ValueError(f"unknown log_level: {name!r}")
    return level


def _port_of(port: Any) -> int:
    if isinstance(port, bool) or not isinstance(port, int):
        raise TypeError(f"port must be an int, not {type(port).__name__}")
    if not 0 <= port <= 65535:
        raise ValueError(f"port must be in 0..65535, not {port}")
    return port


def _json_value(value: Any) -> Any:
    """A new copy of `value` that `json.dumps` takes as it is."""
    return json.loads(json.dumps(json_ready(value), default=str, allow_nan=False))


def _address_host(host: str) -> str:
    if host == "0.0.0.0":
        return "127.0.0.1"
    if host == "::":
        return "[::1]"
    return f"[{host}]" if ":" in host else host


def _printable(text: str) -> str:
    return "".join(c if c.isprintable() else "?" for c in text)


class _HttpServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, dashboard: "DashboardServer"):
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self.dashboard = dashboard
        super().__init__(address, _Handler)

    def server_bind(self) -> None:
        if self.address_family == socket.AF_INET6:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        super().server_bind()


class _Handler(BaseHTTPRequestHandler):
    server: _HttpServer
    server_version = "QorvexDashboard"
    sys_version = ""

    def __getattr__(self, name: str):
        # Every method but GET is answered 405 (the base class would say 501).
        if name.startswith("do_") and name != "do_GET":
            return self._not_allowed
        raise AttributeError(name)

    def _not_allowed(self) -> None:
        self._reply(HTTPStatus.METHOD_NOT_ALLOWED, {"error": "method not allowed"}, (("Allow", "GET"),))

    def do_GET(self) -> None:
        parts = urlsplit(self.path)
        dashboard = self.server.dashboard
        try:
            if parts.path == "/":
                self._reply_body(HTTPStatus.OK, PAGE.encode("utf-8"), (("Content-Type", "text/html; charset=utf-8"),
                                                                      ("Cache-Control", "no-store")))
            elif parts.path == "/api/state":
                self._reply_body(HTTPStatus.OK, dashboard._state_json(), _JSON_HEADERS)
            elif parts.path == "/api/sessions":
                limit = _sessions_limit(parts.query)
                if limit is None:
                    self._reply(HTTPStatus.BAD_REQUEST, {"error": "limit must be a whole number >= 0"})
                else:
                    self._reply(HTTPStatus.OK, dashboard._reader.load_all_sessions(limit))
            else:
                self._reply(HTTPStatus.NOT_FOUND, {"error": "not found"})
        except Exception as err:
            logger.error("GET %s failed: %s", _printable(parts.path), type(err).__name__)
            self._reply(HTTPStatus.INTERNAL_SERVER_ERROR, {"error": "internal error"})

    def _reply(self, status: HTTPStatus, value: Any, extra=()) -> None:
        body = json.dumps(_json_value(value), allow_nan=False).encode("utf-8")
        self._reply_body(status, body, _JSON_HEADERS + tuple(extra))

    def _reply_body(self, status: HTTPStatus, body: bytes, headers) -> None:
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def log_request(self, code: Any = "-", size: Any = "-") -> None:
        dashboard = self.server.dashboard
        if dashboard._log_level <= logging.INFO:
            status = code.value if isinstance(code, HTTPStatus) else code
            path = urlsplit(getattr(self, "path", "")).path
            logger.info("%s %s %s", _printable(self.command or "-"), _printable(path), status)

    def log_message(self, format: str, *args: Any) -> None:
        pass  # the base class writes to stderr; requests are logged by log_request


def _sessions_limit(query: str) -> Optional[int]:
    values = parse_qs(query, keep_blank_values=True).get("limit")
    if values is None:
        return DEFAULT_SESSIONS_LIMIT
    if len(values) != 1 or not _WHOLE_NUMBER.fullmatch(values[0]):
        return None
    return min(int(values[0]), sys.maxsize)


class DashboardServer:
    """The dashboard state of one bot, served over HTTP on a thread of its own."""

    def __init__(self, *, bot_id: str, symbols: Sequence[str], host: str, port: int, log_level: str = "warning",
                 log_dir: Any = "logs"):
        if not isinstance(host, str):
            raise TypeError(f"host must be a str, not {type(host).__name__}")
        self._log_level = _level_of(log_level)
        self._reader = SessionStateReader(bot_id, log_dir)
        self.bot_id = bot_id
        self.symbols = list(symbols)
        self.host = host
        self.port = _port_of(port)
        self.log_level = log_level
        self.log_dir = Path(log_dir)
        self._lock = threading.Lock()
        self._lifecycle = threading.Lock()
        self._state: Dict[str, Any] = self._reader._empty_state()
        self._http: Optional[_HttpServer] = None
        self._thread: Optional[threading.Thread] = None

    # --- life -------------------------------------------------------------------------------------------------
    @property
    def is_running(self) -> bool:
        return self._http is not None

    @property
    def url(self) -> str:
        http = self._http
        port = http.server_address[1] if http is not None else self.port
        return f"http://{_address_host(self.host)}:{port}/"

    def start(self) -> None:
        with self._lifecycle:
            if self._http is not None:
                return
            state = _json_value(self._reader.load_latest_session())
            _share_equity_history(state)
            http = _HttpServer((self.host, self.port), self)
            thread = threading.Thread(target=http.serve_forever, kwargs={"poll_interval": 0.1},
                                      name=f"qorvex-dashboard-{self.bot_id}", daemon=True)
            try:
                thread.start()
            except BaseException:
                http.server_close()
                raise
            with self._lock:
                self._state = state
            self._http, self._thread = http, thread

    def stop(self) -> None:
        with self._lifecycle:
            http, thread = self._http, self._thread
            if http is None:
                return
            self._http = self._thread = None
            http.shutdown()
            http.server_close()
            thread.join()

    # --- the state --------------------------------------------------------------------------------------------
    def publish(self, payload: Any) -> None:
        if isinstance(payload, CycleReport):
            payload = payload.to_dict()
        if not isinstance(payload, Mapping):
            raise TypeError(f"a dashboard payload must be a map or a CycleReport, not {type(payload).__name__}")
        if not all(isinstance(k, str) for k in payload):
            raise TypeError("a dashboard payload's keys must be str")
        kind = payload.get("type")
        if kind == "intraday":
            return
        data = _json_value(payload)
        with self._lock:
            _apply(self._state, data, cycle=kind != "revaluation", bot={"id": self.bot_id,
                                                                        "symbols": list(self.symbols)})

    def _state_json(self) -> bytes:
        with self._lock:
            return json.dumps(self._state, allow_nan=False).encode("utf-8")


def _share_equity_history(state: Dict[str, Any]) -> None:
    # The reader's snapshot holds the state's own records; one list keeps them so.
    state["snapshot"]["equity_history"] = state["equity_history"]


def _apply(state: Dict[str, Any], data: Dict[str, Any], *, cycle: bool, bot: Dict[str, Any]) -> None:
    snapshot = state["snapshot"]
    snapshot["bot"] = bot
    for key in EQUITY_KEYS + ("positions",):
        if key in data:
            snapshot[key] = data[key]
    if data.get("metrics"):
        snapshot["metrics"] = data["metrics"]
    timestamp = data.get("timestamp", snapshot.get("updated_at"))
    snapshot["updated_at"] = timestamp
    if cycle:
        for key in ("status", "prices", "recent_trades"):
            if key in data:
                snapshot[key] = data[key]
        last = snapshot["last_cycle"]
        last["timestamp"] = timestamp
        for key in CYCLE_KEYS:
            if key in data:
                last[key] = data[key]
        trades = data.get("trades")
        if isinstance(trades, list):
            state["trades"].extend(trades)
    if snapshot.get("status") == "no_data":
        snapshot["status"] = "running"
    state["equity_history"].append({"timestamp": timestamp, **{k: snapshot.get(k) for k in EQUITY_KEYS}})


PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Qorvex dashboard</title>
<style>
body { font-family: system-ui, sans-serif; margin: 2em; color: #222; }
h1 { font-size: 1.4em; }
table { border-collapse: collapse; margin: 1em 0; }
th, td { border: 1px solid #ccc; padding: 0.25em 0.6em; text-align: right; }
th { background: #f4f4f4; }
td.text { text-align: left; }
#status { font-weight: bold; }
</style>
</head>
<body>
<h1>Bot <span id="bot"></span> &mdash; <span id="status"></span></h1>
<p>Updated <span id="updated"></span></p>
<table>
<tr><th>Equity</th><th>Cash</th><th>Positions value</th></tr>
<tr><td id="equity"></td><td id="cash"></td><td id="positions_value"></td></tr>
</table>
<h2>Positions</h2>
<table id="positions"></table>
<h2>Recent trades</h2>
<table id="trades"></table>
<script>
"use strict";
function text(id, value) { document.getElementById(id).textContent = value == null ? "" : String(value); }
function money(v) { return typeof v === "number" ? v.toLocaleString(undefined, {maximumFractionDigits: 2}) : v; }
function fill(id, rows, columns) {
  const table = document.getElementById(id);
  table.replaceChildren();
  const head = table.insertRow();
  for (const c of columns) { const th = document.createElement("th"); th.textContent = c; head.appendChild(th); }
  for (const row of rows) {
    const tr = table.insertRow();
    for (const c of columns) {
      const td = tr.insertCell();
      const v = row == null ? null : row[c];
      td.textContent = v == null ? "" : String(money(v));
      if (typeof v !== "number") td.className = "text";
    }
  }
}
async function refresh() {
  try {
    const reply = await fetch("/api/state", {cache: "no-store"});
    const state = await reply.json();
    const s = state.snapshot || {};
    text("bot", (s.bot || {}).id);
    text("status", s.status);
    text("updated", s.updated_at);
    text("equity", money(s.equity));
    text("cash", money(s.cash));
    text("positions_value", money(s.positions_value));
    fill("positions", Array.isArray(s.positions) ? s.positions : [],
         ["symbol", "qty", "avg_cost", "current_price", "market_value", "unrealized_pnl"]);
    const trades = Array.isArray(state.trades) ? state.trades.slice(-20).reverse() : [];
    fill("trades", trades, ["timestamp", "symbol", "side", "quantity", "price"]);
  } catch (err) {
    text("status", "unreachable");
  }
}
refresh();
setInterval(refresh, 2000);
</script>
</body>
</html>
"""
