"""Helpers for the tests of the delayed-data service (qorvex.data.qorvex_service).

    from support.delayed_data import Library, cache, service, bind, messages  # noqa: F401

`Library(reply)` is a recording stand-in for one bound library function: it
answers `reply` (raises it when it is an exception) and keeps its calls in
`calls` as (args, kwargs). The fixtures: `cache` (a KvCache on a file of the
test's own), `service` (a QorvexService on it, the clock pinned at T0, the
deprecation warning silenced) and `bind(name, reply)` (rebinds the module's
`lib_<name>` to a Library for the test). `messages(caplog, level)` lists the
service logger's lines at one level.
"""

from __future__ import annotations

import json
import warnings

import pytest

from qorvex.data import qorvex_service as qs
from qorvex.data.cache.kv_cache import KvCache

LOGGER = "qorvex.data.qorvex_service"
T0 = 1_717_150_000  # Friday 2024-05-31 15:06:40 in Karachi
LIB_NAMES = ["get_symbols", "get_indices", "get_market_watch", "get_company_fundamentals",
             "get_business_description", "get_snapshot", "get_intraday", "get_historical",
             "get_sector_constituents"]


def missing_text(subject: str) -> str:
    return (f"qorvex_toolkit library is not available. Cannot fetch {subject}. "
            "Please ensure qorvex_toolkit is installed: pip install qorvex_toolkit")


class Library:
    def __init__(self, reply=None):
        self.reply = reply
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if isinstance(self.reply, BaseException):
            raise self.reply
        return self.reply


def new_service(**kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return qs.QorvexService(**kwargs)


def messages(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


def read_back(value):
    """What a cache entry of `value` decodes to (the cache writes JSON, other values as their text)."""
    return json.loads(json.dumps(value, default=str))


def unbind_library(monkeypatch):
    """The module as it is when the library did not load."""
    monkeypatch.setattr(qs, "qorvex_toolkit", None)
    for name in LIB_NAMES:
        monkeypatch.setattr(qs, "lib_" + name, None)


@pytest.fixture
def cache(tmp_path):
    return KvCache(str(tmp_path / "cache.db"))


@pytest.fixture
def service(cache, clock):
    clock(T0)
    return new_service(cache=cache)


@pytest.fixture
def bind(monkeypatch):
    def rebind(name, reply=None):
        lib = Library(reply)
        monkeypatch.setattr(qs, "lib_" + name, lib)
        return lib
    return rebind
