"""The simulator: one address serving the backend and the market-data API from a live walk."""

from __future__ import annotations

from typing import Iterable, Optional

from aiohttp import web

from .backend import FakeBackend, LiveFeed
from .loopback import LoopbackServer, Served
from .market import DEFAULT_SYMBOLS, Market, SimClock
from .market_data import FakeMarketData

MAX_RECORDS = 1000


class Simulator(Served):
    """A live market on `host`:`port` (0 picks a free port).

    `speed` makes the market's clock run that many times faster than real time,
    from `start` (epoch seconds; default: now);
    `rate` is the number of "market_ticks" messages per second on /ws/market, each
    moving up to `symbols_per_tick` symbols. With `token` set, the streams accept
    only that token; without it they accept every client.
    """

    def __init__(self, symbols: Iterable[str] = DEFAULT_SYMBOLS, *, seed: int = 7, speed: float = 1.0,
                 rate: float = 4.0, symbols_per_tick: int = 3, hb_interval: float = 5.0,
                 ping_interval: float = 20.0, token: Optional[str] = None,
                 host: str = "127.0.0.1", port: int = 8765, start: Optional[float] = None):
        self.market = Market(symbols, seed=seed, clock=SimClock(speed, start))
        self.feed = LiveFeed(self.market, rate=rate, symbols_per_tick=symbols_per_tick,
                             hb_interval=hb_interval, ping_interval=ping_interval)
        self.backend = FakeBackend(feed=self.feed, max_records=MAX_RECORDS)
        self.backend.check_credentials = token is not None
        self.backend.valid_tokens = {token} if token is not None else set()
        self.market_data = FakeMarketData(self.market, max_records=MAX_RECORDS)
        self._server = LoopbackServer(self.build_app, host, port)
        self.backend.served_by(self._server)
        self.market_data.served_by(self._server)

    def build_app(self) -> web.Application:
        app = web.Application()
        self.market_data.add_routes(app, catch_all=False)
        self.backend.add_routes(app)  # its catch-all comes last
        return app

    @property
    def server(self) -> LoopbackServer:
        return self._server
