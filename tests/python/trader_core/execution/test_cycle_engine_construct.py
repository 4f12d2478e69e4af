"""Construction of TradingEngine and _validate_data_source, in a scratch working directory with the real
wallet manager, portfolio file, session keeper, sheets and telemetry chain."""

import inspect
import logging
import math
import os

import pytest

import qorvex.config
from qorvex._native import HttpStatusError
from qorvex.data.feed_mode import TradingMode
from qorvex.data.tick_stream_source import TickStreamSource
from qorvex.trader_core.execution import cycle_engine as ce
from qorvex.trader_core.execution.cycle_engine import EngineConfig, TradingEngine
from qorvex.trader_core.execution.paper_wallet import PaperWalletManager
from qorvex.trader_core.portfolio.service import PortfolioService
from qorvex.trader_core.execution.telemetry import NullTelemetry
from support.fake_backend import FakeBackend, Reply

RULE = "=" * 70
LIVE_BANNER = [
    RULE, "🔌 LIVE MODE: WebSocket-Only Data Source", RULE,
    "📡 Live prices: tickvane WebSocket (real-time, no delay)",
    "📚 Historical data: qorvex_toolkit library (separate install, optional, for indicators only)",
    "🚫 REST endpoints: DISABLED for live prices", RULE,
]
STREAM_LINE = "🔌 Using WebSocket streaming for real-time data"
PASSED = "✅ Data source validation passed: WebSocket-only mode confirmed"


class Strategy:
    name = "probe"


class Polling:
    """A polling data service."""


@pytest.fixture
def scratch(tmp_path, monkeypatch, fake_backend):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(qorvex.config.settings, "backend_url", fake_backend.url)
    return tmp_path


def build(symbols=("HBL",), service=None, **kwargs):
    return TradingEngine(list(symbols), Strategy(), data_service=service or Polling(), **kwargs)


def wallet(bot="default", user="default", cash=750.0, positions=None, initial_capital=None):
    PaperWalletManager(user_id=user, bot_id=bot).save_account(
        cash, positions or {}, cash, initial_capital=initial_capital)


def tree(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


def test_signature():
    assert str(inspect.signature(TradingEngine)) == (
        "(symbols, strategy, *, portfolio=None, data_service=None, config=None, bot_id='default', "
        "telemetry=None, in_process_push=None, trading_mode=None)")


@pytest.mark.parametrize("kwargs", [{}, dict(trading_mode=TradingMode.LIVE), dict(bot_id="../x"),
                                    dict(config=EngineConfig(require_token=True))])
def test_missing_data_service_fails_first_and_writes_nothing(scratch, kwargs):
    with pytest.raises(ValueError, match=r"^data_service is required\. For LIVE mode, use TickStreamSource\. "
                                         r"For BACKTEST, use QorvexService\.$"):
        TradingEngine(["HBL"], Strategy(), **kwargs)
    assert tree(scratch) == []


def test_symbols_normalised_in_order(scratch):
    engine = build([" ogdc", "hbl ", "   ", "hbl"])
    assert engine.symbols == ["OGDC", "HBL", "", "HBL"]
    assert engine._strategy_name == "probe" and engine.bot_id == "default"
    assert isinstance(engine.config, EngineConfig) and engine.is_running is False


# mode, stream source? -> lines before the wallet line
MODE_CASES = {
    "live-stream": (TradingMode.LIVE, True, LIVE_BANNER),
    "warm-stream": (TradingMode.WARM_START, True, [STREAM_LINE]),
    "none-stream": (None, True, [STREAM_LINE]),
    "none-polling": (None, False, []),
    "backtest-polling": (TradingMode.BACKTEST, False, []),
}


@pytest.mark.parametrize("mode,stream,lines", MODE_CASES.values(), ids=MODE_CASES)
def test_data_mode_lines(scratch, capsys, mode, stream, lines):
    service = TickStreamSource(["HBL"]) if stream else Polling()
    engine = build(service=service, trading_mode=mode)
    out = capsys.readouterr().out.splitlines()
    assert out[:out.index("[INFO] Reset paper account for default/default: cash=1,000,000")] == lines
    assert engine._using_websocket is stream and engine._trading_mode is mode


def test_live_mode_with_polling_service_writes_nothing(scratch):
    with pytest.raises(RuntimeError, match=r"^ARCHITECTURE VIOLATION: LIVE mode requires TickStreamSource\. LIVE "
                                           r"mode must use WebSocket-only data source \(tickvane\)\. Ensure "
                                           r"mode=TradingMode\.LIVE and TickStreamSource is provided\.$"):
        build(trading_mode=TradingMode.LIVE)
    assert tree(scratch) == []


@pytest.mark.parametrize("initial_cash,expected", [(None, 1_000_000.0), (0, 1_000_000.0), (2500.0, 2500.0)])
def test_default_cash(scratch, initial_cash, expected):
    engine = build(config=EngineConfig(initial_cash=initial_cash))
    assert engine.account_manager.default_cash == expected
    assert engine.portfolio.get_summary().cash == expected and engine._initial_equity == expected


def test_no_wallet_with_defaults(scratch, capsys):
    engine = build()
    assert "[INFO] Reset paper account for default/default: cash=1,000,000" in capsys.readouterr().out.splitlines()
    assert engine.portfolio.db_url == "sqlite:///user_data/portfolios/default.db"
    assert (scratch / "user_data" / "portfolios" / "default.db").exists()
    assert engine._initial_capital is None
    assert engine._metrics_baseline == {"equity": 1e6, "cash": 1e6, "unrealized_pnl": 0.0, "realized_pnl": 0.0}


def test_wallet_with_positions(scratch, capsys, monkeypatch):
    positions = {"HBL": {"qty": 10, "avg_cost": 100.0}, "OGDC": {"qty": 5, "avg_cost": 50.0}}
    wallet(cash=750.0, positions=positions)
    adjustments = []
    monkeypatch.setattr(PortfolioService, "apply_cash_adjustment", lambda self, amount: adjustments.append(amount))
    capsys.readouterr()
    engine = build()
    out = capsys.readouterr().out
    account_file = engine.account_manager.account_file
    assert f"📂 Restored account state from {account_file}\n   Cash: 750 | Positions: 2\n" in out
    assert adjustments == []
    assert engine.portfolio.initial_cash == 750.0
    held = {p["symbol"]: p["qty"] for p in engine.portfolio.get_summary().positions}
    assert held == {"HBL": 10, "OGDC": 5}


@pytest.mark.parametrize("stored_cash,expected", [(900.0, [-150.0]), (750.0 + 1e-7, [])])
def test_cash_alignment_over_a_kept_database(scratch, monkeypatch, stored_cash, expected):
    PortfolioService(initial_cash=stored_cash, db_url="sqlite:///user_data/portfolios/default.db")
    wallet(cash=750.0)
    adjustments = []
    original = PortfolioService.apply_cash_adjustment
    monkeypatch.setattr(PortfolioService, "apply_cash_adjustment",
                        lambda self, amount: (adjustments.append(amount), original(self, amount)))
    engine = build()
    assert adjustments == pytest.approx(expected)
    assert engine.portfolio.get_summary().cash == pytest.approx(750.0 if expected else stored_cash)


def raise_on_load(self):
    raise OSError("disk gone")


def test_restore_failures_start_fresh(scratch, capsys, monkeypatch):
    positions = {"HBL": {"qty": 10, "avg_cost": 100.0}}
    wallet(cash=750.0, positions=positions, initial_capital=500.0)
    monkeypatch.setattr(PaperWalletManager, "load_account", raise_on_load)
    engine = build()
    out = capsys.readouterr().out
    assert "[WARN] Failed to load account state, starting fresh: disk gone\n" in out
    assert engine._initial_capital is None and engine.portfolio.get_summary().positions == []
    assert engine.portfolio.get_summary().cash == 1_000_000.0


def test_position_restore_failure_fails_construction(scratch, monkeypatch):
    positions = {"AAA": {"qty": 1, "avg_cost": 1.0}, "BBB": {"qty": "x", "avg_cost": 1.0},
                 "CCC": {"qty": 2, "avg_cost": 1.0}}
    wallet(cash=750.0, positions=positions)

    def fails(self, positions):
        raise RuntimeError("second entry refused")

    monkeypatch.setattr(TradingEngine, "_restore_positions_from_account", fails)
    with pytest.raises(RuntimeError, match="second entry refused"):
        build()


@pytest.mark.parametrize("stored,expected", [(None, None), (0.0, None), (500, 500.0)])
def test_initial_capital(scratch, stored, expected):
    wallet(cash=750.0, initial_capital=stored)
    engine = build()
    assert engine._initial_capital == expected
    assert expected is None or type(engine._initial_capital) is float


@pytest.mark.parametrize("value,expected", [(-1, 0.0), (math.nan, 0.0), (0.25, 0.25), (0, 0.0)])
def test_thresholds(scratch, value, expected):
    engine = build(config=EngineConfig(price_log_threshold_pct=value, unrealized_log_threshold=value))
    assert engine._price_log_threshold_pct == expected and engine._unrealized_log_threshold == expected


def test_verbose_sets_detailed_logs_on_the_callers_record(scratch):
    config = EngineConfig(verbose=True, detailed_logs=False)
    engine = build(config=config)
    assert engine.config is config and config.detailed_logs is True


def test_default_sheets_named_after_user_and_bot(scratch):
    engine = build(bot_id="b1", config=EngineConfig(user_id="u1", log_dir="logs"))
    metrics = scratch / "logs" / "u1-b1-metrics.csv"
    trades = scratch / "logs" / "u1-b1-trades.csv"
    assert str(engine.csv_writer.metrics_path) == str(metrics) and metrics.read_text().count("\n") == 1
    assert trades.exists()


def test_given_portfolio_and_sink(scratch, monkeypatch):
    wallet(cash=750.0, positions={"HBL": {"qty": 3, "avg_cost": 10.0}})
    given = PortfolioService(initial_cash=2000.0)
    adjustments = []
    monkeypatch.setattr(PortfolioService, "apply_cash_adjustment", lambda self, amount: adjustments.append(amount))
    sink = NullTelemetry()
    engine = build(portfolio=given, telemetry=sink)
    assert engine.portfolio is given and adjustments == []
    assert {p["symbol"] for p in given.get_summary().positions} == {"HBL"}
    assert (scratch / "user_data" / "portfolios").is_dir()
    assert engine._telemetry is sink and engine._backend_client is None
    assert not hasattr(engine, "session_keeper")
    assert (scratch / "logs" / "streams").is_dir()


def test_require_token_fails_after_the_database(scratch):
    with pytest.raises(RuntimeError, match=r"^Velquin Live Trading requires an API token\. Set VELQUIN_TOKEN or "
                                           r"provide EngineConfig\.api_token\.$"):
        build(config=EngineConfig(require_token=True, api_token=""))
    assert (scratch / "user_data" / "portfolios" / "default.db").exists()
    assert not (scratch / "logs").exists()


@pytest.mark.parametrize("field,value", [
    ("bot_id", "."), ("bot_id", ".."), ("bot_id", "a/b"), ("bot_id", "a\0b"), ("bot_id", "b?mode=ro"),
    ("user_id", ".."), ("user_id", "../up"), ("user_id", "u\0"),
])
def test_refused_identifiers_make_nothing(scratch, field, value):
    kwargs = dict(bot_id=value) if field == "bot_id" else dict(config=EngineConfig(user_id=value))
    with pytest.raises(ValueError, match=rf"^Invalid {field}: {__import__('re').escape(repr(value))}\."):
        build(**kwargs)
    assert tree(scratch) == []


def test_other_identifiers_pass_unchanged(scratch):
    engine = build(bot_id="bot ?".replace("?", "!") + "..x", config=EngineConfig(user_id="u?1"))
    assert engine.bot_id == "bot !..x"
    assert os.path.basename(engine.account_manager.account_file) == "u?1-bot !..x.json"


# --- the portfolio sync session -------------------------------------------------------


def warm(url, token="tok"):
    return EngineConfig(warm_start=True, api_token=token, backend_url=url)


def test_sync_session_reaches_the_backend(scratch, fake_backend, capsys):
    config = warm(fake_backend.url)
    engine = build(config=config, bot_id="b9")
    out = capsys.readouterr().out
    assert "Warm start enabled: Portfolio will be synced from backend (user_id=default, bot_id=b9).\n" in out
    session = engine.portfolio.api_client
    assert engine.portfolio.bot_id == "b9"
    fake_backend.on("/api/v1/positions", Reply(json={"ok": 1}))
    assert session.get("/api/v1/positions", params={"a": "1"}, timeout=5).json() == {"ok": 1}
    (req,) = fake_backend.requests_to("/api/v1/positions")
    assert req.headers["X-Velquin-Token"] == "tok" and req.headers["x-trading-mode"] == "live"

    with FakeBackend() as other:
        other.on("/moved", Reply(json={"ok": 2}))
        config.backend_url = other.url
        config.api_token = "tok2"
        assert session.get("/moved").json() == {"ok": 2}
        assert other.requests_to("/moved")[0].headers["X-Velquin-Token"] == "tok2"
    with pytest.raises(TypeError, match="multiple values for keyword argument 'headers'"):
        session.get("/x", headers={"A": "b"})


def test_sync_session_follows_no_redirect(scratch, fake_backend):
    config = warm(fake_backend.url)
    engine = build(config=config)
    with FakeBackend() as elsewhere:
        fake_backend.on("/api/v1/account", Reply(status=302, headers={"Location": elsewhere.url + "/steal"}))
        with pytest.raises(HttpStatusError, match=r"^302 Redirect not followed: Found for url: http://127.0.0.1:\d+/api/v1/account$") as failure:
            engine.portfolio.api_client.get("/api/v1/account")
        assert elsewhere.requests_to() == [] and failure.value.status_code == 302


def test_warm_start_without_token(scratch, fake_backend, capsys):
    engine = build(config=warm(fake_backend.url, token=None))
    out = capsys.readouterr().out
    assert "Warm start enabled" in out and "NOTE: warm_start syncs portfolio state" in out
    assert engine.portfolio.api_client is None


class BadToken:
    def __bool__(self):
        return True

    def __str__(self):
        raise RuntimeError("token unreadable")


def test_sync_session_that_cannot_be_made(scratch, fake_backend, capsys):
    config = warm(fake_backend.url, token="tok")
    engine_ok = build(config=config, bot_id="first")
    assert engine_ok.portfolio.api_client is not None
    config.api_token = BadToken()
    engine = build(config=config, bot_id="second", telemetry=NullTelemetry())
    assert "Warning: Could not create API client for portfolio sync: token unreadable\n" in capsys.readouterr().out
    assert engine.portfolio.api_client is None and engine.portfolio.bot_id is None


# --- _validate_data_source --------------------------------------------------------------


def test_validate_live_stream(scratch, capsys, caplog):
    engine = build(service=TickStreamSource(["HBL"]), trading_mode=TradingMode.LIVE)
    capsys.readouterr()
    with caplog.at_level(logging.WARNING, logger=ce.__name__):
        engine._validate_data_source()
    assert capsys.readouterr().out == PASSED + "\n" and caplog.records == []


def test_validate_warm_stream_warns(scratch, capsys, caplog):
    engine = build(service=TickStreamSource(["HBL"], mode=TradingMode.WARM_START), trading_mode=TradingMode.LIVE)
    capsys.readouterr()
    with caplog.at_level(logging.WARNING, logger=ce.__name__):
        engine._validate_data_source()
    assert [r.getMessage() for r in caplog.records] == [
        "TickStreamSource mode is warm_start, but engine is in LIVE mode. This may cause issues."]
    assert capsys.readouterr().out == PASSED + "\n"


def test_validate_replaced_service(scratch):
    engine = build(service=TickStreamSource(["HBL"]), trading_mode=TradingMode.LIVE)
    engine.service = Polling()
    with pytest.raises(RuntimeError, match=r"^ARCHITECTURE VIOLATION: LIVE mode requires TickStreamSource, but got "
                                           r"Polling\. LIVE mode must use WebSocket-only data source\.$"):
        engine._validate_data_source()
    engine._using_websocket = False
    with pytest.raises(RuntimeError, match=r"^ARCHITECTURE VIOLATION: LIVE mode requires WebSocket data source"):
        engine._validate_data_source()


@pytest.mark.parametrize("mode,service", [(TradingMode.WARM_START, "stream"), (None, "polling"),
                                          (TradingMode.BACKTEST, "polling")])
def test_validate_other_modes_silent(scratch, capsys, caplog, mode, service):
    engine = build(service=TickStreamSource(["HBL"]) if service == "stream" else Polling(), trading_mode=mode)
    capsys.readouterr()
    engine._validate_data_source()
    assert capsys.readouterr().out == "" and caplog.records == []
