"""The minute-level replay beside its plain pandas and Python version
(bench/peers/inbar_replay.py), on 1,000,000 minute rows of 5 symbols.

The rows are written to a private PostgreSQL cluster of this benchmark and read
once through the history source (its time is printed beside the cases). Both
sides then load the tables already read, from one stand-in source, so that the
ratio is the engine's own work: `load`, and every 15-minute outer bar of every
symbol resolved with a limit entry and a stop-loss / take-profit bracket (caps
on, rate 0.1, both same-minute rules); the events must be equal.

Run by `make bench` (bench/run.py), or alone through it:
    PYTHONPATH=build/package /usr/bin/python3 bench/inbar_replay.py [--build build]
"""
import os
import random
import sys
import time
from datetime import date, datetime

import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.append(os.path.join(HERE, ".."))  # sim/, after the package

from peers import inbar_replay as peer  # noqa: E402
from qorvex.trader_core.backtesting import inbar  # noqa: E402
from sim.history import sample_rows  # noqa: E402
from sim.history_db import HistoryDb  # noqa: E402

SYMBOLS = ["OGDC", "HBL", "LUCK", "ENGRO", "PPL"]
ROWS_PER_SYMBOL = 200_000
START = date(2024, 1, 1)
COVERAGE = date(2000, 1, 1)
OUTER = pd.Timedelta(minutes=15)


def _read_history():
    """The sample rows written to a cluster of this benchmark and read back once."""
    db = HistoryDb()
    try:
        db.create_table()
        began = time.perf_counter()
        count = db.write(sample_rows(SYMBOLS, START, rows=ROWS_PER_SYMBOL, seed=49))
        wrote = time.perf_counter() - began
        os.environ["QORVEX_HISTORY_DSN"] = db.dsn
        from qorvex.trader_core.data.sources import get_historical_data

        began = time.perf_counter()
        tables = get_historical_data(SYMBOLS, START.isoformat(), "2030-12-31", "1m")
        read = time.perf_counter() - began
    finally:
        db.stop()
    print(f"\n   history source: {count:,} rows written by COPY in {wrote:.2f} s; "
          f"get_historical_data read them (COPY to CSV, read_csv) in {read:.2f} s")
    return tables


def _stub(tables):
    def get_historical_data(symbols, start_date, end_date, interval="1d"):
        return {s: tables.get(s) for s in symbols}
    return get_historical_data


def _native_load(tables):
    import qorvex.trader_core.data.sources as sources

    sources.get_historical_data = _stub(tables)

    def run(_data):
        engine = inbar.InbarReplayEngine([], COVERAGE)
        engine.load(SYMBOLS, datetime(2024, 1, 1), datetime(2030, 12, 31))
        return engine
    return run


def _peer_load(tables):
    def run(_data):
        engine = peer.InbarReplayEngine([], COVERAGE, source=_stub(tables))
        engine.load(SYMBOLS, datetime(2024, 1, 1), datetime(2030, 12, 31))
        return engine
    return run


def _same_store(a, b):
    if list(a._cache) != list(b._cache):
        return False
    return all(a._cache[s].equals(b._cache[s]) and (a._ts_arr[s] == b._ts_arr[s]).all() for s in b._cache)


def _orders(engine, rng):
    """One limit entry and one bracket per 15-minute outer bar of every symbol."""
    entries, brackets = [], []
    for symbol in SYMBOLS:
        table = engine._cache[symbol]
        starts = table["ts"].dt.floor("15min")
        bars = table.groupby(starts, sort=True).agg(o=("open", "first"), h=("high", "max"), l=("low", "min"),
                                                    c=("close", "last"))
        for ws, o, h, lo, c in bars.itertuples(name=None):
            qty = rng.choice([500, 1000, 5000, 20_000])
            limit = round(o * rng.uniform(0.997, 1.001), 2)
            entries.append((symbol, "BUY_LIMIT", limit, None, False, qty, ws, ws + OUTER, o, h, lo, c, ws,
                            True, 0.1))
            sl, tp = round(o * rng.uniform(0.996, 0.999), 2), round(o * rng.uniform(1.001, 1.004), 2)
            rule = rng.choice(["OPEN_TO_CLOSE_DIRECTION", "SL_FIRST"])
            brackets.append((symbol, sl, tp, qty, ws, ws + OUTER, o, h, lo, c, ws, True, 0.1, rule))
    return entries, brackets


def _resolve_all(key):
    def run(data):
        engine = data[key]
        out = [engine.resolve_entry_order(*a) for a in data["entries"]]
        out += [engine.resolve_bracket_exit(*a) for a in data["brackets"]]
        return out
    return run


def cases():
    tables = _read_history()
    rows = sum(len(t) for t in tables.values())
    yield {
        "name": f"load, {len(SYMBOLS)} symbols x {ROWS_PER_SYMBOL:,} minute rows (tables already read)",
        "data": tables,
        "native": {"native": _native_load(tables)},
        "peer": _peer_load(tables),
        "items": rows,
        "same": _same_store,
    }
    engine = _native_load(tables)(None)
    oracle = _peer_load(tables)(None)
    entries, brackets = _orders(engine, random.Random(49))
    data = {"native": engine, "peer": oracle, "entries": entries, "brackets": brackets}
    yield {
        "name": f"resolve_entry_order and resolve_bracket_exit, {len(entries):,} outer bars of 15 minutes "
                f"(caps on, rate 0.1), per call",
        "data": data,
        "native": {"native": _resolve_all("native")},
        "peer": _resolve_all("peer"),
        "items": len(entries) + len(brackets),
        "rounds": 2,  # the peer takes about a minute a round
    }


if __name__ == "__main__":
    import run  # the runner of `make bench`, for this file alone

    sys.exit(run.main(["inbar_replay", *sys.argv[1:]]))
