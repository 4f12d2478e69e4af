"""The stand-ins' own logic: settings from the environment, the line function's trace."""

import importlib

import pytest

from qorvex import config
from qorvex.config import ExchangeHours, Settings


def test_settings_defaults_without_environment():
    s = Settings.from_env({})
    assert s.backend_url == "http://127.0.0.1:8765"
    assert s.api_token is None
    assert s.timezone == "Asia/Karachi"
    assert s.alignment_minutes == 15
    assert s.exchange_hours == ExchangeHours(9, 0, 15, 30)
    assert s.resolve_backend_ws_base(paper=True) == "ws://127.0.0.1:8765"
    assert s.resolve_backend_ws_base(paper=False) == "ws://127.0.0.1:8765"


def test_settings_overrides_from_environment():
    s = Settings.from_env({
        "QORVEX_BACKEND_URL": "https://backend.example/base/",
        "QORVEX_API_TOKEN": "tok",
        "QORVEX_TIMEZONE": "UTC",
        "QORVEX_ALIGNMENT_MINUTES": " 5 ",
        "QORVEX_EXCHANGE_OPEN": "09:30",
        "QORVEX_EXCHANGE_CLOSE": "16:05",
        "QORVEX_BACKEND_WS_LIVE": "wss://live.example",
    })
    assert (s.backend_url, s.api_token, s.timezone, s.alignment_minutes) == (
        "https://backend.example/base/", "tok", "UTC", 5)
    assert s.exchange_hours == ExchangeHours(9, 30, 16, 5)
    # The paper base follows the backend address; the live one is explicit.
    assert s.resolve_backend_ws_base(paper=True) == "wss://backend.example/base"
    assert s.resolve_backend_ws_base(paper=False) == "wss://live.example"


def test_settings_empty_values():
    s = Settings.from_env({"QORVEX_BACKEND_URL": "", "QORVEX_API_TOKEN": "",
                           "QORVEX_TIMEZONE": "", "QORVEX_ALIGNMENT_MINUTES": ""})
    assert s.backend_url is None and s.api_token is None
    assert s.timezone == "Asia/Karachi" and s.alignment_minutes == 15


@pytest.mark.parametrize("name, value, fragment", [
    ("QORVEX_ALIGNMENT_MINUTES", "ten", "whole number"),
    ("QORVEX_ALIGNMENT_MINUTES", "0", "positive"),
    ("QORVEX_EXCHANGE_OPEN", "9", "HH:MM"),
    ("QORVEX_EXCHANGE_OPEN", "24:00", "between"),
    ("QORVEX_EXCHANGE_CLOSE", "15:60", "between"),
])
def test_settings_refuse_unreadable_values(name, value, fragment):
    with pytest.raises(ValueError, match=fragment) as err:
        Settings.from_env({name: value})
    assert name in str(err.value)


def test_ws_base_follows_a_changed_backend_address(monkeypatch):
    monkeypatch.setattr(config.settings, "backend_url", "http://10.1.2.3:9000")
    monkeypatch.setattr(config.settings, "backend_ws_paper", None)
    assert config.settings.resolve_backend_ws_base(paper=True) == "ws://10.1.2.3:9000"


def test_now_tz_reads_the_zone_at_each_call(monkeypatch):
    from qorvex.trader_core.utils import now_tz
    monkeypatch.setattr(config.settings, "timezone", "UTC")
    assert now_tz().utcoffset().total_seconds() == 0
    monkeypatch.setattr(config.settings, "timezone", "Asia/Karachi")
    assert now_tz().utcoffset().total_seconds() == 5 * 3600


def test_log_line_prints_the_line_and_an_optional_trace(capsys):
    from qorvex.trader_core.utils import log_line
    log_line("[OGDC] plain")
    try:
        raise RuntimeError("boom")
    except RuntimeError:
        log_line("failed", exc_info=True)
    out = capsys.readouterr().out
    assert out.startswith("[OGDC] plain\nfailed\nTraceback")
    assert "RuntimeError: boom" in out


ENGINE_COLLABORATORS = {
    "qorvex.data.tick_stream_source": ["TickStreamSource"],
    "qorvex.data.bar_builder": ["AggregatedBar"],
    "qorvex.data.feed_mode": ["TradingMode"],
    "qorvex.trader_core.execution.session_keeper": ["SessionKeeper"],
    "qorvex.trader_core.utils.metrics_sheet": ["MetricsSheetWriter"],
    "qorvex.utils.clock_utils": ["today_session_window", "next_market_open"],
    "qorvex.utils.exchange_hours": ["PSXExchangeHours"],
    "qorvex.trader_core.execution.paper_wallet": ["PaperWalletManager"],
    "qorvex.trader_core.execution.signal_store": ["SignalStore"],
    "qorvex.trader_core.portfolio.service": ["PortfolioService", "PortfolioSummary"],
    "qorvex.trader_core.portfolio.metrics": ["compute_portfolio_metrics", "TradeMetrics"],
    "qorvex.trader_core.execution.telemetry": ["BackendRelayTelemetry", "CallbackTelemetry", "CompositeTelemetry",
                                               "CycleReport", "FileTelemetry", "NullTelemetry", "SessionTelemetry"],
    "qorvex.telemetry": ["TelemetryClient"],
    "qorvex.utils.logger": ["PaperSimLogger"],
    "qorvex.trader_core.utils": ["is_market_open", "log_line", "now_tz"],
    "qorvex.config": ["settings"],
    "qorvex.utils.exceptions": ["DataProviderError"],
}


@pytest.mark.parametrize("module", sorted(ENGINE_COLLABORATORS))
def test_every_collaborator_of_the_engine_imports(module):
    mod = importlib.import_module(module)
    assert [n for n in ENGINE_COLLABORATORS[module] if not hasattr(mod, n)] == []
