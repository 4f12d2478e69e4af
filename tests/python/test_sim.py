"""The local market simulator: the program itself, and the in-process fixture."""

import asyncio
import json
import os
import subprocess
import sys

import pytest
import requests
import websockets

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


async def read_messages(url, count, kind="market_ticks"):
    found = []
    async with websockets.connect(url) as ws:
        while len(found) < count:
            msg = json.loads(await asyncio.wait_for(ws.recv(), 5))
            if msg["type"] == kind:
                found.append(msg)
    return found


def test_simulator_program_streams_ticks_and_answers_quotes():
    proc = subprocess.Popen(
        [sys.executable, "-m", "sim", "--port", "0", "--speed", "60", "--rate", "50", "--symbols", "OGDC,HBL"],
        cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        first = proc.stdout.readline().strip()
        assert first.startswith("listening on http://127.0.0.1:"), first
        url = first.split()[-1]
        ws_url = "ws" + url[len("http"):] + "/ws/market"
        messages = asyncio.run(read_messages(ws_url, 3))
        ticks = [t for m in messages for t in m["ticks"].values()]
        assert {t["symbol"] for t in ticks} <= {"OGDC", "HBL"}
        for t in ticks:
            assert t["bid"] < t["last"] < t["ask"] and t["volume"] > 0 and t["market_state"] == "OPN"
            assert isinstance(t["timestamp_ms"], int) and t["timestamp_ms"] > 1_600_000_000_000
        quote = requests.get(url + "/ticks/REG/OGDC", timeout=5).json()
        assert quote["success"] is True and quote["data"]["price"] > 0
        assert requests.get(url + "/market/status", timeout=5).json()["is_open"] is True
    finally:
        proc.terminate()
        out, _ = proc.communicate(timeout=10)
    assert proc.returncode == 0 and "simulator stopped" in out


def test_fast_clock_closes_minute_bars_within_seconds(market_sim):
    # At 300 times real time a minute passes every 0.2 s: bars arrive on the stream.
    bars = asyncio.run(read_messages(market_sim.ws_url + "/ws/market", 1, kind="kline"))
    bar = bars[0]["kline"]
    assert bar["timestamp"] % 60_000 == 0 and bar["low"] <= bar["close"] <= bar["high"]
    # The REST klines come from the same walk: the closed bar is among them.
    rows = requests.get(f"{market_sim.url}/klines/{bar['symbol']}/1m", params={"limit": 1000},
                        timeout=5).json()["data"]
    assert {k: bar[k] for k in ("timestamp", "open", "high", "low", "close")} in [
        {k: r[k] for k in ("timestamp", "open", "high", "low", "close")} for r in rows]


def test_ticks_carry_the_volume_of_their_trade_and_the_day_total_still_rises():
    from sim.market import MINUTE_MS, Market, SimClock
    start = 1_705_400_000.0 - 1_705_400_000.0 % 60 + 30  # half past a minute, frozen
    clock = SimClock(speed=0, start=start)
    market = Market(["OGDC"], clock=clock)
    inst = market.get("OGDC")
    totals = [inst.volume]
    minutes = {}
    closed = []
    for _ in range(90):                     # a tick every two seconds for three minutes
        clock.advance(2)
        ticks, bars = market.tick()
        tick = ticks["OGDC"]
        assert 100 <= tick["volume"] <= 5_000 and tick["volume"] % 100 == 0
        minutes.setdefault(tick["timestamp_ms"] // MINUTE_MS, []).append(tick["volume"])
        closed.extend(b for _, b in bars)
        totals.append(inst.volume)
        assert totals[-1] == totals[-2] + tick["volume"]
    # Each closed one-minute bar holds the shares of its own ticks: thirty trades
    # of at most 5,000 shares, far below the day's millions.
    full = [b for b in closed if len(minutes[b.ts // MINUTE_MS]) == 30]
    assert full
    for bar in full:
        assert bar.volume == sum(minutes[bar.ts // MINUTE_MS]) <= 150_000 < inst.volume


@pytest.mark.parametrize("clock_time, start_time", [
    ("12:00", "12:00"), ("18:00", "18:00"),   # a day's run: the walk starts now
    ("21:30", "18:00"), ("23:59:59", "18:00"),  # late: early enough that its day cannot turn
    ("00:00", "00:00"),
])
def test_the_fast_walk_starts_where_no_test_sees_its_day_turn(clock_time, start_time):
    from datetime import datetime, time as day_time
    from sim.market import EXCHANGE_ZONE
    from support.market_sim import walk_start
    day = datetime(2026, 12, 19).date()
    at = lambda t: datetime.combine(day, day_time.fromisoformat(t), EXCHANGE_ZONE).timestamp()
    assert walk_start(at(clock_time)) == at(start_time)


def test_streamed_ticks_are_single_trades_while_the_quote_reports_the_day(market_sim):
    url = market_sim.url + "/ticks/REG/OGDC"
    first = requests.get(url, timeout=5).json()["data"]["volume"]
    messages = asyncio.run(read_messages(market_sim.ws_url + "/ws/market", 40))
    ticks = [t for m in messages for t in m["ticks"].values()]
    assert ticks and all(0 < t["volume"] <= 5_000 for t in ticks)
    later = requests.get(url, timeout=5).json()["data"]["volume"]
    assert later > first > 5_000
