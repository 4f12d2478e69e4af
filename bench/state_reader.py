"""SessionStateReader beside a plain-Python reader (json.loads per line,
csv.DictReader) on the same files: the latest session of a long run, and the
ten newest sessions of a bot.

For bench/run.py: `cases()` yields the cases in its convention. Alone:
    PYTHONPATH=build/package /usr/bin/python3 bench/state_reader.py
Goal: at least 1.3x the plain reader on both. The floor is the host's JSON scanner and csv
reader alone on texts split beforehand, on the lines the reader must parse (every equity
line, the last positions line that parses): the reader calls both, so its cost is shown as
a multiple of theirs.

The files are written as the session keeper and the telemetry sinks write them
(one JSON line per report for the equity and positions files, the sink's trade
columns), on a memory file system when there is one (/dev/shm).
"""
import csv
import io
import json
import os
import sys
import time
from datetime import datetime, timedelta, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from _scratch import scratch_dir  # noqa: E402
from peers import state_reader as peer  # noqa: E402

from qorvex.dashboard.state_reader import SessionStateReader  # noqa: E402

BOT = "bench-bot"
SYMBOLS = ["OGDC", "PPL", "HBL", "ENGRO", "LUCK", "MCB"]
TRADE_COLUMNS = ("id", "timestamp", "symbol", "side", "quantity", "price", "cost", "pnl_realized", "commission",
                 "slippage_bps", "source", "strategy_name", "execution_type")
T0 = datetime(2025, 1, 6, 4, 30, tzinfo=timezone.utc)

_root = scratch_dir("qorvex-bench-reader-")


def _stamp(i):
    return (T0 + timedelta(seconds=15 * i)).isoformat()


def _write_session(bot_dir, session_id, start, lines, trades):
    folder = os.path.join(bot_dir, session_id)
    os.makedirs(folder)
    info = {"session_id": session_id, "bot_id": BOT, "start_time": start, "end_time": None, "mode": "paper",
            "initial_cash": 1_000_000.0, "symbols": SYMBOLS, "config": {}}
    with open(os.path.join(folder, "session_info.json"), "w", encoding="utf-8") as f:
        f.write(json.dumps(info, indent=2))
    with open(os.path.join(bot_dir, "sessions.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps(info) + "\n")
    with open(os.path.join(folder, "equity_history.jsonl"), "w", encoding="utf-8") as eq, \
            open(os.path.join(folder, "positions_snapshot.jsonl"), "w", encoding="utf-8") as pos:
        for i in range(lines):
            cash = 1_000_000.0 - i * 0.37
            value = 20_300.73 + (i % 97) * 1.25
            eq.write(json.dumps({"timestamp": _stamp(i), "bot_id": BOT, "status": "ok", "equity": cash + value,
                                 "cash": cash, "positions_value": value, "total_fees": round(i * 0.01, 2),
                                 "avg_slippage_bps": 2.5, "initial_cash": 1_000_000.0}) + "\n")
            pos.write(json.dumps({"timestamp": _stamp(i),
                                  "positions": [{"symbol": "OGDC", "qty": 100 + i % 7, "avg_cost": 201.5,
                                                 "current_price": 203.0 + (i % 13) / 4}],
                                  "prices": {"OGDC": 203.0 + (i % 13) / 4, "PPL": 112.5}}) + "\n")
    buf = io.StringIO(newline="")
    writer = csv.DictWriter(buf, fieldnames=TRADE_COLUMNS)
    writer.writeheader()
    for i in range(trades):
        writer.writerow({"id": f"t-{i}", "timestamp": _stamp(i), "symbol": SYMBOLS[i % len(SYMBOLS)],
                         "side": "BUY" if i % 2 else "SELL", "quantity": 100 + i % 50, "price": 200 + (i % 40) / 4,
                         "cost": 20_150.0 + i, "pnl_realized": 0.0 if i % 2 else 12.5, "commission": 30.23,
                         "slippage_bps": 5.0, "source": "strategy", "strategy_name": "MomentumRSI",
                         "execution_type": "SIGNAL"})
    with open(os.path.join(folder, "trades.csv"), "w", encoding="utf-8", newline="") as f:
        f.write(buf.getvalue())


def _bot(name, sessions):
    log_dir = os.path.join(_root, name)
    bot_dir = os.path.join(log_dir, BOT)
    os.makedirs(bot_dir)
    for k, (lines, trades) in enumerate(sessions):
        start = (T0 + timedelta(days=k)).isoformat()
        session_id = (T0 + timedelta(days=k)).strftime("%Y%m%d_%H%M%S") + f"_{k:08x}"
        _write_session(bot_dir, session_id, start, lines, trades)
    with open(os.path.join(bot_dir, "active_session.json"), "w", encoding="utf-8") as f:
        f.write(json.dumps({"session_id": session_id, "updated_at": start}, indent=2))
    return log_dir


def _host_parsers_alone(log_dir):
    """The floor: the host's JSON scanner over every equity line and the last positions line,
    and its csv reader over every trade file, on texts read and split beforehand, keeping what
    the reader keeps; returns the seconds of those loops."""
    scan = json.JSONDecoder().scan_once
    sessions = []
    bot_dir = os.path.join(log_dir, BOT)
    for entry in sorted(os.listdir(bot_dir)):
        folder = os.path.join(bot_dir, entry)
        if os.path.isdir(folder):
            texts = []
            for name in ("equity_history.jsonl", "positions_snapshot.jsonl"):
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    texts.append([line.strip() for line in f])
            with open(os.path.join(folder, "trades.csv"), encoding="utf-8", newline="") as f:
                texts.append(f.read())
            sessions.append(texts)
    start = time.perf_counter()
    kept = []
    for equity_lines, position_lines, trades in sessions:
        records = [scan(text, 0)[0] for text in equity_lines]
        latest = scan(position_lines[-1], 0)[0]
        kept.append((records, latest, list(csv.reader(io.StringIO(trades, newline="")))))
    elapsed = time.perf_counter() - start
    del kept
    return elapsed


def _case(name, log_dir, call):
    """`call(reader)` on a native and a plain reader of the same bot."""
    return {
        "name": name,
        "data": log_dir,
        "peer": lambda d: call(peer.SessionStateReader(BOT, d)),
        "floor": _host_parsers_alone,
        "native": {"SessionStateReader": lambda d: call(SessionStateReader(BOT, d))},
        "items": 420_000,  # equity and positions lines, trade rows
    }


def cases():
    yield _case("load_latest_session: 200,000 equity and positions lines, 20,000 trade rows",
                _bot("latest", [(200_000, 20_000)]), lambda r: r.load_latest_session())
    yield _case("load_all_sessions(): ten sessions of 20,000 equity and positions lines, 2,000 trade rows",
                _bot("many", [(20_000, 2_000)] * 10), lambda r: r.load_all_sessions())

if __name__ == "__main__":
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__))))
    import run

    for case in cases():
        run.run_case(case, 3)
