"""The loopback fakes' own logic: scripts, credentials, stream steps, filters and bars."""

import asyncio
import json
from datetime import datetime, timezone

import pytest
import requests
import websockets

from support.fake_backend import (
    ACCOUNT_PATH, MARKET_PATH, Close, Delay, FakeBackend, Reply, account_update, market_ticks, ping,
)
from support.fake_market_data import envelope


def ws_run(coro):
    return asyncio.run(asyncio.wait_for(coro, 10))


async def recv_json(ws):
    return json.loads(await asyncio.wait_for(ws.recv(), 5))


# -- HTTP scripting ---------------------------------------------------------------------
def test_scripted_replies_run_in_order_and_the_last_repeats(fake_backend):
    fake_backend.on("/market/status", Reply(status=503), Reply(json={"is_open": False}))
    got = [requests.get(fake_backend.url + "/market/status", timeout=5) for _ in range(3)]
    assert [r.status_code for r in got] == [503, 200, 200]
    assert got[2].json() == {"is_open": False}
    fake_backend.clear("/market/status")
    assert requests.get(fake_backend.url + "/market/status", timeout=5).json()["is_open"] is True


def test_callable_script_sees_the_request_and_may_fall_through(fake_backend):
    fake_backend.on("/orders", lambda req: {"echo": req.query["bot_id"]} if req.query.get("bot_id") == "a" else None)
    fake_backend.orders = [{"id": 1, "status": "QUEUED", "bot_id": "b"}]
    assert requests.get(fake_backend.url + "/orders?bot_id=a", timeout=5).json() == {"echo": "a"}
    assert requests.get(fake_backend.url + "/orders?bot_id=b", timeout=5).json()["orders"][0]["id"] == 1


def test_delay_drop_and_raw_body(fake_backend):
    fake_backend.on("/slow", Reply(json={}, delay=1.0), method="POST")
    with pytest.raises(requests.Timeout):
        requests.post(fake_backend.url + "/slow", json={}, timeout=0.2)
    fake_backend.on("/gone", Reply(drop=True))
    with pytest.raises(requests.ConnectionError):
        requests.get(fake_backend.url + "/gone", timeout=5)
    fake_backend.on("/text", Reply(text="not json"))
    assert requests.get(fake_backend.url + "/text", timeout=5).text == "not json"


def test_orders_filter_by_status_bot_and_limit(fake_backend):
    fake_backend.orders = [
        {"id": i, "status": "QUEUED" if i % 2 else "FILLED", "bot_id": "bot-1" if i < 6 else "bot-2"}
        for i in range(10)]
    r = requests.get(fake_backend.url + "/orders", params={"status": "QUEUED", "bot_id": "bot-1", "limit": 2},
                     headers={"X-Velquin-Token": "tok", "x-trading-mode": "live"}, timeout=5)
    assert [o["id"] for o in r.json()["orders"]] == [1, 3]
    (req,) = fake_backend.requests_to("/orders")
    assert req.headers["x-velquin-token"] == "tok" and req.query["limit"] == "2"


def test_posted_orders_are_queued_and_listed(fake_backend):
    fake_backend.orders = [{"id": 0, "status": "FILLED", "bot_id": "bot-1"}]
    before = datetime.now(timezone.utc)
    r = requests.post(fake_backend.url + "/orders", json={"bot_id": "bot-1", "symbol": "OGDC", "side": "BUY",
                                                         "quantity": 5, "status": "FILLED"}, timeout=5)
    stored = r.json()["order"]
    assert r.status_code == 200 and r.json()["status"] == "ok"
    assert stored["status"] == "QUEUED" and datetime.fromisoformat(stored["submission_time"]) >= before
    listed = requests.get(fake_backend.url + "/orders", params={"status": "QUEUED", "bot_id": "bot-1"},
                          timeout=5).json()["orders"]
    assert listed == [stored] and fake_backend.orders[-1] == stored
    assert fake_backend.posted("/orders") == [{"bot_id": "bot-1", "symbol": "OGDC", "side": "BUY",
                                               "quantity": 5, "status": "FILLED"}]
    for bad in ({"json": [1, 2]}, {"data": "not json"}, {}):
        assert requests.post(fake_backend.url + "/orders", timeout=5, **bad).status_code == 422
    assert len(fake_backend.orders) == 2


def test_raw_path_is_the_path_as_sent(fake_backend):
    fake_backend.on("/market/history/A/B", Reply(json=[]))
    assert requests.get(fake_backend.url + "/market/history/A%2FB?interval=1d", timeout=5).json() == []
    (req,) = fake_backend.requests
    assert (req.path, req.raw_path, req.query_string) == ("/market/history/A/B", "/market/history/A%2FB",
                                                          "interval=1d")


def test_intake_records_json_and_refuses_other_bodies(fake_backend):
    assert requests.post(fake_backend.url + "/bots/b1/portfolio", json={"cash": 5.0}, timeout=5).json() == {
        "status": "ok"}
    assert requests.put(fake_backend.url + "/logs", data="{broken", timeout=5).status_code == 400
    assert requests.get(fake_backend.url + "/bots/b1/state", timeout=5).status_code == 404
    fake_backend.bot_states["b1"] = {"cash": 10.0}
    assert requests.get(fake_backend.url + "/bots/b1/state", timeout=5).json() == {"cash": 10.0}
    assert fake_backend.posted() == [{"cash": 5.0}, None]
    assert fake_backend.posted("/bots/b1/portfolio") == [{"cash": 5.0}]


# -- streams ----------------------------------------------------------------------------------
@pytest.mark.parametrize("query, accepted", [
    ("token=test-token", True),
    ("api_key=test-key&secret_key=test-secret", True),
    ("api_key=test-key&secret_key=&token=test-token", True),   # an empty secret falls back to the token
    ("api_key=test-key&secret_key=wrong&token=test-token", False),
    ("token=wrong", False),
    ("", False),
])
def test_market_stream_checks_the_query_credentials(fake_backend, query, accepted):
    async def attempt():
        try:
            async with websockets.connect(f"{fake_backend.ws_url}{MARKET_PATH}?{query}"):
                return True
        except websockets.InvalidStatusCode as exc:
            assert exc.status_code == 403
            return False
    assert ws_run(attempt()) is accepted
    assert len(fake_backend.requests_to(MARKET_PATH)) == 1


def test_account_stream_needs_token_and_account(fake_backend):
    async def attempt(query):
        try:
            async with websockets.connect(f"{fake_backend.ws_url}{ACCOUNT_PATH}?{query}") as ws:
                fake_backend.push(account_update(1_050_000.0, account_id="acc-1"), ACCOUNT_PATH)
                return await recv_json(ws)
        except websockets.InvalidStatusCode as exc:
            return exc.status_code
    assert ws_run(attempt("token=test-token")) == 403
    assert ws_run(attempt("token=test-token&account_id=acc-1")) == {
        "event": "ACCOUNT_UPDATE", "new_cash": 1_050_000.0, "account_id": "acc-1"}
    assert fake_backend.connections(ACCOUNT_PATH)[0].query == {"token": "test-token", "account_id": "acc-1"}


def test_connect_scripts_per_connection_and_client_ping(fake_backend):
    tick = market_ticks({"OGDC": {"last": 101.5}})
    fake_backend.on_connect(MARKET_PATH, [tick, Close(4000, "bye")], ["raw frame", Delay(0.01), ping(7)])
    url = f"{fake_backend.ws_url}{MARKET_PATH}?token={FakeBackend.TOKEN}"

    async def session():
        async with websockets.connect(url) as ws:
            first = [await recv_json(ws)]
            with pytest.raises(websockets.ConnectionClosed) as closed:
                await ws.recv()
            assert closed.value.rcvd.code == 4000
        async with websockets.connect(url) as ws:
            raw = await ws.recv()
            server_ping = await recv_json(ws)
            await ws.send(json.dumps({"type": "pong", "timestamp": server_ping["timestamp"]}))
            await ws.send(json.dumps({"type": "ping", "timestamp": "t-1"}))
            pong = await recv_json(ws)
        async with websockets.connect(url) as ws:          # the last script repeats
            assert await ws.recv() == "raw frame"
        return first, raw, server_ping, pong

    first, raw, server_ping, pong = ws_run(session())
    assert first == [tick] and raw == "raw frame" and server_ping == {"type": "ping", "timestamp": 7}
    assert pong == {"type": "pong", "timestamp": "t-1"}
    conns = fake_backend.wait_for_connection(count=3)
    fake_backend.wait_until(lambda: all(c.closed for c in conns))
    assert conns[0].close_code == 4000
    assert conns[1].messages("pong") == [{"type": "pong", "timestamp": 7}]


def test_push_reaches_every_open_connection_and_drop_aborts(fake_backend):
    url = f"{fake_backend.ws_url}{MARKET_PATH}?token={FakeBackend.TOKEN}"

    async def session():
        async with websockets.connect(url) as a, websockets.connect(url) as b:
            await asyncio.get_running_loop().run_in_executor(
                None, lambda: fake_backend.wait_for_connection(count=2, open_only=True))
            sent = await asyncio.get_running_loop().run_in_executor(None, fake_backend.push, {"type": "hb"})
            got = [await recv_json(a), await recv_json(b)]
            await asyncio.get_running_loop().run_in_executor(None, fake_backend.drop_connections, MARKET_PATH)
            with pytest.raises(websockets.ConnectionClosed) as closed:
                await a.recv()
            return sent, got, closed.value.rcvd
    sent, got, close_frame = ws_run(session())
    assert sent == 2 and got == [{"type": "hb"}, {"type": "hb"}]
    assert close_frame is None          # no closing handshake


def test_serving_on_the_callers_loop():
    async def main():
        backend = FakeBackend()
        async with backend.serving():
            async with websockets.connect(f"{backend.ws_url}{MARKET_PATH}?token={FakeBackend.TOKEN}") as ws:
                await backend.wait_for_connection_async(open_only=True)
                assert await backend.push_async({"type": "error", "message": "x"}) == 1
                assert await recv_json(ws) == {"type": "error", "message": "x"}
                await ws.send(json.dumps({"type": "pong", "timestamp": None}))
                assert await backend.wait_for_client_message_async("pong") == {"type": "pong", "timestamp": None}
            with pytest.raises(RuntimeError, match="async"):
                backend.wait_for_request(MARKET_PATH)
    asyncio.run(asyncio.wait_for(main(), 10))


# -- market data -------------------------------------------------------------------------------
def get_data(md, path, **params):
    body = requests.get(md.url + path, params=params, timeout=5).json()
    assert body["success"] is True
    return body["data"]


def test_klines_limit_window_and_aggregation(fake_market_data):
    minutes = get_data(fake_market_data, "/klines/OGDC/1m", limit=1000)
    assert len(minutes) == 1000
    ts = [row["timestamp"] for row in minutes]
    assert ts == sorted(ts) and all(b - a == 60_000 for a, b in zip(ts, ts[1:]))
    last10 = get_data(fake_market_data, "/klines/OGDC/1m", limit=10)
    assert last10 == minutes[-10:]
    window = get_data(fake_market_data, "/klines/OGDC/1m", start=ts[100], end=ts[104], limit=100)
    assert [r["timestamp"] for r in window] == ts[100:105]
    # A 5-minute bar is made of the one-minute bars it spans.
    five = get_data(fake_market_data, "/klines/OGDC/5m", limit=1000)
    bar = next(b for b in five if b["timestamp"] in ts and b["timestamp"] + 240_000 in ts)
    inside = [m for m in minutes if bar["timestamp"] <= m["timestamp"] < bar["timestamp"] + 300_000]
    assert bar["open"] == inside[0]["open"] and bar["close"] == inside[-1]["close"]
    assert bar["high"] == max(m["high"] for m in inside) and bar["volume"] == sum(m["volume"] for m in inside)
    daily = get_data(fake_market_data, "/klines/OGDC/1d", limit=1)
    inst = fake_market_data.market.get("OGDC")
    assert daily == [{"timestamp": daily[0]["timestamp"], "open": inst.open, "high": inst.high,
                      "low": inst.low, "close": inst.price, "volume": inst.volume}]
    assert requests.get(fake_market_data.url + "/klines/OGDC/2m", timeout=5).status_code == 400
    assert requests.get(fake_market_data.url + "/klines/OGDC/1m?limit=x", timeout=5).status_code == 400


def test_quotes_segments_and_unlisted_symbols(fake_market_data):
    fake_market_data.market.set_quote("OGDC", price=100.0, ldcp=98.0)
    tick = get_data(fake_market_data, "/ticks/REG/OGDC")
    assert (tick["price"], tick["change"], tick["bid"], tick["ask"]) == (100.0, 2.0, 99.95, 100.05)
    assert tick["changePercent"] == pytest.approx(2.0 / 98.0)
    assert get_data(fake_market_data, "/fundamentals/OGDC")["changePercent"] == 2.04
    assert get_data(fake_market_data, "/ticks/BNB/OGDC") == {}
    assert get_data(fake_market_data, "/ticks/BNB/P05GIS")["symbol"] == "P05GIS"
    assert get_data(fake_market_data, "/fundamentals/P05GIS") == {}
    assert get_data(fake_market_data, "/ticks/REG/NOPE") == {}
    assert get_data(fake_market_data, "/klines/NOPE/1d") == []
    assert requests.get(fake_market_data.url + "/ticks/XYZ/OGDC", timeout=5).status_code == 404
    stats = get_data(fake_market_data, "/stats/REG")
    assert "P05GIS" not in [m["symbol"] for m in stats["topVolume"]]
    assert stats["gainers"] + stats["losers"] + stats["unchanged"] == 10


def test_market_data_shortcuts(fake_market_data):
    fake_market_data.set_data("/symbols", ["OGDC", 5])
    fake_market_data.set_envelope("/stats/REG", {"success": False})
    assert requests.get(fake_market_data.url + "/symbols", timeout=5).json() == envelope(["OGDC", 5])
    assert requests.get(fake_market_data.url + "/stats/REG", timeout=5).json() == {"success": False}
    fake_market_data.wait_for_request("/stats/REG")


def test_walk_closes_minute_bars_and_rolls_the_session_at_midnight():
    from datetime import datetime
    from sim.market import EXCHANGE_ZONE, Market, SimClock
    midnight = datetime(2024, 1, 16, tzinfo=EXCHANGE_ZONE).timestamp()
    clock = SimClock(speed=0, start=midnight - 90)        # 23:58:30, frozen
    market = Market(["OGDC"], clock=clock)
    inst = market.get("OGDC")
    daily_before = inst.daily_bars(clock.now_ms())
    ticks, closed = market.tick()
    first_price = ticks["OGDC"]["last"]
    assert closed == [] and ticks["OGDC"]["timestamp_ms"] == int((midnight - 90) * 1000)
    clock.advance(60)                                     # 23:59:30: the 23:58 bar closes
    _, closed = market.tick()
    assert [(s, b.ts, b.open) for s, b in closed] == [("OGDC", int((midnight - 120) * 1000), first_price)]
    day_close = inst.price
    day_total = inst.volume
    clock.advance(60)                                     # 00:00:30: a new session
    _, closed = market.tick()
    assert inst.ldcp == day_close and inst.open == day_close
    assert inst.volume == inst.last_volume < day_total    # the new day holds one trade
    daily = inst.daily_bars(clock.now_ms())
    assert daily[-2].ts == daily_before[-1].ts and daily[-2].close == day_close
    assert daily[-1].ts == int(midnight * 1000)
