"""Shared settings of the product (stand-in).

`settings` is the one settings object that the toolkit's modules read. Its values
come from the environment when this module is loaded, else from the defaults:

| attribute | variable | default |
|---|---|---|
| `backend_url` | `QORVEX_BACKEND_URL` | "http://127.0.0.1:8765" (the local market simulator) |
| `api_token` | `QORVEX_API_TOKEN` | None |
| `timezone` | `QORVEX_TIMEZONE` | "Asia/Karachi" |
| `alignment_minutes` | `QORVEX_ALIGNMENT_MINUTES` | 15 |
| `exchange_hours` | `QORVEX_EXCHANGE_OPEN`, `QORVEX_EXCHANGE_CLOSE` ("HH:MM") | 09:00 to 15:30 |
| `backend_ws_paper` | `QORVEX_BACKEND_WS_PAPER` | None: derived from `backend_url` |
| `backend_ws_live` | `QORVEX_BACKEND_WS_LIVE` | None: derived from `backend_url` |

For the text values that may be absent (`backend_url`, `api_token` and the two
WebSocket bases) a variable set to the empty text means "none"; for the others an
empty variable counts as unset. A value that cannot be read raises `ValueError`
naming the variable, so a misconfigured process fails at start.

The object is mutable: tests and programs may assign its attributes, and every
reader sees the new value at its next read.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Mapping, Optional

DEFAULT_BACKEND_URL = "http://127.0.0.1:8765"
DEFAULT_TIMEZONE = "Asia/Karachi"
DEFAULT_ALIGNMENT_MINUTES = 15


@dataclass
class ExchangeHours:
    """The regular session of the exchange, in exchange-local wall-clock time."""

    open_hour: int = 9
    open_minute: int = 0
    close_hour: int = 15
    close_minute: int = 30


@dataclass
class Settings:
    backend_url: Optional[str] = DEFAULT_BACKEND_URL
    api_token: Optional[str] = None
    timezone: str = DEFAULT_TIMEZONE
    alignment_minutes: int = DEFAULT_ALIGNMENT_MINUTES
    exchange_hours: ExchangeHours = field(default_factory=ExchangeHours)
    backend_ws_paper: Optional[str] = None
    backend_ws_live: Optional[str] = None

    def resolve_backend_ws_base(self, paper: bool = True) -> str:
        """The WebSocket base address of the paper (`paper` true) or live backend.

        An explicit base for that environment wins; otherwise the base is
        `backend_url` with its scheme turned into ws/wss and trailing "/" removed.
        """
        explicit = self.backend_ws_paper if paper else self.backend_ws_live
        if explicit:
            return explicit
        base = (self.backend_url or DEFAULT_BACKEND_URL).rstrip("/")
        if base.startswith("https://"):
            return "wss://" + base[len("https://"):]
        if base.startswith("http://"):
            return "ws://" + base[len("http://"):]
        return base

    @classmethod
    def from_env(cls, environ: Optional[Mapping[str, str]] = None) -> "Settings":
        env = os.environ if environ is None else environ

        def optional_text(name: str, default: Optional[str]) -> Optional[str]:
            if name not in env:
                return default
            return env[name] or None

        def text(name: str, default: str) -> str:
            return env.get(name) or default

        def positive_int(name: str, default: int) -> int:
            raw = env.get(name)
            if not raw:
                return default
            try:
                value = int(raw.strip())
            except ValueError:
                raise ValueError(f"{name} must be a whole number of minutes, got {raw!r}") from None
            if value <= 0:
                raise ValueError(f"{name} must be positive, got {raw!r}")
            return value

        def hour_minute(name: str, default: tuple[int, int]) -> tuple[int, int]:
            raw = env.get(name)
            if not raw:
                return default
            parts = raw.strip().split(":")
            try:
                if len(parts) != 2:
                    raise ValueError
                hour, minute = int(parts[0]), int(parts[1])
            except ValueError:
                raise ValueError(f"{name} must be written HH:MM, got {raw!r}") from None
            if not (0 <= hour <= 23 and 0 <= minute <= 59):
                raise ValueError(f"{name} must be a time of day between 00:00 and 23:59, got {raw!r}")
            return hour, minute

        defaults = ExchangeHours()
        open_hm = hour_minute("QORVEX_EXCHANGE_OPEN", (defaults.open_hour, defaults.open_minute))
        close_hm = hour_minute("QORVEX_EXCHANGE_CLOSE", (defaults.close_hour, defaults.close_minute))
        return cls(
            backend_url=optional_text("QORVEX_BACKEND_URL", DEFAULT_BACKEND_URL),
            api_token=optional_text("QORVEX_API_TOKEN", None),
            timezone=text("QORVEX_TIMEZONE", DEFAULT_TIMEZONE),
            alignment_minutes=positive_int("QORVEX_ALIGNMENT_MINUTES", DEFAULT_ALIGNMENT_MINUTES),
            exchange_hours=ExchangeHours(open_hm[0], open_hm[1], close_hm[0], close_hm[1]),
            backend_ws_paper=optional_text("QORVEX_BACKEND_WS_PAPER", None),
            backend_ws_live=optional_text("QORVEX_BACKEND_WS_LIVE", None),
        )


settings = Settings.from_env()
