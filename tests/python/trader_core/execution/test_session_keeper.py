"""TradingSession and SessionKeeper: the session files byte for byte against the host's json."""

import dataclasses
import inspect
import json
import logging
import os
import re
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest

from qorvex import _native
from qorvex.trader_core.execution import session_keeper
from qorvex.trader_core.execution.session_keeper import SessionKeeper, TradingSession
from support.children import LIMITS, run_child
from support.unprivileged import give_away, run_python, shared_tmp  # noqa: F401

UTC = timezone.utc
# 2025-01-06 02:30:05 in Karachi is still the 5th in UTC.
START = datetime(2025, 1, 5, 21, 30, 5, tzinfo=UTC)
START_US = int(START.timestamp()) * 1_000_000


@pytest.fixture
def clock():
    """A pinned clock; `clock.set(dt)` moves it."""

    class Clock:
        def set(self, dt):
            _native._pin_clock(dt)

    c = Clock()
    c.set(START)
    yield c
    _native._pin_clock(None)


@pytest.fixture
def logs(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path / "logs"


def session(**over):
    base = dict(session_id="20250105_213005_0a1b2c3d", bot_id="bot-1", start_time=START, end_time=None,
                mode="paper-live", initial_cash=1000000.0, symbols=["OGDC", "HUBC"],
                config={"cycle_minutes": 15, "position_notional": 50000.0, "warm_start": False})
    base.update(over)
    return TradingSession(**base)


# --- the record -------------------------------------------------------------------------------------------


def test_record_is_a_plain_dataclass_with_eight_required_fields():
    assert session_keeper.__all__ == ["TradingSession", "SessionKeeper"]
    assert dataclasses.is_dataclass(TradingSession)
    fields = dataclasses.fields(TradingSession)
    assert [f.name for f in fields] == ["session_id", "bot_id", "start_time", "end_time", "mode", "initial_cash",
                                        "symbols", "config"]
    assert all(f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING for f in fields)
    with pytest.raises(TypeError):
        TradingSession("a", "b")
    s = session()
    assert s == session() and s != session(mode="backtest")
    s.end_time = START  # mutable
    assert list(inspect.signature(SessionKeeper).parameters) == ["bot_id", "log_dir"]
    assert list(inspect.signature(SessionKeeper.start_session).parameters) == [
        "self", "mode", "initial_cash", "symbols", "config"]


def test_to_dict_gives_the_session_map_with_copies():
    s = session(config={"nested": {"a": [1, 2]}, "k": (1, "x")})
    d = s.to_dict()
    assert list(d) == ["session_id", "bot_id", "start_time", "end_time", "mode", "initial_cash", "symbols",
                       "config"]
    assert d["start_time"] == "2025-01-05T21:30:05+00:00" and d["end_time"] is None
    assert d["initial_cash"] == 1000000.0 and d["config"] == {"nested": {"a": [1, 2]}, "k": (1, "x")}
    assert d["symbols"] is not s.symbols and d["config"]["nested"]["a"] is not s.config["nested"]["a"]
    ended = session(end_time=START + timedelta(hours=1, microseconds=250))
    assert ended.to_dict()["end_time"] == "2025-01-05T22:30:05.000250+00:00"


@pytest.mark.parametrize("record", [
    session(),
    session(end_time=START + timedelta(seconds=1, microseconds=7)),
    session(start_time=START.replace(microsecond=123456), symbols=[], config={}),
])
def test_from_dict_of_to_dict_round_trips(record):
    back = TradingSession.from_dict(json.loads(json.dumps(record.to_dict())))
    assert back == record
    assert back.start_time.utcoffset() == timedelta(0)


def test_from_dict_leaves_its_argument_and_reads_empty_end_as_none():
    m = session().to_dict()
    m["end_time"] = ""
    before = dict(m)
    assert TradingSession.from_dict(m).end_time is None
    assert m == before


@pytest.mark.parametrize("change,error", [
    (lambda m: m.pop("end_time"), TypeError),
    (lambda m: m.pop("start_time"), KeyError),
    (lambda m: m.pop("config"), TypeError),
    (lambda m: m.update(extra=1), TypeError),
    (lambda m: m.update(start_time=12), TypeError),
    (lambda m: m.update(end_time=12), TypeError),
    (lambda m: m.update(start_time="yesterday"), ValueError),
    (lambda m: m.update(start_time="2025-01-05T21:30:05.1234+00:00"), ValueError),  # 3.10 takes 3 or 6 digits
])
def test_from_dict_errors(change, error):
    m = session().to_dict()
    change(m)
    with pytest.raises(error):
        TradingSession.from_dict(m)


# --- starting and ending ---------------------------------------------------------------------------------


def test_keeper_creates_the_bot_directory_only(logs):
    k = SessionKeeper("bot-1", "logs")
    assert k.bot_id == "bot-1" and k.log_dir == Path("logs/bot-1")
    assert k.sessions_file == Path("logs/bot-1/sessions.jsonl")
    assert k.active_pointer == Path("logs/bot-1/active_session.json")
    assert k.current_session is None
    assert (logs / "bot-1").is_dir() and list((logs / "bot-1").iterdir()) == []
    SessionKeeper("bot-1", logs)  # harmless again
    k.end_session()
    assert list((logs / "bot-1").iterdir()) == []
    assert k.get_all_sessions() == [] and k.get_latest_session() is None and k.get_active_session() is None
    assert k.get_session_dir("20250105_213005_0a1b2c3d") == Path("logs/bot-1/20250105_213005_0a1b2c3d")
    assert not (logs / "bot-1" / "20250105_213005_0a1b2c3d").exists()


def test_start_and_end_write_the_files_byte_for_byte(logs, clock, capsys):
    k = SessionKeeper("bot-1", "logs")
    config = {"cycle_minutes": 15, "position_notional": 50000.0, "warm_start": False, "note": "Lahore – PSX ✅"}
    s = k.start_session("paper-live", 1000000.0, ["OGDC", "HUBC"], config)
    assert re.fullmatch(r"20250105_213005_[0-9a-f]{8}", s.session_id)
    assert k.current_session is s and s.start_time == START and s.start_time.tzinfo is UTC
    folder = Path("logs/bot-1") / s.session_id
    assert capsys.readouterr().out == (
        f"[SessionKeeper] Created session directory: {folder}\n"
        f"[SessionKeeper] Wrote session info: {folder / 'session_info.json'}\n"
        "[SessionKeeper] Appended to sessions registry: logs/bot-1/sessions.jsonl\n"
        "[SessionKeeper] Updated active session pointer: logs/bot-1/active_session.json\n")
    started = {"session_id": s.session_id, "bot_id": "bot-1", "start_time": "2025-01-05T21:30:05+00:00",
               "end_time": None, "mode": "paper-live", "initial_cash": 1000000.0, "symbols": ["OGDC", "HUBC"],
               "config": config}
    info = folder / "session_info.json"
    registry = logs / "bot-1" / "sessions.jsonl"
    pointer = logs / "bot-1" / "active_session.json"
    assert info.read_bytes() == json.dumps(started, indent=2).encode()
    assert registry.read_bytes() == (json.dumps(started) + "\n").encode()
    assert pointer.read_bytes() == json.dumps(
        {"session_id": s.session_id, "updated_at": "2025-01-05T21:30:05+00:00"}, indent=2).encode()
    pointer_before = pointer.read_bytes()

    clock.set(START + timedelta(hours=6, microseconds=42))
    k.end_session()
    assert capsys.readouterr().out == ""
    ended = dict(started, end_time="2025-01-06T03:30:05.000042+00:00")
    assert s.end_time == START + timedelta(hours=6, microseconds=42)
    assert info.read_bytes() == json.dumps(ended, indent=2).encode()
    assert registry.read_bytes() == (json.dumps(started) + "\n" + json.dumps(ended) + "\n").encode()
    assert pointer.read_bytes() == pointer_before
    # Ending again writes the later time and one more line; the record stays held.
    clock.set(START + timedelta(hours=7))
    k.end_session()
    assert k.current_session is s
    again = dict(started, end_time="2025-01-06T04:30:05+00:00")
    assert info.read_bytes() == json.dumps(again, indent=2).encode()
    assert registry.read_text().splitlines() == [json.dumps(started), json.dumps(ended), json.dumps(again)]
    assert [x.end_time for x in k.get_all_sessions()] == [START + timedelta(hours=7)]
    # No temporary files are left beside the replaced files.
    assert sorted(p.name for p in (logs / "bot-1").iterdir()) == sorted(
        ["active_session.json", s.session_id, "sessions.jsonl"])
    assert [p.name for p in folder.iterdir()] == ["session_info.json"]


@pytest.mark.parametrize("config", [None, {}])
def test_missing_config_is_an_empty_map(logs, clock, config):
    k = SessionKeeper("b", logs)
    s = k.start_session("live-warm", 5, [], config)
    assert s.config == {} and s.initial_cash == 5
    assert json.loads((logs / "b" / "sessions.jsonl").read_text())["config"] == {}
    assert json.loads((logs / "b" / "active_session.json").read_text())["session_id"] == s.session_id


def test_a_value_without_json_form_fails_with_type_error(logs, clock):
    k = SessionKeeper("b", logs)
    with pytest.raises(TypeError):
        k.start_session("paper-live", 1.0, ["A"], {"when": START})
    assert k.current_session is None
    assert not (logs / "b" / "sessions.jsonl").exists()


def test_values_nested_too_deep_or_holding_themselves(tmp_path):
    # Run in a child interpreter, which must end normally with the host's error.
    code = r"""
import os, sys
from qorvex.trader_core.execution.session_keeper import SessionKeeper, TradingSession
from datetime import datetime, timezone
deep = []
for _ in range(100000):
    deep = [deep]
own = []
own.append(own)
own_map = {"a": 1}
own_map["b"] = [own_map]
k = SessionKeeper("b", os.path.join(sys.argv[1], "logs"))
for name, value in [("deep", deep), ("own", own), ("own_map", own_map)]:
    for field in ("mode", "initial_cash", "symbols", "config"):
        args = {"mode": "paper-live", "initial_cash": 1.0, "symbols": ["A"], "config": {"x": 1}, field: value}
        try:
            k.start_session(**args)
            print("started")
        except (RecursionError, ValueError) as e:
            start = (type(e).__name__, str(e))
        record = TradingSession("id", "b", datetime.now(timezone.utc), None, **args)
        try:
            record.to_dict()
            print("copied")
        except (RecursionError, ValueError) as e:
            print(name, field, start == (type(e).__name__, str(e)), *start)
print(os.listdir(k.log_dir), k.current_session)
"""
    done = run_child(code, tmp_path)
    assert done.returncode == 0, done.stderr
    out = done.stdout.splitlines()
    fields = ("mode", "initial_cash", "symbols", "config")
    assert out == [f"deep {f} True RecursionError maximum recursion depth exceeded" for f in fields] + [
        f"{name} {f} True ValueError Circular reference detected" for name in ("own", "own_map") for f in fields] + [
        "[] None"]


def test_two_starts_and_a_restart(logs, clock):
    k = SessionKeeper("b", logs)
    first = k.start_session("paper-live", 1.0, ["A"])
    clock.set(START + timedelta(seconds=1))
    second = k.start_session("paper-live", 1.0, ["A"])
    assert k.current_session is second
    assert json.loads((logs / "b" / "active_session.json").read_text())["session_id"] == second.session_id
    assert [s.session_id for s in k.get_all_sessions()] == [second.session_id, first.session_id]
    assert all(s.end_time is None for s in k.get_all_sessions())

    clock.set(START + timedelta(seconds=2))
    k.end_session()
    # After a restart the pointer's session is loaded from its info file, ended or not.
    k2 = SessionKeeper("b", logs)
    active = k2.get_active_session()
    assert active == second and active.end_time == START + timedelta(seconds=2)
    assert k2.current_session is active
    (logs / "b" / second.session_id / "session_info.json").write_text("{}")
    assert k2.get_active_session() is active  # held, files no longer read
    clock.set(START + timedelta(seconds=3))
    k2.end_session()
    assert k2.get_latest_session().end_time == START + timedelta(seconds=3)


@pytest.mark.parametrize("pointer,info", [
    (None, None),                                     # no pointer
    ('{"session_id": ', None),                         # torn pointer
    ('{"updated_at": "x"}', None),                     # no identifier
    ('{"session_id": null}', None),
    ('{"session_id": ""}', None),
    ('["20250105_213005_0a1b2c3d"]', None),            # not an object
    ('{"session_id": "20250105_213005_0a1b2c3d"}', None),            # folder missing
    ('{"session_id": "20250105_213005_0a1b2c3d"}', "{not json"),
    ('{"session_id": "20250105_213005_0a1b2c3d"}', '{"bot_id": "b"}'),  # no start_time
])
def test_active_session_answers_none(logs, pointer, info):
    k = SessionKeeper("b", logs)
    if pointer is not None:
        (logs / "b" / "active_session.json").write_text(pointer)
    if info is not None:
        (logs / "b" / "20250105_213005_0a1b2c3d").mkdir()
        (logs / "b" / "20250105_213005_0a1b2c3d" / "session_info.json").write_text(info)
    assert k.get_active_session() is None
    assert k.current_session is None


def test_active_session_reports_other_errors(logs):
    k = SessionKeeper("b", logs)
    (logs / "b" / "active_session.json").write_text('{"session_id": "s1"}')
    (logs / "b" / "s1").mkdir()
    m = session(session_id="s1").to_dict()
    m["start_time"] = "not a time"
    (logs / "b" / "s1" / "session_info.json").write_text(json.dumps(m))
    with pytest.raises(ValueError):
        k.get_active_session()
    del m["mode"]
    m["start_time"] = "2025-01-05T21:30:05+00:00"
    (logs / "b" / "s1" / "session_info.json").write_text(json.dumps(m))
    with pytest.raises(TypeError):
        k.get_active_session()


# --- listing ----------------------------------------------------------------------------------------------


def line(**over):
    return json.dumps(session(**over).to_dict())


def test_listing_collapses_sorts_and_skips_bad_lines(logs, caplog):
    k = SessionKeeper("b", logs)
    a_start, b_start = START, START + timedelta(minutes=5)
    a_end = dict(session_id="A", start_time=a_start, end_time=START + timedelta(hours=1))
    lines = [
        line(session_id="A", start_time=a_start),
        "   ",
        line(session_id="B", start_time=b_start),
        '{"session_id": "C", "bot_id": "b", "start_ti',   # torn by a crash
        json.dumps({"session_id": "D"}),                    # no start_time: missing key
        json.dumps(dict(session().to_dict(), extra=1)),     # a member that is no field
        "[1, 2]",
        line(**a_end),
        line(session_id="E", start_time=b_start),            # same start as B: after B (later last line)
    ]
    (logs / "b" / "sessions.jsonl").write_text("\n".join(lines) + "\r\n")
    caplog.set_level(logging.WARNING, logger="qorvex.trader_core.execution.session_keeper")
    got = k.get_all_sessions()
    assert [(s.session_id, s.end_time) for s in got] == [
        ("B", None), ("E", None), ("A", START + timedelta(hours=1))]
    assert got[0] is not got[1] and k.current_session is None
    warned = [r.getMessage() for r in caplog.records]
    assert len(warned) == 4 and all(m.startswith("Skipped line ") for m in warned)
    assert f"line 4 of {logs / 'b' / 'sessions.jsonl'}: not valid JSON" in warned[0]
    assert k.get_latest_session().session_id == "B"


def test_listing_reports_a_time_that_does_not_parse(logs):
    k = SessionKeeper("b", logs)
    m = session().to_dict()
    m["start_time"] = "2025-13-01T00:00:00"
    (logs / "b" / "sessions.jsonl").write_text(line() + "\n" + json.dumps(m) + "\n")
    with pytest.raises(ValueError):
        k.get_all_sessions()


# --- identifiers that become paths ------------------------------------------------------------------------


@pytest.mark.parametrize("bad", [".", "..", "a/b", "../x", "/etc", "a\0b"])
def test_unsafe_identifiers_are_refused(logs, bad):
    with pytest.raises(ValueError, match="single folder"):
        SessionKeeper(bad, logs)
    k = SessionKeeper("b", logs)
    with pytest.raises(ValueError, match="single folder"):
        k.get_session_dir(bad)
    with pytest.raises(TypeError):
        SessionKeeper(7, logs)
    assert sorted(p.name for p in logs.iterdir()) == ["b"]


def test_a_log_directory_holding_a_nul_is_refused(logs):
    # the system call would cut the name short at the NUL and write into "logs"
    with pytest.raises(ValueError, match="embedded null byte"):
        SessionKeeper("b", "logs\0x")
    assert not logs.exists()


def test_identifiers_and_folders_that_are_not_utf8(logs, clock, capsys):
    bot, folder = os.fsdecode(b"bot\xff"), os.fsdecode(b"logs\xfe")  # as os.listdir and sys.argv give them
    k = SessionKeeper(bot, folder)
    started = k.start_session("paper-live", 1.0, ["A"])
    assert os.listdir(b"logs\xfe") == [b"bot\xff"]
    assert sorted(os.listdir(b"logs\xfe/bot\xff")) == sorted(
        [b"sessions.jsonl", b"active_session.json", os.fsencode(started.session_id)])
    k.end_session()
    assert SessionKeeper(bot, folder).get_active_session() == started
    assert [s.bot_id for s in k.get_all_sessions()] == [bot]
    shown = "logs\\udcfe/bot\\udcff"
    assert capsys.readouterr().out.splitlines() == [
        f"[SessionKeeper] Created session directory: {shown}/{started.session_id}",
        f"[SessionKeeper] Wrote session info: {shown}/{started.session_id}/session_info.json",
        f"[SessionKeeper] Appended to sessions registry: {shown}/sessions.jsonl",
        f"[SessionKeeper] Updated active session pointer: {shown}/active_session.json"]


def test_a_pointer_naming_a_path_outside_is_refused(logs, tmp_path):
    k = SessionKeeper("b", logs)
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "session_info.json").write_text(line(session_id="../../outside"))
    (logs / "b" / "active_session.json").write_text(json.dumps({"session_id": "../../outside"}))
    with pytest.raises(ValueError, match="single folder"):
        k.get_active_session()
    # A held record whose identifier was changed cannot steer end_session either.
    k.current_session = session(session_id="../../outside")
    with pytest.raises(ValueError):
        k.end_session()
    assert (tmp_path / "outside" / "session_info.json").read_text() == line(session_id="../../outside")


# --- failures of the file system --------------------------------------------------------------------------


def test_end_after_the_folder_vanished(logs, clock):
    k = SessionKeeper("b", logs)
    s = k.start_session("paper-live", 1.0, ["A"])
    (logs / "b" / s.session_id / "session_info.json").unlink()
    (logs / "b" / s.session_id).rmdir()
    with pytest.raises(FileNotFoundError):
        k.end_session()
    assert s.end_time is not None
    assert len((logs / "b" / "sessions.jsonl").read_text().splitlines()) == 1


def test_a_failed_replacement_leaves_the_old_files_whole(shared_tmp):
    # The session folder becomes read-only after the start; ending then cannot replace the info
    # file, and the file holds the started session, whole. Runs unprivileged (root writes anywhere).
    code = r"""
import json, os, sys
from qorvex.trader_core.execution.session_keeper import SessionKeeper
root = sys.argv[1]
k = SessionKeeper("b", os.path.join(root, "logs"))
s = k.start_session("paper-live", 1.0, ["A"], {"x": 1})
folder = k.get_session_dir(s.session_id)
info = folder / "session_info.json"
before = info.read_bytes()
os.chmod(folder, 0o555)
try:
    k.end_session()
    print("no error")
except PermissionError as e:
    print("PermissionError", e.filename == str(info))
print(info.read_bytes() == before, sorted(os.listdir(folder)))
os.chmod(k.log_dir, 0o555)
try:
    k.start_session("paper-live", 1.0, ["A"])
except PermissionError:
    print("start refused")
pointer = json.loads(k.active_pointer.read_text())
print(pointer["session_id"] == s.session_id, len(k.get_all_sessions()))
"""
    out = [ln for ln in run_python(code, shared_tmp).stdout.splitlines() if not ln.startswith("[SessionKeeper]")]
    assert out == ["PermissionError True", "True ['session_info.json']", "start refused", "True 1"]


def test_a_registry_line_cut_short_is_taken_back(tmp_path):
    # Two starts make the registry longer than an info file; a file size limit then lets the ending
    # replace the info file but take only part of its registry line, which goes again.
    code = LIMITS + r"""
import errno, os, sys
from qorvex.trader_core.execution.session_keeper import SessionKeeper
k = SessionKeeper("b", os.path.join(sys.argv[1], "logs"))
k.start_session("paper-live", 1.0, ["A"])
k.start_session("paper-live", 1.0, ["A"])
before = k.sessions_file.read_bytes()
limit_file_size(len(before) + 10)
try:
    k.end_session()
    print("no error")
except OSError as e:
    print(type(e).__name__, e.errno == errno.EFBIG, e.filename == str(k.sessions_file))
lift_file_size_limit()
print(k.sessions_file.read_bytes() == before)
k.end_session()
"""
    done = run_child(code, tmp_path)
    out = [ln for ln in done.stdout.splitlines() if not ln.startswith("[SessionKeeper]")]
    assert out == ["OSError True True", "True"], done.stderr
    lines = (tmp_path / "logs" / "b" / "sessions.jsonl").read_text().splitlines()
    assert [json.loads(ln)["end_time"] is None for ln in lines] == [True, True, False]
