"""FetchPriority and PriceUpdate: a real enum.Enum and a real dataclass."""
import dataclasses
import enum
from datetime import datetime

import pytest

from qorvex.data.price_poller import FetchPriority, PriceUpdate

STAMP = datetime(2024, 3, 5, 10, 15)


def test_the_priorities():
    assert issubclass(FetchPriority, enum.Enum) and not issubclass(FetchPriority, int)
    assert [(m.name, m.value) for m in FetchPriority] == [("HIGH", 1), ("MEDIUM", 2), ("LOW", 3)]
    assert FetchPriority(2) is FetchPriority.MEDIUM and FetchPriority["LOW"] is FetchPriority.LOW
    assert sorted(FetchPriority, key=lambda p: p.value, reverse=True)[0] is FetchPriority.LOW
    assert FetchPriority.__module__ == "qorvex.data.price_poller"


def test_the_update_fields_and_defaults():
    assert dataclasses.is_dataclass(PriceUpdate) and PriceUpdate.__module__ == "qorvex.data.price_poller"
    fields = [(f.name, f.default) for f in dataclasses.fields(PriceUpdate)]
    missing = dataclasses.MISSING
    assert fields == [("symbol", missing), ("price", missing), ("timestamp", missing), ("change", 0.0),
                      ("change_percent", 0.0), ("volume", 0), ("bid", 0.0), ("ask", 0.0)]
    u = PriceUpdate("OGDC", 123.456, STAMP)
    assert (u.change, u.change_percent, u.volume, u.bid, u.ask) == (0.0, 0.0, 0, 0.0, 0.0)
    assert type(u.volume) is int and type(u.bid) is float
    assert repr(u) == ("PriceUpdate(symbol='OGDC', price=123.456, timestamp=datetime.datetime(2024, 3, 5, 10, 15), "
                       "change=0.0, change_percent=0.0, volume=0, bid=0.0, ask=0.0)")


def test_equality_on_all_eight_fields_and_no_ordering():
    args = ("OGDC", 100.0, STAMP, 1.0, 1.0, 500, 99.9, 100.1)
    a, b = PriceUpdate(*args), PriceUpdate(*args)
    assert a == b and PriceUpdate(*args[:7]) != a
    for i in range(8):
        changed = list(args)
        changed[i] = "other"
        assert PriceUpdate(*changed) != a, i
    with pytest.raises(TypeError):
        a < b  # noqa: B015
    b.price = 101.0  # a plain, mutable record
    assert a != b and PriceUpdate.__hash__ is None


@pytest.mark.parametrize("stamp, text", [
    (STAMP, "2024-03-05T10:15:00"),
    (STAMP.replace(microsecond=5), "2024-03-05T10:15:00.000005"),
])
def test_to_dict(stamp, text):
    u = PriceUpdate("OGDC", 123.456, stamp, change=1.5, change_percent=1.23, volume=10, bid=123.4, ask=123.5)
    d = u.to_dict()
    assert list(d.items()) == [("symbol", "OGDC"), ("price", 123.456), ("timestamp", text), ("change", 1.5),
                               ("change_percent", 1.23), ("volume", 10), ("bid", 123.4), ("ask", 123.5)]
    assert d is not u.to_dict()


def test_to_dict_passes_values_through_as_stored():
    marker = object()
    d = PriceUpdate("ogdc", marker, datetime(2024, 3, 5, 10, 15, 0, 1), volume="many").to_dict()
    assert d["price"] is marker and d["volume"] == "many" and d["symbol"] == "ogdc"
    assert d["timestamp"] == "2024-03-05T10:15:00.000001"
