"""Looking into SQLite files from tests, and hammering one file from several processes.

    columns(path, "orders")      -> [(name, type, notnull, default, pk), ...] in column order
    indexes(path)                -> [(index, table, [columns...]), ...] in creation order
                                    (the automatic indexes of keys left out)
    tables(path)                 -> table names in creation order
    foreign_keys(path, table)    -> [(from, table, to), ...]
    dump(path)                   -> the file's SQL text (iterdump), to show that nothing changed
    run_processes(code, n, *args) runs `code` in n processes at once (argv[1] is the
                                  process number, then args); returns their stdout texts

The processes import the built package (the test's own sys.path) and start at one
barrier file, so their work overlaps.
"""

from __future__ import annotations

import os
import sqlite3
import subprocess
import sys


def _query(path, sql, params=()):
    db = sqlite3.connect(path)
    try:
        return db.execute(sql, params).fetchall()
    finally:
        db.close()


def columns(path, table):
    return [(r[1], r[2], r[3], r[4], r[5]) for r in _query(path, f"PRAGMA table_info({table})")]


def tables(path):
    return [r[0] for r in _query(path, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid")]


def indexes(path):
    out = []
    for name, table in _query(path, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' "
                                    "AND name NOT LIKE 'sqlite_autoindex_%' ORDER BY rowid"):
        cols = [r[2] for r in _query(path, f"PRAGMA index_info({name})")]
        out.append((name, table, cols))
    return out


def foreign_keys(path, table):
    return [(r[3], r[2], r[4]) for r in _query(path, f"PRAGMA foreign_key_list({table})")]


def rows(path, sql, params=()):
    return _query(path, sql, params)


def dump(path):
    db = sqlite3.connect(path)
    try:
        return list(db.iterdump())
    finally:
        db.close()


_PRELUDE = """
import os, sys, time
_barrier = sys.argv[2]
open(_barrier + '.' + sys.argv[1], 'w').close()
while len([f for f in os.listdir(os.path.dirname(_barrier)) if f.startswith(os.path.basename(_barrier) + '.')]) < int(sys.argv[3]):
    time.sleep(0.001)
WORKER = int(sys.argv[1])
ARGS = sys.argv[4:]
"""


def run_processes(code, count, *args, cwd, timeout=120):
    """Runs `code` in `count` processes started together; returns their outputs."""
    barrier = os.path.join(str(cwd), ".start")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    procs = [subprocess.Popen([sys.executable, "-c", _PRELUDE + code, str(i), barrier, str(count), *map(str, args)],
                              env=env, cwd=str(cwd), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for i in range(count)]
    outputs = []
    for p in procs:
        out, err = p.communicate(timeout=timeout)
        assert p.returncode == 0, err
        outputs.append(out)
    return outputs
