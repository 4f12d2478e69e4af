"""SessionStateReader against the files the session keeper and the telemetry sinks write.

Every reader call goes through `read(...)`, which also checks that the call left the
tree as it was (listing, sizes and modification times) and no descriptor open, on
error paths too.
"""

import csv
import inspect
import io
import json
import os
import threading
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest

from qorvex.dashboard import state_reader
from qorvex.dashboard.state_reader import SessionStateReader
from qorvex.trader_core.execution.session_keeper import SessionKeeper
from qorvex.trader_core.execution.telemetry import CompositeTelemetry, CycleReport, FileTelemetry, SessionTelemetry
from support.unprivileged import give_away, run_python, shared_tmp  # noqa: F401

BOT = "bot-1"
UTC = timezone.utc
T0 = datetime(2025, 1, 6, 4, 30, tzinfo=UTC)
STATE_KEYS = ["session_id", "session_info", "equity_history", "trades", "snapshot"]
SNAPSHOT_KEYS = ["bot", "status", "equity", "cash", "positions_value", "positions", "prices", "metrics",
                 "recent_trades", "last_cycle", "equity_history", "updated_at"]
CYCLE_KEYS = ["timestamp", "trades", "batches", "total_fees", "avg_slippage_bps"]
FALLBACK_KEYS = ["timestamp", "symbol", "side", "quantity", "price", "pnl_realized", "commission", "note"]
KEEPER_REFUSAL = "must name a single folder (not '.' or '..', without '/' or NUL characters): "


# --- the watch on every call --------------------------------------------------------------------------------
def _tree(root):
    entries = []
    if os.path.lexists(root):
        for folder, dirs, files in os.walk(root):
            for name in sorted(dirs + files):
                st = os.lstat(os.path.join(folder, name))
                entries.append((os.path.relpath(os.path.join(folder, name), root), st.st_mode, st.st_size,
                                st.st_mtime_ns))
    return sorted(entries)


def _descriptors():
    return sorted(os.listdir("/proc/self/fd"))


@pytest.fixture
def logs(tmp_path):
    return tmp_path / "logs"


@pytest.fixture
def read(logs):
    """read(fn, *args): calls a reader method; the tree under the log directory and the open
    descriptors must be the same afterwards, whether the call returned or raised."""

    def call(fn, *args):
        before, fds = _tree(logs), _descriptors()
        try:
            return fn(*args)
        finally:
            assert _tree(logs) == before
            assert _descriptors() == fds

    return call


@pytest.fixture
def keeper(logs, clock, capsys):
    """keeper(at=...) starts a session at `at` and returns its folder; keeper.k is the SessionKeeper."""

    class Sessions:
        k = None

        def __call__(self, at=T0, symbols=("OGDC", "HUBC")):
            if self.k is None:
                self.k = SessionKeeper(BOT, logs)
            clock(at)
            session = self.k.start_session("paper", 1_000_000.0, list(symbols))
            capsys.readouterr()
            return self.k.get_session_dir(session.session_id)

        def end(self, at):
            clock(at)
            self.k.end_session()
            capsys.readouterr()

    return Sessions()


def reader(logs):
    return SessionStateReader(BOT, logs)


def lines(path, *records, end="\n"):
    """Appends one line per record: a dict or list goes through the host's json, a text as it is."""
    with open(path, "a", encoding="utf-8", newline="") as f:
        for r in records:
            f.write((r if isinstance(r, str) else json.dumps(r)) + end)


def csv_file(path, *rows):
    buf = io.StringIO(newline="")
    csv.writer(buf).writerows(rows)
    with open(path, "a", encoding="utf-8", newline="") as f:
        f.write(buf.getvalue())


def equity(i, **over):
    record = {"timestamp": (T0 + timedelta(minutes=15 * i)).isoformat(), "bot_id": BOT, "status": "ok",
              "equity": 1_000_000.0 + i, "cash": 900_000.0 - i, "positions_value": 100_000.0 + 2 * i}
    record.update(over)
    return record


def figures(state):
    """The snapshot's figures with their kinds."""
    s = state["snapshot"]
    return [(type(s[k]).__name__, s[k]) for k in ("equity", "cash", "positions_value")]


# --- the interface --------------------------------------------------------------------------------------------
def test_names_signatures_and_fields(logs):
    assert state_reader.__all__ == ["SessionStateReader"]
    assert str(inspect.signature(SessionStateReader)) == "(bot_id: str, log_dir)"
    assert str(inspect.signature(SessionStateReader.load_all_sessions)).startswith("(self, limit: int = 10)")
    for name in ["load_latest_session", "_load_file_telemetry_data", "_empty_state"]:
        assert list(inspect.signature(getattr(SessionStateReader, name)).parameters) == ["self"]
    assert list(inspect.signature(SessionStateReader._build_latest_snapshot).parameters) == [
        "self", "equity_history", "positions_snapshot", "session_info"]
    for text in (False, True):
        r = SessionStateReader(BOT, str(logs) if text else logs)
        assert r.bot_id == BOT and isinstance(r.log_dir, Path) and r.log_dir == logs / BOT
    assert not logs.exists()  # the constructor touches no file


@pytest.mark.parametrize("bot_id, error, text", [
    ("..", ValueError, "bot_id " + KEEPER_REFUSAL + "'..'"),
    (".", ValueError, "bot_id " + KEEPER_REFUSAL + "'.'"),
    ("a/b", ValueError, "bot_id " + KEEPER_REFUSAL + "'a/b'"),
    ("a\0b", ValueError, "bot_id " + KEEPER_REFUSAL + "'a\\x00b'"),
    (7, TypeError, "bot_id must be a str, not int"),
    (None, TypeError, "bot_id must be a str, not NoneType"),
])
def test_the_constructor_refuses_a_bot_id_with_the_keepers_error(logs, bot_id, error, text):
    with pytest.raises(error) as raised:
        SessionStateReader(bot_id, logs)
    assert str(raised.value) == text
    with pytest.raises(error) as by_keeper:
        SessionKeeper(bot_id, logs)
    assert str(by_keeper.value) == text
    assert not logs.exists()


# --- the edge cases of load_latest_session, as directory set-ups ----------------------------------------------
def _no_bot_dir(env):
    pass


def _empty_bot_dir(env):
    (env.logs / BOT).mkdir(parents=True)


def _bot_level_files(env):
    bot = env.logs / BOT
    bot.mkdir(parents=True, exist_ok=True)
    lines(bot / "metrics.jsonl", {"timestamp": "m1", "bot_id": BOT, "equity": 5, "cash": 4.5, "metrics": {}},
          "not json", {"timestamp": "m2", "equity": 7.25, "cash": None, "positions_value": 1.0})
    csv_file(bot / "trades.csv", ["timestamp", "symbol", "side", "quantity", "price", "realized_pnl"],
             ["m1", "OGDC", "BUY", "100", "85.5", "0.0"])


def _removed_session(env):
    folder = env.keeper()
    _bot_level_files(env)
    for f in folder.iterdir():
        f.unlink()
    folder.rmdir()


def _pointer(value):
    def setup(env):
        _bot_level_files(env)
        (env.logs / BOT / "active_session.json").write_text(value if isinstance(value, str) else json.dumps(value))
    return setup


def _session_with(equity_text=None, info=None, positions_text=None):
    def setup(env):
        folder = env.keeper()
        _bot_level_files(env)
        if equity_text is not None:
            (folder / "equity_history.jsonl").write_text(equity_text, encoding="utf-8")
        if info is not None:
            (folder / "session_info.json").write_text(info, encoding="utf-8")
        if positions_text is not None:
            (folder / "positions_snapshot.jsonl").write_text(positions_text, encoding="utf-8")
        return folder.name
    return setup


THREE = "\n   \n" + json.dumps(equity(1)) + "\nnot json\n\n" + json.dumps(equity(2)) + "\r\n" + \
    json.dumps(equity(3, equity=1_000_003, cash=12.5, positions_value=0)) + "\n"
F = "float"
STATES = {
    "never ran": (_no_bot_dir, None, "no_data", [(F, 0.0)] * 3, "", []),
    "empty bot directory": (_empty_bot_dir, "file_telemetry", "restored", [(F, 0.0)] * 3, "", []),
    "bot-level files only": (_bot_level_files, "file_telemetry", "restored",
                             [("float", 7.25), ("NoneType", None), ("float", 1.0)], "m2", []),
    "pointer to a removed session": (_removed_session, None, "no_data", [(F, 0.0)] * 3, "", []),
    "pointer with an empty id": (_pointer({"session_id": ""}), "file_telemetry", "restored",
                                 [("float", 7.25), ("NoneType", None), ("float", 1.0)], "m2", []),
    "pointer with a null id": (_pointer({"session_id": None}), "file_telemetry", "restored",
                               [("float", 7.25), ("NoneType", None), ("float", 1.0)], "m2", []),
    "pointer without an id": (_pointer({"updated_at": "x"}), "file_telemetry", "restored",
                              [("float", 7.25), ("NoneType", None), ("float", 1.0)], "m2", []),
    "pointer that is not JSON": (_pointer('{"session_id": "x"'), "file_telemetry", "restored",
                                 [("float", 7.25), ("NoneType", None), ("float", 1.0)], "m2", []),
    "pointer naming the parent": (_pointer({"session_id": ".."}), "file_telemetry", "restored",
                                  [("float", 7.25), ("NoneType", None), ("float", 1.0)], "m2", []),
    "pointer naming a path": (_pointer({"session_id": "../../etc"}), "file_telemetry", "restored",
                              [("float", 7.25), ("NoneType", None), ("float", 1.0)], "m2", []),
    "pointer naming the bot folder": (_pointer({"session_id": "."}), "file_telemetry", "restored",
                                      [("float", 7.25), ("NoneType", None), ("float", 1.0)], "m2", []),
    "session without telemetry": (_session_with(), "SESSION", "restored", [(F, 0.0)] * 3, "", ["OGDC", "HUBC"]),
    "blank, broken and three good lines": (_session_with(THREE), "SESSION", "restored",
                                           [("int", 1_000_003), ("float", 12.5), ("int", 0)],
                                           equity(3)["timestamp"], ["OGDC", "HUBC"]),
    "last record without cash": (_session_with(json.dumps(equity(1)) + "\n" + json.dumps({"equity": 3.0})),
                                 "SESSION", "restored", [(F, 3.0), (F, 0.0), (F, 0.0)], "", ["OGDC", "HUBC"]),
    "last record with a null cash": (_session_with(json.dumps({"timestamp": None, "cash": None})), "SESSION",
                                     "restored", [(F, 0.0), ("NoneType", None), (F, 0.0)], None, ["OGDC", "HUBC"]),
    "session_info not JSON": (_session_with(json.dumps(equity(1)), info='{"symbols": ['), "SESSION", "restored",
                              [(F, 1_000_001.0), (F, 899_999.0), (F, 100_002.0)], equity(1)["timestamp"], []),
    "session_info without symbols": (_session_with(info="{}"), "SESSION", "restored", [(F, 0.0)] * 3, "", []),
    "session_info with null symbols": (_session_with(info='{"symbols": null}'), "SESSION", "restored",
                                       [(F, 0.0)] * 3, "", None),
}


@pytest.mark.parametrize("name", list(STATES))
def test_edge_cases_of_the_latest_session(name, logs, keeper, read):
    setup, session_id, status, figs, updated, symbols = STATES[name]

    class Env:
        pass

    env = Env()
    env.logs, env.keeper = logs, keeper
    made = setup(env)
    state = read(reader(logs).load_latest_session)
    assert list(state) == STATE_KEYS and list(state["snapshot"]) == SNAPSHOT_KEYS
    assert state["session_id"] == (made if session_id == "SESSION" else session_id)
    snap = state["snapshot"]
    assert snap["status"] == status
    assert figures(state) == figs
    assert snap["updated_at"] == updated and snap["last_cycle"]["timestamp"] == updated
    assert snap["bot"] == {"id": BOT, "symbols": symbols}
    assert list(snap["last_cycle"]) == CYCLE_KEYS
    assert snap["last_cycle"]["total_fees"] == 0.0 and type(snap["last_cycle"]["total_fees"]) is float
    assert snap["metrics"] == {} and snap["recent_trades"] == []
    assert snap["equity_history"] is state["equity_history"]
    if session_id is None:
        assert state == reader(logs)._empty_state()


def test_equity_records_are_kept_whole_in_file_order(logs, keeper, read):
    folder = keeper()
    extra = equity(3, note="caf\u00e9", nested={"a": [1, 2.5, None]}, big=10 ** 30, nan=float("nan"))
    (folder / "equity_history.jsonl").write_text(THREE.replace(json.dumps(equity(3, equity=1_000_003, cash=12.5,
                                                                                 positions_value=0)),
                                                               json.dumps(extra)), encoding="utf-8")
    got = read(reader(logs)._load_equity_history, folder)
    assert got[:2] == [equity(1), equity(2)]
    assert json.dumps(got[2]) == json.dumps(extra)  # NaN and the big int as json.loads gives them
    assert type(got[2]["big"]) is int


def test_positions_come_from_the_last_line_that_parses(logs, keeper, read):
    folder = keeper()
    lines(folder / "positions_snapshot.jsonl",
          {"timestamp": "a", "positions": [{"symbol": "OGDC", "qty": 1}], "prices": {"OGDC": 1.5}},
          {"timestamp": "b", "positions": [{"symbol": "HUBC", "qty": 2}], "prices": {"HUBC": 2}})
    with open(folder / "positions_snapshot.jsonl", "a") as f:
        f.write('{"timestamp": "c", "positions": [{"symbol": "OG')  # cut short by a writer
    snap = read(reader(logs).load_latest_session)["snapshot"]
    assert snap["positions"] == [{"symbol": "HUBC", "qty": 2}] and snap["prices"] == {"HUBC": 2}
    lines(folder / "positions_snapshot.jsonl", "", {"timestamp": "d"}, "[broken")
    snap = read(reader(logs).load_latest_session)["snapshot"]
    assert snap["positions"] == [] and snap["prices"] == {}


def test_a_session_written_by_the_sinks_reads_back(logs, keeper, read):
    keeper(symbols=["OGDC"])
    chain = CompositeTelemetry([SessionTelemetry(keeper.k, BOT), FileTelemetry(logs, BOT)])
    trade = {"id": "t-1", "timestamp": T0, "symbol": "OGDC", "side": "BUY", "quantity": 100, "price": 201.5,
             "cost": 20150.0, "pnl_realized": 12.5, "commission": 30.23, "slippage_bps": 5.0,
             "source": "strategy", "strategy_name": "Momentum \u00e9", "execution_type": "SIGNAL"}
    reports = []
    for i in range(3):
        reports.append(CycleReport(bot_id=BOT, timestamp=T0 + timedelta(minutes=15 * i), status="ok",
                                   equity=1_000_000.0 + i, cash=900_000.0, positions_value=100_000.0 + i,
                                   metrics=None, positions=[{"symbol": "OGDC", "qty": 100 + i}],
                                   trades=[trade] if i == 1 else [], prices={"OGDC": 201.5 + i}, batches=[],
                                   initial_cash=1_000_000))
        chain.publish(reports[-1])
    folder = keeper.k.get_session_dir(keeper.k.current_session.session_id)

    r = reader(logs)
    state = read(r.load_latest_session)
    with open(folder / "equity_history.jsonl", encoding="utf-8") as f:
        assert state["equity_history"] == [json.loads(line) for line in f]
    assert state["session_info"] == json.loads((folder / "session_info.json").read_text())
    assert state["trades"] == [{"id": "t-1", "timestamp": T0.isoformat(), "symbol": "OGDC", "side": "BUY",
                                "quantity": "100", "price": "201.5", "cost": "20150.0", "pnl_realized": "12.5",
                                "commission": "30.23", "slippage_bps": "5.0", "source": "strategy",
                                "strategy_name": "Momentum \u00e9", "execution_type": "SIGNAL"}]
    snap = state["snapshot"]
    assert snap["bot"] == {"id": BOT, "symbols": ["OGDC"]}
    assert (snap["equity"], snap["cash"], snap["positions_value"]) == (1_000_002.0, 900_000.0, 100_002.0)
    assert snap["positions"] == [{"symbol": "OGDC", "qty": 102}] and snap["prices"] == {"OGDC": 203.5}
    assert snap["updated_at"] == (T0 + timedelta(minutes=30)).isoformat()

    # Every call builds new maps and lists.
    again = read(r.load_latest_session)
    assert again == state and again["equity_history"] is not state["equity_history"]
    assert again["equity_history"][0] is not state["equity_history"][0]
    assert again["snapshot"]["last_cycle"]["trades"] is not state["snapshot"]["last_cycle"]["trades"]

    assert read(r.load_all_sessions) == [state]

    # Without a pointer, the bot-level files of FileTelemetry.
    (logs / BOT / "active_session.json").unlink()
    fallback = read(r.load_latest_session)
    assert fallback["session_id"] == "file_telemetry" and fallback["session_info"] == {}
    assert fallback["equity_history"] == [
        {"timestamp": rep.timestamp.isoformat(), "equity": rep.equity, "cash": rep.cash,
         "positions_value": rep.positions_value} for rep in reports]
    assert fallback["trades"] == [{"timestamp": T0.isoformat(), "symbol": "OGDC", "side": "BUY",
                                   "quantity": "100", "price": "201.5", "pnl_realized": "12.5",
                                   "commission": 0, "note": ""}]
    assert fallback["snapshot"]["bot"] == {"id": BOT, "symbols": []}
    assert fallback["snapshot"]["positions"] == [] and fallback["snapshot"]["prices"] == {}
    assert fallback["snapshot"]["equity"] == 1_000_002.0


# --- trade rows ---------------------------------------------------------------------------------------------
def test_session_trade_rows_are_texts_by_the_header(logs, keeper, read):
    folder = keeper()
    with open(folder / "trades.csv", "w", encoding="utf-8", newline="") as f:
        f.write('id,quantity,price,note\r\n1,100,85.5,"two\r\nlines, quoted ""x"""\r\n\r\n'
                '2,40\n3,1,2,3,extra,more\r4,,,\n')
    assert read(reader(logs)._load_trades, folder) == [
        {"id": "1", "quantity": "100", "price": "85.5", "note": 'two\r\nlines, quoted "x"'},
        {"id": "2", "quantity": "40", "price": None, "note": None},
        {"id": "3", "quantity": "1", "price": "2", "note": "3", None: ["extra", "more"]},
        {"id": "4", "quantity": "", "price": "", "note": ""},
    ]
    assert read(reader(logs)._load_trades, folder / "nowhere") == []


@pytest.mark.parametrize("header, row, expected", [
    (["timestamp", "symbol", "side", "quantity", "price", "realized_pnl", "commission"],
     ["t", "OGDC", "SELL", "40", "205.25", "150.0", "12.3"], ["t", "OGDC", "SELL", "40", "205.25", "150.0", 0, ""]),
    (["symbol", "price"], ["OGDC", "85.5"], ["", "OGDC", "", 0, "85.5", 0, 0, ""]),
    (["timestamp", "side", "quantity"], ["t", "BUY", "1"], ["t", "", "BUY", "1", 0, 0, 0, ""]),
    (["realized_pnl", "pnl_realized"], ["7", "8"], ["", "", "", 0, 0, "7", 0, ""]),
    (["timestamp", "symbol", "side", "quantity", "price", "realized_pnl"], ["t", "OGDC"],
     ["t", "OGDC", None, None, None, None, 0, ""]),
    (["symbol"], ["OGDC", "beyond"], ["", "OGDC", "", 0, 0, 0, 0, ""]),
    ([], ["OGDC"], ["", "", "", 0, 0, 0, 0, ""]),
])
def test_fallback_trade_rows(logs, read, header, row, expected):
    bot = logs / BOT
    bot.mkdir(parents=True)
    with open(bot / "trades.csv", "w", encoding="utf-8", newline="") as f:
        f.write(",".join(header) + "\n" + ",".join(row) + "\n")
    trades = read(reader(logs)._load_file_telemetry_data)["trades"]
    assert [list(t) for t in trades] == [FALLBACK_KEYS]
    assert [(type(v), v) for v in trades[0].values()] == [(type(v), v) for v in expected]


def test_a_malformed_session_file_has_no_trades_a_malformed_bot_file_keeps_earlier_rows(logs, keeper, read):
    too_long = "x" * (csv.field_size_limit() + 1)
    folder = keeper()
    bot = logs / BOT
    for path in (folder / "trades.csv", bot / "trades.csv"):
        csv_file(path, ["timestamp", "symbol", "side", "quantity", "price", "realized_pnl"],
                 ["t1", "OGDC", "BUY", "1", "2", "0"], ["t2", too_long, "SELL", "1", "2", "3"],
                 ["t3", "HUBC", "BUY", "1", "2", "0"])
    with pytest.raises(csv.Error), open(folder / "trades.csv", newline="") as f:
        list(csv.reader(f))
    assert read(reader(logs).load_latest_session)["trades"] == []
    rows = read(reader(logs)._load_file_telemetry_data)["trades"]
    assert [r["timestamp"] for r in rows] == ["t1"]


# --- the registry -----------------------------------------------------------------------------------------
def test_the_registry_lists_sessions_with_equity_newest_first(logs, keeper, read):
    folders = [keeper(at=T0 + timedelta(hours=h)) for h in range(3)]
    keeper.end(T0 + timedelta(hours=4))  # a second line of the newest session
    for i, folder in enumerate(folders):
        lines(folder / "equity_history.jsonl", equity(i))
    states = read(reader(logs).load_all_sessions)
    assert [s["session_id"] for s in states] == [f.name for f in reversed(folders)]
    assert states[0]["session_info"]["end_time"] is not None
    assert states[0] == read(reader(logs).load_latest_session)


def test_equal_and_missing_start_times(logs, keeper, read):
    same = [keeper(at=T0) for _ in range(3)]  # the pinned clock: one start time, three identifiers
    later = keeper(at=T0 + timedelta(days=1))
    registry = logs / BOT / "sessions.jsonl"
    undated = []
    for name in ("zz_undated", "aa_undated"):
        (logs / BOT / name).mkdir()
        undated.append(logs / BOT / name)
        lines(registry, {"session_id": name})
    odd = logs / BOT / "odd_start"
    odd.mkdir()
    lines(registry, {"session_id": "odd_start", "start_time": 20250101})  # not text: no start time
    for folder in [*same, later, *undated, odd]:
        lines(folder / "equity_history.jsonl", equity(0))
    ids = [s["session_id"] for s in read(reader(logs).load_all_sessions, 20)]
    assert ids == [later.name, *sorted((f.name for f in same), reverse=True), "zz_undated", "odd_start",
                   "aa_undated"]


def test_registry_lines_without_a_usable_id_or_repeated_are_skipped(logs, read):
    bot = logs / BOT
    for name in ("first", "second", "..", "a"):
        (bot / name).mkdir(parents=True, exist_ok=True)
    lines(bot / "a" / "equity_history.jsonl", equity(0))
    lines(bot / "first" / "equity_history.jsonl", equity(1))
    lines(bot / "second" / "equity_history.jsonl", equity(2))
    lines(bot / "equity_history.jsonl", equity(9))  # what ".." or "." would reach
    lines(bot / "sessions.jsonl",
          {"session_id": "first", "start_time": "2025-01-02"}, {"start_time": "2025-01-09"},
          {"session_id": "", "start_time": "2025-01-09"}, {"session_id": None, "start_time": "2025-01-09"},
          {"session_id": "..", "start_time": "2025-01-09"}, {"session_id": ".", "start_time": "2025-01-09"},
          {"session_id": "a/../..", "start_time": "2025-01-09"}, {"session_id": "a\0", "start_time": "2025-01-09"},
          "not json", "", {"session_id": "second", "start_time": "2025-01-03"},
          {"session_id": "first", "start_time": "2025-01-05"},  # the first line of a session decides
          {"session_id": "missing", "start_time": "2025-01-08"},  # no folder: left out
          '{"session_id": "cut", "start_')
    states = read(reader(logs).load_all_sessions)
    assert [s["session_id"] for s in states] == ["second", "first"]


def test_limit_bounds_the_sessions_looked_at(logs, keeper, read):
    folders = [keeper(at=T0 + timedelta(hours=h)) for h in range(5)]
    for i, folder in enumerate(folders[:-1]):
        lines(folder / "equity_history.jsonl", equity(i))
    r = reader(logs)
    assert [s["session_id"] for s in read(r.load_all_sessions, 3)] == [folders[3].name, folders[2].name]
    assert len(read(r.load_all_sessions)) == 4
    # With a limit of 0 no session folder is read: a folder in place of the newest equity file
    # would otherwise end the call.
    (folders[-1] / "equity_history.jsonl").mkdir()
    assert read(r.load_all_sessions, 0) == []
    with pytest.raises(IsADirectoryError):
        read(r.load_all_sessions, 1)
    assert read(r.load_all_sessions, False) == []


@pytest.mark.parametrize("limit, error, text", [
    (-1, ValueError, "limit must be >= 0"),
    (2.0, TypeError, "'float' object cannot be interpreted as an integer"),
    ("3", TypeError, "'str' object cannot be interpreted as an integer"),
    (None, TypeError, "'NoneType' object cannot be interpreted as an integer"),
])
def test_limit_refusals(logs, read, limit, error, text):
    with pytest.raises(error) as raised:
        read(reader(logs).load_all_sessions, limit)
    assert str(raised.value) == text


def test_no_registry_or_no_bot_directory(logs, read):
    assert read(reader(logs).load_all_sessions) == []
    (logs / BOT).mkdir(parents=True)
    assert read(reader(logs).load_all_sessions, 10 ** 30) == []


# --- failures that end the call ------------------------------------------------------------------------------
def _bad_bytes(name):
    def setup(bot, folder):
        path = (bot if name in ("active_session.json", "sessions.jsonl", "metrics.jsonl") else folder) / name
        with open(path, "ab") as f:
            f.write(b'{"a": "\xff"}\n{"b": 1}\n')
    return setup


def _folder_in_place(name):
    def setup(bot, folder):
        path = (bot if name in ("active_session.json", "sessions.jsonl") else folder) / name
        if path.exists():
            path.unlink()
        path.mkdir()
    return setup


def _write(name, text, where="session"):
    def setup(bot, folder):
        path = (folder if where == "session" else bot) / name
        path.write_text(text, encoding="utf-8")
    return setup


def _no_pointer(setup):
    def both(bot, folder):
        (bot / "active_session.json").unlink()
        setup(bot, folder)
    return both


FAILURES = {
    "equity file not UTF-8": (_bad_bytes("equity_history.jsonl"), "load_latest_session", UnicodeDecodeError, None),
    "positions file not UTF-8": (_bad_bytes("positions_snapshot.jsonl"), "load_latest_session",
                                 UnicodeDecodeError, None),
    "trades file not UTF-8": (_bad_bytes("trades.csv"), "load_latest_session", UnicodeDecodeError, None),
    "session_info not UTF-8": (_bad_bytes("session_info.json"), "load_latest_session", UnicodeDecodeError, None),
    "pointer not UTF-8": (_bad_bytes("active_session.json"), "load_latest_session", UnicodeDecodeError, None),
    "registry not UTF-8": (_bad_bytes("sessions.jsonl"), "load_all_sessions", UnicodeDecodeError, None),
    "metrics not UTF-8": (_no_pointer(_bad_bytes("metrics.jsonl")), "load_latest_session", UnicodeDecodeError, None),
    "a folder for the equity file": (_folder_in_place("equity_history.jsonl"), "load_latest_session",
                                     IsADirectoryError, None),
    "a folder for the trades file": (_folder_in_place("trades.csv"), "load_latest_session", IsADirectoryError, None),
    "a folder for session_info": (_folder_in_place("session_info.json"), "load_latest_session",
                                  IsADirectoryError, None),
    "a folder for the pointer": (_folder_in_place("active_session.json"), "load_latest_session",
                                 IsADirectoryError, None),
    "a folder for the registry": (_folder_in_place("sessions.jsonl"), "load_all_sessions", IsADirectoryError, None),
    "pointer not an object": (_write("active_session.json", "[1]", "bot"), "load_latest_session", TypeError,
                              "active_session.json must be a JSON object, not list"),
    "registry line not an object": (_write("sessions.jsonl", '"x"\n', "bot"), "load_all_sessions", TypeError,
                                    "sessions.jsonl must be a JSON object, not str"),
    "session_info not an object": (_write("session_info.json", "[1, 2]"), "load_latest_session", TypeError,
                                   "session_info must be a JSON object, not list"),
    "last equity record not an object": (_write("equity_history.jsonl", '{"equity": 1}\n[2]\n'),
                                         "load_latest_session", TypeError,
                                         "the last equity record must be a JSON object, not list"),
    "positions record not an object": (_write("positions_snapshot.jsonl", "7\n"), "load_latest_session", TypeError,
                                       "positions_snapshot must be a JSON object, not int"),
    "metrics line not an object": (_no_pointer(_write("metrics.jsonl", '{"equity": 1}\nnull\n', "bot")),
                                   "load_latest_session", TypeError,
                                   "metrics.jsonl must be a JSON object, not NoneType"),
    "pointer id not text": (_write("active_session.json", '{"session_id": 20250106}', "bot"), "load_latest_session",
                            TypeError, "session_id must be a str, not int"),
    "registry id not text": (_write("sessions.jsonl", '{"session_id": ["a"]}\n', "bot"), "load_all_sessions",
                             TypeError, "session_id must be a str, not list"),
}


@pytest.mark.parametrize("name", list(FAILURES))
def test_failures_that_end_the_call(name, logs, keeper, read):
    setup, method, error, text = FAILURES[name]
    folder = keeper()
    lines(folder / "equity_history.jsonl", equity(0))
    setup(logs / BOT, folder)
    with pytest.raises(error) as raised:
        read(getattr(reader(logs), method))
    assert type(raised.value) is error
    if text is not None:
        assert str(raised.value).endswith(text)


def test_the_internal_operations_check_their_arguments(logs, keeper, read):
    r = reader(logs)
    with pytest.raises(ValueError, match="^session_id " + KEEPER_REFUSAL.replace("(", r"\(").replace(")", r"\)")):
        read(r._load_session_data, "../x")
    with pytest.raises(TypeError):
        read(r._build_latest_snapshot, [], [], {})
    assert read(r._load_latest_positions, logs / "nowhere") == {}
    assert read(r._load_equity_history, str(logs / "nowhere")) == []


def test_unreadable_files_raise_the_hosts_permission_error(shared_tmp, keeper):
    # Root reads everything: the reader runs as an unprivileged user.
    logs = shared_tmp / "logs"
    keeper.k = SessionKeeper(BOT, logs)
    folder = keeper()
    lines(folder / "equity_history.jsonl", equity(0))
    lines(logs / BOT / "metrics.jsonl", equity(1))
    code = r"""
import os, sys
from qorvex.dashboard.state_reader import SessionStateReader
logs, folder = sys.argv[1], sys.argv[2]
r = SessionStateReader("bot-1", logs)
fds = sorted(os.listdir("/proc/self/fd"))
def attempt(what):
    try:
        what()
        print("no error")
    except PermissionError as e:
        print("PermissionError", os.path.basename(e.filename))
print(len(r.load_latest_session()["equity_history"]))
os.chmod(os.path.join(folder, "equity_history.jsonl"), 0)
attempt(r.load_latest_session)
attempt(r.load_all_sessions)
os.chmod(folder, 0o600)       # the folder can be listed no more: the look for a file fails
attempt(r.load_latest_session)
os.chmod(folder, 0o755)
os.chmod(os.path.join(folder, "equity_history.jsonl"), 0o644)
os.chmod(os.path.join(logs, "bot-1", "active_session.json"), 0)
attempt(r.load_latest_session)
print(sorted(os.listdir("/proc/self/fd")) == fds)
"""
    for path in [logs, logs / BOT, folder, *folder.iterdir(), *(logs / BOT).iterdir()]:
        give_away(path)
    out = run_python(code, logs, folder).stdout.splitlines()
    assert out == ["1", "PermissionError equity_history.jsonl", "PermissionError equity_history.jsonl",
                   "PermissionError session_info.json", "PermissionError active_session.json", "True"]


# --- the mends: a write in progress ---------------------------------------------------------------------------
def test_a_last_line_cut_inside_a_character_is_an_incomplete_line(logs, keeper, read):
    folder = keeper()
    whole = equity(0, note="\u20ac")
    text = json.dumps(whole, ensure_ascii=False) + "\n" + json.dumps(equity(1, note="\u20ac"), ensure_ascii=False)
    data = text.encode("utf-8")
    cut = data[:data.rindex("\u20ac".encode()) + 2]  # two of the three bytes of the last euro sign
    (folder / "equity_history.jsonl").write_bytes(cut)
    (folder / "trades.csv").write_bytes("id,note\nt-1,caf\u00e9\nt-2,\u20ac\u20ac".encode()[:-1])
    registry = logs / BOT / "sessions.jsonl"
    with open(registry, "ab") as f:
        f.write('{"session_id": "\u00e9'.encode()[:-1])
    r = reader(logs)
    state = read(r.load_latest_session)
    assert state["equity_history"] == [whole]
    assert state["trades"] == [{"id": "t-1", "note": "caf\u00e9"}, {"id": "t-2", "note": "\u20ac"}]
    assert [s["session_id"] for s in read(r.load_all_sessions)] == [folder.name]


def test_appends_in_pieces_give_whole_records_only(logs, keeper, read):
    folder = keeper()
    records = [equity(i, note="\u20ac\u0161" * (i % 3), sym="\U0001d11e") for i in range(300)]
    trade_rows = [[f"t-{i}", f"Mom\u00e9ntum \u20ac{i}", str(100 + i)] for i in range(300)]
    (folder / "trades.csv").write_text("id,strategy_name,quantity\n", encoding="utf-8")
    done = threading.Event()

    def write():
        with open(folder / "equity_history.jsonl", "ab", buffering=0) as eq, \
                open(folder / "positions_snapshot.jsonl", "ab", buffering=0) as pos, \
                open(folder / "trades.csv", "ab", buffering=0) as tr:
            for i, record in enumerate(records):
                for f, data in ((eq, (json.dumps(record, ensure_ascii=False) + "\n").encode()),
                                (pos, (json.dumps({"positions": [i], "prices": {"s": "\u20ac"}},
                                                  ensure_ascii=False) + "\r\n").encode()),
                                (tr, (",".join(trade_rows[i]) + "\r\n").encode())):
                    # Cut inside the first multi-byte character, then anywhere.
                    first = next(k for k, b in enumerate(data) if b >= 0x80) + 1
                    for piece in (data[:first], data[first:first + 7], data[first + 7:]):
                        f.write(piece)
                        os.sched_yield()
        done.set()

    writer = threading.Thread(target=write)
    writer.start()
    whole = [dict(zip(("id", "strategy_name", "quantity"), row)) for row in trade_rows]
    r = reader(logs)
    calls = 0
    try:
        while not done.is_set() or calls < 5:
            state = r.load_latest_session()
            calls += 1
            got = state["equity_history"]
            assert got == records[:len(got)]
            positions = state["snapshot"]["positions"]
            assert positions == [] or (len(positions) == 1 and positions[0] in range(len(records)))
            assert state["snapshot"]["prices"] in ({}, {"s": "\u20ac"})
            trades = state["trades"]
            complete = max(len(trades) - 1, 0)
            assert trades[:complete] == whole[:complete]
            if trades:  # the last row may still be coming in: a short row of prefixes
                last, want = trades[-1], whole[len(trades) - 1]
                assert all(v is None or want[k].startswith(v) for k, v in last.items())
    finally:
        writer.join()
    final = read(r.load_latest_session)
    assert final["equity_history"] == records and final["snapshot"]["positions"] == [299]
    assert final["trades"] == whole


def test_files_that_vanish_between_the_look_and_the_open(logs, keeper, tmp_path):
    folder = keeper()
    lines(folder / "equity_history.jsonl", equity(0), equity(1))
    lines(folder / "positions_snapshot.jsonl", {"positions": [1], "prices": {}})
    csv_file(folder / "trades.csv", ["id"], ["t-1"])
    # Each file goes and comes back whole (a link to a kept copy), so a look may find it and the
    # open miss it.
    kept = tmp_path / "kept"
    kept.mkdir()
    files = [folder / n for n in ("equity_history.jsonl", "positions_snapshot.jsonl", "trades.csv",
                                  "session_info.json")] + [logs / BOT / "active_session.json"]
    for i, f in enumerate(files):
        os.link(f, kept / str(i))
    stop = threading.Event()

    def flicker():
        while not stop.is_set():
            for f in files:
                f.unlink()
            os.sched_yield()
            for i, f in enumerate(files):
                os.link(kept / str(i), f)

    t = threading.Thread(target=flicker)
    t.start()
    r = reader(logs)
    try:
        for _ in range(3000):
            state = r.load_latest_session()
            assert state["session_id"] in (folder.name, "file_telemetry")
            assert state["equity_history"] in ([], [equity(0), equity(1)])
            assert state["trades"] in ([], [{"id": "t-1"}])
    finally:
        stop.set()
        t.join()


def test_the_operations_are_methods_a_subclass_can_replace(logs, keeper, read):
    folder = keeper()
    lines(folder / "equity_history.jsonl", equity(0))

    class Reader(SessionStateReader):
        def _load_trades(self, session_dir):
            return ["from " + Path(session_dir).name]

        def _empty_state(self):
            return {"session_id": "mine", "equity_history": []}

    r = Reader(BOT, logs)
    assert read(r.load_latest_session)["trades"] == ["from " + folder.name]
    assert read(r._load_session_data, "gone") == {"session_id": "mine", "equity_history": []}
    assert read(r.load_all_sessions) == [read(r.load_latest_session)]
