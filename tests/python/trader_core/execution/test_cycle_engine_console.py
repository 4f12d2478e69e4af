"""Console colours of TradingEngine: whether output is coloured (environment and
standard output), and colouring a text, against the rules written here in Python."""

import io
import os
import sys

import pytest

from qorvex.trader_core.execution.cycle_engine import TradingEngine
from support.child import run_child

COLORS = {"green": "\033[32m", "red": "\033[31m", "yellow": "\033[33m", "blue": "\033[34m",
          "cyan": "\033[36m", "reset": "\033[0m", "bold": "\033[1m"}


def oracle_colorize(supports, text, color):
    if not supports:
        return text
    return f"{COLORS.get(color, '')}{text}{COLORS['reset']}"


def engine(supports_color=None):
    e = TradingEngine.__new__(TradingEngine)
    if supports_color is not None:
        e._supports_color = supports_color
    return e


# --- whether output is coloured ----------------------------------------------------------

# (NO_COLOR, TERM) -> colours on a terminal; None: the variable is unset.
ENVIRONMENTS = [
    ((None, None), True),
    ((None, "xterm-256color"), True),
    (("", None), True),
    (("", "xterm"), True),
    (("1", None), False),
    (("0", None), False),
    (("false", "xterm"), False),
    ((None, "dumb"), False),
    (("", "dumb"), False),
    ((None, "DUMB"), True),
    ((None, "dumber"), True),
    ((None, " dumb"), True),
    ((None, ""), True),
]

ON_A_TERMINAL = """
import os, sys
from qorvex.trader_core.execution.cycle_engine import TradingEngine
engine = TradingEngine.__new__(TradingEngine)
master, slave = os.openpty()
terminal = os.fdopen(slave, "w")
real = sys.stdout
results = []
for values in {cases!r}:
    for name, value in zip(("NO_COLOR", "TERM"), values):
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value
    sys.stdout = terminal
    try:
        results.append(engine._check_color_support())
    finally:
        sys.stdout = real
print(terminal.isatty(), results)
"""


def test_environment_on_a_terminal(tmp_path):
    out = run_child(ON_A_TERMINAL.format(cases=[case for case, _ in ENVIRONMENTS]), tmp_path)
    assert out.strip() == f"True {[expected for _, expected in ENVIRONMENTS]}"


@pytest.fixture
def plain_environment(monkeypatch):
    monkeypatch.delenv("NO_COLOR", raising=False)
    monkeypatch.delenv("TERM", raising=False)


class Writer:
    """A stream without isatty."""

    def write(self, text):
        return len(text)


class Asks:
    def __init__(self, answer):
        self.answer = answer

    def isatty(self):
        return self.answer


@pytest.mark.parametrize("stream, expected", [
    ("file", False),
    ("pipe", False),
    (None, False),
    (Writer(), False),
    (io.StringIO(), False),
    (Asks(1), True),
    (Asks("yes"), True),
    (Asks(0), False),
    (Asks(""), False),
], ids=["file", "pipe", "none", "no-isatty", "stringio", "one", "text", "zero", "empty"])
def test_standard_output_kinds(plain_environment, monkeypatch, tmp_path, stream, expected):
    opened = []
    if stream == "file":
        stream = open(tmp_path / "out.txt", "w")
        opened.append(stream)
    elif stream == "pipe":
        read_end, write_end = os.pipe()
        os.close(read_end)
        stream = os.fdopen(write_end, "w")
        opened.append(stream)
    monkeypatch.setattr(sys, "stdout", stream)
    try:
        result = engine()._check_color_support()
    finally:
        monkeypatch.undo()
        for f in opened:
            f.close()
    assert result is expected


def test_no_standard_output_at_all(plain_environment, monkeypatch):
    monkeypatch.delattr(sys, "stdout")
    result = engine()._check_color_support()
    monkeypatch.undo()
    assert result is False


def test_an_error_asking_the_stream_reaches_the_caller(plain_environment, monkeypatch, tmp_path):
    closed = open(tmp_path / "out.txt", "w")
    closed.close()
    monkeypatch.setattr(sys, "stdout", closed)
    with pytest.raises(ValueError) as e:
        engine()._check_color_support()
    monkeypatch.undo()
    assert str(e.value) == "I/O operation on closed file"


def test_the_environment_is_read_before_the_stream(monkeypatch, tmp_path):
    closed = open(tmp_path / "out.txt", "w")
    closed.close()
    monkeypatch.setenv("NO_COLOR", "1")
    monkeypatch.setattr(sys, "stdout", closed)
    result = engine()._check_color_support()
    monkeypatch.undo()
    assert result is False


# --- colouring a text -------------------------------------------------------------------

class Shown:
    def __format__(self, spec):
        return f"<shown{spec}>"

    def __str__(self):
        return "<str>"


TEXTS = ["+1,234 PKR", "", "ünïcödé ✅", "\ud800", 5, -0.5, None, Shown()]
NAMES = list(COLORS) + ["GREEN", "Green", "purple", "", None, 3, 2.5]


@pytest.mark.parametrize("supports", [True, False, 1, 0, "", "on"])
def test_colorize_against_the_rule(supports):
    e = engine(supports)
    for text in TEXTS:
        for color in NAMES:
            got = e._colorize(text, color)
            assert got == oracle_colorize(supports, text, color), (text, color)
            assert type(got) is type(oracle_colorize(supports, text, color))
            if not supports:
                assert got is text


def test_colorize_examples():
    on = engine(True)
    assert on._colorize("up", "green") == "\x1b[32mup\x1b[0m"
    assert on._colorize("x", "bold") == "\x1b[1mx\x1b[0m"
    assert on._colorize("x", "reset") == "\x1b[0mx\x1b[0m"
    assert on._colorize("x", "RED") == "x\x1b[0m"
    assert on._colorize("", "red") == "\x1b[31m\x1b[0m"
    assert on._colorize(text="x", color="cyan") == "\x1b[36mx\x1b[0m"
    off = engine(False)
    assert "\x1b" not in off._colorize("x", "green")


def test_colorize_with_an_unhashable_colour():
    with pytest.raises(TypeError) as ours:
        engine(True)._colorize("x", ["green"])
    with pytest.raises(TypeError) as peer:
        oracle_colorize(True, "x", ["green"])
    assert str(ours.value) == str(peer.value)
    assert engine(False)._colorize("x", ["green"]) == "x"


def test_colorize_reads_only_the_engine_member(monkeypatch):
    on = engine(True)
    monkeypatch.setenv("NO_COLOR", "1")
    monkeypatch.setenv("TERM", "dumb")
    assert on._colorize("x", "red") == "\x1b[31mx\x1b[0m"
    with pytest.raises(AttributeError) as e:
        engine()._colorize("x", "red")
    assert str(e.value) == "'TradingEngine' object has no attribute '_supports_color'"


def test_colorize_passes_a_text_error_on():
    class Broken:
        def __format__(self, spec):
            raise RuntimeError("cannot show")
    with pytest.raises(RuntimeError, match="cannot show"):
        engine(True)._colorize(Broken(), "red")
