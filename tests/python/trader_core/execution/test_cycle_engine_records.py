"""EngineConfig and SignalSnapshot: real dataclasses, against dataclasses of the same
fields written in Python; the configuration's text form masks the API token."""

import dataclasses
from datetime import datetime, timezone
from pathlib import Path
from typing import Optional

import pytest

from qorvex.trader_core.execution.cycle_engine import EngineConfig, SignalSnapshot

CONFIG_DEFAULTS = [
    ("cycle_minutes", 15),
    ("lookback_days", 2),
    ("position_notional", 100000.0),
    ("capital_allocation", None),
    ("min_lot", 1),
    ("initial_cash", None),
    ("log_dir", Path("logs")),
    ("backend_url", None),
    ("backend_endpoint", "/live/metrics"),
    ("api_token", None),
    ("account_id", None),
    ("use_jwt_auth", False),
    ("require_token", False),
    ("bias_threshold_pct", 0.1),
    ("use_cache", False),
    ("verbose_warm_start", False),
    ("record_warm_start_trades", True),
    ("fast_sleep_seconds", None),
    ("slippage_bps", 0.0),
    ("commission_per_share", 0.0),
    ("commission_pct_notional", 0.0015),
    ("warm_start", False),
    ("reset_account", False),
    ("user_id", "default"),
    ("allow_short", False),
    ("detailed_logs", False),
    ("verbose", False),
    ("metrics_path", None),
    ("trades_path", None),
    ("price_log_threshold_pct", 0.25),
    ("unrealized_log_threshold", 250.0),
    ("reset_session_metrics_on_warm_start", True),
    ("local_mode", False),
    ("revaluation_interval", 30),
    ("allow_immediate_execution", True),
]
CONFIG_NAMES = [name for name, _ in CONFIG_DEFAULTS]

# The same record as the host's dataclass decorator makes it.
ConfigPeer = dataclasses.make_dataclass(
    "EngineConfig", [(name, object, dataclasses.field(default=value)) for name, value in CONFIG_DEFAULTS])


def values(record, names):
    return [getattr(record, n) for n in names]


# --- EngineConfig -----------------------------------------------------------------------


@pytest.mark.parametrize("name, default", CONFIG_DEFAULTS, ids=CONFIG_NAMES)
def test_config_defaults(name, default):
    value = getattr(EngineConfig(), name)
    assert value == default and type(value) is type(default)


def test_config_is_a_dataclass_of_35_fields_in_order():
    assert dataclasses.is_dataclass(EngineConfig) and isinstance(EngineConfig, type)
    fields = dataclasses.fields(EngineConfig)
    assert [(f.name, f.default) for f in fields] == CONFIG_DEFAULTS
    assert all(f.default_factory is dataclasses.MISSING for f in fields)
    log_dir = EngineConfig().log_dir
    assert isinstance(log_dir, Path) and not log_dir.is_absolute() and str(log_dir) == "logs"
    assert EngineConfig.__module__ == "qorvex.trader_core.execution.cycle_engine"
    assert EngineConfig.__hash__ is None  # a mutable record, as a dataclass with eq


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    (tuple(range(35)), {}),
    ((5, 3), {"api_token": "tok", "log_dir": "/var/log/bot", "metrics_path": Path("m.csv")}),
    ((), {"capital_allocation": 0.0, "initial_cash": 0.0, "price_log_threshold_pct": -1.0}),
    # values are kept as given: nothing is checked or converted
    (("15", None, "x"), {"warm_start": "yes", "revaluation_interval": 0}),
])
def test_config_construction_and_equality_as_a_dataclass(args, kwargs):
    ours, peer = EngineConfig(*args, **kwargs), ConfigPeer(*args, **kwargs)
    assert values(ours, CONFIG_NAMES) == values(peer, CONFIG_NAMES)
    assert ours == EngineConfig(*args, **kwargs) and not ours != EngineConfig(*args, **kwargs)


@pytest.mark.parametrize("args, kwargs", [
    ((), {"token": "x"}),
    (tuple(range(36)), {}),
    ((15,), {"cycle_minutes": 5}),
])
def test_config_refuses_what_a_dataclass_refuses(args, kwargs):
    with pytest.raises(TypeError) as ours:
        EngineConfig(*args, **kwargs)
    with pytest.raises(TypeError) as peer:
        ConfigPeer(*args, **kwargs)
    assert str(ours.value) == str(peer.value)


def test_config_equality_compares_every_field():
    for name, _ in CONFIG_DEFAULTS:
        assert EngineConfig() != EngineConfig(**{name: "changed"}), name
    assert EngineConfig() != ConfigPeer()  # another class
    assert EngineConfig().__eq__(ConfigPeer()) is NotImplemented


def test_config_fields_are_writable():
    config = EngineConfig()
    config.detailed_logs = True
    config.api_token = "tok"
    config.extra = 1
    assert (config.detailed_logs, config.api_token, config.extra) == (True, "tok", 1)
    assert config != EngineConfig()


@pytest.mark.parametrize("token, shown", [
    (None, "None"),
    ("s3cr3t-token-value", "'***'"),
    ("", "'***'"),
    (12345, "'***'"),
])
def test_config_text_masks_the_token(token, shown):
    ours = EngineConfig(api_token=token, user_id="u1", backend_url="http://127.0.0.1:9")
    peer = ConfigPeer(api_token=token, user_id="u1", backend_url="http://127.0.0.1:9")
    expected = repr(peer).replace(f"api_token={token!r}", f"api_token={shown}")
    assert repr(ours) == expected == str(ours) == f"{ours}"
    if token:
        assert str(token) not in repr(ours)


def test_config_text_of_a_record_inside_itself():
    ours, peer = EngineConfig(), ConfigPeer()
    ours.account_id, peer.account_id = ours, peer
    assert repr(ours) == repr(peer)
    assert "account_id=..." in repr(ours)


def test_config_text_names_a_subclass():
    class Mine(EngineConfig):
        pass
    assert repr(Mine(api_token="t")).startswith("test_config_text_names_a_subclass.<locals>.Mine(cycle_minutes=15,")
    assert "'t'" not in repr(Mine(api_token="t"))


# --- SignalSnapshot ---------------------------------------------------------------------


@dataclasses.dataclass
class SnapshotPeer:
    symbol: str
    side: Optional[str]
    strategy_signal: str
    bias: str
    generated_at: datetime
    signal_price: float
    vwap: float
    target_qty: int
    note: str = ""
    delta_pct: float = 0.0
    executed_at: Optional[datetime] = None
    batch_label: Optional[str] = None


SNAPSHOT_NAMES = [f.name for f in dataclasses.fields(SnapshotPeer)]
AT = datetime(2024, 3, 4, 10, 15, tzinfo=timezone.utc)
REQUIRED = ("OGDC", "BUY", "BUY", "BUY", AT, 101.5, 100.25, 900)


def peer_text(text):
    return text.replace("SnapshotPeer", "SignalSnapshot", 1)


def test_snapshot_fields_and_defaults():
    assert dataclasses.is_dataclass(SignalSnapshot)
    assert ([(f.name, f.default) for f in dataclasses.fields(SignalSnapshot)]
            == [(f.name, f.default) for f in dataclasses.fields(SnapshotPeer)])
    snap = SignalSnapshot(*REQUIRED)
    assert (snap.note, snap.delta_pct, snap.executed_at, snap.batch_label) == ("", 0.0, None, None)
    assert type(snap.delta_pct) is float


def test_snapshot_signal_id_is_none_until_given_and_outside_the_record():
    snap = SignalSnapshot(*REQUIRED)
    assert snap.signal_id is None and SignalSnapshot.signal_id is None
    assert "signal_id" not in vars(snap) and "signal_id" not in SNAPSHOT_NAMES
    assert "signal_id" not in [f.name for f in dataclasses.fields(SignalSnapshot)]
    other = SignalSnapshot(*REQUIRED)
    snap.signal_id = "bot_OGDC_2024-03-04T10:15:00+00:00"
    assert snap == other and repr(snap) == repr(other)
    assert other.signal_id is None and SignalSnapshot.signal_id is None
    with pytest.raises(TypeError) as e:
        SignalSnapshot(*REQUIRED, signal_id="x")
    assert "unexpected keyword argument 'signal_id'" in str(e.value)


@pytest.mark.parametrize("args, kwargs", [
    (REQUIRED, {}),
    (REQUIRED + ("bias aligned with strategy", 0.42, AT, "10:15 PKT"), {}),
    ((), dict(zip(SNAPSHOT_NAMES, REQUIRED), batch_label="x")),
    (REQUIRED[:4], {"generated_at": AT, "signal_price": 1, "vwap": 2, "target_qty": 3, "note": None}),
])
def test_snapshot_construction_equality_and_text_as_a_dataclass(args, kwargs):
    ours, peer = SignalSnapshot(*args, **kwargs), SnapshotPeer(*args, **kwargs)
    assert values(ours, SNAPSHOT_NAMES) == values(peer, SNAPSHOT_NAMES)
    assert repr(ours) == peer_text(repr(peer))
    assert ours == SignalSnapshot(*args, **kwargs)


@pytest.mark.parametrize("args, kwargs", [
    (REQUIRED[:7], {}),
    ((), {}),
    (REQUIRED, {"token": 1}),
    (REQUIRED + ("", 0.0, None, None, "extra"), {}),
])
def test_snapshot_refuses_what_a_dataclass_refuses(args, kwargs):
    with pytest.raises(TypeError) as ours:
        SignalSnapshot(*args, **kwargs)
    with pytest.raises(TypeError) as peer:
        SnapshotPeer(*args, **kwargs)
    assert str(ours.value) == peer_text(str(peer.value))


@pytest.mark.parametrize("name, value", [
    ("signal_price", 101.6), ("target_qty", 901), ("side", "SELL"), ("note", "n"), ("executed_at", AT),
    ("batch_label", "10:30 PKT"), ("delta_pct", 0.1),
])
def test_snapshot_equality_compares_every_field(name, value):
    base = SignalSnapshot(*REQUIRED)
    changed = dataclasses.replace(base, **{name: value})
    assert base != changed


def test_snapshot_fields_are_writable():
    snap = SignalSnapshot(*REQUIRED)
    snap.executed_at = AT
    snap.target_qty = 100
    assert (snap.executed_at, snap.target_qty) == (AT, 100)
