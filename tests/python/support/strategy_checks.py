"""Checks the strategy test files share: a strategy record's shape, and an
outcome (a table or an error) of a native class against its pandas version."""
import dataclasses
import inspect

import pandas as pd
import pytest

from qorvex.trader_core.strategies.base import BaseStrategy

from .bar_frames import assert_same_table


def assert_exports_in_order(module, names):
    """`names` are the module's __all__ and stand in its namespace in that order."""
    assert module.__all__ == names
    assert [n for n in vars(module) if n in names] == names


def column_values(frame, name):
    """A column as a list, None for each missing value."""
    return [None if pd.isna(v) else v for v in frame[name]]


def assert_strategy_record(cls, fields, module):
    """A dataclass on BaseStrategy alone, with `fields` ([(name, default)]) as
    its fields and its signature, the precompute flag of its own, and `module`
    as its module."""
    assert dataclasses.is_dataclass(cls)
    assert cls.__bases__ == (BaseStrategy,)
    assert [(f.name, f.default) for f in dataclasses.fields(cls)] == fields
    assert [type(f.default) for f in dataclasses.fields(cls)] == [type(d) for _, d in fields]
    assert list(inspect.signature(cls).parameters) == [f for f, _ in fields]
    assert cls._precompute_signals_ok is True and "_precompute_signals_ok" in vars(cls)
    assert cls.__module__ == module


def assert_same_outcome(ours, theirs):
    """ours() gives the table theirs() gives, or fails with its error type and text."""
    try:
        expected = theirs()
    except Exception as e:  # noqa: BLE001 - the error itself is compared
        with pytest.raises(type(e)) as got:
            ours()
        assert str(got.value) == str(e)
    else:
        assert_same_table(ours(), expected)


def assert_same_error(ours, theirs):
    """Both fail, ours() with the error type and text of theirs()."""
    with pytest.raises(Exception) as expected:
        theirs()
    with pytest.raises(type(expected.value)) as got:
        ours()
    assert str(got.value) == str(expected.value)
