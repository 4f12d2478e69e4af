"""Fixture `fake_backend`: the product backend on 127.0.0.1, scriptable and recording.

    def test_status(fake_backend):
        fake_backend.market_status = {"is_open": False, "status": "CLS"}
        svc = ExchangeHoursService(backend_url=fake_backend.url, api_token="t")
        ...
        (req,) = fake_backend.requests_to("/market/status")
        assert req.headers["X-Velquin-Token"] == "t"

The fixture yields a started `sim.backend.FakeBackend` on an ephemeral port, run in
a thread of its own, so it serves synchronous code and clients on any event loop
(an `asyncio.run(...)` inside the test included). To serve on the test's own loop
instead: `async with FakeBackend().serving() as fb: ...` (then use the `*_async`
waits). Everything below is safe to call from the test's thread.

Addresses: `url` ("http://127.0.0.1:PORT"), `ws_url` ("ws://127.0.0.1:PORT");
the streams are `ws_url + "/ws/market"` and `ws_url + "/ws/account_updates/me"`.

Default answers (each can be replaced by a script, below):
- GET "/market/status": `fake_backend.market_status` when set (any dict), else an
  open market: `is_open`, `can_trade`, `can_paper_trade` true, `status` "OPN",
  `status_text` "Market Open", `timestamp` now (ISO, Asia/Karachi), the other
  flags false and `next_market_open`, `session_start`, `session_end` null.
- GET "/orders": `{"orders": [...]}` from the list `fake_backend.orders` (dicts),
  filtered by the query's `status` and `bot_id` when given (compared as text),
  at most `limit` (default 1000) of them.
- POST "/orders" (order queueing): the JSON object is appended to
  `fake_backend.orders` with `status` "QUEUED" and `submission_time` (ISO, now,
  UTC), so the next GET "/orders" lists it; answered `{"status": "ok", "order":
  <the stored order>}`; a body that is not a JSON object gets 422.
- GET "/bots/{bot_id}/state": `fake_backend.bot_states[bot_id]`, else 404.
- GET "/market/history/{symbol}" and "/market/candles/{symbol}" (the routes of
  `qorvex.client.TradingClient`): this fixture has no market, so they answer 404
  unless scripted. On the simulator's backend (support/market_sim.py) they
  answer from its walk, see there.
- Any other method on any other path (telemetry, portfolio pushes, log events,
  order queueing ...): recorded and answered 200 `{"status": "ok"}`; a body that
  is not JSON gets 400. `fake_backend.posted(path=None)` lists the JSON bodies.
- Any other GET: 404 `{"detail": "Not Found"}`.

Streams:
- "/ws/market" checks the query: `api_key` and `secret_key` (both non-empty, the
  pair in `valid_key_pairs`, default {("test-key", "test-secret")}), else `token`
  (in `valid_tokens`, default {"test-token"}). Anything else is refused with HTTP
  403 before the upgrade. `FakeBackend.TOKEN`, `.API_KEY`, `.SECRET_KEY` hold the
  defaults; `check_credentials = False` accepts every client.
- "/ws/account_updates/me" needs `token` (in `valid_tokens`) and a non-empty
  `account_id`, else 403.
- A client's `{"type": "ping", "timestamp": T}` is answered with
  `{"type": "pong", "timestamp": T}`. Everything a client sends is recorded.

Scripting:
- `on(path, *replies, method="GET")`: answers for one method and path (the path
  without query), used one per request, the last repeating. A reply is
  `Reply(status=200, json=..., text=None, delay=0.0, drop=False, headers=None)`
  (`text` sends a raw body, `delay` waits first, `drop` closes the connection
  without answering) or a callable `f(RecordedRequest)` returning a `Reply`, a
  JSON value, or None for the default answer. `clear(path=None, method=None)`.
  Scripts work on every path, the stream paths included (e.g. a 500 handshake).
- `on_connect(path, script, [script2, ...])`: steps sent to each new connection
  of a stream, script 1 to the first connection, script 2 to the second ..., the
  last repeating. A step is a JSON value (sent as one text frame), a raw `str` or
  `bytes` frame, `Delay(seconds)`, `Close(code=1000, reason="")` or `Drop()`
  (abort without closing handshake).
- `push(step, path="/ws/market")`: send one step now to every open connection
  of the path; returns how many received it (on the server's own loop:
  `await push_async(step, path)`).
- `close_connections(path=None, code=1000)`, `drop_connections(path=None)`.
- Message builders: `ping(ts)`, `market_ticks({sym: payload})`,
  `market_prices(prices, bid=None, ask=None)`, `hb(prices, bid, ask)`,
  `kline(bar, symbol=None, nested=True)`, `subscribe_response(request_id,
  status="success", subscription_key=None)`, `error(message)`,
  `account_update(new_cash, account_id=None)`.

Records:
- `requests` (every HTTP request and stream handshake, oldest first) and
  `requests_to(path=None, method=None)`: `RecordedRequest` with `method`, `path`,
  `query` (dict, first value per key), `query_string`, `headers`
  (case-insensitive), `body` (text), `json` (None when not JSON) and
  `raw_path` (the path as sent, without the query: `path` is decoded, so a
  segment "A%2FB" reads "A/B" there and "A%2FB" in `raw_path`).
- `connections(path=None)`: accepted streams, `WsConnection` with `path`,
  `query`, `received` (client messages: JSON values, or raw text), `sent` (steps
  sent), `messages(type_=None)`, `closed`, `close_code`.
- Waits (raise `TimeoutError`): `wait_for_request(path=None, method=None,
  count=1, timeout=5)`, `wait_for_connection(path="/ws/market", count=1,
  timeout=5, open_only=False)`, `wait_for_client_message(type_or_predicate,
  path="/ws/market", timeout=5)` and `wait_until(predicate, timeout=5)`; each has
  an `*_async` twin for code running on the server's own loop.
"""

import pytest

from sim.backend import (  # noqa: F401  (re-exported for tests)
    ACCOUNT_PATH, MARKET_PATH, Close, Delay, Drop, FakeBackend, WsConnection, account_update, error, hb,
    kline, market_prices, market_ticks, open_market_status, ping, subscribe_response,
)
from sim.scripting import RecordedRequest, Reply  # noqa: F401


@pytest.fixture
def fake_backend():
    with FakeBackend() as backend:
        yield backend
