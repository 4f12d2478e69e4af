"""One await of a bridge coroutine beside one await of a Python coroutine.

Run: PYTHONPATH=build/package /usr/bin/python3 bench/coro_await.py
`run()` returns the rows; each row checks that both sides give the same answer.
"""
import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from peers import coro_await as peer  # noqa: E402
from qorvex import _native  # noqa: E402

ROUNDS = 200_000


async def _time_awaits(make, arg_of, rounds):
    """Seconds per `await make(arg_of(i))`, and the sum of the results."""
    total = 0
    start = time.perf_counter()
    for i in range(rounds):
        total += await make(arg_of(i))
    return (time.perf_counter() - start) / rounds, total


def _best_of(repeat, make, arg_of, rounds):
    best, answer = None, None
    for _ in range(repeat):
        seconds, total = asyncio.run(_time_awaits(make, arg_of, rounds))
        best = seconds if best is None else min(best, seconds)
        answer = total
    return best, answer


def _done_future(value):
    fut = asyncio.get_running_loop().create_future()
    fut.set_result(value)
    return fut


CASES = [
    # name, bridge coroutine, Python coroutine, argument per round, rounds
    ("await of a coroutine that returns at once", _native._return, peer.return_value, lambda i: i, ROUNDS),
    ("await of a coroutine awaiting a done future", _native._await_value, peer.await_value, _done_future, ROUNDS),
    ("await of a coroutine awaiting asyncio.sleep(0)", _native._await_value, peer.await_value,
     lambda i: asyncio.sleep(0, i), ROUNDS // 10),
]


def run(repeat=3):
    rows = []
    for name, bridge, python, arg_of, rounds in CASES:
        b, b_answer = _best_of(repeat, bridge, arg_of, rounds)
        p, p_answer = _best_of(repeat, python, arg_of, rounds)
        if b_answer != p_answer:
            raise AssertionError(f"{name}: bridge {b_answer!r} != python {p_answer!r}")
        rows.append({"name": name, "native_ns": b * 1e9, "python_ns": p * 1e9, "ratio": b / p})
    return rows


def main():
    for row in run():
        print(f"{row['name']:<50} bridge {row['native_ns']:7.0f} ns   python {row['python_ns']:7.0f} ns"
              f"   ratio {row['ratio']:.2f} (goal <= 4)")


if __name__ == "__main__":
    main()
