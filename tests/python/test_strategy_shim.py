"""StrategyShim: a user strategy driven one symbol at a time (symbol cycles),
over whole ranges, and bar by bar through its own on_data, get_orders and
clear_orders."""
import collections
import inspect

import numpy as np
import pandas as pd
import pytest

import qorvex.strategy_shim as shim_module
from qorvex.strategy import Strategy
from qorvex.strategy_shim import StrategyShim
from qorvex.trader_core.strategies.base import BaseStrategy


def bars(*closes, column="close", **extra):
    return pd.DataFrame({column: list(closes), **extra})


class Recorder(Strategy):
    """Records the calls it gets; each run places the orders `decide(data, run)` lists
    as (symbol, side) pairs, quantity 5."""

    def __init__(self, symbols=None, decide=None):
        super().__init__(symbols)
        self.calls = []
        self.runs = []
        self.contexts = []
        self.decide = decide or (lambda data, run: [(symbol, "BUY") for symbol in data])

    def set_context(self, context):
        self.calls.append("set_context")
        self.contexts.append(context)
        super().set_context(context)

    def clear_orders(self):
        self.calls.append("clear_orders")
        super().clear_orders()

    def on_data(self, data):
        self.calls.append("on_data")
        self.runs.append(data)
        for symbol, side in self.decide(data, len(self.runs)):
            self._order_list().append({"symbol": symbol, "side": side, "quantity": 5})


def ask(shim, *symbols, closes=None):
    """Asks each symbol once, with a one-row table whose close is taken from `closes`."""
    closes = closes or {}
    return [shim.generate_signal(s, bars(closes.get(s, 10.0))) for s in symbols]


# --- the module and the class --------------------------------------------------------

def test_module_names_and_class_layout():
    assert shim_module.__all__ == ["StrategyShim"]
    assert issubclass(StrategyShim, BaseStrategy) and StrategyShim.__module__ == "qorvex.strategy_shim"
    assert str(inspect.signature(StrategyShim)) == "(user_strategy, portfolio_service=None)"
    assert str(inspect.signature(StrategyShim.build_context)) == "(self, prices=None)"
    assert str(inspect.signature(StrategyShim.generate_signal)) == "(self, symbol, historical_data)"
    shim = StrategyShim(Strategy())
    assert not hasattr(shim, "name") and not hasattr(shim, "symbols")


def test_members_of_a_new_shim():
    user, service = Recorder(["ogdc"]), object()
    shim = StrategyShim(user, service)
    assert shim.user_strategy is user and shim.portfolio_service is service
    assert shim.min_history_bars == 0 and shim._current_symbol is None
    for name, kind in [("_all_symbols_data", dict), ("_current_prices", dict), ("_expected_symbols", list),
                       ("_signals_cache", dict), ("_last_cycle_symbols", set)]:
        value = getattr(shim, name)
        assert type(value) is kind and not value, name
    assert shim._cycle_processed is False
    assert StrategyShim(user).portfolio_service is None
    assert user.calls == []


def test_min_history_bars_is_read_once_and_get_name_is_the_user_class():
    user = Recorder()
    user.min_history_bars = 30
    shim = StrategyShim(user)
    user.min_history_bars = 50
    assert shim.min_history_bars == 30
    assert shim.get_name() == "Recorder"


def test_set_engine_reaches_the_user_strategy_and_its_error_the_caller():
    user, engine = Recorder(), object()
    shim = StrategyShim(user)
    assert shim.set_engine(engine) is None
    assert user.engine is engine and not hasattr(shim, "engine")

    class Refuses(Strategy):
        def set_engine(self, engine):
            raise RuntimeError("no engine here")

    with pytest.raises(RuntimeError, match="no engine here"):
        StrategyShim(Refuses()).set_engine(engine)


def test_set_portfolio_service_replaces_the_service():
    shim = StrategyShim(Recorder(), object())
    for value in (None, "", "service"):
        assert shim.set_portfolio_service(value) is None
        assert shim.portfolio_service == value


# --- symbol cycles ---------------------------------------------------------------------

def alternating(data, run):
    """OGDC buys on odd runs and sells on even ones, HUBC always sells."""
    out = []
    if "OGDC" in data:
        out.append(("OGDC", "BUY" if run % 2 else "SELL"))
    if "HUBC" in data:
        out.append(("HUBC", "SELL"))
    return out


@pytest.mark.parametrize("symbols, decide, asked, answers, runs", [
    # No expected symbols: every call is a cycle and a run of its own.
    (None, None, ["OGDC", "HUBC", "OGDC"], ["BUY", "BUY", "BUY"], [["OGDC"], ["HUBC"], ["OGDC"]]),
    ([], lambda data, run: [("PPL", "SELL")], ["OGDC", "HUBC"], ["HOLD", "HOLD"], [["OGDC"], ["HUBC"]]),
    # Expected symbols asked in their order: one run per engine cycle, at the last call;
    # the first symbol acts on the side the previous cycle's run gave it.
    (["ogdc", "hubc"], alternating, ["OGDC", "HUBC"] * 3,
     ["HOLD", "SELL", "BUY", "SELL", "SELL", "SELL"], [["OGDC", "HUBC"]] * 3),
    # Order symbols are upper-cased, the later order for a symbol wins, sides are kept as written.
    (None, lambda data, run: [("hubc", "SELL"), ("HUBC", "BUY")], ["HUBC"], ["BUY"], [["HUBC"]]),
    (None, lambda data, run: [("OGDC", "buy")], ["OGDC"], ["buy"], [["OGDC"]]),
    # A further call of a symbol of the processed cycle answers from the same run.
    (["OGDC", "HUBC"], alternating, ["OGDC", "HUBC", "HUBC"], ["HOLD", "SELL", "SELL"], [["OGDC", "HUBC"]]),
    # Symbols beyond the expected ones are collected and handed over.
    (["OGDC"], None, ["HUBC", "OGDC"], ["HOLD", "BUY"], [["HUBC", "OGDC"]]),
    # Asked out of order: a cycle starts only at the first expected symbol.
    (["OGDC", "HUBC"], alternating, ["HUBC", "OGDC", "HUBC", "OGDC", "HUBC", "OGDC"],
     ["HOLD", "BUY", "SELL", "HOLD", "SELL", "SELL"], [["HUBC", "OGDC"], ["OGDC", "HUBC"]]),
])
def test_call_sequences(symbols, decide, asked, answers, runs):
    user = Recorder(symbols, decide)
    shim = StrategyShim(user)
    assert ask(shim, *asked) == answers
    assert [list(data) for data in user.runs] == runs
    assert user.calls == ["set_context", "clear_orders", "on_data"] * len(runs)


def test_three_engine_cycles_of_two_symbols():
    user = Recorder(["ogdc", "hubc"], alternating)
    shim = StrategyShim(user)
    answers = []
    for cycle in range(3):
        answers += ask(shim, "OGDC", "hubc", closes={"OGDC": 100.0 + cycle, "hubc": 50.0 + cycle})
        assert shim._expected_symbols == ["OGDC", "HUBC"]
        assert shim._cycle_processed is True and shim._last_cycle_symbols == {"OGDC", "HUBC"}
        assert shim._current_symbol == "hubc"
        assert list(shim._all_symbols_data) == ["OGDC", "HUBC"]
        assert shim._signals_cache == {"OGDC": "BUY" if cycle % 2 == 0 else "SELL", "HUBC": "SELL"}
    assert answers == ["HOLD", "SELL", "BUY", "SELL", "SELL", "SELL"]
    # Each run saw both tables of its own engine cycle, and the closes of the cycle in its context.
    assert [data["OGDC"]["close"].iloc[-1] for data in user.runs] == [100.0, 101.0, 102.0]
    assert [data["HUBC"]["close"].iloc[-1] for data in user.runs] == [50.0, 51.0, 52.0]
    assert [dict(c["current_prices"]) for c in user.contexts] == [
        {"OGDC": 100.0 + c, "HUBC": 50.0 + c} for c in range(3)]
    assert user.contexts[-1]["current_prices"] is shim._current_prices
    # The map handed to on_data is a new one holding the collected tables.
    assert user.runs[-1] is not shim._all_symbols_data
    assert all(user.runs[-1][k] is v for k, v in shim._all_symbols_data.items())


def test_a_changed_symbol_set_starts_over_and_keeps_the_carried_sides():
    user = Recorder(["OGDC", "HUBC"], lambda data, run: [(s, "SELL") for s in data])
    shim = StrategyShim(user)
    assert ask(shim, "OGDC", "HUBC") == ["HOLD", "SELL"]
    user.symbols = ["PPL", "OGDC", "HUBC"]
    # PPL is not among the last cycle's symbols: tables, prices, sides and the expected list go.
    assert ask(shim, "PPL", closes={"PPL": 7.0}) == ["HOLD"]
    assert shim._expected_symbols == ["PPL", "OGDC", "HUBC"] and shim._cycle_processed is False
    assert list(shim._all_symbols_data) == ["PPL"] and shim._current_prices == {"PPL": 7.0}
    assert shim._signals_cache == {} and shim._last_cycle_symbols == {"OGDC", "HUBC"}
    # OGDC, ahead of the new cycle's run, still acts on the side the old run gave it.
    assert ask(shim, "OGDC") == ["SELL"]
    assert ask(shim, "HUBC") == ["SELL"]
    assert [list(data) for data in user.runs] == [["OGDC", "HUBC"], ["PPL", "OGDC", "HUBC"]]


def test_a_changed_symbols_member_waits_for_a_changed_symbol_set():
    user = Recorder(["OGDC"])
    shim = StrategyShim(user)
    ask(shim, "OGDC")
    user.symbols = ["OGDC", "HUBC"]
    assert ask(shim, "OGDC", "OGDC") == ["BUY", "BUY"]
    assert shim._expected_symbols == ["OGDC"] and len(user.runs) == 3


def test_carried_sides_are_answered_once():
    user = Recorder(["OGDC", "HUBC", "PPL"], lambda data, run: [("OGDC", "BUY"), ("HUBC", "SELL")])
    shim = StrategyShim(user)
    assert ask(shim, "OGDC", "HUBC", "PPL") == ["HOLD", "HOLD", "HOLD"]
    # A new cycle: OGDC and HUBC act once on the previous run; asked again before the run, they hold.
    assert ask(shim, "OGDC") == ["BUY"]
    assert shim._all_symbols_data.keys() == {"OGDC"}
    assert ask(shim, "HUBC") == ["SELL"]
    assert ask(shim, "HUBC") == ["HOLD"]
    # The run answers from its own orders whatever was carried.
    assert ask(shim, "PPL") == ["HOLD"]
    assert ask(shim, "HUBC") == ["SELL"]


def test_an_empty_table_is_collected_without_a_price():
    user = Recorder(["OGDC", "HUBC"])
    shim = StrategyShim(user)
    shim.generate_signal("OGDC", pd.DataFrame({"close": pd.Series([], dtype="float64")}))
    shim.generate_signal("HUBC", bars(12.5))
    assert list(user.runs[0]) == ["OGDC", "HUBC"] and len(user.runs[0]["OGDC"]) == 0
    assert user.contexts[0]["current_prices"] == {"HUBC": 12.5}


# --- normalised tables ------------------------------------------------------------------

@pytest.mark.parametrize("columns, close, volume", [
    ({"close": [1.0, 2.0], "volume": [3, 4]}, [1.0, 2.0], [3, 4]),
    ({"price": [1.5, 2.5]}, [1.5, 2.5], [0, 0]),
    ({"CLOSE": [7.0, 8.0], "VOLUME": [10.0, 20.0]}, [7.0, 8.0], [10.0, 20.0]),
    ({"CLOSE": [7.0, 8.0], "price": [5.0, 6.0]}, [5.0, 6.0], [0, 0]),
    ({"close": [1.0, 2.0], "price": [5.0, 6.0], "VOLUME": [1, 2], "volume": [9, 9]}, [1.0, 2.0], [9, 9]),
    ({"open": [1.0, 2.0]}, None, [0, 0]),
])
def test_normalised_tables_reach_the_user_strategy(columns, close, volume):
    user = Recorder()
    shim = StrategyShim(user)
    table = pd.DataFrame(columns, index=[5, 6])
    before = table.copy()
    shim.generate_signal("ogdc", table)
    seen = user.runs[0]["OGDC"]
    pd.testing.assert_frame_equal(table, before)
    assert seen is not table and list(seen.columns[:len(columns)]) == list(columns)
    assert list(seen.index) == [5, 6]
    if close is None:
        assert "close" not in seen.columns and shim._current_prices == {}
    else:
        assert seen["close"].tolist() == close and shim._current_prices == {"OGDC": close[-1]}
        assert type(shim._current_prices["OGDC"]) is float
    assert seen["volume"].tolist() == volume
    if "volume" not in columns and "VOLUME" not in columns:
        assert seen["volume"].dtype == np.int64
    # A copied column is a copy: changing it leaves the caller's table alone.
    seen.iloc[0, seen.columns.get_loc("volume")] = 99
    if "close" in seen.columns:
        seen.iloc[0, seen.columns.get_loc("close")] = -1.0
    pd.testing.assert_frame_equal(table, before)
    if "price" in columns and "close" not in columns:
        assert seen["price"].tolist() == columns["price"]


def test_added_columns_follow_the_existing_ones_close_first():
    user = Recorder()
    StrategyShim(user).generate_signal("OGDC", pd.DataFrame({"VOLUME": [1], "ts": [0], "price": [2.0]}))
    assert list(user.runs[0]["OGDC"].columns) == ["VOLUME", "ts", "price", "close", "volume"]


# --- failures of a run -----------------------------------------------------------------

class Failing(Recorder):
    def __init__(self, symbols, where, error=RuntimeError("strategy broke")):
        super().__init__(symbols)
        self.where, self.error = where, error

    def set_context(self, context):
        super().set_context(context)
        if self.where == "set_context":
            raise self.error

    def on_data(self, data):
        super().on_data(data)
        if self.where == "on_data":
            raise self.error

    def get_orders(self):
        if self.where == "get_orders":
            raise self.error
        return super().get_orders()


@pytest.mark.parametrize("where", ["set_context", "get_orders"])
def test_an_error_of_the_user_strategy_reaches_the_caller_and_the_cycle_stays_collecting(where):
    user = Failing(["OGDC", "HUBC"], where)
    shim = StrategyShim(user)
    assert ask(shim, "OGDC") == ["HOLD"]
    with pytest.raises(RuntimeError, match="strategy broke"):
        ask(shim, "HUBC")
    assert shim._cycle_processed is False and shim._last_cycle_symbols == set()
    user.where = None
    # The next completing call runs the user strategy again.
    assert ask(shim, "HUBC") == ["BUY"]
    assert shim._cycle_processed is True


def test_an_order_without_side_fails_the_call_and_the_next_one_runs_again():
    orders = [[("OGDC", "SELL"), ("HUBC", None)], [("HUBC", "BUY")]]

    class NoSide(Recorder):
        def on_data(self, data):
            super().on_data(data)
            self._order_list().clear()
            for symbol, side in orders[len(self.runs) - 1]:
                self._order_list().append({"symbol": symbol} if side is None else {"symbol": symbol, "side": side})

    user = NoSide(["OGDC", "HUBC"])
    shim = StrategyShim(user)
    ask(shim, "OGDC")
    with pytest.raises(KeyError, match="side"):
        ask(shim, "HUBC")
    assert shim._cycle_processed is False and shim._signals_cache == {"OGDC": "SELL"}
    assert ask(shim, "HUBC") == ["BUY"]
    assert len(user.runs) == 2 and shim._signals_cache == {"HUBC": "BUY"}


@pytest.mark.parametrize("order, error", [({"side": "BUY"}, KeyError), ({"symbol": 7, "side": "BUY"}, AttributeError)])
def test_an_order_without_text_symbol_fails_the_call(order, error):
    class One(Strategy):
        def on_data(self, data):
            self._order_list().append(order)

    with pytest.raises(error):
        StrategyShim(One()).generate_signal("OGDC", bars(1.0))


def test_a_symbol_that_is_not_text_fails_the_call():
    with pytest.raises(AttributeError):
        StrategyShim(Recorder()).generate_signal(12, bars(1.0))


def test_an_on_data_error_is_logged_with_its_traceback_and_the_run_goes_on(capsys):
    class Breaks(Strategy):
        def on_data(self, data):
            self.buy("OGDC", 1)
            raise ValueError("bad bar")

    shim = StrategyShim(Breaks(["OGDC"]))
    assert shim.generate_signal("OGDC", bars(1.0)) == "BUY"
    out, err = capsys.readouterr()
    assert out == "[StrategyShim] Error in Breaks.on_data: bad bar\n"
    assert err.startswith("Traceback (most recent call last):\n")
    assert "in on_data\n" in err and err.endswith("ValueError: bad bar\n")
    assert shim._cycle_processed is True


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)])
def test_interrupts_of_on_data_pass_through(error, capsys):
    user = Failing(None, "on_data", error)
    shim = StrategyShim(user)
    with pytest.raises(type(error)):
        shim.generate_signal("OGDC", bars(1.0))
    assert shim._cycle_processed is False
    assert capsys.readouterr() == ("", "")


def test_collected_tables_that_are_no_dict_hold_and_start_over(capsys):
    user = Recorder()
    shim = StrategyShim(user)
    shim._all_symbols_data = collections.UserDict()
    assert shim.generate_signal("OGDC", bars(1.0)) == "HOLD"
    assert capsys.readouterr().out == ("[StrategyShim] ERROR: _all_symbols_data is not dict: "
                                       "<class 'collections.UserDict'>\n")
    assert shim._all_symbols_data == {} and type(shim._all_symbols_data) is dict
    assert shim._cycle_processed is False and user.calls == ["set_context", "clear_orders"]
    assert shim.generate_signal("OGDC", bars(1.0)) == "BUY"


def test_log_line_is_looked_up_at_each_call(monkeypatch):
    lines = []
    monkeypatch.setattr(shim_module, "log_line", lines.append)
    StrategyShim(Failing(None, "on_data", ValueError("x"))).generate_signal("OGDC", bars(1.0))
    assert lines == ["[StrategyShim] Error in Failing.on_data: x"]


# --- the full-range form -----------------------------------------------------------------

@pytest.mark.parametrize("side, value", [("BUY", 1), ("SELL", -1), ("HOLD", 0), ("buy", 0)])
def test_generate_signals_gives_one_signal_throughout(side, value):
    user = Recorder(decide=lambda data, run: [(s, side) for s in data])
    shim = StrategyShim(user)
    table = bars(1.0, 2.0, 3.0, column="price")
    before = table.copy()
    result = shim.generate_signals(table)
    assert result is not table and list(result.columns) == ["price", "signal"]
    assert result["signal"].dtype == np.int64 and result["signal"].tolist() == [value] * 3
    pd.testing.assert_frame_equal(table, before)
    # Asked before any per-symbol call: the symbol is "UNKNOWN".
    assert list(user.runs[0]) == ["UNKNOWN"]


def test_generate_signals_asks_the_latest_symbol_and_an_empty_table_gets_an_empty_column():
    user = Recorder()
    shim = StrategyShim(user)
    shim.generate_signal("hubc", bars(1.0))
    result = shim.generate_signals(bars())
    assert [list(d) for d in user.runs] == [["HUBC"], ["HUBC"]]
    assert result["signal"].dtype == np.int64 and len(result) == 0


def test_generate_signals_runs_the_collected_tables_first(capsys):
    seen = []

    class Multi(Recorder):
        def on_data(self, data):
            super().on_data(data)
            seen.append(data)
            if len(data) > 1:
                raise RuntimeError("too many")

    user = Multi(["OGDC", "HUBC", "PPL"])
    shim = StrategyShim(user)
    ask(shim, "OGDC", "HUBC")
    collected = shim._all_symbols_data
    result = shim.generate_signals(bars(5.0))
    assert seen[0] is collected and list(collected) == ["OGDC", "HUBC"]
    out = capsys.readouterr()
    assert out.out == "[StrategyShim] Error in multi-symbol on_data: too many\n"
    assert out.err.endswith("RuntimeError: too many\n")
    # Tables and prices went; the per-symbol call then collected its own table again.
    assert list(shim._all_symbols_data) == ["HUBC"] and shim._current_prices == {"HUBC": 5.0}
    assert result["signal"].tolist() == [0] and user.calls == ["set_context", "clear_orders", "on_data"]


def test_generate_signals_with_one_collected_table_runs_no_multi_symbol_data():
    user = Recorder()
    shim = StrategyShim(user)
    shim.generate_signal("OGDC", bars(1.0))
    shim.generate_signals(bars(2.0))
    assert [list(d) for d in user.runs] == [["OGDC"], ["OGDC"]]


# --- the bar-close form -----------------------------------------------------------------

class Crossover(Strategy):
    """Buys `size` shares when the close crosses above its two-bar mean, sells when it
    crosses below."""

    size = 25

    def on_data(self, data):
        for symbol, table in data.items():
            close = table["close"]
            if len(close) < 3:
                continue
            mean = close.rolling(2).mean()
            if close.iloc[-2] <= mean.iloc[-2] and close.iloc[-1] > mean.iloc[-1]:
                self.buy(symbol, self.size)
            elif close.iloc[-2] >= mean.iloc[-2] and close.iloc[-1] < mean.iloc[-1]:
                self.sell(symbol, self.size)


def test_on_data_gets_orders_and_clear_orders_reach_the_user_strategy():
    user = Recorder(["OGDC", "HUBC"], lambda data, run: [("OGDC", "BUY")])
    shim = StrategyShim(user)
    table = bars(10.0, 11.0, column="CLOSE")
    before = table.copy()
    assert shim.on_data({"ogdc": table}) is None
    pd.testing.assert_frame_equal(table, before)
    assert user.calls == ["set_context", "clear_orders", "on_data"]
    assert list(user.runs[0]) == ["OGDC"] and user.runs[0]["OGDC"]["close"].tolist() == [10.0, 11.0]
    assert shim._current_prices == {"OGDC": 11.0}
    assert user.contexts[0]["current_prices"] is shim._current_prices
    assert shim.get_orders() == [{"symbol": "OGDC", "side": "BUY", "quantity": 5}]
    assert shim.clear_orders() is None
    assert shim.get_orders() == [] and user.calls[-1] == "clear_orders"
    # The symbol cycle is not touched.
    assert shim._all_symbols_data == {} and shim._cycle_processed is False
    assert shim._expected_symbols == [] and shim._signals_cache == {}


def test_on_data_leaves_a_running_symbol_cycle_alone():
    user = Recorder(["OGDC", "HUBC"], alternating)
    shim = StrategyShim(user)
    ask(shim, "OGDC", "HUBC", closes={"OGDC": 1.0, "HUBC": 2.0})
    tables = dict(shim._all_symbols_data)
    members = {name: getattr(shim, name) for name in ("_all_symbols_data", "_signals_cache",
                                                     "_expected_symbols", "_last_cycle_symbols")}
    shim.on_data({"HUBC": bars(3.0)})
    for name, value in members.items():
        assert getattr(shim, name) is value, name
    assert shim._all_symbols_data.keys() == tables.keys()
    assert all(shim._all_symbols_data[k] is v for k, v in tables.items())
    assert shim._signals_cache == {"OGDC": "BUY", "HUBC": "SELL"} and shim._cycle_processed is True
    assert shim._expected_symbols == ["OGDC", "HUBC"] and shim._last_cycle_symbols == {"OGDC", "HUBC"}
    assert shim._current_prices == {"OGDC": 1.0, "HUBC": 3.0}
    # The next engine cycle goes on as before, its first symbol acting on the last run.
    assert ask(shim, "OGDC", "HUBC") == ["BUY", "SELL"]


def test_the_bar_close_form_sees_each_bar_and_keeps_quantities():
    user = Crossover(["OGDC"])
    shim = StrategyShim(user)
    closes = [10.0, 9.0, 8.0, 9.5, 10.5, 9.0]
    seen = []
    for n in range(1, len(closes) + 1):
        shim.on_data({"OGDC": bars(*closes[:n], column="price")})
        orders = shim.get_orders()
        if orders:
            seen.append((n, orders))
            shim.clear_orders()
    assert seen == [(4, [{"symbol": "OGDC", "side": "BUY", "quantity": 25}]),
                    (6, [{"symbol": "OGDC", "side": "SELL", "quantity": 25}])]
    assert shim._current_prices == {"OGDC": 9.0}


def test_an_on_data_error_in_the_bar_close_form_is_logged(capsys):
    shim = StrategyShim(Failing(None, "on_data", ValueError("no bars")))
    shim.on_data({"OGDC": bars(1.0)})
    out = capsys.readouterr()
    assert out.out == "[StrategyShim] Error in Failing.on_data: no bars\n"
    assert out.err.endswith("ValueError: no bars\n")
    with pytest.raises(KeyboardInterrupt):
        StrategyShim(Failing(None, "on_data", KeyboardInterrupt())).on_data({"OGDC": bars(1.0)})


def test_set_context_errors_of_the_bar_close_form_reach_the_caller():
    shim = StrategyShim(Failing(None, "set_context"))
    with pytest.raises(RuntimeError, match="strategy broke"):
        shim.on_data({"OGDC": bars(1.0)})
