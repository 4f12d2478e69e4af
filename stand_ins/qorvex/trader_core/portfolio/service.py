"""The paper portfolio service of the product (stand-in).

`PortfolioService` keeps one paper account (cash, positions, trades, realised
profit) in an SQLite database through SQLAlchemy. With a `db_url`
("sqlite:///" + path) the account lives in that file, which is made with its
tables when missing; a file that exists keeps its whole state, its starting
cash included (the `initial_cash` given to a reopened file is not used). Without
a `db_url` the account lives in a private in-memory database.

Tables:

| table | columns |
|---|---|
| `account` | `id` (always 1), `cash`, `initial_cash`, `realized_pnl`, `updated_at` (UTC ISO text of the last change, or NULL) |
| `positions` | `symbol` (key), `quantity` (integer, negative for a short), `avg_cost` |
| `trades` | `id` (UUID4 text, key), `ts` (UTC ISO text), `symbol`, `side`, `quantity`, `price`, `cost`, `pnl_realized`, `fees`, `slippage_bps` |

Positions are read from the file at every call, so rows written through
`Session(service.engine, expire_on_commit=False)` show in the next summary.
Positions are listed in the order in which they were opened (the table's row
order); trades in the order in which they were recorded.

Accounting of one trade (`record_trade`, `buy`, `sell`):
- side "BUY" or "SELL" (case is ignored), quantity a whole number above 0,
  price finite above 0, fees finite and 0 or more, slippage finite; the symbol
  is trimmed and upper-cased;
- a purchase needs quantity x price + fees <= cash (within 1e-6 PKR); it covers
  a short first, then opens or adds to a long;
- a sale beyond the long quantity is refused unless `allow_short`, which lets
  it open or add to a short;
- average cost: the weighted mean when a position grows in its direction, kept
  when it shrinks, the trade price when the trade carries it through zero;
- realised profit on the closed part: (price - avg_cost) x closed quantity for
  a long, (avg_cost - price) x closed quantity for a short; fees come off the
  cash and not off the profit; the trade's `cost` is quantity x price;
- a position that reaches 0 is deleted together with its mark.
A refused trade raises `ValueError` with a readable message and changes
nothing; cash, position and trade are written in one transaction, so a failing
write leaves the file as it was.

Valuation: a position is valued at the price given to `get_summary` for its
symbol when that price is finite and above 0, else at its mark (the last such
price given to `revalue_and_snapshot`, kept in memory while the position is
held), else at its average cost.

The service's "now" (the time of `buy` and `sell`, and `last_updated`) is
`qorvex.utils.clock_utils.now_tz()` in UTC. A naive date-time handed to the
service is taken as exchange-local time (the zone of that clock).

Every public member holds one re-entrant lock, so worker threads may read the
portfolio while the event loop trades. `_valuation` and `_lock` are for the
metrics module of this package.
"""

from __future__ import annotations

import functools
import math
import numbers
import os
import threading
import uuid
from dataclasses import dataclass
from datetime import datetime, timezone
from typing import Any, List, Optional

from sqlalchemy import Column, Float, Integer, String, create_engine, inspect, literal_column, select
from sqlalchemy.engine import make_url
from sqlalchemy.orm import Session, declarative_base, validates
from sqlalchemy.pool import StaticPool

from qorvex.utils import clock_utils

__all__ = ["PortfolioService", "PortfolioSummary", "Position", "Session", "Trade"]

EQUITY_CURVE_LIMIT = 10_000
CASH_TOLERANCE = 1e-6

_Base = declarative_base()


# ---- values --------------------------------------------------------------------------


def _number(value: Any, name: str) -> float:
    """`value` as a float; a text that is no number, or a bool, is refused."""
    if isinstance(value, bool):
        raise ValueError(f"Invalid {name}: {value!r}. Must be a number")
    try:
        return float(value)
    except (TypeError, ValueError):
        raise ValueError(f"Invalid {name}: {value!r}. Must be a number") from None


def _finite(value: Any, name: str) -> float:
    number = _number(value, name)
    if not math.isfinite(number):
        raise ValueError(f"Invalid {name}: {value!r}. Must be a finite number")
    return number


def _whole_quantity(value: Any, *, signed: bool = False) -> int:
    """A share count: an integer, or a float with a whole value (100.0)."""
    what = "a whole number" if signed else "a whole number above 0"
    if isinstance(value, bool):
        raise ValueError(f"Invalid quantity: {value!r}. Must be {what}")
    if isinstance(value, numbers.Integral):
        quantity = int(value)
    else:
        number = _number(value, "quantity")
        if not math.isfinite(number) or not number.is_integer():
            raise ValueError(f"Invalid quantity: {value!r}. Must be {what}")
        quantity = int(number)
    if not signed and quantity <= 0:
        raise ValueError(f"Invalid quantity: {value!r}. Must be {what}")
    return quantity


def _symbol(value: Any, *, normalise: bool = True) -> str:
    """A symbol, trimmed and upper-cased unless `normalise` is false."""
    if not isinstance(value, str) or not value.strip():
        raise ValueError(f"Invalid symbol: {value!r}. Must be a non-empty text")
    return value.strip().upper() if normalise else value


def _side(value: Any) -> str:
    side = value.strip().upper() if isinstance(value, str) else None
    if side not in ("BUY", "SELL"):
        raise ValueError(f"Invalid side: {value!r}. Must be 'BUY' or 'SELL'")
    return side


def _finite_or_none(value: Any) -> Optional[float]:
    """`value` as a finite float, else None (also for a bool or a text that is no number)."""
    if value is None or isinstance(value, bool):
        return None
    try:
        number = float(value)
    except (TypeError, ValueError):
        return None
    return number if math.isfinite(number) else None


def _valuation_price(value: Any) -> Optional[float]:
    """A usable price (finite, above 0), else None."""
    price = _finite_or_none(value)
    return price if price is not None and price > 0 else None


# ---- times ----------------------------------------------------------------------------


def _now_utc() -> datetime:
    return clock_utils.now_tz().astimezone(timezone.utc)


def _exchange_time(value: Any, name: str) -> datetime:
    """An aware date-time; a naive one is taken as exchange-local time."""
    if not isinstance(value, datetime):
        raise ValueError(f"Invalid {name}: {value!r}. Must be a date-time")
    if value.tzinfo is None or value.utcoffset() is None:
        value = value.replace(tzinfo=clock_utils.now_tz().tzinfo)
    return value


def _parse_time(text: Optional[str]) -> Optional[datetime]:
    return None if text is None else datetime.fromisoformat(text)


# ---- records -------------------------------------------------------------------------


class _Account(_Base):
    __tablename__ = "account"

    id = Column(Integer, primary_key=True)
    cash = Column(Float, nullable=False)
    initial_cash = Column(Float, nullable=False)
    realized_pnl = Column(Float, nullable=False, default=0.0)
    updated_at = Column(String)


class Position(_Base):
    """One held position, keyed by symbol."""

    __tablename__ = "positions"

    symbol = Column(String, primary_key=True)
    quantity = Column(Integer, nullable=False, default=0)
    avg_cost = Column(Float, nullable=False, default=0.0)

    @validates("symbol")
    def _check_symbol(self, _key, value):
        # Kept as given: the row is looked up by the same key its writer uses.
        return _symbol(value, normalise=False)

    @validates("quantity")
    def _check_quantity(self, _key, value):
        return _whole_quantity(value, signed=True)

    @validates("avg_cost")
    def _check_avg_cost(self, _key, value):
        return _finite(value, "avg_cost")

    def __repr__(self) -> str:
        return f"Position(symbol={self.symbol!r}, quantity={self.quantity!r}, avg_cost={self.avg_cost!r})"


class _TradeRow(_Base):
    __tablename__ = "trades"

    id = Column(String, primary_key=True)
    ts = Column(String, nullable=False)
    symbol = Column(String, nullable=False)
    side = Column(String, nullable=False)
    quantity = Column(Integer, nullable=False)
    price = Column(Float, nullable=False)
    cost = Column(Float, nullable=False)
    pnl_realized = Column(Float, nullable=False)
    fees = Column(Float, nullable=False)
    slippage_bps = Column(Float, nullable=False)


@dataclass
class PortfolioSummary:
    """The account at one moment; a plain record that callers may change."""

    cash: float
    positions: List[dict]
    unrealized_pnl: float
    realized_pnl: float
    equity: float
    last_updated: Optional[datetime] = None


@dataclass
class Trade:
    """One recorded fill; `ts` is aware UTC, `cost` is quantity x price."""

    id: str
    ts: datetime
    symbol: str
    side: str
    quantity: int
    price: float
    cost: float
    pnl_realized: float
    fees: float = 0.0
    slippage_bps: float = 0.0


@dataclass
class _Valued:
    symbol: str
    qty: int
    avg_cost: float
    price: float


def _apply_fill(held: int, avg_cost: float, signed: int, price: float):
    """(new quantity, new average cost, realised profit) of `signed` shares at `price`."""
    if held == 0 or (held > 0) == (signed > 0):
        new = held + signed
        return new, (avg_cost * abs(held) + price * abs(signed)) / abs(new), 0.0
    closed = min(abs(signed), abs(held))
    realized = (price - avg_cost) * closed if held > 0 else (avg_cost - price) * closed
    new = held + signed
    if new == 0:
        return 0, 0.0, realized
    if (new > 0) == (held > 0):
        return new, avg_cost, realized
    return new, price, realized


def _locked(method):
    @functools.wraps(method)
    def wrapper(self, *args, **kwargs):
        with self._lock:
            return method(self, *args, **kwargs)
    return wrapper


# ---- the service ---------------------------------------------------------------------


class PortfolioService:
    """The paper portfolio of one bot, kept in an SQLite database."""

    def __init__(self, *, initial_cash: float = 1_000_000.0, allow_short: bool = False,
                 db_url: Optional[str] = None, api_client: Any = None, bot_id: Optional[str] = None):
        cash = _finite(initial_cash, "initial_cash")
        if cash < 0:
            raise ValueError(f"Invalid initial_cash: {initial_cash!r}. Must be 0 or more")
        self.allow_short = bool(allow_short)
        self.db_url = db_url
        # Kept for the backend sync of the product's service, which this one does not do.
        self.api_client = api_client
        self.bot_id = bot_id
        self.equity_curve: List[dict] = []
        self._marks: dict = {}
        self._lock = threading.RLock()
        self.engine = self._make_engine(db_url)
        _Base.metadata.create_all(self.engine)
        self._check_layout()
        with Session(self.engine) as session, session.begin():
            account = session.get(_Account, 1)
            if account is None:
                account = _Account(id=1, cash=cash, initial_cash=cash, realized_pnl=0.0, updated_at=None)
                session.add(account)
            self.initial_cash = float(account.initial_cash)

    @staticmethod
    def _make_engine(db_url):
        if db_url is None:
            # One shared connection keeps the private in-memory database alive.
            return create_engine("sqlite://", poolclass=StaticPool,
                                 connect_args={"check_same_thread": False})
        url = make_url(db_url)
        if url.get_backend_name() != "sqlite":
            raise ValueError(f"Invalid db_url: {db_url!r}. Must be an SQLite URL (sqlite:///path)")
        if url.database and url.database != ":memory:":
            folder = os.path.dirname(url.database)
            if folder:
                os.makedirs(folder, exist_ok=True)
        return create_engine(url, connect_args={"check_same_thread": False})

    def _check_layout(self) -> None:
        """A file whose tables of these names lack our columns is refused, untouched."""
        found = inspect(self.engine)
        for table in _Base.metadata.sorted_tables:
            have = {c["name"] for c in found.get_columns(table.name)}
            missing = [c.name for c in table.columns if c.name not in have]
            if missing:
                raise ValueError(f"The database {self.db_url!r} has a table {table.name!r} without the "
                                 f"columns {', '.join(missing)}: it is not a portfolio database")

    # -- reading -------------------------------------------------------------------

    @staticmethod
    def _account(session) -> _Account:
        account = session.get(_Account, 1)
        if account is None:
            raise RuntimeError("The portfolio database has no account row")
        return account

    @staticmethod
    def _held(session) -> List[Position]:
        query = select(Position).where(Position.quantity != 0).order_by(literal_column("positions.rowid"))
        return list(session.execute(query).scalars())

    @_locked
    def _valuation(self, prices=None):
        """(summary, valued positions) at `prices`, read in one go."""
        prices = {} if prices is None else prices
        with Session(self.engine) as session:
            account = self._account(session)
            held = self._held(session)
            cash = float(account.cash)
            realized = float(account.realized_pnl)
            last_updated = _parse_time(account.updated_at)
            rows = [(p.symbol, int(p.quantity), float(p.avg_cost)) for p in held]
        symbols = {symbol for symbol, _, _ in rows}
        for symbol in [s for s in self._marks if s not in symbols]:
            del self._marks[symbol]
        valued = []
        for symbol, qty, avg_cost in rows:
            price = _valuation_price(prices.get(symbol))
            if price is None:
                price = self._marks.get(symbol, avg_cost)
            valued.append(_Valued(symbol, qty, avg_cost, price))
        positions_value = sum(v.price * v.qty for v in valued)
        summary = PortfolioSummary(
            cash=cash,
            positions=[{"symbol": v.symbol, "qty": v.qty, "avg_cost": v.avg_cost} for v in valued],
            unrealized_pnl=sum((v.price - v.avg_cost) * v.qty for v in valued),
            realized_pnl=realized,
            equity=cash + positions_value,
            last_updated=last_updated,
        )
        return summary, valued

    @_locked
    def get_summary(self, prices=None) -> PortfolioSummary:
        """The account valued at `prices` (symbol to price), else at the marks, else at cost."""
        return self._valuation(prices)[0]

    @_locked
    def get_trades(self, limit: Optional[int] = 100) -> List[dict]:
        """The newest `limit` trades (all of them for None), oldest first, as new maps."""
        query = select(_TradeRow).order_by(literal_column("trades.rowid").desc())
        if limit is not None:
            if isinstance(limit, bool) or not isinstance(limit, numbers.Integral) or limit < 0:
                raise ValueError(f"Invalid limit: {limit!r}. Must be a whole number of 0 or more, or None")
            query = query.limit(int(limit))
        with Session(self.engine) as session:
            rows = list(session.execute(query).scalars())
            trades = [{
                "id": r.id, "ts": r.ts, "symbol": r.symbol, "side": r.side, "quantity": int(r.quantity),
                "price": float(r.price), "cost": float(r.cost), "pnl_realized": float(r.pnl_realized),
                "fees": float(r.fees), "slippage_bps": float(r.slippage_bps),
            } for r in rows]
        trades.reverse()
        return trades

    # -- valuation -----------------------------------------------------------------

    @_locked
    def revalue_and_snapshot(self, ts, prices) -> dict:
        """Marks the held positions at `prices` and appends a point to `equity_curve`."""
        at = _exchange_time(ts, "ts")
        prices = {} if prices is None else prices
        with Session(self.engine) as session:
            held = [p.symbol for p in self._held(session)]
        for symbol in held:
            price = _valuation_price(prices.get(symbol))
            if price is not None:
                self._marks[symbol] = price
        summary = self.get_summary()
        point = {
            "timestamp": at.isoformat(),
            "equity": summary.equity,
            "cash": summary.cash,
            "positions_value": summary.equity - summary.cash,
        }
        self.equity_curve.append(point)
        if len(self.equity_curve) > EQUITY_CURVE_LIMIT:
            del self.equity_curve[:-EQUITY_CURVE_LIMIT]
        return dict(point)

    # -- trades --------------------------------------------------------------------

    @_locked
    def record_trade(self, *, ts, symbol, side, quantity, price, fees=0.0, slippage_bps=0.0) -> Trade:
        """Applies one fill to cash and position and stores it; returns the trade."""
        at = _exchange_time(ts, "ts").astimezone(timezone.utc)
        symbol = _symbol(symbol)
        side = _side(side)
        quantity = _whole_quantity(quantity)
        price_value = _finite(price, "price")
        if price_value <= 0:
            raise ValueError(f"Invalid price: {price!r}. Must be a finite number above 0")
        fees_value = _finite(fees, "fees")
        if fees_value < 0:
            raise ValueError(f"Invalid fees: {fees!r}. Must be a finite number of 0 or more")
        slippage = _finite(slippage_bps, "slippage_bps")
        cost = quantity * price_value

        with Session(self.engine) as session, session.begin():
            account = self._account(session)
            position = session.get(Position, symbol)
            held = int(position.quantity) if position is not None else 0
            avg_cost = float(position.avg_cost) if position is not None else 0.0
            cash = float(account.cash)
            if side == "BUY":
                if cost + fees_value > cash + CASH_TOLERANCE:
                    raise ValueError(f"Insufficient cash: need {cost + fees_value:.2f}, have {cash:.2f}")
                signed = quantity
                new_cash = cash - cost - fees_value
            else:
                if held - quantity < 0 and not self.allow_short:
                    raise ValueError(f"Insufficient position: have {held}, need {quantity}")
                signed = -quantity
                new_cash = cash + cost - fees_value
            new_qty, new_avg, realized = _apply_fill(held, avg_cost, signed, price_value)

            if new_qty == 0:
                if position is not None:
                    session.delete(position)
            elif position is None:
                session.add(Position(symbol=symbol, quantity=new_qty, avg_cost=new_avg))
            else:
                position.quantity = new_qty
                position.avg_cost = new_avg
            account.cash = new_cash
            account.realized_pnl = float(account.realized_pnl) + realized
            account.updated_at = _now_utc().isoformat()
            trade = Trade(id=str(uuid.uuid4()), ts=at, symbol=symbol, side=side, quantity=quantity,
                          price=price_value, cost=cost, pnl_realized=realized, fees=fees_value,
                          slippage_bps=slippage)
            session.add(_TradeRow(id=trade.id, ts=at.isoformat(), symbol=symbol, side=side,
                                  quantity=quantity, price=price_value, cost=cost, pnl_realized=realized,
                                  fees=fees_value, slippage_bps=slippage))
        # A position that is closed or opened afresh starts without a mark.
        if held == 0 or new_qty == 0:
            self._marks.pop(symbol, None)
        return trade

    @_locked
    def buy(self, symbol, quantity, price) -> Trade:
        """A purchase at the service's current time, without fees."""
        return self.record_trade(ts=_now_utc(), symbol=symbol, side="BUY", quantity=quantity, price=price)

    @_locked
    def sell(self, symbol, quantity, price) -> Trade:
        """A sale at the service's current time, without fees."""
        return self.record_trade(ts=_now_utc(), symbol=symbol, side="SELL", quantity=quantity, price=price)

    # -- cash ----------------------------------------------------------------------

    def _change_cash(self, change) -> None:
        with Session(self.engine) as session, session.begin():
            account = self._account(session)
            account.cash = change(float(account.cash))
            account.updated_at = _now_utc().isoformat()

    @_locked
    def overwrite_cash(self, cash) -> None:
        """Replaces the cash."""
        value = _finite(cash, "cash")
        self._change_cash(lambda _old: value)

    @_locked
    def apply_cash_adjustment(self, amount) -> None:
        """Adds the signed `amount` to the cash."""
        value = _finite(amount, "amount")
        self._change_cash(lambda old: old + value)

    @_locked
    def calculate_affordable_quantity(self, *, price, fees_per_share, fees_pct_notional, slippage_bps,
                                      available_cash) -> int:
        """floor(cash / (price x (1 + slippage_bps / 10000) x (1 + fees_pct_notional) + fees_per_share)).

        0 when the price or the cash is not a finite number above 0, or when the
        cost of one share is not.
        """
        unit_price = _valuation_price(price)
        cash = _valuation_price(available_cash)
        per_share = _finite(fees_per_share, "fees_per_share")
        pct = _finite(fees_pct_notional, "fees_pct_notional")
        slippage = _finite(slippage_bps, "slippage_bps")
        if unit_price is None or cash is None:
            return 0
        unit = unit_price * (1 + slippage / 10000) * (1 + pct) + per_share
        if not (math.isfinite(unit) and unit > 0):
            return 0
        shares = cash / unit
        return int(math.floor(shares)) if math.isfinite(shares) else 0
