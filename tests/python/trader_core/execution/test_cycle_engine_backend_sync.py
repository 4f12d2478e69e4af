"""The portfolio kept in step with the backend: the replay of the backend's order executions
(_sync_positions_with_backend) and the pull of the bot's state (_sync_portfolio_from_backend), on engines
made with `TradingEngine.__new__`, the stand-in `Velquin` and a real portfolio file, against the loopback
fake backend."""

import asyncio
import socket
from datetime import datetime, timezone
from zoneinfo import ZoneInfo

import pytest

from qorvex.client import Velquin
from qorvex.trader_core.execution import cycle_engine as ce
from qorvex.trader_core.execution.cycle_engine import EngineConfig, TradingEngine
from qorvex.trader_core.portfolio.service import PortfolioService
from support.fake_backend import FakeBackend, Reply

PKT = ZoneInfo("Asia/Karachi")
BOT = "bot-7"
TOKEN = "tok-secret-1"
EXECUTIONS = f"/bots/{BOT}/executions"
STATE = f"/bots/{BOT}/state"

SYNCING = "🔄 Syncing portfolio from backend state..."
FETCH_FAILED = "⚠️ Warning: Could not fetch state from backend: "
SYNC_FAILED = "⚠️ Warning: Failed to sync from backend: "


@pytest.fixture
def lines(monkeypatch):
    out = []
    monkeypatch.setattr(ce, "log_line", out.append)
    return out


@pytest.fixture
def portfolio(tmp_path):
    """A portfolio file with 1,000,000 PKR, holding 50 HBL bought at 100."""
    service = PortfolioService(initial_cash=1_000_000.0, db_url=f"sqlite:///{tmp_path / 'portfolio.db'}")
    service.buy("HBL", 50, 100.0)
    return service


def holdings(service):
    summary = service.get_summary()
    return {p["symbol"]: p["qty"] for p in summary.positions}, summary.cash


def recording(service):
    """The service's buy and sell calls as (name, symbol, quantity, price), recorded on the instance."""
    calls = []
    for name in ("buy", "sell"):
        real = getattr(service, name)

        def call(*args, _real=real, _name=name):
            calls.append((_name, *args))
            return _real(*args)
        setattr(service, name, call)
    return calls


# --- the execution replay -------------------------------------------------------------------------------


def replay_engine(client, service):
    engine = TradingEngine.__new__(TradingEngine)
    engine._backend_client = client
    engine.portfolio = service
    return engine


def velquin(backend, timeout=2.0):
    return Velquin(bot_id=BOT, api_token=TOKEN, backend_url=backend.url, timeout=timeout)


def replay(engine):
    asyncio.run(engine._sync_positions_with_backend())


def script(backend, *batches):
    """Answers the executions route with the batches in turn (the last repeating); returns the queries seen."""
    queries = []
    pending = list(batches)

    def reply(request):
        queries.append(dict(request.query))
        return pending.pop(0) if len(pending) > 1 else pending[0]
    backend.on(EXECUTIONS, reply)
    return queries


OG_BUY = {"symbol": "OGDC", "quantity": 100, "price": 95.5, "side": "BUY"}
OG_SELL = {"symbol": "OGDC", "quantity": 40, "price": 97.0, "side": "SELL"}
HBL_SELL = {"symbol": "HBL", "quantity": 5, "price": 102.0, "side": "SELL"}
SYNCED = "Portfolio synced with backend executions."


@pytest.mark.parametrize("client", [None, "", 0])
def test_without_a_backend_client_nothing_is_asked_or_logged(fake_backend, portfolio, lines, client):
    engine = replay_engine(client, portfolio)
    replay(engine)
    assert fake_backend.requests == [] and lines == []
    assert not hasattr(engine, "_last_sync_time")


def test_the_replay_runs_to_its_end_in_one_step(fake_backend, portfolio, lines):
    script(fake_backend, [OG_BUY])
    coroutine = replay_engine(velquin(fake_backend), portfolio)._sync_positions_with_backend()
    with pytest.raises(StopIteration):
        coroutine.send(None)
    assert lines == ["Syncing 1 executions from backend...", SYNCED]


def test_since_follows_the_last_applied_batch(fake_backend, portfolio, lines, clock):
    queries = script(fake_backend, [OG_BUY], [], [OG_SELL], [], [])
    engine = replay_engine(velquin(fake_backend), portfolio)
    clock(datetime(2024, 5, 6, 15, 11, 12, 500000, tzinfo=PKT))
    replay(engine)  # the first replay: no lower bound
    assert engine._last_sync_time == datetime(2024, 5, 6, 10, 11, 12, 500000, tzinfo=timezone.utc)
    assert engine._last_sync_time.tzinfo is timezone.utc
    clock(datetime(2024, 5, 6, 15, 30, tzinfo=PKT))
    replay(engine)  # an empty list: nothing logged, the bound stays
    replay(engine)
    replay(engine)
    replay(engine)
    assert queries == [
        {"limit": "100"},
        {"limit": "100", "since": "2024-05-06T10:11:12.500000+00:00"},
        {"limit": "100", "since": "2024-05-06T10:11:12.500000+00:00"},
        {"limit": "100", "since": "2024-05-06T10:30:00+00:00"},
        {"limit": "100", "since": "2024-05-06T10:30:00+00:00"},
    ]
    assert lines == ["Syncing 1 executions from backend...", SYNCED] * 2
    assert holdings(portfolio)[0] == {"HBL": 50, "OGDC": 60}


BASE_CASH = 995_000.0  # 1,000,000 less the 50 HBL at 100

# name -> (batch, calls, holdings after, cash after, failure (None: applied in full))
BATCHES = {
    "buy-then-sell": (
        [OG_BUY, OG_SELL], [("buy", "OGDC", 100.0, 95.5), ("sell", "OGDC", 40.0, 97.0)],
        {"HBL": 50, "OGDC": 60}, BASE_CASH - 9_550 + 3_880, None),
    "lower-case-buy-sells": (
        [{"symbol": "HBL", "quantity": 10, "price": 101.0, "side": "buy"}], [("sell", "HBL", 10.0, 101.0)],
        {"HBL": 40}, BASE_CASH + 1_010, None),
    "quantity-and-price-as-text": (
        [{"symbol": "OGDC", "quantity": "25", "price": " 95.5 ", "side": "BUY", "id": "x-1"}],
        [("buy", "OGDC", 25.0, 95.5)], {"HBL": 50, "OGDC": 25}, BASE_CASH - 2_387.5, None),
    "symbol-as-sent": (
        [{"symbol": " ogdc", "quantity": 1, "price": 90, "side": "BUY"}], [("buy", " ogdc", 1.0, 90.0)],
        {"HBL": 50, "OGDC": 1}, BASE_CASH - 90, None),
    "no-price-second-of-three": (
        [OG_BUY, {"symbol": "OGDC", "quantity": 10, "side": "BUY"}, HBL_SELL], [("buy", "OGDC", 100.0, 95.5)],
        {"HBL": 50, "OGDC": 100}, BASE_CASH - 9_550, "execution 2 of 3 has no 'price'"),
    "sell-rejected-second-of-three": (
        [OG_BUY, {"symbol": "PPL", "quantity": 10, "price": 80.0, "side": "SELL"}, HBL_SELL],
        [("buy", "OGDC", 100.0, 95.5), ("sell", "PPL", 10.0, 80.0)],
        {"HBL": 50, "OGDC": 100}, BASE_CASH - 9_550, "Insufficient position: have 0, need 10"),
    "no-symbol": (
        [{"quantity": 10, "price": 80.0, "side": "BUY"}], [], {"HBL": 50}, BASE_CASH,
        "execution 1 of 1 has no 'symbol'"),
    "no-side": (
        [{"symbol": "OGDC", "quantity": 10, "price": 80.0}], [], {"HBL": 50}, BASE_CASH,
        "execution 1 of 1 has no 'side'"),
    "quantity-no-number": (
        [{"symbol": "OGDC", "quantity": "ten", "price": 80.0, "side": "BUY"}], [], {"HBL": 50}, BASE_CASH,
        "could not convert string to float: 'ten'"),
    "quantity-nan": (
        [{"symbol": "OGDC", "quantity": "nan", "price": 80.0, "side": "BUY"}], [], {"HBL": 50}, BASE_CASH,
        "execution 1 of 1: quantity 'nan' is not a finite number"),
    "price-inf": (
        [OG_BUY, {"symbol": "HBL", "quantity": 1, "price": "-inf", "side": "SELL"}], [("buy", "OGDC", 100.0, 95.5)],
        {"HBL": 50, "OGDC": 100}, BASE_CASH - 9_550, "execution 2 of 2: price '-inf' is not a finite number"),
    "record-not-a-map": (
        [OG_BUY, 7], [("buy", "OGDC", 100.0, 95.5)], {"HBL": 50, "OGDC": 100}, BASE_CASH - 9_550,
        "'int' object has no attribute 'get'"),
}


@pytest.mark.parametrize("batch, calls, held, cash, failure", BATCHES.values(), ids=BATCHES.keys())
def test_a_batch_is_applied_in_order(fake_backend, portfolio, lines, clock, batch, calls, held, cash, failure):
    clock(datetime(2024, 5, 6, 10, 0, tzinfo=timezone.utc))
    script(fake_backend, batch)
    recorded = recording(portfolio)
    engine = replay_engine(velquin(fake_backend), portfolio)
    replay(engine)
    assert recorded == calls
    assert holdings(portfolio) == (held, pytest.approx(cash))
    count = f"Syncing {len(batch)} executions from backend..."
    if failure is None:
        assert lines == [count, SYNCED]
        assert engine._last_sync_time == datetime(2024, 5, 6, 10, 0, tzinfo=timezone.utc)
    else:
        assert lines == [count, "Failed to sync with backend: " + failure]
        assert not hasattr(engine, "_last_sync_time")


NO_PRICE = {"symbol": "OGDC", "quantity": 10, "side": "BUY"}
WITH_PRICE = dict(NO_PRICE, price=96.0)
BIG_SALE = {"symbol": "HBL", "quantity": 80, "price": 101.0, "side": "SELL"}


def more_hbl(service):
    PortfolioService.buy(service, "HBL", 40, 100.0)  # past the recording: 90 HBL now


# name -> (first batch, second batch, what happens between, calls of the second replay)
RETRIES = {
    "record-now-usable": (
        [OG_BUY, NO_PRICE, HBL_SELL], [OG_BUY, WITH_PRICE, HBL_SELL], None,
        [("buy", "OGDC", 10.0, 96.0), ("sell", "HBL", 5.0, 102.0)]),
    "sale-now-accepted": (
        [OG_BUY, BIG_SALE, HBL_SELL], [OG_BUY, BIG_SALE, HBL_SELL], more_hbl,
        [("sell", "HBL", 80.0, 101.0), ("sell", "HBL", 5.0, 102.0)]),
    "one-application-consumes-one-record": (
        [OG_BUY, NO_PRICE], [OG_BUY, OG_BUY, WITH_PRICE], None,
        [("buy", "OGDC", 100.0, 95.5), ("buy", "OGDC", 10.0, 96.0)]),
}


@pytest.mark.parametrize("first, second, between, calls", RETRIES.values(), ids=RETRIES.keys())
def test_a_retried_batch_never_applies_an_execution_twice(fake_backend, portfolio, lines, clock, first, second,
                                                          between, calls):
    clock(datetime(2024, 5, 6, 10, 0, tzinfo=timezone.utc))
    queries = script(fake_backend, first, second, [OG_BUY])
    recorded = recording(portfolio)
    engine = replay_engine(velquin(fake_backend), portfolio)
    replay(engine)
    assert recorded[0] == ("buy", "OGDC", 100.0, 95.5)
    assert lines[-1].startswith("Failed to sync with backend: ")
    if between:
        between(portfolio)
    del recorded[:], lines[:]

    replay(engine)  # the same `since`: the remembered applications are not repeated
    assert queries[1] == queries[0] == {"limit": "100"}
    assert recorded == calls
    assert lines == [f"Syncing {len(second)} executions from backend...", SYNCED]
    del recorded[:]

    replay(engine)  # after a completed replay the memory is gone: a batch is applied afresh
    assert queries[2] == {"limit": "100", "since": "2024-05-06T10:00:00+00:00"}
    assert recorded == [("buy", "OGDC", 100.0, 95.5)]
    assert not hasattr(engine, "_replayed_executions")


def test_a_failed_batch_is_remembered_only_under_its_own_since(fake_backend, portfolio, lines):
    script(fake_backend, [OG_BUY, NO_PRICE])
    recorded = recording(portfolio)
    engine = replay_engine(velquin(fake_backend), portfolio)
    replay(engine)
    engine._last_sync_time = datetime(2024, 5, 6, 10, 0, tzinfo=timezone.utc)  # moved on by other means
    replay(engine)
    assert recorded == [("buy", "OGDC", 100.0, 95.5)] * 2


# name -> (reply, failure text start)
BAD_REPLIES = {
    "not-a-list": (Reply(json={"executions": "none"}), "the backend's executions reply is not a list"),
    "a-number": (Reply(json=5), "the backend's executions reply is not a list"),
    "status-500": (Reply(status=500, json={"detail": "down"}), "500 Server Error: Internal Server Error for url: "),
    "time-out": (Reply(json=[OG_BUY], delay=1.0), "HTTPConnectionPool"),
}


@pytest.mark.parametrize("reply, failure", BAD_REPLIES.values(), ids=BAD_REPLIES.keys())
def test_a_failing_request_applies_nothing(fake_backend, portfolio, lines, reply, failure):
    fake_backend.on(EXECUTIONS, reply)
    recorded = recording(portfolio)
    engine = replay_engine(velquin(fake_backend, timeout=0.3), portfolio)
    replay(engine)
    assert recorded == [] and len(lines) == 1
    assert lines[0].startswith("Failed to sync with backend: " + failure)
    assert TOKEN not in lines[0]
    assert not hasattr(engine, "_last_sync_time")


class Client:
    """A backend client answering with `result`, or raising it."""

    def __init__(self, result):
        self.result = result

    def get_order_executions(self, *, since, limit):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


def test_a_map_in_place_of_the_list_is_a_bad_record(portfolio, lines):
    engine = replay_engine(Client(dict(OG_BUY)), portfolio)
    replay(engine)
    assert lines == ["Syncing 4 executions from backend...",
                     "Failed to sync with backend: 'str' object has no attribute 'get'"]
    assert holdings(portfolio) == ({"HBL": 50}, BASE_CASH)


def test_the_failure_line_shows_the_error_as_str_shows_it(portfolio, lines):
    replay(replay_engine(Client(ValueError("backend gone \udcff")), portfolio))
    assert lines == ["Failed to sync with backend: backend gone \udcff"]


def test_cancellation_and_a_failing_failure_line_leave_the_replay(portfolio, monkeypatch):
    with pytest.raises(KeyboardInterrupt):
        replay(replay_engine(Client(KeyboardInterrupt()), portfolio))

    def log_line(text):
        if text.startswith("Failed"):
            raise RuntimeError("console gone")
    monkeypatch.setattr(ce, "log_line", log_line)
    with pytest.raises(RuntimeError, match="console gone"):
        replay(replay_engine(Client(ValueError("bad")), portfolio))


# --- the bot-state pull ---------------------------------------------------------------------------------


def pull_engine(service, backend=None, bot=BOT, **config):
    engine = TradingEngine.__new__(TradingEngine)
    engine.bot_id = bot
    engine.portfolio = service
    settings = {"backend_url": backend.url if backend else None, "api_token": TOKEN}
    settings.update(config)
    engine.config = EngineConfig(**settings)
    engine._initial_equity = engine._session_start_equity = 777.0
    return engine


def baselines(engine):
    return engine._initial_equity, engine._session_start_equity


@pytest.mark.parametrize("config, line", [
    ({"local_mode": True}, "📁 Local mode: Skipping backend sync (using local files only)"),
    ({"backend_url": None}, "⚠️ Warning: No backend configured, skipping portfolio sync"),
    ({"backend_url": ""}, "⚠️ Warning: No backend configured, skipping portfolio sync"),
    ({"api_token": None}, "⚠️ Warning: No backend configured, skipping portfolio sync"),
    ({"api_token": ""}, "⚠️ Warning: No backend configured, skipping portfolio sync"),
])
def test_no_request_without_a_backend(fake_backend, portfolio, lines, config, line):
    engine = pull_engine(portfolio, fake_backend, **config)
    assert engine._sync_portfolio_from_backend() is None
    assert lines == [line] and fake_backend.requests == []
    assert baselines(engine) == (777.0, 777.0)


@pytest.mark.parametrize("tail", ["", "/", "///"])
def test_the_request_and_its_headers(fake_backend, portfolio, lines, tail):
    fake_backend.bot_states[BOT] = {"cash": BASE_CASH, "equity": 1_000_000.0, "positions": []}
    engine = pull_engine(portfolio, fake_backend, backend_url=fake_backend.url + tail)
    engine._sync_portfolio_from_backend()
    (request,) = fake_backend.requests
    assert (request.method, request.raw_path, request.query_string) == ("GET", STATE, "")
    assert request.headers["X-Velquin-Token"] == TOKEN
    assert request.headers["x-trading-mode"] == "live"
    assert lines == [SYNCING, "✅ Synced from backend: Equity=Rs.1,000,000, Cash=Rs.995,000, 0 position(s)"]
    assert baselines(engine) == (1_000_000.0, 1_000_000.0)


@pytest.mark.parametrize("bot, raw", [("a/b c", "a%2Fb%20c"), ("x?y=1#z", "x%3Fy%3D1%23z"), ("..", "%2E%2E")])
def test_the_bot_identifier_is_one_path_segment(fake_backend, portfolio, lines, bot, raw):
    fake_backend.bot_states[bot] = {"cash": BASE_CASH, "equity": 42.0}
    engine = pull_engine(portfolio, fake_backend, bot=bot)
    engine._sync_portfolio_from_backend()
    (request,) = fake_backend.requests
    assert request.raw_path == f"/bots/{raw}/state"
    assert lines[-1] == "✅ Synced from backend: Equity=Rs.42, Cash=Rs.995,000, 0 position(s)"
    assert baselines(engine) == (42.0, 42.0)


SIX_POSITIONS = [{"symbol": s, "qty": 1} for s in ("A", "B", "C", "D", "E", "F")]

# name -> (portfolio cash, state, lines after the first, cash after, baselines after (None: unchanged))
STATES = {
    "difference-exactly-0.01": (
        0.0, {"cash": 0.01, "equity": 0.01}, ["✅ Synced from backend: Equity=Rs.0, Cash=Rs.0, 0 position(s)"],
        0.0, 0.01),
    "difference-0.011": (
        0.0, {"cash": 0.011, "equity": 0.011},
        ["💰 Adjusted cash by +0 to match backend", "✅ Synced from backend: Equity=Rs.0, Cash=Rs.0, 0 position(s)"],
        0.011, 0.011),
    "down-1499.6": (
        1_000_000.0, {"cash": 998_500.4, "equity": 310_500.2, "positions": SIX_POSITIONS},
        ["💰 Adjusted cash by -1,500 to match backend",
         "✅ Synced from backend: Equity=Rs.310,500, Cash=Rs.998,500, 6 position(s)"],
        998_500.4, 310_500.2),
    "figures-as-text": (
        1_000_000.0, {"cash": "1000500.5", "equity": " 2e6 "},
        ["💰 Adjusted cash by +500 to match backend",
         "✅ Synced from backend: Equity=Rs.2,000,000, Cash=Rs.1,000,500, 0 position(s)"],
        1_000_500.5, 2_000_000.0),
    "no-cash-is-the-initial-cash": (
        990_000.0, {"equity": 1_250_000.0},
        ["💰 Adjusted cash by +10,000 to match backend",
         "✅ Synced from backend: Equity=Rs.1,250,000, Cash=Rs.1,000,000, 0 position(s)"],
        1_000_000.0, 1_250_000.0),
    "no-equity-is-the-cash": (
        1_000_000.0, {"cash": 1_000_000.0, "positions": {"OGDC": {"qty": 5}, "HBL": {"qty": 1}}},
        ["✅ Synced from backend: Equity=Rs.1,000,000, Cash=Rs.1,000,000, 2 position(s)"],
        1_000_000.0, 1_000_000.0),
    "cash-no-number": (
        1_000_000.0, {"cash": "abc", "equity": 5.0},
        [SYNC_FAILED + "could not convert string to float: 'abc'", "Continuing with local state"],
        1_000_000.0, None),
    "cash-a-boolean": (
        1_000_000.0, {"cash": True}, [SYNC_FAILED + "cash True is not a number", "Continuing with local state"],
        1_000_000.0, None),
    "cash-nan": (
        1_000_000.0, {"cash": "nan"}, [SYNC_FAILED + "cash 'nan' is not a finite number", "Continuing with local state"],
        1_000_000.0, None),
    "equity-infinite": (
        1_000_000.0, {"cash": 1_000_100.0, "equity": "-Infinity"},
        [SYNC_FAILED + "equity '-Infinity' is not a finite number", "Continuing with local state"],
        1_000_000.0, None),
    "cash-null": (
        1_000_000.0, {"cash": None},
        [SYNC_FAILED + "float() argument must be a string or a real number, not 'NoneType'",
         "Continuing with local state"],
        1_000_000.0, None),
    "positions-without-count": (  # the adjustment made before the failure stays
        1_000_000.0, {"cash": 1_000_100.0, "positions": 3},
        ["💰 Adjusted cash by +100 to match backend", SYNC_FAILED + "object of type 'int' has no len()",
         "Continuing with local state"],
        1_000_100.0, None),
    "not-an-object": (
        1_000_000.0, [{"cash": 5.0}],
        [SYNC_FAILED + "the backend's state is not a JSON object", "Continuing with local state"],
        1_000_000.0, None),
}


@pytest.mark.parametrize("start_cash, state, after, cash, baseline", STATES.values(), ids=STATES.keys())
def test_the_state_sets_cash_and_baselines(fake_backend, tmp_path, lines, start_cash, state, after, cash, baseline):
    initial = 1_000_000.0 if start_cash else 0.0
    service = PortfolioService(initial_cash=initial, db_url=f"sqlite:///{tmp_path / 'portfolio.db'}")
    if start_cash < initial:  # one share bought for the difference
        service.buy("OGDC", 1, initial - start_cash)
    positions = service.get_summary().positions
    fake_backend.bot_states[BOT] = state
    engine = pull_engine(service, fake_backend)
    engine._sync_portfolio_from_backend()
    assert lines == [SYNCING, *after]
    assert service.get_summary().cash == pytest.approx(cash, abs=1e-9)
    assert service.get_summary().positions == positions
    assert baselines(engine) == ((777.0, 777.0) if baseline is None else (baseline, baseline))


def test_a_failing_portfolio_call_is_a_sync_failure(fake_backend, portfolio, lines):
    def refuse(amount):
        raise RuntimeError("database is locked")
    portfolio.apply_cash_adjustment = refuse
    fake_backend.bot_states[BOT] = {"cash": 5.0}
    engine = pull_engine(portfolio, fake_backend)
    engine._sync_portfolio_from_backend()
    assert lines == [SYNCING, SYNC_FAILED + "database is locked", "Continuing with local state"]
    assert baselines(engine) == (777.0, 777.0)


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def other_backend():
    with FakeBackend() as backend:
        yield backend


# name -> (how the backend answers (None: the bot is unknown), the failure's start)
FETCH_FAILURES = {
    "unknown-bot": (None, "404 Client Error: Not Found for url: {url}" + STATE),
    "status-500": (Reply(status=500, json={"detail": "down"}), "500 Server Error: Internal Server Error for url: "),
    "body-not-json": (Reply(text="<html>maintenance</html>"), "Expecting value: line 1 column 1 (char 0)"),
    "redirect": ("redirect", "302 Redirect not followed: Found for url: {url}" + STATE),
    "refused": ("refused", "Failed to connect to 127.0.0.1 port "),
}


@pytest.mark.parametrize("answer, failure", FETCH_FAILURES.values(), ids=FETCH_FAILURES.keys())
def test_a_failed_fetch_changes_nothing(fake_backend, other_backend, portfolio, lines, answer, failure):
    engine = pull_engine(portfolio, fake_backend)
    if answer == "redirect":
        other_backend.bot_states[BOT] = {"cash": 5.0}
        fake_backend.on(STATE, Reply(status=302, headers={"Location": other_backend.url + STATE}))
    elif answer == "refused":
        engine.config.backend_url = f"http://127.0.0.1:{closed_port()}"
    elif answer is not None:
        fake_backend.on(STATE, answer)
    engine._sync_portfolio_from_backend()
    assert len(lines) == 3 and lines[0] == SYNCING and lines[2] == "Continuing with local initial cash"
    assert lines[1].startswith(FETCH_FAILED + failure.format(url=fake_backend.url))
    assert len(lines[1]) > len(FETCH_FAILED) and TOKEN not in lines[1]
    assert other_backend.requests == []
    assert holdings(portfolio) == ({"HBL": 50}, BASE_CASH)
    assert baselines(engine) == (777.0, 777.0)


def test_a_token_that_cannot_be_a_header_is_not_sent(fake_backend, portfolio, lines):
    engine = pull_engine(portfolio, fake_backend, api_token="tok\r\nX-Injected: 1")
    engine._sync_portfolio_from_backend()
    assert fake_backend.requests == []
    assert lines == [SYNCING, FETCH_FAILED + "the API token is not a valid header value",
                     "Continuing with local initial cash"]


def test_cancellation_leaves_the_pull(fake_backend, portfolio, monkeypatch):
    fake_backend.bot_states[BOT] = {"cash": 5.0}
    engine = pull_engine(portfolio, fake_backend)

    def interrupted():
        raise KeyboardInterrupt
    portfolio.get_summary = interrupted
    monkeypatch.setattr(ce, "log_line", lambda text: None)
    with pytest.raises(KeyboardInterrupt):
        engine._sync_portfolio_from_backend()
