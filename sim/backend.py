"""The product backend on loopback: market status, orders, intake and the two streams.

See tests/python/support/fake_backend.py for the fixture and its API.
"""

from __future__ import annotations

import asyncio
import collections
import json
import time
from dataclasses import dataclass
from datetime import date, datetime, time as day_time, timedelta, timezone
from typing import Any, Callable, Optional, Union

from aiohttp import WSMsgType, web

from .market import EXCHANGE_ZONE, TIMEFRAME_MS, Bar, Market
from .scripting import RecordedRequest, ScriptedServer

MARKET_PATH = "/ws/market"
ACCOUNT_PATH = "/ws/account_updates/me"
HISTORY_PATH = "/market/history/{symbol}"
CANDLES_PATH = "/market/candles/{symbol}"


# -- message builders (server to client) ------------------------------------------
def ping(timestamp: Any = None) -> dict:
    return {"type": "ping"} if timestamp is None else {"type": "ping", "timestamp": timestamp}


def market_ticks(ticks: dict) -> dict:
    return {"type": "market_ticks", "ticks": ticks}


def market_prices(prices: dict, bid: Optional[dict] = None, ask: Optional[dict] = None, kind: str = "market_prices") -> dict:
    msg: dict = {"type": kind, "prices": prices}
    if bid is not None:
        msg["bid"] = bid
    if ask is not None:
        msg["ask"] = ask
    return msg


def hb(prices: dict, bid: Optional[dict] = None, ask: Optional[dict] = None) -> dict:
    return market_prices(prices, bid, ask, kind="hb")


def kline(bar: dict, symbol: Optional[str] = None, nested: bool = True) -> dict:
    """A "kline" message; `nested` false puts the bar's members in the message itself."""
    msg: dict = {"type": "kline"}
    if symbol is not None:
        msg["symbol"] = symbol
    if nested:
        msg["kline"] = bar
    else:
        msg.update(bar)
    return msg


def subscribe_response(request_id: Any, status: str = "success", subscription_key: Any = None) -> dict:
    return {"type": "subscribeResponse", "requestId": request_id, "status": status,
            "subscriptionKey": subscription_key}


def error(message: Optional[str] = None) -> dict:
    return {"type": "error"} if message is None else {"type": "error", "message": message}


def account_update(new_cash: Any, account_id: Any = None) -> dict:
    msg: dict = {"event": "ACCOUNT_UPDATE", "new_cash": new_cash}
    if account_id is not None:
        msg["account_id"] = account_id
    return msg


# -- market history (answered from a live market's walk) -------------------------------
def _day_start_ms(day: date) -> int:
    return int(datetime.combine(day, day_time(), EXCHANGE_ZONE).timestamp() * 1000)


def history_bounds(start: Optional[str], end: Optional[str]) -> tuple[Optional[int], Optional[int]]:
    """The span a `start`/`end` query asks for, as epoch ms: bars with `lo <= ts < hi`.

    Each is an ISO date (a day of the exchange zone; an `end` date covers its whole
    day) or an ISO date-time (naive: exchange time; an `end` instant is included).
    A missing or empty bound leaves that side open. Raises ValueError otherwise.
    """
    def instant(text: str) -> datetime:
        dt = datetime.fromisoformat(text)
        return dt if dt.tzinfo is not None else dt.replace(tzinfo=EXCHANGE_ZONE)

    lo = hi = None
    if start:
        lo = _day_start_ms(date.fromisoformat(start)) if len(start) == 10 else int(instant(start).timestamp() * 1000)
    if end:
        if len(end) == 10:
            hi = _day_start_ms(date.fromisoformat(end) + timedelta(days=1))
        else:
            hi = int(instant(end).timestamp() * 1000) + 1
    return lo, hi


def daily_row(bar: Bar) -> dict:
    """A daily bar as the backend's history route gives it (the session's date in exchange time)."""
    day = datetime.fromtimestamp(bar.ts / 1000, EXCHANGE_ZONE).date()
    return {"date": day.isoformat(), "open": bar.open, "high": bar.high, "low": bar.low, "close": bar.close,
            "volume": bar.volume}


def candle(bar: Bar) -> list:
    """A bar as one candle of the backend's candles route: [epoch ms, open, high, low, close, volume]."""
    return [bar.ts, bar.open, bar.high, bar.low, bar.close, bar.volume]


def open_market_status(now: Optional[datetime] = None) -> dict:
    now = now or datetime.now(EXCHANGE_ZONE)
    return {
        "is_open": True, "status": "OPN", "status_text": "Market Open",
        "timestamp": now.isoformat(), "is_weekend": False,
        "can_trade": True, "can_paper_trade": True,
        "is_pre_market": False, "is_post_market": False,
        "next_market_open": None, "session_start": None, "session_end": None,
    }


# -- connection steps ----------------------------------------------------------------
@dataclass
class Delay:
    seconds: float


@dataclass
class Close:
    code: int = 1000
    reason: str = ""


@dataclass
class Drop:
    """Abort the TCP connection without a closing handshake."""


Step = Union[dict, list, str, bytes, Delay, Close, Drop]


class WsConnection:
    """One accepted WebSocket connection: what it carried and its state."""

    def __init__(self, server: "FakeBackend", request: web.Request, rec: RecordedRequest,
                 ws: web.WebSocketResponse, max_records):
        self._server = server
        self._request = request
        self.path = rec.path
        self.query = rec.query
        self.opened_at = time.time()
        self.received: collections.deque = collections.deque(maxlen=max_records)  # JSON values, or raw text
        self.sent: collections.deque = collections.deque(maxlen=max_records)      # frames as sent
        self.closed = False
        self.close_code: Optional[int] = None  # sent by the server, else received from the client
        self._ws = ws
        self._closing: Optional[asyncio.Future] = None

    async def _close(self, code: int, reason: str = "") -> None:
        # One close per connection; the handler waits for it before it returns, so
        # the close frame carries this code rather than aiohttp's default.
        if self._closing is None:
            self.close_code = code
            self._closing = asyncio.ensure_future(self._ws.close(code=code, message=reason.encode()))
        await asyncio.shield(self._closing)

    def messages(self, type_: Optional[str] = None) -> list:
        with self._server._lock:
            return [m for m in self.received
                    if type_ is None or (isinstance(m, dict) and m.get("type") == type_)]

    async def _send(self, step: Step) -> None:
        if isinstance(step, Delay):
            await asyncio.sleep(step.seconds)
        elif isinstance(step, Close):
            await self._close(step.code, step.reason)
        elif isinstance(step, Drop):
            if self._request.transport is not None:
                self._request.transport.abort()
        elif not self._ws.closed:
            if isinstance(step, bytes):
                await self._ws.send_bytes(step)
            else:
                frame = step if isinstance(step, str) else json.dumps(step)
                await self._ws.send_str(frame)
            with self._server._changed:
                self.sent.append(step)
                self._server._changed.notify_all()


class FakeBackend(ScriptedServer):
    TOKEN = "test-token"
    API_KEY = "test-key"
    SECRET_KEY = "test-secret"

    def __init__(self, host: str = "127.0.0.1", port: int = 0, feed: Optional["LiveFeed"] = None,
                 max_records: Optional[int] = None):
        super().__init__(host, port, max_records)
        self.check_credentials = True
        self.valid_tokens: set = {self.TOKEN}
        self.valid_key_pairs: set = {(self.API_KEY, self.SECRET_KEY)}
        self.market_status: Optional[dict] = None
        self.orders: list = []
        self.bot_states: dict = {}
        self.feed = feed
        self._connections: list[WsConnection] = []
        self._on_connect: dict[str, list] = {}
        self._connects: collections.Counter = collections.Counter()

    # -- routes --------------------------------------------------------------------
    def add_routes(self, app: web.Application, catch_all: bool = True) -> None:
        h = self.handler
        app.router.add_get("/market/status", h(self._market_status))
        app.router.add_get("/orders", h(self._orders))
        app.router.add_post("/orders", h(self._create_order))
        app.router.add_get("/bots/{bot_id}/state", h(self._bot_state))
        app.router.add_get(HISTORY_PATH, h(self._history))
        app.router.add_get(CANDLES_PATH, h(self._candles))
        app.router.add_get(MARKET_PATH, h(self._ws_market))
        app.router.add_get(ACCOUNT_PATH, h(self._ws_account))
        if catch_all:
            app.router.add_route("*", "/{tail:.*}", h(self._intake))
        app.on_shutdown.append(self._close_all)
        if self.feed is not None:
            app.cleanup_ctx.append(self.feed.run_context(self))

    async def _market_status(self, request, rec):
        status = self.market_status
        if status is None:
            now = None
            if self.feed is not None:
                now = datetime.fromtimestamp(self.feed.market.clock.now(), EXCHANGE_ZONE)
            status = open_market_status(now)
        return web.json_response(status)

    async def _orders(self, request, rec):
        q = rec.query
        try:
            limit = int(q.get("limit", "1000"))
        except ValueError:
            return web.json_response({"detail": "limit must be an integer"}, status=422)
        with self._lock:
            found = [o for o in self.orders
                     if ("status" not in q or str(o.get("status")) == q["status"])
                     and ("bot_id" not in q or str(o.get("bot_id")) == q["bot_id"])]
        return web.json_response({"orders": found[:max(0, limit)]})

    async def _create_order(self, request, rec):
        if not isinstance(rec.json, dict):
            return web.json_response({"detail": "An order is a JSON object"}, status=422)
        order = dict(rec.json, status="QUEUED", submission_time=datetime.now(timezone.utc).isoformat())
        with self._changed:
            self.orders.append(order)
            self._changed.notify_all()
        return web.json_response({"status": "ok", "order": order})

    async def _bot_state(self, request, rec):
        bot_id = request.match_info["bot_id"]
        with self._lock:
            state = self.bot_states.get(bot_id)
        if state is None:
            return web.json_response({"detail": "Bot not found"}, status=404)
        return web.json_response(state)

    @property
    def market(self) -> Optional[Market]:
        """The market whose walk the history routes answer from (the live feed's), if any."""
        return self.feed.market if self.feed is not None else None

    def _market_bars(self, request, rec, interval: str):
        """(instrument, bars in the query's span) from the live market, or an error response."""
        market = self.market
        if market is None:
            return None, web.json_response({"detail": "Not Found"}, status=404)
        if interval not in TIMEFRAME_MS:
            return None, web.json_response({"detail": f"Unsupported interval {interval}"}, status=422)
        try:
            lo, hi = history_bounds(rec.query.get("start"), rec.query.get("end"))
        except ValueError:
            return None, web.json_response({"detail": "start and end must be ISO dates or date-times"}, status=422)
        with self._lock:
            inst = market.get(request.match_info["symbol"])
            if inst is None:
                return None, None
            bars = [b for b in inst.bars(interval, market.clock.now_ms())
                    if (lo is None or b.ts >= lo) and (hi is None or b.ts < hi)]
        return (inst, bars), None

    async def _history(self, request, rec):
        interval = rec.query.get("interval", "1d")
        if interval != "1d":
            return web.json_response({"detail": f"Unsupported interval {interval}"}, status=422)
        found, failed = self._market_bars(request, rec, interval)
        if failed is not None:
            return failed
        return web.json_response([daily_row(b) for b in found[1]] if found else [])

    async def _candles(self, request, rec):
        interval = rec.query.get("interval", "1m")
        found, failed = self._market_bars(request, rec, interval)
        if failed is not None:
            return failed
        if not found:
            return web.json_response([])
        inst, bars = found
        return web.json_response([{"symbol": inst.symbol, "interval": interval,
                                   "candles": [candle(b) for b in bars]}])

    async def _intake(self, request, rec):
        if request.method in ("GET", "HEAD"):
            return web.json_response({"detail": "Not Found"}, status=404)
        if rec.body and rec.json is None:
            return web.json_response({"detail": "Invalid JSON body"}, status=400)
        return web.json_response({"status": "ok"})

    # -- streams ---------------------------------------------------------------------
    def _market_credentials_ok(self, q: dict) -> bool:
        if not self.check_credentials:
            return True
        if q.get("api_key") and q.get("secret_key"):
            return (q["api_key"], q["secret_key"]) in self.valid_key_pairs
        if q.get("token"):
            return q["token"] in self.valid_tokens
        return False

    async def _ws_market(self, request, rec):
        if not self._market_credentials_ok(rec.query):
            return web.json_response({"detail": "Invalid credentials"}, status=403)
        return await self._serve_ws(request, rec)

    async def _ws_account(self, request, rec):
        q = rec.query
        if self.check_credentials and not (q.get("token") in self.valid_tokens and q.get("account_id")):
            return web.json_response({"detail": "token and account_id required"}, status=403)
        return await self._serve_ws(request, rec)

    async def _serve_ws(self, request: web.Request, rec: RecordedRequest) -> web.WebSocketResponse:
        ws = web.WebSocketResponse(autoping=True, timeout=1.0)  # wait at most 1 s for a close reply
        await ws.prepare(request)
        conn = WsConnection(self, request, rec, ws, self._max_records)
        with self._changed:
            self._connections.append(conn)
            if self._max_records and len(self._connections) > self._max_records:
                self._connections = [c for c in self._connections if not c.closed]
            n = self._connects[rec.path]
            self._connects[rec.path] += 1
            scripts = self._on_connect.get(rec.path)
            steps = list(scripts[min(n, len(scripts) - 1)]) if scripts else []
            self._changed.notify_all()
        script = asyncio.ensure_future(self._run_steps(conn, steps)) if steps else None
        try:
            async for msg in ws:
                if msg.type == WSMsgType.TEXT:
                    try:
                        value: Any = json.loads(msg.data)
                    except ValueError:
                        value = msg.data
                    with self._changed:
                        conn.received.append(value)
                        self._changed.notify_all()
                    if isinstance(value, dict) and value.get("type") == "ping":
                        await conn._send({"type": "pong", "timestamp": value.get("timestamp")})
                elif msg.type == WSMsgType.BINARY:
                    with self._changed:
                        conn.received.append(msg.data)
                        self._changed.notify_all()
        finally:
            if conn._closing is not None:
                try:
                    await asyncio.shield(conn._closing)
                except Exception:
                    pass
            if script is not None:
                script.cancel()
            with self._changed:
                conn.closed = True
                if conn.close_code is None:
                    conn.close_code = ws.close_code
                self._changed.notify_all()
        return ws

    async def _run_steps(self, conn: WsConnection, steps: list) -> None:
        try:
            for step in steps:
                await conn._send(step)
        except (ConnectionError, RuntimeError):
            pass

    async def _close_all(self, app) -> None:
        for conn in self.connections():
            if not conn._ws.closed:
                await conn._close(1001, "server shutdown")

    # -- scripting the streams -------------------------------------------------------
    def on_connect(self, path: str, *scripts: list) -> None:
        """Steps sent to each new connection of `path`, one script per connection in
        order (the last repeats). A step is a JSON value (sent as text), a raw `str`
        or `bytes` frame, `Delay(s)`, `Close(code, reason)` or `Drop()`."""
        with self._lock:
            self._on_connect[path] = [list(s) for s in scripts]
            self._connects[path] = 0

    def push(self, message: Step, path: str = MARKET_PATH) -> int:
        """Send one step to every open connection of `path`; returns how many get it.

        From another thread this returns once the step is sent; on the server's own
        loop it only schedules the sending (await `push_async` there instead).
        """
        result = self._server.call(self.push_async, message, path)
        return result if isinstance(result, int) else len([c for c in self.connections(path) if not c.closed])

    async def push_async(self, message: Step, path: str = MARKET_PATH) -> int:
        sent = 0
        for conn in [c for c in self.connections(path) if not c.closed]:
            try:
                await conn._send(message)
                sent += 1
            except (ConnectionError, RuntimeError):  # the client went away meanwhile
                pass
        return sent

    def close_connections(self, path: Optional[str] = None, code: int = 1000, reason: str = "") -> None:
        """Close the open connections of `path` (of both streams when None)."""
        for p in (path,) if path else (MARKET_PATH, ACCOUNT_PATH):
            self.push(Close(code, reason), p)

    def drop_connections(self, path: Optional[str] = None) -> None:
        """Abort the open connections of `path` (of both streams when None)."""
        for p in (path,) if path else (MARKET_PATH, ACCOUNT_PATH):
            self.push(Drop(), p)

    # -- records of the streams -------------------------------------------------------
    def connections(self, path: Optional[str] = None) -> list[WsConnection]:
        with self._lock:
            return [c for c in self._connections if path is None or c.path == path]

    def _connection_predicate(self, path, count, open_only):
        def check():
            found = [c for c in self.connections(path) if not (open_only and c.closed)]
            return found if len(found) >= count else None
        return check

    def wait_for_connection(self, path: str = MARKET_PATH, count: int = 1, timeout: float = 5.0,
                            open_only: bool = False) -> list[WsConnection]:
        return self.wait_until(self._connection_predicate(path, count, open_only), timeout)

    async def wait_for_connection_async(self, path: str = MARKET_PATH, count: int = 1, timeout: float = 5.0,
                                        open_only: bool = False) -> list[WsConnection]:
        return await self.wait_until_async(self._connection_predicate(path, count, open_only), timeout)

    def _message_predicate(self, path, match):
        def check():
            for conn in self.connections(path):
                for m in conn.received:
                    if match(m):
                        return m
            return None
        return check

    @staticmethod
    def _matcher(match: Union[str, Callable[[Any], bool]]) -> Callable[[Any], bool]:
        if callable(match):
            return match
        return lambda m: isinstance(m, dict) and m.get("type") == match

    def wait_for_client_message(self, match: Union[str, Callable[[Any], bool]], path: str = MARKET_PATH,
                                timeout: float = 5.0) -> Any:
        """Wait for a message from a client: `match` is a `type` text or a predicate."""
        return self.wait_until(self._message_predicate(path, self._matcher(match)), timeout)

    async def wait_for_client_message_async(self, match, path: str = MARKET_PATH, timeout: float = 5.0) -> Any:
        return await self.wait_until_async(self._message_predicate(path, self._matcher(match)), timeout)

    def posted(self, path: Optional[str] = None) -> list:
        """The JSON bodies of the requests other than GET, oldest first."""
        return [r.json for r in self.requests if r.method not in ("GET", "HEAD")
                and (path is None or r.path == path)]


class LiveFeed:
    """Moves a `Market` and pushes its ticks, bars, heartbeats and pings on /ws/market."""

    def __init__(self, market: Market, rate: float = 4.0, symbols_per_tick: int = 3,
                 hb_interval: float = 5.0, ping_interval: float = 20.0):
        if rate <= 0:
            raise ValueError("tick rate must be positive")
        self.market = market
        self.rate = rate
        self.symbols_per_tick = symbols_per_tick
        self.hb_interval = hb_interval
        self.ping_interval = ping_interval
        self.ticks_sent = 0

    def run_context(self, backend: FakeBackend):
        async def ctx(app):
            task = asyncio.ensure_future(self._run(backend))
            yield
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                pass
        return ctx

    async def _run(self, backend: FakeBackend) -> None:
        loop = asyncio.get_running_loop()
        next_hb = loop.time() + self.hb_interval
        next_ping = loop.time() + self.ping_interval
        while True:
            await asyncio.sleep(1.0 / self.rate)
            ticks, closed = self.market.tick(self.market.random_symbols(self.symbols_per_tick))
            await backend.push_async(market_ticks(ticks))
            self.ticks_sent += 1
            for symbol, bar in closed:
                await backend.push_async(kline(bar.as_kline(symbol), symbol=symbol))
            now = loop.time()
            if self.hb_interval and now >= next_hb:
                next_hb = now + self.hb_interval
                await backend.push_async(hb(*self.market.price_maps()))
            if self.ping_interval and now >= next_ping:
                next_ping = now + self.ping_interval
                await backend.push_async(ping(self.market.clock.now_ms()))
