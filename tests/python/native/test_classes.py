"""Class builders and the signature binder, with the host as the oracle.

Each class made in C++ (on qorvex._native_testing under an underscore name)
is compared with the same class written in Python.
"""
import copy
import dataclasses
import enum
import inspect
import math
import pickle
from typing import Optional

import pytest

import qorvex._native_testing as native


# --- the same classes, written in Python ---------------------------------------

@dataclasses.dataclass
class _ExamplePoint:
    """A point with C++ methods."""
    x: float = 0.0
    y: float = 0.0
    tags: list = dataclasses.field(default_factory=list)
    label: Optional[str] = None

    def norm(self):
        return math.hypot(self.x, self.y)

    def scaled(self, factor, /, *, label=None):
        return type(self)(self.x * factor, self.y * factor, [], self.label if label is None else label)

    @property
    def quadrant(self):
        if self.x >= 0:
            return 1 if self.y >= 0 else 4
        return 2 if self.y >= 0 else 3

    @classmethod
    def origin(cls):
        return cls()

    @staticmethod
    def add(a, b=1):
        return float(a + b)


@dataclasses.dataclass(frozen=True)
class _ExampleFrozen:
    start: str
    minutes: int = 30

    def __post_init__(self):
        hh, mm = int(self.start[:2]), int(self.start[3:5])
        object.__setattr__(self, "_end_minute", hh * 60 + mm + self.minutes)


class _ExampleColor(enum.Enum):
    RED = 1
    GREEN = 2
    BLUE = 3

    def describe(self):
        return f"{self.name}={self.value}"

    @property
    def is_warm(self):
        return self.value == 1


class _ExampleSide(str, enum.Enum):
    BUY = "BUY"
    SELL = "SELL"

    def opposite(self):
        return type(self)("SELL" if self.value == "BUY" else "BUY")


class _ExampleInit:
    def __init__(self, symbol, qty=0, *, side="BUY"):
        self.symbol = symbol
        self.qty = qty
        self.side = side


def raised(fn, *args, **kwargs):
    """The result of a call, or its exception type and text."""
    try:
        return ("ok", fn(*args, **kwargs))
    except Exception as e:  # noqa: BLE001 - the oracle compares any error
        return (type(e).__name__, str(e))


# --- dataclasses ----------------------------------------------------------------

def field_view(cls):
    return [(f.name, f.type, f.default, f.default_factory, f.init, f.repr, f.compare, f.kw_only)
            for f in dataclasses.fields(cls)]


@pytest.mark.parametrize("name", ["_ExamplePoint", "_ExampleFrozen"])
def test_dataclass_matches_python(name):
    ours, theirs = getattr(native, name), globals()[name]
    assert dataclasses.is_dataclass(ours)
    assert field_view(ours) == field_view(theirs)
    assert str(inspect.signature(ours)) == str(inspect.signature(theirs))
    assert ours.__module__ == "qorvex._native_testing" and ours.__qualname__ == name
    assert ours.__dataclass_params__.frozen == theirs.__dataclass_params__.frozen
    assert ours.__doc__ == theirs.__doc__ or name == "_ExampleFrozen"


def test_dataclass_instances_behave_as_pythons():
    P, Q = native._ExamplePoint, _ExamplePoint
    for args, kwargs in [((), {}), ((3, 4), {}), ((-1.5,), {"y": 2.0, "label": "a"}), ((1, -1, ["t"]), {})]:
        p, q = P(*args, **kwargs), Q(*args, **kwargs)
        assert repr(p) == repr(q)
        assert p.norm() == q.norm() and p.quadrant == q.quadrant
        assert repr(p.scaled(2)) == repr(q.scaled(2))
        assert repr(p.scaled(0.5, label="z")) == repr(q.scaled(0.5, label="z"))
        assert p == P(*args, **kwargs) and p != P(99)
        assert pickle.loads(pickle.dumps(p)) == p
        assert copy.deepcopy(p) == p
    assert P().tags is not P().tags  # a fresh list per instance
    assert repr(P.origin()) == repr(Q.origin()) and P.add(2) == Q.add(2) == 3.0
    assert isinstance(P.__dict__["origin"], classmethod) and isinstance(P.__dict__["add"], staticmethod)
    assert isinstance(P.__dict__["quadrant"], property)
    assert (P(1, 2) == (1, 2)) is False
    assert P.__hash__ is None  # eq without frozen, as for Python's


def test_dataclass_errors_match_python():
    P, Q = native._ExamplePoint, _ExamplePoint
    cases = [
        lambda C: C(1, 2, [], None, 5),
        lambda C: C(z=1),
        lambda C: C(1, x=2),
        lambda C: C().norm(1),
        lambda C: C().scaled(),
        lambda C: C().scaled(factor=2),
        lambda C: C().scaled(2, 3),
        lambda C: C().scaled(2, lbl=1),
        lambda C: C.add(),
        lambda C: C.origin(1),
    ]
    for case in cases:
        ours, theirs = raised(case, P), raised(case, Q)
        # texts name the class by its qualname, equal for both
        assert ours == theirs


def test_frozen_dataclass_and_post_init():
    F, G = native._ExampleFrozen, _ExampleFrozen
    f, g = F("09:30"), G("09:30")
    assert f._end_minute == g._end_minute == 600
    assert F("14:15", 5)._end_minute == 860
    assert hash(f) == hash(F("09:30")) and f == F("09:30")
    with pytest.raises(dataclasses.FrozenInstanceError) as ours:
        f.minutes = 3
    with pytest.raises(dataclasses.FrozenInstanceError) as theirs:
        g.minutes = 3
    assert str(ours.value) == str(theirs.value)
    assert raised(F) == raised(G)


def test_dataclass_derived_by_python_dataclass():
    @dataclasses.dataclass
    class Labelled(native._ExamplePoint):
        colour: str = "red"

        def norm(self):
            return super().norm() * 2

    p = Labelled(3, 4, colour="blue")
    assert [f.name for f in dataclasses.fields(p)] == ["x", "y", "tags", "label", "colour"]
    assert p.norm() == 10.0 and p.quadrant == 1
    assert repr(p.scaled(2)) == "test_dataclass_derived_by_python_dataclass.<locals>.Labelled(" \
                                "x=6, y=8, tags=[], label=None, colour='red')"


# --- enums ----------------------------------------------------------------------

@pytest.mark.parametrize("name", ["_ExampleColor", "_ExampleSide"])
def test_enum_matches_python(name):
    ours, theirs = getattr(native, name), globals()[name]
    assert issubclass(ours, enum.Enum)
    assert [(m.name, m.value) for m in ours] == [(m.name, m.value) for m in theirs]
    assert [b.__name__ for b in ours.__mro__] == [b.__name__ for b in theirs.__mro__]
    for m, t in zip(ours, theirs):
        assert ours(m.value) is m and ours[m.name] is m
        assert repr(m) == repr(t) and str(m) == str(t) and format(m) == format(t) and f"{m:>6}" == f"{t:>6}"
        assert pickle.loads(pickle.dumps(m)) is m
        assert hash(m) == hash(t) or name == "_ExampleColor"
    assert raised(ours, "nope") == raised(theirs, "nope")
    assert raised(lambda: ours.__getitem__("nope")) == raised(lambda: theirs.__getitem__("nope"))
    assert len(ours) == len(theirs) and ours.__module__ == "qorvex._native_testing"


def test_enum_methods():
    C, S = native._ExampleColor, native._ExampleSide
    assert [c.describe() for c in C] == [c.describe() for c in _ExampleColor] == ["RED=1", "GREEN=2", "BLUE=3"]
    assert [c.is_warm for c in C] == [True, False, False]
    assert C.RED != 1 and C.RED == C(1)
    assert S.BUY == "BUY" and isinstance(S.SELL, str) and S("SELL") is S.SELL
    assert S.BUY.opposite() is S.SELL and S.SELL.opposite() is S.BUY
    assert S.BUY.lower() == "buy"  # str methods of the mixin
    assert raised(lambda: C.RED.describe(1)) == raised(lambda: _ExampleColor.RED.describe(1))


# --- a subclass of a Python-visible base ------------------------------------------

def test_base_methods_work_without_base_init():
    Base = native._ExampleBase
    assert Base._flag is True

    @dataclasses.dataclass
    class Rec(Base):
        name: str = "rec"

    class Plain(Base):
        def __init__(self, k):  # never calls the base's __init__
            self.k = k

    for obj in (Rec(), Rec("x"), Plain(3), Base()):
        assert obj.recorded() == []
        obj.record(1)
        obj.record("two")
        assert obj.recorded() == [1, "two"]
        obj.clear()
        assert obj.recorded() == []
    assert Rec("x").describe() == "x" and Plain(1).describe() == "Plain"
    assert raised(Rec().record) == ("TypeError", "_ExampleBase.record() missing 1 required positional argument: 'item'")


def test_class_with_native_init():
    I, J = native._ExampleInit, _ExampleInit
    assert str(inspect.signature(I)) == str(inspect.signature(J)) == "(symbol, qty=0, *, side='BUY')"
    assert vars(I("X", 5, side="SELL")) == vars(J("X", 5, side="SELL"))
    for args, kwargs in [((), {}), ((1, 2, 3), {}), ((1,), {"symbol": 2}), ((1,), {"other": 1}),
                         ((1, 2, 3), {"side": "x"}), ((), {"qty": 1})]:
        assert raised(I, *args, **kwargs) == raised(J, *args, **kwargs)


# --- the signature binder ----------------------------------------------------------

SIGNATURES = [
    "()",
    "(a)",
    "(a, b)",
    "(a, b, c)",
    "(a, b=2)",
    "(a, b=2, c=3)",
    "(a, /, b, *, c)",
    "(a, b, /)",
    "(a, b=2, /, c=3)",
    "(*args)",
    "(a, *args, b=1)",
    "(**kwargs)",
    "(a, /, **kwargs)",
    "(a, *, b, c, d=4)",
    "(*, a, b)",
    "(self, symbol, historical_data)",
    "(a, b, c, d, e=5, *args, f, g=7, **kw)",
]

CALLS = [
    ((), {}),
    ((1,), {}),
    ((1, 2), {}),
    ((1, 2, 3), {}),
    ((1, 2, 3, 4), {}),
    ((1, 2, 3, 4, 5, 6), {}),
    ((), {"a": 1}),
    ((), {"a": 1, "b": 2}),
    ((1,), {"a": 1}),
    ((1, 2), {"b": 3}),
    ((1,), {"c": 3}),
    ((1,), {"zz": 0}),
    ((1, 2), {"zz": 0, "a": 5}),
    ((), {"b": 1, "a": 2, "c": 3}),
    ((1, 2, 3), {"c": 4}),
    ((1, 2, 3), {"f": 4}),
    ((1, 2, 3, 4), {"f": 4, "c": 1}),
    ((1, 2, 3, 4, 5), {"f": 6}),
    ((1, 2, 3), {"b": 1, "d": 3}),
    ((), {"self": 1, "symbol": "A", "historical_data": None}),
    (("s",), {"historical_data": None}),
]


def python_def(params):
    ns = {}
    exec(f"def f{params}:\n    return dict(locals())\n", ns)
    return ns["f"]


@pytest.mark.parametrize("params", SIGNATURES)
def test_binder_matches_cpython(params):
    theirs = python_def(params)
    ours = native._signature_probe("f", params)
    assert str(inspect.signature(ours)) == str(inspect.signature(theirs))
    assert ours.__name__ == "f" and ours.__qualname__ == "f"
    for args, kwargs in CALLS:
        assert raised(ours, *args, **kwargs) == raised(theirs, *args, **kwargs), (params, args, kwargs)


def test_binder_keyword_texts_and_defaults():
    probe = native._signature_probe("Cls.method", "(self, a, b=[1], *, flag=False)")
    default = probe(0, 1)["b"]
    assert probe(0, 1)["b"] is default  # a default is one object, as in Python
    assert probe(0, 1, flag=True)["flag"] is True
    assert raised(probe, 0) == ("TypeError", "Cls.method() missing 1 required positional argument: 'a'")
    assert raised(probe, 0, 1, **{"b": 2, "a": 3}) == ("TypeError", "Cls.method() got multiple values for argument 'a'")


def test_bound_native_method_signature():
    p = native._ExamplePoint(1, 2)
    assert str(inspect.signature(p.scaled)) == str(inspect.signature(_ExamplePoint(1, 2).scaled))
    assert str(inspect.signature(native._ExamplePoint.scaled)) == "(self, factor, /, *, label=None)"
    assert native._ExamplePoint.norm.__module__ == "qorvex._native_testing"
    assert native._ExamplePoint.norm.__qualname__ == "_ExamplePoint.norm"
    assert native._ExamplePoint.__dict__["norm"].__get__(None, native._ExamplePoint) is native._ExamplePoint.norm
