"""Ticks per second through the market stream client beside a plain Python
websockets + json client doing the same dispatch.

A loopback server in a process of its own pushes "market_ticks" messages of 50
symbols each; a client connects, a tick callback counts the ticks, and the run
ends when all of them have arrived. Both clients cache every tick and hand it to
the callback as a TickData record; both must end with the same cached prices.

For bench/run.py: `cases()` yields the case in its convention. Alone:
    PYTHONPATH=build/package /usr/bin/python3 bench/stream_client.py
Goal: at least 5x the plain client's ticks per second.
"""
import asyncio
import atexit
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.append(os.path.dirname(HERE))  # the repository root, after the package

from bench.peers import stream_client as peer  # noqa: E402

from qorvex.data import stream_client as native  # noqa: E402

MESSAGES = 2000
SYMBOLS = 50

_server = None


def _start_server():
    global _server
    if _server is None:
        proc = subprocess.Popen([sys.executable, os.path.join(HERE, "_stream_server.py"),
                                 "--messages", str(MESSAGES), "--symbols", str(SYMBOLS)],
                                stdout=subprocess.PIPE, text=True)
        line = proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "port":
            proc.kill()
            raise RuntimeError("the benchmark stream server did not start")
        atexit.register(proc.kill)
        _server = (proc, int(line[1]))
    return _server[1]


def _run(make_client):
    def run(port):
        async def main():
            client = make_client(f"ws://127.0.0.1:{port}/ws/market")
            target = MESSAGES * SYMBOLS
            done = asyncio.Event()
            seen = 0

            def count(tick):
                nonlocal seen
                seen += 1
                if seen == target:
                    done.set()

            client.register_tick_callback(count)
            if not await client.start():
                raise RuntimeError("could not connect to the benchmark stream")
            await asyncio.wait_for(done.wait(), 120)
            prices = {s: (t.price, t.bid, t.ask, t.volume) for s, t in sorted(client.tick_cache.items())}
            await client.stop()
            return seen, prices
        return asyncio.run(main())
    return run


def cases():
    port = _start_server()
    yield {
        "name": f"market_ticks through the client, {MESSAGES:,} messages of {SYMBOLS} symbols",
        "data": port,
        "native": {"PSXStreamClient": _run(lambda url: native.PSXStreamClient(ws_url=url, auto_reconnect=False))},
        "peer": _run(lambda url: peer.PSXStreamClient(ws_url=url)),
        "items": MESSAGES * SYMBOLS,
    }


def main():
    for case in cases():
        results = {}
        for label, fn in [("python (websockets + json)", case["peer"])] + list(case["native"].items()):
            best = None
            for _ in range(3):
                start = time.perf_counter()
                answer = fn(case["data"])
                seconds = time.perf_counter() - start
                best = seconds if best is None else min(best, seconds)
            results[label] = (best, answer)
            print(f"{label:<28} {case['items'] / best:12,.0f} ticks/s")
        (p_time, p_answer), (n_time, n_answer) = results.values()
        verdict = "same answer" if p_answer == n_answer else "MISMATCH"
        print(f"ratio {p_time / n_time:.2f}x (goal >= 5x)  [{verdict}]")


if __name__ == "__main__":
    main()
