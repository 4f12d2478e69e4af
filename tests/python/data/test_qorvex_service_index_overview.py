import pandas as pd
import pytest

from qorvex.data import qorvex_service as qs
from qorvex.utils.exceptions import DataProviderError
from support.delayed_data import T0, bind, cache, missing_text, new_service, unbind_library  # noqa: F401

KSE100 = {"symbol": "KSE100", "NAME": "KSE 100 Index"}
KSE30 = {"symbol": "KSE30", "NAME": "KSE 30 Index"}
KMI30 = {"symbol": "KMI30", "NAME": "KMI 30 Index"}
ALLSHR = {"symbol": "ALLSHR", "Name": "All Share Index"}
OGTI = {"symbol": "OGTI", "name": "Oil & Gas Tradable"}
NAMELESS = {"NAME": "Something else"}
BOARD = [KSE100, KSE30, KMI30, ALLSHR, OGTI]


class Indices(qs.QorvexService):
    """A service whose get_indices answers a given list: the overview asks the instance."""

    def __init__(self, answer):
        self.answer = answer

    def get_indices(self):
        return self.answer


def test_the_alias_table():
    assert qs.INDEX_ALIASES == {
        "KSE100": ["KSE100", "KSE 100", "KSE-100", "KSE100INDEX"],
        "KSE30": ["KSE30", "KSE 30", "KSE-30", "KMI30"],
        "ALLSHR": ["ALLSHR", "ALL SHARE", "KMIALLSHR", "KMI ALLSHR", "KMI ALLSHARE"],
        "OGTI": ["OGTI", "OGT", "OGTI INDEX"],
    }
    assert list(qs.INDEX_ALIASES) == ["KSE100", "KSE30", "ALLSHR", "OGTI"]


@pytest.mark.parametrize("indices, asked, answer", [
    (BOARD, "kse-100", KSE100),                            # KSE-100, then KSE100 equals the symbol
    (BOARD, " kmi30 \t", KSE30),                           # an alias of KSE30: that record comes first
    ([KMI30, KSE30], "KMI30", KMI30),                      # record order decides
    (BOARD, "all share", ALLSHR),
    (BOARD, "kmi allshare", ALLSHR),
    (BOARD, "OGT", OGTI),
    (BOARD, "100", KSE100),                                # no alias: the name holds it
    ([{"symbol": "KSE100X", "NAME": ""}], "kse100x index", {"symbol": "KSE100X", "NAME": ""}),  # symbol in candidate
    (BOARD, "XYZ", {}),
    ([NAMELESS, KSE100], "kse100", NAMELESS),              # an empty symbol is part of every candidate
    (BOARD, "", KSE100),                                   # empty text is part of every name
    (BOARD, "   ", KSE100),
    ([], "KSE100", {}),
    (None, "KSE100", {}),
    ({"KSE100": KSE100}, "KSE100", {}),
    ([{"symbol": "X", "NAME": "alpha", "name": "beta"}], "beta", {}),  # NAME before name
    ([{"symbol": "X", "Name": "alpha", "name": "beta"}], "beta", {}),  # Name before name
    ([{"symbol": "X", "name": "beta"}], "beta", {"symbol": "X", "name": "beta"}),
    ([{"symbol": None, "NAME": "n"}], "none", {"symbol": None, "NAME": "n"}),  # values as their text
])
def test_overview(indices, asked, answer):
    got = Indices(indices).get_index_overview(asked)
    assert got == answer
    if answer:
        assert any(got is record for record in indices)  # the record itself


def test_the_alias_table_is_read_at_each_call(monkeypatch):
    monkeypatch.setattr(qs, "INDEX_ALIASES", {"X": ["Foo", "BAR"]})
    assert Indices([{"symbol": "BAR"}]).get_index_overview("foo") == {"symbol": "BAR"}


def test_through_the_library_and_its_errors(cache, clock, bind, monkeypatch):
    clock(T0)
    bind("get_indices", pd.DataFrame({"NAME": ["KSE 30 Index", "KSE 100 Index"]}, index=["KSE30", "KSE100"]))
    service = new_service(cache=cache)
    assert service.get_index_overview("KSE-100") == {"symbol": "KSE100", "NAME": "KSE 100 Index"}
    clock(T0 + qs.MARKET_WATCH_TTL_SECONDS)
    unbind_library(monkeypatch)
    with pytest.raises(DataProviderError) as info:
        service.get_index_overview("KSE-100")
    assert str(info.value) == "Library call failed: " + missing_text("indices")
