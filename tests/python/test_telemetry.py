"""The telemetry relay client: built as the telemetry chain builds it, a backend client with its own time-out."""

import requests

from qorvex.client import Velquin
from qorvex.telemetry import TelemetryClient

TOKEN = "tok-telemetry-secret"


def test_built_with_the_chains_keywords(fake_backend):
    c = TelemetryClient(bot_id="bot-1", api_token=TOKEN, account_id="acc", backend_url=fake_backend.url,
                        bot_label="bot-1 label", user_id="u-1", use_jwt_auth=True)
    assert isinstance(c, Velquin) and isinstance(c._reader, requests.Session)
    assert (c.bot_id, c.base_url, c.account_id, c.user_id, c.bot_label) == (
        "bot-1", fake_backend.url, "acc", "u-1", "bot-1 label")
    assert c.timeout == 10.0 and c.use_jwt_auth is True
    assert repr(c) == f"TelemetryClient(base_url='{fake_backend.url}', bot_id='bot-1')"

    c.log_event(message="cycle done", level="info", context={"n": 1}, stream="system")
    (req,) = fake_backend.requests
    assert (req.method, req.raw_path, req.headers["X-Velquin-Token"]) == ("POST", "/bots/bot-1/logs", TOKEN)
    assert req.json == {"message": "cycle done", "level": "info", "context": {"n": 1}, "stream": "system"}
    c.close()
