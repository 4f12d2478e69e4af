"""KvCache.set and KvCache.get per operation beside a plain-Python sqlite3 cache
on the same file layout, and beside raw SQLite (the C API: open, one
statement, close) as the floor of a connection-and-statement.

For bench/run.py: `cases()` yields the cases in its convention. Alone:
    PYTHONPATH=build/package /usr/bin/python3 bench/kv_cache.py
Goals: at least 1.5x the plain-Python operations per second, and within
1.3x of raw SQLite's cost per connection-and-statement.

The files live on a memory file system when there is one (/dev/shm), so the
figures show the cost of the code rather than of the disk's flushes.
"""
import os
import sys
import time

sys.path.append(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # the repository root, after the package

from _scratch import scratch_dir  # noqa: E402
from bench.peers import kv_cache as peer  # noqa: E402

from qorvex import _native  # noqa: E402
from qorvex.data.cache.kv_cache import KvCache  # noqa: E402

ROUNDS = 3_000
VALUE = {"symbol": "OGDC", "price": 101.25, "change": -0.5, "volume": 125000, "timestamp": 1700000000}

_root = scratch_dir("qorvex-bench-kv-")


def _path(name):
    path = os.path.join(_root, name)
    if os.path.exists(path):
        os.remove(path)
    return path


def _setter(make):
    def run(rounds):
        cache = make(_path("set.db"))
        for i in range(rounds):
            cache.set(f"price::s{i % 50}", VALUE, 30)
        return [cache.get(f"price::s{i}").value for i in range(50)]
    return run


def _getter(make):
    def run(rounds):
        cache = make(_path("get.db"))
        for i in range(50):
            cache.set(f"price::s{i}", dict(VALUE, volume=i), 30)
        total = 0
        for i in range(rounds):
            total += cache.get(f"price::s{i % 50}").value["volume"]
        return total
    return run


def _raw(op):
    def run(rounds):
        path = _path(f"raw-{op}.db")
        KvCache(path)
        _native._sqlite_raw_rounds(path, "set", 50)
        _native._sqlite_raw_rounds(path, op, rounds)
        return None  # a floor, not the same answer
    return run


def cases():
    yield {"name": f"KvCache.set, {ROUNDS:,} operations", "data": ROUNDS,
           "native": {"KvCache": _setter(KvCache)}, "peer": _setter(peer.KvCache), "items": ROUNDS,
           "floor": _raw("set")}
    yield {"name": f"KvCache.get, {ROUNDS:,} operations", "data": ROUNDS,
           "native": {"KvCache": _getter(KvCache)}, "peer": _getter(peer.KvCache), "items": ROUNDS,
           "floor": _raw("get")}


def _best(fn, data, repeat=3):
    best, answer = None, None
    for _ in range(repeat):
        start = time.perf_counter()
        answer = fn(data)
        seconds = time.perf_counter() - start
        best = seconds if best is None else min(best, seconds)
    return best, answer


def main():
    for case in cases():
        n = case["items"]
        p, p_answer = _best(case["peer"], case["data"])
        f, _ = _best(case["floor"], case["data"])
        print(f"{case['name']}: plain Python {p / n * 1e6:.1f} us, raw SQLite {f / n * 1e6:.1f} us")
        for label, fn in case["native"].items():
            b, b_answer = _best(fn, case["data"])
            verdict = "same answer" if b_answer == p_answer else "MISMATCH"
            print(f"   {label:<10} {b / n * 1e6:6.1f} us  python/native {p / b:4.2f}x (goal >= 1.5)  "
                  f"native/raw {b / f:4.2f}x (goal <= 1.3)  [{verdict}]")


if __name__ == "__main__":
    main()
