"""A constructed TradingEngine that trades on real parts, for the tests of its fills.

    engine = paper_engine(tmp_path, service, cash=50_000.0, slippage_bps=10.0)
    ...
    (line,) = trade_lines(engine)           # the paper logger's trades.jsonl, read back
    (event,) = system_events(engine)        # its system.jsonl
    money = fill_money(100.0, 10, "SELL", slippage_bps=5.0)   # a fill's figures in plain Python
    assert same_float(result["slippage_bps"], money["applied"])  # -5.0, bit for bit

The engine is built by its own constructor (run it in a scratch working directory:
the paper wallet goes there), its log folder `tmp_path`/"logs" unless `log_dir` is
given, with a PortfolioService on the SQLite file `tmp_path`/"portfolio.db" holding `cash` and
`positions` ({symbol: (qty, avg_cost)}, bought at that cost without fees), a
NullTelemetry sink (or `telemetry`), bot "fills-bot", the symbols `symbols` ("OGDC") and
the strategy `strategy` (one named "probe" that decides nothing). Further keywords
are EngineConfig fields; `allow_short` goes to the portfolio too. `price_lines` and
`portfolio_lines` read back the paper logger's price and portfolio lines.
"""

import json
import math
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


def paper_engine(tmp_path, service=None, *, cash=1_000_000.0, positions=None, symbols=("OGDC",), strategy=None,
                 telemetry=None, **config):
    allow_short = config.get("allow_short", False)
    portfolio = PortfolioService(initial_cash=cash + sum(q * c for q, c in (positions or {}).values()),
                                 allow_short=allow_short, db_url=f"sqlite:///{tmp_path / 'portfolio.db'}")
    for symbol, (qty, avg_cost) in (positions or {}).items():
        portfolio.record_trade(ts=OPENED, symbol=symbol, side="BUY", quantity=qty, price=avg_cost)
    config.setdefault("log_dir", tmp_path / "logs")
    return TradingEngine(list(symbols), strategy or Strategy(), portfolio=portfolio, data_service=service or Polling(),
                         config=EngineConfig(**config), bot_id=BOT, telemetry=telemetry or NullTelemetry())


def _lines(engine, name):
    path = engine._paper_logger.log_dir / name
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines()]


def trade_lines(engine):
    return _lines(engine, "trades.jsonl")


def system_events(engine):
    return _lines(engine, "system.jsonl")


def price_lines(engine):
    return _lines(engine, "prices.jsonl")


def portfolio_lines(engine):
    return _lines(engine, "portfolio.jsonl")


def fill_money(price, quantity, side, slippage_bps=0.0, commission_per_share=0.0, commission_pct_notional=0.0015):
    """A fill's money as the plain Python of the pricing rule computes it, in its order."""
    applied = float(slippage_bps or 0.0) * (1 if side == "BUY" else -1)
    executed = price * (1 + applied / 10000)
    notional = executed * quantity
    commission = quantity * float(commission_per_share or 0.0) + abs(notional) * float(commission_pct_notional or 0.0)
    return {"applied": applied, "executed": executed, "slippage_value": abs(executed - price), "notional": notional,
            "commission": commission, "cost": quantity * executed}


def same_float(a, b):
    """`a` is a float equal to `b` bit for bit (the sign of a zero included)."""
    return type(a) is float and a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
