"""qorvex.trader_core.execution.cycle_engine: what the load binds (collaborators,
logger, helpers, records, class, public names), the class and its member table, and
the load failing as a whole when a collaborator is missing."""

import importlib
import inspect
import logging
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest

from qorvex.trader_core.execution import cycle_engine as ce
from qorvex.trader_core.execution.cycle_engine import TradingEngine
from support.child import run_child

MODULE = "qorvex.trader_core.execution.cycle_engine"

# Every member of the class in the order it defines them: name, parameters, kind.
TABLE = [
    ("__init__", "(self, symbols, strategy, *, portfolio=None, data_service=None, config=None, "
                 "bot_id='default', telemetry=None, in_process_push=None, trading_mode=None)", "constructor"),
    ("_check_color_support", "(self)", ""),
    ("_build_positions_snapshot", "(self, summary_positions, prices=None)", ""),
    ("_refresh_session_baseline", "(self)", ""),
    ("_reset_metrics_snapshot", "(self, summary)", ""),
    ("_colorize", "(self, text, color)", ""),
    ("_validate_data_source", "(self)", ""),
    ("start", "(self)", ""),
    ("stop", "(self)", ""),
    ("run_forever", "(self, max_cycles=None)", "co"),
    ("_initialize_history", "(self, now)", ""),
    ("_on_backend_heartbeat_tick", "(self, tick)", ""),
    ("_on_websocket_bar_close", "(self, bar)", ""),
    ("_websocket_revaluation_loop", "(self)", "co"),
    ("_account_update_listener_loop", "(self)", "co"),
    ("_backend_is_source_of_truth", "(self)", ""),
    ("_evaluate_strategy_with_seeded_data", "(self)", ""),
    ("_execute_strategy_for_symbol", "(self, symbol, df, timestamp)", ""),
    ("_continuous_revaluation_loop", "(self)", "co"),
    ("_publish_revaluation_update", "(self, now, current_prices)", ""),
    ("_sync_positions_with_backend", "(self)", "co"),
    ("_sync_portfolio_from_backend", "(self)", ""),
    ("cycle_once", "(self)", "co"),
    ("_run_off_hours_scan", "(self)", ""),
    ("_determine_cycle_end", "(self, now)", ""),
    ("_process_cycle", "(self, cycle_end, *, telemetry, warm_start, log_warm, fallback_to_recent=False)", ""),
    ("_floor_to_cycle", "(self, when)", ""),
    ("_format_local_time", "(self, when, fmt='%H:%M %Z')", ""),
    ("_get_symbol_session_start", "(self, symbol)", ""),
    ("_record_symbol_first_trade", "(self, symbol, ts_utc, price)", ""),
    ("_to_utc_timestamp", "(self, value)", ""),
    ("_log_daily_first_trades", "(self)", ""),
    ("_load_symbol_history", "(self, symbol, *, up_to, use_cache, publish, fallback_to_recent=False)", ""),
    ("_summarize_empty_batch", "(self, symbol, cycle_start, cycle_end)", ""),
    ("_summarize_batch", "(self, symbol, batch_df, cycle_start, cycle_end)", ""),
    ("_build_signal_snapshot", "(self, symbol, df_full, cycle_end)", ""),
    ("_signals_equal", "(a, b)", "static"),
    ("_decide_execution", "(self, summary, signal)", ""),
    ("_process_queued_signals", "(self, now)", ""),
    ("_process_backend_queued_orders", "(self, queued_orders, now)", ""),
    ("_execute_signal", "(self, snapshot, summary, cycle_end, positions_snapshot, cash_bucket)", ""),
    ("execute_order", "(self, symbol, side, quantity, *, execution_timestamp=None, price=None, source='manual')", ""),
    ("execute_immediate", "(self, symbol, side, quantity, *, price=None)", ""),
    ("_position_size_for", "(self, price)", ""),
    ("_get_recent_trades", "(self, limit=None)", ""),
    ("_log_metrics", "(self, payload, cycle_end, warm_start=False, recent_trades=None)", ""),
    ("_print_hourly_summary", "(self, now)", ""),
    ("_print_session_summary", "(self)", ""),
    ("_sleep_until_next_cycle", "(self)", "co"),
    ("_next_cycle_ts", "(self, now)", ""),
    ("_serialize_trade", "(self, trade)", ""),
    ("_current_trade_count", "(self)", ""),
    ("_publish_cycle", "(self, ts, payload, prices, trades, batches, *, total_fees, avg_slippage_bps, "
                       "recent_trades=None)", ""),
    ("_determine_strategy_name", "(self, strategy)", ""),
    ("_publish_snapshot", "(self, ts, status)", ""),
    ("_build_telemetry", "(self, telemetry, in_process_push)", ""),
    ("_build_backend_log_hook", "(self)", ""),
    ("_log_system_event", "(self, event, message, level='info', **context)", ""),
    ("_restore_positions_from_account", "(self, positions)", ""),
    ("get_today_first_price", "(self, symbol)", ""),
    ("get_today_first_trade_time", "(self, symbol)", ""),
    ("_sync_initial_portfolio", "(self)", ""),
    ("_load_queued_signals_from_storage", "(self)", ""),
    ("_save_signal_to_queue", "(self, snapshot)", ""),
]
TABLE_NAMES = [name for name, _, _ in TABLE]
BUILT_HERE = ["_check_color_support", "_build_positions_snapshot", "_colorize"]

COLLABORATORS = [
    ("qorvex.data.tick_stream_source", ["TickStreamSource"]),
    ("qorvex.data.bar_builder", ["AggregatedBar"]),
    ("qorvex.data.feed_mode", ["TradingMode"]),
    ("qorvex.trader_core.execution.session_keeper", ["SessionKeeper"]),
    ("qorvex.trader_core.utils.metrics_sheet", ["MetricsSheetWriter"]),
    ("qorvex.utils.clock_utils", ["today_session_window", "next_market_open"]),
    ("qorvex.utils.exchange_hours", ["PSXExchangeHours"]),
    ("qorvex.trader_core.execution.paper_wallet", ["PaperWalletManager"]),
    ("qorvex.trader_core.execution.signal_store", ["SignalStore"]),
    ("qorvex.trader_core.portfolio.service", ["PortfolioService", "PortfolioSummary"]),
    ("qorvex.trader_core.portfolio.metrics", ["compute_portfolio_metrics", "TradeMetrics"]),
    ("qorvex.trader_core.execution.telemetry", ["BackendRelayTelemetry", "CallbackTelemetry", "CompositeTelemetry",
                                                "CycleReport", "FileTelemetry", "NullTelemetry",
                                                "SessionTelemetry"]),
    ("qorvex.telemetry", ["TelemetryClient"]),
    ("qorvex.utils.logger", ["PaperSimLogger"]),
    ("qorvex.trader_core.utils", ["is_market_open", "log_line", "now_tz"]),
    ("qorvex.config", ["settings"]),
    ("qorvex.utils.exceptions", ["DataProviderError"]),
]


# --- the module -------------------------------------------------------------------------


def test_public_names_and_logger():
    assert ce.__all__ == ["TradingEngine", "EngineConfig", "TradeMetrics", "SignalSnapshot"]
    assert ce.logger is logging.getLogger(MODULE)
    assert ce.TradeMetrics is importlib.import_module("qorvex.trader_core.portfolio.metrics").TradeMetrics


@pytest.mark.parametrize("module, names", COLLABORATORS, ids=[m for m, _ in COLLABORATORS])
def test_collaborators_are_the_names_of_their_modules(module, names):
    source = importlib.import_module(module)
    for name in names:
        assert getattr(ce, name) is getattr(source, name)


def test_names_bound_in_load_order():
    bound = [n for n in vars(ce) if not n.startswith("__")]
    expected = [n for _, names in COLLABORATORS for n in names]
    expected += ["logger", "_empty_intraday_frame", "_as_series", "EngineConfig", "SignalSnapshot", "TradingEngine"]
    assert bound == expected


def test_loading_touches_no_file(tmp_path):
    out = run_child(f"""
        import os
        import {MODULE}
        print(sorted(os.listdir(".")))
    """, tmp_path)
    assert out.split() == ["[]"]


LOAD_WITHOUT = """
import sys
{setup}
try:
    import qorvex.trader_core.execution.cycle_engine
except ImportError as e:
    chain = []
    while e is not None:
        chain.append(str(e))
        e = e.__cause__ or e.__context__
    print("refused", "qorvex.trader_core.execution.cycle_engine" in sys.modules, " | ".join(chain))
else:
    print("loaded")
"""


def test_a_missing_collaborator_module_fails_the_whole_load(tmp_path):
    modules = [m for m, _ in COLLABORATORS]
    with ThreadPoolExecutor(4) as pool:
        outs = list(pool.map(
            lambda m: run_child(LOAD_WITHOUT.format(setup=f"sys.modules[{m!r}] = None"), tmp_path), modules))
    for module, out in zip(modules, outs):
        assert out.startswith("refused False "), (module, out)
        assert module in out, (module, out)


def test_a_missing_collaborator_name_fails_the_load(tmp_path):
    setup = "import qorvex.trader_core.execution.telemetry as t; del t.SessionTelemetry"
    out = run_child(LOAD_WITHOUT.format(setup=setup), tmp_path)
    assert out.startswith("refused False ")
    assert "cannot import name 'SessionTelemetry' from 'qorvex.trader_core.execution.telemetry' (/" in out


# --- the frame helpers ------------------------------------------------------------------


def test_empty_intraday_frame():
    first, second = ce._empty_intraday_frame(), ce._empty_intraday_frame()
    assert isinstance(first, pd.DataFrame) and len(first) == 0
    assert list(first.columns) == ["ts", "price", "volume"]
    assert list(first.dtypes) == [np.dtype("datetime64[ns]"), np.dtype("float64"), np.dtype("float64")]
    assert first is not second
    first["extra"] = []
    assert list(ce._empty_intraday_frame().columns) == ["ts", "price", "volume"]
    assert str(inspect.signature(ce._empty_intraday_frame)) == "()"


@pytest.mark.parametrize("value", [None, 0, "x", [1, 2], pd.Series([1.0, 2.0]), pd.DataFrame({"a": [1]}), object()])
def test_as_series_returns_its_argument(value):
    assert ce._as_series(value) is value
    assert ce._as_series(value=value) is value


# --- the class --------------------------------------------------------------------------


def test_class_without_bases_and_its_description():
    assert TradingEngine.__bases__ == (object,) and TradingEngine.__mro__ == (TradingEngine, object)
    assert type(TradingEngine) is type
    assert TradingEngine.__module__ == MODULE and TradingEngine.__qualname__ == "TradingEngine"
    doc = TradingEngine.__doc__
    assert "Paper-trading loop" in doc and "15-minute" in doc
    assert "internal" in doc and "client facade" in doc


def test_members_are_those_of_the_table_in_its_order():
    members = [n for n in vars(TradingEngine) if n not in ("__module__", "__doc__", "__dict__", "__weakref__")]
    assert [n for n in members if n not in TABLE_NAMES] == []
    assert members == [n for n in TABLE_NAMES if n in members]
    assert all(n in members for n in BUILT_HERE)


BUILT = [row for row in TABLE if row[0] in vars(TradingEngine)]


@pytest.mark.parametrize("name, params, kind", BUILT, ids=[name for name, _, _ in BUILT])
def test_each_built_member_has_the_signature_of_its_row(name, params, kind):
    engine = TradingEngine.__new__(TradingEngine)
    if kind == "constructor":
        assert str(inspect.signature(TradingEngine)) == params.replace("(self, ", "(", 1)
    elif kind == "static":
        assert isinstance(vars(TradingEngine)[name], staticmethod)
        assert str(inspect.signature(getattr(TradingEngine, name))) == params
        assert str(inspect.signature(getattr(engine, name))) == params
    else:
        assert str(inspect.signature(getattr(TradingEngine, name))) == params
        bound = "(" + params[len("(self, "):] if params != "(self)" else "()"
        assert str(inspect.signature(getattr(engine, name))) == bound


class Peer:
    """The built members written in Python, for the host's argument errors."""

    def _check_color_support(self):
        pass

    def _build_positions_snapshot(self, summary_positions, prices=None):
        pass

    def _colorize(self, text, color):
        pass


@pytest.mark.parametrize("name, args, kwargs", [
    ("_colorize", ("x",), {}),
    ("_colorize", ("x", "red", "extra"), {}),
    ("_colorize", ("x",), {"text": "y", "color": "red"}),
    ("_colorize", (), {"text": "x", "color": "red", "shade": 1}),
    ("_build_positions_snapshot", (), {}),
    ("_build_positions_snapshot", ([], {}, None), {}),
    ("_build_positions_snapshot", ([],), {"price": {}}),
    ("_check_color_support", (1,), {}),
    ("_check_color_support", (), {"stream": None}),
])
def test_argument_errors_are_the_hosts(name, args, kwargs):
    with pytest.raises(TypeError) as ours:
        getattr(TradingEngine.__new__(TradingEngine), name)(*args, **kwargs)
    with pytest.raises(TypeError) as peer:
        getattr(Peer(), name)(*args, **kwargs)
    assert str(ours.value) == str(peer.value).replace("Peer.", "TradingEngine.")
