"""The one-second memory of get_price read as `with self._mem_tick_lock:` reads it:
a held lock holds the read back, reads that may run Python code run under the lock,
and the freshness of an entry is decided on the real clock as time.time() decides it."""
import math
import threading
import time

import pytest

from qorvex.data import tickvane_service as tv
from qorvex.data.cache.kv_cache import KvCache

QUOTE = {"symbol": "OGDC", "price": 101.5}


@pytest.fixture
def svc(fake_market_data, tmp_path, monkeypatch):
    monkeypatch.setattr(tv, "time", type("NoWaits", (), {"sleep": lambda s: None, "monotonic": time.monotonic}))
    fake_market_data.set_data("/fundamentals/OGDC", {"price": 100.0})
    fake_market_data.set_data("/klines/OGDC/1d", [{"close": 99.0}])
    return tv.TickvaneService(fake_market_data.url, cache=KvCache(str(tmp_path / "cache.db")))


def test_a_held_lock_holds_the_read_back(svc, fake_market_data):
    svc._mem_tick_cache["OGDC"] = (time.time() + 60, QUOTE)
    got = []
    with svc._mem_tick_lock:
        reader = threading.Thread(target=lambda: got.append(svc.get_price("OGDC")))
        reader.start()
        reader.join(0.05)
        assert reader.is_alive() and got == []
    reader.join()
    assert got == [QUOTE] and got[0] is QUOTE and fake_market_data.requests == []
    assert not svc._mem_tick_lock.locked()


class WatchedDict(dict):
    def __init__(self, svc, *args):
        super().__init__(*args)
        self.svc, self.locked_at_get = svc, []

    def get(self, key, default=None):
        self.locked_at_get.append(self.svc._mem_tick_lock.locked())
        return super().get(key, default)


class CountingLock:
    def __init__(self):
        self.calls = []

    def acquire(self):
        self.calls.append("acquire")
        return True

    def release(self):
        self.calls.append("release")


def test_reads_that_may_run_python_code_take_the_lock(svc):
    fresh = (time.time() + 60, QUOTE)
    memory = WatchedDict(svc, {"OGDC": fresh})
    svc._mem_tick_cache = memory
    assert svc.get_price("ogdc") is QUOTE and memory.locked_at_get == [True]

    svc._mem_tick_cache = {"OGDC": fresh}
    svc._mem_tick_lock = lock = CountingLock()
    assert svc.get_price("OGDC") is QUOTE and lock.calls == ["acquire", "release"]

    class Service(tv.TickvaneService):
        seen = []

        @property
        def _mem_tick_cache(self):
            self.seen.append(self._mem_tick_lock.locked())
            return {"OGDC": fresh}

        @_mem_tick_cache.setter
        def _mem_tick_cache(self, value):
            pass

    sub = Service("http://127.0.0.1:9", cache=svc.cache)
    assert sub.get_price("OGDC") is QUOTE and Service.seen == [True]


@pytest.mark.parametrize("entry", [
    lambda: [time.time() + 60, QUOTE],       # a list
    lambda: (int(time.time()) + 60, QUOTE),  # an int time
], ids=["list", "int-time"])
def test_entries_of_other_shapes_are_read_as_python_reads_them(svc, entry):
    svc._mem_tick_cache["OGDC"] = entry()  # stamped when the test runs, not when it is collected
    assert svc.get_price("OGDC") is QUOTE


@pytest.mark.parametrize("age, served", [
    (-5.0, True), (0.0, True), (0.5, True), (0.85, True), (0.95, True),
    (1.001, False), (1.2, False), (30.0, False), (math.inf, False), (-math.inf, True),
])
def test_freshness_on_the_real_clock(svc, fake_market_data, age, served):
    stale = {"symbol": "OGDC", "price": -1.0}
    svc._mem_tick_cache["OGDC"] = (time.time() - age, stale)
    got = svc.get_price("OGDC")
    assert (got is stale) == served
    assert (fake_market_data.requests == []) == served


def test_an_entry_of_nan_time_is_never_fresh(svc, fake_market_data):
    svc._mem_tick_cache["OGDC"] = (math.nan, QUOTE)
    assert svc.get_price("OGDC") is not QUOTE and fake_market_data.requests != []


class Shout(str):
    def upper(self):
        return "OGDC"


@pytest.mark.parametrize("symbol", ["OGDC", "ogdc", "oGdC", Shout("anything")])
def test_the_memory_key_is_the_upper_cased_symbol(svc, fake_market_data, symbol):
    svc._mem_tick_cache["OGDC"] = (time.time(), QUOTE)
    assert svc.get_price(symbol) is QUOTE and fake_market_data.requests == []


def test_upper_casing_beyond_ascii_is_the_hosts(svc):
    svc._mem_tick_cache["STRASSE"] = (time.time(), QUOTE)  # "ß".upper() == "SS"
    svc._mem_tick_cache["ÉTÉ"] = (time.time(), QUOTE)
    assert svc.get_price("straße") is QUOTE and svc.get_price("été") is QUOTE
