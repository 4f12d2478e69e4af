from datetime import datetime

import pytest

from qorvex import _native


@pytest.fixture
def clock():
    """clock(datetime): pins the native clock at that instant until the test ends."""
    def pin(at: datetime):
        _native._pin_clock(at)
    yield pin
    _native._pin_clock(None)


@pytest.fixture
def db_path(tmp_path):
    return tmp_path / "portfolios" / "bot.db"


@pytest.fixture
def db_url(db_path):
    return f"sqlite:///{db_path}"
