"""Console line output of the product (stand-in).

`log_line` writes one line to the process's standard output as it is at the time
of the call (so a redirected or captured `sys.stdout` receives it).
"""

from __future__ import annotations

import sys
import traceback


def log_line(text, exc_info: bool = False) -> None:
    """Print `text` as one console line.

    With `exc_info` true and a failure being handled, its trace follows the line.
    """
    line = str(text)
    if exc_info and sys.exc_info()[0] is not None:
        line = line + "\n" + traceback.format_exc().rstrip("\n")
    print(line, file=sys.stdout, flush=True)
