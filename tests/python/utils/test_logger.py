"""The paper logger: its JSON-lines files, the backend hook, its folders and refusals."""

import inspect
import json
from datetime import datetime, timezone
from zoneinfo import ZoneInfo

import pytest

from qorvex.utils.logger import PaperSimLogger

PKT = ZoneInfo("Asia/Karachi")
T0 = datetime(2025, 1, 6, 10, 15, tzinfo=PKT)
NAN = float("nan")


def _refuse(token):
    raise ValueError(f"{token} is not JSON")


def lines(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line, parse_constant=_refuse) for line in f.read().splitlines()]


@pytest.fixture
def hook_calls():
    return []


@pytest.fixture
def paper(tmp_path, hook_calls, clock):
    clock(datetime(2025, 1, 6, 5, 0, 0, 500000, tzinfo=timezone.utc))
    return PaperSimLogger(bot_id="bot-1", log_root=tmp_path / "logs" / "streams",
                          backend_hook=lambda **kw: hook_calls.append(kw))


def test_log_root_is_made_with_its_parents(paper, tmp_path):
    assert (tmp_path / "logs" / "streams" / "bot-1").is_dir()
    assert bool(paper) is True
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY
               for p in inspect.signature(PaperSimLogger).parameters.values())
    assert inspect.signature(PaperSimLogger).parameters["backend_hook"].default is None


def test_system_events_are_recorded_then_forwarded(paper, hook_calls, tmp_path):
    ctx = {"symbols": ["OGDC", "ÖGDC"], "at": T0, "ratio": NAN}
    paper.log_system(event="bot_started", message="Paper trading engine started", level="info", context=ctx)
    paper.log_system(event="bot_stopped", message="Paper trading engine stopped", level="info", context=None)
    records = lines(tmp_path / "logs" / "streams" / "bot-1" / "system.jsonl")
    assert records == [
        {"ts": "2025-01-06T10:00:00.500000+05:00", "event": "bot_started", "message": "Paper trading engine started",
         "level": "info", "context": {"symbols": ["OGDC", "ÖGDC"], "at": "2025-01-06T10:15:00+05:00",
                                      "ratio": None}},
        {"ts": "2025-01-06T10:00:00.500000+05:00", "event": "bot_stopped", "message": "Paper trading engine stopped",
         "level": "info", "context": None},
    ]
    assert [list(r) for r in records] == [["ts", "event", "message", "level", "context"]] * 2
    assert hook_calls == [
        {"level": "info", "message": "Paper trading engine started", "context": ctx, "stream": "system"},
        {"level": "info", "message": "Paper trading engine stopped", "context": {}, "stream": "system"},
    ]


def test_trade_price_and_portfolio_lines_stay_local(paper, hook_calls, tmp_path):
    paper.log_trade(timestamp=T0, symbol="OGDC", side="BUY", quantity=100, price=201.5, cost=20150.0,
                    commission=30.23, cash_before=1_000_000.0, cash_after=979_819.77, position_before=0,
                    position_after=100, realized_pnl=0.0, equity_after=999_969.77, unrealized_after=0.0,
                    slippage_value=0.1)
    paper.log_price_update(timestamp=T0, symbol="OGDC", new_price=203.0, position_qty=100, unrealized_pnl=150.0,
                           equity=1_000_119.77)
    paper.log_price_update(timestamp=T0, symbol="OGDC", old_price=203.0, new_price=NAN, position_qty=100,
                           unrealized_pnl=float("inf"), equity=1_000_119.77)
    paper.log_portfolio_snapshot(timestamp=T0, cash=979_819.77, positions_value=20_300.0, equity=1_000_119.77,
                                 realized_pnl=0.0, unrealized_pnl=150.0)
    folder = tmp_path / "logs" / "streams" / "bot-1"
    (t,) = lines(folder / "trades.jsonl")
    assert list(t) == ["timestamp", "symbol", "side", "quantity", "price", "cost", "commission", "cash_before",
                       "cash_after", "position_before", "position_after", "realized_pnl", "equity_after",
                       "unrealized_after", "slippage_value"]
    assert t["timestamp"] == "2025-01-06T10:15:00+05:00" and t["quantity"] == 100 and t["slippage_value"] == 0.1
    first, second = lines(folder / "prices.jsonl")
    assert first == {"timestamp": "2025-01-06T10:15:00+05:00", "symbol": "OGDC", "old_price": None,
                     "new_price": 203.0, "position_qty": 100, "unrealized_pnl": 150.0, "equity": 1_000_119.77}
    assert (second["old_price"], second["new_price"], second["unrealized_pnl"]) == (203.0, None, None)
    assert lines(folder / "portfolio.jsonl") == [
        {"timestamp": "2025-01-06T10:15:00+05:00", "cash": 979_819.77, "positions_value": 20_300.0,
         "equity": 1_000_119.77, "realized_pnl": 0.0, "unrealized_pnl": 150.0}]
    assert hook_calls == []


def test_without_a_hook_nothing_is_forwarded(tmp_path):
    paper = PaperSimLogger(bot_id="bot-1", log_root=str(tmp_path))
    paper.log_system(event="cycle_error", message="boom", level="error", context={"cycle": 3})
    assert lines(tmp_path / "bot-1" / "system.jsonl")[0]["context"] == {"cycle": 3}


def test_calls_take_keywords_only(paper):
    with pytest.raises(TypeError):
        paper.log_system("bot_started", "m", "info", None)
    with pytest.raises(TypeError):
        paper.log_portfolio_snapshot(timestamp=T0, cash=1.0)


@pytest.mark.parametrize("bot_id, error", [(".", ValueError), ("..", ValueError), ("a/b", ValueError),
                                           ("a\0b", ValueError), (7, TypeError)])
def test_a_refused_bot_identifier_makes_nothing(tmp_path, bot_id, error):
    with pytest.raises(error, match="bot_id must"):
        PaperSimLogger(bot_id=bot_id, log_root=tmp_path / "streams")
    assert not (tmp_path / "streams").exists()


def test_failures_are_raised_and_leave_no_line(paper, hook_calls, tmp_path):
    folder = tmp_path / "logs" / "streams" / "bot-1"
    with pytest.raises(TypeError):
        paper.log_system(event="e", message="m", level="info", context={"obj": object()})
    assert not (folder / "system.jsonl").exists() and hook_calls == []
    (folder / "portfolio.jsonl").mkdir()
    with pytest.raises(IsADirectoryError):
        paper.log_portfolio_snapshot(timestamp=T0, cash=1.0, positions_value=0.0, equity=1.0, realized_pnl=0.0,
                                     unrealized_pnl=0.0)
