import enum

import pytest

from qorvex.data import feed_mode
from qorvex.data.feed_mode import TradingMode


def test_a_real_enum_with_three_members_in_order():
    assert issubclass(TradingMode, enum.Enum)
    assert [(m.name, m.value) for m in TradingMode] == [
        ("LIVE", "live"), ("BACKTEST", "backtest"), ("WARM_START", "warm_start")]
    assert feed_mode.__all__ == ["TradingMode"]


def test_text_form_is_the_value():
    assert [str(m) for m in TradingMode] == ["live", "backtest", "warm_start"]
    assert f"mode={TradingMode.WARM_START}" == "mode=warm_start"
    assert "{}".format(TradingMode.LIVE) == "live"


def test_members_compare_by_identity_not_text():
    assert TradingMode.LIVE == TradingMode.LIVE
    assert TradingMode.LIVE != TradingMode.BACKTEST and TradingMode.LIVE != TradingMode.WARM_START
    assert TradingMode.LIVE != "live"
    assert TradingMode("warm_start") is TradingMode.WARM_START


@pytest.mark.parametrize("text", ["WARM_START", "Live", "LIVE", "paper", ""])
def test_lookup_accepts_exact_values_only(text):
    with pytest.raises(ValueError):
        TradingMode(text)


def test_properties():
    table = {m: (m.requires_websocket, m.allows_historical, m.allows_rest_fallback) for m in TradingMode}
    assert table == {
        TradingMode.LIVE: (True, False, False),
        TradingMode.BACKTEST: (False, True, True),
        TradingMode.WARM_START: (True, True, True),
    }
    with pytest.raises(AttributeError):
        TradingMode.LIVE.requires_websocket = False
