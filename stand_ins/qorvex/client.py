"""Clients of the product backend (stand-in): `Velquin` and `TradingClient`.

Both are blocking `requests` clients, one lock per client, every request with the
client's time-out, TLS verification on and no redirect followed. The API token
travels only in the "X-Velquin-Token" request header: it is never part of an
address, a log line, an error text or a `repr`.

`Velquin` (the engine's backend API client):

| call | request | result |
|---|---|---|
| `update_portfolio(...)` | POST /bots/{bot}/portfolio, JSON of the keywords | none |
| `log_event(...)` | POST /bots/{bot}/logs, JSON of the keywords | none |
| `get_portfolio_valuation(...)` | GET /bots/{bot_id}/valuation?mode=&refresh=true/false | the JSON reply |
| `get_order_executions(...)` | GET /bots/{bot}/executions?limit=[&since=] | the list of executions |
| `create_order(...)` | POST /orders, JSON with `bot_id` and the keywords | the JSON reply |

A reply with a redirect or error status raises `requests.HTTPError`; time-outs and
refused connections raise as `requests` raises them. Routes are joined to
`base_url` without doubling "/", identifiers travel as one percent-encoded path
segment, and bodies carry date-times as ISO text and non-finite numbers as null.

`TradingClient` (authenticated market-history client): `from_env(...)`, then
`get_historical` (GET /market/history/{symbol}) and `get_historical_intraday`
(GET /market/candles/{symbol}); any status but 200 raises `RuntimeError`.
"""

from __future__ import annotations

import os
import threading
from datetime import date, datetime, time
from typing import Any, Callable, Optional
from urllib.parse import quote

import requests
from requests.exceptions import InvalidHeader
from requests.utils import check_header_validity

from qorvex import config as _config
from qorvex.utils._record_files import json_ready as _jsonable

TOKEN_HEADER = "X-Velquin-Token"
TRADING_MODE_HEADER = "x-trading-mode"
API_KEY_ENV = "QORVEX_API_KEY_ID"

__all__ = ["TradingClient", "Velquin"]

_MISSING: Any = object()


class _Session(requests.Session):
    """A session that never follows a redirect and always has a time-out.

    With `refuse_redirects` a 3xx reply raises `requests.HTTPError` from the
    request itself, so a caller that only checks `raise_for_status` (which passes
    a 3xx) cannot read a redirect's body as an answer. A request sent without a
    time-out gets `default_timeout()`, the owning client's time-out at that moment.
    """

    def __init__(self, refuse_redirects: bool, default_timeout: Callable[[], Optional[float]]):
        super().__init__()
        self.verify = True
        self.max_redirects = 0
        self._refuse_redirects = refuse_redirects
        self._default_timeout = default_timeout

    def get_redirect_target(self, resp):
        return None

    def send(self, request, **kwargs):
        kwargs["allow_redirects"] = False
        if kwargs.get("timeout") is None:
            kwargs["timeout"] = self._default_timeout()
        resp = super().send(request, **kwargs)
        if self._refuse_redirects and 300 <= resp.status_code < 400:
            resp.close()
            raise requests.HTTPError(
                f"{resp.status_code} redirect not followed: {resp.reason} for url: {resp.url}", response=resp)
        return resp


def _token_header(session: requests.Session, token: Optional[str], owner: str) -> None:
    """Put `token` in the session's token header (none or empty: no header).

    A token that cannot be a header value is refused without quoting it (the
    header check of `requests` would put the value in its message).
    """
    if token is None or token == "":
        session.headers.pop(TOKEN_HEADER, None)
        return
    valid = True
    try:
        check_header_validity((TOKEN_HEADER, token))
    except (InvalidHeader, TypeError, ValueError):
        valid = False
    if not valid:
        raise ValueError(f"{owner}: the API token is not a valid header value")
    session.headers[TOKEN_HEADER] = token


def _segment(text: Any) -> str:
    """`text` as one percent-encoded path segment.

    "." and ".." are refused: `requests` sends "%2E" as ".", and a dot segment
    would move the request to another route.
    """
    seg = quote(str(text), safe="")
    if seg in (".", ".."):
        raise ValueError(f"{str(text)!r} cannot be sent as a path segment")
    return seg


def _join(base_url: str, route: str) -> str:
    return base_url.rstrip("/") + route


def _query_text(value: Any) -> str:
    if isinstance(value, (datetime, date, time)):
        return value.isoformat()
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


def _decoded(resp: requests.Response) -> Any:
    return resp.json() if resp.content else None


class Velquin:
    """The backend API client of a bot."""

    def __init__(self, *, bot_id: str, api_token: Optional[str], account_id: Any = None, user_id: Any = None,
                 backend_url: str, timeout: float = 5.0, use_jwt_auth: bool = False):
        name = type(self).__name__
        if bot_id is None or str(bot_id) == "":
            raise ValueError(f"{name} needs a bot identifier")
        if not backend_url:
            raise ValueError(f"{name} needs a backend address")
        self._lock = threading.Lock()
        self._reader = _Session(refuse_redirects=True, default_timeout=lambda: self.timeout)
        self._reader.headers[TRADING_MODE_HEADER] = "live"
        self.bot_id = bot_id
        self.base_url = backend_url
        self.api_token = api_token
        self.account_id = account_id
        self.user_id = user_id
        self.timeout = timeout
        self.use_jwt_auth = use_jwt_auth

    @property
    def api_token(self) -> Optional[str]:
        return self._api_token

    @api_token.setter
    def api_token(self, value: Optional[str]) -> None:
        _token_header(self._reader, value, type(self).__name__)
        self._api_token = value

    def __repr__(self) -> str:
        return f"{type(self).__name__}(base_url={self.base_url!r}, bot_id={self.bot_id!r})"

    # -- requests --------------------------------------------------------------
    def _request(self, method: str, route: str, *, params: Optional[dict] = None, body: Any = _MISSING) -> Any:
        kwargs: dict = {"params": params, "timeout": self.timeout, "allow_redirects": False}
        if body is not _MISSING:
            kwargs["json"] = _jsonable(body)
        with self._lock:
            resp = self._reader.request(method, _join(self.base_url, route), **kwargs)
        resp.raise_for_status()
        return _decoded(resp)

    def _bot_route(self, tail: str, bot_id: Any = None) -> str:
        return "/bots/" + _segment(self.bot_id if bot_id is None else bot_id) + tail

    # -- calls -------------------------------------------------------------------
    def update_portfolio(self, *, equity, cash, positions_value, positions, timestamp, status="ok",
                         recent_trades=None, initial_cash=None) -> None:
        self._request("POST", self._bot_route("/portfolio"), body={
            "equity": equity, "cash": cash, "positions_value": positions_value, "positions": positions,
            "timestamp": timestamp, "status": status,
            "recent_trades": [] if recent_trades is None else recent_trades, "initial_cash": initial_cash,
        })

    def log_event(self, *, message, level="info", context=None, stream=None) -> None:
        self._request("POST", self._bot_route("/logs"), body={
            "message": message, "level": level, "context": context, "stream": stream,
        })

    def get_portfolio_valuation(self, *, bot_id=None, mode="PAPER", refresh=True) -> Any:
        return self._request("GET", self._bot_route("/valuation", bot_id),
                             params={"mode": _query_text(mode), "refresh": "true" if refresh else "false"})

    def get_order_executions(self, *, since=None, limit=100) -> list:
        params = {"limit": _query_text(limit)}
        if since is not None:
            params["since"] = _query_text(since)
        reply = self._request("GET", self._bot_route("/executions"), params=params)
        executions = reply.get("executions", []) if isinstance(reply, dict) else reply
        if not isinstance(executions, list):
            raise ValueError("the backend's executions reply is not a list of executions")
        return executions

    def create_order(self, *, symbol, side, quantity, order_type="MARKET") -> Any:
        return self._request("POST", "/orders", body={
            "bot_id": self.bot_id, "symbol": symbol, "side": side, "quantity": quantity,
            "order_type": order_type,
        })

    def close(self) -> None:
        self._reader.close()


class TradingClient:
    """The authenticated market-history client."""

    def __init__(self, *, base_url: Optional[str], api_key: Optional[str], timeout: float = 10.0):
        if not base_url or not api_key:
            raise ValueError("TradingClient needs a backend address and an API token")
        self._lock = threading.Lock()
        self._session = _Session(refuse_redirects=False, default_timeout=lambda: self.timeout)
        _token_header(self._session, api_key, "TradingClient")
        self.base_url = base_url
        self.timeout = timeout

    @classmethod
    def from_env(cls, *, base_url: Optional[str] = None, api_key: Optional[str] = None,
                 timeout: float = 10.0) -> "TradingClient":
        """A client for `base_url`, else the settings' backend address, with the token
        `api_key`, else the environment's QORVEX_API_KEY_ID."""
        return cls(base_url=base_url or _config.settings.backend_url,
                   api_key=api_key or os.environ.get(API_KEY_ENV), timeout=timeout)

    def __repr__(self) -> str:
        return f"TradingClient(base_url={self.base_url!r})"

    def _get(self, route: str, params: dict) -> Any:
        with self._lock:
            resp = self._session.get(_join(self.base_url, route), params=params, timeout=self.timeout)
        if resp.status_code != 200:
            raise RuntimeError(f"TradingClient: GET {route} failed with status {resp.status_code}")
        return resp.json()

    @staticmethod
    def _range(start, end, interval) -> dict:
        params = {}
        if start is not None:
            params["start"] = _query_text(start)
        if end is not None:
            params["end"] = _query_text(end)
        params["interval"] = _query_text(interval)
        return params

    def get_historical(self, symbol, *, start=None, end=None, interval="1d") -> Any:
        """Daily bars: a list of bar maps as the backend gives them."""
        return self._get("/market/history/" + _segment(symbol), self._range(start, end, interval))

    def get_historical_intraday(self, symbol, *, start, end, interval) -> Any:
        """Intraday candles: [{symbol, interval, candles: [[epoch ms, o, h, l, c, v], ...]}, ...]."""
        return self._get("/market/candles/" + _segment(symbol), self._range(start, end, interval))

    def close(self) -> None:
        self._session.close()
