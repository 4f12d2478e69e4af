"""The strategy context a shim hands its user strategy: prices, positions,
portfolio figures and trades, from the portfolio service on a real SQLite file."""
import dataclasses
from datetime import datetime, timezone
from types import SimpleNamespace
from zoneinfo import ZoneInfo

import pandas as pd
import pytest

from qorvex.strategy import Strategy
from qorvex.strategy_shim import StrategyShim
from qorvex.trader_core.portfolio.service import PortfolioService
from support.results import same

KARACHI = ZoneInfo("Asia/Karachi")
T0 = datetime(2025, 3, 4, 10, 0, tzinfo=KARACHI)
EMPTY = {"positions": [], "portfolio_summary": {}, "trades": []}


@pytest.fixture
def service(tmp_path, clock):
    clock(T0)
    svc = PortfolioService(initial_cash=100_000.0, db_url=f"sqlite:///{tmp_path / 'portfolios' / 'bot.db'}")
    svc.buy("OGDC", 100, 50.0)
    svc.buy("HUBC", 10, 120.0)
    return svc


class Service:
    """A portfolio service answering a given summary and trades, recording its calls."""

    def __init__(self, summary=None, trades=(), summary_error=None, trades_error=None):
        self.summary, self.trades = summary, list(trades)
        self.summary_error, self.trades_error = summary_error, trades_error
        self.calls = []

    def get_summary(self):
        self.calls.append(("get_summary",))
        if self.summary_error:
            raise self.summary_error
        return self.summary

    def get_trades(self, **kwargs):
        self.calls.append(("get_trades", kwargs))
        if self.trades_error:
            raise self.trades_error
        return self.trades


def summary(positions, **figures):
    values = {"cash": 1000.0, "equity": 2000.0, "unrealized_pnl": 5.0, "realized_pnl": -2.5, "last_updated": None}
    values.update(figures)
    return SimpleNamespace(positions=positions, **values)


def test_without_a_service_only_the_prices_are_there():
    shim = StrategyShim(Strategy())
    shim._current_prices["OGDC"] = 101.5
    for prices in (None, {}):
        context = shim.build_context(prices)
        assert context == {"current_prices": {"OGDC": 101.5}, **EMPTY}
        assert list(context) == ["current_prices", "positions", "portfolio_summary", "trades"]
        assert context["current_prices"] is shim._current_prices
    # Changing the context's prices changes the shim's own map.
    shim.build_context()["current_prices"]["HUBC"] = 7.0
    assert shim._current_prices == {"OGDC": 101.5, "HUBC": 7.0}


@pytest.mark.parametrize("empty", [None, "", 0, []])
def test_an_empty_service_is_not_asked(empty):
    class EmptyService(Service):
        def __len__(self):
            return 0

    for value in (empty, EmptyService(summary([]))):
        shim = StrategyShim(Strategy(), value)
        assert shim.build_context() == {"current_prices": {}, **EMPTY}
    assert value.calls == []


def test_given_prices_replace_the_shims_map():
    shim = StrategyShim(Strategy())
    shim._current_prices["OGDC"] = 1.0
    prices = {"OGDC": 2.0}
    assert shim.build_context(prices)["current_prices"] is prices


def test_context_from_the_portfolio_service(service):
    shim = StrategyShim(Strategy(), service)
    shim._current_prices.update({"OGDC": 55.0, "ogdc": 1.0})
    context = shim.build_context()
    held = service.get_summary()
    assert same(context["portfolio_summary"], {
        "cash": 100_000.0 - 5000.0 - 1200.0, "equity": held.equity, "unrealized_pnl": held.unrealized_pnl,
        "realized_pnl": 0.0, "last_updated": T0.astimezone(timezone.utc).isoformat()})
    assert context["portfolio_summary"]["last_updated"] == "2025-03-04T05:00:00+00:00"
    # Prices by exact symbol; a symbol without one is valued at its average cost.
    assert same(context["positions"], [
        {"symbol": "OGDC", "qty": 100, "avg_cost": 50.0, "market_value": 5500.0, "current_price": 55.0},
        {"symbol": "HUBC", "qty": 10, "avg_cost": 120.0, "market_value": 1200.0, "current_price": 120.0},
    ])
    assert context["trades"] == service.get_trades(limit=100)
    assert [t["symbol"] for t in context["trades"]] == ["OGDC", "HUBC"]


def test_the_user_strategy_sees_the_portfolio_in_each_run(service):
    class Watcher(Strategy):
        def on_data(self, data):
            self.seen.append(self.context)
            if not self.context["positions"]:
                return
            for symbol in data:
                self.sell(symbol, self.context["positions"][0]["qty"])

    user = Watcher(["OGDC"])
    user.seen = []
    shim = StrategyShim(user)
    shim.set_portfolio_service(service)
    assert shim.generate_signal("OGDC", pd.DataFrame({"close": [52.0]})) == "SELL"
    context = user.seen[-1]
    assert context["current_prices"] == {"OGDC": 52.0}
    assert context["positions"][0] == {"symbol": "OGDC", "qty": 100, "avg_cost": 50.0, "market_value": 5200.0,
                                       "current_price": 52.0}
    shim.on_data({"OGDC": pd.DataFrame({"close": [53.0]})})
    assert shim.get_orders() == [{"symbol": "OGDC", "side": "SELL", "quantity": 100}]
    assert user.seen[-1]["positions"][0]["current_price"] == 53.0


def test_trades_are_asked_with_a_limit_of_100():
    svc = Service(summary([]), trades=[{"id": str(i)} for i in range(150)])
    context = StrategyShim(Strategy(), svc).build_context()
    assert svc.calls == [("get_summary",), ("get_trades", {"limit": 100})]
    assert context["trades"] is svc.trades


@dataclasses.dataclass
class Held:
    symbol: str
    qty: int
    avg_cost: float


@pytest.mark.parametrize("entry, row", [
    ({"symbol": "OGDC", "qty": 100, "avg_cost": 50.0}, ("OGDC", 100, 50.0, 5000.0, 50.0)),
    ({"symbol": "OGDC"}, ("OGDC", 0, 0.0, 0.0, 0.0)),
    ({"symbol": "PPL", "qty": 0, "avg_cost": 3.0}, ("PPL", 0, 3.0, 0.0, 9.5)),
    (Held("HUBC", 4, 2.5), ("HUBC", 4, 2.5, 10.0, 2.5)),
    (SimpleNamespace(symbol="PPL", qty=3), ("PPL", 3, 0.0, 28.5, 9.5)),
    (SimpleNamespace(symbol="PPL"), ("PPL", 0, 0.0, 0.0, 9.5)),
    ({"symbol": "", "qty": 1, "avg_cost": 1.0}, None),
    ({"qty": 1, "avg_cost": 1.0}, None),
    (Held(None, 1, 1.0), None),
    (SimpleNamespace(qty=1), None),
])
def test_positions_as_maps_or_records(entry, row):
    shim = StrategyShim(Strategy(), Service(summary([entry])))
    shim._current_prices["PPL"] = 9.5
    positions = shim.build_context()["positions"]
    if row is None:
        assert positions == []
    else:
        keys = ["symbol", "qty", "avg_cost", "market_value", "current_price"]
        assert same(positions, [dict(zip(keys, row))])


@pytest.mark.parametrize("value, text", [
    (None, None),
    (datetime(2025, 3, 4, 10, 0, 0, 250, tzinfo=KARACHI), "2025-03-04T10:00:00.000250+05:00"),
    (datetime(2025, 3, 4, 10, 0), "2025-03-04T10:00:00"),
    (pd.Timestamp("2025-03-04 10:00", tz="UTC"), "2025-03-04T10:00:00+00:00"),
    ("2025-03-04 10:00", "2025-03-04 10:00"),
])
def test_last_updated_as_iso_text(value, text):
    context = StrategyShim(Strategy(), Service(summary([], last_updated=value))).build_context()
    assert context["portfolio_summary"]["last_updated"] == text


def test_summary_figures_are_floats_and_a_missing_last_updated_is_none():
    record = SimpleNamespace(positions=[], cash=10, equity="12.5", unrealized_pnl=True, realized_pnl=-0.0)
    figures = StrategyShim(Strategy(), Service(record)).build_context()["portfolio_summary"]
    assert same(figures, {"cash": 10.0, "equity": 12.5, "unrealized_pnl": 1.0, "realized_pnl": -0.0,
                          "last_updated": None})


@pytest.mark.parametrize("svc, filled", [
    (Service(summary_error=RuntimeError("down")), []),
    (Service(summary([]), trades_error=RuntimeError("down")), ["portfolio_summary"]),
    (Service(summary([{"symbol": "OGDC", "qty": 1}]), trades_error=RuntimeError("down")),
     ["portfolio_summary", "positions"]),
    (Service(summary([{"symbol": "OGDC", "qty": 1, "avg_cost": None}])), ["portfolio_summary"]),
    (Service(summary([{"symbol": "OGDC", "qty": 1}], cash="abc")), []),
    (Service(summary(None)), ["portfolio_summary"]),
    (Service(SimpleNamespace(cash=1.0)), []),
])
def test_a_failing_service_leaves_the_parts_not_yet_built_empty(svc, filled, capsys):
    context = StrategyShim(Strategy(), svc).build_context()
    assert [k for k in ("portfolio_summary", "positions", "trades") if context[k]] == filled
    assert context["current_prices"] == {}
    line = capsys.readouterr().out
    assert line.startswith("[StrategyShim] Warning: Could not build context: ") and line.count("\n") == 1


def test_the_warning_carries_the_error_text(capsys):
    StrategyShim(Strategy(), Service(summary_error=ValueError("no database"))).build_context()
    assert capsys.readouterr().out == "[StrategyShim] Warning: Could not build context: no database\n"


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(1)])
def test_interrupts_of_the_service_pass_through(error):
    with pytest.raises(type(error)):
        StrategyShim(Strategy(), Service(summary_error=error)).build_context()


def test_a_subclass_context_reaches_the_run():
    class Priced(StrategyShim):
        def build_context(self, prices=None):
            context = super().build_context(prices)
            context["extra"] = True
            return context

    class Keeps(Strategy):
        def on_data(self, data):
            self.seen = self.context

    user = Keeps()
    Priced(user).generate_signal("OGDC", pd.DataFrame({"close": [1.0]}))
    assert user.seen == {"current_prices": {"OGDC": 1.0}, **EMPTY, "extra": True}
