"""Fixture `market_sim`: the local market simulator in-process, with a fast clock.

    def test_live(market_sim):
        url = market_sim.ws_url + "/ws/market"   # any client is accepted
        quote = requests.get(market_sim.url + "/ticks/REG/OGDC").json()["data"]

The fixture yields a started `sim.Simulator` on an ephemeral port (a thread of its
own): the backend's and the market-data API's paths on one address (`url`,
`ws_url`), answered from one live walk (`market`, a `sim.market.Market`). Its clock
runs 300 times faster than real time, so one-minute bars close every 0.2 s; it
starts now, or in the exchange's late evening early enough that no test sees the
walk's day turn at midnight (its day volume back to nought, the day's bar closed). The
stream carries 20 "market_ticks" messages per second, "kline" messages as bars
close, an "hb" every second and a "ping" every 2 seconds. `backend` and
`market_data` are the two scriptable servers behind it (see
support/fake_backend.py and support/fake_market_data.py).

The backend's history routes answer from the walk unless a test scripts them:
- GET "/market/history/{symbol}?start=&end=&interval=1d": the daily bars of past
  sessions and today's, oldest first, as `[{"date": "YYYY-MM-DD", "open", "high",
  "low", "close", "volume"}, ...]` (the session's date in exchange time);
- GET "/market/candles/{symbol}?start=&end=&interval=1m": the bars of `interval`
  (1m, 5m, 15m, 1h, 4h, 1d; the running one last), as `[{"symbol", "interval",
  "candles": [[epoch ms, open, high, low, close, volume], ...]}]`.
`start` and `end` are ISO dates of the exchange zone (an `end` date covers its
day) or ISO date-times; a missing one leaves that side open. An unknown symbol
gets `[]`; another interval or an unreadable date gets 422.
"""

import time

import pytest

from sim import Simulator
from sim.market import local_midnight_ms

SPEED = 300.0
DAY_LEFT_S = 6 * 3600  # the walk's time left before midnight: 72 s of a test's run at SPEED


def walk_start(now: float) -> float:
    """`now`, or earlier on the same exchange day, so that DAY_LEFT_S remain of it."""
    next_midnight = local_midnight_ms(int(now * 1000) + 86_400_000) / 1000
    return min(now, next_midnight - DAY_LEFT_S)


@pytest.fixture
def market_sim():
    with Simulator(speed=SPEED, rate=20.0, hb_interval=1.0, ping_interval=2.0, port=0,
                   start=walk_start(time.time())) as sim:
        yield sim
