import sqlite3
import threading

import pytest

from qorvex import _native


@pytest.fixture
def db_path(tmp_path):
    path = str(tmp_path / "store.db")
    _native._sqlite_execute(path, "CREATE TABLE k(key TEXT PRIMARY KEY, v)")
    return path


def test_rows_and_values_as_the_host_returns_them(db_path):
    for value in (None, 7, 2.5, "ünï", b"\x00\xff"):
        _native._sqlite_execute(db_path, "INSERT INTO k VALUES (?, ?)", (repr(value), value))
    ours = _native._sqlite_execute(db_path, "SELECT key, v, typeof(v) FROM k ORDER BY rowid")
    with sqlite3.connect(db_path) as host:
        assert ours == host.execute("SELECT key, v, typeof(v) FROM k ORDER BY rowid").fetchall()


def test_failures_leave_as_the_host_sqlite3_classes(db_path):
    _native._sqlite_execute(db_path, "INSERT INTO k VALUES ('a', 1)")
    with pytest.raises(sqlite3.IntegrityError, match="^UNIQUE constraint failed: k.key$"):
        _native._sqlite_execute(db_path, "INSERT INTO k VALUES (?, ?)", ("a", 2))
    with pytest.raises(sqlite3.OperationalError, match="^no such table: missing$"):
        _native._sqlite_execute(db_path, "SELECT * FROM missing")
    with pytest.raises(sqlite3.ProgrammingError, match="^Incorrect number of bindings supplied"):
        _native._sqlite_execute(db_path, "SELECT ?", ())


def test_busy_database_raises_locked_and_other_threads_run_meanwhile(db_path):
    holder = sqlite3.connect(db_path, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.001)

    t = threading.Thread(target=tick)
    t.start()
    try:
        with pytest.raises(sqlite3.OperationalError, match="^database is locked$"):
            _native._sqlite_execute(db_path, "INSERT INTO k VALUES ('b', 1)", timeout=0.05, transaction=True)
    finally:
        stop.set()
        t.join()
        holder.rollback()
        holder.close()
    # The Python thread kept running while the statement waited for the lock.
    assert len(ticks) > 2
    assert _native._sqlite_execute(db_path, "SELECT count(*) FROM k") == [(0,)]
