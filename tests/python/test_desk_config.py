"""qorvex.desk_config: the client mode, the configuration record against a
dataclass of the same fields, and the store path with its name rules."""

import dataclasses
import enum
import os
from typing import Optional

import pytest

from qorvex import desk_config
from qorvex.data import feed_mode
from qorvex.desk_config import DeskConfig, TradingMode
from support.unprivileged import give_away, run_python, shared_tmp  # noqa: F401

FIELDS = [
    ("queue_orders", False),
    ("check_exchange_hours", True),
    ("bot_id", None),
    ("user_id", "default"),
    ("mode", TradingMode.PAPER),
    ("allow_short", False),
]


@dataclasses.dataclass
class Peer:
    """A dataclass of the same fields, as the host writes one."""

    queue_orders: bool = False
    check_exchange_hours: bool = True
    bot_id: Optional[str] = None
    user_id: Optional[str] = "default"
    mode: TradingMode = TradingMode.PAPER
    allow_short: bool = False


def peer_text(config_text):
    return config_text.replace("Peer(", "DeskConfig(", 1)


# --- the client mode ------------------------------------------------------------------


def test_the_mode_is_a_str_enum_of_two_members():
    assert issubclass(TradingMode, enum.Enum) and issubclass(TradingMode, str)
    assert [(m.name, m.value) for m in TradingMode] == [("BACKTEST", "BACKTEST"), ("PAPER", "PAPER")]
    assert TradingMode.PAPER == "PAPER" and TradingMode.BACKTEST == "BACKTEST" and TradingMode.PAPER != "paper"
    assert TradingMode("BACKTEST") is TradingMode.BACKTEST and TradingMode["PAPER"] is TradingMode.PAPER
    assert TradingMode.__module__ == "qorvex.desk_config" and desk_config.__all__ == ["DeskConfig", "TradingMode"]


def test_the_client_mode_is_not_the_data_source_mode():
    assert TradingMode is not feed_mode.TradingMode
    assert TradingMode.BACKTEST != feed_mode.TradingMode.BACKTEST
    assert not hasattr(TradingMode, "LIVE")


# --- the record -----------------------------------------------------------------------


def test_defaults_and_fields():
    assert dataclasses.is_dataclass(DeskConfig)
    assert [(f.name, f.default) for f in dataclasses.fields(DeskConfig)] == FIELDS
    c = DeskConfig()
    assert [getattr(c, name) for name, _ in FIELDS] == [v for _, v in FIELDS]
    assert c.mode is TradingMode.PAPER


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((True, False, "bot", "user", TradingMode.BACKTEST, True), {}),
    ((True,), {"bot_id": "bot", "allow_short": True}),
    ((), {"mode": TradingMode.BACKTEST, "user_id": None}),
    # stored unchanged: no checks, no conversion
    (("yes", 0, 7, "", "PAPER", None), {}),
])
def test_construction_equality_and_text_as_a_dataclass(args, kwargs):
    ours, peer = DeskConfig(*args, **kwargs), Peer(*args, **kwargs)
    assert [getattr(ours, n) for n, _ in FIELDS] == [getattr(peer, n) for n, _ in FIELDS]
    assert [type(getattr(ours, n)) for n, _ in FIELDS] == [type(getattr(peer, n)) for n, _ in FIELDS]
    assert repr(ours) == peer_text(repr(peer)) and str(ours) == repr(ours)
    assert ours == DeskConfig(*args, **kwargs) and ours != peer


def test_equality_compares_every_field_and_the_record_is_mutable():
    a, b = DeskConfig(), DeskConfig()
    for name, value in [("queue_orders", True), ("bot_id", "x"), ("mode", TradingMode.BACKTEST),
                        ("allow_short", True)]:
        setattr(b, name, value)
        assert a != b
        setattr(b, name, getattr(a, name))
        assert a == b
    assert DeskConfig.__hash__ is None and Peer.__hash__ is None


def test_construction_errors_are_a_dataclass_s():
    with pytest.raises(TypeError) as ours:
        DeskConfig(1, 2, 3, 4, 5, 6, 7)
    with pytest.raises(TypeError) as peer:
        Peer(1, 2, 3, 4, 5, 6, 7)
    assert str(ours.value) == str(peer.value).replace("Peer", "DeskConfig")
    with pytest.raises(TypeError, match="unexpected keyword argument 'symbols'"):
        DeskConfig(symbols=[])


# --- the store path -------------------------------------------------------------------


@pytest.fixture
def module_in(tmp_path, monkeypatch):
    """Points the module's file into tmp/root/lib/qorvex: the store folder is tmp/root/data/store."""
    monkeypatch.setattr(desk_config, "__file__", str(tmp_path / "root" / "lib" / "qorvex" / "desk_config.so"))
    return tmp_path / "root" / "data" / "store"


@pytest.mark.parametrize("record, argument, name", [
    ("rec", None, "rec"),
    ("rec", "arg", "arg"),
    ("rec", "", "rec"),
    (None, "arg", "arg"),
    (None, None, "default"),
    ("", "", "default"),
    (None, "", "default"),
    ("bot-1.v2", None, "bot-1.v2"),
    ("...", None, "..."),
    (7, None, "7"),
])
def test_the_name_of_the_store_file(record, argument, name, module_in):
    path = DeskConfig(bot_id=record).get_store_path(argument)
    assert type(path) is str and path == str(module_in / f"{name}.db")
    assert module_in.is_dir()


def test_the_folder_is_made_on_every_call_and_follows_the_module_file(module_in, tmp_path, monkeypatch):
    c = DeskConfig(bot_id="b")
    first = c.get_store_path()
    assert c.get_store_path() == first == c.get_store_path(bot_id=None)
    os.rmdir(module_in)
    assert c.get_store_path() == first and module_in.is_dir()
    monkeypatch.setattr(desk_config, "__file__", str(tmp_path / "a" / "b" / "c" / "d.so"))
    assert c.get_store_path() == str(tmp_path / "a" / "data" / "store" / "b.db")


@pytest.mark.parametrize("name", [".", "..", "a/b", "../escape", "/abs", "x\0y", "sub/"])
@pytest.mark.parametrize("where", ["argument", "record"])
def test_a_name_that_would_reach_another_file_is_refused(name, where, module_in):
    c = DeskConfig(bot_id=name if where == "record" else "fine")
    with pytest.raises(ValueError) as e:
        c.get_store_path(name if where == "argument" else None)
    assert str(e.value) == (
        "bot_id must name a single file (not '.' or '..', without '/' or NUL characters): " + repr(name))
    # Refused before any folder is made.
    assert not module_in.parent.parent.exists()


def test_an_uncreatable_folder_raises_the_os_error(module_in):
    module_in.parent.parent.mkdir()
    (module_in.parent).write_text("a file where the data folder belongs")
    with pytest.raises(NotADirectoryError) as e:
        DeskConfig().get_store_path()
    assert e.value.errno == 20 and e.value.filename == str(module_in)


def test_a_folder_without_permission_raises_the_os_error(shared_tmp):
    # Runs unprivileged (root may write anywhere).
    code = r"""
import os, sys
from qorvex import desk_config
root = os.path.join(sys.argv[1], "root")
os.makedirs(os.path.join(root, "lib", "qorvex"))
os.chmod(root, 0o555)
desk_config.__file__ = os.path.join(root, "lib", "qorvex", "desk_config.so")
try:
    desk_config.DeskConfig().get_store_path()
except PermissionError as e:
    print(type(e).__name__, e.errno, e.filename == os.path.join(root, "data"))
print(os.listdir(root))
"""
    assert run_python(code, shared_tmp).stdout.splitlines() == ["PermissionError 13 True", "['lib']"]
