import pytest


@pytest.fixture
def db_path(tmp_path):
    return tmp_path / "portfolios" / "bot.db"


@pytest.fixture
def db_url(db_path):
    return f"sqlite:///{db_path}"
