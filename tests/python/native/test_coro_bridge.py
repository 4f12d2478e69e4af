"""The coroutine bridge: C++ coroutines that asyncio runs as its own."""
import asyncio
import collections.abc
import gc
import inspect
import sys
import threading
import tracemalloc
import types
import warnings
import weakref

import pytest

from qorvex import _native_testing as _native  # the example coroutines
from qorvex._native import Coroutine


def run(coro):
    return asyncio.run(coro)


class Yielding:
    """An awaitable of our own: yields `times` bare yields, then returns."""

    def __init__(self, times=1, result=None):
        self.times = times
        self.result = result

    def __await__(self):
        for _ in range(self.times):
            yield None
        return self.result


@types.coroutine
def generator_coroutine(value):
    yield None
    return value


async def python_coroutine(value):
    await asyncio.sleep(0)
    return value


def resolved_later(value):
    fut = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().call_soon(fut.set_result, value)
    return fut


def done_future(value):
    fut = asyncio.get_running_loop().create_future()
    fut.set_result(value)
    return fut


# --- what the type is -------------------------------------------------------------

def test_the_type_is_a_coroutine_for_the_host():
    c = _native._return(1)
    try:
        assert type(c) is Coroutine
        assert type(c).__module__ == "qorvex._native"
        assert isinstance(c, collections.abc.Coroutine)
        assert asyncio.iscoroutine(c)
        assert inspect.isawaitable(c)
        # __await__ comes from the C slot, not from a Python-level method
        assert type(type(c).__dict__["__await__"]).__name__ == "wrapper_descriptor"
        assert c.__await__() is c
        assert c.__name__ == "_return" and c.__qualname__ == "_return"
        assert repr(c).startswith("<coroutine object _return at 0x")
        assert (c.cr_running, c.cr_suspended, c.cr_await, c.cr_frame, c.cr_origin) == (
            False, False, None, None, None)
    finally:
        c.close()


def test_names_come_from_the_cpp_function_and_can_be_set():
    c = _native._unnamed(1)
    assert c.__name__ == "return_value"
    c.__qualname__ = "Engine.run_forever"
    assert c.__qualname__ == "Engine.run_forever"
    with pytest.raises(TypeError, match="__name__ must be set to a string object"):
        c.__name__ = 3
    c.close()


def test_accepted_by_every_asyncio_entry_point():
    assert run(_native._return(7)) == 7

    async def main():
        loop = asyncio.get_running_loop()
        assert await _native._return("a") == "a"
        assert await _native._return_fast("fast") == "fast"  # bound through the fast call entry
        task = asyncio.create_task(_native._sleep_sum([1.0, 2.0]), name="qorvex-sum")
        assert task.get_name() == "qorvex-sum"
        assert "_sleep_sum()" in repr(task)
        assert await task == 3.0
        assert await asyncio.wait_for(_native._await_value(asyncio.sleep(0, "w")), 1) == "w"
        assert await asyncio.gather(_native._return(1), _native._sleep_sum([2.0]),
                                    _native._await_value(python_coroutine(3))) == [1, 2.0, 3]
        box = []

        def other_thread():
            fut = asyncio.run_coroutine_threadsafe(_native._sleep_sum([4.0, 5.0]), loop)
            box.append(fut.result(5))

        thread = threading.Thread(target=other_thread)
        thread.start()
        while thread.is_alive():
            await asyncio.sleep(0.001)
        thread.join()
        assert box == [9.0]

    run(main())


# --- awaiting -------------------------------------------------------------------

AWAITABLES = [
    ("sleep", lambda: asyncio.sleep(0, "slept"), "slept"),
    ("done future", lambda: done_future("done"), "done"),
    ("pending future", lambda: resolved_later("later"), "later"),
    ("python coroutine", lambda: python_coroutine("py"), "py"),
    ("bridge coroutine", lambda: _native._sleep_sum([1.5, 1.5]), 3.0),
    ("own __await__", lambda: Yielding(3, "own"), "own"),
    ("types.coroutine generator", lambda: generator_coroutine("gen"), "gen"),
    ("task", lambda: asyncio.ensure_future(python_coroutine("task")), "task"),
]


@pytest.mark.parametrize("make, expected", [a[1:] for a in AWAITABLES], ids=[a[0] for a in AWAITABLES])
def test_awaits_any_python_awaitable(make, expected):
    async def main():
        return await _native._await_value(make())

    assert run(main()) == expected


def test_yields_of_the_delegate_reach_the_driver_untouched():
    marker = object()

    class Marks:
        def __await__(self):
            got = yield marker
            got2 = yield (got, "second")
            return got2

    c = _native._await_value(Marks())
    assert c.send(None) is marker
    assert c.cr_suspended and isinstance(c.cr_await, types.GeneratorType)
    assert c.send("x") == ("x", "second")
    with pytest.raises(StopIteration) as info:
        c.send(("tuple", "result"))
    assert info.value.value == ("tuple", "result")
    assert c.cr_await is None


def test_bridge_coroutines_awaited_directly_in_cpp():
    log = []
    assert run(_native._chain(asyncio.sleep(0, 10), 4, log)) == 14
    assert log == ["frame released"] * 5
    log.clear()
    with pytest.raises(KeyError, match="deep"):
        run(_native._chain(_native._raise_after(asyncio.sleep(0), KeyError("deep")), 3, log))
    assert log == ["frame released"] * 4


def test_bare_yields_return_what_was_sent():
    c = _native._echo_yields(2)
    assert c.send(None) is None
    assert c.send("a") is None
    with pytest.raises(StopIteration) as info:
        c.send("b")
    assert info.value.value == ["a", "b"]
    assert run(_native._echo_yields(3)) == [None, None, None]


@pytest.mark.parametrize("value, message", [
    (5, "object int can't be used in 'await' expression"),
    (type("NotIter", (), {"__await__": lambda self: 5})(), "__await__() returned non-iterator of type 'int'"),
])
def test_awaiting_a_non_awaitable_raises_the_hosts_type_error(value, message):
    with pytest.raises(TypeError) as info:
        run(_native._await_value(value))
    assert str(info.value) == message


# --- results and exceptions both ways -----------------------------------------------

def test_exceptions_from_python_reach_cpp_and_come_back_unchanged():
    err = LookupError("original")

    async def raiser():
        await asyncio.sleep(0)
        raise err

    with pytest.raises(LookupError) as info:
        run(_native._await_value(raiser()))
    assert info.value is err
    assert info.value.__traceback__ is not None

    kind, caught = run(_native._catch(raiser()))
    assert kind == "error" and caught is err
    assert run(_native._catch(python_coroutine(5))) == ("ok", 5)


def test_errors_raised_in_cpp():
    with pytest.raises(ValueError, match="^boom$"):
        run(_native._raise_after(asyncio.sleep(0), ValueError("boom")))
    with pytest.raises(ZeroDivisionError):
        run(_native._raise_after(asyncio.sleep(0), ZeroDivisionError))
    # a C++ exception goes through pybind11's translators
    with pytest.raises(ValueError, match="^bad input$"):
        run(_native._fail_after(asyncio.sleep(0), "bad input"))
    # as in an async def, a StopIteration leaving the body is a RuntimeError
    with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as info:
        run(_native._raise_after(asyncio.sleep(0), StopIteration(3)))
    assert isinstance(info.value.__cause__, StopIteration)


@pytest.mark.parametrize("exc", [asyncio.CancelledError, KeyboardInterrupt, SystemExit, GeneratorExit])
def test_the_catch_any_error_rule_lets_base_exceptions_pass(exc):
    c = _native._catch(_native._raise_after(Yielding(1), exc("passing")))
    c.send(None)
    with pytest.raises(exc, match="passing"):
        c.send(None)


# --- cancellation ------------------------------------------------------------------

def test_cancellation_is_caught_cleaned_up_with_an_await_and_reraised():
    log = []

    async def cleanup():
        await asyncio.sleep(0)
        log.append("cleanup awaited")

    async def main():
        task = asyncio.create_task(_native._cleanup_on_cancel(asyncio.sleep(10), cleanup, log))
        await asyncio.sleep(0)
        assert task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled()

    run(main())
    assert log == ["cancelled", "cleanup awaited", "cleaned up", "guard released"]


def test_cancellation_is_passed_down_to_what_is_awaited():
    seen = []

    async def inner():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            seen.append("inner cancelled")
            raise

    async def outer():
        try:
            return await _native._catch(inner())
        finally:
            seen.append("outer finally")

    async def main():
        task = asyncio.create_task(outer())
        await asyncio.sleep(0.001)
        task.cancel("stop now")
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())
    assert seen == ["inner cancelled", "outer finally"]


def test_a_cancellation_swallowed_below_lets_the_bridge_go_on():
    async def stubborn():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            return "kept going"

    async def main():
        task = asyncio.create_task(_native._await_value(stubborn()))
        await asyncio.sleep(0)
        task.cancel()
        return await task

    assert run(main()) == "kept going"


def test_wait_for_time_out_cancels_the_chain():
    log = []

    async def cleanup():
        log.append("cleanup")

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(_native._cleanup_on_cancel(asyncio.sleep(10), cleanup, log), 0.005)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(_native._chain(asyncio.sleep(10), 3, []), 0.005)
        assert await asyncio.wait_for(_native._await_value(asyncio.sleep(0, "in time")), 1) == "in time"

    run(main())
    assert log == ["cancelled", "cleanup", "cleaned up", "guard released"]


# --- the protocol by hand -------------------------------------------------------------

def test_send_rules():
    c = _native._echo_yields(1)
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        c.send(1)
    assert c.send(None) is None
    with pytest.raises(StopIteration):
        c.send(None)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        c.send(None)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        c.throw(ValueError)


def test_reentering_a_running_coroutine_is_refused():
    box = {}

    class Reenter:
        def __await__(self):
            assert box["c"].cr_running
            with pytest.raises(ValueError, match="coroutine already executing"):
                box["c"].send(None)
            with pytest.raises(ValueError, match="coroutine already executing"):
                box["c"].close()
            return "ok"
            yield

    box["c"] = c = _native._await_value(Reenter())
    with pytest.raises(StopIteration) as info:
        c.send(None)
    assert info.value.value == "ok"


@pytest.mark.parametrize("args", [
    (KeyError,), (KeyError("k"),), (KeyError, "k"), (KeyError, KeyError("k")), (KeyError, ("k",)), (KeyError, None, None),
])
def test_throw_forms(args):
    c = _native._echo_yields(3)
    c.send(None)
    with pytest.raises(KeyError):
        c.throw(*args)
    assert not c.cr_suspended


@pytest.mark.parametrize("args, message", [
    ((), "throw expected at least 1 argument, got 0"),
    ((1,), "exceptions must be classes or instances deriving from BaseException, not int"),
    ((KeyError("a"), "b"), "instance exception may not have a separate value"),
    ((KeyError, None, 3), "throw() third argument must be a traceback object"),
])
def test_throw_argument_errors(args, message):
    c = _native._echo_yields(1)
    c.send(None)
    with pytest.raises(TypeError) as info:
        c.throw(*args)
    assert str(info.value) == message
    assert c.cr_suspended
    c.close()


def test_throw_is_passed_to_the_delegate_which_may_answer():
    class Answers:
        def __await__(self):
            try:
                yield "first"
            except KeyError:
                yield "handled"
            return "end"

    c = _native._await_value(Answers())
    assert c.send(None) == "first"
    assert c.throw(KeyError) == "handled"
    with pytest.raises(StopIteration) as info:
        c.send(None)
    assert info.value.value == "end"


def test_throw_into_an_unstarted_coroutine_never_runs_it():
    log = []
    c = _native._chain(Yielding(), 1, log)
    with pytest.raises(OSError):
        c.throw(OSError)
    assert log == []  # the guard inside was never built
    with pytest.raises(RuntimeError, match="cannot reuse"):
        c.send(None)


def test_close_runs_destructors_and_closes_the_delegate():
    log = []
    closed = []

    def delegate():
        try:
            yield 1
            yield 2
        finally:
            closed.append("delegate closed")

    c = _native._chain(types.coroutine(delegate)(), 2, log)
    c.send(None)
    c.close()
    assert closed == ["delegate closed"]
    assert log == ["frame released"] * 3
    c.close()  # closing again is harmless
    with pytest.raises(RuntimeError, match="cannot reuse"):
        c.send(None)


def test_dropping_a_suspended_coroutine_closes_it():
    log = []
    c = _native._chain(Yielding(3), 1, log)
    c.send(None)
    del c
    gc.collect()
    assert log == ["frame released"] * 2


def test_closing_a_python_coroutine_closes_the_bridge_it_awaits():
    log = []

    async def outer():
        await _native._chain(Yielding(3), 0, log)

    c = outer()
    c.send(None)
    c.close()
    assert log == ["frame released"]


# --- the never-awaited warning ---------------------------------------------------------

def test_an_unstarted_coroutine_dropped_warns_never_awaited():
    with pytest.warns(RuntimeWarning, match=r"^coroutine '_sleep_sum' was never awaited$"):
        _native._sleep_sum([1.0])
        gc.collect()


@pytest.mark.parametrize("finish", [
    lambda c: c.close(),
    lambda c: run(c),
    lambda c: pytest.raises(ZeroDivisionError, c.throw, ZeroDivisionError),
])
def test_no_warning_once_awaited_closed_or_thrown_into(finish):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        c = _native._return(1)
        finish(c)
        del c
        gc.collect()


def test_warning_turned_into_an_error_is_reported_not_raised():
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(u.exc_type)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            _native._return(1)
            gc.collect()
    finally:
        sys.unraisablehook = old
    assert seen == [RuntimeWarning]


# --- the cyclic GC, references and memory ---------------------------------------------------

def test_gc_sees_the_delegate_and_collects_a_cycle_through_a_suspended_coroutine():
    class Holder(Yielding):
        pass

    gc.collect()
    gc.disable()
    try:
        holder = Holder(2)
        c = _native._await_value(holder)
        holder.coro = c  # coroutine -> delegate -> holder -> coroutine
        c.send(None)
        assert any(isinstance(r, types.GeneratorType) for r in gc.get_referents(c))
        alive_frames = _native._live_frames()
        refs = weakref.ref(holder), weakref.ref(c)
        del holder, c
        assert refs[0]() is not None and refs[1]() is not None
        gc.collect()
        assert refs[0]() is None and refs[1]() is None
        assert _native._live_frames() == alive_frames - 1
    finally:
        gc.enable()


def test_no_reference_or_memory_leak_over_100000_awaits():
    # 20,000 rounds of five awaits of bridge coroutines: immediate results,
    # a future, a chain of bridge frames, errors caught in C++ and passed on.
    sentinel = object()

    async def raiser():
        raise KeyError(sentinel)  # a fresh error: re-raising one instance grows its traceback

    async def loop_body(n):
        fut = asyncio.get_running_loop().create_future()
        fut.set_result(sentinel)
        for _ in range(n):
            assert await _native._return(sentinel) is sentinel
            assert await _native._await_value(fut) is sentinel
            assert await _native._chain(_native._return(1), 1, []) == 2
            assert (await _native._catch(raiser()))[1].args[0] is sentinel
            with pytest.raises(KeyError):
                await _native._await_value(raiser())

    run(loop_body(1000))  # warm-up: caches, the loop's first allocations
    gc.collect()
    frames = _native._live_frames()
    count = sys.getrefcount(sentinel)
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        run(loop_body(20_000))
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert sys.getrefcount(sentinel) == count
    assert _native._live_frames() == frames
    assert grown < 64 * 1024, grown


def test_nothing_left_pending_when_the_loop_closes():
    problems = []
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, ctx: problems.append(ctx))
    frames = _native._live_frames()

    async def cleanup():
        await asyncio.sleep(0)

    async def main():
        tasks = [
            asyncio.create_task(_native._cleanup_on_cancel(asyncio.sleep(10), cleanup, [])),
            asyncio.create_task(_native._chain(asyncio.sleep(10), 2, [])),
            asyncio.create_task(_native._sleep_sum([1.0, 2.0])),
            _native._spawn(_native._await_value(asyncio.sleep(10)), "qorvex-bg"),
        ]
        await asyncio.sleep(0.001)
        for t in tasks[:2]:
            t.cancel()
        await asyncio.gather(*tasks[:3], return_exceptions=True)
        await _native._cancel_and_wait(tasks[3])
        return tasks

    try:
        tasks = loop.run_until_complete(main())
        loop.run_until_complete(loop.shutdown_asyncgens())
        assert asyncio.all_tasks(loop) == set()
        assert all(t.done() for t in tasks)
    finally:
        loop.close()
    del tasks
    gc.collect()
    assert problems == []
    assert _native._live_frames() == frames
