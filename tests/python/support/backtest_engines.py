"""The backtest engines a test builds, kept for its checks and closed when it ends.

    @pytest.fixture
    def engines(monkeypatch):
        yield from kept_backtest_engines(monkeypatch)
"""

from qorvex.trader_core import BacktestEngine


def kept_backtest_engines(monkeypatch):
    """A generator for a fixture: yields the list of engines built while it is open, then closes them."""
    built = []
    original = BacktestEngine.__init__

    def keep(self, **kwargs):
        original(self, **kwargs)
        built.append(self)

    monkeypatch.setattr(BacktestEngine, "__init__", keep)
    yield built
    for engine in built:
        engine.close()
