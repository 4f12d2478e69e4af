"""One run of the backtest engine (stand-in): bars in, fills through the portfolio, the result map out.

Bars: a CSV file (`csv_path`, read with the delimiter and encoding, renamed
by `csv_column_mapping`: file column to canonical one) or the history source's
`get_historical_data(symbols, start, end, interval)`. Canonical columns:
`datetime` (ISO text in the exchange zone; a time without zone in the file is
exchange-local), `open`, `high`, `low`, `close`, `volume` and, in a CSV file
of several symbols, `symbol`. Each table is sorted by time; the union of the
tables' times drives the run.

At each bar time, per symbol that has a bar then, in this order:
1. orders placed at the previous bar fill: a market order at this bar's open
   with `slippage_pct` against the trader; a pending limit or stop-limit buy
   through `InbarReplayEngine.resolve_entry_order` over the bar's window;
2. an open long's stop-loss and take-profit through `resolve_bracket_exit`,
   from the bar after its entry;
3. at a bar before a data gap (`compute_gap_forced_exit_indices`) the
   position closes at the close and a pending entry is cancelled;
4. decisions at the close: a built-in's `signal` (from `generate_signals`
   per stretch between `compute_gap_boundary_indices`, none before
   `min_history_bars` bars of its stretch), or a shim's orders (`on_data`
   with each symbol's bars so far, `get_orders`, `clear_orders`).
Then positions are revalued at the closes and the bar's equity point kept.

Without `inbar_fill_resolution` the resolvers run on an engine that has
loaded nothing, so every window is the outer bar itself; with it one engine
loads the period's minute rows once before the first bar.

Charges follow the hold benchmark: commission by `_calc_commission`, the
CDC transaction fee with its floor once per order, custody accrued per
calendar day and charged at each month's end and at the end, capital-gains
tax on the profit of a sale, each behind the record's switches.
"""

from __future__ import annotations

import math
from datetime import date, datetime, timedelta
from typing import Any, Callable, Dict, List, Optional, Tuple

import pandas as pd

__all__ = ["BacktestRun"]

_CANONICAL = ("datetime", "open", "high", "low", "close", "volume")
_REQUIRED = ("datetime", "open", "high", "low", "close")


def _zone() -> str:
    from qorvex import config  # read at each run: tests and programs may replace the settings

    return config.settings.timezone


def _bar_times(texts: pd.Series, zone: str) -> pd.Series:
    """The bar times as aware timestamps in the exchange zone; a time without zone is exchange-local."""
    parsed = pd.to_datetime(texts.astype(str))
    if parsed.dtype == object:  # offsets that differ from row to row
        parsed = pd.to_datetime(texts.astype(str), utc=True)
    if isinstance(parsed.dtype, pd.DatetimeTZDtype):
        return parsed.dt.tz_convert(zone)
    return parsed.dt.tz_localize(zone)


def _prepared(table: pd.DataFrame, zone: str, where: str) -> pd.DataFrame:
    missing = [c for c in _REQUIRED if c not in table.columns]
    if missing:
        raise ValueError(f"{where} lacks the columns: {', '.join(missing)}")
    out = pd.DataFrame({"datetime": table["datetime"]})
    for column in ("open", "high", "low", "close"):
        out[column] = pd.to_numeric(table[column]).astype("float64")
    out["volume"] = pd.to_numeric(table["volume"]).astype("float64") if "volume" in table.columns else math.nan
    times = _bar_times(out["datetime"], zone)
    out["ts"] = times
    out = out.sort_values("ts", kind="stable").reset_index(drop=True)
    out["datetime"] = [t.isoformat() for t in out["ts"]]
    return out


def _in_period(table: pd.DataFrame, start: Optional[str], end: Optional[str]) -> pd.DataFrame:
    days = table["datetime"].str[:10]
    keep = pd.Series(True, index=table.index)
    if start:
        keep &= days >= str(start)[:10]
    if end:
        keep &= days <= str(end)[:10]
    return table[keep].reset_index(drop=True)


def _given_quantity(value) -> Optional[int]:
    """A user order's whole quantity when it is above 0; anything else is sized by the engine."""
    try:
        quantity = int(float(value))
    except (TypeError, ValueError, OverflowError):
        return None
    return quantity if quantity > 0 else None


class _Order:
    """An order waiting for the next bar: a market order, or a buy entry at a limit."""

    def __init__(self, side: str, quantity: Optional[int], kind: str, *, limit: Optional[float] = None,
                 trigger: Optional[float] = None, opens: bool = False) -> None:
        self.side = side
        self.quantity = quantity          # None: sized at the fill
        self.kind = kind                  # "MARKET", "BUY_LIMIT" or "BUY_STOP_LIMIT"
        self.limit = limit
        self.trigger = trigger
        self.triggered = False
        self.opens = opens                # opens a position (counts against max_positions)
        self.cdc_floor_applied = False


class BacktestRun:
    def __init__(self, engine, start, end, progress_callback) -> None:
        self.engine = engine
        self.config = engine.config
        self.portfolio = engine.portfolio
        self.symbols = [str(s).upper() for s in engine.symbols]
        self.start = start
        self.end = end
        self.progress = progress_callback
        self.zone = _zone()
        self.trades: List[Dict[str, Any]] = []
        self.positions: Dict[str, Tuple[int, float]] = {}
        self.pending: Dict[str, _Order] = {}
        self.market: Dict[str, _Order] = {}
        self.brackets: Dict[str, Tuple[Optional[float], Optional[float]]] = {}
        self.closes: Dict[str, float] = {}
        self.now: Optional[pd.Timestamp] = None
        self.totals = {"commission": 0.0, "cdc": 0.0, "cgt": 0.0, "custody": 0.0}
        self.custody_accrued = 0.0
        self.custody_month: Optional[Tuple[int, int]] = None
        self.custody_day: Optional[date] = None
        self.equity = float(self.config.initial_cash)

        from qorvex.trader_core.backtesting import hold_benchmark, inbar
        from qorvex.trader_core.portfolio import fees

        self.inbar = inbar
        self.hold_benchmark = hold_benchmark
        self.fees = fees

    # -- bars ------------------------------------------------------------------------

    def _csv_tables(self) -> Dict[str, pd.DataFrame]:
        cfg = self.config
        table = pd.read_csv(cfg.csv_path, sep=cfg.csv_delimiter, encoding=cfg.csv_encoding)
        if cfg.csv_column_mapping:
            table = table.rename(columns=dict(cfg.csv_column_mapping))
        where = f"The CSV file {str(cfg.csv_path)!r}"
        if "symbol" not in table.columns:
            if len(self.symbols) != 1:
                raise ValueError(f"{where} has no symbol column, so it serves one symbol only; "
                                 f"the backtest has {len(self.symbols)}: {', '.join(self.symbols)}")
            groups = {self.symbols[0]: table}
        else:
            keys = table["symbol"].astype(str).str.strip().str.upper()
            groups = {symbol: table[keys == symbol] for symbol in self.symbols}
        out = {}
        for symbol, rows in groups.items():
            prepared = _in_period(_prepared(rows, self.zone, where), self.start, self.end)
            if len(prepared):
                out[symbol] = prepared
        return out

    def _market_tables(self) -> Dict[str, pd.DataFrame]:
        if not self.start:
            raise ValueError("start is required for a market-data backtest")
        from qorvex.trader_core.data.sources import get_historical_data

        got = get_historical_data(list(self.symbols), self.start, self.end, self.config.interval)
        out = {}
        for symbol in self.symbols:
            table = got.get(symbol)
            if table is None or len(table) == 0:
                continue
            prepared = _prepared(table, self.zone, f"The history of {symbol}")
            if len(prepared):
                out[symbol] = prepared
        return out

    # -- charges ---------------------------------------------------------------------

    def _detailed(self, switch: str) -> bool:
        return bool(self.config.enable_detailed_fees) and bool(getattr(self.config, switch))

    def _charges(self, value: float, qty: int, order: Optional[_Order]) -> Tuple[float, float]:
        commission = float(self.hold_benchmark._calc_commission(value, qty, self.config))
        cdc = 0.0
        if self._detailed("enable_cdc_transaction_fee"):
            applied = order.cdc_floor_applied if order is not None else False
            cdc, applied = self.fees.calc_cdc_transaction_fee(value, applied)
            if order is not None:
                order.cdc_floor_applied = applied
        return commission, float(cdc)

    def _accrue_custody(self, day: date) -> None:
        key = (day.year, day.month)
        if self.custody_month is None:
            self.custody_month = key
        elif key != self.custody_month:
            self._charge_custody()
            self.custody_month = key
        if self._detailed("enable_cdc_custody_fee"):
            invested = sum(abs(q) * self.closes.get(s, c) for s, (q, c) in self.positions.items())
            if invested > 0:
                fee = float(self.fees.calc_daily_custody_fee(invested))
                self.custody_accrued += fee
                self.totals["custody"] += fee

    def _charge_custody(self) -> None:
        if self.custody_accrued > 0:
            self.portfolio.apply_cash_adjustment(-self.custody_accrued)
            self.custody_accrued = 0.0

    def _advance_days(self, today: date) -> None:
        """Accrues custody for every calendar day before `today` since the last bar's day."""
        if self.custody_day is None:
            self.custody_day = today
            return
        while self.custody_day < today:
            self._accrue_custody(self.custody_day)
            self.custody_day += timedelta(days=1)

    # -- fills -----------------------------------------------------------------------

    def _cash(self) -> float:
        return float(self.portfolio.get_summary().cash)

    def _refresh_positions(self) -> None:
        self.positions = {p["symbol"]: (int(p["qty"]), float(p["avg_cost"]))
                          for p in self.portfolio.get_summary().positions}

    def _held(self, symbol: str) -> int:
        return self.positions.get(symbol, (0, 0.0))[0]

    def _fill(self, symbol: str, side: str, qty: int, price: float, at, kind: str,
              order: Optional[_Order] = None) -> Dict[str, Any]:
        value = qty * price
        commission, cdc = self._charges(value, qty, order)
        cgt = 0.0
        held, avg_cost = self.positions.get(symbol, (0, 0.0))
        if side == "SELL" and held > 0 and self._detailed("enable_cgt"):
            profit = (price - avg_cost) * min(qty, held)
            cgt = float(self.fees.calc_cgt(profit, bool(self.config.is_filer)))
        elif side == "BUY" and held < 0 and self._detailed("enable_cgt"):
            profit = (avg_cost - price) * min(qty, -held)
            cgt = float(self.fees.calc_cgt(profit, bool(self.config.is_filer)))
        when = pd.Timestamp(at)
        when = (when.tz_localize("UTC") if when.tzinfo is None else when).tz_convert(self.zone)
        self.portfolio.record_trade(ts=when.to_pydatetime(), symbol=symbol, side=side, quantity=qty, price=price,
                                    fees=commission + cdc + cgt)
        self.totals["commission"] += commission
        self.totals["cdc"] += cdc
        self.totals["cgt"] += cgt
        self._refresh_positions()
        trade = {"ts": when.isoformat(), "symbol": symbol, "side": side, "quantity": qty, "price": price,
                 "commission": commission, "cdc_fee": cdc, "cgt": cgt, "kind": kind}
        self.trades.append(trade)
        if self._held(symbol) == 0:
            self.brackets.pop(symbol, None)
        return trade

    def _affordable(self, qty: int, price: float, order: Optional[_Order]) -> int:
        """`qty` lowered a lot at a time until cost and charges fit the cash."""
        lot = max(1, int(self.config.min_lot))
        cash = self._cash()
        while qty > 0:
            probe = None
            if order is not None:
                probe = _Order(order.side, qty, order.kind)
                probe.cdc_floor_applied = order.cdc_floor_applied
            commission, cdc = self._charges(qty * price, qty, probe)
            if qty * price + commission + cdc <= cash:
                return qty
            qty -= lot
        return 0

    def _sized(self, price: float, order: Optional[_Order]) -> int:
        cfg = self.config
        if not (price > 0) or not math.isfinite(price):
            return 0
        equity = self.equity
        if cfg.capital_allocation is not None:
            notional = equity * float(cfg.capital_allocation)
        else:
            notional = float(cfg.position_notional)
        if cfg.max_position_pct is not None:
            notional = min(notional, equity * float(cfg.max_position_pct) / 100.0)
        lot = max(1, int(cfg.min_lot))
        qty = int(math.floor(notional / price / lot)) * lot
        return self._affordable(qty, price, order)

    def _slipped(self, price: float, side: str) -> float:
        slip = float(self.config.slippage_pct) / 100.0
        return price * (1 + slip) if side == "BUY" else price * (1 - slip)

    def _fill_market(self, symbol: str, order: _Order, bar) -> None:
        price = self._slipped(float(bar.open), order.side)
        held = self._held(symbol)
        qty = order.quantity
        if order.side == "SELL" and held > 0:
            qty = held if qty is None else min(qty, held)
        elif order.side == "BUY" and held < 0:
            qty = -held if qty is None else min(qty, -held)
        elif qty is None:
            qty = self._sized(price, order)
        if order.side == "BUY":
            qty = self._affordable(qty, price, order)
        if qty <= 0:
            return
        self._fill(symbol, order.side, qty, price, bar.ts, "MARKET", order)
        if order.opens:
            self._arm_bracket(symbol)

    def _arm_bracket(self, symbol: str) -> None:
        held, avg_cost = self.positions.get(symbol, (0, 0.0))
        cfg = self.config
        if held <= 0 or (cfg.stop_loss_pct is None and cfg.take_profit_pct is None):
            return
        sl = avg_cost * (1 - float(cfg.stop_loss_pct) / 100.0) if cfg.stop_loss_pct is not None else None
        tp = avg_cost * (1 + float(cfg.take_profit_pct) / 100.0) if cfg.take_profit_pct is not None else None
        self.brackets[symbol] = (sl, tp)
        self.armed_at[symbol] = self.now

    def _window(self, symbol: str, pos: int, bar):
        table = self.tables[symbol]
        end = bar.ts + self.bar_length
        if pos + 1 < len(table):
            end = min(end, table["ts"].iat[pos + 1])
        return bar.ts, end

    def _resolve_entry(self, symbol: str, order: _Order, pos: int, bar) -> None:
        cfg = self.config
        remaining = order.quantity
        if not remaining or remaining <= 0:
            del self.pending[symbol]
            return
        ws, we = self._window(symbol, pos, bar)
        events, order.triggered = self.replay.resolve_entry_order(
            symbol, order.kind, order.limit, order.trigger, order.triggered, remaining, ws, we,
            float(bar.open), float(bar.high), float(bar.low), float(bar.close), bar.ts,
            bool(cfg.use_volume_caps), float(cfg.participation_rate))
        for event in events:
            qty = self._affordable(int(event["qty"]), float(event["price"]), order)
            if qty <= 0:
                order.quantity = 0
                break
            self._fill(symbol, "BUY", qty, float(event["price"]), event["ts"], "LIMIT", order)
            order.quantity -= qty
        if events:
            self._arm_bracket(symbol)
        if order.quantity <= 0:
            del self.pending[symbol]

    def _resolve_bracket(self, symbol: str, pos: int, bar) -> None:
        cfg = self.config
        held = self._held(symbol)
        sl, tp = self.brackets[symbol]
        ws, we = self._window(symbol, pos, bar)
        events = self.replay.resolve_bracket_exit(
            symbol, sl, tp, held, ws, we, float(bar.open), float(bar.high), float(bar.low), float(bar.close),
            bar.ts, bool(cfg.use_volume_caps), float(cfg.participation_rate), cfg.same_minute_conflict)
        for event in events:
            qty = min(int(event["qty"]), self._held(symbol))
            if qty <= 0:
                break
            self._fill(symbol, "SELL", qty, float(event["price"]), event["ts"], event["leg"])
        if events and symbol in self.brackets:
            # One leg fired: the other is cancelled for what remains of the position.
            leg = events[0]["leg"]
            self.brackets[symbol] = (sl, None) if leg == "SL" else (None, tp)

    # -- decisions -------------------------------------------------------------------

    def _builtin_signals(self, symbol: str, table: pd.DataFrame) -> List[int]:
        gaps = list(self.config.gap_ranges or [])
        bounds = self.inbar.compute_gap_boundary_indices(table, gaps)
        cuts = [0] + [int(i) for i in bounds] + [len(table)]
        warmup = int(getattr(self.strategy, "min_history_bars", 0) or 0)
        bars = table[["ts", "datetime", "open", "high", "low", "close", "volume"]]
        signals: List[int] = []
        for first, last in zip(cuts, cuts[1:]):
            stretch = bars.iloc[first:last].reset_index(drop=True)
            if len(stretch) == 0:
                continue
            column = self.strategy.generate_signals(stretch)["signal"]
            values = [0 if pd.isna(v) else int(v) for v in column]
            signals.extend(0 if i < warmup else v for i, v in enumerate(values))
        return signals

    def _shim_orders(self, at_bar: Dict[str, int]) -> List[Dict[str, Any]]:
        data = {symbol: self.tables[symbol].iloc[:pos + 1][["ts", "datetime", "open", "high", "low", "close",
                                                            "volume"]]
                for symbol, pos in at_bar.items()}
        self.strategy.on_data(data)
        orders = list(self.strategy.get_orders() or [])
        self.strategy.clear_orders()
        return orders

    def _open_count(self) -> int:
        return sum(1 for q, _ in self.positions.values() if q != 0) + sum(
            1 for o in list(self.pending.values()) + list(self.market.values()) if o.opens)

    def _may_open(self, symbol: str, bar) -> bool:
        cfg = self.config
        if cfg.max_positions is not None and self._open_count() >= int(cfg.max_positions):
            return False
        if cfg.skip_illiquid_days and cfg.min_volume_threshold is not None:
            volume = float(bar.volume)
            if math.isnan(volume) or volume < float(cfg.min_volume_threshold):
                return False
        return True

    def _decide(self, symbol: str, side: str, quantity: Optional[int], bar) -> None:
        cfg = self.config
        side = str(side).upper()
        held = self._held(symbol)
        if side == "SELL":
            self.pending.pop(symbol, None)
            if held > 0:
                self.market[symbol] = _Order("SELL", quantity, "MARKET")
            elif held == 0 and cfg.allow_short and symbol not in self.market and self._may_open(symbol, bar):
                self.market[symbol] = _Order("SELL", quantity, "MARKET", opens=True)
        elif side == "BUY":
            if held < 0:
                self.market[symbol] = _Order("BUY", quantity, "MARKET")
            elif held == 0 and symbol not in self.pending and symbol not in self.market \
                    and self._may_open(symbol, bar):
                self._place_entry(symbol, quantity, bar)

    def _place_entry(self, symbol: str, quantity: Optional[int], bar) -> None:
        cfg = self.config
        kind = cfg.entry_order_kind
        close = float(bar.close)
        if kind == "BUY_LIMIT":
            order = _Order("BUY", quantity, kind, limit=close * (1 - float(cfg.entry_limit_offset_pct) / 100.0),
                           opens=True)
        elif kind == "BUY_STOP_LIMIT":
            trigger = close * (1 + float(cfg.entry_stop_offset_pct) / 100.0)
            order = _Order("BUY", quantity, kind, trigger=trigger,
                           limit=trigger * (1 + float(cfg.entry_limit_offset_pct) / 100.0), opens=True)
        else:
            self.market[symbol] = _Order("BUY", quantity, "MARKET", opens=True)
            return
        if order.quantity is None:
            order.quantity = self._sized(order.limit, order)
        if order.quantity > 0:
            self.pending[symbol] = order

    # -- immediate fills ---------------------------------------------------------------

    def immediate(self, symbol, side, quantity, price) -> Dict[str, Any]:
        result: Dict[str, Any] = {"success": False}
        try:
            symbol = str(symbol).strip().upper()
            side = str(side).strip().upper()
            qty = int(quantity)
            fill_price = float(price) if price is not None else self.closes.get(symbol)
            if fill_price is None:
                raise ValueError(f"No price for {symbol} yet")
            trade = self._fill(symbol, side, qty, fill_price, self.now, "IMMEDIATE")
        except (ValueError, TypeError) as exc:
            result.update({"error": str(exc), "execution_price": price, "quantity": quantity, "commission": 0.0,
                           "slippage_bps": 0.0})
            return result
        result.update({"success": True, "trade": trade, "execution_price": fill_price, "quantity": qty,
                       "commission": trade["commission"] + trade["cdc_fee"], "slippage_bps": 0.0})
        return result

    # -- the run -----------------------------------------------------------------------

    def _report(self, percent: int, text: str) -> None:
        if self.progress is not None:
            self.progress(percent, text)

    def _revalue(self) -> None:
        point = self.portfolio.revalue_and_snapshot(self.now.to_pydatetime(), dict(self.closes))
        self.equity = float(point["equity"])
        self.curve.append({"ts": self.now.isoformat(), "equity": round(point["equity"], 2),
                           "cash": round(point["cash"], 2), "positions_value": round(point["positions_value"], 2)})

    def _bar_step(self, symbol: str, pos: int, bar) -> bool:
        """Fills and exits of one symbol's bar; True when its decisions may follow."""
        order = self.market.pop(symbol, None)
        if order is not None:
            self._fill_market(symbol, order, bar)
        if symbol in self.pending:
            self._resolve_entry(symbol, self.pending[symbol], pos, bar)
        if symbol in self.brackets and self.armed_at.get(symbol) != self.now and self._held(symbol) > 0:
            self._resolve_bracket(symbol, pos, bar)
        self.closes[symbol] = float(bar.close)
        if pos in self.forced_exits[symbol]:
            self.pending.pop(symbol, None)
            self.market.pop(symbol, None)
            held = self._held(symbol)
            if held != 0:
                self._fill(symbol, "SELL" if held > 0 else "BUY", abs(held), float(bar.close), bar.ts, "GAP_EXIT")
            return False
        return True

    def execute(self) -> Dict[str, Any]:
        cfg = self.config
        self._report(0, "Loading bars")
        self.tables = self._csv_tables() if cfg.csv_path else self._market_tables()
        self.strategy = self.engine.strategy
        from qorvex.strategy_shim import StrategyShim

        shim = isinstance(self.strategy, StrategyShim)
        self.bar_length = self.inbar._INTERVAL_TIMEDELTA.get(cfg.interval, timedelta(days=1))
        gaps = list(cfg.gap_ranges or [])
        self.forced_exits = {s: set(self.inbar.compute_gap_forced_exit_indices(t, gaps)) for s, t in self.tables.items()}
        self.signals = {} if shim else {s: self._builtin_signals(s, t) for s, t in self.tables.items()}
        self.armed_at: Dict[str, Any] = {}
        self.curve: List[Dict[str, Any]] = []

        times = sorted(set().union(*(set(t["ts"]) for t in self.tables.values()))) if self.tables else []
        coverage = cfg.inbar_coverage_start if cfg.inbar_coverage_start is not None else date.min
        self.replay = self.inbar.InbarReplayEngine(gaps, coverage)
        if cfg.inbar_fill_resolution and times:
            self.replay.load(list(self.tables), times[0].to_pydatetime(),
                             (times[-1] + self.bar_length - timedelta(microseconds=1)).to_pydatetime())

        rows = {s: dict(zip(t["ts"], range(len(t)))) for s, t in self.tables.items()}
        order = [s for s in self.symbols if s in self.tables]
        n = len(times)
        reported = 0
        for i, now in enumerate(times, start=1):
            self.now = now
            self._advance_days(now.date())
            at_bar: Dict[str, int] = {}
            for symbol in order:
                pos = rows[symbol].get(now)
                if pos is None:
                    continue
                bar = self.tables[symbol].iloc[pos]
                if self._bar_step(symbol, pos, bar):
                    at_bar[symbol] = pos
            if shim:
                decisions = []
                if at_bar:
                    for o in self._shim_orders(at_bar):
                        symbol = str(o.get("symbol", "")).upper()
                        if symbol in at_bar:
                            decisions.append((symbol, o.get("side", "BUY"), _given_quantity(o.get("quantity"))))
            else:
                decisions = [(s, "BUY" if self.signals[s][p] == 1 else "SELL", None)
                             for s, p in at_bar.items() if self.signals[s][p] in (1, -1)]
            for symbol, side, qty in decisions:
                self._decide(symbol, side, qty, self.tables[symbol].iloc[at_bar[symbol]])
            self._revalue()
            tenth = i * 10 // n
            if tenth > reported and i < n:
                reported = tenth
                self._report(tenth * 10, f"Bar {i}/{n}")
        return self._finish(times)

    def _period(self) -> Tuple[Optional[str], Optional[str]]:
        """The period as given; an open end is the first or last bar's date."""
        first = min((t["datetime"].iat[0][:10] for t in self.tables.values()), default=None)
        last = max((t["datetime"].iat[-1][:10] for t in self.tables.values()), default=None)
        return (str(self.start) if self.start else first), (str(self.end) if self.end else last)

    def _finish(self, times) -> Dict[str, Any]:
        cfg = self.config
        from qorvex.trader_core.utils import risk
        if times:
            self._accrue_custody(self.custody_day)
            self._charge_custody()
            if cfg.liquidate_at_end:
                for symbol, (held, _) in list(self.positions.items()):
                    if held != 0:
                        self._fill(symbol, "SELL" if held > 0 else "BUY", abs(held), self.closes[symbol],
                                   times[-1], "MARKET")
            summary = self.portfolio.get_summary(dict(self.closes))
            last = self.curve[-1]
            self.curve[-1] = {"ts": last["ts"], "equity": round(summary.equity, 2), "cash": round(summary.cash, 2),
                              "positions_value": round(summary.equity - summary.cash, 2)}
        initial = float(cfg.initial_cash)
        final = self.curve[-1]["equity"] if self.curve else round(self._cash(), 2)
        values = [p["equity"] for p in self.curve]
        returns = risk.calculate_returns(values)
        volatility = risk.calculate_volatility(returns) or 0.0
        days = max(1, (times[-1].date() - times[0].date()).days) if times else 1
        period_start, period_end = self._period()
        totals = self.totals
        fee_summary = {
            "total_commission": round(totals["commission"], 2),
            "total_cdc_transaction_fees": round(totals["cdc"], 2),
            "total_cgt": round(totals["cgt"], 2),
            "total_cdc_custody_fees": round(totals["custody"], 2),
            "total_fees": round(totals["commission"] + totals["cdc"] + totals["cgt"] + totals["custody"], 2),
        }
        data_map = {s: t[["datetime", "open", "high", "low", "close", "volume"]] for s, t in self.tables.items()}
        benchmark = self.hold_benchmark.compute_hold_benchmark(data_map, list(self.symbols), period_start or "",
                                                               period_end or "", cfg.initial_cash, cfg)
        self._report(100, "Done")
        return {
            "bot_id": self.engine.bot_id,
            "symbols": list(self.symbols),
            "start": period_start,
            "end": period_end,
            "interval": cfg.interval,
            "initial_cash": initial,
            "final_equity": final,
            "total_return_pct": round((final / initial - 1.0) * 100.0, 2) if initial > 0 else 0.0,
            "sharpe_ratio": risk.calculate_sharpe_ratio(returns),
            "sortino_ratio": risk.calculate_sortino_ratio(returns),
            "max_drawdown_pct": risk.calculate_max_drawdown(values)["max_drawdown_pct"] if values else 0.0,
            "volatility_pct": round(volatility * 100.0, 2),
            "cagr_pct": risk.calculate_cagr(initial, final, days),
            "trades_count": len(self.trades),
            "trades": self.trades,
            "fee_summary": fee_summary,
            "equity_curve": self.curve,
            "hold_benchmark": benchmark,
            "inbar_fill_resolution": bool(cfg.inbar_fill_resolution),
        }
