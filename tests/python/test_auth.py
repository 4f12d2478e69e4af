"""The account helpers: the account context and the token check, offline and without showing the token."""

import dataclasses

import pytest

from qorvex.auth import AccountContext, require_token, resolve_account_context

MISSING = "An API token is required: pass api_token or set QORVEX_API_KEY_ID."


@pytest.mark.parametrize("kwargs, expected", [
    ({}, (None, "default", "PAPER", True)),
    ({"bot_id": "bot-7"}, (None, "bot-7", "PAPER", True)),
    ({"bot_id": ""}, (None, "default", "PAPER", True)),
    ({"bot_id": None, "account_id": "paper-1"}, ("paper-1", "default", "PAPER", True)),
    ({"account_id": "live-x", "bot_id": "b"}, ("live-x", "b", "LIVE", False)),
    ({"account_id": "LIVE"}, ("LIVE", "default", "LIVE", False)),
    ({"account_id": "LiveBrokerage", "mode": "paper"}, ("LiveBrokerage", "default", "LIVE", False)),
    ({"account_id": "paper-1", "mode": "live"}, ("paper-1", "default", "LIVE", False)),
    ({"account_id": "paper-1", "mode": "paper"}, ("paper-1", "default", "PAPER", True)),
    ({"account_id": "acct-live", "mode": "Sandbox"}, ("acct-live", "default", "SANDBOX", False)),
    ({"account_id": "", "mode": None}, ("", "default", "PAPER", True)),
])
def test_account_context(kwargs, expected):
    ctx = resolve_account_context(**kwargs)
    assert isinstance(ctx, AccountContext)
    assert (ctx.account_id, ctx.bot_id, ctx.mode, ctx.is_paper) == expected


def test_account_context_record_and_keywords():
    assert [f.name for f in dataclasses.fields(AccountContext)] == ["account_id", "bot_id", "mode", "is_paper"]
    with pytest.raises(TypeError):
        resolve_account_context("paper-1")
    with pytest.raises(TypeError, match="mode must be text"):
        resolve_account_context(mode=1)


@pytest.mark.parametrize("given, token", [
    ("abc123", "abc123"),
    ("  abc 123\t\n", "abc 123"),
])
def test_require_token_trims(given, token):
    assert require_token(api_token=given, backend_url="http://127.0.0.1:1") == token
    assert require_token(api_token=given) == token


@pytest.mark.parametrize("given", [None, "", "   ", "\t\n"])
def test_require_token_refuses_missing_and_blank(given):
    with pytest.raises(ValueError) as err:
        require_token(api_token=given, backend_url="https://backend.example")
    assert str(err.value) == MISSING


def test_require_token_refuses_non_text_without_showing_it():
    with pytest.raises(TypeError) as err:
        require_token(api_token=b"secret-bytes-77")
    assert "secret-bytes-77" not in str(err.value) and "secret" not in repr(err.value)
    with pytest.raises(TypeError):
        require_token("tok")


def test_no_token_in_messages_reprs_or_output(capsys, caplog, monkeypatch):
    secret = "tok-9f8e7d6c5b"
    # No network: any socket use would fail the test.
    import socket

    def no_connect(*args, **kwargs):
        raise AssertionError("the account helpers must not connect")

    monkeypatch.setattr(socket.socket, "connect", no_connect)
    caplog.set_level("DEBUG")
    assert require_token(api_token=f" {secret} ", backend_url="http://192.0.2.1:9") == secret
    ctx = resolve_account_context(account_id="paper-1", bot_id="b", mode="PAPER")
    assert secret not in repr(ctx)
    out = capsys.readouterr()
    assert out.out == "" and out.err == "" and caplog.records == []
