"""The staged package explains itself: every public callable of every public
module is a routine to `inspect` with its real signature and a docstring that
names each of its parameters."""

import importlib
import inspect
import pathlib
import pkgutil
import re
import sys

import pytest

import qorvex

STAGED = pathlib.Path(qorvex.__file__).resolve().parent.parent
ROOTS = sorted(p.name for p in STAGED.iterdir() if p.name.startswith("qorvex") and (p / "__init__.py").exists())
# The product modules the toolkit runs inside are staged from stand-ins of
# our own (stand_ins/): they answer for the product's interface, not for the
# toolkit's, and are left out.
STAND_INS = pathlib.Path(__file__).resolve().parents[2] / "stand_ins"

# What a binding layer shows instead of a parameter list: pybind11's
# positional names and its catch-all argument types.
PLACEHOLDER_NAMES = {"handle", "object"}
PLACEHOLDER_NAME = re.compile(r"arg\d+$")


def stand_in(module):
    path = getattr(module, "__file__", None)
    if not path:
        return False
    try:
        relative = pathlib.Path(path).resolve().relative_to(STAGED)
    except ValueError:
        return False
    return (STAND_INS / relative).exists()


def public_modules():
    names = []
    for root in ROOTS:
        package = importlib.import_module(root)
        names.append(root)
        for info in pkgutil.walk_packages(package.__path__, root + "."):
            leaf = info.name.rsplit(".", 1)[1]
            if any(part.startswith("_") for part in info.name.split(".")):
                continue
            if leaf.startswith("lib") and not info.ispkg:  # the shared library the modules link
                continue
            names.append(info.name)
    return names


def public_names(module):
    declared = getattr(module, "__all__", None)
    names = declared if declared is not None else list(vars(module))
    return [n for n in names if not n.startswith("_")]


def ours(obj):
    """Defined in the toolkit's own modules (not imported from elsewhere, not a stand-in's)."""
    module = getattr(obj, "__module__", None)
    if not isinstance(module, str) or module.split(".")[0] not in ROOTS:
        return False
    owner = sys.modules.get(module)
    return owner is None or not stand_in(owner)


def class_members(cls):
    for name, raw in vars(cls).items():
        if name.startswith("_") or isinstance(raw, property):
            continue
        value = getattr(cls, name)  # unwraps staticmethod, classmethod and pybind11's instancemethod
        if inspect.isclass(value) or not callable(value):
            continue
        yield name, value


def surface():
    """(label, object, is_class) for each public callable, each once."""
    seen = set()
    items = []
    for module_name in public_modules():
        module = importlib.import_module(module_name)
        if stand_in(module):
            continue
        for name in public_names(module):
            obj = getattr(module, name)
            if not callable(obj) or not ours(obj) or id(obj) in seen:
                continue
            seen.add(id(obj))
            label = f"{obj.__module__}.{obj.__qualname__ if inspect.isclass(obj) else name}"
            items.append((label, obj, inspect.isclass(obj)))
            if inspect.isclass(obj):
                for member_name, member in class_members(obj):
                    if id(member) in seen:
                        continue
                    seen.add(id(member))
                    items.append((f"{label}.{member_name}", member, False))
    return items


def problems(obj, is_class):
    found = []
    doc = (inspect.getdoc(obj) or "").strip()
    if is_class:
        return [] if doc and obj.__doc__ else ["no docstring"]
    if not inspect.isroutine(obj):
        found.append(f"not a routine ({type(obj).__name__})")
    try:
        sig = inspect.signature(obj)
    except (TypeError, ValueError):
        return found + ["no signature"] + ([] if doc else ["no docstring"])
    params = [p for p in sig.parameters.values() if p.name not in ("self", "cls")]
    kinds = [p.kind for p in params]
    if kinds == [inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD]:
        found.append(f"placeholder signature {sig}")
    found += [f"placeholder parameter {p.name!r}" for p in params
              if p.name in PLACEHOLDER_NAMES or PLACEHOLDER_NAME.match(p.name)]
    if not doc:
        found.append("no docstring")
    else:
        unnamed = [p.name for p in params if not re.search(rf"\b{re.escape(p.name)}\b", doc)]
        if unnamed:
            found.append(f"docstring does not name {', '.join(unnamed)}")
    return found


def test_the_walk_reaches_the_package():
    labels = {label for label, _, _ in surface()}
    # Fast functions and a calendar method; no stand-in.
    for expected in ("qorvex.trader_core.portfolio.fees.calc_cgt",
                     "qorvex.utils.exchange_hours.PSXExchangeHours.is_market_open",
                     "qorvex.data.quote_spread.mark_to_market_price"):
        assert expected in labels
    assert not any(label.startswith("qorvex.config.") for label in labels)


def test_every_public_callable_explains_itself():
    report = []
    for label, obj, is_class in surface():
        found = problems(obj, is_class)
        if found:
            report.append(f"{label}: {'; '.join(found)}")
    assert not report, f"{len(report)} public callables do not explain themselves:\n" + "\n".join(report)


@pytest.mark.parametrize("text, expected", [
    ("def f(*args, **kwargs): 'Passes args and kwargs on.'", ["placeholder signature (*args, **kwargs)"]),
    ("def f(handle): 'Does f to handle.'", ["placeholder parameter 'handle'"]),
    ("def f(arg0): 'Does f to arg0.'", ["placeholder parameter 'arg0'"]),
    ("def f(x): pass", ["no docstring"]),
    ("def f(x, y): 'Does f to x.'", ["docstring does not name y"]),
    ("def f(name, **kwargs): 'Makes name; kwargs go to the constructor.'", []),
])
def test_the_checks_catch_what_they_name(text, expected):
    scope = {}
    exec(text, scope)
    assert problems(scope["f"], False) == expected


def test_a_builtin_without_a_signature_is_reported():
    # max has no __text_signature__, as a pybind11 function has none.
    assert problems(max, False) == ["no signature"]


def test_a_callable_instance_is_not_a_routine():
    class Callable:
        def __call__(self, x):
            pass

    instance = Callable()
    instance.__doc__ = "Calls with x."
    assert problems(instance, False) == ["not a routine (Callable)"]
