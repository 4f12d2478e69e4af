"""The backend clients against the fake backend: routes, headers, bodies, failures, the token's safety."""

import logging
import math
import socket
from datetime import date, datetime, timedelta, timezone
from urllib.parse import unquote

import pytest
import requests

from qorvex import config
from qorvex.client import TradingClient, Velquin
from support.fake_backend import FakeBackend, Reply

TOKEN = "tok-7Qx-secret"
PLUS5 = timezone(timedelta(hours=5))
STAMP = datetime(2024, 5, 6, 10, 11, 12, 500000, tzinfo=PLUS5)


@pytest.fixture
def client(fake_backend):
    # The address ends in "/": kept as given, never doubled into the client's own routes.
    c = Velquin(bot_id="bot/1", api_token=TOKEN, account_id="acc-9", user_id="u-1",
                backend_url=fake_backend.url + "/")
    yield c
    c.close()


@pytest.fixture
def refused_url():
    """An address on which nothing listens: the port is held by a socket that never accepts."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield f"http://127.0.0.1:{s.getsockname()[1]}"


@pytest.fixture
def elsewhere():
    with FakeBackend() as other:
        yield other


def only_request(server):
    (req,) = server.requests
    return req


def assert_no_token(*texts):
    for text in texts:
        assert TOKEN not in text


# -- Velquin -------------------------------------------------------------------------------
def test_attributes_as_constructed(client, fake_backend):
    assert client.bot_id == "bot/1" and client.base_url == fake_backend.url + "/"
    assert (client.api_token, client.account_id, client.user_id) == (TOKEN, "acc-9", "u-1")
    assert client.timeout == 5.0 and client.use_jwt_auth is False
    assert isinstance(client._reader, requests.Session)
    assert client._reader.headers["X-Velquin-Token"] == TOKEN
    assert client._reader.headers["x-trading-mode"] == "live"
    assert client._reader.verify is True


ROUTES = [
    # call, method, raw path, query, body
    (lambda c: c.update_portfolio(
        equity=1_000_500.5, cash=900_000.0, positions_value=100_500.5,
        positions=[{"symbol": "OGDC", "qty": 10, "current_price": math.nan}],
        timestamp=STAMP, status="ok", recent_trades=[{"timestamp": STAMP, "pnl_realized": math.inf}],
        initial_cash=1_000_000.0),
     "POST", "/bots/bot%2F1/portfolio", {},
     {"equity": 1_000_500.5, "cash": 900_000.0, "positions_value": 100_500.5,
      "positions": [{"symbol": "OGDC", "qty": 10, "current_price": None}],
      "timestamp": "2024-05-06T10:11:12.500000+05:00", "status": "ok",
      "recent_trades": [{"timestamp": "2024-05-06T10:11:12.500000+05:00", "pnl_realized": None}],
      "initial_cash": 1_000_000.0}),
    (lambda c: c.log_event(message="Paper trading engine started", level="info",
                           context={"day": date(2024, 5, 6), "loss": -math.inf}, stream="system"),
     "POST", "/bots/bot%2F1/logs", {},
     {"message": "Paper trading engine started", "level": "info",
      "context": {"day": "2024-05-06", "loss": None}, "stream": "system"}),
    (lambda c: c.get_portfolio_valuation(bot_id="bot/1", mode="PAPER", refresh=True),
     "GET", "/bots/bot%2F1/valuation", {"mode": "PAPER", "refresh": "true"}, None),
    (lambda c: c.get_portfolio_valuation(bot_id="other bot", mode="PAPER", refresh=False),
     "GET", "/bots/other%20bot/valuation", {"mode": "PAPER", "refresh": "false"}, None),
    (lambda c: c.get_order_executions(since=None, limit=100),
     "GET", "/bots/bot%2F1/executions", {"limit": "100"}, None),
    (lambda c: c.get_order_executions(since="2024-05-06T10:11:12.500000+00:00", limit=100),
     "GET", "/bots/bot%2F1/executions", {"limit": "100", "since": "2024-05-06T10:11:12.500000+00:00"}, None),
    (lambda c: c.create_order(symbol="OGDC", side="BUY", quantity=500, order_type="MARKET"),
     "POST", "/orders", {},
     {"bot_id": "bot/1", "symbol": "OGDC", "side": "BUY", "quantity": 500, "order_type": "MARKET"}),
]


@pytest.mark.parametrize("call, method, raw_path, query, body", ROUTES)
def test_each_call_sends_its_request(client, fake_backend, call, method, raw_path, query, body):
    if method == "GET":
        fake_backend.on(unquote(raw_path), Reply(json=[]))
    call(client)
    req = only_request(fake_backend)
    assert (req.method, req.raw_path, req.query) == (method, raw_path, query)
    assert req.headers["X-Velquin-Token"] == TOKEN and req.headers["x-trading-mode"] == "live"
    assert req.json == body
    assert TOKEN not in req.raw_path + req.query_string + req.body


def test_replies_are_handed_back(client, fake_backend):
    valuation = {"timestamp": "2024-05-06T10:00:00+05:00", "equity": 1.5, "cash": 1.0, "positions_value": 0.5,
                 "positions": [], "extra": {"kept": True}}
    fake_backend.on("/bots/bot/1/valuation", Reply(json=valuation))
    assert client.get_portfolio_valuation(bot_id="bot/1", mode="PAPER", refresh=True) == valuation

    rows = [{"symbol": "OGDC", "quantity": "10", "price": 101.5, "side": "BUY"}]
    fake_backend.on("/bots/bot/1/executions", Reply(json=rows), Reply(json={"executions": rows}), Reply(json={}))
    assert [client.get_order_executions(since=None, limit=100) for _ in range(3)] == [rows, rows, []]
    fake_backend.on("/bots/bot/1/executions", Reply(json={"executions": "no"}))
    with pytest.raises(ValueError, match="not a list"):
        client.get_order_executions(since=None, limit=100)

    assert client.update_portfolio(equity=1.0, cash=1.0, positions_value=0.0, positions=[], timestamp=STAMP,
                                   status="ok", recent_trades=[], initial_cash=1.0) is None
    assert client.log_event(message="m", level="info", context=None, stream="s") is None


def test_a_created_order_is_listed_as_queued(client, fake_backend):
    reply = client.create_order(symbol="OGDC", side="SELL", quantity=25, order_type="MARKET")
    assert reply["status"] == "ok"
    listed = requests.get(fake_backend.url + "/orders", params={"status": "QUEUED", "bot_id": "bot/1", "limit": 1000},
                          timeout=5).json()["orders"]
    assert [(o["symbol"], o["side"], o["quantity"], o["status"]) for o in listed] == [("OGDC", "SELL", 25, "QUEUED")]
    assert datetime.fromisoformat(listed[0]["submission_time"]).tzinfo is not None


@pytest.mark.parametrize("bot_id, segment", [
    ("a/b", "a%2Fb"), ("x?y#z", "x%3Fy%23z"), ("é 1", "%C3%A9%201"), ("a.b", "a.b"), ("...", "..."),
])
def test_the_bot_identifier_is_one_path_segment(fake_backend, bot_id, segment):
    c = Velquin(bot_id=bot_id, api_token=TOKEN, backend_url=fake_backend.url)
    c.log_event(message="m", level="info", context=None, stream="s")
    assert only_request(fake_backend).raw_path == f"/bots/{segment}/logs"


@pytest.mark.parametrize("dots", [".", ".."])
def test_a_dot_segment_is_refused_before_sending(fake_backend, dots):
    # Sent, it would name another route ("/bots/../logs" is "/logs").
    c = Velquin(bot_id=dots, api_token=TOKEN, backend_url=fake_backend.url)
    with pytest.raises(ValueError, match="cannot be sent as a path segment"):
        c.log_event(message="m", level="info", context=None, stream="s")
    with pytest.raises(ValueError, match="cannot be sent as a path segment"):
        TradingClient.from_env(base_url=fake_backend.url, api_key=TOKEN).get_historical(dots)
    assert fake_backend.requests == []


def test_the_queued_orders_get_through_the_session_keeps_the_doubled_slash(client, fake_backend):
    fake_backend.on("//orders", Reply(json={"orders": [{"symbol": "OGDC"}]}))
    resp = client._reader.get(client.base_url + "/orders",
                              params={"status": "QUEUED", "bot_id": client.bot_id, "limit": 1000},
                              headers={"X-Velquin-Token": client.api_token, "x-trading-mode": "live"})
    resp.raise_for_status()
    assert resp.json() == {"orders": [{"symbol": "OGDC"}]}
    req = only_request(fake_backend)
    assert req.raw_path == "//orders" and req.query == {"status": "QUEUED", "bot_id": "bot/1", "limit": "1000"}


def test_each_request_has_the_clients_time_out(client, fake_backend):
    fake_backend.on("/bots/bot/1/valuation", Reply(json={}, delay=1.0))
    fake_backend.on("//orders", Reply(json={}, delay=1.0))
    client.timeout = 0.2  # read at every call
    with pytest.raises(requests.Timeout):
        client.get_portfolio_valuation(bot_id="bot/1", mode="PAPER", refresh=True)
    # A GET through the session that names no time-out of its own gets the client's.
    with pytest.raises(requests.Timeout):
        client._reader.get(client.base_url + "/orders", params={"limit": 1000})


def failing_cases(fake_backend, elsewhere, refused_url):
    """(how to set up the failure, the client's address, the error expected, its status)."""
    path = "/bots/b/executions"
    return {
        "status 500": (lambda: fake_backend.on(path, Reply(status=500, json={"detail": "boom"})),
                       fake_backend.url, requests.HTTPError, 500),
        "status 404": (lambda: fake_backend.on(path, Reply(status=404)), fake_backend.url, requests.HTTPError, 404),
        "time-out": (lambda: fake_backend.on(path, Reply(json=[], delay=1.0)), fake_backend.url,
                     requests.Timeout, None),
        "refused": (lambda: None, refused_url, requests.ConnectionError, None),
        "redirect": (lambda: fake_backend.on(path, Reply(status=302, headers={"Location": elsewhere.url + path})),
                     fake_backend.url, requests.HTTPError, 302),
    }


@pytest.mark.parametrize("case", ["status 500", "status 404", "time-out", "refused", "redirect"])
def test_failures_raise_without_the_token(fake_backend, elsewhere, refused_url, caplog, case):
    caplog.set_level(logging.DEBUG)
    arrange, url, error, status = failing_cases(fake_backend, elsewhere, refused_url)[case]
    arrange()
    c = Velquin(bot_id="b", api_token=TOKEN, backend_url=url, timeout=0.3 if case == "time-out" else 10.0)  # only the time-out case waits it out
    with pytest.raises(error) as info:
        c.get_order_executions(since=None, limit=100)
    if status is not None:
        assert info.value.response.status_code == status
    assert elsewhere.requests == []
    assert_no_token(str(info.value), repr(info.value), repr(c), caplog.text,
                    *(str(r.args) for r in caplog.records))


def test_no_redirect_is_followed_by_the_session_either(client, fake_backend, elsewhere):
    fake_backend.on("//orders", Reply(status=307, headers={"Location": elsewhere.url + "/orders"}))
    with pytest.raises(requests.HTTPError) as info:
        client._reader.get(client.base_url + "/orders", params={"limit": 1000})
    assert info.value.response.status_code == 307
    assert elsewhere.requests == []


def test_repr_shows_class_address_and_bot_only(client, fake_backend):
    assert repr(client) == f"Velquin(base_url='{fake_backend.url}/', bot_id='bot/1')"
    assert TOKEN not in str(client)


@pytest.mark.parametrize("token", ["bad\ntoken-" + TOKEN, " " + TOKEN, 12345])
def test_a_token_that_cannot_be_a_header_is_refused_unquoted(fake_backend, token):
    with pytest.raises(ValueError) as info:
        Velquin(bot_id="b", api_token=token, backend_url=fake_backend.url)
    assert_no_token(str(info.value), repr(info.value))
    assert info.value.__context__ is None and "12345" not in str(info.value)


def test_a_changed_token_goes_into_the_header(client, fake_backend):
    client.api_token = "tok-2"
    client.log_event(message="m", level="info", context=None, stream="s")
    assert only_request(fake_backend).headers["X-Velquin-Token"] == "tok-2"


@pytest.mark.parametrize("kwargs, message", [
    ({"bot_id": "", "backend_url": "http://127.0.0.1:1"}, "bot identifier"),
    ({"bot_id": "b", "backend_url": None}, "backend address"),
    ({"bot_id": "b", "backend_url": ""}, "backend address"),
])
def test_construction_needs_a_bot_and_an_address(kwargs, message):
    with pytest.raises(ValueError, match=message):
        Velquin(api_token=TOKEN, **kwargs)


# -- TradingClient ---------------------------------------------------------------------------
@pytest.fixture
def env(monkeypatch):
    """Sets the settings' backend address and the token variable (None: unset)."""
    def set_(url, token):
        monkeypatch.setattr(config.settings, "backend_url", url)
        if token is None:
            monkeypatch.delenv("QORVEX_API_KEY_ID", raising=False)
        else:
            monkeypatch.setenv("QORVEX_API_KEY_ID", token)
    return set_


@pytest.mark.parametrize("options, settings_url, env_token, expected", [
    ({}, "http://settings", "env-tok", ("http://settings", "env-tok", 10.0)),
    ({"base_url": "http://given", "api_key": "given-tok"}, "http://settings", "env-tok",
     ("http://given", "given-tok", 10.0)),
    ({"api_key": "given-tok", "timeout": 2.5}, "http://settings", None, ("http://settings", "given-tok", 2.5)),
    ({"base_url": "http://given"}, None, "env-tok", ("http://given", "env-tok", 10.0)),
])
def test_from_env_sources_and_precedence(env, options, settings_url, env_token, expected):
    env(settings_url, env_token)
    c = TradingClient.from_env(**options)
    assert (c.base_url, c._session.headers["X-Velquin-Token"], c.timeout) == expected


@pytest.mark.parametrize("options, settings_url, env_token", [
    ({}, None, "env-tok"),
    ({}, "http://settings", None),
    ({"api_key": ""}, "http://settings", ""),
    ({"base_url": ""}, "", "env-tok"),
])
def test_from_env_without_address_or_token(env, options, settings_url, env_token):
    env(settings_url, env_token)
    with pytest.raises(ValueError) as info:
        TradingClient.from_env(**options)
    assert str(info.value) == "TradingClient needs a backend address and an API token"


def test_from_env_refuses_another_option():
    with pytest.raises(TypeError, match="'api_token'"):
        TradingClient.from_env(api_token="x")


@pytest.fixture
def trading(fake_backend):
    c = TradingClient.from_env(base_url=fake_backend.url + "/", api_key=TOKEN)
    yield c
    c.close()


def test_daily_history_request_and_reply(trading, fake_backend):
    bars = [{"date": "2025-01-06", "open": 1.0, "high": 2.0, "low": 0.5, "close": 1.5, "volume": 10}]
    fake_backend.on("/market/history/A/B", Reply(json=bars))
    assert trading.get_historical("A/B", start="2025-01-01", end=date(2025, 1, 31)) == bars
    assert trading.get_historical("A/B") == bars
    first, second = fake_backend.requests
    assert (first.method, first.raw_path) == ("GET", "/market/history/A%2FB")
    assert first.query == {"start": "2025-01-01", "end": "2025-01-31", "interval": "1d"}
    assert second.query == {"interval": "1d"}
    assert first.headers["X-Velquin-Token"] == TOKEN and TOKEN not in first.query_string


def test_intraday_candles_request_and_reply(trading, fake_backend):
    reply = [{"symbol": "X?Y", "interval": "15m", "candles": [[1736139600000, 1.0, 2.0, 0.5, 1.5, 100]]}]
    fake_backend.on("/market/candles/X?Y", Reply(json=reply))
    assert trading.get_historical_intraday("X?Y", start="2025-10-20", end="2025-10-21", interval="15m") == reply
    req = only_request(fake_backend)
    assert req.raw_path == "/market/candles/X%3FY"
    assert req.query == {"start": "2025-10-20", "end": "2025-10-21", "interval": "15m"}


@pytest.mark.parametrize("reply, code", [
    (Reply(status=500, json={"detail": "boom"}), 500), (Reply(status=404), 404), (Reply(status=201, json=[]), 201),
])
def test_a_status_other_than_200_is_a_runtime_error(trading, fake_backend, reply, code):
    fake_backend.on("/market/history/A/B", reply)
    with pytest.raises(RuntimeError) as info:
        trading.get_historical("A/B")
    assert str(info.value) == f"TradingClient: GET /market/history/A%2FB failed with status {code}"


def test_trading_client_follows_no_redirect(trading, fake_backend, elsewhere):
    fake_backend.on("/market/candles/OGDC", Reply(status=302, headers={"Location": elsewhere.url + "/x"}))
    with pytest.raises(RuntimeError, match="failed with status 302"):
        trading.get_historical_intraday("OGDC", start="a", end="b", interval="1m")
    assert elsewhere.requests == []


def test_trading_client_transport_errors_pass_as_raised(refused_url, fake_backend, caplog):
    caplog.set_level(logging.DEBUG)
    c = TradingClient.from_env(base_url=refused_url, api_key=TOKEN)
    with pytest.raises(requests.ConnectionError) as refused:
        c.get_historical("OGDC")
    fake_backend.on("/market/history/OGDC", Reply(json=[], delay=1.0))
    slow = TradingClient.from_env(base_url=fake_backend.url, api_key=TOKEN, timeout=0.2)
    with pytest.raises(requests.Timeout) as timed_out:
        slow.get_historical("OGDC")
    assert_no_token(str(refused.value), str(timed_out.value), repr(c), caplog.text)
    assert repr(c) == f"TradingClient(base_url='{refused_url}')"


def test_close_twice(trading):
    trading.close()
    trading.close()
