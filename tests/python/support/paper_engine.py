"""A constructed TradingEngine that trades on real parts, for the tests of its fills.

    engine = paper_engine(tmp_path, service, cash=50_000.0, slippage_bps=10.0)
    ...
    (line,) = trade_lines(engine)           # the paper logger's trades.jsonl, read back
    (event,) = system_events(engine)        # its system.jsonl

The engine is built by its own constructor in `tmp_path` (the working directory must
already be `tmp_path`: the wallet and the paper logger's files go under it), with
a PortfolioService on the SQLite file `tmp_path`/"portfolio.db" holding `cash` and
`positions` ({symbol: (qty, avg_cost)}, bought at that cost without fees), a
NullTelemetry sink, bot "fills-bot" and the strategy name "probe". Further keywords
are EngineConfig fields; `allow_short` goes to the portfolio too.
"""

import json
from datetime import datetime, timezone

from qorvex.trader_core.execution.cycle_engine import EngineConfig, TradingEngine
from qorvex.trader_core.execution.telemetry import NullTelemetry
from qorvex.trader_core.portfolio.service import PortfolioService

BOT = "fills-bot"
OPENED = datetime(2024, 3, 4, 5, 0, tzinfo=timezone.utc)


class Strategy:
    name = "probe"


class Polling:
    """A polling data service that the fills under test never ask."""


def paper_engine(tmp_path, service=None, *, cash=1_000_000.0, positions=None, **config):
    allow_short = config.get("allow_short", False)
    portfolio = PortfolioService(initial_cash=cash + sum(q * c for q, c in (positions or {}).values()),
                                 allow_short=allow_short, db_url=f"sqlite:///{tmp_path / 'portfolio.db'}")
    for symbol, (qty, avg_cost) in (positions or {}).items():
        portfolio.record_trade(ts=OPENED, symbol=symbol, side="BUY", quantity=qty, price=avg_cost)
    config.setdefault("log_dir", tmp_path / "logs")
    return TradingEngine(["OGDC"], Strategy(), portfolio=portfolio, data_service=service or Polling(),
                         config=EngineConfig(**config), bot_id=BOT, telemetry=NullTelemetry())


def _lines(engine, name):
    path = engine._paper_logger.log_dir / name
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines()]


def trade_lines(engine):
    return _lines(engine, "trades.jsonl")


def system_events(engine):
    return _lines(engine, "system.jsonl")
