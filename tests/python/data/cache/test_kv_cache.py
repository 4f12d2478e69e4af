import datetime as dt
import json
import math
import os
import sqlite3
import subprocess
import sys
import tempfile
import threading

import pytest

from qorvex.data.cache import kv_cache
from qorvex.data.cache.kv_cache import CacheResult, KvCache

T0 = 1_700_000_000  # a whole second, UTC
UTC = dt.timezone.utc


@pytest.fixture
def cache(tmp_path):
    return KvCache(str(tmp_path / "cache.db"))


def rows(path):
    with sqlite3.connect(path) as db:
        return db.execute("SELECT cache_key, value, expires_at FROM cache_entries ORDER BY cache_key").fetchall()


def test_table_and_index_as_fixed(tmp_path):
    path = tmp_path / "nested" / "dirs" / "cache.db"
    cache = KvCache(str(path))
    assert cache.db_path == str(path)
    with sqlite3.connect(path) as db:
        columns = db.execute("PRAGMA table_info(cache_entries)").fetchall()
        index = db.execute("PRAGMA index_info(idx_cache_expires)").fetchall()
        journal = db.execute("PRAGMA journal_mode").fetchone()
    assert [(c[1], c[2], c[3], c[5]) for c in columns] == [
        ("cache_key", "TEXT", 0, 1), ("value", "TEXT", 1, 0), ("expires_at", "INTEGER", 1, 0)]
    assert [i[2] for i in index] == ["expires_at"]
    assert journal == ("delete",)


VALUES = [
    {"price": 101.5, "volume": 3, "ok": True, "none": None, "list": [1, 2.0, "x"]},
    [], {}, "text", "", 0, -7, 2.5, True, False, None, 10**30,
    "ünïcode ₨ 😀", {"nested": {"deep": [{"a": [None]}]}},
    float("inf"), float("-inf"),
    (1, 2), {1: "int key", None: "none key"},
    {"when": dt.datetime(2024, 5, 6, 9, 30, tzinfo=UTC), "day": dt.date(2024, 5, 6)},
]


@pytest.mark.parametrize("value", VALUES, ids=repr)
def test_values_round_trip_as_json_text(cache, value):
    cache.set("k", value, 60)
    expected_text = json.dumps(value, default=str)
    assert rows(cache.db_path)[0][1] == expected_text
    assert cache.get("k").value == json.loads(expected_text)


def test_nan_is_stored_as_its_token(cache):
    cache.set("k", {"x": float("nan")}, 60)
    assert rows(cache.db_path)[0][1] == '{"x": NaN}'
    assert math.isnan(cache.get("k").value["x"])


def test_expiry_to_the_whole_second(cache, clock):
    clock(T0 + 0.75)
    cache.set("k", "v", 30)
    result = cache.get("k")
    assert result == CacheResult("v", dt.datetime.fromtimestamp(T0 + 30, UTC))
    assert result.expires_at.tzinfo is UTC
    clock(T0 + 29.999999)
    assert result.expired is False
    clock(T0 + 30)
    assert result.expired is True  # equal counts as expired
    # The entry stays readable until pruned; prune takes the equal second too.
    assert cache.get("k").expired is True
    assert cache.prune() == 1
    assert cache.get("k") is None
    assert cache.prune() == 0


@pytest.mark.parametrize("ttl, expires", [(0, T0), (-5, T0 - 5), (0.5, T0 + 1), (1.2, T0 + 1), (True, T0 + 1)])
def test_lifetimes_of_zero_negative_and_fractions(cache, clock, ttl, expires):
    clock(T0 + 0.6)
    cache.set("k", 1, ttl)
    assert rows(cache.db_path)[0][2] == expires
    if ttl <= 0:
        assert cache.get("k").expired


def test_bad_lifetime_and_unencodable_value_write_nothing(cache):
    with pytest.raises(TypeError, match="unsupported type for timedelta seconds component: str"):
        cache.set("k", 1, "30")
    loop = []
    loop.append(loop)
    # Fails before the lock is taken: a held lock does not block it.
    with cache._connection_lock:
        with pytest.raises(ValueError, match="Circular reference detected"):
            cache.set("k", loop, 30)
    assert rows(cache.db_path) == []


def test_set_twice_keeps_one_row(cache, clock):
    clock(T0)
    cache.set("k", "first", 10)
    cache.set("k", "second", 20)
    assert rows(cache.db_path) == [("k", '"second"', T0 + 20)]
    assert cache.get("K") is None  # keys are case-sensitive


def test_invalidate_by_prefix_follows_like(cache):
    for key in ["price::ogdc", "PRICE::HBL", "Price::x", "stats::price", "prize::a", "intraday::ogdc"]:
        cache.set(key, 1, 60)
    assert cache.invalidate("price") == 3
    assert [r[0] for r in rows(cache.db_path)] == ["intraday::ogdc", "prize::a", "stats::price"]
    assert cache.invalidate("pri_e") == 1  # "_" matches one character
    assert cache.invalidate("nothing") == 0
    assert cache.invalidate("") == 2
    assert cache.invalidate() == 0


def test_objects_share_a_file_and_a_new_object_keeps_rows(tmp_path):
    path = str(tmp_path / "shared.db")
    first, second = KvCache(path), KvCache(path)
    first.set("a", [1], 60)
    assert second.get("a").value == [1]
    assert KvCache(path).get("a").value == [1]


def test_failures_reach_the_caller_and_the_object_stays_usable(cache):
    with sqlite3.connect(cache.db_path) as db:
        db.execute("INSERT INTO cache_entries VALUES ('bad', 'not json', 1)")
    with pytest.raises(json.JSONDecodeError):
        cache.get("bad")
    assert rows(cache.db_path)[0][0] == "bad"
    with sqlite3.connect(cache.db_path) as db:
        db.execute("DROP TABLE cache_entries")
    with pytest.raises(sqlite3.OperationalError, match="^no such table: cache_entries$"):
        cache.get("k")
    assert not cache._connection_lock.locked()
    KvCache(cache.db_path)  # recreates the table
    cache.set("k", 1, 60)
    assert cache.get("k").value == 1


def test_scoped_connection_commits_and_releases(cache):
    with cache._get_connection() as conn:
        assert isinstance(conn, sqlite3.Connection)
        assert cache._connection_lock.locked()
        conn.execute("INSERT INTO cache_entries VALUES ('x', '1', 5)")
    assert not cache._connection_lock.locked()
    assert cache.get("x").value == 1
    with pytest.raises(RuntimeError):
        with cache._get_connection() as conn:
            conn.execute("INSERT INTO cache_entries VALUES ('y', '1', 5)")
            raise RuntimeError("body failed")
    assert cache.get("y") is None
    assert not cache._connection_lock.locked()


def test_arguments_bind_as_python_methods(cache):
    with pytest.raises(TypeError, match=r"^KvCache.get\(\) missing 1 required positional argument: 'key'$"):
        cache.get()
    with pytest.raises(TypeError, match=r"^KvCache.set\(\) got an unexpected keyword argument 'ttl'$"):
        cache.set("k", 1, ttl=3)
    cache.set(key="k", value=2, ttl_seconds=5)
    assert cache.get(key="k").value == 2


# --- the default path ---------------------------------------------------------------


@pytest.fixture
def no_env(monkeypatch):
    monkeypatch.delenv("VELQUIN_CACHE_DB", raising=False)


@pytest.fixture
def temp_root(tmp_path, monkeypatch):
    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    return root


def test_default_path_from_the_environment(monkeypatch, tmp_path):
    monkeypatch.setenv("VELQUIN_CACHE_DB", f"  {tmp_path}/env.db \n")
    assert kv_cache._default_cache_db_path() == f"{tmp_path}/env.db"
    assert KvCache().db_path == f"{tmp_path}/env.db"
    assert KvCache("").db_path == f"{tmp_path}/env.db"
    monkeypatch.setenv("VELQUIN_CACHE_DB", "   ")
    assert kv_cache._default_cache_db_path() == os.path.join(os.path.dirname(kv_cache.__file__), "velquin_cache.db")


def test_default_path_falls_back_to_a_private_temporary_folder(no_env, temp_root, monkeypatch):
    monkeypatch.setattr(os, "access", lambda path, mode: False)
    expected = str(temp_root / "velquin-qorvex-cache" / "velquin_cache.db")
    assert kv_cache._default_cache_db_path() == expected
    folder = temp_root / "velquin-qorvex-cache"
    assert folder.is_dir() and (folder.stat().st_mode & 0o777) == 0o700
    cache = KvCache()
    assert cache.db_path == expected and os.path.exists(expected)

    def access_fails(path, mode):
        raise PermissionError(13, "denied")

    monkeypatch.setattr(os, "access", access_fails)
    assert kv_cache._default_cache_db_path() == expected


def test_the_fallback_folder_is_refused_when_another_controls_it(no_env, temp_root, tmp_path, monkeypatch):
    monkeypatch.setattr(os, "access", lambda path, mode: False)
    folder = temp_root / "velquin-qorvex-cache"
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    folder.symlink_to(elsewhere)
    with pytest.raises(PermissionError, match="symbolic link.*VELQUIN_CACHE_DB"):
        KvCache()
    assert not (elsewhere / "velquin_cache.db").exists()
    folder.unlink()
    if os.geteuid() != 0:
        pytest.skip("needs root to give the folder to another user")
    folder.mkdir()
    os.chown(folder, 65534, 65534)
    with pytest.raises(PermissionError, match=r"another user \(uid 65534\).*VELQUIN_CACHE_DB"):
        kv_cache._default_cache_db_path()


def test_module_file_is_read_at_call_time(no_env, tmp_path, monkeypatch):
    monkeypatch.setattr(kv_cache, "__file__", str(tmp_path / "kv_cache.py"))
    assert kv_cache._default_cache_db_path() == str(tmp_path / "velquin_cache.db")


# --- concurrency -------------------------------------------------------------------------


def test_threads_on_one_and_on_two_objects_lose_no_write(tmp_path):
    path = str(tmp_path / "threads.db")
    shared = KvCache(path)
    objects = [shared, shared, KvCache(path), KvCache(path)]
    errors = []

    def work(n, cache):
        try:
            for i in range(40):
                cache.set(f"t{n}:{i}", {"n": n, "i": i}, 60)
                assert cache.get(f"t{n}:{i}").value == {"n": n, "i": i}
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(n, c)) for n, c in enumerate(objects)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(rows(path)) == 160


def test_two_processes_lose_no_write(tmp_path):
    path = str(tmp_path / "procs.db")
    KvCache(path)
    script = (
        "import sys\n"
        "from qorvex.data.cache.kv_cache import KvCache\n"
        "c = KvCache(sys.argv[1])\n"
        "for i in range(60):\n"
        "    c.set(sys.argv[2] + str(i), i, 60)\n"
        "    c.invalidate(sys.argv[2] + 'none')\n"
    )
    import qorvex
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(qorvex.__file__)))
    procs = [subprocess.Popen([sys.executable, "-c", script, path, tag], env=env, cwd=tmp_path, stderr=subprocess.PIPE)
             for tag in ("a", "b")]
    for p in procs:
        _, err = p.communicate(timeout=60)
        assert p.returncode == 0, err.decode()
    assert len(rows(path)) == 120
