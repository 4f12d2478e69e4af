"""A private PostgreSQL cluster holding the minute history, for tests, benchmarks
and the examples.

    db = HistoryDb()                      # a fresh folder, server started
    db.create_table()                     # minute_bars in the database "history"
    db.write(rows)                        # (symbol, ts, open, high, low, close, volume), by COPY
    os.environ["QORVEX_HISTORY_DSN"] = db.dsn
    other = db.new_database("case_1")     # another empty database of the same server
    db.stop()                             # also done at exit

The cluster lives in one folder: `data/` (made by `initdb` with trust
authentication, UTF-8, no fsync), `server.log`, and the server's Unix socket.
The server listens on that socket only (no TCP port), so clusters of parallel
runs never meet. `initdb` and `pg_ctl` are found through `pg_config --bindir`
(Debian keeps them off PATH). The server refuses to run as root: under root the
cluster is made and run as the unprivileged user of the tests
(tests/python/support/unprivileged.py) through `setpriv`; otherwise as the
current user. Clients connect as the cluster's user "qorvex".

`HistoryDb.attach(folder)` takes over a cluster that an earlier process left
running (scripts/history-db); `stop()` ends the server by its process id.
"""

from __future__ import annotations

import atexit
import csv
import io
import os
import shutil
import signal
import subprocess
import tempfile
import time
from datetime import datetime
from pathlib import Path
from typing import Iterable, Optional, Sequence

NOBODY = 65534  # the unprivileged user of the tests (support/unprivileged.py)
USER = "qorvex"
PORT = 5432  # only names the socket file inside the private folder
PACKAGE = "postgresql"
_SOCKET_PATH_MAX = 107  # sun_path less its terminating zero

MINUTE_TABLE = """
CREATE TABLE IF NOT EXISTS minute_bars (
    symbol text NOT NULL,
    ts timestamptz NOT NULL,
    open double precision,
    high double precision,
    low double precision,
    close double precision,
    volume bigint,
    PRIMARY KEY (symbol, ts)
)
"""


class HistoryDbError(RuntimeError):
    """The cluster could not be made, started or reached."""


def _bindir() -> Path:
    try:
        out = subprocess.run(["pg_config", "--bindir"], capture_output=True, text=True, check=True)
    except (OSError, subprocess.CalledProcessError) as exc:
        raise HistoryDbError(
            f"no PostgreSQL server found (pg_config --bindir failed: {exc}); install the Debian package "
            f"'{PACKAGE}'") from exc
    bindir = Path(out.stdout.strip())
    for tool in ("initdb", "pg_ctl", "postgres"):
        if not (bindir / tool).exists():
            raise HistoryDbError(f"no PostgreSQL server found ({bindir / tool} is missing); install the Debian "
                                 f"package '{PACKAGE}'")
    return bindir


def _new_folder() -> Path:
    """A fresh folder for a cluster. Under root the server's user must reach it,
    so the system temporary folder is used when $TMPDIR lies under a closed one."""
    base = Path(tempfile.gettempdir()).resolve()
    if os.geteuid() == 0 and any(not (p.stat().st_mode & 0o001) for p in [base, *base.parents]):
        base = Path("/tmp")
    return Path(tempfile.mkdtemp(prefix="qorvex-history-", dir=base))


def _as_server_user(cmd: Sequence[str]) -> list:
    """The command run as the server's user: unchanged, or through setpriv under root."""
    if os.geteuid() != 0:
        return list(cmd)
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *cmd]


def _run(cmd: Sequence[str], what: str) -> None:
    done = subprocess.run(_as_server_user(cmd), capture_output=True, text=True, cwd="/")
    if done.returncode != 0:
        raise HistoryDbError(f"{what} failed ({done.returncode}): {(done.stderr or done.stdout).strip()}")


def process_alive(pid: int) -> bool:
    """Whether the process runs (a finished one that its parent has not yet
    reaped, a zombie, does not)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def _conf_text(value: str) -> str:
    return "'" + value.replace("'", "''") + "'"


def _csv_value(value) -> str:
    if value is None:
        return ""
    if isinstance(value, datetime):
        return value.isoformat()
    if isinstance(value, float):
        return repr(value)
    return str(value)


class Database:
    """One database of the cluster: its DSN, the minute table and writes to it."""

    def __init__(self, dsn: str):
        self.dsn = dsn

    def connect(self, **options):
        import psycopg2  # the driver only where a database is used

        # Times without an offset are UTC, whatever the server's own zone.
        return psycopg2.connect(self.dsn, options="-c TimeZone=UTC", **options)

    def execute(self, statement: str, params=None) -> None:
        conn = self.connect()
        try:
            with conn, conn.cursor() as cur:
                cur.execute(statement, params)
        finally:
            conn.close()

    def create_table(self) -> None:
        """Creates the table `minute_bars` (symbol, ts, open, high, low, close, volume)."""
        self.execute(MINUTE_TABLE)

    def write(self, rows: Iterable[Sequence]) -> int:
        """Adds rows (symbol, ts, open, high, low, close, volume) by COPY in one
        transaction: all of them, or none on an error. `ts` is an aware datetime,
        a naive one (UTC) or ISO text. Returns the number of rows."""
        buffer = io.StringIO()
        writer = csv.writer(buffer, lineterminator="\n")
        count = 0
        for row in rows:
            writer.writerow([_csv_value(v) for v in row])
            count += 1
        buffer.seek(0)
        conn = self.connect()
        try:
            with conn, conn.cursor() as cur:
                cur.copy_expert("COPY minute_bars (symbol, ts, open, high, low, close, volume) FROM STDIN "
                                "(FORMAT csv)", buffer)
        finally:
            conn.close()
        return count


class HistoryDb(Database):
    """A private cluster and its database "history"."""

    def __init__(self, folder: Optional[os.PathLike] = None, *, stop_at_exit: bool = True, _attach: bool = False):
        self._owns_folder = folder is None
        self.folder = Path(folder) if folder is not None else _new_folder()
        self.pid: Optional[int] = None
        if len(str(self.folder / f".s.PGSQL.{PORT}")) > _SOCKET_PATH_MAX:
            raise HistoryDbError(f"the folder {self.folder} is too long a path for the server's socket")
        super().__init__(self.dsn_of("history"))
        if _attach:
            self.pid = self._read_pid()
            if self.pid is None:
                raise HistoryDbError(f"no server is running in {self.folder}")
        else:
            try:
                self._start()
            except BaseException:
                self.stop()
                raise
        if stop_at_exit:
            atexit.register(self.stop)

    @classmethod
    def attach(cls, folder: os.PathLike, *, stop_at_exit: bool = False) -> "HistoryDb":
        """The cluster whose server an earlier process left running in `folder`."""
        return cls(folder, stop_at_exit=stop_at_exit, _attach=True)

    @property
    def data(self) -> Path:
        return self.folder / "data"

    def dsn_of(self, dbname: str) -> str:
        return f"host={self.folder} port={PORT} user={USER} dbname={dbname}"

    def new_database(self, name: str) -> Database:
        """A new empty database of this cluster."""
        from psycopg2 import sql

        self.execute_admin(sql.SQL("CREATE DATABASE {}").format(sql.Identifier(name)))
        return Database(self.dsn_of(name))

    def _start(self) -> None:
        bindir = _bindir()
        self.folder.mkdir(parents=True, exist_ok=True)
        if os.geteuid() == 0:
            os.chown(self.folder, NOBODY, NOBODY)
        os.chmod(self.folder, 0o700)
        _run([str(bindir / "initdb"), "-D", str(self.data), "--auth=trust", "--encoding=UTF8", "--locale=C",
              "--no-sync", f"--username={USER}"], "initdb")
        with open(self.data / "postgresql.conf", "a", encoding="utf-8") as conf:
            conf.write("\n# a private server of one run: its socket only, nothing kept on a crash\n"
                       "listen_addresses = ''\n"
                       f"unix_socket_directories = {_conf_text(str(self.folder))}\n"
                       f"port = {PORT}\n"
                       "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n")
        _run([str(bindir / "pg_ctl"), "-D", str(self.data), "-l", str(self.folder / "server.log"), "-w",
              "-t", "60", "start"], "pg_ctl start")
        self.pid = self._read_pid()
        if self.pid is None:
            raise HistoryDbError(f"the server in {self.folder} did not start")
        self.execute_admin("CREATE DATABASE history")

    def execute_admin(self, statement) -> None:
        """Runs one statement outside a transaction (CREATE DATABASE, ...) in "postgres"."""
        conn = Database(self.dsn_of("postgres")).connect()
        try:
            conn.autocommit = True
            with conn.cursor() as cur:
                cur.execute(statement)
        finally:
            conn.close()

    def _read_pid(self) -> Optional[int]:
        try:
            first = (self.data / "postmaster.pid").read_text().split("\n", 1)[0]
            return int(first)
        except (OSError, ValueError):
            return None

    def running(self) -> bool:
        return self.pid is not None and self._read_pid() == self.pid and process_alive(self.pid)

    def stop(self, timeout: float = 30.0) -> None:
        """Ends the server (a fast shutdown by its process id) and removes a
        folder this object made. Safe to call more than once."""
        pid, self.pid = self.pid, None
        if pid is not None and process_alive(pid):
            try:
                os.kill(pid, signal.SIGINT)
                deadline = time.monotonic() + timeout
                while process_alive(pid) and time.monotonic() < deadline:
                    time.sleep(0.02)
                if process_alive(pid):
                    os.kill(pid, signal.SIGQUIT)  # the immediate shutdown
                    while process_alive(pid) and time.monotonic() < deadline + 5:
                        time.sleep(0.02)
            except ProcessLookupError:
                pass
        if self._owns_folder:
            shutil.rmtree(self.folder, ignore_errors=True)
