"""Record files of the product's stand-ins: the telemetry sinks and the paper logger.

- `checked_folder_name(name, what)`: `name` when it names exactly one folder inside
  its parent, by the session keeper's rule, so every writer in a bot's folder
  agrees with the keeper on which folder that is.
- `json_ready(value)`: a new value that `json.dumps` takes: date-times as ISO text,
  records (dataclasses) as their field maps, tuples as lists, NumPy scalars as
  Python numbers, and non-finite numbers as None, at every depth (the backend
  clients send their bodies through it too).
- `json_lines(records)`: the text of one JSON line per record, written by
  `json.dumps(..., allow_nan=False)` after `json_ready`.
- `csv_rows(fieldnames, rows)`: the text of the rows as the host's `csv` writer
  writes them (missing keys empty, other keys ignored), and `csv_header`.
- `append_text(path, text, header="")`: appends with one write, the header first
  when the file is new or empty; a failed write leaves the file as it was.

A text is built whole before its file is opened, so a value that has no JSON or
CSV form fails before anything is written.
"""

from __future__ import annotations

import csv
import dataclasses
import io
import json
import math
import os
from datetime import date, datetime, time
from typing import Any, Iterable, Mapping, Sequence

from qorvex.trader_core.execution.session_keeper import SessionKeeper

__all__ = ["append_text", "checked_folder_name", "csv_header", "csv_rows", "json_lines", "json_ready"]


class _NoFolder:
    log_dir = ""


def checked_folder_name(name: Any, what: str = "bot_id") -> str:
    """`name` itself when it names one folder (not "." or "..", without "/" or NUL).

    The check is the session keeper's own (its session-folder lookup), with the
    refusal worded for `what`: ValueError for a refused text, TypeError for a
    value that is not text.
    """
    try:
        SessionKeeper.get_session_dir(_NoFolder, name)
    except (TypeError, ValueError) as err:
        raise type(err)(str(err).replace("session_id", what, 1)) from None
    return name


def json_ready(value: Any) -> Any:
    if value is None or isinstance(value, (str, bool, int)):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, (datetime, date, time)):
        return value.isoformat()
    if isinstance(value, Mapping):
        return {k: json_ready(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_ready(v) for v in value]
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return {f.name: json_ready(getattr(value, f.name)) for f in dataclasses.fields(value)}
    item = getattr(value, "item", None)  # numpy scalars
    if callable(item):
        return json_ready(item())
    return value


def json_lines(records: Iterable[Any]) -> str:
    return "".join(json.dumps(json_ready(r), allow_nan=False) + "\n" for r in records)


def _csv_text(write) -> str:
    buf = io.StringIO(newline="")
    write(buf)
    return buf.getvalue()


def csv_header(fieldnames: Sequence[str]) -> str:
    return _csv_text(lambda buf: csv.writer(buf).writerow(fieldnames))


def csv_rows(fieldnames: Sequence[str], rows: Iterable[Mapping[str, Any]]) -> str:
    def write(buf):
        writer = csv.DictWriter(buf, fieldnames=fieldnames, restval="", extrasaction="ignore")
        for row in rows:
            if not isinstance(row, Mapping):
                raise TypeError(f"a CSV row must be a map, not {type(row).__name__}")
            writer.writerow(row)
    return _csv_text(write)


def append_text(path: Any, text: str, header: str = "") -> None:
    """Append `text` (UTF-8) to the file at `path`, made when missing.

    `header` goes first when the file is empty. Everything goes in one write; when
    that write fails part-way, the file is cut back to its former length.
    """
    if not text:
        return
    body, head = text.encode("utf-8"), header.encode("utf-8")
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        start = os.lseek(fd, 0, os.SEEK_END)
        data = head + body if start == 0 else body
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
        except BaseException:
            os.ftruncate(fd, start)
            raise
    finally:
        os.close(fd)
