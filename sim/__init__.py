"""The local market simulator, and the loopback servers that tests build on.

`python3 -m sim` serves, on one address, the product backend's paths
(`sim.backend.FakeBackend`: market status, orders, intake, the market and
account-update streams) and the market-data API's paths
(`sim.market_data.FakeMarketData`) with live behaviour: a random walk per symbol
(`sim.market.Market`) moved and pushed by `sim.backend.LiveFeed`. The same
classes, without the feed, are the tests' scriptable fakes
(tests/python/support/).
"""

from .simulator import Simulator

__all__ = ["Simulator"]
