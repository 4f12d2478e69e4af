"""The simulated exchange provider: draws from the host's `random`, in order, against an oracle."""

import random
from datetime import date, datetime, timezone

import pytest

from qorvex.data.exchange_provider import PSXDataProvider

QUOTE_KEYS = ["symbol", "last_price", "bid", "ask", "timestamp"]
ROW_KEYS = ["date", "open", "high", "low", "close", "volume"]
# 2025-10-20 09:53:20.250000 UTC
STAMP = 1760954000.25


# -- the oracle: the same draws from the host's random, in the same order ------------------
def oracle_quote(prices, symbol, stamp):
    price = prices.get(symbol, 100.0) + random.uniform(-0.5, 0.5)
    if price <= 1.0:
        price = 1.0
    prices[symbol] = price
    spread = price * 0.001
    return {"symbol": symbol, "last_price": price, "bid": price - spread / 2, "ask": price + spread / 2,
            "timestamp": datetime.fromtimestamp(stamp, timezone.utc).isoformat()}


def oracle_history(base, today):
    rows = []
    for _ in range(100):
        price = base * (1 + random.uniform(-0.02, 0.02))
        rows.append({"date": today, "open": price, "high": price * 1.01, "low": price * 0.99, "close": price,
                     "volume": random.randint(100000, 1000000)})
    return rows


@pytest.fixture
def draws(monkeypatch):
    """Records every draw of random.uniform and random.randint (the real draws still happen)."""
    calls = []
    uniform, randint = random.uniform, random.randint

    def rec_uniform(a, b):
        calls.append(("uniform", a, b))
        return uniform(a, b)

    def rec_randint(a, b):
        calls.append(("randint", a, b))
        return randint(a, b)

    monkeypatch.setattr(random, "uniform", rec_uniform)
    monkeypatch.setattr(random, "randint", rec_randint)
    return calls


@pytest.fixture
def step(monkeypatch):
    """step(x): every random.uniform draw answers x."""
    def set_(x):
        monkeypatch.setattr(random, "uniform", lambda a, b: x)
    return set_


def test_seeded_quotes_equal_the_oracle(clock, draws):
    clock(STAMP)
    symbols = ["OGDC", "HBL", "OGDC", "ogdc", "HBL", "OGDC ", "OGDC"]
    random.seed(2024)
    p = PSXDataProvider()
    got = []
    for s in symbols:
        got.append(p.get_quote(s))
        got.append(random.random())  # the user's own draws share the one source
    assert draws == [("uniform", -0.5, 0.5)] * len(symbols)
    random.seed(2024)
    prices = {"OGDC": 95.5}
    want = []
    for s in symbols:
        want.append(oracle_quote(prices, s, STAMP))
        want.append(random.random())
    assert got == want
    assert all(list(q) == QUOTE_KEYS for q in got[::2])
    assert p.last_prices == prices and list(p.last_prices) == ["OGDC", "HBL", "ogdc", "OGDC "]


def test_bid_and_ask_are_half_the_spread_either_side(step):
    p = PSXDataProvider()
    step(0.25)
    q = p.get_quote("LUCK")
    assert q["last_price"] == 100.25
    assert (q["bid"], q["ask"]) == (100.25 - 100.25 * 0.001 / 2, 100.25 + 100.25 * 0.001 / 2)
    assert q["bid"] == pytest.approx(100.25 * 0.9995) and q["ask"] == pytest.approx(100.25 * 1.0005)


@pytest.mark.parametrize("draw, price", [(-0.2, 1.0), (-0.5, 1.0), (-0.2000001, 1.0), (-0.19, 1.2 - 0.19)])
def test_the_price_floor(step, draw, price):
    p = PSXDataProvider()
    p.last_prices["PENNY"] = 1.2
    step(draw)
    q = p.get_quote("PENNY")
    assert q["last_price"] == price and type(q["last_price"]) is float
    assert p.last_prices["PENNY"] == price
    assert q["bid"] == price - price * 0.001 / 2


@pytest.mark.parametrize("symbol, start", [("OGDC", 95.5), ("ogdc", 100.0), (" OGDC", 100.0), ("HBL", 100.0)])
def test_starting_prices(step, symbol, start):
    p = PSXDataProvider()
    assert p.last_prices == {"OGDC": 95.5}
    step(0.0)
    assert p.get_quote(symbol)["last_price"] == start
    assert p.last_prices[symbol] == start


def test_two_providers_are_independent(step):
    a, b = PSXDataProvider(), PSXDataProvider()
    assert type(a.last_prices) is dict and a.last_prices is not b.last_prices
    step(0.5)
    a.get_quote("OGDC")
    a.get_quote("HBL")
    assert a.last_prices == {"OGDC": 96.0, "HBL": 100.5}
    assert b.last_prices == {"OGDC": 95.5}
    assert b.get_quote("OGDC")["last_price"] == 96.0


def test_seeded_history_equals_the_oracle_and_leaves_prices_alone(clock, draws):
    clock(STAMP)
    p = PSXDataProvider()
    p.get_quote("OGDC")
    before = dict(p.last_prices)
    draws.clear()
    random.seed(7)
    rows = p.get_history("OGDC")
    assert draws == [("uniform", -0.02, 0.02), ("randint", 100000, 1000000)] * 100
    random.seed(7)
    assert rows == oracle_history(before["OGDC"], date(2025, 10, 20))
    assert p.last_prices == before
    for r in rows:
        assert list(r) == ROW_KEYS and type(r["date"]) is date
        assert r["open"] == r["close"] and r["high"] == r["open"] * 1.01 and r["low"] == r["open"] * 0.99
        assert abs(r["open"] / before["OGDC"] - 1) <= 0.02 + 1e-12
        assert type(r["volume"]) is int and 100000 <= r["volume"] <= 1000000


def test_history_of_a_symbol_never_quoted_centres_on_the_base_price():
    rows = PSXDataProvider().get_history("ENGRO")
    assert len(rows) == 100 and all(98.0 <= r["open"] <= 102.0 for r in rows)
    assert len({r["open"] for r in rows}) > 1  # rows vary independently


@pytest.mark.parametrize("moment, today", [
    (datetime(2025, 10, 20, 23, 59, 59, 999999, tzinfo=timezone.utc), date(2025, 10, 20)),
    (datetime(2025, 10, 21, 0, 0, tzinfo=timezone.utc), date(2025, 10, 21)),
    (datetime(2025, 10, 20, 19, 30, tzinfo=timezone.utc), date(2025, 10, 20)),  # already the 21st in Karachi
])
@pytest.mark.parametrize("dates", [{}, {"start_date": datetime(2020, 1, 1), "end_date": datetime(2020, 2, 1)},
                                   {"start_date": "anything", "end_date": None}])
def test_every_row_is_dated_today_in_utc_whatever_the_dates_asked(clock, moment, today, dates):
    clock(moment.timestamp())
    rows = PSXDataProvider().get_history("OGDC", **dates)
    assert len(rows) == 100 and {r["date"] for r in rows} == {today}


def test_history_parameters_are_named_start_date_and_end_date():
    with pytest.raises(TypeError, match="unexpected keyword argument 'start'"):
        PSXDataProvider().get_history("OGDC", start=None)


@pytest.mark.parametrize("seconds, text", [
    (STAMP, "2025-10-20T09:53:20.250000+00:00"),
    (1760954000, "2025-10-20T09:53:20+00:00"),
    (1760954000.000001, "2025-10-20T09:53:20.000001+00:00"),
])
def test_the_quote_timestamp(clock, seconds, text):
    clock(seconds)
    assert PSXDataProvider().get_quote("OGDC")["timestamp"] == text
    assert datetime.fromtimestamp(seconds, timezone.utc).isoformat() == text


@pytest.mark.parametrize("args, kwargs", [
    (("OGDC",), {}), (("OGDC", "5min", 10), {}), (("x",), {"timeframe": "1d", "limit": 0}), ((None, None, None), {}),
])
def test_get_bars_answers_none(args, kwargs):
    p = PSXDataProvider()
    assert p.get_bars(*args, **kwargs) is None
    assert p.last_prices == {"OGDC": 95.5}
