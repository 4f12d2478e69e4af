"""Scripted replies and recorded requests, shared by the loopback servers.

A server built on `ScriptedServer` answers each request from its script when the
script has an entry for the request's method and path, and from its own default
handler otherwise. Every request is recorded before it is answered.
"""

from __future__ import annotations

import asyncio
import collections
import json as _json
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Optional, Union

from aiohttp import web
from multidict import CIMultiDict, CIMultiDictProxy

from .loopback import LoopbackServer, Served

MISSING: Any = object()


@dataclass
class Reply:
    """One scripted HTTP answer.

    `json` is sent as a JSON body; `text` as a raw body instead (for example a body
    that is not JSON). `delay` seconds pass before the answer (use it to provoke a
    client's time-out); `drop` closes the connection without any answer.
    """

    status: int = 200
    json: Any = MISSING
    text: Optional[str] = None
    delay: float = 0.0
    drop: bool = False
    headers: Optional[dict] = None

    def response(self) -> web.StreamResponse:
        if self.text is not None:
            return web.Response(status=self.status, text=self.text, headers=self.headers,
                                content_type="text/plain")
        if self.json is MISSING:
            return web.Response(status=self.status, headers=self.headers)
        return web.json_response(self.json, status=self.status, headers=self.headers)


ScriptItem = Union[Reply, Callable[["RecordedRequest"], Any]]


@dataclass
class RecordedRequest:
    """What a server received: method, path, query (first value per key), headers
    (case-insensitive), the raw body text and its JSON value (None when not JSON).

    `path` is decoded ("/a%2Fb" reads "/a/b"); `raw_path` is the path as sent,
    without the query.
    """

    method: str
    path: str
    query: dict
    query_string: str
    headers: CIMultiDictProxy
    body: str = ""
    json: Any = None
    raw_path: str = ""
    at: float = field(default_factory=time.time)


class _ScriptEntry:
    def __init__(self, items: list):
        self.items = items
        self.used = 0

    def next(self) -> ScriptItem:
        item = self.items[min(self.used, len(self.items) - 1)]
        self.used += 1
        return item


class ScriptedServer(Served):
    """Base of the loopback servers: script, records, waits and the server's life.

    Serving: `start()` / `stop()` (or `with server:`) run it in a thread of its own;
    `async with server.serving():` runs it on the running loop. `url` and `ws_url`
    give its address.
    """

    def __init__(self, host: str = "127.0.0.1", port: int = 0, max_records: Optional[int] = None):
        self._lock = threading.RLock()
        self._changed = threading.Condition(self._lock)
        self._scripts: dict[tuple[str, str], _ScriptEntry] = {}
        self._requests: collections.deque = collections.deque(maxlen=max_records)
        self._max_records = max_records
        self._server = LoopbackServer(self.build_app, host, port)

    # -- serving -------------------------------------------------------------
    def build_app(self) -> web.Application:
        app = web.Application()
        self.add_routes(app)
        return app

    def add_routes(self, app: web.Application, catch_all: bool = True) -> None:
        raise NotImplementedError

    def served_by(self, server: LoopbackServer) -> None:
        """Share another server's application and loop (its app must hold our routes)."""
        self._server = server

    def serving(self):
        """`async with server.serving():` runs the server on the running loop."""
        server = self

        class _Serving:
            async def __aenter__(self_inner):
                await server._server.start()
                return server

            async def __aexit__(self_inner, *exc):
                await server._server.close()

        return _Serving()

    # -- scripting -------------------------------------------------------------
    def on(self, path: str, *replies: ScriptItem, method: str = "GET") -> None:
        """Script the answers to `method` `path` (the path without its query).

        Each item is a `Reply` or a callable taking the `RecordedRequest` and
        returning a `Reply`, a JSON value, or None to fall through to the default
        answer. Items are used one per request in order; the last one repeats.
        """
        if not replies:
            raise ValueError("on() needs at least one reply")
        with self._lock:
            self._scripts[(method.upper(), path)] = _ScriptEntry(list(replies))

    def clear(self, path: Optional[str] = None, method: Optional[str] = None) -> None:
        """Forget the script of one path (every method unless `method` is given), or all."""
        with self._lock:
            for key in list(self._scripts):
                if (path is None or key[1] == path) and (method is None or key[0] == method.upper()):
                    del self._scripts[key]

    def _scripted(self, method: str, path: str) -> Optional[ScriptItem]:
        with self._lock:
            entry = self._scripts.get((method, path))
            return entry.next() if entry is not None else None

    # -- records -----------------------------------------------------------------
    @property
    def requests(self) -> list[RecordedRequest]:
        with self._lock:
            return list(self._requests)

    def requests_to(self, path: Optional[str] = None, method: Optional[str] = None) -> list[RecordedRequest]:
        with self._lock:
            return [r for r in self._requests
                    if (path is None or r.path == path) and (method is None or r.method == method.upper())]

    def reset_records(self) -> None:
        with self._lock:
            self._requests.clear()

    def _record(self, rec: RecordedRequest) -> None:
        with self._changed:
            self._requests.append(rec)
            self._changed.notify_all()

    def _notify(self) -> None:
        with self._changed:
            self._changed.notify_all()

    def wait_until(self, predicate: Callable[[], Any], timeout: float = 5.0) -> Any:
        """Block until `predicate()` is truthy and return its value.

        From the server's own loop this cannot block: use `wait_until_async`.
        """
        if self._server.in_loop_thread():
            raise RuntimeError("the server runs on this loop: use the *_async wait")
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                value = predicate()
                if value:
                    return value
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError(f"condition not met within {timeout} s")
                self._changed.wait(min(remaining, 0.05))

    async def wait_until_async(self, predicate: Callable[[], Any], timeout: float = 5.0) -> Any:
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                value = predicate()
            if value:
                return value
            if time.monotonic() >= deadline:
                raise TimeoutError(f"condition not met within {timeout} s")
            await asyncio.sleep(0.005)

    def _request_predicate(self, path, method, count):
        def check():
            found = self.requests_to(path, method)
            return found if len(found) >= count else None
        return check

    def wait_for_request(self, path: Optional[str] = None, *, method: Optional[str] = None,
                         count: int = 1, timeout: float = 5.0) -> list[RecordedRequest]:
        """Wait until `count` requests to `path` (any path when None) have arrived."""
        return self.wait_until(self._request_predicate(path, method, count), timeout)

    async def wait_for_request_async(self, path: Optional[str] = None, *, method: Optional[str] = None,
                                     count: int = 1, timeout: float = 5.0) -> list[RecordedRequest]:
        return await self.wait_until_async(self._request_predicate(path, method, count), timeout)

    # -- request handling ----------------------------------------------------------
    async def _read(self, request: web.Request) -> RecordedRequest:
        body = ""
        value = None
        if request.can_read_body:
            raw = await request.read()
            body = raw.decode("utf-8", errors="replace")
            if body:
                try:
                    value = _json.loads(body)
                except ValueError:
                    value = None
        return RecordedRequest(
            method=request.method, path=request.path,
            query={k: request.query[k] for k in request.query},
            query_string=request.query_string,
            headers=CIMultiDictProxy(CIMultiDict(request.headers)),
            body=body, json=value, raw_path=request.raw_path.split("?", 1)[0])

    def handler(self, default: Callable[[web.Request, RecordedRequest], Any]):
        """Wrap a default handler: record, then answer from the script or the default."""

        async def handle(request: web.Request) -> web.StreamResponse:
            rec = await self._read(request)
            self._record(rec)
            item = self._scripted(request.method, request.path)
            if item is not None:
                reply = item(rec) if callable(item) else item
                if reply is not None:
                    if not isinstance(reply, Reply):
                        reply = Reply(json=reply)
                    return await self._answer(request, reply)
            return await default(request, rec)

        return handle

    async def _answer(self, request: web.Request, reply: Reply) -> web.StreamResponse:
        if reply.delay:
            await asyncio.sleep(reply.delay)
        if reply.drop:
            if request.transport is not None:
                request.transport.close()
            return web.Response()
        return reply.response()

