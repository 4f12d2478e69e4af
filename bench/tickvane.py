"""Market-data lookups beside a plain Python version (requests + json + sqlite3)
against the same loopback fake of the API:
  - get_price answered from memory (calls less than a second apart) and from the
    persistent cache (the memory emptied before each call);
  - get_intraday answered from the persistent cache;
  - the conversion of 100,000 kline rows into historical bars.
Goal: at least 3x on the cached and conversion paths.
Run by `make bench`, or alone: PYTHONPATH=build/package /usr/bin/python3 bench/run.py tickvane
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.append(os.path.dirname(HERE))  # the repository root (bench.peers, sim/), after the package

from _scratch import scratch_dir  # noqa: E402
from bench.peers import kv_cache as peer_cache  # noqa: E402
from bench.peers import tickvane as peer  # noqa: E402
from qorvex.data import tickvane_service as tv  # noqa: E402
from qorvex.data.cache.kv_cache import KvCache  # noqa: E402

CALLS = 100_000
CACHE_CALLS = 2_000
ROWS = 100_000

_root = scratch_dir("qorvex-bench-tv-")


def _klines_text():
    t0 = 1_705_312_800_000
    rows = [{"timestamp": t0 + i * 60_000 + (i % 1000), "open": 100 + i % 50 * 0.25, "high": 101.5 + i % 7,
             "low": 99.25, "close": 100.5 + i % 13 * 0.1, "volume": 1000 + i} for i in range(ROWS)]
    return json.dumps(rows)


def _memory(make):
    def run(svc_factory):
        svc = svc_factory(make)
        get = svc.get_price
        last = None
        for _ in range(CALLS):
            last = get("OGDC")
        return last["price"]
    return run


def _persistent(make):
    def run(svc_factory):
        svc = svc_factory(make)
        memory = svc._mem_tick_cache
        get = svc.get_price
        last = None
        for _ in range(CACHE_CALLS):
            memory.clear()
            last = get("OGDC")
        return last["price"]
    return run


def _intraday(make):
    def run(svc_factory):
        svc = svc_factory(make)
        get = svc.get_intraday
        last = None
        for _ in range(CACHE_CALLS):
            last = get("OGDC")
        return [r["price"] for r in last]
    return run


def cases():
    from sim.market_data import FakeMarketData

    md = FakeMarketData()
    md.__enter__()  # serves for the life of the process
    services = {}

    def factory(kind):
        # One warm service per kind: the first call fetched and stored.
        if kind not in services:
            if kind == "native":
                svc = tv.TickvaneService(md.url, cache=KvCache(os.path.join(_root, "native.db")))
            else:
                svc = peer.TickvaneService(md.url, peer_cache.KvCache(os.path.join(_root, "peer.db")))
            svc.get_price("OGDC")
            svc.get_intraday("OGDC")
            services[kind] = svc
        return services[kind]

    native = lambda make: factory("native")  # noqa: E731
    plain = lambda make: factory("peer")  # noqa: E731
    yield {"name": f"get_price from memory, {CALLS:,} calls", "data": None, "items": CALLS,
           "native": {"TickvaneService": lambda d: _memory(None)(native)}, "peer": lambda d: _memory(None)(plain)}
    yield {"name": f"get_price from the persistent cache, {CACHE_CALLS:,} calls", "data": None, "items": CACHE_CALLS,
           "native": {"TickvaneService": lambda d: _persistent(None)(native)},
           "peer": lambda d: _persistent(None)(plain)}
    yield {"name": f"get_intraday from the persistent cache, {CACHE_CALLS:,} calls", "data": None,
           "items": CACHE_CALLS, "native": {"TickvaneService": lambda d: _intraday(None)(native)},
           "peer": lambda d: _intraday(None)(plain)}
    text = _klines_text()
    yield {"name": f"kline rows to historical bars, {ROWS:,} rows", "data": text, "items": ROWS,
           "native": {"_historical_from_klines": lambda t: tv._historical_from_klines("OGDC", "1m", t)},
           "peer": lambda t: peer.historical_from_klines("OGDC", "1m", t)}
