"""The backtest record and the engine's shell: defaults, refused fields, the engine's own portfolio."""

import dataclasses
import os
import tempfile
from datetime import date

import pytest

from qorvex.trader_core.backtesting.engine import BacktestConfig, BacktestEngine

DEFAULTS = [
    ("position_notional", 100000.0),
    ("initial_cash", 1000000.0),
    ("csv_path", None),
    ("csv_column_mapping", None),
    ("csv_delimiter", ","),
    ("csv_encoding", "utf-8"),
    ("interval", "1d"),
    ("min_lot", 1),
    ("slippage_pct", 0.01),
    ("commission_per_share", 0.0),
    ("commission_pct_notional", 0.0),
    ("allow_short", False),
    ("capital_allocation", None),
    ("max_positions", None),
    ("max_position_pct", None),
    ("min_volume_threshold", None),
    ("skip_illiquid_days", False),
    ("max_leverage", None),
    ("risk_per_trade_pct", None),
    ("liquidate_at_end", True),
    ("enable_detailed_fees", False),
    ("commission_rate", 0.15),
    ("enable_cdc_transaction_fee", True),
    ("enable_cdc_custody_fee", True),
    ("enable_cgt", True),
    ("is_filer", True),
    ("inbar_fill_resolution", False),
    ("use_volume_caps", False),
    ("participation_rate", 0.1),
    ("same_minute_conflict", "STOP_LOSS_FIRST"),
    ("gap_ranges", []),
    ("inbar_coverage_start", None),
    ("entry_order_kind", "MARKET"),
    ("entry_limit_offset_pct", 0.0),
    ("entry_stop_offset_pct", 0.0),
    ("stop_loss_pct", None),
    ("take_profit_pct", None),
]


def test_config_fields_are_exactly_the_listed_ones():
    assert [f.name for f in dataclasses.fields(BacktestConfig)] == [name for name, _ in DEFAULTS]


@pytest.mark.parametrize("name, default", DEFAULTS)
def test_config_default(name, default):
    value = getattr(BacktestConfig(), name)
    assert value == default and type(value) is type(default)


def test_config_is_a_mutable_record_with_its_own_gap_list():
    a, b = BacktestConfig(), BacktestConfig()
    assert a.gap_ranges is not b.gap_ranges
    a.gap_ranges.append((date(2024, 3, 1), date(2024, 3, 4)))
    assert b.gap_ranges == []
    a.min_lot = 100
    assert a.min_lot == 100
    c = BacktestConfig(position_notional=50000.0, interval="15m", stop_loss_pct=2.0, allow_short=True)
    assert (c.position_notional, c.interval, c.stop_loss_pct, c.allow_short) == (50000.0, "15m", 2.0, True)
    assert c == BacktestConfig(position_notional=50000.0, interval="15m", stop_loss_pct=2.0, allow_short=True)


def test_config_refuses_an_undeclared_field():
    with pytest.raises(TypeError) as err:
        BacktestConfig(position_notional=1.0, cycle_minutes=15)
    assert str(err.value) == "BacktestConfig.__init__() got an unexpected keyword argument 'cycle_minutes'"


class _Hold:
    def generate_signals(self, historical_data):
        return historical_data.assign(signal=0)


def test_engine_keywords_and_defaults():
    strategy = _Hold()
    engine = BacktestEngine(symbols=("OGDC", "HBL"), strategy=strategy)
    try:
        assert engine.symbols == ["OGDC", "HBL"] and engine.strategy is strategy
        assert engine.bot_id == "default" and engine.config == BacktestConfig()
    finally:
        engine.close()
    config = BacktestConfig(initial_cash=250000.0)
    engine = BacktestEngine(symbols=["OGDC"], strategy=strategy, config=config, bot_id="backtest-sma")
    try:
        assert engine.config is config and engine.bot_id == "backtest-sma"
    finally:
        engine.close()
    with pytest.raises(TypeError):
        BacktestEngine(["OGDC"], strategy)
    with pytest.raises(TypeError):
        BacktestEngine(symbols=["OGDC"])


@pytest.mark.parametrize("initial_cash, allow_short", [(1000000.0, False), (250000.0, True)])
def test_engine_owns_a_portfolio_on_its_own_file(initial_cash, allow_short):
    from qorvex.trader_core.portfolio.service import PortfolioService

    config = BacktestConfig(initial_cash=initial_cash, allow_short=allow_short)
    first = BacktestEngine(symbols=["OGDC"], strategy=_Hold(), config=config)
    second = BacktestEngine(symbols=["OGDC"], strategy=_Hold(), config=config)
    try:
        portfolio = first.portfolio
        assert isinstance(portfolio, PortfolioService)
        assert portfolio.get_summary().cash == initial_cash
        assert portfolio.allow_short is allow_short and portfolio.bot_id == "default"
        folder = os.path.dirname(first.db_path)
        assert os.path.isfile(first.db_path) and os.path.dirname(second.db_path) != folder
        # The account is kept in the engine's file: a trade there is what a reader of the file sees.
        portfolio.buy("OGDC", 10, 100.0)
        reread = PortfolioService(db_url="sqlite:///" + first.db_path)
        assert reread.get_summary().cash == initial_cash - 1000.0
        assert second.portfolio.get_summary().cash == initial_cash
    finally:
        first.close()
        second.close()
    assert not os.path.exists(folder)


def test_engine_that_cannot_open_its_portfolio_leaves_no_folder(tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    with pytest.raises(ValueError, match="initial_cash"):
        BacktestEngine(symbols=["OGDC"], strategy=_Hold(), config=BacktestConfig(initial_cash=-1.0))
    assert list(tmp_path.iterdir()) == []
    engine = BacktestEngine(symbols=["OGDC"], strategy=_Hold())
    assert os.path.dirname(os.path.dirname(engine.db_path)) == str(tmp_path)
    engine.close()
    assert list(tmp_path.iterdir()) == []
