"""The sample minute history (sim/history.py), the private PostgreSQL cluster that
holds it (sim/history_db.py) and scripts/history-db."""
import os
import shutil
import subprocess
import sys
import tempfile
from collections import Counter
from datetime import date, datetime, time
from pathlib import Path

import pytest

from sim.history import sample_rows
from sim.history_db import NOBODY, HistoryDb, HistoryDbError, process_alive
from support.unprivileged import as_root, run_python, shared_tmp  # noqa: F401

ROOT = Path(__file__).resolve().parents[2]


# --- sample rows ---------------------------------------------------------------------

def test_one_row_a_minute_over_the_psx_sessions():
    rows = list(sample_rows(["OGDC"], date(2026, 1, 5), days=7))  # Monday to Sunday
    by_day = Counter(r[1].date() for r in rows)
    assert [by_day[date(2026, 1, d)] for d in range(5, 12)] == [360, 360, 360, 360, 163 + 135, 0, 0]
    friday = [r[1].time() for r in rows if r[1].weekday() == 4]
    assert (friday[0], friday[162], friday[163], friday[-1]) == (time(9, 17), time(11, 59), time(14, 15),
                                                                   time(16, 29))
    monday = [r[1] for r in rows if r[1].weekday() == 0]
    assert (monday[0].time(), monday[-1].time()) == (time(9, 30), time(15, 29))
    assert all(str(r[1].tzinfo) == "Asia/Karachi" for r in rows)


def test_a_seeded_walk_on_the_tick_with_whole_volumes():
    rows = list(sample_rows(["OGDC", "NEWCO"], date(2026, 1, 5), rows=2000, seed=3))
    assert Counter(r[0] for r in rows) == {"OGDC": 2000, "NEWCO": 2000}
    assert rows == list(sample_rows(["OGDC", "NEWCO"], date(2026, 1, 5), rows=2000, seed=3))
    assert rows != list(sample_rows(["OGDC", "NEWCO"], date(2026, 1, 5), rows=2000, seed=4))
    for earlier, row in zip(rows, rows[1:]):
        if earlier[0] == row[0]:
            assert row[2] == earlier[5]  # each minute opens at the close before it
            assert row[1] > earlier[1]
    for _, _, o, h, lo, c, v in rows:
        assert lo <= min(o, c) <= max(o, c) <= h and lo >= 0.01
        assert all(round(p, 2) == p for p in (o, h, lo, c))
        assert type(v) is int and v >= 0
    with pytest.raises(ValueError):
        sample_rows(["OGDC"], date(2026, 1, 5))


# --- the cluster ---------------------------------------------------------------------

def settings(db, *names):
    conn = db.connect()
    try:
        with conn.cursor() as cur:
            out = []
            for name in names:
                cur.execute(f"SHOW {name}")
                out.append(cur.fetchone()[0])
            return out
    finally:
        conn.close()


def owner_of(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("Uid:"):
            return int(line.split()[1])
    raise AssertionError("no Uid line")


def test_the_server_listens_on_its_socket_only(history_cluster):
    assert settings(history_cluster, "listen_addresses", "unix_socket_directories", "fsync", "server_encoding") == [
        "", str(history_cluster.folder), "off", "UTF8"]
    assert history_cluster.running()
    # As root the server runs as the unprivileged user; otherwise as the current one.
    assert owner_of(history_cluster.pid) == (NOBODY if as_root() else os.geteuid())


def test_a_write_is_whole_or_nothing(history_db):
    rows = [("OGDC", datetime(2026, 1, 5, 4, 30), 1.0, 1.0, 1.0, 1.0, 1)] * 2  # the second breaks the key
    import psycopg2

    with pytest.raises(psycopg2.IntegrityError):
        history_db.write(rows)
    assert history_db.write(rows[:1]) == 1
    conn = history_db.connect()
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT ts, volume FROM minute_bars")
            (ts, volume), = cur.fetchall()
    finally:
        conn.close()
    assert ts.isoformat() == "2026-01-05T04:30:00+00:00" and volume == 1  # a naive time is UTC


def test_stop_ends_the_server_by_its_pid_and_removes_the_folder():
    db = HistoryDb(stop_at_exit=False)
    pid, folder = db.pid, db.folder
    db.stop()
    db.stop()
    assert not folder.exists() and not process_alive(pid)


def test_a_machine_without_the_server_is_told_the_package(monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(HistoryDbError, match="install the Debian package 'postgresql'"):
        HistoryDb(stop_at_exit=False)


def test_the_cluster_of_an_unprivileged_user(shared_tmp):
    # Run as "nobody" under root, as the current user otherwise: the server
    # runs as whoever starts it when that is not root.
    shutil.copytree(ROOT / "sim", shared_tmp / "sim", ignore=shutil.ignore_patterns("__pycache__"))
    for p in [shared_tmp, *shared_tmp.rglob("*")]:
        os.chmod(p, 0o755 if p.is_dir() else 0o644)
    code = (
        "import os, sys; sys.path.insert(0, sys.argv[1])\n"
        "from datetime import date\n"
        "from sim.history_db import HistoryDb\n"
        "from sim.history import sample_rows\n"
        "db = HistoryDb()\n"
        "db.create_table()\n"
        "n = db.write(sample_rows(['OGDC'], date(2026, 1, 5), days=1))\n"
        "conn = db.connect(); cur = conn.cursor(); cur.execute('SELECT count(*) FROM minute_bars')\n"
        "print(os.geteuid(), n, cur.fetchone()[0], open(f'/proc/{db.pid}/status').read().count(str(os.geteuid())) > 0)\n"
        "conn.close(); folder = db.folder; db.stop(); print(folder.exists())\n"
    )
    out = run_python(code, shared_tmp).stdout.split("\n")
    uid = NOBODY if as_root() else os.geteuid()
    assert out[:2] == [f"{uid} 360 360 True", "False"]


def test_the_script_starts_once_and_stops():
    folder = Path(tempfile.mkdtemp(prefix="qorvex-script-")) / "db"
    os.chmod(folder.parent, 0o755)  # the server's user (under root) reaches the folder
    script = [sys.executable, str(ROOT / "scripts" / "history-db")]
    args = ["--folder", str(folder), "--days", "1", "--symbols", "ogdc,HBL"]
    try:
        first = subprocess.run(script + ["start", *args], capture_output=True, text=True, check=True)
        dsn = first.stdout.strip()
        assert dsn == f"host={folder} port=5432 user=qorvex dbname=history"
        again = subprocess.run(script + ["start", *args], capture_output=True, text=True, check=True)
        assert again.stdout.strip() == dsn
        import psycopg2

        conn = psycopg2.connect(dsn)
        try:
            with conn.cursor() as cur:
                cur.execute("SELECT symbol, count(*) FROM minute_bars GROUP BY symbol ORDER BY symbol")
                assert cur.fetchall() == [("HBL", 360), ("OGDC", 360)]
        finally:
            conn.close()
        assert subprocess.run(script + ["stop", "--folder", str(folder)], capture_output=True).returncode == 0
        assert not folder.exists()
        stopped = subprocess.run(script + ["stop", "--folder", str(folder)], capture_output=True, text=True)
        assert stopped.returncode == 1 and "no server is running" in stopped.stderr
        keep = folder.parent / "keep.txt"
        keep.write_text("mine")
        refused = subprocess.run(script + ["start", "--folder", str(folder.parent)], capture_output=True, text=True)
        assert refused.returncode == 1 and "holds files but no history database" in refused.stderr
        assert keep.read_text() == "mine"
    finally:
        subprocess.run(script + ["stop", "--folder", str(folder)], capture_output=True)
        shutil.rmtree(folder.parent, ignore_errors=True)
