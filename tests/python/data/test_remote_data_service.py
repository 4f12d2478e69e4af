"""RemoteDataService through the stand-in TradingClient against the fake backend; the simulator's two routes."""

from datetime import datetime, timedelta, timezone

import pytest

from qorvex import config
from qorvex.client import TradingClient
from qorvex.data import remote_data_service
from qorvex.data.remote_data_service import RemoteDataService
from sim.backend import candle, daily_row
from sim.market import EXCHANGE_ZONE
from support.fake_backend import Reply

TOKEN = "rds-token-1"
HISTORY = "/market/history/OGDC"
CANDLES = "/market/candles/OGDC"
CANDLE = [1736139600000, 1.0, 2.0, 0.5, 1.5, 1000]
ROW = {"datetime": 1736139600000, "open": 1.0, "high": 2.0, "low": 0.5, "close": 1.5, "volume": 1000}


@pytest.fixture
def client(fake_backend):
    c = TradingClient.from_env(base_url=fake_backend.url, api_key=TOKEN)
    yield c
    c.close()


@pytest.fixture
def service(client):
    return RemoteDataService(client)


def only_request(backend):
    (req,) = backend.requests
    assert req.method == "GET" and req.headers["X-Velquin-Token"] == TOKEN
    return req


def candles_reply(*candle_lists):
    return [{"symbol": "OGDC", "interval": "15m", "candles": list(c)} for c in candle_lists]


def test_the_module_binds_the_client_class():
    assert remote_data_service.TradingClient is TradingClient


# -- the daily branch ----------------------------------------------------------------------
@pytest.mark.parametrize("reply", [
    None, [], {"any": ["object", 1]},
    [{"date": "2025-10-20", "open": 1.0, "high": 2.0, "low": 0.5, "close": 1.5, "volume": 10}],
])
def test_daily_replies_pass_through_unchanged(service, fake_backend, reply):
    fake_backend.on(HISTORY, Reply(json=reply))
    got = service.get_historical("OGDC")
    assert got == {"symbol": "OGDC", "data": reply} and list(got) == ["symbol", "data"]
    req = only_request(fake_backend)
    # No defaults on this branch: start and end go as given (here none, so the client leaves them out).
    assert (req.path, req.query) == (HISTORY, {"interval": "1d"})


def test_daily_dates_go_as_given_even_when_empty(service, fake_backend):
    fake_backend.on(HISTORY, Reply(json=[]))
    service.get_historical("OGDC", "2025-01-01", "", "1d")
    assert only_request(fake_backend).query == {"start": "2025-01-01", "end": "", "interval": "1d"}


def test_the_daily_interval_is_case_sensitive(service, fake_backend, clock):
    clock(datetime(2025, 11, 3, 12, 0, tzinfo=timezone.utc).timestamp())
    fake_backend.on(CANDLES, Reply(json=candles_reply([CANDLE])))
    assert service.get_historical("OGDC", interval="1D") == {"symbol": "OGDC", "data": [ROW]}
    req = only_request(fake_backend)
    assert (req.path, req.query) == (CANDLES, {"start": "2025-10-20", "end": "2025-11-03", "interval": "1D"})


# -- the intraday branch ---------------------------------------------------------------------
@pytest.mark.parametrize("moment, today", [
    (datetime(2025, 11, 2, 23, 59, 59, 999999, tzinfo=timezone.utc), "2025-11-02"),
    (datetime(2025, 11, 3, 0, 0, tzinfo=timezone.utc), "2025-11-03"),
    (datetime(2025, 11, 2, 19, 30, tzinfo=timezone.utc), "2025-11-02"),  # already the 3rd in Karachi
])
@pytest.mark.parametrize("start", [None, ""])
def test_intraday_date_defaults(service, fake_backend, clock, moment, today, start):
    clock(moment.timestamp())
    fake_backend.on(CANDLES, Reply(json=[]))
    service.get_historical("OGDC", start, None, "15m")
    assert only_request(fake_backend).query == {"start": "2025-10-20", "end": today, "interval": "15m"}


def test_intraday_dates_given_go_as_given(service, fake_backend):
    fake_backend.on(CANDLES, Reply(json=[]))
    service.get_historical("OGDC", start_date="2025-01-02", end_date="2025-01-03", interval="1h")
    assert only_request(fake_backend).query == {"start": "2025-01-02", "end": "2025-01-03", "interval": "1h"}


@pytest.mark.parametrize("reply", [[], None])
def test_an_empty_or_missing_intraday_reply_has_no_rows(service, fake_backend, reply):
    fake_backend.on(CANDLES, Reply(json=reply))
    assert service.get_historical("OGDC", interval="5m") == {"symbol": "OGDC", "data": []}


def test_only_the_first_result_counts(service, fake_backend):
    fake_backend.on(CANDLES, Reply(json=candles_reply([CANDLE], [[2, 9.0, 9.0, 9.0, 9.0, 9]], [])))
    assert service.get_historical("OGDC", interval="15m")["data"] == [ROW]


def test_a_first_result_without_candles_is_a_key_error(service, fake_backend):
    fake_backend.on(CANDLES, Reply(json=[{"symbol": "OGDC"}, candles_reply([CANDLE])[0]]))
    with pytest.raises(KeyError) as info:
        service.get_historical("OGDC", interval="15m")
    assert info.value.args == ("candles",)


@pytest.mark.parametrize("bad, message", [
    ([1, 2.0, 3.0, 4.0, 5.0], "not enough values to unpack (expected 6, got 5)"),
    ([1, 2.0, 3.0, 4.0, 5.0, 6, 7], "too many values to unpack (expected 6)"),
])
def test_a_candle_without_exactly_six_values_fails_the_call(service, fake_backend, bad, message):
    fake_backend.on(CANDLES, Reply(json=candles_reply([CANDLE, bad, CANDLE])))
    with pytest.raises(ValueError) as info:
        service.get_historical("OGDC", interval="15m")
    assert str(info.value) == message


def test_rows_keep_the_candle_order_and_values_untouched(service, fake_backend):
    candles = [
        ["2025-10-20T09:30:00+05:00", 1, "2.5", None, 1.5, 10.5],
        CANDLE,
        [1736139600000 - 60000, 3.25, 4.0, 3.0, 3.5, 0],
    ]
    fake_backend.on(CANDLES, Reply(json=candles_reply(candles)))
    data = service.get_historical("OGDC", interval="1m")["data"]
    assert data == [dict(zip(ROW, c)) for c in candles]
    assert all(list(r) == ["datetime", "open", "high", "low", "close", "volume"] for r in data)
    assert type(data[0]["open"]) is int and type(data[0]["high"]) is str and data[0]["low"] is None


def test_the_symbol_goes_unchanged(service, fake_backend):
    fake_backend.on("/market/candles/ ogdc/x", Reply(json=candles_reply([CANDLE])))
    got = service.get_historical(" ogdc/x", interval="15m")
    assert got["symbol"] == " ogdc/x"
    assert only_request(fake_backend).raw_path == "/market/candles/%20ogdc%2Fx"


def test_client_failures_reach_the_caller(service, fake_backend):
    fake_backend.on(CANDLES, Reply(status=500))
    with pytest.raises(RuntimeError, match="failed with status 500"):
        service.get_historical("OGDC", interval="15m")


# -- ownership of the client -----------------------------------------------------------------
@pytest.fixture
def spies(monkeypatch):
    """Records the keywords of every TradingClient.from_env call and counts closes."""
    seen = {"from_env": [], "closed": 0}
    from_env, close = TradingClient.from_env.__func__, TradingClient.close

    def spy_from_env(cls, **kwargs):
        seen["from_env"].append(kwargs)
        return from_env(cls, **kwargs)

    def spy_close(self):
        seen["closed"] += 1
        return close(self)

    monkeypatch.setattr(TradingClient, "from_env", classmethod(spy_from_env))
    monkeypatch.setattr(TradingClient, "close", spy_close)
    return seen


class Boom(Exception):
    pass


def leave_by_close(svc):
    svc.close()


def leave_the_scope(svc):
    with svc as entered:
        assert entered is svc


def leave_the_scope_by_an_error(svc):
    with pytest.raises(Boom):
        with svc:
            raise Boom("inside")


@pytest.mark.parametrize("given", [True, False], ids=["client-given", "client-made"])
@pytest.mark.parametrize("leave", [leave_by_close, leave_the_scope, leave_the_scope_by_an_error])
def test_ownership(fake_backend, spies, given, leave):
    options = {"base_url": fake_backend.url, "api_key": TOKEN, "timeout": 3.0}
    if given:
        client = TradingClient(**options)
        svc = RemoteDataService(client, base_url="http://elsewhere", api_key="other")
        assert svc._client is client and svc._owns_client is False
        assert spies["from_env"] == []
    else:
        svc = RemoteDataService(**options)
        assert spies["from_env"] == [options]
        assert type(svc._client) is TradingClient and svc._owns_client is True
        assert svc._client.timeout == 3.0
    fake_backend.on(HISTORY, Reply(json=[]))
    svc.get_historical("OGDC")
    assert only_request(fake_backend).path == HISTORY
    leave(svc)
    assert spies["closed"] == (0 if given else 1)


def test_close_changes_nothing_so_a_second_close_closes_again(fake_backend, spies):
    svc = RemoteDataService(base_url=fake_backend.url, api_key=TOKEN)
    svc.close()
    svc.close()
    assert spies["closed"] == 2 and svc._owns_client is True
    assert svc.__exit__(None, None, None) is False and spies["closed"] == 3


def test_a_made_client_is_looked_up_on_the_module(monkeypatch, fake_backend):
    made = []

    class Recording(TradingClient):
        @classmethod
        def from_env(cls, **kwargs):
            made.append(kwargs)
            return super().from_env(base_url=fake_backend.url, api_key=TOKEN)

    monkeypatch.setattr(remote_data_service, "TradingClient", Recording)
    svc = RemoteDataService(region="pk")
    assert made == [{"region": "pk"}] and type(svc._client) is Recording


def test_from_env_failures_reach_the_caller(monkeypatch):
    monkeypatch.setattr(config.settings, "backend_url", None)
    monkeypatch.delenv("QORVEX_API_KEY_ID", raising=False)
    with pytest.raises(ValueError, match="TradingClient needs a backend address and an API token"):
        RemoteDataService()
    with pytest.raises(TypeError, match="'region'"):
        RemoteDataService(region="pk", base_url="http://x", api_key="k")


# -- the simulator answers both routes from its walk --------------------------------------------
def session_day(inst):
    return datetime.fromtimestamp(inst.session_day_ms / 1000, EXCHANGE_ZONE).date()


@pytest.fixture
def sim_client(market_sim):
    c = TradingClient.from_env(base_url=market_sim.url, api_key="any")
    yield c
    c.close()


def test_simulator_daily_bars(market_sim, sim_client):
    inst = market_sim.market.get("OGDC")
    rows = sim_client.get_historical("OGDC")
    walk = [daily_row(b) for b in inst.daily_bars(market_sim.market.clock.now_ms())]
    assert len(rows) > 100 and rows[:-1] == walk[:len(rows) - 1]
    assert rows[-1]["date"] == session_day(inst).isoformat()
    assert [r["date"] for r in rows] == sorted({r["date"] for r in rows})
    # A span of days: the sessions inside it only.
    first, last = rows[10]["date"], rows[14]["date"]
    assert sim_client.get_historical("ogdc", start=first, end=last) == rows[10:15]


def test_simulator_minute_candles(market_sim, sim_client):
    inst = market_sim.market.get("HBL")
    today = session_day(inst)
    (result,) = sim_client.get_historical_intraday("HBL", start=(today - timedelta(days=10)).isoformat(),
                                                   end=today.isoformat(), interval="1m")
    candles = result["candles"]
    assert (result["symbol"], result["interval"]) == ("HBL", "1m") and len(candles) >= 7 * 1440
    assert all(b[0] - a[0] == 60_000 for a, b in zip(candles, candles[1:]))
    walk = {b.ts: candle(b) for b in inst.minute_bars(market_sim.market.clock.now_ms())}
    assert all(walk[c[0]] == c for c in candles[:-1])  # every closed bar as the walk has it
    # One past day of the exchange zone: its 1440 minutes.
    day = today - timedelta(days=2)
    (one_day,) = sim_client.get_historical_intraday("HBL", start=day.isoformat(), end=day.isoformat(), interval="1m")
    assert len(one_day["candles"]) == 1440
    assert {datetime.fromtimestamp(c[0] / 1000, EXCHANGE_ZONE).date() for c in one_day["candles"]} == {day}


def test_simulator_unknown_symbol_is_empty(sim_client):
    assert sim_client.get_historical("NOSUCH") == []
    assert sim_client.get_historical_intraday("NOSUCH", start="2025-10-20", end="2025-10-21", interval="1m") == []


def test_the_service_on_the_simulator(market_sim):
    inst = market_sim.market.get("OGDC")
    with RemoteDataService(base_url=market_sim.url, api_key="any") as svc:
        daily = svc.get_historical("OGDC")["data"]
        rows = svc.get_historical("OGDC", interval="15m", end_date=session_day(inst).isoformat())["data"]
    assert daily[-1]["date"] == session_day(inst).isoformat()
    walk = {b.ts: b for b in inst.bars("15m", market_sim.market.clock.now_ms())}
    assert rows and all(r["datetime"] % 900_000 == 0 for r in rows)
    assert [r["datetime"] for r in rows] == sorted(walk)[:len(rows)]  # from the first bar of the walk on
    for r in rows[:-1]:
        b = walk[r["datetime"]]
        assert r == {"datetime": b.ts, "open": b.open, "high": b.high, "low": b.low, "close": b.close,
                     "volume": b.volume}
