"""Engine utilities of the product (stand-in): the console line function, the clock
and the market-open test.

- `log_line(text, exc_info=False)`: one console line (`qorvex.utils.logger`).
- `now_tz()`: the current time, aware, in the exchange zone of the shared
  settings, read from the native clock (`qorvex.utils.clock_utils.now_tz`), so
  pinning that clock moves this one too.
- `is_market_open(now)`: whether the exchange is open at `now` by the weekly
  session calendar (`PSXExchangeHours`, no holidays); it asks no backend.

The native modules `metrics_sheet` and `risk` of this package are built beside it.
"""

from __future__ import annotations

from datetime import datetime

from qorvex.utils import clock_utils as _clock_utils
from qorvex.utils.exchange_hours import PSXExchangeHours
from qorvex.utils.logger import log_line

__all__ = ["is_market_open", "log_line", "now_tz"]


def now_tz() -> datetime:
    """The current time, aware, in the exchange zone of the shared settings."""
    return _clock_utils.now_tz()


def is_market_open(now: datetime) -> bool:
    """True while the exchange's regular session runs at `now` (a naive time is
    exchange-local)."""
    return PSXExchangeHours.is_market_open(now)
