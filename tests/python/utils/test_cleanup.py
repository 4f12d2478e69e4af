"""Clean-up of generated files: pattern expansion as the host's glob, regular files only, links not followed."""

import glob
import os
import pytest

from qorvex.utils import cleanup
from support.unprivileged import give_away, run_python, shared_tmp  # noqa: F401


def make_tree(root, files):
    for rel in files:
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(rel)


def remaining(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file() or p.is_symlink())


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_module_names_and_signatures():
    import inspect
    assert cleanup.__all__ == ["remove_globs", "run_default_cleanup"]
    assert list(inspect.signature(cleanup.remove_globs).parameters) == ["patterns"]
    assert list(inspect.signature(cleanup.run_default_cleanup).parameters) == []


def test_empty_pattern_list_touches_nothing(in_tmp):
    make_tree(in_tmp, ["a.tmp"])
    assert cleanup.remove_globs([]) == []
    assert remaining(in_tmp) == ["a.tmp"]


def test_default_cleanup_reaches_its_six_patterns(in_tmp):
    make_tree(in_tmp, [
        "logs/run/a-metrics.csv", "logs/b.csv", "logs/deep/er/c.csv", "logs/keep.json",
        "tmp/x.tmp", "y.tmp", "z.cache", "pkg/sub/w.cache",
        "pkg/__pycache__/m.cpython-311.pyc", "pkg/__pycache__/nested/n.pyc", "__pycache__/top.pyc",
        "data/sub/c.csv", "data/d.csv", "data/e.json", "data/f.txt",
        ".hidden.tmp", ".git/objects/o.tmp", "logs/.secret/s.csv",
    ])
    removed = cleanup.run_default_cleanup()
    # Pattern order first; within a pattern the walk order, so compare as sets per pattern group.
    groups = [
        {"logs/run/a-metrics.csv", "logs/b.csv", "logs/deep/er/c.csv"},
        {"tmp/x.tmp", "y.tmp"},
        {"z.cache", "pkg/sub/w.cache"},
        {"pkg/__pycache__/m.cpython-311.pyc", "pkg/__pycache__/nested/n.pyc", "__pycache__/top.pyc"},
        {"data/d.csv"},
        {"data/e.json"},
    ]
    at = 0
    for g in groups:
        assert set(removed[at:at + len(g)]) == g
        at += len(g)
    assert at == len(removed)
    assert remaining(in_tmp) == sorted([
        ".git/objects/o.tmp", ".hidden.tmp", "data/f.txt", "data/sub/c.csv", "logs/.secret/s.csv", "logs/keep.json"])
    # Folders stay, even emptied ones.
    assert (in_tmp / "pkg" / "__pycache__" / "nested").is_dir()
    assert (in_tmp / "__pycache__").is_dir()
    assert cleanup.run_default_cleanup() == []


def test_expansion_equals_the_hosts_glob(in_tmp):
    names = [
        "a.csv", "b.CSV", "ab.csv", "x1.log", "x2.log", "xa.log", "x-.log", "x!.log", "x].log", "x[.log",
        "dé.csv", "d\u00e9j\u00e0.csv", "sp ace.csv", "q?.txt", "r\\s.txt",
        "sub/a.csv", "sub/deeper/ab.csv", "sub/deeper/.h.csv", "sub/.hid/a.csv", ".top.csv",
        "lvl/one/two/x1.log", "lvl/one/x2.log",
    ]
    make_tree(in_tmp, names)
    patterns = [
        "*.csv", "?.csv", "x[0-9].log", "x[!0-9].log", "x[]].log", "x[!]].log", "x[-].log", "x[a-].log",
        "x[z-a].log", "x[!z-a].log", "x[.log", "x[[].log", "d?j?.csv", "**/*.csv", "**/ab.csv", "sub/**",
        "lvl/**/x?.log", "**/deeper/*", ".*.csv", "**/.h*", "r\\s.txt", "q[?].txt", "[!.]*.CSV", "*",
        "**", str(in_tmp / "sub" / "*.csv"), "sub//deeper/*.csv", "nope/**/*.csv", "sub/deeper/",
    ]
    for pattern in patterns:
        expected = [p for p in glob.glob(pattern, recursive=True) if os.path.isfile(p)]
        got = cleanup.remove_globs([pattern])
        assert got == expected, pattern
        # put back what went
        make_tree(in_tmp, [os.path.relpath(p, in_tmp) for p in got])


def test_a_file_met_twice_is_reported_once(in_tmp):
    make_tree(in_tmp, ["logs/a.csv"])
    assert cleanup.remove_globs(["logs/*.csv", "**/*.csv", "logs/a.csv"]) == ["logs/a.csv"]


def test_links_to_folders_are_not_followed_and_links_to_files_go_alone(tmp_path, monkeypatch):
    outside = tmp_path / "outside"
    make_tree(outside, ["victim.csv", "victim.tmp", "__pycache__/v.pyc", "target.tmp"])
    tree = tmp_path / "tree"
    make_tree(tree, ["logs/own.csv", "pkg/real.tmp"])
    (tree / "logs" / "link").symlink_to(outside, target_is_directory=True)
    (tree / "pkg" / "linkdir").symlink_to(outside, target_is_directory=True)
    (tree / "__pycache__").symlink_to(outside / "__pycache__", target_is_directory=True)
    (tree / "pkg" / "file.tmp").symlink_to(outside / "target.tmp")
    (tree / "pkg" / "dangling.tmp").symlink_to(tmp_path / "missing")
    monkeypatch.chdir(tree)
    removed = cleanup.run_default_cleanup()
    assert sorted(removed) == ["logs/own.csv", "pkg/file.tmp", "pkg/real.tmp"]
    assert sorted(str(p.relative_to(outside)) for p in outside.rglob("*") if p.is_file()) == [
        "__pycache__/v.pyc", "target.tmp", "victim.csv", "victim.tmp"]
    assert not (tree / "pkg" / "file.tmp").is_symlink()
    assert (tree / "pkg" / "dangling.tmp").is_symlink()
    assert (tree / "logs" / "link").is_symlink()


def test_a_literal_leading_folder_is_taken_as_named(tmp_path, monkeypatch):
    # The caller named this folder: a link there is gone through, as the system resolves it.
    real = tmp_path / "real"
    make_tree(real, ["a.csv", "sub/b.csv"])
    work = tmp_path / "work"
    work.mkdir()
    (work / "logs").symlink_to(real, target_is_directory=True)
    monkeypatch.chdir(work)
    assert sorted(cleanup.remove_globs(["logs/**/*.csv"])) == ["logs/a.csv", "logs/sub/b.csv"]


def test_path_like_patterns_and_bytes(in_tmp):
    make_tree(in_tmp, ["a.tmp", "b.tmp"])
    assert cleanup.remove_globs([in_tmp / "a.tmp"]) == [str(in_tmp / "a.tmp")]
    assert cleanup.remove_globs([b"*.tmp"]) == [b"b.tmp"]


@pytest.mark.parametrize("bad, error, match", [
    # a single text is refused, not iterated
    ("*.tmp", TypeError, "list of pattern texts"),
    (b"*.tmp", TypeError, "list of pattern texts"),
    # a NUL would cut the name short at the system call and name keep.txt
    (["*.tmp", "keep.txt\0.tmp"], ValueError, "embedded null byte"),
    ([b"keep.txt\0"], ValueError, "embedded null byte"),
])
def test_bad_patterns_are_refused_before_anything_is_deleted(in_tmp, bad, error, match):
    make_tree(in_tmp, ["keep.txt", "a.tmp"])
    with pytest.raises(error, match=match):
        cleanup.remove_globs(bad)
    assert remaining(in_tmp) == ["a.tmp", "keep.txt"]


def test_errors_of_expansion_reach_the_caller(in_tmp):
    with pytest.raises(TypeError):
        cleanup.remove_globs([12])
    with pytest.raises(TypeError):
        cleanup.remove_globs(None)


def test_unwritable_folder_is_skipped_without_error(shared_tmp):
    make_tree(shared_tmp, ["locked/a.tmp", "free/b.tmp", "free/c.tmp"])
    give_away(shared_tmp / "locked", shared_tmp / "free", *(shared_tmp / "free").iterdir())
    os.chmod(shared_tmp / "locked", 0o555)
    code = ("import json, os, sys; os.chdir(sys.argv[1]); from qorvex.utils import cleanup;"
            "print(json.dumps(sorted(cleanup.run_default_cleanup())))")
    out = run_python(code, shared_tmp).stdout
    assert out.strip() == '["free/b.tmp", "free/c.tmp"]'
    assert (shared_tmp / "locked" / "a.tmp").exists()
