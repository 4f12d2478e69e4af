import dataclasses
import json
import math
import os
import shutil
import stat
import subprocess
import sys
import tempfile
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest
from support.children import run_child
from support.unprivileged import give_away, run_python, shared_tmp  # noqa: F401

from qorvex.trader_core.execution import paper_wallet as pw
from qorvex.trader_core.execution.paper_wallet import PaperWalletManager, PaperWalletState

PKT = timezone(timedelta(hours=5))
STAMP = datetime(2025, 1, 6, 10, 15, 0, 250000, tzinfo=PKT)


@pytest.fixture
def wallet_env(tmp_path, monkeypatch):
    """A pinned engine clock and a working directory of its own."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(pw, "now_tz", lambda: STAMP)
    return tmp_path


def expected_text(user, bot, cash, positions, equity, account_id=None, initial_capital=None, stamp=STAMP):
    return json.dumps({"user_id": user, "bot_id": bot, "cash": cash, "positions": positions, "equity": equity,
                       "last_update": stamp.isoformat(), "account_id": account_id,
                       "initial_capital": initial_capital}, indent=2, ensure_ascii=True)


def test_exports_and_record_shape():
    assert pw.__all__ == ["PaperWalletManager", "PaperWalletState"]
    assert dataclasses.is_dataclass(PaperWalletState)
    fields = dataclasses.fields(PaperWalletState)
    assert [f.name for f in fields] == ["user_id", "bot_id", "cash", "positions", "equity", "last_update",
                                        "account_id", "initial_capital"]
    assert [f.default for f in fields[6:]] == [None, None]


def test_to_dict_copies_and_from_dict_builds():
    positions = {"OGDC": {"qty": 100, "avg_cost": 500.0}}
    state = PaperWalletState("u", "b", 1.0, positions, 2.0, "t")
    d = state.to_dict()
    assert list(d) == ["user_id", "bot_id", "cash", "positions", "equity", "last_update", "account_id",
                       "initial_capital"]
    d["positions"]["OGDC"]["qty"] = 0
    assert positions["OGDC"]["qty"] == 100
    assert PaperWalletState.from_dict(state.to_dict()) == state
    with pytest.raises(TypeError):
        PaperWalletState.from_dict({**state.to_dict(), "extra": 1})
    with pytest.raises(TypeError):
        PaperWalletState.from_dict({"user_id": "u"})


def test_new_manager(wallet_env, capsys):
    m = PaperWalletManager(user_id="u1", bot_id="b1")
    assert (wallet_env / "user_data" / "accounts").is_dir()
    assert m.account_file == Path("user_data/accounts") / "u1-b1.json"
    assert m.data_dir == Path("user_data/accounts") and m.default_cash == 1000000.0
    assert m.load_account() is None
    assert m.get_account_summary() == {"user_id": "u1", "cash": 1000000.0, "positions": {}, "equity": 1000000.0,
                                       "exists": False}
    assert capsys.readouterr().out == ""
    assert PaperWalletManager(user_id="u1", bot_id=7).account_file.name == "u1-7.json"


@pytest.mark.parametrize("bad", [{"bot_id": "a/b"}, {"user_id": "../x"}, {"user_id": "a\0b"}])
def test_identifiers_that_would_leave_the_directory_are_rejected(wallet_env, bad):
    with pytest.raises(ValueError):
        PaperWalletManager(**bad)


def test_first_save_writes_the_exact_layout(wallet_env):
    m = PaperWalletManager(user_id="u1", bot_id="b1")
    positions = {"OGDC": {"qty": 100, "avg_cost": 500.0}}
    m.save_account(cash=950000.0, positions=positions, equity=1000000.0)
    text = m.account_file.read_bytes().decode("ascii")
    assert text == expected_text("u1", "b1", 950000.0, positions, 1000000.0)
    lines = text.split("\n")
    assert lines[0] == "{" and lines[-1] == "}" and not text.endswith("\n")
    assert '    "OGDC": {' in lines and '      "qty": 100,' in lines
    assert '  "last_update": "2025-01-06T10:15:00.250000+05:00",' in lines


def test_reset_then_engine_saves_keep_initial_capital(wallet_env, capsys):
    m = PaperWalletManager(user_id="u1", bot_id="b1")
    state = m.reset_account()
    assert capsys.readouterr().out == "[INFO] Reset paper account for u1/b1: cash=1,000,000\n"
    assert state == PaperWalletState("u1", "b1", 1000000.0, {}, 1000000.0, STAMP.isoformat(), None, 1000000.0)
    assert m.account_file.read_text() == expected_text("u1", "b1", 1000000.0, {}, 1000000.0,
                                                        initial_capital=1000000.0)
    for _ in range(3):
        m.save_account(cash=900000.0, positions={"HBL": {"qty": 5, "avg_cost": 101.25}}, equity=990000.0)
    assert m.account_file.read_text() == expected_text("u1", "b1", 900000.0, {"HBL": {"qty": 5, "avg_cost": 101.25}},
                                                        990000.0, initial_capital=1000000.0)
    loaded = m.load_account()
    assert loaded.initial_capital == 1000000.0 and loaded.account_id is None
    assert m.get_account_summary() == {"user_id": "u1", "cash": 900000.0,
                                       "positions": {"HBL": {"qty": 5, "avg_cost": 101.25}}, "equity": 990000.0,
                                       "last_update": STAMP.isoformat(), "exists": True}


@pytest.mark.parametrize("cash, shown", [(0.0, "0"), (1000000.5, "1,000,000"), (1000001.5, "1,000,002"),
                                         (-1234.4, "-1,234"), (250, "250")])
def test_reset_line_formats_cash(wallet_env, capsys, cash, shown):
    m = PaperWalletManager(user_id="default", bot_id="default")
    assert m.reset_account(cash).cash == cash
    assert capsys.readouterr().out == f"[INFO] Reset paper account for default/default: cash={shown}\n"


def test_given_initial_capital_is_written_without_reading(wallet_env, capsys):
    m = PaperWalletManager(user_id="u1", bot_id="b1")
    m.account_file.write_text("not json")
    m.save_account(1.0, {}, 1.0, account_id="acc-9", initial_capital=0.0)
    assert capsys.readouterr().out == ""
    assert json.loads(m.account_file.read_text())["initial_capital"] == 0.0
    assert json.loads(m.account_file.read_text())["account_id"] == "acc-9"


def test_numbers_keep_their_kind_and_non_ascii_text_is_escaped(wallet_env):
    m = PaperWalletManager(user_id="Zoë مقبول 😀", bot_id="bøt\u2028")
    m.save_account(cash=1000000, positions={"X": {"qty": 3, "avg_cost": 1e-05}}, equity=float("nan"),
                   initial_capital=float("inf"))
    text = m.account_file.read_text()
    assert m.account_file.name == "Zoë مقبول 😀-bøt\u2028.json"
    assert text == expected_text("Zoë مقبول 😀", "bøt\u2028", 1000000, {"X": {"qty": 3, "avg_cost": 1e-05}}, float("nan"),
                                 initial_capital=float("inf"))
    assert text.isascii() and "\\u00eb" in text and "\\ud83d\\ude00" in text
    assert '"equity": NaN' in text and '"initial_capital": Infinity' in text
    state = m.load_account()
    assert (state.user_id, state.bot_id) == ("Zoë مقبول 😀", "bøt\u2028")
    assert type(state.cash) is int and state.cash == 1000000
    assert math.isnan(state.equity) and state.initial_capital == float("inf")


def test_foreign_bot_file(wallet_env, capsys):
    other = PaperWalletManager(user_id="u1", bot_id="b2")
    other.save_account(5.0, {}, 5.0, initial_capital=5.0)
    os.replace(other.account_file, other.data_dir / "u1-b1.json")
    m = PaperWalletManager(user_id="u1", bot_id="b1")
    warning = "[WARN] Loaded account state has bot_id=b2, expected b1. State mismatch - returning None.\n"
    assert m.load_account() is None
    assert capsys.readouterr().out == warning
    m.save_account(1.0, {}, 1.0)
    assert capsys.readouterr().out == warning
    saved = json.loads(m.account_file.read_text())
    assert saved["bot_id"] == "b1" and saved["initial_capital"] is None


def test_only_the_bot_is_compared(wallet_env):
    PaperWalletManager(user_id="someone", bot_id="b1").save_account(2.0, {}, 2.0)
    os.replace("user_data/accounts/someone-b1.json", "user_data/accounts/u1-b1.json")
    assert PaperWalletManager(user_id="u1", bot_id="b1").load_account().user_id == "someone"


@pytest.mark.parametrize("content, reason", [
    (b"", "Expecting value: line 1 column 1 (char 0)"),
    (b"null", "argument after ** must be a mapping, not NoneType"),
    (b"{\"user_id\": 1", "Expecting ',' delimiter: line 1 column 14 (char 13)"),
    (b"\xff{}", "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"),
    (json.dumps({"user_id": "u", "bot_id": "b1", "cash": 1, "positions": {}, "equity": 1}).encode(),
     "missing 1 required positional argument: 'last_update'"),
    (json.dumps({"user_id": "u", "bot_id": "b1", "cash": 1, "positions": {}, "equity": 1, "last_update": "t",
                 "extra": 1}).encode(), "got an unexpected keyword argument 'extra'"),
])
def test_unusable_files_give_none_with_a_warning(wallet_env, capsys, content, reason):
    m = PaperWalletManager(user_id="u1", bot_id="b1")
    m.account_file.write_bytes(content)
    assert m.load_account() is None
    out = capsys.readouterr().out
    assert out.startswith(f"[WARN] Failed to load account state from {m.account_file}: ")
    assert reason in out and out.count("\n") == 1
    assert m.get_account_summary()["exists"] is False


def test_missing_optional_keys_load_as_none(wallet_env):
    m = PaperWalletManager(user_id="u1", bot_id="b1")
    m.account_file.write_text(json.dumps({"user_id": "u1", "bot_id": "b1", "cash": 1.5, "positions": {},
                                          "equity": 1.5, "last_update": "t"}))
    state = m.load_account()
    assert (state.account_id, state.initial_capital) == (None, None)


def test_directory_in_place_of_the_file_is_an_unreadable_file(wallet_env, capsys):
    m = PaperWalletManager(user_id="u1", bot_id="b1")
    m.account_file.mkdir()
    assert m.load_account() is None
    assert "Is a directory" in capsys.readouterr().out


def test_removed_directory(wallet_env, capsys):
    m = PaperWalletManager(user_id="u1", bot_id="b1")
    shutil.rmtree(m.data_dir)
    m.save_account(1.0, {}, 1.0)
    out = capsys.readouterr().out
    assert out.startswith(f"[WARN] Failed to save account state to {m.account_file}: [Errno 2]")
    assert m.load_account() is None and capsys.readouterr().out == ""


def test_value_without_json_form_leaves_the_old_file_whole(wallet_env, capsys):
    m = PaperWalletManager(user_id="u1", bot_id="b1")
    m.save_account(10.0, {"A": {"qty": 1, "avg_cost": 2.0}}, 12.0, initial_capital=10.0)
    before = m.account_file.read_bytes()
    m.save_account(11.0, {"A": {"qty": {1, 2}, "avg_cost": 2.0}}, 12.0)
    assert capsys.readouterr().out == (f"[WARN] Failed to save account state to {m.account_file}: "
                                       "Object of type set is not JSON serializable\n")
    assert m.account_file.read_bytes() == before
    assert sorted(os.listdir(m.data_dir)) == ["u1-b1.json"]


def test_existence_test_errors_reach_the_caller(wallet_env):
    m = PaperWalletManager(user_id="u1", bot_id="b1")
    m.account_file = Path("x" * 5000)
    with pytest.raises(OSError):
        m.load_account()


def test_save_keeps_the_file_mode(wallet_env):
    m = PaperWalletManager(user_id="u1", bot_id="b1")
    m.save_account(1.0, {}, 1.0)
    os.chmod(m.account_file, 0o600)
    m.save_account(2.0, {}, 2.0)
    assert stat.S_IMODE(os.stat(m.account_file).st_mode) == 0o600


SAVE_AS_NOBODY = """
import sys
from qorvex.trader_core.execution.paper_wallet import PaperWalletManager
m = PaperWalletManager(user_id="u1", bot_id="b1", data_dir=sys.argv[1])
m.save_account(cash=1.0, positions={}, equity=1.0, initial_capital=1.0)
"""


@pytest.mark.skipif(shutil.which("setpriv") is None, reason="needs setpriv to drop privileges")
def test_failed_save_in_a_read_only_directory_leaves_the_old_file(shared_tmp):
    work = str(shared_tmp)
    try:
        wallet = os.path.join(work, "u1-b1.json")
        with open(wallet, "w") as f:
            f.write('{"old": true}')
        give_away(Path(wallet))
        os.chmod(work, 0o555)
        done = run_python(SAVE_AS_NOBODY, work, check=False)
        assert done.returncode == 0, done.stderr
        assert done.stdout.startswith(f"[WARN] Failed to save account state to {wallet}: [Errno 13] Permission denied")
        with open(wallet) as f:
            assert f.read() == '{"old": true}'
        assert os.listdir(work) == ["u1-b1.json"]
    finally:
        os.chmod(work, 0o755)


# --- values the wallet refuses, and names that are not UTF-8 ------------------------------------------------
# The crash cases run in a child interpreter, which must end normally with the host's error.

def test_a_reset_cash_that_format_refuses_raises_its_error_and_leaves_the_file(tmp_path):
    code = r"""
import sys
from qorvex.trader_core.execution.paper_wallet import PaperWalletManager
m = PaperWalletManager(user_id="u", bot_id="b", data_dir=sys.argv[1])
m.reset_account(5.0)
before = m.account_file.read_bytes()
for cash in ["abc", "5", [], {}, 10**400, object()]:
    try:
        format(cash, ",.0f")
    except Exception as e:
        host = (type(e), str(e))
    try:
        m.reset_account(cash)
        print("no error")
    except Exception as e:
        print((type(e), str(e)) == host, m.account_file.read_bytes() == before)
"""
    done = run_child(code, tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["[INFO] Reset paper account for u/b: cash=5"] + ["True True"] * 6


def test_values_nested_too_deep_or_holding_themselves(tmp_path):
    code = r"""
import sys
from qorvex.trader_core.execution.paper_wallet import PaperWalletManager, PaperWalletState
deep = []
for _ in range(100000):
    deep = [deep]
own = {"qty": 1}
own["self"] = own
m = PaperWalletManager(user_id="u", bot_id="b", data_dir=sys.argv[1])
m.save_account(1.0, {}, 1.0, initial_capital=1.0)
before = m.account_file.read_bytes()
for value in (deep, {"OGDC": own}):
    m.save_account(2.0, value, 2.0, initial_capital=1.0)
    print(m.account_file.read_bytes() == before)
    try:
        PaperWalletState("u", "b", 1.0, value, 1.0, "t").to_dict()
    except (RecursionError, ValueError) as e:
        print(type(e).__name__, e)
"""
    done = run_child(code, tmp_path)
    assert done.returncode == 0, done.stderr
    failed = f"[WARN] Failed to save account state to {tmp_path / 'u-b.json'}: "
    assert done.stdout.splitlines() == [
        failed + "maximum recursion depth exceeded while encoding a JSON object", "True",
        "RecursionError maximum recursion depth exceeded",
        failed + "Circular reference detected", "True",
        "ValueError Circular reference detected"]
    assert os.listdir(tmp_path) == ["u-b.json"]


def test_a_data_dir_holding_a_nul_is_refused_before_it_is_made(wallet_env):
    with pytest.raises(ValueError, match="^embedded null byte$"):
        PaperWalletManager(data_dir="wallet\0x")
    assert os.listdir(wallet_env) == []


def test_identifiers_and_folders_that_are_not_utf8(wallet_env, capsys):
    user, folder = os.fsdecode(b"u\xff"), os.fsdecode(b"acc\xfe")  # as os.listdir and sys.argv give them
    m = PaperWalletManager(user_id=user, bot_id="b", data_dir=folder)
    assert os.listdir(b".") == [b"acc\xfe"]
    m.reset_account(5.0)
    assert os.listdir(b"acc\xfe") == [b"u\xff-b.json"]
    assert m.load_account().user_id == user and json.loads(m.account_file.read_text())["user_id"] == user
    m.account_file.write_text("junk")
    assert m.load_account() is None
    assert capsys.readouterr().out == (
        "[INFO] Reset paper account for u\\udcff/b: cash=5\n"
        "[WARN] Failed to load account state from acc\\udcfe/u\\udcff-b.json: Expecting value: line 1 column 1 "
        "(char 0)\n")
