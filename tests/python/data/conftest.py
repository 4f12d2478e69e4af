import pytest

from qorvex import _native


@pytest.fixture
def clock():
    """clock(seconds): pins the native clock at that UTC epoch instant until the test ends."""
    def pin(seconds):
        _native._pin_clock(round(seconds * 1_000_000))
    yield pin
    _native._pin_clock(None)
