"""Engine utilities of the product (stand-in): the console line function and the clock.

The native modules `metrics_sheet` and `risk` of this package are built beside it.
"""

from __future__ import annotations

from datetime import datetime
from zoneinfo import ZoneInfo

from qorvex import config as _config
from qorvex.utils.logger import log_line

__all__ = ["log_line", "now_tz"]


def now_tz() -> datetime:
    """The current time, aware, in the exchange zone of the shared settings."""
    return datetime.now(ZoneInfo(_config.settings.timezone))
