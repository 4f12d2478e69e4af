"""The fast call entry behaves like a Python function of the same signature."""
import inspect
import pickle
import pydoc

import pytest

from qorvex import _native_testing as _native  # the fast call samples


def _fast_sample(a, b=2.0, /, c=3, *, d, e="x", f=None):
    return (a, b, c, d, e, f)


def _outcome(fn, args, kwargs):
    try:
        fn(*args, **kwargs)
    except TypeError as exc:
        return str(exc)
    return "ok"


CALLS = [
    ((), {}),
    ((1,), {}),
    ((1,), {"d": 4}),
    ((1, 2, 3), {"d": 4}),
    ((1, 2, 3, 4), {}),
    ((1, 2, 3, 4), {"d": 5}),
    ((1, 2, 3, 4, 5), {"d": 1, "e": "t"}),
    ((1, 2), {"c": 5, "d": 1}),
    ((1, 2, 3), {"c": 5, "d": 1}),
    ((1,), {"z": 1}),
    ((1,), {"b": 2, "d": 1}),
    ((), {"a": 1, "b": 2, "d": 1}),
    ((), {"a": 1}),
    ((1,), {"d": 1, "e": "y", "f": 2.5}),
    ((1,), {"e": "y"}),
]


@pytest.mark.parametrize("args,kwargs", CALLS)
def test_argument_errors_equal_a_python_function(args, kwargs):
    assert _outcome(_native._fast_sample, args, kwargs) == _outcome(_fast_sample, args, kwargs)


def test_bound_values_and_defaults():
    assert _native._fast_sample(1, d=4) == (1.0, 2.0, 3, 4, "x", None)
    assert _native._fast_sample(1.5, 2, c=7, d="k", e="é", f=3) == (1.5, 2.0, 7, "k", "é", 3.0)
    assert _native._fast_mul(1.5, 2.0) == 3.0
    assert _native._fast_mul(y=3, x=2) == 6.0
    assert _outcome(_native._fast_mul, (1.0,), {}) == "_fast_mul() missing 1 required positional argument: 'y'"
    assert _outcome(_native._fast_mul, (), {}) == "_fast_mul() missing 2 required positional arguments: 'x' and 'y'"
    assert _outcome(_native._fast_mul, (1, 2), {"x": 1}) == "_fast_mul() got multiple values for argument 'x'"
    assert _outcome(_native._fast_mul, (1, 2, 3), {}) == "_fast_mul() takes 2 positional arguments but 3 were given"


def test_conversion_errors():
    with pytest.raises(TypeError, match="must be real number, not str"):
        _native._fast_mul("a", 2.0)
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        _native._fast_sample(1, 2, 3.5, d=1)
    with pytest.raises(TypeError, match=r"^_fast_fails\(\) argument 'kind' must be str, not int$"):
        _native._fast_fails(3)


def test_cpp_and_python_errors_pass_as_the_host_types():
    with pytest.raises(ValueError, match="^bad value$"):
        _native._fast_fails("value")
    with pytest.raises(KeyError):
        _native._fast_fails("python")
    assert _native._fast_fails("other") == 1.0


def test_signature_and_identity():
    fn = _native._fast_sample
    assert inspect.signature(fn) == inspect.signature(_fast_sample)
    assert str(inspect.signature(fn)) == "(a, b=2.0, /, c=3, *, d, e='x', f=None)"
    assert fn.__text_signature__ == "(a, b=2.0, /, c=3, *, d, e='x', f=None)"
    assert fn.__name__ == fn.__qualname__ == "_fast_sample"
    assert fn.__module__ == "qorvex._native_testing"
    assert fn.__doc__ == "A sample with every kind of parameter."
    assert repr(fn) == "<built-in function _fast_sample>"
    assert pickle.loads(pickle.dumps(fn)) is fn
    assert callable(fn)


def test_a_function_is_a_routine_that_binds_nothing_as_a_builtin():
    fn = _native._fast_sample
    assert inspect.isroutine(fn) and inspect.isbuiltin(fn)
    assert "_fast_sample(a, b=2.0, /, c=3, *, d, e='x', f=None)" in pydoc.render_doc(fn, renderer=pydoc.plaintext)

    pair = _native._fast_pair

    class Holder:
        plain = pair
        as_class = classmethod(pair)
        as_static = staticmethod(pair)

    # A class attribute is the function itself; classmethod binds the class
    # (no descriptor of its own to chain through), staticmethod nothing.
    assert Holder.plain is pair and Holder().plain is pair
    assert Holder.as_class(2) == Holder().as_class(2) == (Holder, 2)
    assert Holder().as_static(1, 2) == (1, 2)


def test_no_reference_is_leaked_or_lost():
    import sys

    marker = object()
    before = sys.getrefcount(marker)
    for _ in range(10000):
        _native._fast_sample(1.0, d=marker)
        _outcome(_native._fast_sample, (1.0, 2.0, 3, 4), {"d": marker})
        _outcome(_native._fast_mul, ("a", 1.0), {})
    assert sys.getrefcount(marker) == before
    # Defaults are shared by every call and must survive them all.
    for _ in range(10000):
        assert _native._fast_sample(1.0, d=0)[4] == "x"


# ---- methods -----------------------------------------------------------------------


class _FastCounter:
    """The Python twin of the pybind11 sample: the same qualname and parameters."""

    def add(self, x, /, times=1, *, scale=1.0):
        return None

    def merged(self, other=None):
        return None


class _FastBuilt:
    def get(self, symbol, *, use_cache=True):
        return None


METHOD_CALLS = [
    ("add", (), {}),
    ("add", (1,), {"x": 1}),
    ("add", (), {"x": 1}),
    ("add", (1, 2, 3), {}),
    ("add", (1, 2), {"times": 3}),
    ("add", (1,), {"scale": 2, "size": 1}),
    ("add", (1, 2, 3), {"scale": 1}),
    ("merged", (None, None), {}),
    ("merged", (), {"other": None, "self": 1}),
    ("get", (), {}),
    ("get", ("A", True), {}),
    ("get", ("A",), {"symbol": "B"}),
    ("get", (), {"use_cache": False}),
    ("get", ("A",), {"cache": False}),
]


@pytest.mark.parametrize("name,args,kwargs", METHOD_CALLS)
def test_method_argument_errors_equal_a_python_method(name, args, kwargs):
    native = _native._FastBuilt("p") if name == "get" else _native._FastCounter()
    twin = _FastBuilt() if name == "get" else _FastCounter()
    assert _outcome(getattr(native, name), args, kwargs) == _outcome(getattr(twin, name), args, kwargs)
    # Called through the class, with the receiver given first, as well.
    assert _outcome(getattr(type(native), name), (native,) + args, kwargs) == _outcome(
        getattr(type(twin), name), (twin,) + args, kwargs)


def test_methods_bind_their_receiver():
    c = _native._FastCounter()
    assert c.add(2) == 2.0
    assert c.add(1, 3, scale=2) == 8.0
    add = c.add  # a bound method, called many times
    assert [add(1.0) for _ in range(3)] == [9.0, 10.0, 11.0]
    assert _native._FastCounter.add(c, 1, times=2) == 13.0 == c.total
    other = _native._FastCounter()
    other.add(7)
    assert c.merged(other) == 20.0 and c.merged() == c.merged(None) == 13.0
    b = _native._FastBuilt("p:")
    assert b.get("X") == ("p:", "X", True)
    assert b.get(symbol="Y", use_cache=0) == ("p:", "Y", False)
    assert b.get("Z", use_cache=[1]) == ("p:", "Z", True)


class _Undecided:
    def __bool__(self):
        raise ZeroDivisionError("no truth value")


def test_a_flag_whose_truth_raises_raises_that_error():
    b = _native._FastBuilt("p:")
    with pytest.raises(ZeroDivisionError, match="^no truth value$"):
        b.get("X", use_cache=_Undecided())
    assert b.get("X", use_cache=False) == ("p:", "X", False)  # nothing left pending


def test_a_pybind11_receiver_or_argument_of_another_type_is_refused():
    with pytest.raises(TypeError, match=r"^descriptor 'add' for 'qorvex\._native_testing\._FastCounter' objects "
                                        r"doesn't apply to a 'int' object$"):
        _native._FastCounter.add(3, 1)
    with pytest.raises(TypeError, match=r"^_FastCounter\.merged\(\) argument 'other' must be "
                                        r"qorvex\._native_testing\._FastCounter, not str$"):
        _native._FastCounter().merged("x")


def test_method_signature_and_identity():
    for cls, twin, name in [(_native._FastCounter, _FastCounter, "add"), (_native._FastBuilt, _FastBuilt, "get")]:
        fn = getattr(cls, name)
        instance = cls() if cls is _native._FastCounter else cls("p")
        assert inspect.signature(fn) == inspect.signature(getattr(twin, name))  # self shown
        assert inspect.signature(getattr(instance, name)) == inspect.signature(getattr(twin(), name))  # self dropped
        assert fn.__name__ == name
        assert fn.__qualname__ == f"{cls.__name__}.{name}"
        assert fn.__module__ == "qorvex._native_testing"
        assert getattr(instance, name).__func__ is fn
        assert getattr(instance, name).__self__ is instance
        assert repr(getattr(instance, name)).startswith(f"<bound method {cls.__name__}.{name} of ")
        assert pickle.loads(pickle.dumps(fn)) is fn
    assert str(inspect.signature(_native._FastCounter.add)) == "(self, x, /, times=1, *, scale=1.0)"
    assert _native._FastBuilt.get.__doc__ == "The prefix, the symbol and the flag."


def test_a_python_subclass_or_instance_attribute_overrides_a_method():
    class Counter(_native._FastCounter):
        def add(self, x, /, times=1, *, scale=1.0):
            return ("python", super().add(x, times, scale=scale))

    class Built(_native._FastBuilt):
        def get(self, symbol, *, use_cache=True):
            return "python"

    c = Counter()
    assert c.add(2) == ("python", 2.0)
    assert c.merged() == 2.0  # the inherited fast method takes the subclass instance
    b = Built()
    assert b.get("X") == "python"
    assert _native._FastBuilt.get(b, "X") == ("", "X", True)
    plain = _native._FastBuilt()
    plain.get = lambda symbol: "instance"
    assert plain.get("X") == "instance"


def test_methods_leak_no_reference():
    import sys

    marker = object()
    b = _native._FastBuilt("p")
    before = (sys.getrefcount(marker), sys.getrefcount(b))
    for _ in range(10000):
        b.get(marker)
        _outcome(b.get, (marker, 1), {})
        _outcome(_native._FastCounter.add, (marker, 1), {})
    assert (sys.getrefcount(marker), sys.getrefcount(b)) == before
