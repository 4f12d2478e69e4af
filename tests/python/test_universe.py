"""The symbol universe: file locations, the cache, lookups and resolution."""
import json
import logging
import os
from pathlib import Path

import pytest

from qorvex import universe

NAME = "indices_sectors_constituents.json"
REFERENCE = {
    "symbols": {"AAA": {}, "BBB": {}, "CCC": {}},
    "sectors": {"Cement": ["aaa", "BBB", ""]},
    "indices": {"KMI-30": ["BBB", "CCC"]},
}


@pytest.fixture(autouse=True)
def fresh(monkeypatch, tmp_path):
    """No cache, no variable, and the built-in locations inside tmp_path."""
    monkeypatch.delenv("VELQUIN_UNIVERSE_JSON_PATH", raising=False)
    package = tmp_path / "tree" / "project" / "qorvex"
    package.mkdir(parents=True)
    (package / "universe.so").write_bytes(b"")
    monkeypatch.setattr(universe, "__file__", str(package / "universe.so"))
    for name in ("_ref_cache", "_ref_cache_path", "_ref_cache_mtime"):
        monkeypatch.setattr(universe, name, None)


def write(path, content):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(content if isinstance(content, str) else json.dumps(content), encoding="utf-8")
    return path


@pytest.fixture
def reference(tmp_path, monkeypatch):
    path = write(tmp_path / "ref.json", REFERENCE)
    monkeypatch.setenv("VELQUIN_UNIVERSE_JSON_PATH", str(path))
    return path


def test_candidate_paths(tmp_path, monkeypatch):
    d = tmp_path / "tree" / "project" / "qorvex"
    assert universe._candidate_paths() == [
        d.parent.parent / "velquin-backend" / "data" / NAME, d.parent.parent.parent / "velquin-backend" / "data" / NAME,
        d.parent.parent / "app" / "data" / NAME, Path("/app/data") / NAME]
    monkeypatch.setenv("VELQUIN_UNIVERSE_JSON_PATH", "rel/u.json")
    assert universe._candidate_paths()[0] == Path("rel/u.json") and len(universe._candidate_paths()) == 5
    monkeypatch.setenv("VELQUIN_UNIVERSE_JSON_PATH", "")
    assert len(universe._candidate_paths()) == 4
    assert universe._REF_FILENAME == NAME and universe.logger.name == "qorvex.universe"


def test_found_through_the_variable(reference, caplog):
    caplog.set_level(logging.DEBUG, logger="qorvex.universe")
    assert universe.list_symbols() == ["AAA", "BBB", "CCC"]
    assert caplog.messages == [f"universe: loaded {reference} (3 symbols, 1 sectors, 1 indices)"]
    assert universe._ref_cache_path == reference and universe._ref_cache_mtime == os.stat(reference).st_mtime


@pytest.mark.parametrize("through", ["variable", "built-in location"])
def test_file_names_that_are_not_utf8(through, tmp_path, monkeypatch, caplog):
    # A folder whose name is not UTF-8 reaches Python as surrogates (os.fsdecode);
    # the file is opened and watched under its own bytes.
    caplog.set_level(logging.INFO, logger="qorvex.universe")
    odd = Path(os.fsdecode(os.fsencode(str(tmp_path)) + b"/caf\xe9"))
    if through == "variable":
        path = write(odd / "ref.json", REFERENCE)
        monkeypatch.setenv("VELQUIN_UNIVERSE_JSON_PATH", str(path))
    else:
        package = odd / "tree" / "project" / "qorvex"
        package.mkdir(parents=True)
        monkeypatch.setattr(universe, "__file__", str(package / "universe.so"))
        path = write(odd / "tree" / "app" / "data" / NAME, REFERENCE)
    assert universe.list_symbols() == ["AAA", "BBB", "CCC"]
    assert universe._ref_cache_path == path
    assert universe.list_sectors() == ["Cement"]  # served from the cache: no second load
    assert len(caplog.messages) == 1 and caplog.messages[0].startswith("universe: loaded ")


def test_found_in_the_built_in_locations_in_order(tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger="qorvex.universe")
    tree = tmp_path / "tree"
    later = write(tree / "app" / "data" / NAME, {"symbols": {"LATER": 1}})
    assert universe.list_symbols() == ["LATER"]
    first = write(tree / "velquin-backend" / "data" / NAME, {"symbols": {"FIRST": 1}})
    assert universe._load_reference(force=True)["symbols"] == {"FIRST": 1}
    assert universe._ref_cache_path == first
    # the remembered file removed: the next query searches again and finds the other candidate
    first.unlink()
    caplog.clear()
    assert universe.list_symbols() == ["LATER"]
    assert caplog.messages == [f"universe: loaded {later} (1 symbols, 0 sectors, 0 indices)"]


@pytest.mark.parametrize("content,error", [
    ("{not json", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
    ("[1, 2]", None),
    ("\ufeff{}", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"),
])
def test_unreadable_file_is_logged_at_debug_and_the_next_location_tried(content, error, tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, logger="qorvex.universe")
    bad = write(tmp_path / "bad.json", content)
    monkeypatch.setenv("VELQUIN_UNIVERSE_JSON_PATH", str(bad))
    good = write(tmp_path / "tree" / "velquin-backend" / "data" / NAME, REFERENCE)
    assert universe.list_sectors() == ["Cement"]
    debug = [r for r in caplog.records if r.levelno == logging.DEBUG]
    assert len(debug) == 1 and debug[0].getMessage().startswith(f"universe: failed reading {bad}: ")
    if error:
        assert debug[0].getMessage() == f"universe: failed reading {bad}: {error}"
    assert universe._ref_cache_path == good


def test_undecodable_file_and_a_folder(tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, logger="qorvex.universe")
    bad = tmp_path / "latin1.json"
    bad.write_bytes(b'{"symbols": {"\xe9": 1}}')
    monkeypatch.setenv("VELQUIN_UNIVERSE_JSON_PATH", str(bad))
    assert universe.list_symbols() == []
    with pytest.raises(UnicodeDecodeError) as host:
        bad.read_text(encoding="utf-8")
    assert f"universe: failed reading {bad}: {host.value}" in caplog.messages
    monkeypatch.setenv("VELQUIN_UNIVERSE_JSON_PATH", str(tmp_path))
    caplog.clear()
    universe.list_symbols()
    assert f"universe: failed reading {tmp_path}: [Errno 21] Is a directory: '{tmp_path}'" in caplog.messages


def test_no_file_gives_the_empty_universe_with_a_warning_each_time(tmp_path, monkeypatch, caplog):
    monkeypatch.setenv("VELQUIN_UNIVERSE_JSON_PATH", str(tmp_path / "missing.json"))
    caplog.set_level(logging.DEBUG, logger="qorvex.universe")
    warning = "universe: reference JSON not found in any candidate path; returning empty universe"
    assert universe.list_symbols() == [] and universe.list_indices() == []
    assert universe.get_sector_symbols("cement") == [] and universe.is_known_symbol("aaa") is False
    assert universe.classify("aaa") is None
    assert caplog.messages == [warning] * 5  # a missing candidate itself gives no line
    caplog.clear()
    assert universe.resolve_universe(["cement", " ", "aaa"]) == ["CEMENT", "AAA"]
    assert caplog.messages == [warning] * 2
    assert universe._ref_cache == {"symbols": {}, "sectors": {}, "indices": {}} and universe._ref_cache_path is None
    # the lines go to the module's `logger` as it is at the time of the record
    caplog.clear()
    caplog.set_level(logging.DEBUG, logger="elsewhere")
    monkeypatch.setattr(universe, "logger", logging.getLogger("elsewhere"))
    universe.list_symbols()
    assert [(r.name, r.getMessage()) for r in caplog.records] == [("elsewhere", warning)]


def test_lookups(reference):
    assert universe.get_sector_symbols("cement") == ["AAA", "BBB"]
    assert universe.get_sector_symbols("Cem") == ["AAA", "BBB"]
    assert universe.get_sector_symbols(name="Cement Sector") == ["AAA", "BBB"]
    assert universe.get_sector_symbols("Steel") == []
    assert universe.get_index_symbols("kmi30") == ["BBB", "CCC"] == universe.get_index_symbols("KMI_30")
    assert universe.get_index_symbols("KMI") == []
    assert universe.classify("bbb") == "symbol" and universe.classify(" cement ") == "sector"
    assert universe.classify("kmi 30") == "index"
    assert [universe.classify(n) for n in ("Cem", "", "   ", None)] == [None] * 4
    assert universe.is_known_symbol(" ccc") is True and universe.is_known_symbol("DDD") is False
    assert universe._normalize(" kmi_3 0-") == "KMI30" and universe._normalize("Oil & Gas") == "OIL&GAS"
    assert universe._normalize("stra\u00dfe\t") == "STRASSE"
    a, b = universe.get_sector_symbols("cement"), universe.get_sector_symbols("cement")
    assert a == b and a is not b


@pytest.mark.parametrize("name,param", [
    ("get_sector_symbols", "name"), ("get_index_symbols", "name"), ("is_known_symbol", "name"),
    ("classify", "name"), ("_normalize", "name"), ("resolve_universe", "symbols"),
])
def test_queries_take_their_argument_without_a_default(name, param):
    with pytest.raises(TypeError, match=rf"^{name}\(\) missing 1 required positional argument: '{param}'$"):
        getattr(universe, name)()


def test_resolution_expands_in_file_order(reference):
    got = universe.resolve_universe(["cement", "KMI-30", "ccc", " ", "Cem", "zz-1 "])
    assert got == ["AAA", "BBB", "CCC", "CEM", "ZZ-1"]
    assert universe.resolve_universe([]) == [] and universe.resolve_universe(None) == []
    assert universe.resolve_universe(symbols=["unknown", None, "UNKNOWN "]) == ["UNKNOWN"]


def test_overlapping_names_and_order(tmp_path, monkeypatch):
    path = write(tmp_path / "u.json", {
        "symbols": {"b": 1, "A": 1, "a": 1, "OGDC": 1},
        "sectors": {"-": ["X1"], "Oil": ["OGDC", "ppl", "OGDC"], "KSE": ["S1"]},
        "indices": {"KSE": ["I1"], "OGDC": ["I2"]},
    })
    monkeypatch.setenv("VELQUIN_UNIVERSE_JSON_PATH", str(path))
    assert universe.list_symbols() == ["A", "OGDC", "a", "b"]
    assert universe.classify("ogdc") == "symbol" and universe.resolve_universe(["ogdc"]) == ["OGDC"]
    assert universe.classify("kse") == "sector" and universe.resolve_universe(["kse"]) == ["S1"]
    assert universe.get_sector_symbols("Oil") == ["OGDC", "PPL", "OGDC"]
    assert universe.resolve_universe(["Oil"]) == ["OGDC", "PPL"]
    # a sector named "-" normalises to "" and is contained in every name in the second pass
    assert universe.get_sector_symbols("Banks") == ["X1"]


def test_cache_follows_the_modification_time(reference, caplog):
    caplog.set_level(logging.INFO, logger="qorvex.universe")
    assert universe.list_symbols() == ["AAA", "BBB", "CCC"]
    first = universe._load_reference()
    write(reference, {"symbols": {"NEW": 1}})
    stat = os.stat(reference)
    os.utime(reference, ns=(stat.st_atime_ns, stat.st_mtime_ns + 5_000_000_000))
    assert universe.list_symbols() == ["NEW"] and universe._load_reference() is not first
    # rewritten with the same modification time: the old content stays until a forced load
    same = os.stat(reference).st_mtime_ns
    write(reference, {"symbols": {"NEWER": 1}})
    os.utime(reference, ns=(same, same))
    assert universe.list_symbols() == ["NEW"]
    assert universe._load_reference(True)["symbols"] == {"NEWER": 1}
    assert len([m for m in caplog.messages if m.startswith("universe: loaded")]) == 3
