"""Cycle timing of TradingEngine: the grid point of a time (_floor_to_cycle), the cycle end a step processes
(_determine_cycle_end), the time the wait wakes up for (_next_cycle_ts), the session window taken on a new
weekday, and the wait between steps (_sleep_until_next_cycle) with its revaluing wake-ups.

Engines are made with `TradingEngine.__new__` and given the members they read. The configured session runs
from 09:30 to 15:30, so a day's window is 09:30 to 15:45. The clock is pinned, and `asyncio.sleep` is replaced
by a sleep that records its delay and moves the clock on by it, so no test waits in real time."""

import asyncio
import inspect
from datetime import date, datetime, timedelta, timezone
from types import SimpleNamespace
from zoneinfo import ZoneInfo

import pytest

from qorvex import config
from qorvex.data import tickvane_service as tv
from qorvex.data.cache.kv_cache import KvCache
from qorvex.data.quote_spread import mark_to_market_price, synthetic_bid_ask_from_last
from qorvex.trader_core.execution import cycle_engine as ce
from qorvex.trader_core.execution.cycle_engine import EngineConfig, TradingEngine
from qorvex.trader_core.execution.telemetry import CycleReport
from qorvex.trader_core.portfolio.metrics import TradeMetrics, compute_portfolio_metrics
from qorvex.trader_core.portfolio.service import PortfolioService
from qorvex.utils import clock_utils
from qorvex.utils.exceptions import DataProviderError
from support.sinks import RecordingSink

PKT = ZoneInfo("Asia/Karachi")
BOT = "timing-bot"
REAL_SLEEP = asyncio.sleep

# January 2025: the 6th is a Monday, the 10th a Friday, the 11th and 12th the weekend.
MON, TUE, WED, THU, FRI, SAT, SUN, NEXT_MON, NEXT_WED = 6, 7, 8, 9, 10, 11, 12, 13, 15


def at(day, hour, minute, second=0, microsecond=0):
    return datetime(2025, 1, day, hour, minute, second, microsecond, tzinfo=PKT)


def shown(when):
    return None if when is None else when.strftime("%a %H:%M:%S")


@pytest.fixture(autouse=True)
def session_hours(monkeypatch):
    """The exchange hours of the shared settings: 09:30 to 15:30."""
    monkeypatch.setattr(config.settings, "exchange_hours", config.ExchangeHours(9, 30, 15, 30))


def engine(cycle_minutes=15, *, window=MON, last=None, sleep_seconds=None, **members):
    """An engine on the window of day `window` (none when None), `last` its last cycle close."""
    e = TradingEngine.__new__(TradingEngine)
    e.config = EngineConfig(cycle_minutes=cycle_minutes)
    e._cycle_delta = timedelta(minutes=cycle_minutes)
    e._sleep_seconds = sleep_seconds
    e._session_start = at(window, 9, 30) if window else None
    e._session_end = at(window, 15, 45) if window else None
    e._last_cycle_close = last
    e._local_tz = PKT
    for name, value in members.items():
        setattr(e, name, value)
    return e


def window(e):
    return e._session_start, e._session_end


def day_window(day):
    return at(day, 9, 30), at(day, 15, 45)


def test_signatures():
    for name in ("_floor_to_cycle", "_determine_cycle_end", "_next_cycle_ts"):
        assert not inspect.iscoroutinefunction(getattr(TradingEngine, name))
    assert str(inspect.signature(TradingEngine._floor_to_cycle)) == "(self, when)"
    assert str(inspect.signature(TradingEngine._determine_cycle_end)) == "(self, now)"
    assert str(inspect.signature(TradingEngine._next_cycle_ts)) == "(self, now)"
    assert str(inspect.signature(TradingEngine._sleep_until_next_cycle)) == "(self)"
    coro = engine(sleep_seconds=0)._sleep_until_next_cycle()
    assert coro.__qualname__ == "TradingEngine._sleep_until_next_cycle"
    coro.close()


# --- the grid ---------------------------------------------------------------------------------------------
INTRADAY_GRID = [
    (at(MON, 9, 10), at(MON, 9, 30)),
    (at(MON, 9, 30), at(MON, 9, 30)),
    (at(MON, 9, 44, 59), at(MON, 9, 30)),
    (at(MON, 9, 44, 59, 999999), at(MON, 9, 30)),
    (at(MON, 9, 45), at(MON, 9, 45)),
    (at(MON, 16, 5), at(MON, 16, 0)),
    (at(TUE, 10, 5), at(TUE, 10, 0)),
]


@pytest.mark.parametrize("when, point", INTRADAY_GRID, ids=[shown(w) for w, _ in INTRADAY_GRID])
def test_grid_point_of_an_intraday_cycle(when, point):
    e = engine()
    got = e._floor_to_cycle(when)
    assert got == point and got.tzinfo is PKT
    assert window(e) == day_window(MON)  # the grid neither renews nor moves the window


def test_the_grid_anchors_an_absent_session_start_at_the_day_of_its_time():
    e = engine(window=None)
    assert e._floor_to_cycle(at(WED, 10, 20)) == at(WED, 10, 15)
    assert window(e) == (at(WED, 9, 30), None)
    assert e._floor_to_cycle(at(THU, 10, 20)) == at(THU, 10, 15)  # the anchor stays
    assert e._session_start == at(WED, 9, 30)


def test_the_grid_of_a_time_in_another_zone_keeps_the_anchor_zone():
    got = engine()._floor_to_cycle(at(MON, 10, 1).astimezone(timezone.utc))
    assert got == at(MON, 10, 0) and got.tzinfo is PKT


DAILY_GRID = [
    (at(WED, 8, 0), at(WED, 9, 30)),
    (at(WED, 14, 0), at(WED, 9, 30)),
    (at(SAT, 11, 0), at(NEXT_MON, 9, 30)),
    (at(SUN, 23, 59), at(NEXT_MON, 9, 30)),
]


@pytest.mark.parametrize("when, point", DAILY_GRID, ids=[shown(w) for w, _ in DAILY_GRID])
def test_grid_point_of_a_daily_cycle(when, point):
    e = engine(1440, window=None)
    assert e._floor_to_cycle(when) == point
    assert window(e) == (None, None)  # the session start is neither read nor set


def test_a_zero_cycle_length_fails_the_grid():
    e = engine()
    e._cycle_delta = timedelta(0)
    assert e._floor_to_cycle(at(MON, 9, 0)) == at(MON, 9, 30)  # before the anchor: no division
    with pytest.raises(ZeroDivisionError):
        e._floor_to_cycle(at(MON, 10, 0))
    with pytest.raises(ZeroDivisionError):
        e._determine_cycle_end(at(MON, 10, 0))


def test_a_time_without_a_zone_is_refused_as_the_host_refuses_it():
    with pytest.raises(TypeError, match="can't compare offset-naive and offset-aware datetimes"):
        engine()._determine_cycle_end(datetime(2025, 1, 6, 10, 0))
    with pytest.raises(TypeError, match="can't compare offset-naive and offset-aware datetimes"):
        engine()._floor_to_cycle(datetime(2025, 1, 6, 10, 0))


# --- cycle ends -------------------------------------------------------------------------------------------
CYCLE_ENDS = [  # now, last cycle close, cycle end
    (at(MON, 9, 29), None, None),
    (at(MON, 9, 30), None, at(MON, 9, 30)),
    (at(MON, 9, 31), at(MON, 9, 30), None),
    (at(MON, 10, 1), at(MON, 9, 45), at(MON, 10, 0)),
    (at(MON, 10, 31), at(MON, 9, 45), at(MON, 10, 30)),  # 10:00 and 10:15 are skipped
    (at(MON, 15, 50), at(MON, 15, 30), at(MON, 15, 45)),  # the session end itself
    (at(MON, 16, 2), at(MON, 15, 30), None),  # never lowered to the session end
]


@pytest.mark.parametrize("now, last, end", CYCLE_ENDS, ids=[f"{shown(n)}-after-{shown(l)}" for n, l, _ in CYCLE_ENDS])
def test_cycle_end(now, last, end):
    e = engine(last=last)
    assert e._determine_cycle_end(now) == end
    assert window(e) == day_window(MON) and e._last_cycle_close == last


FIXED_ENDS = [  # now, last cycle close, cycle end
    (at(MON, 9, 31), at(MON, 10, 0), at(MON, 10, 15)),
    (at(MON, 18, 0), at(MON, 10, 0), at(MON, 10, 15)),
    (at(MON, 16, 30), at(MON, 15, 45), at(MON, 16, 0)),
    (at(MON, 9, 31), None, at(MON, 9, 45)),
    (at(MON, 9, 29), at(MON, 10, 0), None),
]


@pytest.mark.parametrize("now, last, end", FIXED_ENDS, ids=[f"{shown(n)}-after-{shown(l)}" for n, l, _ in FIXED_ENDS])
@pytest.mark.parametrize("seconds", [0.5, 0])
def test_cycle_end_in_fixed_interval_mode(now, last, end, seconds):
    assert engine(last=last, sleep_seconds=seconds)._determine_cycle_end(now) == end


def test_a_cycle_end_before_a_later_session_start_becomes_that_start():
    e = engine(1440, window=WED)
    e._session_start = at(WED, 10, 0)  # start-up moved it to the day's first trade
    assert e._determine_cycle_end(at(WED, 11, 0)) == at(WED, 10, 0)


def test_an_absent_window_is_taken_whole_from_the_day_of_now():
    e = engine(window=None)
    assert e._determine_cycle_end(at(WED, 10, 1)) == at(WED, 10, 0)
    assert window(e) == day_window(WED)
    e = engine(window=None)
    e._session_start = at(WED, 11, 0)  # present, but the end is not: both are set
    assert e._next_cycle_ts(at(WED, 11, 7)) == at(WED, 11, 15)
    assert window(e) == day_window(WED)


# --- next wake-ups ----------------------------------------------------------------------------------------
NEXT_INTRADAY = [  # window day, last cycle close, now, wake-up
    (MON, at(MON, 10, 0), at(MON, 10, 0, 20), at(MON, 10, 15)),
    (MON, at(MON, 10, 0), at(MON, 10, 37), at(MON, 10, 45)),
    (MON, at(MON, 10, 0), at(MON, 10, 44, 58), at(MON, 10, 45, 3)),
    (MON, at(MON, 10, 0), at(MON, 10, 15), at(MON, 10, 30)),
    (MON, at(MON, 15, 15), at(MON, 15, 16), at(MON, 15, 30)),
    (MON, at(MON, 15, 30), at(MON, 15, 31), at(TUE, 9, 30)),
    (MON, at(MON, 15, 0), at(MON, 15, 40), at(TUE, 9, 30)),  # overdue, and the next grid point is the end
    (FRI, at(FRI, 15, 30), at(FRI, 15, 31), at(NEXT_MON, 9, 30)),
    (MON, None, at(MON, 11, 7), at(MON, 11, 15)),
]


@pytest.mark.parametrize("day, last, now, wake", NEXT_INTRADAY,
                         ids=[f"{shown(n)}-after-{shown(l)}" for _, l, n, _ in NEXT_INTRADAY])
def test_next_wake_up_of_an_intraday_cycle(day, last, now, wake):
    e = engine(window=day, last=last)
    got = e._next_cycle_ts(now)
    assert got == wake and got.tzinfo is PKT
    assert e._last_cycle_close == last


NEXT_LONG = [  # cycle minutes, last cycle close, now, wake-up
    (1440, None, at(FRI, 10, 0), at(NEXT_MON, 9, 30)),
    (7 * 1440, None, at(WED, 10, 0), at(NEXT_WED, 9, 30)),
    (1440, at(FRI, 9, 30), at(FRI, 9, 31), at(NEXT_MON, 9, 30)),
    (1440, at(TUE, 11, 0), at(TUE, 11, 1), at(WED, 11, 0)),
    (1440, at(TUE, 16, 10), at(TUE, 16, 11), at(THU, 9, 30)),  # Wednesday 16:10 is after 15:30
    (1440, at(TUE, 7, 0), at(TUE, 7, 1), at(WED, 9, 30)),
]


@pytest.mark.parametrize("minutes, last, now, wake", NEXT_LONG,
                         ids=[f"{m}-{shown(n)}-after-{shown(l)}" for m, l, n, _ in NEXT_LONG])
def test_next_wake_up_of_a_long_cycle(minutes, last, now, wake):
    got = engine(minutes, window=now.day, last=last)._next_cycle_ts(now)
    assert got == wake and got.tzinfo is PKT


class Unreadable:
    timezone = "Asia/Karachi"

    @property
    def exchange_hours(self):
        raise RuntimeError("settings unreadable")


OPENINGS = [  # the shared settings object, Monday's first daily boundary after Friday 10:00
    ("no exchange hours", SimpleNamespace(timezone="Asia/Karachi"), at(NEXT_MON, 9, 0)),
    ("no settings", None, at(NEXT_MON, 9, 0)),
    ("no exchange hours value", SimpleNamespace(timezone="Asia/Karachi", exchange_hours=None), at(NEXT_MON, 9, 0)),
    ("open hour only", SimpleNamespace(timezone="Asia/Karachi", exchange_hours=SimpleNamespace(open_hour=10)),
     at(NEXT_MON, 10, 0)),
]


@pytest.mark.parametrize("settings, wake", [o[1:] for o in OPENINGS], ids=[o[0] for o in OPENINGS])
def test_the_first_long_boundary_takes_the_default_opening(settings, wake, monkeypatch):
    monkeypatch.setattr(ce, "settings", settings)
    monkeypatch.setattr(clock_utils, "settings", settings)
    monkeypatch.delenv("VELQUIN_TZ", raising=False)
    assert engine(1440, window=FRI)._next_cycle_ts(at(FRI, 10, 0)) == wake


def test_settings_that_fail_otherwise_than_by_absence_reach_the_caller(monkeypatch):
    monkeypatch.setattr(ce, "settings", Unreadable())
    with pytest.raises(RuntimeError, match="settings unreadable"):
        engine(1440, window=FRI)._next_cycle_ts(at(FRI, 10, 0))


# --- the window follows the market day --------------------------------------------------------------------
def test_mondays_last_cycle_then_tuesdays_first():
    e = engine(last=at(MON, 15, 30))
    assert e._determine_cycle_end(at(MON, 15, 50)) == at(MON, 15, 45)
    e._last_cycle_close = at(MON, 15, 45)  # as the cycle processing records it
    assert e._next_cycle_ts(at(MON, 15, 50)) == at(TUE, 9, 30)  # the next open
    assert e._determine_cycle_end(at(MON, 23, 59)) is None
    assert window(e) == day_window(MON)

    assert e._determine_cycle_end(at(TUE, 9, 29)) is None
    assert window(e) == day_window(TUE)
    assert e._next_cycle_ts(at(TUE, 9, 30)) == at(TUE, 9, 45)
    assert e._determine_cycle_end(at(TUE, 9, 45, 30)) == at(TUE, 9, 45)
    assert e._last_cycle_close == at(MON, 15, 45)  # never touched by the window
    e._last_cycle_close = at(TUE, 9, 45)
    assert e._determine_cycle_end(at(TUE, 10, 0, 10)) == at(TUE, 10, 0)
    assert window(e) == day_window(TUE)


def test_a_weekend_takes_no_window_and_gives_no_cycle_end():
    e = engine(window=FRI, last=at(FRI, 15, 45))
    for now in (at(SAT, 0, 1), at(SAT, 10, 0), at(SAT, 15, 45), at(SUN, 12, 0), at(SUN, 23, 59)):
        assert e._determine_cycle_end(now) is None, now
        assert window(e) == day_window(FRI)
    assert e._next_cycle_ts(at(SAT, 10, 0)) == at(NEXT_MON, 9, 30)
    assert window(e) == day_window(FRI)

    assert e._determine_cycle_end(at(NEXT_MON, 9, 45, 10)) == at(NEXT_MON, 9, 45)
    assert window(e) == day_window(NEXT_MON)
    assert e._last_cycle_close == at(FRI, 15, 45)


def test_a_daily_cycle_takes_no_cycle_end_on_a_weekend():
    e = engine(1440, window=FRI, last=at(FRI, 9, 30))
    assert e._determine_cycle_end(at(SAT, 11, 0)) is None  # its grid point is Monday's start
    assert e._determine_cycle_end(at(NEXT_MON, 9, 30)) == at(NEXT_MON, 9, 30)


def test_a_daily_cycle_over_three_days():
    e = engine(1440)
    processed = []
    now = at(MON, 9, 30)
    for _ in range(3):
        end = e._determine_cycle_end(now)
        processed.append(end)
        e._last_cycle_close = end
        assert e._determine_cycle_end(end + timedelta(hours=3)) is None  # that day's cycle is done
        now = e._next_cycle_ts(end + timedelta(minutes=1))
    assert processed == [at(MON, 9, 30), at(TUE, 9, 30), at(WED, 9, 30)]
    assert now == at(THU, 9, 30)
    assert window(e) == day_window(WED)


def test_the_new_day_is_the_date_of_now_in_its_own_zone():
    e = engine()
    e._session_start, e._session_end = (t.astimezone(timezone.utc) for t in day_window(MON))
    e._determine_cycle_end(at(TUE, 0, 30))  # still Monday in UTC, Tuesday at the exchange
    assert window(e) == day_window(TUE)


# --- the wait ---------------------------------------------------------------------------------------------
class Waits:
    """The pinned clock, moved on by the replaced asyncio.sleep, which records each delay. A delay for which
    `hold(delay)` is true is slept on the real loop for an hour (a test cancels it)."""

    def __init__(self, pin):
        self.pin = pin
        self.now = None
        self.sleeps = []
        self.hold = None

    def set(self, now):
        self.now = now
        self.pin(now)

    def advance(self, seconds):
        self.set(self.now + timedelta(seconds=seconds))

    async def sleep(self, delay, result=None):
        self.sleeps.append(delay)
        if self.hold and self.hold(delay):
            await REAL_SLEEP(3600)
        self.advance(delay)
        await REAL_SLEEP(0)
        return result


@pytest.fixture
def waits(clock, monkeypatch):
    w = Waits(clock)
    monkeypatch.setattr(asyncio, "sleep", w.sleep)
    return w


@pytest.fixture
def lines(monkeypatch):
    out = []
    monkeypatch.setattr(ce, "log_line", out.append)
    return out


class Quotes:
    """A polling data service: get_price answers from `quotes` (a quote, None, or an error to raise), records
    the symbols asked, and moves the clock on by `slow` seconds per quote."""

    def __init__(self, quotes, waits=None, slow=0):
        self.quotes = quotes
        self.asked = []
        self.waits = waits
        self.slow = slow

    def get_price(self, symbol):
        self.asked.append(symbol)
        if self.slow:
            self.waits.advance(self.slow)
        answer = self.quotes.get(symbol)
        if isinstance(answer, Exception):
            raise answer
        return dict(answer) if isinstance(answer, dict) else answer


class NoQuotes:
    """A polling data service without get_price."""


OGDC_QUOTE = {"price": 210.0, "bid": 209.5, "ask": 210.5}


def portfolio(holdings=None, allow_short=False):
    """A real paper portfolio with 1,000,000 cash and `holdings` ({symbol: (qty, price)}) bought or sold short
    at the clock's time."""
    p = PortfolioService(initial_cash=1_000_000.0, allow_short=allow_short)
    for symbol, (qty, price) in (holdings or {}).items():
        (p.buy if qty > 0 else p.sell)(symbol, abs(qty), price)
    return p


def waiting(service, book, *, sink=None, last=at(MON, 10, 0), **members):
    members = {"_initial_capital": None, "_today_date": date(2025, 1, MON), **members}
    return engine(last=last, service=service, portfolio=book, bot_id=BOT,
                  _telemetry=RecordingSink() if sink is None else sink, **members)


def wait(e):
    asyncio.run(e._sleep_until_next_cycle())


@pytest.mark.parametrize("seconds", [0.5, 0])
def test_a_fixed_sleep_asks_nothing(seconds, waits, lines, monkeypatch):
    def refuse(*args):
        raise AssertionError("the market was asked")
    monkeypatch.setattr(ce, "is_market_open", refuse)
    monkeypatch.setattr(ce, "now_tz", refuse)
    waits.set(at(MON, 10, 0))
    quotes = Quotes({"OGDC": OGDC_QUOTE})
    wait(waiting(quotes, portfolio({"OGDC": (100, 200.0)}), sleep_seconds=seconds))
    assert waits.sleeps == [seconds] and type(waits.sleeps[0]) is type(seconds)
    assert lines == [] and quotes.asked == []


def test_a_fixed_sleep_of_zero_yields_once_to_the_loop():
    e = engine(sleep_seconds=0)

    async def run():
        ran = []
        asyncio.get_running_loop().call_soon(ran.append, "other")
        await e._sleep_until_next_cycle()
        return ran
    assert asyncio.run(run()) == ["other"]


CLOSED = [  # now, next open, sleep
    (at(SAT, 10, 0), at(NEXT_MON, 9, 30), 3600.0),
    (at(MON, 8, 30), at(MON, 9, 30), 3600.0),
    (at(MON, 8, 50), at(MON, 9, 30), 2400.0),
    (at(MON, 9, 29, 40), at(MON, 9, 30), 60.0),  # 20 seconds away: at least a minute
    (at(MON, 16, 0), at(TUE, 9, 30), 3600.0),
]


@pytest.mark.parametrize("now, next_open, pause", CLOSED, ids=[shown(n) for n, _, _ in CLOSED])
def test_a_closed_market_waits_toward_the_next_session(now, next_open, pause, waits, lines):
    waits.set(now)
    quotes = Quotes({"OGDC": OGDC_QUOTE})
    book = portfolio({"OGDC": (100, 200.0)})
    sink = RecordingSink()
    wait(waiting(quotes, book, sink=sink))
    assert lines == [f"Market closed at {now:%H:%M} PKT. Waiting until next session at {next_open:%H:%M} PKT..."]
    assert waits.sleeps == [pause]
    assert quotes.asked == [] and sink.reports == [] and book.equity_curve == []


def test_each_closed_market_call_prints_its_line(waits, lines):
    waits.set(at(SAT, 10, 0))
    e = waiting(Quotes({}), portfolio())
    wait(e)
    wait(e)
    assert lines == ["Market closed at 10:00 PKT. Waiting until next session at 09:30 PKT...",
                     "Market closed at 11:00 PKT. Waiting until next session at 09:30 PKT..."]
    assert waits.sleeps == [3600.0, 3600.0]


def test_an_open_market_wakes_every_15_seconds_with_positions_held(waits, lines):
    waits.set(at(MON, 10, 14, 20))  # the boundary, 10:15, is 40 seconds away
    quotes = Quotes({"OGDC": OGDC_QUOTE})
    sink = RecordingSink()
    wait(waiting(quotes, portfolio({"OGDC": (100, 200.0)}), sink=sink))
    assert waits.sleeps == [15.0, 15.0, 10.0]
    assert lines == []
    assert quotes.asked == ["OGDC", "OGDC"]
    assert [r.timestamp for r in sink.reports] == [at(MON, 10, 14, 35), at(MON, 10, 14, 50)]
    assert waits.now == at(MON, 10, 15)


def test_a_wake_up_counts_against_the_wait(waits):
    waits.set(at(MON, 10, 14, 20))
    sink = RecordingSink()
    wait(waiting(Quotes({"OGDC": OGDC_QUOTE}, waits, slow=20), portfolio({"OGDC": (100, 200.0)}), sink=sink))
    assert waits.sleeps == [15.0, 5.0] and len(sink.reports) == 1
    waits.sleeps.clear()
    waits.set(at(MON, 10, 14, 20))
    wait(waiting(Quotes({"OGDC": OGDC_QUOTE}, waits, slow=30), portfolio({"OGDC": (100, 200.0)})))
    assert waits.sleeps == [15.0]  # the wake-up ran past the boundary


def later(seconds):
    return lambda now: now + timedelta(seconds=seconds)


BOUNDARIES = [  # cycle minutes, _next_cycle_ts (None: the engine's own), the line, the sleep
    (15, None, "Waiting for next 15-minute batch at 10:15 PKT...", 600.0),
    (15, later(60), None, 60.0),
    (15, later(61), "Waiting for next 15-minute batch at 10:06 PKT...", 61.0),
    (15, later(-60), None, 5.0),  # a boundary already past still costs 5 seconds
    (1440, later(7200), "Waiting for next daily cycle at 12:05 PKT...", 7200.0),
    (2 * 1440, later(7200), "Waiting for next 2-day cycle at 12:05 PKT...", 7200.0),
    (7 * 1440, later(7200), "Waiting for next weekly cycle at 12:05 PKT...", 7200.0),
    (28 * 1440, later(7200), "Waiting for next monthly (~28 days) cycle at 12:05 PKT...", 7200.0),
    (30 * 1440, later(7200), "Waiting for next monthly (~30 days) cycle at 12:05 PKT...", 7200.0),
]


@pytest.mark.parametrize("minutes, next_ts, line, pause", BOUNDARIES,
                         ids=[f"{m}-{p}" for m, _, _, p in BOUNDARIES])
def test_the_waiting_line(minutes, next_ts, line, pause, waits, lines):
    waits.set(at(MON, 10, 5))
    e = waiting(Quotes({}), portfolio())  # no positions: one sleep to the boundary
    e.config = EngineConfig(cycle_minutes=minutes)
    if next_ts:
        e._next_cycle_ts = next_ts
    wait(e)
    assert lines == ([line] if line else [])
    assert waits.sleeps == [pause]


def test_a_late_boundary_of_the_grid_costs_5_seconds(waits, lines):
    waits.set(at(MON, 10, 44, 58))
    quotes = Quotes({"OGDC": OGDC_QUOTE})
    wait(waiting(quotes, portfolio({"OGDC": (100, 200.0)})))
    assert waits.sleeps == [5.0] and lines == [] and quotes.asked == []


def test_no_positions_means_one_sleep_and_no_quotes(waits):
    waits.set(at(MON, 10, 14, 20))
    quotes = Quotes({"OGDC": OGDC_QUOTE})
    sink = RecordingSink()
    wait(waiting(quotes, portfolio(), sink=sink))
    assert waits.sleeps == [40.0] and quotes.asked == [] and sink.reports == []


def test_a_service_without_get_price_revalues_nothing(waits):
    waits.set(at(MON, 10, 14, 20))
    book = portfolio({"OGDC": (100, 200.0)})
    sink = RecordingSink()
    wait(waiting(NoQuotes(), book, sink=sink))
    assert waits.sleeps == [15.0, 15.0, 10.0]
    assert sink.reports == [] and book.equity_curve == []


BID_210 = synthetic_bid_ask_from_last(210.0)[0]
HBL_QUOTE = {"price": 50.0, "bid": 49.9, "ask": 50.1}
PRICING = [  # quotes, the report's prices (None: nothing revalued, nothing published)
    ("zero", {"OGDC": {"price": 0}}, None),
    ("negative", {"OGDC": {"price": -5.0}}, None),
    ("nan", {"OGDC": {"price": float("nan")}}, None),
    ("none", {"OGDC": None}, None),
    ("empty", {"OGDC": {}}, None),
    ("no price", {"OGDC": {"bid": 209.5, "ask": 210.5}}, None),
    ("failing", {"OGDC": DataProviderError("quote source down")}, None),
    ("bid", {"OGDC": OGDC_QUOTE}, {"OGDC": 209.5}),
    ("synthetic bid", {"OGDC": {"price": 210.0}}, {"OGDC": BID_210}),
    ("text price", {"OGDC": {"price": "210"}}, {"OGDC": BID_210}),
    ("one of two zero", {"OGDC": {"price": 0}, "HBL": HBL_QUOTE}, {"HBL": 49.9}),
    ("one of two negative", {"OGDC": {"price": -5.0}, "HBL": HBL_QUOTE}, {"HBL": 49.9}),
    ("one of two failing", {"OGDC": DataProviderError("down"), "HBL": HBL_QUOTE}, {"HBL": 49.9}),
]


@pytest.mark.parametrize("quotes, prices", [p[1:] for p in PRICING], ids=[p[0] for p in PRICING])
def test_a_wake_up_values_at_usable_prices_only(quotes, prices, waits, lines):
    waits.set(at(MON, 10, 14, 35))  # one wake-up, at 10:14:50
    book = portfolio({"OGDC": (100, 200.0), "HBL": (10, 48.0)})
    sink = RecordingSink()
    service = Quotes(quotes)
    wait(waiting(service, book, sink=sink))
    assert waits.sleeps == [15.0, 10.0] and lines == []
    assert service.asked == ["OGDC", "HBL"]
    if prices is None:
        assert sink.reports == [] and book.equity_curve == []
    else:
        (report,) = sink.reports
        assert report.prices == prices
        assert [p["timestamp"] for p in book.equity_curve] == [at(MON, 10, 14, 50).isoformat()]


def test_a_short_position_is_valued_on_the_ask(waits):
    waits.set(at(MON, 10, 14, 35))
    book = portfolio({"OGDC": (-50, 100.0)}, allow_short=True)
    sink = RecordingSink()
    wait(waiting(Quotes({"OGDC": {"price": 100.0, "bid": 99.5, "ask": 100.5}}), book, sink=sink))
    (report,) = sink.reports
    assert report.prices == {"OGDC": 100.5}
    assert report.positions_value == -50 * 100.5
    assert report.equity == book.get_summary({"OGDC": 100.5}).cash + -50 * 100.5


class Book:
    """A portfolio stand-in whose summaries hold `positions` (the one at prices: `valued` when given) and `cash`;
    it records its revaluations and fails where told to."""

    def __init__(self, positions, cash=1000.0, valued=None, fail_revalue=0, fail_first_summary=False):
        self.positions = positions
        self.valued = valued
        self.cash = cash
        self.marks = []
        self.fail_revalue = fail_revalue
        self.fail_first_summary = fail_first_summary

    def get_summary(self, prices=None):
        if prices is None and self.fail_first_summary:
            raise RuntimeError("summary unavailable")
        rows = self.positions if prices is None or self.valued is None else self.valued
        return SimpleNamespace(cash=self.cash, positions=[dict(p) for p in rows])

    def revalue_and_snapshot(self, ts, prices):
        if len(self.marks) < self.fail_revalue:
            self.marks.append(None)
            raise RuntimeError("revaluation failed")
        self.marks.append((ts, dict(prices)))

    def get_trades(self, limit=100):
        return []


@pytest.fixture
def metrics(monkeypatch):
    calls = []

    def compute(**keywords):
        calls.append(keywords)
        return {"metrics": TradeMetrics()}
    monkeypatch.setattr(ce, "compute_portfolio_metrics", compute)
    return calls


VALUES = [  # positions, the value of the positions (OGDC is quoted at a bid of 209.5, nothing else)
    ("quoted", [{"symbol": "OGDC", "qty": 100, "avg_cost": 200.0}], 20950.0),
    ("average cost", [{"symbol": "OGDC", "qty": 100, "avg_cost": 200.0}, {"symbol": "HBL", "qty": 10, "avg_cost": 50}],
     20950.0 + 500.0),
    ("neither", [{"symbol": "OGDC", "qty": 100, "avg_cost": 200.0}, {"symbol": "PSO", "qty": 5, "avg_cost": 0},
                 {"symbol": "SYS", "qty": 7}], 20950.0),
    ("text figures", [{"symbol": "OGDC", "qty": "100", "avg_cost": 0}, {"symbol": "HBL", "qty": "10", "avg_cost": "50"}],
     20950.0 + 500.0),
    ("no quantity", [{"symbol": "OGDC", "avg_cost": 200.0}, {"symbol": "HBL", "qty": 10, "avg_cost": 50}], 500.0),
]


@pytest.mark.parametrize("positions, value", [v[1:] for v in VALUES], ids=[v[0] for v in VALUES])
def test_the_value_of_the_positions(positions, value, waits, metrics):
    waits.set(at(MON, 10, 14, 35))
    sink = RecordingSink()
    book = Book(positions)
    wait(waiting(Quotes({"OGDC": OGDC_QUOTE}), book, sink=sink))
    (report,) = sink.reports
    assert report.positions_value == value and type(report.positions_value) is float
    assert report.cash == 1000.0 and type(report.cash) is float
    assert report.equity == 1000.0 + value
    assert book.marks == [(at(MON, 10, 14, 50), {"OGDC": 209.5})]


@pytest.mark.parametrize("telemetry", ["none", "missing"])
def test_without_a_sink_the_portfolio_is_still_revalued(telemetry, waits):
    waits.set(at(MON, 10, 14, 35))
    book = portfolio({"OGDC": (100, 200.0)})
    e = waiting(Quotes({"OGDC": OGDC_QUOTE}), book)
    if telemetry == "none":
        e._telemetry = None
    else:
        del e._telemetry
    wait(e)
    assert [p["timestamp"] for p in book.equity_curve] == [at(MON, 10, 14, 50).isoformat()]


def test_the_running_report_as_the_sink_receives_it(waits, monkeypatch):
    waits.set(at(MON, 10, 14, 35))
    book = portfolio({"OGDC": (100, 200.0)})
    calls = []

    def compute(**keywords):
        calls.append(keywords)
        return compute_portfolio_metrics(**keywords)
    monkeypatch.setattr(ce, "compute_portfolio_metrics", compute)
    sink = RecordingSink()
    e = waiting(Quotes({"OGDC": OGDC_QUOTE}), book, sink=sink, _initial_capital=750_000.0)
    wait(e)

    (report,) = sink.reports
    assert type(report) is CycleReport
    assert report.bot_id == BOT and report.status == "running"
    assert report.timestamp == at(MON, 10, 14, 50) and report.timestamp.tzinfo is PKT
    assert report.cash == 980_000.0 and type(report.cash) is float
    assert report.positions_value == 100 * 209.5
    assert report.equity == 980_000.0 + 100 * 209.5
    assert report.positions == book.get_summary({"OGDC": 209.5}).positions
    assert report.prices == {"OGDC": 209.5}
    assert report.trades == [] and report.batches == []
    assert report.total_fees == 0.0 and report.avg_slippage_bps == 0.0
    assert report.recent_trades == e._get_recent_trades() and [t["symbol"] for t in report.recent_trades] == ["OGDC"]

    (keywords,) = calls
    assert list(keywords) == ["portfolio", "timestamp", "latest_prices", "trades_snapshot", "initial_capital"]
    assert keywords["portfolio"] is book and keywords["initial_capital"] == 750_000.0
    assert keywords["timestamp"] == report.timestamp and keywords["latest_prices"] is report.prices
    assert keywords["trades_snapshot"] is report.recent_trades
    assert isinstance(report.metrics, TradeMetrics)
    assert report.metrics == compute_portfolio_metrics(**keywords)["metrics"]
    assert book.equity_curve[-1]["equity"] == report.equity


FAILURES = [  # how the first of two wake-ups fails
    ("revaluation", dict(fail_revalue=1)),
    ("position without symbol", dict(valued=[{"qty": 100, "avg_cost": 200.0}])),
]


@pytest.mark.parametrize("fault", [f[1] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_a_failing_wake_up_is_dropped_without_a_line(fault, waits, lines, metrics):
    waits.set(at(MON, 10, 14, 20))
    sink = RecordingSink()
    book = Book([{"symbol": "OGDC", "qty": 100, "avg_cost": 200.0}], **fault)
    wait(waiting(Quotes({"OGDC": OGDC_QUOTE}), book, sink=sink))
    assert waits.sleeps == [15.0, 15.0, 10.0] and lines == []
    if "fail_revalue" in fault:
        assert [r.timestamp for r in sink.reports] == [at(MON, 10, 14, 50)]  # the second one publishes
    else:
        assert sink.reports == []


def test_failing_metrics_and_publication_drop_their_wake_ups(waits, lines, monkeypatch):
    waits.set(at(MON, 10, 14, 20))
    sink = RecordingSink(OSError("disk full"))
    wait(waiting(Quotes({"OGDC": OGDC_QUOTE}), portfolio({"OGDC": (100, 200.0)}), sink=sink))
    assert len(sink.reports) == 2 and waits.sleeps == [15.0, 15.0, 10.0] and lines == []

    def broken(**keywords):
        raise ValueError("no metrics")
    monkeypatch.setattr(ce, "compute_portfolio_metrics", broken)
    waits.set(at(MON, 10, 14, 20))
    waits.sleeps.clear()
    sink = RecordingSink()
    wait(waiting(Quotes({"OGDC": OGDC_QUOTE}), portfolio({"OGDC": (100, 200.0)}), sink=sink))
    assert sink.reports == [] and waits.sleeps == [15.0, 15.0, 10.0] and lines == []


def test_a_failing_summary_at_the_start_leaves_one_sleep(waits, lines):
    waits.set(at(MON, 10, 14, 20))
    quotes = Quotes({"OGDC": OGDC_QUOTE})
    wait(waiting(quotes, Book([{"symbol": "OGDC", "qty": 100}], fail_first_summary=True)))
    assert waits.sleeps == [40.0] and quotes.asked == [] and lines == []


def test_cancellation_during_a_15_second_sleep_ends_the_wait(waits):
    waits.set(at(MON, 10, 14, 20))
    waits.hold = lambda delay: delay == 15.0
    quotes = Quotes({"OGDC": OGDC_QUOTE})
    sink = RecordingSink()
    e = waiting(quotes, portfolio({"OGDC": (100, 200.0)}), sink=sink)

    async def run():
        task = asyncio.create_task(e._sleep_until_next_cycle())
        while not waits.sleeps:
            await REAL_SLEEP(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    asyncio.run(run())
    assert waits.sleeps == [15.0] and waits.now == at(MON, 10, 14, 20)
    assert quotes.asked == [] and sink.reports == []


def test_quotes_from_the_market_data_service(fake_market_data, tmp_path, waits):
    service = tv.TickvaneService(fake_market_data.url, timeout=2, cache=KvCache(str(tmp_path / "cache.db")))
    service._min_request_interval = 0.0
    fake_market_data.market.set_quote("OGDC", price=100.0)
    waits.set(at(MON, 10, 14, 20))
    sink = RecordingSink()
    wait(waiting(service, portfolio({"OGDC": (100, 90.0)}), sink=sink))
    quote = service.get_price("OGDC", use_cache=False)
    valuation = mark_to_market_price(quote, qty=100)
    assert 0 < valuation <= 100.0
    assert [r.prices for r in sink.reports] == [{"OGDC": valuation}] * 2
    assert fake_market_data.requests
