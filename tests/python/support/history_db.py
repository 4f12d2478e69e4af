"""Fixture `history_db`: an empty database with the table `minute_bars` on a
private PostgreSQL cluster, for each test, with QORVEX_HISTORY_DSN naming it.

    def test_read(history_db):
        history_db.write([("OGDC", "2026-01-05T09:30:00+05:00", 1.0, 1.2, 0.9, 1.1, 100)])
        data = get_historical_data(["OGDC"], "2026-01-05", "2026-01-05", "1m")

One cluster (sim/history_db.py) serves the whole run: it starts at its first
use, in a folder of its own, and stops when the run ends. Each test gets a new
database of it (`dsn`, `create_table()`, `write(rows)`, `connect()`). A machine
without the server fails the fixture with a message naming the Debian package.
"""

import itertools

import pytest

from sim.history_db import HistoryDb, HistoryDbError

_names = itertools.count(1)


@pytest.fixture(scope="session")
def history_cluster():
    try:
        db = HistoryDb()
    except HistoryDbError as exc:
        pytest.fail(str(exc), pytrace=False)
    yield db
    db.stop()


@pytest.fixture
def history_db(history_cluster, monkeypatch):
    db = history_cluster.new_database(f"case_{next(_names)}")
    db.create_table()
    monkeypatch.setenv("QORVEX_HISTORY_DSN", db.dsn)
    return db
