"""The engine's recent trades (TradingEngine._get_recent_trades) over 10,000 stored trades beside a plain
Python version of the same rules (bench/peers/recent_trades.py), on the same prepared list.

The portfolio is a stub whose `get_trades` hands back a prepared list: trade times as UTC texts ending in
"Z" and as texts with offsets, a third of them from the previous market day, in the order a service keeps
them (close to time order, with stretches out of order). Goal: at least 3x the plain version.
For bench/run.py: `cases()`. Alone:
    PYTHONPATH=build/package /usr/bin/python3 bench/recent_trades.py
"""
import os
import random
import sys
from datetime import date, datetime, timedelta, timezone
from zoneinfo import ZoneInfo

sys.path.append(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # the repository root, after the package

from bench.peers import recent_trades as peer  # noqa: E402
from qorvex.trader_core.execution.cycle_engine import TradingEngine  # noqa: E402

TRADES = 10_000
PKT = ZoneInfo("Asia/Karachi")
SYMBOLS = ["OGDC", "HBL", "PPL", "ENGRO", "LUCK", "MCB", "UBL", "PSO", "FFC", "HUBC"]


class _Portfolio:
    def __init__(self, trades):
        self.trades = trades

    def get_trades(self, *, limit):
        return self.trades[-limit:]


def _stored_trades(rng):
    opening = datetime(2024, 3, 5, 9, 30, tzinfo=PKT)
    trades = []
    for i in range(TRADES):
        day_before = i < TRADES // 3
        at = opening - timedelta(days=1) if day_before else opening
        at += timedelta(seconds=i * 1.7 + rng.uniform(-30, 30))
        if rng.random() < 0.5:
            ts = at.astimezone(timezone.utc).replace(tzinfo=None).isoformat(timespec="microseconds") + "Z"
        else:
            offset = timezone(timedelta(hours=rng.choice([5, 0, -4, 8])))
            ts = at.astimezone(offset).isoformat()
        trades.append({"id": f"t-{i}", "ts": ts, "symbol": rng.choice(SYMBOLS), "side": rng.choice(["BUY", "SELL"]),
                       "quantity": rng.randint(1, 50) * 10, "price": round(rng.uniform(50, 500), 2),
                       "cost": 0.0, "pnl_realized": round(rng.uniform(-500, 500), 2), "fees": 1.5,
                       "slippage_bps": 2.0})
    return trades


def _engine(trades):
    e = TradingEngine.__new__(TradingEngine)
    e.portfolio = _Portfolio(trades)
    e._today_date = date(2024, 3, 5)
    e._local_tz = PKT
    return e


def cases():
    data = _engine(_stored_trades(random.Random(2028)))
    yield {
        "name": f"_get_recent_trades over {TRADES:,} stored trades (a third from the day before)",
        "data": data,
        "native": {"native": lambda e: e._get_recent_trades()},
        "peer": lambda e: peer.get_recent_trades(e),
        "items": TRADES,
    }


if __name__ == "__main__":
    import run  # the runner of `make bench`, for this file alone

    sys.exit(run.main(["recent_trades", *sys.argv[1:]]))
