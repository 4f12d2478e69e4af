"""BotRegistry on real SQLite files, and the process-wide accessor get_bot_registry."""
import datetime as dt
import sqlite3
import threading

import pytest

from qorvex import _native
from qorvex.utils import bot_registry
from qorvex.utils.bot_registry import BotRegistry, get_bot_registry
from support.sqlite_files import columns, foreign_keys, indexes, rows, run_processes, tables

UTC = dt.timezone.utc
T0 = dt.datetime(2024, 3, 5, 10, 0, tzinfo=UTC)


@pytest.fixture
def clock():
    def pin(moment):
        _native._pin_clock(moment)
    pin(T0)
    yield pin
    _native._pin_clock(None)


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "qorvex.db")


@pytest.fixture
def slot(monkeypatch):
    monkeypatch.setattr(bot_registry, "_global_bot_registry", None)


def bots(path):
    return rows(path, "SELECT * FROM bot_instances ORDER BY bot_id")


def test_schema_as_fixed(path):
    registry = BotRegistry(path)
    assert (registry.db_path, registry.user_id, registry._active_bots) == (path, "default_user", {})
    assert tables(path) == ["bot_instances", "users"]
    assert columns(path, "bot_instances") == [
        ("bot_id", "TEXT", 0, None, 1), ("user_id", "TEXT", 1, None, 0), ("created_at", "TEXT", 1, None, 0),
        ("is_active", "INTEGER", 0, "1", 0), ("store_path", "TEXT", 0, None, 0)]
    assert columns(path, "users") == [("user_id", "TEXT", 0, None, 1), ("created_at", "TEXT", 1, None, 0)]
    assert foreign_keys(path, "bot_instances") == [("user_id", "users", "user_id")]
    assert indexes(path) == []


def test_register_list_count_unregister(path, clock):
    alice = BotRegistry(path, "alice")
    assert alice.get_active_bots() == [] and alice.get_active_bot_count() == 0
    alice.register_bot("b1", "/stores/b1.db")
    clock(T0 + dt.timedelta(minutes=1))
    alice.register_bot("b2")
    assert alice.get_active_bots() == ["b2", "b1"] and alice.get_active_bot_count() == 2
    assert bots(path) == [("b1", "alice", "2024-03-05T10:00:00+00:00", 1, "/stores/b1.db"),
                          ("b2", "alice", "2024-03-05T10:01:00+00:00", 1, None)]
    assert alice._active_bots == {"b1": T0, "b2": T0 + dt.timedelta(minutes=1)}
    alice.unregister_bot("b1")
    alice.unregister_bot("never")
    assert alice.get_active_bots() == ["b2"] and alice.get_active_bot_count() == 1
    assert bots(path)[0][3] == 0 and list(alice._active_bots) == ["b2"]
    clock(T0 + dt.timedelta(minutes=2))
    alice.register_bot("b1")
    assert alice.get_active_bots() == ["b1", "b2"]
    assert bots(path)[0] == ("b1", "alice", "2024-03-05T10:02:00+00:00", 1, None)
    assert rows(path, "SELECT * FROM users") == [("alice", "2024-03-05T10:00:00+00:00")]


def test_bots_move_between_users(path, clock):
    alice, bob = BotRegistry(path, "alice"), BotRegistry(path, "bob")
    alice.register_bot("shared", "/a")
    bob.unregister_bot("shared")  # not bob's: nothing changes
    assert alice.get_active_bots() == ["shared"]
    bob.register_bot("shared")
    assert alice.get_active_bots() == [] and alice.get_active_bot_count() == 0
    assert bob.get_active_bots() == ["shared"]
    assert bots(path) == [("shared", "bob", "2024-03-05T10:00:00+00:00", 1, None)]
    assert "shared" in alice._active_bots  # the map is only this object's record
    assert [r[0] for r in rows(path, "SELECT user_id FROM users ORDER BY user_id")] == ["alice", "bob"]


def test_new_registry_reads_the_file(path):
    BotRegistry(path, "alice").register_bot("b1")
    again = BotRegistry(path, "alice")
    assert again._active_bots == {} and again.get_active_bots() == ["b1"] and again.get_active_bot_count() == 1


def test_failures(tmp_path, path):
    with pytest.raises(sqlite3.OperationalError, match="unable to open database file"):
        BotRegistry(str(tmp_path / "missing" / "x.db"))
    registry = BotRegistry(path, "alice")
    with sqlite3.connect(path) as db:
        db.execute("DROP TABLE bot_instances")
    with pytest.raises(sqlite3.OperationalError, match="no such table: bot_instances"):
        registry.register_bot("b1")
    assert registry._active_bots == {} and rows(path, "SELECT user_id FROM users") == [("alice",)]
    with pytest.raises(sqlite3.OperationalError):  # the lock was released: the next call runs
        registry.get_active_bot_count()


def test_shared_registry(tmp_path, path, slot, monkeypatch):
    monkeypatch.chdir(tmp_path)
    first = get_bot_registry()
    assert (first.user_id, first.db_path) == ("default_user", "qorvex.db")
    assert get_bot_registry() is first and bot_registry._global_bot_registry is first
    assert get_bot_registry("default_user", path) is first  # another file: still the shared one
    bob = get_bot_registry("bob", path)
    assert bob is not first and bob.db_path == path and bot_registry._global_bot_registry is bob
    again = get_bot_registry()
    assert again is not first and again._active_bots == {}
    with pytest.raises(sqlite3.OperationalError):
        get_bot_registry("carol", str(tmp_path / "missing" / "x.db"))
    assert bot_registry._global_bot_registry is again


def test_shared_registry_first_calls_from_threads(tmp_path, path, slot):
    got = []
    threads = [threading.Thread(target=lambda: got.append(get_bot_registry("u", path))) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len({id(r) for r in got}) == 1


def test_processes_register_on_one_file(tmp_path, path):
    BotRegistry(path, "seed")
    code = """
from qorvex.utils.bot_registry import BotRegistry
r = BotRegistry(ARGS[0], f'user{WORKER % 2}')
for i in range(24):
    r.register_bot(f'w{WORKER}-{i}', f'/s/{i}')
    if i % 4 == 0:
        r.unregister_bot(f'w{WORKER}-{i}')
    r.get_active_bot_count()
"""
    run_processes(code, 4, path, cwd=tmp_path)
    counts = [BotRegistry(path, f"user{u}").get_active_bot_count() for u in (0, 1)]
    assert counts == [36, 36]
    assert rows(path, "SELECT COUNT(*) FROM bot_instances") == [(96,)]
