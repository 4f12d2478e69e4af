import os
import sys
from datetime import datetime

import pytest

# The package is imported from the staged build tree.
_package = os.path.join(os.path.dirname(__file__), "..", "..", os.environ.get("QORVEX_BUILD", "build"), "package")
sys.path.insert(0, os.path.abspath(_package))
# The loopback servers live in sim/ at the top of the tree, after the package.
sys.path.append(os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))

pytest_plugins = ["support.fake_backend", "support.fake_market_data", "support.market_sim", "support.history_db"]


@pytest.fixture
def clock():
    """clock(at): pins the native clock at `at` until the test ends; `at` is an aware
    datetime or a UTC epoch instant in seconds."""
    from qorvex import _native  # after the build tree is on the path

    def pin(at):
        _native._pin_clock(at if isinstance(at, datetime) else round(at * 1_000_000))
    yield pin
    _native._pin_clock(None)
