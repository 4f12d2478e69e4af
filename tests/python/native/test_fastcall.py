"""The fast call entry behaves like a Python function of the same signature."""
import inspect
import pickle

import pytest

from qorvex import _native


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
    assert fn.__module__ == "qorvex._native"
    assert fn.__doc__ == "A sample with every kind of parameter."
    assert repr(fn) == "<built-in function _fast_sample>"
    assert pickle.loads(pickle.dumps(fn)) is fn
    assert callable(fn)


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
