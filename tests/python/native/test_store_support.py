"""What the SQLite stores share at the boundary: the file a store is given goes to
the system calls whole, or not at all."""
import os
import sqlite3
from pathlib import Path

import pytest

from qorvex.data.cache.kv_cache import KvCache
from qorvex.data.order_store import OrderStore
from qorvex.data.trade_store import TradeStore
from qorvex.trader_core.execution.signal_store import SignalStore
from qorvex.utils.bot_registry import BotRegistry

STORES = [KvCache, TradeStore, OrderStore, SignalStore, BotRegistry]


def host_error(path):
    with pytest.raises(ValueError) as refused:
        sqlite3.connect(path)
    return str(refused.value)


@pytest.mark.parametrize("store", STORES, ids=lambda s: s.__name__)
@pytest.mark.parametrize("name", ["kv\0x.db", "sub/kv\0x.db", Path("kv\0x.db")], ids=repr)
def test_a_file_name_holding_a_nul_is_refused_before_anything_is_made(tmp_path, monkeypatch, store, name):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as refused:
        store(db_path=name)
    assert str(refused.value) == host_error(name) == "embedded null byte"
    assert os.listdir(tmp_path) == []
    store(db_path="kv.db")  # the same store on a plain name
    assert os.listdir(tmp_path) == ["kv.db"]
