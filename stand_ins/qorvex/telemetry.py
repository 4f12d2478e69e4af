"""The backend relay client of the telemetry chain (stand-in).

`TelemetryClient` answers the same calls as `qorvex.client.Velquin` (it is one,
with a 10-second time-out) and keeps the bot's display label.
"""

from __future__ import annotations

from typing import Any, Optional

from qorvex.client import Velquin

__all__ = ["TelemetryClient"]

TELEMETRY_TIMEOUT = 10.0


class TelemetryClient(Velquin):
    def __init__(self, *, bot_id: str, api_token: Optional[str], account_id: Any = None, backend_url: str,
                 bot_label: Optional[str] = None, user_id: Any = None, use_jwt_auth: bool = False):
        super().__init__(bot_id=bot_id, api_token=api_token, account_id=account_id, user_id=user_id,
                         backend_url=backend_url, timeout=TELEMETRY_TIMEOUT, use_jwt_auth=use_jwt_auth)
        self.bot_label = bot_label
