"""The market-data REST API (Tickvane) on loopback, answering from a `Market`.

See tests/python/support/fake_market_data.py for the fixture and its API.
"""

from __future__ import annotations

from typing import Any, Optional

from aiohttp import web

from .market import TIMEFRAME_MS, Market, is_bills_and_bonds
from .scripting import Reply, ScriptedServer

MAX_KLINE_LIMIT = 1000
DEFAULT_KLINE_LIMIT = 100


def envelope(data: Any, success: bool = True) -> dict:
    return {"success": success, "data": data}


def ok(data: Any) -> web.Response:
    return web.json_response(envelope(data))


def failure(status: int, message: str) -> web.Response:
    return web.json_response({"success": False, "error": message}, status=status)


class FakeMarketData(ScriptedServer):
    def __init__(self, market: Optional[Market] = None, host: str = "127.0.0.1", port: int = 0,
                 max_records: Optional[int] = None):
        super().__init__(host, port, max_records)
        self.market = market if market is not None else Market()

    # -- scripting shortcuts ----------------------------------------------------------
    def set_data(self, path: str, data: Any) -> None:
        """Answer GET `path` with a successful envelope holding `data`."""
        self.on(path, Reply(json=envelope(data)))

    def set_envelope(self, path: str, body: Any, status: int = 200) -> None:
        """Answer GET `path` with `body` as it stands (any JSON value) and `status`."""
        self.on(path, Reply(status=status, json=body))

    # -- routes -----------------------------------------------------------------------
    def add_routes(self, app: web.Application, catch_all: bool = True) -> None:
        h = self.handler
        r = app.router
        r.add_get("/ticks/IDX/{index}", h(self._index))
        r.add_get("/ticks/{market}/{symbol}", h(self._tick))
        r.add_get("/klines/{symbol}/{timeframe}", h(self._klines))
        r.add_get("/fundamentals/{symbol}", h(self._fundamentals))
        r.add_get("/companies/{symbol}", h(self._company))
        r.add_get("/dividends/{symbol}", h(self._dividends))
        r.add_get("/symbols", h(self._symbols))
        r.add_get("/stats/sectors", h(self._sectors))
        r.add_get("/stats/{market}", h(self._stats))
        if catch_all:
            r.add_route("*", "/{tail:.*}", h(self._not_found))

    async def _not_found(self, request, rec):
        return failure(404, "Not found")

    def _instrument(self, request):
        return self.market.get(request.match_info["symbol"])

    async def _index(self, request, rec):
        with self._lock:
            reply = self.market.index_reply(request.match_info["index"].upper())
        return ok(reply or {})

    async def _tick(self, request, rec):
        market = request.match_info["market"].upper()
        if market not in ("REG", "BNB"):
            return failure(404, f"Unknown market {market}")
        with self._lock:
            inst = self._instrument(request)
            if inst is None or is_bills_and_bonds(inst.symbol) != (market == "BNB"):
                return ok({})
            return ok(self.market.tick_reply(inst))

    async def _klines(self, request, rec):
        timeframe = request.match_info["timeframe"]
        if timeframe not in TIMEFRAME_MS:
            return failure(400, f"Unsupported timeframe {timeframe}")
        try:
            limit = int(rec.query.get("limit", DEFAULT_KLINE_LIMIT))
            start = int(rec.query["start"]) if "start" in rec.query else None
            end = int(rec.query["end"]) if "end" in rec.query else None
        except ValueError:
            return failure(400, "limit, start and end must be integers")
        limit = max(1, min(limit, MAX_KLINE_LIMIT))
        with self._lock:
            inst = self._instrument(request)
            if inst is None:
                return ok([])
            bars = inst.bars(timeframe, self.market.clock.now_ms())
            rows = [b.as_kline() for b in bars
                    if (start is None or b.ts >= start) and (end is None or b.ts <= end)]
        return ok(rows[-limit:])

    async def _fundamentals(self, request, rec):
        with self._lock:
            inst = self._instrument(request)
            if inst is None or is_bills_and_bonds(inst.symbol):
                return ok({})
            return ok(self.market.fundamentals(inst))

    async def _company(self, request, rec):
        with self._lock:
            inst = self._instrument(request)
            if inst is None or is_bills_and_bonds(inst.symbol):
                return ok({})
            return ok(self.market.company(inst))

    async def _dividends(self, request, rec):
        with self._lock:
            inst = self._instrument(request)
            return ok(self.market.dividends(inst) if inst is not None else [])

    async def _symbols(self, request, rec):
        with self._lock:
            return ok(self.market.symbols)

    async def _sectors(self, request, rec):
        with self._lock:
            return ok(self.market.sectors())

    async def _stats(self, request, rec):
        market = request.match_info["market"].upper()
        with self._lock:
            stats = self.market.stats(market)
        if stats is None:
            return failure(404, f"Unknown market {market}")
        return ok(stats)
