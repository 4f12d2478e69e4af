"""One await of a bridge coroutine beside one await of a Python coroutine.

For bench/run.py: `cases()` yields the cases in its convention. Alone:
    PYTHONPATH=build/package /usr/bin/python3 bench/coro_await.py
prints the bridge's cost per await over the Python coroutine's (goal: <= 4x).
"""
import asyncio
import os
import sys
import time

sys.path.append(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # the repository root, after the package

from bench.peers import coro_await as peer  # noqa: E402

from qorvex import _native_testing as _native  # noqa: E402  (the example coroutines)

ROUNDS = 200_000


def _done_future(value):
    fut = asyncio.get_running_loop().create_future()
    fut.set_result(value)
    return fut


def _immediate(value):
    return value


def _sleep0(value):
    return asyncio.sleep(0, value)


def _awaits(make, arg_of):
    """fn(rounds): awaits make(arg_of(i)) `rounds` times on a fresh loop; the sum of the results."""
    async def body(rounds):
        total = 0
        for i in range(rounds):
            total += await make(arg_of(i))
        return total

    return lambda rounds: asyncio.run(body(rounds))


# name, {label: bridge coroutine}, Python coroutine, argument per round, rounds
_CASES = [
    ("await of a coroutine that returns at once",
     # the fast call entry shows the bridge's own cost, without pybind11's dispatch
     {"bridge coroutine": _native._return, "bridge, fast entry": _native._return_fast},
     peer.return_value, _immediate, ROUNDS),
    ("await of a coroutine awaiting a done future", {"bridge coroutine": _native._await_value},
     peer.await_value, _done_future, ROUNDS),
    ("await of a coroutine awaiting asyncio.sleep(0)", {"bridge coroutine": _native._await_value},
     peer.await_value, _sleep0, ROUNDS // 10),
]


def cases():
    for name, bridges, python, arg_of, rounds in _CASES:
        yield {
            "name": f"{name}, {rounds:,} awaits",
            "data": rounds,
            "native": {label: _awaits(make, arg_of) for label, make in bridges.items()},
            "peer": _awaits(python, arg_of),
            "items": rounds,
        }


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
        p, p_answer = _best(case["peer"], case["data"])
        n = case["items"]
        print(f"{case['name']}: python coroutine {p / n * 1e9:.0f} ns")
        for label, fn in case["native"].items():
            b, b_answer = _best(fn, case["data"])
            verdict = "same answer" if b_answer == p_answer else "MISMATCH"
            print(f"   {label:<20} {b / n * 1e9:6.0f} ns  bridge/python {b / p:4.2f} (goal <= 4)  [{verdict}]")


if __name__ == "__main__":
    main()
