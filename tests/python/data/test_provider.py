"""The data-provider interface: a real abstract class whose two operations every provider implements."""

import abc
import inspect

import pytest

from qorvex.data.exchange_provider import PSXDataProvider
from qorvex.data.provider import BaseDataProvider


def test_an_abstract_base_with_its_two_operations_in_order():
    assert type(BaseDataProvider) is abc.ABCMeta and issubclass(BaseDataProvider, abc.ABC)
    assert BaseDataProvider.__module__ == "qorvex.data.provider"
    assert BaseDataProvider.__abstractmethods__ == frozenset({"get_quote", "get_history"})
    assert [n for n in vars(BaseDataProvider) if not n.startswith("_")] == ["get_quote", "get_history"]
    assert str(inspect.signature(BaseDataProvider.get_quote)) == "(self, symbol)"
    assert str(inspect.signature(BaseDataProvider.get_history)) == "(self, symbol, start=None, end=None)"
    assert BaseDataProvider.get_history.__qualname__ == "BaseDataProvider.get_history"


def test_the_base_is_refused():
    with pytest.raises(TypeError, match="Can't instantiate abstract class BaseDataProvider"):
        BaseDataProvider()


@pytest.mark.parametrize("implemented, missing", [("get_quote", "get_history"), ("get_history", "get_quote")])
def test_a_provider_with_one_operation_is_refused(implemented, missing):
    Partial = type("Partial", (BaseDataProvider,), {implemented: lambda self, *a, **k: None})
    assert Partial.__abstractmethods__ == frozenset({missing})
    with pytest.raises(TypeError, match=f"Can't instantiate abstract class Partial .*{missing}"):
        Partial()


class CsvLikeProvider(BaseDataProvider):
    """A full Python provider; it also asks the interface's own bodies through super()."""

    def get_quote(self, symbol):
        return {"symbol": symbol, "last_price": 10.5, "datetime": "2025-10-20T10:00:00+05:00",
                "base": super().get_quote(symbol)}

    def get_history(self, symbol, start=None, end=None):
        return [{"symbol": symbol, "base": super().get_history(symbol, start, end)}]


def test_a_full_python_provider_works_and_the_base_bodies_answer_none():
    p = CsvLikeProvider()
    assert isinstance(p, BaseDataProvider)
    assert p.get_quote("OGDC") == {"symbol": "OGDC", "last_price": 10.5, "datetime": "2025-10-20T10:00:00+05:00",
                                   "base": None}
    assert p.get_history("OGDC", start="a", end="b") == [{"symbol": "OGDC", "base": None}]
    # The bodies also answer None when called on the class with any provider.
    assert BaseDataProvider.get_quote(p, "X") is None
    assert BaseDataProvider.get_history(p, "X") is None


def test_the_simulated_provider_derives_from_the_interface():
    assert issubclass(PSXDataProvider, BaseDataProvider)
    assert PSXDataProvider.__abstractmethods__ == frozenset()
