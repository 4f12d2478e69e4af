"""qorvex.strategy_finder: the registry, the five ways to name a strategy, the
two constructor forms, file and module loads, registration, and the fallbacks
of the module's own load (in child processes)."""

import importlib
import inspect
import os
import shutil
import sys
import textwrap
from pathlib import Path

import pytest

from qorvex import strategy_finder as finder
from qorvex.strategy import Strategy
from qorvex.trader_core import strategies
from qorvex.trader_core.strategies import band_reversal, intraday, momentum
from qorvex.trader_core.strategies.base import BaseStrategy
from support.child import run_child

REGISTRY = [
    ("sma_momentum", momentum.SMAMomentumStrategy),
    ("dual_sma_momentum", momentum.DualSMAMomentumStrategy),
    ("rsi_momentum", momentum.RSIMomentumStrategy),
    ("macd_crossover", momentum.MACDCrossoverStrategy),
    ("bollinger_band_reversal", band_reversal.BollingerBandReversalStrategy),
    ("vwap_reversion", band_reversal.VWAPReversionStrategy),
    ("stochastic", momentum.StochasticStrategy),
    ("williams_r", momentum.WilliamsRStrategy),
    ("cci", momentum.CCIStrategy),
    ("atr_breakout", momentum.ATRBreakoutStrategy),
    ("obv_momentum", momentum.OBVMomentumStrategy),
    ("opening_range_breakout", intraday.OpeningRangeBreakoutStrategy),
    ("gap_strategy", intraday.GapStrategy),
    ("vwap_reversion_trend", intraday.VWAPIntradayStrategy),
    ("time_of_day_momentum", intraday.TimeOfDayMomentumStrategy),
]
KEYS = [key for key, _ in REGISTRY]


class UserRecorder(Strategy):
    """A user strategy that keeps the keywords it was built with."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.received = kwargs


class PlainRecorder(BaseStrategy):
    def __init__(self, **kwargs):
        self.received = kwargs


class Neither:
    def __init__(self, **kwargs):
        self.received = kwargs


@pytest.fixture(autouse=True)
def registry_and_module_table():
    """Each test starts from the built-in registry and leaves the module table as it found it."""
    saved = dict(finder.BUILTIN_STRATEGIES)
    had = sys.modules.get("strategy_module")
    yield
    finder.BUILTIN_STRATEGIES.clear()
    finder.BUILTIN_STRATEGIES.update(saved)
    if had is None:
        sys.modules.pop("strategy_module", None)
    else:
        sys.modules["strategy_module"] = had


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """An empty working directory."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


def write(path, source):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(source))
    return path


USER_FILE = """
    from qorvex.strategy import Strategy

    class FileStrategy(Strategy):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            self.received = kwargs
"""


# --- the module and its registry ------------------------------------------------------


def test_public_names_and_the_bound_bases():
    assert finder.__all__ == ["load_strategy", "load_strategy_from_file", "load_strategy_from_module",
                              "register_strategy", "list_strategies", "BUILTIN_STRATEGIES"]
    assert finder.InternalBaseStrategy is BaseStrategy and finder.Strategy is Strategy
    assert [n for n in ("InternalBaseStrategy", "Strategy") if n in finder.__all__] == []
    params = {name: list(inspect.signature(getattr(finder, name)).parameters) for name in finder.__all__[:5]}
    assert params == {
        "load_strategy": ["strategy_spec", "symbols", "kwargs"],
        "load_strategy_from_file": ["file_path", "symbols", "class_name", "kwargs"],
        "load_strategy_from_module": ["module_path", "symbols", "kwargs"],
        "register_strategy": ["name", "strategy_class"],
        "list_strategies": [],
    }
    assert finder.load_strategy.__module__ == "qorvex.strategy_finder"


def test_the_registry_holds_the_fifteen_classes_in_order():
    reg = finder.BUILTIN_STRATEGIES
    assert type(reg) is dict and list(reg.items()) == REGISTRY
    # The classes are those the strategies package re-exports.
    assert all(cls is getattr(strategies, cls.__name__) for _, cls in REGISTRY)
    assert reg["vwap_reversion"] is not reg["vwap_reversion_trend"]
    listing = finder.list_strategies()
    assert listing == KEYS and listing is not finder.list_strategies()
    listing.append("changed")
    assert finder.list_strategies() == KEYS


# --- load_strategy: objects, classes, keys --------------------------------------------


@pytest.mark.parametrize("spec", [UserRecorder(), PlainRecorder(), momentum.CCIStrategy()])
def test_a_strategy_object_is_returned_as_it_is(spec):
    assert finder.load_strategy(spec) is spec
    assert finder.load_strategy(spec, ["OGDC"], period=3, class_name="X") is spec


@pytest.mark.parametrize(
    "symbols, expected",
    [(None, []), ([], []), (["OGDC", "HBL"], ["OGDC", "HBL"])],
)
def test_a_user_class_is_built_in_the_user_form(symbols, expected):
    s = finder.load_strategy(UserRecorder, symbols, lookback=5)
    assert type(s) is UserRecorder
    assert s.received == {"symbols": expected, "lookback": 5}
    if symbols:
        assert s.received["symbols"] is symbols  # the caller's list itself


def test_an_internal_class_gets_the_keywords_alone():
    s = finder.load_strategy(PlainRecorder, ["OGDC"], period=3)
    assert type(s) is PlainRecorder and s.received == {"period": 3}
    built = finder.load_strategy(momentum.MACDCrossoverStrategy, ["OGDC"], fast_period=5)
    assert built == momentum.MACDCrossoverStrategy(fast_period=5)


def test_a_class_of_neither_base_is_refused():
    with pytest.raises(ValueError) as e:
        finder.load_strategy(Neither)
    assert str(e.value) == "Strategy class must inherit from Strategy or BaseStrategy"


@pytest.mark.parametrize("spec, cls", [
    ("sma_momentum", momentum.SMAMomentumStrategy),
    ("SMA_Momentum", momentum.SMAMomentumStrategy),
    ("CCI", momentum.CCIStrategy),
    ("Vwap_Reversion", band_reversal.VWAPReversionStrategy),
    ("vwap_reversion_trend", intraday.VWAPIntradayStrategy),
])
def test_a_key_in_any_letter_case(spec, cls):
    assert type(finder.load_strategy(spec)) is cls


def test_a_key_builds_a_new_object_without_symbols_each_time():
    first = finder.load_strategy("sma_momentum", ["OGDC"], ma_period=10)
    assert first == momentum.SMAMomentumStrategy(ma_period=10)
    assert (first.ma_period, first.symbol) == (10, None)
    assert finder.load_strategy("sma_momentum") is not finder.load_strategy("sma_momentum")
    finder.register_strategy("recorded", UserRecorder)
    s = finder.load_strategy("recorded", ["OGDC"], lookback=5)
    assert type(s) is UserRecorder and s.received == {"lookback": 5} and s.symbols == []


def test_a_key_wins_over_a_file_of_that_name(workdir):
    write(workdir / "mine.py", USER_FILE)
    finder.register_strategy("Mine.py", PlainRecorder)
    assert type(finder.load_strategy("mine.py")) is PlainRecorder
    assert type(finder.load_strategy("MINE.PY")) is PlainRecorder
    del finder.BUILTIN_STRATEGIES["mine.py"]
    assert type(finder.load_strategy("mine.py")).__name__ == "FileStrategy"


@pytest.mark.parametrize("spec", [" sma_momentum", "sma_momentum ", "no_such_strategy", ""])
def test_an_unknown_text_without_a_dot(spec, workdir):
    with pytest.raises(ValueError) as e:
        finder.load_strategy(spec)
    assert str(e.value) == f"Strategy '{spec}' not found. Available built-in strategies: {KEYS!r}"


def test_the_not_found_message_writes_the_keys_as_they_are():
    finder.register_strategy("it's", PlainRecorder)
    with pytest.raises(ValueError) as e:
        finder.load_strategy("nothing")
    listed = ", ".join(f"'{k}'" for k in KEYS + ["it's"])
    assert str(e.value) == f"Strategy 'nothing' not found. Available built-in strategies: [{listed}]"


@pytest.mark.parametrize("spec, type_text", [
    (Path("sma_momentum"), "<class 'pathlib.PosixPath'>"),
    (3, "<class 'int'>"),
    (None, "<class 'NoneType'>"),
    (b"sma_momentum", "<class 'bytes'>"),
])
def test_anything_else_is_an_invalid_specification(spec, type_text):
    with pytest.raises(ValueError) as e:
        finder.load_strategy(spec)
    assert str(e.value) == "Invalid strategy specification: " + type_text


# --- load_strategy: texts that are paths ----------------------------------------------


def host_import_error(name):
    with pytest.raises(ImportError) as e:
        importlib.import_module(name)
    return type(e.value), str(e.value)


@pytest.mark.parametrize("spec, module, make", [
    ("missing_strategy_abc.py", "missing_strategy_abc", None),  # a .py path that does not exist
    ("notes_abc.txt", "notes_abc", "notes_abc.txt"),             # an existing file of another suffix
    ("upper_abc.PY", "upper_abc", "upper_abc.PY"),               # the suffix is case-sensitive
])
def test_a_text_that_is_no_existing_py_file_goes_to_the_module_loader(spec, module, make, workdir):
    if make:
        (workdir / make).write_text(USER_FILE)
    with pytest.raises(ImportError) as e:
        finder.load_strategy(spec)
    assert (type(e.value), str(e.value)) == host_import_error(module)


def test_keywords_travel_unchanged_to_the_loaders(workdir, monkeypatch):
    write(workdir / "given.py", USER_FILE)
    calls = []
    monkeypatch.setattr(finder, "load_strategy_from_file", lambda *a, **k: calls.append(("file", a, k)) or "F")
    monkeypatch.setattr(finder, "load_strategy_from_module", lambda *a, **k: calls.append(("module", a, k)) or "M")
    assert finder.load_strategy("given.py", class_name="C", x=1) == "F"
    assert finder.load_strategy("pkg.mod.Cls", ["A"], class_name="C") == "M"
    assert calls == [
        ("file", ("given.py",), {"symbols": None, "class_name": "C", "x": 1}),
        ("module", ("pkg.mod.Cls",), {"symbols": ["A"], "class_name": "C"}),
    ]


# --- files ----------------------------------------------------------------------------


def test_a_user_file_by_relative_path(workdir):
    write(workdir / "strats" / "mine.py", USER_FILE)
    s = finder.load_strategy("strats/mine.py", ["OGDC"], lookback=3)
    module = sys.modules["strategy_module"]
    assert type(s) is module.FileStrategy and type(s).__module__ == "strategy_module"
    assert module.__file__ == str(workdir / "strats" / "mine.py")
    assert s.received == {"symbols": ["OGDC"], "lookback": 3}
    again = finder.load_strategy_from_file(workdir / "strats" / "mine.py")
    assert again.received == {"symbols": []}
    # Executed anew: a new module, a new class.
    assert sys.modules["strategy_module"] is not module and type(again) is not type(s)


def test_the_path_is_resolved_before_use(workdir):
    real = write(workdir / "real" / "impl.py", USER_FILE)
    (workdir / "link.py").symlink_to(real)
    finder.load_strategy("link.py")
    assert sys.modules["strategy_module"].__file__ == str(real)
    with pytest.raises(FileNotFoundError) as e:
        finder.load_strategy_from_file("sub/../gone.py")
    assert str(e.value) == f"Strategy file not found: {workdir / 'gone.py'}"
    (workdir / "dangling.py").symlink_to(workdir / "nowhere.py")
    with pytest.raises(FileNotFoundError) as e:
        finder.load_strategy_from_file("dangling.py")
    assert str(e.value) == f"Strategy file not found: {workdir / 'nowhere.py'}"


def test_a_file_that_cannot_be_prepared(workdir):
    write(workdir / "notes.txt", USER_FILE)
    with pytest.raises(ValueError) as e:
        finder.load_strategy_from_file("notes.txt")
    assert str(e.value) == f"Could not load strategy from {workdir / 'notes.txt'}"


@pytest.mark.parametrize("source, class_name, outcome", [
    # an intermediate base and its subclass are two candidates
    ("""
     from qorvex.strategy import Strategy
     class Base(Strategy): pass
     class Concrete(Base): pass
     """, None, "multiple"),
    ("""
     from qorvex.strategy import Strategy
     class Base(Strategy): pass
     class Concrete(Base): pass
     """, "Concrete", "Concrete"),
    # an imported built-in counts like a class of the file
    ("""
     from qorvex.strategy import Strategy
     from qorvex.trader_core.strategies import CCIStrategy
     class Mine(Strategy): pass
     """, None, "multiple"),
    # the same class under two names
    ("""
     from qorvex.strategy import Strategy
     class Mine(Strategy): pass
     Alias = Mine
     """, None, "multiple"),
    # an imported class alone is the one
    ("""
     from qorvex.trader_core.strategies import CCIStrategy
     from qorvex.trader_core.strategies.base import BaseStrategy
     """, None, "CCIStrategy"),
    # the bases themselves and other classes are no candidates
    ("""
     from qorvex.strategy import Strategy
     from qorvex.trader_core.strategies.base import BaseStrategy
     class Helper: pass
     """, None, "none"),
    ("""
     from qorvex.strategy import Strategy
     class Mine(Strategy): pass
     """, "", "Mine"),
])
def test_choosing_the_class_of_a_file(source, class_name, outcome, workdir):
    path = write(workdir / "choice.py", source)
    if outcome in ("multiple", "none"):
        with pytest.raises(ValueError) as e:
            finder.load_strategy_from_file(path, class_name=class_name)
        assert str(e.value) == {
            "multiple": f"Multiple strategy classes found in {path}. Specify class_name parameter.",
            "none": f"No strategy class found in {path}. "
                    "Define a class that inherits from Strategy or BaseStrategy.",
        }[outcome]
    else:
        s = finder.load_strategy(str(path), class_name=class_name)
        assert type(s).__name__ == outcome


def test_an_imported_built_in_is_built_in_the_plain_form(workdir):
    path = write(workdir / "only.py", "from qorvex.trader_core.strategies import CCIStrategy\n")
    s = finder.load_strategy(str(path), ["OGDC"], period=5)
    assert s == momentum.CCIStrategy(period=5)


def test_a_named_class(workdir):
    path = write(workdir / "named.py", """
        from qorvex.strategy import Strategy
        from qorvex.trader_core.strategies.base import BaseStrategy
        class A(Strategy):
            def __init__(self, **kw):
                self.received = kw
        class B(BaseStrategy):
            def __init__(self, **kw):
                self.received = kw
        class Other:
            def __init__(self, **kw):
                self.received = kw
        VALUE = 3
    """)
    assert finder.load_strategy_from_file(path, ["X"], "A", k=1).received == {"symbols": ["X"], "k": 1}
    assert finder.load_strategy_from_file(path, ["X"], "B", k=1).received == {"k": 1}
    # A class of neither base is built all the same, in the plain form.
    assert finder.load_strategy_from_file(path, ["X"], "Other", k=1).received == {"k": 1}
    with pytest.raises(ValueError) as e:
        finder.load_strategy_from_file(path, class_name="Missing")
    assert str(e.value) == f"Class 'Missing' not found in {path}"
    with pytest.raises(TypeError) as e:
        finder.load_strategy_from_file(path, class_name="VALUE")
    assert str(e.value) == "issubclass() arg 1 must be a class"


def test_the_module_entry_is_replaced_and_left_after_a_failed_load(workdir):
    sys.modules["strategy_module"] = earlier = type(sys)("strategy_module")
    path = write(workdir / "broken.py", """
        started = True
        raise RuntimeError("broken on purpose")
    """)
    with pytest.raises(RuntimeError, match="^broken on purpose$"):
        finder.load_strategy(str(path))
    left = sys.modules["strategy_module"]
    assert left is not earlier and left.started is True and left.__file__ == str(path)


@pytest.mark.parametrize("source, error", [
    ("def broken(:\n", SyntaxError),
    ("import no_such_module_for_finder_tests\n", ModuleNotFoundError),
    ("raise KeyError('k')\n", KeyError),
])
def test_errors_of_the_file_reach_the_caller_unchanged(source, error, workdir):
    path = write(workdir / "bad.py", source)
    with pytest.raises(error):
        finder.load_strategy_from_file(path)


# --- dotted module paths --------------------------------------------------------------


@pytest.fixture
def user_package(tmp_path, monkeypatch):
    write(tmp_path / "finder_pkg" / "__init__.py", "")
    write(tmp_path / "finder_pkg" / "mine.py", """
        from qorvex.strategy import Strategy
        from qorvex.trader_core.strategies.base import BaseStrategy
        class UserOne(Strategy):
            def __init__(self, **kw):
                self.received = kw
        class PlainOne(BaseStrategy):
            def __init__(self, **kw):
                self.received = kw
        class Unchecked:
            def __init__(self, **kw):
                self.received = kw
    """)
    monkeypatch.syspath_prepend(str(tmp_path))
    yield "finder_pkg.mine"
    for name in ("finder_pkg.mine", "finder_pkg"):
        sys.modules.pop(name, None)


@pytest.mark.parametrize("cls, expected", [
    ("UserOne", {"symbols": ["OGDC"], "class_name": "X"}),
    ("PlainOne", {"class_name": "X"}),
    ("Unchecked", {"class_name": "X"}),
])
def test_a_dotted_path(cls, expected, user_package):
    # class_name is a constructor keyword here.
    s = finder.load_strategy(f"{user_package}.{cls}", ["OGDC"], class_name="X")
    assert type(s).__name__ == cls and s.received == expected
    # A module already loaded is reused.
    assert type(s) is getattr(sys.modules[user_package], cls)


def test_a_dotted_path_to_a_built_in():
    s = finder.load_strategy("qorvex.trader_core.strategies.momentum.CCIStrategy", ["OGDC"], period=7)
    assert type(s) is momentum.CCIStrategy and s.period == 7


def test_module_path_errors(user_package):
    for path in ("NoDot", ""):
        with pytest.raises(ValueError) as e:
            finder.load_strategy_from_module(path)
        assert str(e.value) == "Invalid module path: " + path
    with pytest.raises(ModuleNotFoundError) as e:
        finder.load_strategy_from_module("finder_pkg.absent.Cls")
    assert str(e.value) == "No module named 'finder_pkg.absent'"
    with pytest.raises(AttributeError) as e:
        finder.load_strategy("finder_pkg.mine.Absent")
    assert str(e.value) == "module 'finder_pkg.mine' has no attribute 'Absent'"


# --- registration ---------------------------------------------------------------------


@pytest.mark.parametrize("value, message", [
    (UserRecorder(), "strategy_class must be a class"),
    (lambda: None, "strategy_class must be a class"),
    ("sma_momentum", "strategy_class must be a class"),
    (Neither, "strategy_class must inherit from Strategy or BaseStrategy"),
    (int, "strategy_class must inherit from Strategy or BaseStrategy"),
])
def test_register_refuses(value, message):
    with pytest.raises(ValueError) as e:
        finder.register_strategy("x", value)
    assert str(e.value) == message
    assert finder.list_strategies() == KEYS


def test_register_adds_new_keys_last_and_replaces_in_place():
    reg = finder.BUILTIN_STRATEGIES
    assert finder.register_strategy("MyStrat", UserRecorder) is None
    assert finder.list_strategies() == KEYS + ["mystrat"]
    finder.register_strategy("CCI", PlainRecorder)
    assert finder.list_strategies() == KEYS + ["mystrat"]
    assert finder.list_strategies()[8] == "cci" and reg["cci"] is PlainRecorder
    assert type(finder.load_strategy("cci")) is PlainRecorder
    finder.register_strategy("mystrat", PlainRecorder)
    assert finder.list_strategies()[-1] == "mystrat" and reg["mystrat"] is PlainRecorder
    # One registry for the process: the module's name is still the same dict.
    assert finder.BUILTIN_STRATEGIES is reg


# --- constructor errors ---------------------------------------------------------------


def test_constructor_errors_reach_the_caller_unchanged():
    with pytest.raises(ValueError) as e:
        finder.load_strategy("dual_sma_momentum", fast_period=30, slow_period=10)
    assert str(e.value) == "fast_period must be < slow_period"
    with pytest.raises(TypeError) as host:
        momentum.SMAMomentumStrategy(nope=1)
    with pytest.raises(TypeError) as ours:
        finder.load_strategy("sma_momentum", nope=1)
    assert str(ours.value) == str(host.value)
    with pytest.raises(ValueError):
        finder.load_strategy("opening_range_breakout", session_end_time="late")


# --- the module's own load, in child processes ----------------------------------------

CLASS_NAMES = [cls.__name__ for _, cls in REGISTRY]


def child_lines(code, cwd, *extra_path):
    return run_child(code, cwd, *extra_path).splitlines()


def fake_trader_core(root):
    """A top-level trader_core package with stand-in classes of the 15 names."""
    write(root / "trader_core" / "__init__.py", "")
    write(root / "trader_core" / "strategies" / "base.py", "class BaseStrategy:\n    pass\n")
    write(root / "trader_core" / "strategies" / "__init__.py",
          "from .base import BaseStrategy\n"
          + "".join(f"class {name}(BaseStrategy):\n    pass\n" for name in CLASS_NAMES))


REPORT = """
    print(f.InternalBaseStrategy.__module__)
    print(sorted({c.__module__ for c in f.BUILTIN_STRATEGIES.values()}))
    print(list(f.BUILTIN_STRATEGIES) == KEYS)
    print(all(c.__name__ == n for c, n in zip(f.BUILTIN_STRATEGIES.values(), NAMES)))
    print(type(f.load_strategy("cci")).__module__, f.Strategy.__module__)
""".replace("KEYS", repr(KEYS)).replace("NAMES", repr(CLASS_NAMES))


def test_a_top_level_trader_core_serves_when_the_package_cannot(tmp_path):
    fake_trader_core(tmp_path / "elsewhere")
    code = "import sys\nsys.modules['qorvex.trader_core.strategies'] = None\n" \
           "import qorvex.strategy_finder as f\n" + textwrap.dedent(REPORT)
    assert child_lines(code, tmp_path, tmp_path / "elsewhere") == [
        "trader_core.strategies.base", "['trader_core.strategies']", "True", "True",
        "trader_core.strategies qorvex.strategy",
    ]


def test_the_folder_above_the_package_is_searched_last(tmp_path):
    # A copy of the finder beside a trader_core package that is not on the search path.
    root = tmp_path / "install"
    built = Path(finder.__file__)
    (root / "qorvex").mkdir(parents=True)
    copy = root / "qorvex" / built.name
    shutil.copy(built, copy)
    fake_trader_core(root)
    code = f"""
        import importlib.util, sys
        import qorvex._native  # the copy's native library is the one already loaded
        sys.modules['qorvex.trader_core.strategies'] = None
        before = list(sys.path)
        spec = importlib.util.spec_from_file_location("qorvex.strategy_finder", {str(copy)!r})
        f = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(f)
        print(sys.path[0] == {str(root)!r}, sys.path[1:] == before)
        print(f.InternalBaseStrategy.__module__)
    """
    assert child_lines(code, tmp_path) == ["True True", "trader_core.strategies.base"]


def test_when_every_source_fails_the_first_error_is_the_cause(tmp_path):
    # The strategies package itself fails (one of its modules cannot be imported):
    # its own error is what the importer gets to see, the fallbacks' errors chained to it.
    code = """
        import sys, traceback
        sys.modules['qorvex.trader_core.strategies.intraday'] = None
        before = list(sys.path)
        try:
            import qorvex.strategy_finder
        except ImportError as e:
            first = e.__cause__
            chain = [first, first.__context__, first.__context__.__context__]
            for err in chain:
                print(type(err).__name__, err)
            print(chain[2].__context__, 'qorvex.strategy_finder' in sys.modules, sys.path == before)
            shown = ''.join(traceback.format_exception(e))
            print(shown.count("No module named 'trader_core'"))
    """
    assert child_lines(code, tmp_path) == [
        "ModuleNotFoundError import of qorvex.trader_core.strategies.intraday halted; None in sys.modules",
        "ModuleNotFoundError No module named 'trader_core'",
        "ModuleNotFoundError No module named 'trader_core'",
        "None False True",
        "2",
    ]


def test_messages_keep_texts_that_are_not_utf_8(workdir):
    # A file name of bytes that are not UTF-8 reaches the messages as the host's text of it.
    name = os.fsdecode(b"gone\xff.py")
    with pytest.raises(FileNotFoundError) as e:
        finder.load_strategy_from_file(name)
    assert str(e.value) == "Strategy file not found: " + str(workdir / name)
    with pytest.raises(ValueError) as e:
        finder.load_strategy("odd\udcff")
    assert str(e.value).startswith("Strategy 'odd\udcff' not found.")
