"""The dashboard session-state reader written plainly in Python: json.loads per
line, csv.DictReader, pathlib; the same files and states as
qorvex.dashboard.state_reader."""
import csv
import json
from pathlib import Path


class SessionStateReader:
    def __init__(self, bot_id, log_dir):
        self.bot_id = bot_id
        self.log_dir = Path(log_dir) / bot_id

    def _json_lines(self, path):
        if not path.exists():
            return
        try:
            with open(path, encoding="utf-8") as f:
                for line in f:
                    line = line.strip()
                    if not line:
                        continue
                    try:
                        yield json.loads(line)
                    except json.JSONDecodeError:
                        continue
        except FileNotFoundError:
            return

    def _json_file(self, path):
        if not path.exists():
            return None
        try:
            with open(path, encoding="utf-8") as f:
                return json.load(f)
        except (FileNotFoundError, json.JSONDecodeError):
            return None

    def load_latest_session(self):
        pointer = self._json_file(self.log_dir / "active_session.json")
        if pointer is not None:
            session_id = pointer.get("session_id")
            if session_id:
                return self._load_session_data(session_id)
        if self.log_dir.exists():
            return self._load_file_telemetry_data()
        return self._empty_state()

    def load_all_sessions(self, limit=10):
        registry = self.log_dir / "sessions.jsonl"
        if not registry.exists():
            return []
        pairs, seen = [], set()
        for entry in self._json_lines(registry):
            session_id = entry.get("session_id")
            if not session_id or session_id in seen:
                continue
            seen.add(session_id)
            pairs.append((entry.get("start_time", ""), session_id))
        pairs.sort(reverse=True)
        states = []
        for _, session_id in pairs[:limit]:
            state = self._load_session_data(session_id)
            if state["equity_history"]:
                states.append(state)
        return states

    def _load_session_data(self, session_id):
        session_dir = self.log_dir / session_id
        if not session_dir.exists():
            return self._empty_state()
        info = self._json_file(session_dir / "session_info.json")
        info = {} if info is None else info
        equity = self._load_equity_history(session_dir)
        trades = self._load_trades(session_dir)
        positions = self._load_latest_positions(session_dir)
        return {"session_id": session_id, "session_info": info, "equity_history": equity, "trades": trades,
                "snapshot": self._build_latest_snapshot(equity, positions, info)}

    def _load_equity_history(self, session_dir):
        return list(self._json_lines(session_dir / "equity_history.jsonl"))

    def _load_trades(self, session_dir):
        path = session_dir / "trades.csv"
        if not path.exists():
            return []
        try:
            with open(path, encoding="utf-8", newline="") as f:
                return list(csv.DictReader(f))
        except (csv.Error, FileNotFoundError):
            return []

    def _load_latest_positions(self, session_dir):
        latest = {}
        for record in self._json_lines(session_dir / "positions_snapshot.jsonl"):
            latest = record
        return latest

    def _snapshot(self, status, last, symbols, positions, prices, equity_history):
        timestamp = last.get("timestamp", "")
        return {
            "bot": {"id": self.bot_id, "symbols": symbols},
            "status": status,
            "equity": last.get("equity", 0.0),
            "cash": last.get("cash", 0.0),
            "positions_value": last.get("positions_value", 0.0),
            "positions": positions,
            "prices": prices,
            "metrics": {},
            "recent_trades": [],
            "last_cycle": {"timestamp": timestamp, "trades": [], "batches": [], "total_fees": 0.0,
                           "avg_slippage_bps": 0.0},
            "equity_history": equity_history,
            "updated_at": timestamp,
        }

    def _build_latest_snapshot(self, equity_history, positions_snapshot, session_info):
        last = equity_history[-1] if equity_history else {}
        return self._snapshot("restored", last, session_info.get("symbols", []),
                              positions_snapshot.get("positions", []), positions_snapshot.get("prices", {}),
                              equity_history)

    def _load_file_telemetry_data(self):
        trades = []
        path = self.log_dir / "trades.csv"
        if path.exists():
            try:
                with open(path, encoding="utf-8", newline="") as f:
                    for row in csv.DictReader(f):
                        trades.append({"timestamp": row.get("timestamp", ""), "symbol": row.get("symbol", ""),
                                       "side": row.get("side", ""), "quantity": row.get("quantity", 0),
                                       "price": row.get("price", 0), "pnl_realized": row.get("realized_pnl", 0),
                                       "commission": 0, "note": ""})
            except (csv.Error, FileNotFoundError):
                pass
        equity = [{"timestamp": m.get("timestamp", ""), "equity": m.get("equity", 0.0), "cash": m.get("cash", 0.0),
                   "positions_value": m.get("positions_value", 0.0)}
                  for m in self._json_lines(self.log_dir / "metrics.jsonl")]
        last = equity[-1] if equity else {}
        return {"session_id": "file_telemetry", "session_info": {}, "equity_history": equity, "trades": trades,
                "snapshot": self._snapshot("restored", last, [], [], {}, equity)}

    def _empty_state(self):
        return {"session_id": None, "session_info": {}, "equity_history": [], "trades": [],
                "snapshot": self._snapshot("no_data", {}, [], [], {}, [])}
