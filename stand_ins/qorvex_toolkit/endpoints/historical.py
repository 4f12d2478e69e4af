"""Historical bars of the delayed-data library (stand-in).

`get_historical_data` answers what `qorvex_toolkit.get_historical` answers; the
workers and the progress display of the real endpoint change nothing here, and
nothing is printed.
"""

from __future__ import annotations

import qorvex_toolkit


def get_historical_data(symbol, start_date=None, end_date=None, max_workers=3, show_progress=False):
    return qorvex_toolkit.get_historical(symbol, start_date=start_date, end_date=end_date)
