"""SignalStore on real SQLite files: the per-bot file, queueing, reading, settling,
pruning, the lock and concurrent writers."""
import datetime as dt
import logging
import os
import sqlite3
import threading
from pathlib import Path

import pandas as pd
import pytest

from qorvex import _native
from qorvex.trader_core.execution import signal_store
from qorvex.trader_core.execution.signal_store import SignalStore
from support.sqlite_files import columns, indexes, rows, run_processes

UTC = dt.timezone.utc
PLUS5 = dt.timezone(dt.timedelta(hours=5))
T = dt.datetime(2024, 3, 5, 10, 15, tzinfo=UTC)
NOW = dt.datetime(2024, 3, 20, 12, 0, tzinfo=UTC)


@pytest.fixture
def lines(monkeypatch):
    out = []
    monkeypatch.setattr(signal_store, "log_line", out.append)
    return out


@pytest.fixture
def clock():
    _native._pin_clock(NOW)
    yield
    _native._pin_clock(None)


@pytest.fixture
def store(tmp_path, lines):
    return SignalStore(tmp_path / "s.db", bot_id="alpha", user_id="u1")


def queue(store, symbol="ABC", generated_at=T, side="BUY", price=123.456, **kw):
    return store.enqueue_signal(symbol=symbol, side=side, strategy_signal="BUY", bias="BUY", generated_at=generated_at,
                                signal_price=price, vwap=120.5, target_qty=10, **kw)


def table(store):
    return rows(store.db_path, "SELECT signal_id, bot_id, user_id, status, note, executed_at FROM signal_store "
                               "ORDER BY signal_id")


# --- the file and the schema -------------------------------------------------------------------

def test_default_files(tmp_path, monkeypatch, lines):
    monkeypatch.chdir(tmp_path)
    s = SignalStore(bot_id="b1", user_id="u1")
    assert s.db_path == Path("user_data/signals/u1_b1_signals.db") and isinstance(s.db_path, Path)
    assert (tmp_path / "user_data" / "signals" / "u1_b1_signals.db").is_file()
    assert SignalStore().db_path == Path("user_data/signals/default_default_signals.db")
    assert SignalStore(None, 7, 8).db_path == Path("user_data/signals/8_7_signals.db")
    assert SignalStore(str(tmp_path / "given.db")).db_path == tmp_path / "given.db"


@pytest.mark.parametrize("ids", [{"bot_id": "../evil"}, {"user_id": "a/b"}, {"bot_id": "x\x00y"}])
def test_identifiers_that_would_leave_the_folder_are_refused(tmp_path, monkeypatch, ids):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="path separator or a NUL"):
        SignalStore(**ids)
    assert list(tmp_path.iterdir()) == []
    SignalStore(tmp_path / "own.db", **ids)  # a given path is used as it is


def test_given_path_in_a_missing_folder(tmp_path):
    with pytest.raises(sqlite3.OperationalError, match="unable to open database file"):
        SignalStore(tmp_path / "missing" / "s.db")
    assert not (tmp_path / "missing").exists()


def test_schema_as_fixed(store):
    assert columns(store.db_path, "signal_store") == [
        ("signal_id", "TEXT", 0, None, 1), ("bot_id", "TEXT", 1, None, 0), ("user_id", "TEXT", 1, None, 0),
        ("symbol", "TEXT", 1, None, 0), ("side", "TEXT", 0, None, 0), ("strategy_signal", "TEXT", 1, None, 0),
        ("bias", "TEXT", 1, None, 0), ("generated_at", "TEXT", 1, None, 0), ("signal_price", "REAL", 1, None, 0),
        ("vwap", "REAL", 1, None, 0), ("target_qty", "INTEGER", 1, None, 0), ("note", "TEXT", 0, "''", 0),
        ("delta_pct", "REAL", 0, "0.0", 0), ("batch_label", "TEXT", 0, None, 0),
        ("status", "TEXT", 0, "'queued'", 0), ("executed_at", "TEXT", 0, None, 0),
        ("created_at", "TEXT", 1, None, 0)]
    assert indexes(store.db_path) == [
        ("idx_signal_status", "signal_store", ["status", "bot_id", "user_id"]),
        ("idx_signal_generated", "signal_store", ["generated_at"]),
        ("idx_signal_bot_user", "signal_store", ["bot_id", "user_id", "status"])]
    (sql,) = rows(store.db_path, "SELECT sql FROM sqlite_master WHERE name = 'signal_store'")[0]
    assert "UNIQUE (signal_id)" in sql


def test_second_store_keeps_rows(store, lines):
    queue(store)
    again = SignalStore(store.db_path, bot_id="alpha", user_id="u1")
    assert again.count_queued() == 1


# --- queueing and reading ---------------------------------------------------------------------

@pytest.mark.parametrize("generated_at, identifier", [
    (T, "alpha_ABC_2024-03-05T10:15:00+00:00"),
    (T.replace(tzinfo=None), "alpha_ABC_2024-03-05T10:15:00"),
    (T.replace(microsecond=250000), "alpha_ABC_2024-03-05T10:15:00.250000+00:00"),
    (T.astimezone(PLUS5), "alpha_ABC_2024-03-05T15:15:00+05:00"),
])
def test_identifiers(store, generated_at, identifier):
    assert queue(store, generated_at=generated_at) == identifier
    (record,) = store.get_queued_signals()
    assert record["signal_id"] == identifier
    assert record["generated_at"] == generated_at and record["generated_at"].utcoffset() == generated_at.utcoffset()


def test_queued_record_and_log_line(store, lines, clock):
    identifier = queue(store, note="n", delta_pct=1.5, batch_label="b")
    assert lines == ["[SignalStore] Queued signal: ABC BUY @ 123.46 (ID: alpha_ABC_2024-03-05T10:15:00+00:00)"]
    (record,) = store.get_queued_signals()
    assert list(record.items()) == [
        ("signal_id", identifier), ("symbol", "ABC"), ("side", "BUY"), ("strategy_signal", "BUY"), ("bias", "BUY"),
        ("generated_at", T), ("signal_price", 123.456), ("vwap", 120.5), ("target_qty", 10), ("note", "n"),
        ("delta_pct", 1.5), ("batch_label", "b"), ("status", "queued"), ("executed_at", None)]
    assert rows(store.db_path, "SELECT created_at FROM signal_store") == [("2024-03-20T12:00:00+00:00",)]
    assert store.get_queued_signals() is not store.get_queued_signals()


def test_side_none_and_whole_prices(store, lines):
    queue(store, side=None, price=100)
    assert lines[-1] == "[SignalStore] Queued signal: ABC None @ 100.00 (ID: alpha_ABC_2024-03-05T10:15:00+00:00)"
    assert store.get_queued_signals()[0]["side"] is None
    assert rows(store.db_path, "SELECT side, note, delta_pct, batch_label FROM signal_store") == [(None, "", 0.0, None)]


def test_queueing_again_makes_a_fresh_queued_row(store, clock):
    identifier = queue(store)
    store.mark_executed(identifier)
    queue(store, price=1.0, note="second")
    store.mark_failed(identifier, "x")
    queue(store, price=2.0, note="third")
    assert table(store) == [(identifier, "alpha", "u1", "queued", "third", None)]
    assert store.get_queued_signals()[0]["signal_price"] == 2.0


def test_reading_by_status_bot_user_and_order(store, lines, tmp_path):
    assert store.get_queued_signals() == [] and store.count_queued() == 0
    for minutes in (30, 5, 20):
        queue(store, generated_at=T + dt.timedelta(minutes=minutes))
    other_bot = SignalStore(store.db_path, bot_id="beta", user_id="u1")
    other_user = SignalStore(store.db_path, bot_id="alpha", user_id="u2")
    queue(other_bot)
    queue(other_user)
    got = store.get_queued_signals()
    assert [r["generated_at"].minute for r in got] == [20, 35, 45]
    assert store.count_queued() == 3 and other_bot.count_queued() == 1
    store.mark_executed(got[0]["signal_id"])
    store.mark_failed(got[1]["signal_id"])
    assert store.count_queued() == 1
    assert [r["signal_id"] for r in store.get_queued_signals("executed")] == [got[0]["signal_id"]]
    assert store.get_queued_signals("nothing") == []


def test_executed_at_null_or_empty_reads_none(store):
    queue(store)
    with sqlite3.connect(store.db_path) as db:
        db.execute("UPDATE signal_store SET executed_at = ''")
    assert store.get_queued_signals()[0]["executed_at"] is None


@pytest.mark.parametrize("generated_at, text", [
    (pd.NaT, "NaT"),
    (pd.Timestamp("2024-03-05 10:15:00.000000001", tz="UTC"), "2024-03-05T10:15:00.000000001+00:00"),
])
def test_a_time_that_is_not_a_date_time_is_refused_and_nothing_stored(store, lines, generated_at, text):
    with pytest.raises(ValueError) as refused:
        queue(store, generated_at=generated_at)
    assert str(refused.value) == f"generated_at is not a date-time the store can read back: {text!r}"
    assert table(store) == [] and lines == []
    queue(store, generated_at=pd.Timestamp(T))  # a whole-microsecond Timestamp is one
    assert [r["generated_at"] for r in store.get_queued_signals()] == [T]


@pytest.mark.parametrize("column, stored, why", [
    ("generated_at", "NaT", "Invalid isoformat string: 'NaT'"),
    ("executed_at", "later", "Invalid isoformat string: 'later'"),
    ("generated_at", b"\x00", "fromisoformat: argument must be str"),
])
def test_a_listing_skips_an_unreadable_stored_time_with_a_warning(store, caplog, column, stored, why):
    bad = queue(store, symbol="BAD")
    good = queue(store, symbol="GOOD")
    with sqlite3.connect(store.db_path) as db:
        db.execute(f"UPDATE signal_store SET {column} = ? WHERE signal_id = ?", (stored, bad))
    with caplog.at_level(logging.WARNING, signal_store.__name__):
        assert [r["signal_id"] for r in store.get_queued_signals()] == [good]
    assert [r.getMessage() for r in caplog.records if r.name == signal_store.__name__] == [
        f"Skipped signal {bad}: its stored {column} {stored!r} is not a date-time ({why})"]
    assert store.count_queued() == 2  # nothing is removed


def test_failures_roll_back_and_release_the_lock(store, lines, monkeypatch):
    with pytest.raises(sqlite3.IntegrityError, match="NOT NULL constraint failed: signal_store.symbol"):
        queue(store, symbol=None)
    assert lines == [] and store.count_queued() == 0  # the lock is free again

    def broken(line):
        raise RuntimeError("logger down")

    monkeypatch.setattr(signal_store, "log_line", broken)
    with pytest.raises(RuntimeError, match="logger down"):
        queue(store)
    assert store.count_queued() == 1


def test_lock_serialises_the_object(store):
    store._lock.acquire()
    result = []
    t = threading.Thread(target=lambda: result.append(store.count_queued()))
    t.start()
    t.join(0.1)
    assert t.is_alive() and result == []
    store._lock.release()
    t.join(10)
    assert result == [0]


# --- settling and pruning -----------------------------------------------------------------------

def test_mark_executed(store, lines, clock):
    a = queue(store, generated_at=T)
    b = queue(store, generated_at=T + dt.timedelta(seconds=1))
    lines.clear()
    store.mark_executed(a)
    store.mark_executed(b, dt.datetime(2024, 3, 21, 9, 31, tzinfo=PLUS5))
    assert [r[3:] for r in table(store)] == [("executed", "", "2024-03-20T12:00:00+00:00"),
                                            ("executed", "", "2024-03-21T09:31:00+05:00")]
    assert lines == [f"[SignalStore] Marked signal {a} as executed", f"[SignalStore] Marked signal {b} as executed"]
    before = table(store)
    lines.clear()
    store.mark_executed("nobody")
    SignalStore(store.db_path, bot_id="beta", user_id="u1").mark_executed(a)
    assert table(store) == before and lines == []  # nothing matched: no success line


def test_mark_failed(store, lines):
    a = queue(store, note="n")
    lines.clear()
    store.mark_failed(a)
    assert lines == [f"[SignalStore] Marked signal {a} as failed: "]
    store.mark_failed(a, "b")
    assert table(store)[0][3:5] == ("failed", "n | Failed:  | Failed: b")
    store.mark_executed(a)
    assert table(store)[0][3:5] == ("executed", "n | Failed:  | Failed: b")
    with sqlite3.connect(store.db_path) as db:
        db.execute("UPDATE signal_store SET note = NULL")
    store.mark_failed(a, "lost?")
    assert table(store)[0][4] == " | Failed: lost?"
    lines.clear()
    store.mark_failed("nobody", "x")
    assert lines == []


def test_remove_signal(store, lines):
    a = queue(store)
    other = SignalStore(store.db_path, bot_id="alpha", user_id="u2")
    queue(other)
    lines.clear()
    store.remove_signal("nobody")
    other.remove_signal(a + "x")
    store.remove_signal(a)
    assert store.count_queued() == 0 and other.count_queued() == 1 and lines == []


def executed_at(store, identifier, text):
    with sqlite3.connect(store.db_path) as db:
        db.execute("UPDATE signal_store SET status = 'executed', executed_at = ? WHERE signal_id = ?",
                   (text, identifier))


def test_clear_old_signals(store, lines, clock):
    ids = [queue(store, generated_at=T + dt.timedelta(minutes=i)) for i in range(5)]
    other = SignalStore(store.db_path, bot_id="beta", user_id="u1")
    far = queue(other)
    executed_at(other, far, "2020-01-01T00:00:00+00:00")
    executed_at(store, ids[0], "2024-03-12T11:59:59+00:00")  # older than 7 days
    executed_at(store, ids[1], "2024-03-13T12:00:00+00:00")  # exactly 7 days: kept
    store.mark_failed(ids[2])                                 # failed straight from the queue: kept
    lines.clear()
    assert store.clear_old_signals() == 1
    assert lines == ["[SignalStore] Cleared 1 old signal(s) older than 7 days"]
    lines.clear()
    assert store.clear_old_signals() == 0 and lines == []
    assert store.clear_old_signals(0) == 1  # every executed row before now; queued and failed stay
    assert store.count_queued() == 2 and other.count_queued() == 0
    store.mark_executed(ids[3], NOW + dt.timedelta(days=1))
    assert store.clear_old_signals(-2) == 1 and lines[-1].endswith("older than -2 days")
    assert {r[0] for r in table(store) if r[1] == "alpha"} == {ids[2], ids[4]}
    assert rows(store.db_path, "SELECT signal_id FROM signal_store WHERE bot_id = 'beta'") == [(far,)]


@pytest.mark.parametrize("text, pruned", [
    ("2024-03-13T15:00:00+05:00", True),    # 10:00 UTC: older than the cut-off, though its text sorts later
    ("2024-03-13T10:00:00-05:00", False),   # 15:00 UTC: younger, though its text sorts earlier
    ("2024-03-13T11:59:59.999000+00:00", True),
    ("2024-03-13T11:59:59", True),          # no offset: UTC
])
def test_prune_compares_instants(store, clock, text, pruned):
    a = queue(store)
    executed_at(store, a, text)
    assert store.clear_old_signals(7) == (1 if pruned else 0)


# --- concurrency -------------------------------------------------------------------------------

def test_threads_and_processes_on_one_file(tmp_path, lines):
    path = tmp_path / "shared.db"
    SignalStore(path, "alpha", "u1")
    code = """
import datetime as dt
from qorvex.trader_core.execution import signal_store
from qorvex.trader_core.execution.signal_store import SignalStore
signal_store.log_line = lambda line: None
s = SignalStore(ARGS[0], 'alpha', 'u1')
t0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
for i in range(40):
    sid = s.enqueue_signal(f'P{WORKER}', 'BUY', 'BUY', 'BUY', t0 + dt.timedelta(seconds=i), 1.0, 1.0, 1)
    if i % 2:
        s.mark_executed(sid)
    s.count_queued()
"""
    errors = []

    def thread_work(k):
        try:
            s = SignalStore(path, "alpha", "u1")
            for i in range(40):
                sid = queue(s, symbol=f"T{k}", generated_at=T + dt.timedelta(seconds=i))
                if i % 2:
                    s.mark_executed(sid)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=thread_work, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    run_processes(code, 3, path, cwd=tmp_path)
    for t in threads:
        t.join()
    assert errors == []
    store = SignalStore(path, "alpha", "u1")
    assert store.count_queued() == 5 * 20
    assert len(store.get_queued_signals("executed")) == 5 * 20
