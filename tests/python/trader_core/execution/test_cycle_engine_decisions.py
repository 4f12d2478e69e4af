"""Batch summaries (_summarize_batch, _summarize_empty_batch, `_last_vwap`), the execution decision
(_decide_execution), order sizes (_position_size_for), signal snapshots (_build_signal_snapshot) and their
comparison (_signals_equal), on engines made with `TradingEngine.__new__` and given the members they read.
The summaries are checked against the plain pandas version in bench/peers/cycle_engine_decisions.py."""

import dataclasses
import json
import math
from datetime import datetime, timedelta, timezone
from decimal import Decimal
from zoneinfo import ZoneInfo

import numpy as np
import pandas as pd
import pytest

from qorvex.trader_core.execution import cycle_engine as ce
from qorvex.trader_core.execution.cycle_engine import EngineConfig, SignalSnapshot, TradingEngine
from qorvex.trader_core.portfolio.service import PortfolioService
from qorvex.trader_core.strategies.base import BaseStrategy
from qorvex.trader_core.strategies.intraday import (
    GapStrategy, OpeningRangeBreakoutStrategy, TimeOfDayMomentumStrategy, VWAPIntradayStrategy,
)
from qorvex.utils.logger import PaperSimLogger
from bench.peers.cycle_engine_decisions import PandasSummaries
from bench.peers import intraday as intraday_peer

PKT = ZoneInfo("Asia/Karachi")
SYMBOL = "OGDC"
CYCLE_END = datetime(2024, 3, 5, 10, 15, tzinfo=PKT)
SESSION_START = datetime(2024, 3, 5, 9, 30, tzinfo=PKT)
CYCLE = timedelta(minutes=15)
CYCLE_START = CYCLE_END - CYCLE


# --- engines, frames and strategies ---------------------------------------------------------------------------
class Signal:
    """A strategy that answers `answer` and records what it was asked."""

    def __init__(self, answer="HOLD"):
        self.answer = answer
        self.asked = []

    def generate_signal(self, symbol, historical_data):
        self.asked.append((symbol, historical_data))
        return self.answer


def engine(config=None, strategy=None, session_start=None, **members):
    e = TradingEngine.__new__(TradingEngine)
    base = {"config": config or EngineConfig(), "_last_vwap": {}, "_cycle_delta": CYCLE,
            "_session_start": session_start, "strategy": strategy or Signal(), "_local_tz": PKT,
            "_paper_logger": None, "portfolio": PortfolioService(initial_cash=1_000_000.0)}
    base.update(members)
    for name, value in base.items():
        setattr(e, name, value)
    return e


def intraday(prices, volumes=None, start="2024-03-05 04:30"):
    """The intraday frame of the history load: `ts` in UTC, `price`, `volume`, in time order."""
    n = len(prices)
    volumes = [100.0] * n if volumes is None else volumes
    return pd.DataFrame({"ts": pd.date_range(start, periods=n, freq="min", tz="UTC"),
                         "price": pd.Series(prices, dtype="float64"), "volume": pd.Series(volumes, dtype="float64")})


def shown(summary):
    """A summary as comparable text: keys in order, each value's type and repr (NaN equal to NaN)."""
    return [(key, type(value).__name__, repr(value)) for key, value in summary.items()]


@pytest.fixture
def lines(monkeypatch):
    out = []
    monkeypatch.setattr(ce, "log_line", lambda text, exc_info=False: out.append(text))
    return out


# --- _decide_execution -----------------------------------------------------------------------------------------
class Lower(str):
    """A text that equals every spelling of itself."""

    def __eq__(self, other):
        return isinstance(other, str) and other.upper() == self.upper()

    __hash__ = str.__hash__


DECISIONS = [
    # summary fields, signal, side, note
    ({"bias": "BUY", "total_volume": 0.0}, "BUY", None, "zero volume"),
    ({"bias": "SELL", "total_volume": -5.0}, "SELL", None, "zero volume"),
    ({"bias": "BUY"}, "BUY", None, "zero volume"),  # a missing volume counts as 0
    ({"bias": "BUY", "total_volume": None}, "BUY", None, "zero volume"),
    ({"bias": "NEUTRAL", "total_volume": 10.0}, "BUY", "BUY", "strategy-driven trade"),
    ({"bias": "NEUTRAL", "total_volume": 10.0}, "SELL", "SELL", "strategy-driven trade"),
    ({"total_volume": 10.0}, "SELL", "SELL", "strategy-driven trade"),  # a missing bias is neutral
    ({"bias": "NEUTRAL", "total_volume": 10.0}, "HOLD", None, "neutral bias"),
    ({"bias": "NEUTRAL", "total_volume": 10.0}, "buy", None, "neutral bias"),
    ({"bias": "NEUTRAL", "total_volume": 10.0}, None, None, "neutral bias"),
    ({"bias": "BUY", "total_volume": 10.0}, "BUY", "BUY", "bias aligned with strategy"),
    ({"bias": "SELL", "total_volume": 1}, "SELL", "SELL", "bias aligned with strategy"),
    ({"bias": "BUY", "total_volume": 10.0}, "HOLD", "BUY", "bias-driven trade"),
    ({"bias": "SELL", "total_volume": 10.0}, "HOLD", "SELL", "bias-driven trade"),
    ({"bias": "BUY", "total_volume": 10.0}, "SELL", "BUY", "bias overrode strategy (SELL)"),
    ({"bias": "SELL", "total_volume": 10.0}, "BUY", "SELL", "bias overrode strategy (BUY)"),
    ({"bias": "BUY", "total_volume": 10.0}, "buy", "BUY", "bias overrode strategy (buy)"),
    ({"bias": "SELL", "total_volume": 10.0}, 1, "SELL", "bias overrode strategy (1)"),
    ({"bias": "BUY", "total_volume": 10.0}, None, "BUY", "bias overrode strategy (None)"),
    ({"bias": "BUY", "total_volume": 10.0}, Lower("hold"), "BUY", "bias-driven trade"),
    ({"bias": "NEUTRAL", "total_volume": float("nan")}, "BUY", "BUY", "strategy-driven trade"),
]


@pytest.mark.parametrize("fields, signal, side, note", DECISIONS)
def test_decision_rule(fields, signal, side, note):
    summary = {"note": "", **fields}
    before = {k: v for k, v in summary.items() if k != "note"}
    got = engine()._decide_execution(summary, signal)
    assert got == side and summary["note"] == note
    assert {k: v for k, v in summary.items() if k != "note"} == before  # only the note is written
    if side is not None:
        assert got is (signal if fields.get("bias", "NEUTRAL") == "NEUTRAL" else fields["bias"])


def test_decision_note_is_added_to_a_summary_without_one():
    summary = {"bias": "BUY", "total_volume": 3.0}
    assert engine()._decide_execution(summary, "HOLD") == "BUY"
    assert list(summary) == ["bias", "total_volume", "note"]


# --- _position_size_for ----------------------------------------------------------------------------------------
SIZES = [
    # config fields, price, shares
    ({}, 123.45, 810),
    ({"min_lot": 100}, 123.45, 800),
    ({"position_notional": 100.0}, 123.45, 1),
    ({"position_notional": 100.0, "min_lot": 50}, 123.45, 50),
    ({"position_notional": 0.0, "min_lot": 10}, 123.45, 10),
    ({"position_notional": -5000.0}, 123.45, 1),
    ({"position_notional": 250, "min_lot": 100}, 1, 200),  # ints stay ints
    ({"min_lot": 0}, 123.45, 810),
    ({"min_lot": -5}, 123.45, 810),
    ({"min_lot": 1}, 50.0, 2000),
    ({"min_lot": 3}, 100.0, 999),
    ({"min_lot": 3}, 33_334.0, 3),  # 2 shares: below one lot
    ({"capital_allocation": 0}, 123.45, 1),
    ({"capital_allocation": 0.0, "min_lot": 25}, 123.45, 25),
    ({"capital_allocation": 0.1}, 100.0, 1000),  # 10% of the equity of 1,000,000
    ({"capital_allocation": 0.1, "position_notional": 5.0, "min_lot": 100}, 7.0, 14200),
    ({}, 0.0, 100_000_000_000),  # the price floor of the rule for direct callers
    ({"min_lot": 100}, -3.0, 100_000_000_000),
    ({"min_lot": 7}, 1e-7, 99_999_999_995),
    ({}, math.inf, 1),
    ({"position_notional": 1e30, "min_lot": 7}, 1.0, int(1e30) // 7 * 7),  # beyond int64
    ({"position_notional": 10**20, "min_lot": 10**19}, 3, 3 * 10**19),
]


@pytest.mark.parametrize("fields, price, shares", SIZES)
def test_position_size(fields, price, shares):
    got = engine(EngineConfig(**fields))._position_size_for(price)
    assert got == shares and type(got) is int


def test_position_size_reads_the_equity_of_the_portfolio():
    portfolio = PortfolioService(initial_cash=500_000.0)
    e = engine(EngineConfig(capital_allocation=0.5, min_lot=100), portfolio=portfolio)
    assert e._position_size_for(99.0) == 2500  # 250,000 // 99 = 2525
    portfolio.record_trade(ts=CYCLE_END, symbol="HBL", side="BUY", quantity=1000, price=100.0, fees=50_000.0)
    equity = portfolio.get_summary().equity
    assert equity < 500_000.0
    assert e._position_size_for(99.0) == int(equity * 0.5 // 99.0) // 100 * 100


def test_position_size_of_a_price_that_is_not_a_number():
    with pytest.raises(ValueError, match="^cannot convert float NaN to integer$"):
        engine()._position_size_for(float("nan"))


# --- _summarize_batch and _summarize_empty_batch against the pandas version -----------------------------------
def random_frame(rng, n, kind):
    price = 100 + np.cumsum(rng.standard_normal(n)) * rng.choice([0.01, 1.0, 50.0])
    volume = rng.integers(0, 5000, n).astype(float)
    if kind == "gaps" and n:
        price[rng.integers(0, n, 3)] = np.nan
        volume[rng.integers(0, n, 3)] = np.nan
    if kind == "zero_volume":
        volume[:] = 0.0
    columns = {"ts": pd.date_range("2024-03-05 04:30", periods=n, freq="min", tz="UTC"), "price": price,
               "volume": volume, "open": price + 0.5}
    if kind == "int_volume":
        columns["volume"] = volume.astype(np.int64)
    if kind == "int_both":
        columns["price"] = np.round(price).astype(np.int64)
        columns["volume"] = volume.astype(np.int64)
    if kind == "object":
        columns["volume"] = pd.Series([int(v) for v in volume], dtype=object)
    if kind == "float32":
        columns["price"] = price.astype(np.float32)
    if kind == "nullable":
        columns["volume"] = pd.array([None if i % 5 == 0 else int(v) for i, v in enumerate(volume)], dtype="Int64")
    if kind == "strided":  # columns of one 2-D block
        block = np.column_stack([price, volume, price + 0.5])
        frame = pd.DataFrame(block, columns=["price", "volume", "open"])
        frame.insert(0, "ts", columns["ts"])
        return frame
    frame = pd.DataFrame(columns)
    if kind == "labels":
        frame.index = pd.Index([f"r{i}" for i in range(n)])
    return frame


KINDS = ["plain", "gaps", "zero_volume", "int_volume", "int_both", "object", "float32", "nullable", "strided",
         "labels"]


@pytest.mark.parametrize("kind", KINDS)
def test_summaries_equal_the_pandas_version(kind):
    rng = np.random.default_rng(KINDS.index(kind))
    e, peer = engine(), PandasSummaries()
    for round_ in range(3):  # later rounds compare with the VWAPs the earlier ones left
        for n in (0, 1, 2, 9, 375, 9000, 20_000):
            symbol = f"S{n}"
            df = random_frame(rng, n, kind)
            before = df.copy()
            got = e._summarize_batch(symbol, df, SESSION_START, CYCLE_END)
            expected = peer._summarize_batch(symbol, df, SESSION_START, CYCLE_END)
            assert type(got) is dict
            assert shown(got) == shown(expected), (kind, n, round_)
            pd.testing.assert_frame_equal(df, before)
            assert shown(e._last_vwap) == shown(peer._last_vwap)


def test_summary_of_a_frame_with_rows():
    e = engine()
    df = intraday([100.0, 101.0, 102.0], [100.0, 300.0, 100.0])
    got = e._summarize_batch(SYMBOL, df, SESSION_START, CYCLE_END)
    assert got == {
        "symbol": SYMBOL, "window_start": "2024-03-05T09:30:00+05:00", "window_end": "2024-03-05T10:15:00+05:00",
        "status": "ok", "bias": "BUY", "delta_pct": 2.0, "total_volume": 500.0, "trades": 3, "vwap": 101.0,
        "strategy_signal": "HOLD", "execution_side": "HOLD", "executed_qty": 0, "execution_price": None,
        "note": "", "last_price": 102.0, "first_price": 100.0}
    assert list(got)[-2:] == ["last_price", "first_price"]
    assert e._last_vwap == {SYMBOL: 101.0}


@pytest.mark.parametrize("prices, volumes, stored, threshold, delta, bias", [
    ([100.0, 102.0], [1.0, 0.0], None, 0.1, 2.0, "BUY"),  # first summary: first to last price
    ([100.0, 98.0], [1.0, 0.0], None, 0.1, -2.0, "SELL"),
    ([100.0, 102.0], [1.0, 0.0], None, 2.0, 2.0, "NEUTRAL"),  # exactly the threshold
    ([100.0, 98.0], [1.0, 0.0], None, 2.0, -2.0, "NEUTRAL"),  # exactly its negative
    ([100.0, 102.0], [1.0, 0.0], None, 1.9999999999999998, 2.0, "BUY"),
    ([90.0, 102.0, 80.0], [0.0, 1.0, 0.0], 100.0, 2.0, 2.0, "NEUTRAL"),  # VWAP 102 against a stored 100
    ([90.0, 98.0, 120.0], [0.0, 1.0, 0.0], 100.0, 0.1, -2.0, "SELL"),
    ([100.0, 102.0], [1.0, 0.0], 0.0, 0.1, 2.0, "BUY"),  # a stored VWAP of 0 counts as none
    ([0.0, 5.0], [1.0, 1.0], None, 0.1, 0.0, "NEUTRAL"),  # first price 0, no stored VWAP
])
def test_change_and_bias(prices, volumes, stored, threshold, delta, bias):
    e = engine(EngineConfig(bias_threshold_pct=threshold))
    if stored is not None:
        e._last_vwap[SYMBOL] = stored
    got = e._summarize_batch(SYMBOL, intraday(prices, volumes), SESSION_START, CYCLE_END)
    assert (got["delta_pct"], got["bias"]) == (delta, bias)


def test_all_zero_volumes_give_the_last_price_as_vwap():
    got = engine()._summarize_batch(SYMBOL, intraday([10.0, 11.0, 12.5], [0.0, 0.0, 0.0]), CYCLE_START, CYCLE_END)
    assert (got["total_volume"], got["vwap"], got["last_price"]) == (0.0, 12.5, 12.5)


def test_last_vwap_over_successive_calls_and_the_paths_that_leave_it():
    e, peer = engine(), PandasSummaries()
    steps = [
        ("OGDC", intraday([100.0, 101.0], [10.0, 30.0])),
        ("HBL", intraday([50.0, 49.0], [5.0, 5.0])),
        ("OGDC", intraday([100.0, 101.0, 104.0], [10.0, 30.0, 60.0])),
        ("OGDC", ce._empty_intraday_frame()),  # no rows: untouched
        ("HBL", intraday([52.0], [0.0])),
    ]
    for symbol, df in steps:
        got = e._summarize_batch(symbol, df, CYCLE_START, CYCLE_END)
        assert shown(got) == shown(peer._summarize_batch(symbol, df, CYCLE_START, CYCLE_END))
        assert shown(e._last_vwap) == shown(peer._last_vwap)
    assert e._last_vwap == {"OGDC": (1000.0 + 3030.0 + 6240.0) / 100.0, "HBL": 52.0}
    empty = e._summarize_batch("OGDC", ce._empty_intraday_frame(), CYCLE_START, CYCLE_END)
    assert (empty["status"], empty["vwap"], empty["last_price"], "first_price" in empty) == (
        "no_trades", None, None, False)


@pytest.mark.parametrize("df", [
    pd.DataFrame({"ts": [1], "price": [1.0]}),
    pd.DataFrame({"ts": [1], "volume": [1.0]}),
    pd.DataFrame({"price": ["a", "b"], "volume": [1.0, 2.0]}),
    pd.DataFrame({"price": [1.0, 2.0], "volume": ["x", "y"]}),
    pd.DataFrame({"price": [Decimal("1"), "b"], "volume": [1, 2]}),
    pd.DataFrame({"price": [1.0, 2.0], "volume": pd.to_datetime(["2024-01-01", "2024-01-02"])}),
])
def test_a_frame_that_fails_leaves_the_memory(df):
    e, peer = engine(), PandasSummaries()
    e._last_vwap[SYMBOL] = peer._last_vwap[SYMBOL] = 77.0
    with pytest.raises(Exception) as expected:
        peer._summarize_batch(SYMBOL, df, CYCLE_START, CYCLE_END)
    with pytest.raises(expected.type) as got:
        e._summarize_batch(SYMBOL, df, CYCLE_START, CYCLE_END)
    assert str(got.value) == str(expected.value)
    assert e._last_vwap == {SYMBOL: 77.0}


@pytest.mark.parametrize("bound", ["2024-03-05T10:15:00", None, 5])
def test_a_window_bound_that_is_not_a_date_time_fails(bound):
    e = engine()
    for call in (lambda: e._summarize_batch(SYMBOL, intraday([1.0]), bound, CYCLE_END),
                 lambda: e._summarize_batch(SYMBOL, intraday([1.0]), CYCLE_START, bound),
                 lambda: e._summarize_empty_batch(SYMBOL, bound, CYCLE_END)):
        with pytest.raises(TypeError):
            call()
    assert e._last_vwap == {}


def test_empty_batch_summary():
    e = engine()
    e._last_vwap[SYMBOL] = 5.0
    utc_end = CYCLE_END.astimezone(timezone.utc)
    got = e._summarize_empty_batch(SYMBOL, CYCLE_START, utc_end)
    assert shown(got) == shown(PandasSummaries()._summarize_empty_batch(SYMBOL, CYCLE_START, utc_end))
    assert got == {
        "symbol": SYMBOL, "window_start": "2024-03-05T10:00:00+05:00", "window_end": "2024-03-05T05:15:00+00:00",
        "status": "no_data", "bias": "NEUTRAL", "delta_pct": 0.0, "total_volume": 0.0, "trades": 0, "vwap": None,
        "strategy_signal": "HOLD", "execution_side": "HOLD", "executed_qty": 0, "execution_price": None,
        "note": "no trades in window", "last_price": None}
    assert e._last_vwap == {SYMBOL: 5.0}
    assert got is not e._summarize_empty_batch(SYMBOL, CYCLE_START, utc_end)  # a new map per call


# --- _build_signal_snapshot ------------------------------------------------------------------------------------
def test_snapshot_fields_and_label():
    strategy = Signal("BUY")
    e = engine(EngineConfig(min_lot=100), strategy, session_start=SESSION_START)
    df = intraday([100.0, 101.0, 102.5], [100.0, 300.0, 100.0])
    snapshot, summary = e._build_signal_snapshot(SYMBOL, df, CYCLE_END)

    assert type(snapshot) is SignalSnapshot
    assert dataclasses.asdict(snapshot) == dataclasses.asdict(SignalSnapshot(
        symbol=SYMBOL, side="BUY", strategy_signal="BUY", bias="BUY", generated_at=CYCLE_END, signal_price=102.5,
        vwap=summary["vwap"], target_qty=900, note="bias aligned with strategy", delta_pct=summary["delta_pct"],
        executed_at=None, batch_label="10:15 PKT"))
    assert snapshot.generated_at is CYCLE_END and snapshot.signal_id is None
    assert [type(snapshot.signal_price), type(snapshot.vwap), type(snapshot.delta_pct), type(snapshot.target_qty)] \
        == [float, float, float, int]
    assert strategy.asked == [(SYMBOL, df)] and strategy.asked[0][1] is df
    assert list(summary)[-4:] == ["last_price", "first_price", "target_qty", "signal_price"]
    assert (summary["strategy_signal"], summary["execution_side"], summary["note"]) == (
        "BUY", "BUY", "bias aligned with strategy")
    assert (summary["target_qty"], summary["signal_price"]) == (900, 102.5)


def test_snapshot_label_follows_a_replaced_local_time_format():
    e = engine(strategy=Signal("SELL"))
    e._format_local_time = lambda when, fmt="%H:%M %Z": f"label {when.isoformat()} {fmt}"
    snapshot, _ = e._build_signal_snapshot(SYMBOL, intraday([100.0, 100.0]), CYCLE_END)
    assert snapshot.batch_label == "label 2024-03-05T10:15:00+05:00 %H:%M %Z"


@pytest.mark.parametrize("session_start, window_start", [
    (None, "2024-03-05T10:00:00+05:00"),
    (SESSION_START, "2024-03-05T09:30:00+05:00"),
    (datetime(2024, 3, 5, 4, 30, tzinfo=timezone.utc), "2024-03-05T04:30:00+00:00"),
])
def test_window_of_a_frame_with_rows(session_start, window_start):
    e = engine(session_start=session_start)
    seen = []
    real = e._summarize_batch
    e._summarize_batch = lambda *args: seen.append(args[2:]) or real(*args)
    _, summary = e._build_signal_snapshot(SYMBOL, intraday([100.0, 100.0]), CYCLE_END)
    assert seen == [(session_start or CYCLE_START, CYCLE_END)]
    assert (summary["window_start"], summary["window_end"]) == (window_start, "2024-03-05T10:15:00+05:00")


def test_window_start_is_written_again_over_the_summary_of_a_replaced_summarizer():
    e = engine(session_start=SESSION_START)
    e._summarize_batch = lambda symbol, df, start, end: {"bias": "NEUTRAL", "total_volume": 1.0, "note": "",
                                                         "window_start": "x", "window_end": "y"}
    e.strategy = Signal("BUY")
    snapshot, summary = e._build_signal_snapshot(SYMBOL, intraday([100.0]), CYCLE_END)
    assert list(summary) == ["bias", "total_volume", "note", "window_start", "window_end", "strategy_signal",
                             "execution_side", "target_qty", "signal_price"]
    assert summary["window_start"] == "2024-03-05T09:30:00+05:00"
    # a summary without `vwap` or `delta_pct`: the last price and 0.0
    assert (snapshot.vwap, snapshot.delta_pct, snapshot.bias) == (100.0, 0.0, "NEUTRAL")


@pytest.mark.parametrize("session_start", [None, SESSION_START])
def test_an_empty_frame_does_not_ask_the_strategy(session_start):
    strategy = Signal("BUY")
    e = engine(strategy=strategy, session_start=session_start)
    e._last_vwap[SYMBOL] = 3.0
    snapshot, summary = e._build_signal_snapshot(SYMBOL, ce._empty_intraday_frame(), CYCLE_END)
    assert snapshot is None and strategy.asked == []
    assert summary == e._summarize_empty_batch(SYMBOL, CYCLE_START, CYCLE_END)
    assert e._last_vwap == {SYMBOL: 3.0}


@pytest.mark.parametrize("vwap", [0.0, None, "missing"])
def test_snapshot_vwap_falls_back_to_the_last_price(vwap):
    e = engine(strategy=Signal("BUY"))
    real = e._summarize_batch

    def summarize(*args):
        summary = real(*args)
        if vwap == "missing":
            del summary["vwap"]
        else:
            summary["vwap"] = vwap
        return summary
    e._summarize_batch = summarize
    snapshot, _ = e._build_signal_snapshot(SYMBOL, intraday([100.0, 100.0, 104.0], [5.0, 5.0, 5.0]), CYCLE_END)
    assert snapshot.vwap == snapshot.signal_price == 104.0


@pytest.mark.parametrize("signal, side, note", [
    ("HOLD", None, "neutral bias"),
    ("SELL", "SELL", "strategy-driven trade"),
    ("buy", None, "neutral bias"),
])
def test_snapshot_under_a_neutral_bias(signal, side, note):
    e = engine(strategy=Signal(signal))
    snapshot, summary = e._build_signal_snapshot(SYMBOL, intraday([100.0, 100.05]), CYCLE_END)
    assert summary["bias"] == "NEUTRAL" and summary["strategy_signal"] == signal and summary["note"] == note
    assert summary["execution_side"] == (side or "HOLD")
    assert (snapshot.side, snapshot.note) == (side, note) if side else snapshot is None
    assert ("target_qty" in summary) == (side is not None)


@pytest.mark.parametrize("signal", ["SELL", "buy"])
def test_bias_overrides_the_strategy(signal):
    e = engine(strategy=Signal(signal))
    snapshot, summary = e._build_signal_snapshot(SYMBOL, intraday([100.0, 103.0]), CYCLE_END)
    assert (snapshot.side, snapshot.strategy_signal, snapshot.note) == (
        "BUY", signal, f"bias overrode strategy ({signal})")
    assert summary["execution_side"] == "BUY" and summary["strategy_signal"] == signal


def test_zero_volume_asks_the_strategy_and_decides_nothing():
    strategy = Signal("BUY")
    e = engine(strategy=strategy)
    snapshot, summary = e._build_signal_snapshot(SYMBOL, intraday([100.0, 103.0], [0.0, 0.0]), CYCLE_END)
    assert snapshot is None and len(strategy.asked) == 1
    assert (summary["note"], summary["execution_side"], summary["strategy_signal"]) == ("zero volume", "HOLD", "BUY")


@pytest.mark.parametrize("last", [0.0, -4.0, float("nan"), float("inf"), -float("inf")])
@pytest.mark.parametrize("signal", ["BUY", "SELL", "HOLD"])
def test_no_decision_at_a_price_that_cannot_be_traded(last, signal):
    e = engine(strategy=Signal(signal))
    e._position_size_for = lambda price: pytest.fail("sized at an unusable price")
    df = intraday([100.0, 100.0, last], [10.0, 10.0, 10.0])
    decided = e._decide_execution(dict(e._summarize_batch(SYMBOL, df, CYCLE_START, CYCLE_END)), signal)
    e._last_vwap.clear()
    snapshot, summary = e._build_signal_snapshot(SYMBOL, df, CYCLE_END)
    assert snapshot is None and "target_qty" not in summary and "signal_price" not in summary
    assert summary["strategy_signal"] == signal and summary["execution_side"] == "HOLD"
    assert summary["note"] == ("invalid price" if decided else "neutral bias")


def test_strategy_returning_an_unusual_signal_keeps_it():
    e = engine(strategy=Signal(np.str_("SELL")))
    snapshot, summary = e._build_signal_snapshot(SYMBOL, intraday([100.0, 100.0]), CYCLE_END)
    assert type(summary["strategy_signal"]) is np.str_ and snapshot.side == "SELL"
    assert snapshot.note == "strategy-driven trade"


class Broken(BaseStrategy):
    """A user strategy whose full-range form fails."""

    def generate_signals(self, historical_data):
        raise ValueError("no bars for you")


def read_events(root):
    path = root / "bot-1" / "system.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def test_a_strategy_that_raises(tmp_path, lines, clock):
    clock(datetime(2024, 3, 5, 10, 15, 5, tzinfo=PKT))
    e = engine(strategy=Broken(), _paper_logger=PaperSimLogger(bot_id="bot-1", log_root=tmp_path))
    snapshot, summary = e._build_signal_snapshot(SYMBOL, intraday([100.0, 103.0]), CYCLE_END)
    assert snapshot is None
    assert (summary["note"], summary["execution_side"], summary["strategy_signal"]) == (
        "strategy_error", "HOLD", "HOLD")
    assert summary["bias"] == "BUY" and summary["window_start"] == "2024-03-05T10:00:00+05:00"
    assert lines == ["Strategy error for OGDC: no bars for you"]
    (event,) = read_events(tmp_path)
    assert event == {"ts": "2024-03-05T10:15:05+05:00", "event": "strategy_error",
                     "message": "Strategy error for OGDC: no bars for you", "level": "error",
                     "context": {"symbol": SYMBOL}}


def test_a_strategy_error_without_a_paper_logger_is_a_console_line(lines):
    e = engine(strategy=Broken())
    snapshot, summary = e._build_signal_snapshot(SYMBOL, intraday([100.0, 103.0]), CYCLE_END)
    assert snapshot is None and summary["note"] == "strategy_error"
    assert lines == ["Strategy error for OGDC: no bars for you"]


def test_interrupts_of_the_strategy_pass():
    class Interrupted:
        def generate_signal(self, symbol, df):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        engine(strategy=Interrupted())._build_signal_snapshot(SYMBOL, intraday([100.0]), CYCLE_END)


def test_other_failures_reach_the_caller(lines):
    e = engine(strategy=Signal("BUY"))
    e.portfolio = None
    e.config = EngineConfig(capital_allocation=0.5)
    with pytest.raises(AttributeError):
        e._build_signal_snapshot(SYMBOL, intraday([100.0, 103.0]), CYCLE_END)
    assert lines == []


# --- _signals_equal --------------------------------------------------------------------------------------------
def snapshot(**over):
    fields = dict(symbol=SYMBOL, side="BUY", strategy_signal="HOLD", bias="BUY", generated_at=CYCLE_END,
                  signal_price=101.0, vwap=100.5, target_qty=900, note="bias-driven trade", delta_pct=0.4,
                  executed_at=None, batch_label="10:15 PKT")
    fields.update(over)
    return SignalSnapshot(**fields)


@pytest.mark.parametrize("field, value", [
    ("symbol", "HBL"), ("bias", "SELL"), ("generated_at", CYCLE_END + CYCLE), ("signal_price", 99.0),
    ("vwap", 1.0), ("note", "other"), ("delta_pct", -3.0), ("batch_label", None), ("executed_at", CYCLE_END),
    ("signal_id", "bot_OGDC_2024"),
])
def test_signals_equal_ignores(field, value):
    a, b = snapshot(), snapshot()
    if field == "signal_id":
        b.signal_id = value
    else:
        b = dataclasses.replace(b, **{field: value})
    assert TradingEngine._signals_equal(a, b) is True and engine()._signals_equal(b, a) is True


@pytest.mark.parametrize("field, value", [("side", "SELL"), ("side", None), ("strategy_signal", "BUY"),
                                          ("target_qty", 901)])
def test_signals_differ_on(field, value):
    assert TradingEngine._signals_equal(snapshot(), snapshot(**{field: value})) is False


def test_signals_equal_compares_in_order_and_stops_at_the_first_difference():
    class Probe:
        def __init__(self, log, **fields):
            self.log, self.fields = log, fields

        def __getattr__(self, name):
            self.log.append(name)
            return self.fields[name]

    log = []
    a = Probe(log, side="BUY", strategy_signal="X", target_qty=1)
    b = Probe(log, side="BUY", strategy_signal="Y", target_qty=1)
    assert TradingEngine._signals_equal(a, b) is False
    assert log == ["side", "side", "strategy_signal", "strategy_signal"]
    assert TradingEngine._signals_equal(snapshot(target_qty=5), snapshot(target_qty=5.0)) is True


# --- built-in strategies deciding on intraday frames ----------------------------------------------------------
def bars(closes, start="2024-03-05 04:30", volume=1000.0, opens=None):
    """An intraday frame with the bar columns the strategies read: one close per minute from `start` (UTC)."""
    closes = list(closes)
    n = len(closes)
    opens = closes if opens is None else opens
    return pd.DataFrame({
        "ts": pd.date_range(start, periods=n, freq="min", tz="UTC"), "price": closes, "volume": [volume] * n,
        "open": opens, "high": [c + 0.05 for c in closes], "low": [c - 0.05 for c in closes], "close": closes})


def breakout_up():
    return bars([100.0] * 30 + [100.02, 100.03, 100.5])


def vwap_drop():
    return bars([100.0] * 20 + [98.0])


def gap_up():
    day1 = bars([100.0] * 5, start="2024-03-04 10:00")
    day2 = bars([103.0], start="2024-03-05 04:30", opens=[103.0])
    return pd.concat([day1, day2], ignore_index=True)


def entry_momentum():
    return bars([100.0, 100.1, 100.2, 100.3, 100.4, 100.6], start="2024-03-05 14:25")


@pytest.mark.parametrize("strategy, peer, make, signal, side, note", [
    (OpeningRangeBreakoutStrategy(), intraday_peer.OpeningRangeBreakout(), breakout_up, "BUY", "BUY",
     "bias aligned with strategy"),
    (VWAPIntradayStrategy(), intraday_peer.VWAPIntraday(), vwap_drop, "BUY", "SELL", "bias overrode strategy (BUY)"),
    (VWAPIntradayStrategy(direction="momentum"), intraday_peer.VWAPIntraday(direction="momentum"), vwap_drop,
     "SELL", "SELL", "bias aligned with strategy"),
    (GapStrategy(), intraday_peer.Gap(), gap_up, "BUY", "BUY", "bias aligned with strategy"),
    (TimeOfDayMomentumStrategy(), intraday_peer.TimeOfDayMomentum(), entry_momentum, "BUY", "BUY",
     "bias aligned with strategy"),
])
def test_builtin_strategies_decide_through_the_snapshot(strategy, peer, make, signal, side, note):
    df = make()
    assert peer.generate_signal(SYMBOL, df) == signal
    e = engine(strategy=strategy)
    snapshot, summary = e._build_signal_snapshot(SYMBOL, df, CYCLE_END)
    assert summary["strategy_signal"] == signal
    assert (snapshot.side, snapshot.strategy_signal, snapshot.note) == (side, signal, note)
    assert snapshot.target_qty == 100_000.0 // df["price"].iloc[-1]


def test_a_builtin_strategy_refusing_the_frame_is_a_strategy_error(lines):
    df = intraday([100.0, 101.0]).drop(columns="ts")
    e = engine(strategy=VWAPIntradayStrategy())
    snapshot, summary = e._build_signal_snapshot(SYMBOL, df, CYCLE_END)
    assert snapshot is None and summary["note"] == "strategy_error"
    assert lines == ["Strategy error for OGDC: VWAPIntradayStrategy requires 'ts' and 'volume' columns"]
