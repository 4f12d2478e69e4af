"""Fixture `fake_market_data`: the market-data REST API (Tickvane) on 127.0.0.1.

    def test_quote(fake_market_data, monkeypatch):
        monkeypatch.setenv("TICKVANE_BASE_URL", fake_market_data.url)
        fake_market_data.market.set_quote("OGDC", price=100.0, ldcp=98.0)
        ...
        fake_market_data.on("/fundamentals/OGDC", Reply(status=503), Reply(status=503),
                            Reply(json=envelope({"price": 101.0})))

The fixture yields a started `sim.market_data.FakeMarketData` on an ephemeral port,
run in a thread of its own (usable from synchronous tests and from any event loop);
`async with FakeMarketData().serving() as md:` serves on the test's loop instead.
`url` is the base address: the paths below are appended to it directly.

Default answers come from `market`, a `sim.market.Market` that stands still
(deterministic, seed 7) with the symbols OGDC, HBL, LUCK, ENGRO, PPL, MCB, UBL,
HUBC, PSO, SYS and the bills-and-bonds symbol P05GIS. Every answer is an envelope
`{"success": true, "data": ...}`; a symbol the market does not list gets empty
data (`{}` or `[]`), as the API answers for an unlisted symbol.

| path | data |
|---|---|
| "/ticks/REG/{symbol}", "/ticks/BNB/{symbol}" | `symbol`, `price`, `change`, `changePercent` (a fraction: 0.0125 is 1.25 %), `volume`, `value`, `trades`, `high`, `low`, `ldcp`, `bid`, `bidVol`, `ask`, `askVol`, `st` ("OPN"), `timestamp` (epoch seconds); `{}` when the symbol is not of that segment; another market: 404 |
| "/ticks/IDX/{index}" | KSE100, KSE30, ALLSHR, KMI30, KMIALLSHR: `symbol`, `price`, `change`, `changePercent` (fraction), `high`, `low`, `volume`, `value`, `timestamp`; other names `{}` |
| "/klines/{symbol}/{tf}" | list of `timestamp` (bar start, epoch ms), `open`, `high`, `low`, `close`, `volume`, oldest first; tf "1m", "5m", "15m", "1h", "4h" (7 days of minutes) or "1d" (150 weekdays and today); query `limit` (default 100, at most 1000: the latest bars), `start`, `end` (epoch ms, inclusive); another tf or a non-integer query: 400 with `success` false |
| "/fundamentals/{symbol}" | `symbol`, `name`, `sector`, `price`, `change`, `changePercent` (in percent, 2 decimals), `ldcp`, `open`, `high`, `low`, `volume`, `marketCap`, `shares`, `freeFloat`, `freeFloatPercent`, `eps`, `peRatio`, `dividendYield`; `{}` for bills and bonds |
| "/companies/{symbol}" | `symbol`, `name`, `sector`, `businessDescription`, `keyPeople` (list of `name`, `position`), `financialStats` with `marketCap`, `shares`, `freeFloat`, `freeFloatPercent`, each `{"raw": text, "numeric": number}`; `{}` for bills and bonds |
| "/dividends/{symbol}" | list of `symbol`, `date`, `type`, `amount`, `percent` |
| "/symbols" | list of the market's symbols |
| "/stats/REG", "/stats/BNB" | `market`, `totalVolume`, `totalValue`, `totalTrades`, `gainers`, `losers`, `unchanged`, `topGainers`, `topLosers`, `topVolume` (lists of `symbol`, `price`, `change`, `changePercent` (fraction), `volume`, `value`); another market: 404 |
| "/stats/sectors" | map of sector name to `totalVolume`, `totalValue`, `totalTrades`, `gainers`, `losers`, `unchanged`, `avgChange`, `avgChangePercent` (fraction), `symbols` |
| anything else | 404 `{"success": false, "error": "Not found"}` |

Changing the market: `market.set_quote(symbol, price=..., ldcp=..., volume=...,
bid=..., ask=..., ...)` (a new price also moves high/low and the bid/ask; an
unknown symbol is added), `market.add_symbol(symbol, price=None)`,
`market.get(symbol)` (the `Instrument`, or None), `market.tick(symbols=None)`
(moves the walk once and returns the stream tick payloads by symbol, and the
one-minute bars that closed).

Scripting, records and waits are those of the fake backend
(support/fake_backend.py): `on(path, *replies, method="GET")` with `Reply(...)`
items or callables, `clear()`, `requests`, `requests_to(path)`,
`wait_for_request(path, count=1, timeout=5)` and `wait_until(predicate)`.
Shortcuts: `set_data(path, data)` answers a successful envelope holding `data`;
`set_envelope(path, body, status=200)` answers `body` as it stands (for example
`{"success": False}`, or a JSON array with no envelope); `envelope(data,
success=True)` builds one.
"""

import pytest

from sim.market import Market, SimClock  # noqa: F401  (re-exported for tests)
from sim.market_data import FakeMarketData, envelope  # noqa: F401
from sim.scripting import RecordedRequest, Reply  # noqa: F401


@pytest.fixture
def fake_market_data():
    with FakeMarketData() as md:
        yield md
