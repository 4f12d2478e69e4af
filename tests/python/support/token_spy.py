"""A spy on qorvex.auth.require_token that keeps the real check:

    calls = spy_on_require_token(monkeypatch)
    ...
    assert calls == [{"api_token": "tok", "backend_url": "http://x"}]
"""

import qorvex.auth


def spy_on_require_token(monkeypatch):
    """The require_token calls, each with its keywords, in a list; the real check is made as well."""
    calls = []
    real = qorvex.auth.require_token

    def require_token(**kwargs):
        calls.append(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(qorvex.auth, "require_token", require_token)
    return calls
