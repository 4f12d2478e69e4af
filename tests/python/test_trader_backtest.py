"""Trader.run_backtest on a recording subclass of the backtest engine: the CSV and market-data paths,
the token check and its environment order, the configuration's composition, the run's period, the shim
wiring, on_end, and the errors that reach the caller."""

import inspect
import logging
from pathlib import Path

import pytest

import qorvex.auth
import qorvex.trader as trader_module
from qorvex.config import settings
from qorvex.strategy import Strategy
from qorvex.trader import Trader
from qorvex.trader_core import BacktestConfig, BacktestEngine
from support.token_spy import spy_on_require_token

TOKEN_VARIABLES = ["VELQUIN_API_TOKEN", "VELQUIN_TOKEN", "QORVEX_API_KEY_ID"]
RESULT = {"final_equity": 1.0}


class Recording(BacktestEngine):
    """The real engine's construction; run records its keywords and answers RESULT (or fails)."""

    built = []
    fail_run = None

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.kwargs = kwargs
        self.runs = []
        Recording.built.append(self)

    def run(self, **kwargs):
        self.runs.append(kwargs)
        if Recording.fail_run is not None:
            raise Recording.fail_run
        return RESULT


class NoPortfolio:
    """An engine without a portfolio attribute (and no execute_immediate)."""

    built = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        NoPortfolio.built.append(self)

    def run(self, **kwargs):
        return RESULT


class PortfolioOnly(NoPortfolio):
    built = []

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.portfolio = "the portfolio"
        PortfolioOnly.built.append(self)


class User(Strategy):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.ends = 0
        self.engines = []

    def set_engine(self, engine):
        self.engines.append(engine)
        super().set_engine(engine)

    def on_end(self):
        self.ends += 1


class FailingEnd(User):
    def on_end(self):
        super().on_end()
        raise RuntimeError("on_end broke")


@pytest.fixture(autouse=True)
def recording(monkeypatch):
    Recording.built = []
    Recording.fail_run = None
    monkeypatch.setattr(trader_module, "BacktestEngine", Recording)
    monkeypatch.setattr(settings, "alignment_minutes", 15)
    for name in TOKEN_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    yield Recording
    for engine in Recording.built:
        engine.close()


@pytest.fixture
def tokens(monkeypatch):
    """The require_token calls, each with its keywords; the real check is made as well."""
    return spy_on_require_token(monkeypatch)


@pytest.fixture
def csv_file(tmp_path):
    path = tmp_path / "bars.csv"
    path.write_text("datetime,open,high,low,close,volume\n")
    return path


def built():
    assert len(Recording.built) == 1
    return Recording.built[0]


# --- the signature ------------------------------------------------------------------------------------------------
def test_signature_ten_named_parameters_then_the_extras():
    params = list(inspect.signature(Trader.run_backtest).parameters.values())
    assert [p.name for p in params] == ["self", "start", "end", "api_token", "backend_url", "base_url", "csv_path",
                                        "csv_column_mapping", "csv_delimiter", "csv_encoding", "progress_callback",
                                        "kwargs"]
    defaults = {p.name: p.default for p in params[1:-1]}
    assert defaults == {"start": None, "end": None, "api_token": None, "backend_url": None, "base_url": None,
                        "csv_path": None, "csv_column_mapping": None, "csv_delimiter": ",", "csv_encoding": "utf-8",
                        "progress_callback": None}
    assert params[-1].kind is inspect.Parameter.VAR_KEYWORD


def test_ten_positional_arguments_and_not_eleven(csv_file):
    trader = Trader("sma_momentum", ["ogdc"])
    assert trader.run_backtest(None, None, None, None, None, str(csv_file), None, ";", "latin-1", None) is RESULT
    assert built().config.csv_delimiter == ";" and built().config.csv_encoding == "latin-1"
    with pytest.raises(TypeError, match=r"takes from 1 to 11 positional arguments but 12 were given"):
        trader.run_backtest(None, None, None, None, None, str(csv_file), None, ",", "utf-8", None, 1)


# --- CSV and market data --------------------------------------------------------------------------------------------
def test_csv_with_a_token_reads_no_environment_and_checks_nothing(csv_file, tokens, monkeypatch):
    read = []
    environ_get = type(__import__("os").environ).get

    def spying_get(self, key, default=None):
        read.append(key)
        return environ_get(self, key, default)

    monkeypatch.setattr(type(__import__("os").environ), "get", spying_get)
    trader = Trader("sma_momentum", ["ogdc"])
    assert trader.run_backtest(csv_path=str(csv_file), api_token="secret") is RESULT
    assert tokens == [] and not set(read) & set(TOKEN_VARIABLES)
    assert built().config.csv_path == csv_file and isinstance(built().config.csv_path, Path)


def test_empty_csv_text_is_a_market_data_backtest(tokens):
    trader = Trader("sma_momentum", ["ogdc"])
    trader.run_backtest(start="2026-01-05", csv_path="", api_token="t")
    assert tokens == [{"api_token": "t", "backend_url": settings.backend_url.rstrip("/")}]
    assert built().config.csv_path is None


@pytest.mark.parametrize("given", ["missing.csv", Path("nested") / "missing.csv"])
def test_a_missing_csv_file_names_its_path(given, tmp_path, monkeypatch, tokens):
    monkeypatch.chdir(tmp_path)
    trader = Trader("sma_momentum", ["ogdc"])
    with pytest.raises(ValueError) as caught:
        trader.run_backtest(csv_path=given)
    assert caught.value.args == ("CSV file not found: " + str(Path(given)),)
    assert tokens == [] and Recording.built == []


def test_a_relative_csv_path_is_taken_from_the_working_directory(tmp_path, monkeypatch):
    (tmp_path / "bars.csv").write_text("x\n")
    monkeypatch.chdir(tmp_path)
    Trader("sma_momentum", ["ogdc"]).run_backtest(csv_path="bars.csv")
    assert built().config.csv_path == Path("bars.csv")


@pytest.mark.parametrize("start, end, run_start, run_end", [
    (None, None, None, None),
    ("2026-01-05", "2026-01-09", "2026-01-05", "2026-01-09"),
    ("2026-01-05", None, "2026-01-05", "2026-01-05"),
    ("2026-01-05", "", "2026-01-05", "2026-01-05"),
    (None, "2026-01-09", None, None),
    ("", "2026-01-09", "", None),
])
def test_the_runs_start_and_end(start, end, run_start, run_end, csv_file):
    callback = print
    Trader("sma_momentum", ["ogdc"]).run_backtest(start=start, end=end, csv_path=str(csv_file),
                                                  progress_callback=callback)
    assert built().runs == [{"start": run_start, "end": run_end, "progress_callback": callback}]


@pytest.mark.parametrize("environment, chosen", [
    ({}, None),
    ({"QORVEX_API_KEY_ID": "k"}, "k"),
    ({"VELQUIN_TOKEN": "v", "QORVEX_API_KEY_ID": "k"}, "v"),
    ({"VELQUIN_API_TOKEN": "a", "VELQUIN_TOKEN": "v", "QORVEX_API_KEY_ID": "k"}, "a"),
    ({"VELQUIN_API_TOKEN": "", "VELQUIN_TOKEN": "", "QORVEX_API_KEY_ID": "k"}, "k"),
])
def test_the_environment_order_with_empty_values_skipped(environment, chosen, monkeypatch, tokens):
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    trader = Trader("sma_momentum", ["ogdc"])
    if chosen is None:
        with pytest.raises(ValueError, match="An API token is required"):
            trader.run_backtest(start="2026-01-05")
        assert Recording.built == []
    else:
        trader.run_backtest(start="2026-01-05")
    assert [call["api_token"] for call in tokens] == [chosen]


def test_a_given_token_comes_before_the_environment(monkeypatch, tokens):
    monkeypatch.setenv("VELQUIN_API_TOKEN", "env")
    Trader("sma_momentum", ["ogdc"]).run_backtest(start="2026-01-05", api_token="given")
    assert tokens[0]["api_token"] == "given"


@pytest.mark.parametrize("base_url, backend_url, address", [
    ("  http://base/  ", "http://backend", "http://base/"),
    (None, " http://backend/ ", "http://backend/"),
    ("", "http://backend", "http://backend"),
    ("   ", "http://backend", "http://settings"),
    (None, None, "http://settings"),
])
def test_the_backend_address_of_the_token_check(base_url, backend_url, address, monkeypatch, tokens):
    monkeypatch.setattr(settings, "backend_url", "http://settings///")
    Trader("sma_momentum", ["ogdc"]).run_backtest(start="2026-01-05", api_token="t", base_url=base_url,
                                                  backend_url=backend_url)
    assert tokens == [{"api_token": "t", "backend_url": address}]


def test_require_token_is_looked_up_at_each_backtest(monkeypatch):
    seen = []
    trader = Trader("sma_momentum", ["ogdc"])
    for mark in ("first", "second"):
        monkeypatch.setattr(qorvex.auth, "require_token", lambda mark=mark, **kw: seen.append(mark))
        trader.run_backtest(start="2026-01-05")
    assert seen == ["first", "second"]


def test_a_failing_token_check_comes_before_any_configuration(monkeypatch):
    def refuse(**kwargs):
        raise PermissionError("refused")

    monkeypatch.setattr(qorvex.auth, "require_token", refuse)
    with pytest.raises(PermissionError, match="refused"):
        Trader("sma_momentum", ["ogdc"]).run_backtest(start="2026-01-05", api_token="t", not_a_field=1)
    assert Recording.built == []


# --- the configuration -------------------------------------------------------------------------------------------------
def test_mapping_delimiter_and_encoding_only_with_a_csv(tokens, csv_file):
    trader = Trader("sma_momentum", ["ogdc"])
    trader.run_backtest(start="2026-01-05", api_token="t", csv_column_mapping={"d": "datetime"},
                        csv_delimiter=";", csv_encoding="latin-1")
    market = Recording.built[-1].config
    assert (market.csv_path, market.csv_column_mapping, market.csv_delimiter, market.csv_encoding) == (
        None, None, ",", "utf-8")
    trader.run_backtest(csv_path=csv_file, csv_column_mapping={}, csv_delimiter=";", csv_encoding="latin-1")
    empty_mapping = Recording.built[-1].config
    assert (empty_mapping.csv_column_mapping, empty_mapping.csv_delimiter, empty_mapping.csv_encoding) == (
        None, ";", "latin-1")
    mapping = {"d": "datetime"}
    trader.run_backtest(csv_path=csv_file, csv_column_mapping=mapping)
    assert Recording.built[-1].config.csv_column_mapping is mapping


@pytest.mark.parametrize("trader_kwargs, extras, notional, cash", [
    ({}, {}, 100000.0, 1000000.0),
    ({"position_notional": 5000.0}, {}, 5000.0, 1000000.0),
    ({"position_notional": 5000.0}, {"position_notional": 7000.0}, 7000.0, 1000000.0),
    ({"initial_cash": 50000.0}, {"initial_cash": 90000.0}, 100000.0, 50000.0),
    ({"initial_cash": 0}, {"initial_cash": 90000.0}, 100000.0, 90000.0),
    ({"initial_cash": None}, {"initial_cash": 90000.0}, 100000.0, 90000.0),
])
def test_the_precedence_of_position_notional_and_initial_cash(trader_kwargs, extras, notional, cash, csv_file):
    Trader("sma_momentum", ["ogdc"], **trader_kwargs).run_backtest(csv_path=csv_file, **extras)
    config = built().config
    assert isinstance(config, BacktestConfig)
    assert (config.position_notional, config.initial_cash) == (notional, cash)


def test_cycle_minutes_and_other_trader_entries_do_not_reach_the_configuration(csv_file):
    trader = Trader("sma_momentum", ["ogdc"], cycle_minutes=30, some_setting=1)
    trader.run_backtest(csv_path=csv_file, interval="15m")
    assert built().config.interval == "15m" and not hasattr(built().config, "some_setting")


def test_a_configuration_map_without_position_notional_falls_back(csv_file):
    trader = Trader("sma_momentum", ["ogdc"])
    trader._config = {}
    trader.run_backtest(csv_path=csv_file)
    assert built().config.position_notional == 100000.0


def test_an_undeclared_extra_keyword_is_refused_by_the_record(csv_file):
    with pytest.raises(TypeError, match="unexpected keyword argument 'not_a_field'"):
        Trader("sma_momentum", ["ogdc"]).run_backtest(csv_path=csv_file, not_a_field=1)
    assert Recording.built == []


def test_the_engine_gets_the_symbols_strategy_config_and_bot_id(csv_file):
    trader = Trader("sma_momentum", ["ogdc", "hbl"], bot_id="bt")
    result = trader.run_backtest(csv_path=csv_file)
    engine = built()
    assert set(engine.kwargs) == {"symbols", "strategy", "config", "bot_id"}
    assert engine.kwargs["symbols"] == ["OGDC", "HBL"] and engine.kwargs["strategy"] is trader._strategy
    assert engine.kwargs["bot_id"] == "bt" and trader._backtest_engine is engine and result is RESULT
    trader.run_backtest(csv_path=csv_file)
    assert trader._backtest_engine is Recording.built[-1] is not engine and trader._engine is None


# --- the shim and on_end ----------------------------------------------------------------------------------------------
def test_a_user_strategy_is_wired_to_the_engines_portfolio_and_engine(csv_file):
    trader = Trader(User, ["ogdc"])
    trader.run_backtest(csv_path=csv_file)
    engine = built()
    assert engine.kwargs["strategy"] is trader._adapter
    assert trader._adapter.portfolio_service is engine.portfolio
    assert trader._strategy_instance.engines == [engine] and trader._strategy_instance.ends == 1


@pytest.mark.parametrize("engine_class, portfolio, engines", [
    (NoPortfolio, None, 0),
    (PortfolioOnly, "the portfolio", 0),
])
def test_shim_wiring_without_portfolio_or_execute_immediate(engine_class, portfolio, engines, csv_file,
                                                            monkeypatch):
    engine_class.built = []
    monkeypatch.setattr(trader_module, "BacktestEngine", engine_class)
    trader = Trader(User, ["ogdc"])
    assert trader.run_backtest(csv_path=csv_file) is RESULT
    assert trader._adapter.portfolio_service == portfolio
    assert len(trader._strategy_instance.engines) == engines and trader._strategy_instance.ends == 1


def test_a_built_in_strategy_gets_no_shim_calls_and_no_on_end(csv_file):
    trader = Trader("sma_momentum", ["ogdc"])
    trader.run_backtest(csv_path=csv_file)
    assert trader._adapter is None and built().kwargs["strategy"] is trader._strategy


def test_on_end_once_after_each_run_and_not_after_a_failed_one(csv_file):
    trader = Trader(User, ["ogdc"])
    trader.run_backtest(csv_path=csv_file)
    trader.run_backtest(csv_path=csv_file)
    assert trader._strategy_instance.ends == 2
    Recording.fail_run = RuntimeError("run broke")
    with pytest.raises(RuntimeError, match="run broke"):
        trader.run_backtest(csv_path=csv_file)
    assert trader._strategy_instance.ends == 2


def test_a_failing_engine_construction_reaches_the_caller_without_on_end(csv_file, monkeypatch):
    def broken(**kwargs):
        raise OSError("no engine")

    monkeypatch.setattr(trader_module, "BacktestEngine", broken)
    trader = Trader(User, ["ogdc"])
    with pytest.raises(OSError, match="no engine"):
        trader.run_backtest(csv_path=csv_file)
    assert trader._strategy_instance.ends == 0 and trader._backtest_engine is None


def test_a_failing_on_end_is_a_warning_record_and_the_result_is_returned(csv_file, caplog):
    trader = Trader(FailingEnd, ["ogdc"])
    with caplog.at_level(logging.WARNING, logger="qorvex.trader"):
        assert trader.run_backtest(csv_path=csv_file) is RESULT
    records = [r for r in caplog.records if r.name == "qorvex.trader"]
    assert len(records) == 1 and records[0].levelno == logging.WARNING
    assert records[0].getMessage() == ("Strategy FailingEnd.on_end() failed and was skipped: "
                                       "RuntimeError: on_end broke")
    assert trader._strategy_instance.ends == 1


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_in_on_end_passes(error, csv_file):
    class Interrupting(User):
        def on_end(self):
            raise error()

    with pytest.raises(error):
        Trader(Interrupting, ["ogdc"]).run_backtest(csv_path=csv_file)
