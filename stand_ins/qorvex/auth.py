"""Account helpers of the product (stand-in).

Both helpers work offline: they contact no server, read no file and write no log
line, and the token never appears in a message or a representation.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

__all__ = ["AccountContext", "resolve_account_context", "require_token"]

DEFAULT_BOT_ID = "default"

_MISSING_TOKEN = "An API token is required: pass api_token or set QORVEX_API_KEY_ID."


@dataclass
class AccountContext:
    """The account a session trades for.

    `bot_id` is never empty (it names the bot's files); `mode` is upper-case text,
    "LIVE" for a live account; `is_paper` is true exactly when `mode` is "PAPER".
    """

    account_id: Optional[str]
    bot_id: str
    mode: str
    is_paper: bool


def _is_live_account(account_id: Optional[str]) -> bool:
    return isinstance(account_id, str) and account_id.lower().startswith("live")


def resolve_account_context(*, account_id: Optional[str] = None, bot_id: Optional[str] = None,
                            mode: Optional[str] = "PAPER") -> AccountContext:
    """The account context for `account_id` and `bot_id` in the requested `mode`.

    The bot identifier is the given one unless it is none or empty, then "default".
    An account whose identifier begins with "live" (in any letter case) is a live
    account whatever mode is asked for; otherwise the mode is the requested one
    upper-cased ("PAPER" when none).
    """
    if mode is not None and not isinstance(mode, str):
        raise TypeError(f"mode must be text, got {type(mode).__name__}")
    resolved_mode = "LIVE" if _is_live_account(account_id) else (mode or "PAPER").upper()
    return AccountContext(
        account_id=account_id,
        bot_id=bot_id if bot_id else DEFAULT_BOT_ID,
        mode=resolved_mode,
        is_paper=resolved_mode == "PAPER",
    )


def require_token(*, api_token: Optional[str] = None, backend_url: Optional[str] = None) -> str:
    """The API token to use, without surrounding blanks.

    A missing or blank token raises `ValueError`. The backend address is accepted
    for the callers' sake and not contacted.
    """
    del backend_url
    if api_token is None:
        raise ValueError(_MISSING_TOKEN)
    if not isinstance(api_token, str):
        raise TypeError(f"api_token must be text, got {type(api_token).__name__}")
    token = api_token.strip()
    if not token:
        raise ValueError(_MISSING_TOKEN)
    return token
