import asyncio
import sqlite3
import sys
import types

import pytest

from qorvex import _native


def test_host_classes_raised_through_a_bound_function():
    with pytest.raises(sqlite3.IntegrityError, match=r"^UNIQUE constraint failed: t\.a$"):
        _native._raise_host_error("sqlite3", "IntegrityError", "UNIQUE constraint failed: t.a")
    with pytest.raises(KeyError) as info:
        _native._raise_key_error(("a", 1))
    assert info.value.args == (("a", 1),)
    with pytest.raises(FileNotFoundError) as info:
        _native._raise_os_error(2, "/no/such")
    assert (info.value.errno, info.value.strerror, info.value.filename) == (
        2, "No such file or directory", "/no/such")


def test_class_of_a_stand_in_module_is_looked_up_at_call_time(monkeypatch):
    mod = types.ModuleType("io_stand_in")

    class First(Exception):
        pass

    class Second(Exception):
        pass

    mod.Err = First
    monkeypatch.setitem(sys.modules, "io_stand_in", mod)
    with pytest.raises(First):
        _native._raise_host_error("io_stand_in", "Err", "x")
    mod.Err = Second
    with pytest.raises(Second):
        _native._raise_host_error("io_stand_in", "Err", "x")


def test_catch_any_catches_exception_only():
    def boom(exc):
        def f():
            raise exc
        return f

    assert _native._catch_any(lambda: 5) == 5
    assert _native._catch_any(boom(ValueError("v"))) == "caught ValueError: v"
    for exc in (asyncio.CancelledError(), KeyboardInterrupt(), SystemExit(2)):
        with pytest.raises(type(exc)):
            _native._catch_any(boom(exc))
