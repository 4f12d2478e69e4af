"""The loop helpers of the coroutine bridge: named tasks, cancel-and-wait,
events with a time-out, the executor and hand-offs from worker threads."""
import asyncio
import gc

import pytest

from qorvex import _native_testing as _native  # the example coroutines


def run(coro):
    return asyncio.run(coro)


def test_spawned_task_is_named_and_held_strongly():
    done = []

    async def work(fut):
        done.append(await fut)

    async def main():
        fut = asyncio.get_running_loop().create_future()
        task = _native._spawn(work(fut), "qorvex-account-update-bot1")
        assert task.get_name() == "qorvex-account-update-bot1"
        assert task in asyncio.all_tasks()
        del task
        gc.collect()  # the loop alone holds tasks weakly
        await asyncio.sleep(0)
        fut.set_result("finished")
        for _ in range(3):
            await asyncio.sleep(0)
        default = _native._spawn(_native._return(1))
        assert default.get_name().startswith("Task-")
        await default

    run(main())
    assert done == ["finished"]


def test_spawn_needs_a_running_loop():
    c = _native._return(1)
    with pytest.raises(RuntimeError, match="no running event loop"):
        _native._spawn(c, "x")
    c.close()


def test_cancel_and_wait():
    async def swallow():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            return "swallowed"

    async def fails():
        raise ValueError("failed before")

    async def main():
        pending = asyncio.create_task(_native._await_value(asyncio.sleep(10)))
        await asyncio.sleep(0)
        assert await _native._cancel_and_wait(pending) is None
        assert pending.cancelled()

        finished = asyncio.create_task(_native._return(5))
        await finished
        assert await _native._cancel_and_wait(finished) is None
        assert finished.result() == 5

        failed = asyncio.create_task(fails())
        await asyncio.sleep(0)
        err = await _native._cancel_and_wait(failed)
        assert isinstance(err, ValueError) and str(err) == "failed before"

        kept = asyncio.create_task(swallow())
        await asyncio.sleep(0)
        assert await _native._cancel_and_wait(kept) is None
        assert kept.result() == "swallowed"

    run(main())


def test_a_caller_cancelled_while_waiting_for_a_cancelled_task_is_cancelled_too():
    async def slow_to_stop():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            await asyncio.sleep(10)

    async def main():
        target = asyncio.create_task(slow_to_stop())
        await asyncio.sleep(0)
        stopper = asyncio.create_task(_native._cancel_and_wait(target))
        await asyncio.sleep(0.001)
        stopper.cancel()
        with pytest.raises(asyncio.CancelledError):
            await stopper
        target.cancel()
        with pytest.raises(asyncio.CancelledError):
            await target

    run(main())


def test_wait_event():
    async def main():
        event = asyncio.Event()
        assert await _native._wait_event(event, 0.002) is False
        asyncio.get_running_loop().call_soon(event.set)
        assert await _native._wait_event(event, 5) is True
        assert await _native._wait_event(event, 0) is True  # already set
        event.clear()
        asyncio.get_running_loop().call_later(0.001, event.set)
        assert await _native._wait_event(event) is True  # no time-out

        event.clear()
        waiter = asyncio.create_task(_native._wait_event(event, 10))
        await asyncio.sleep(0)
        waiter.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiter

    run(main())


def test_blocking_call_on_the_executor_with_the_gil_released():
    async def main():
        others = []

        async def ticker():
            for i in range(3):
                others.append(i)
                await asyncio.sleep(0)

        total, held_gil, other_thread = (await asyncio.gather(_native._sum_in_executor(100_000), ticker()))[0]
        assert total == sum(range(100_000))
        assert held_gil is False
        assert other_thread is True
        assert others == [0, 1, 2]
        with pytest.raises(RuntimeError, match="^the worker failed$"):
            await _native._sum_in_executor(1, fail=True)

    run(main())


def test_result_handed_back_from_a_worker_thread():
    async def main():
        assert await _native._double_on_thread(21) == (42, True)
        assert await _native._double_on_thread(5, delay_ms=2) == (10, True)
        with pytest.raises(RuntimeError, match="^the worker ended without a result$"):
            await _native._silent_thread()

        # a waiter cancelled before the worker answers: the late answer is dropped
        task = asyncio.create_task(_native._double_on_thread(1, delay_ms=5))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())

