"""Loading qorvex.data.qorvex_service, each case in a child interpreter (a module loads once per process)."""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from support.child import PACKAGE_ROOT as PACKAGE
LIB_NAMES = ["get_symbols", "get_indices", "get_market_watch", "get_company_fundamentals",
             "get_business_description", "get_snapshot", "get_intraday", "get_historical",
             "get_sector_constituents"]
MISSING_LINE = "WARNING qorvex.data.qorvex_service: Could not import qorvex_toolkit library. Ensure it is installed."

PRELUDE = """
import json, logging, sys, warnings
logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%(levelname)s %(name)s: %(message)s")
warnings.simplefilter("ignore", DeprecationWarning)
"""

REPORT = """
print(json.dumps({
    "library": getattr(qs.qorvex_toolkit, "__file__", None),
    "bound": [getattr(qs, "lib_" + n) is not None for n in %r],
    "path": sys.path,
}))
""" % LIB_NAMES


REPORT_START = '{"library": '


def load(before="", after="", *, pythonpath=PACKAGE, env=None):
    """Runs `before`, imports the module as qs, runs `after`; the last stdout line is the JSON report."""
    code = PRELUDE + textwrap.dedent(before) + "\nimport qorvex.data.qorvex_service as qs\n" + REPORT + \
        textwrap.dedent(after)
    environ = {k: v for k, v in os.environ.items() if not k.startswith("VELQUIN_")}
    environ.update(PYTHONPATH=str(pythonpath), **(env or {}))
    return subprocess.run([sys.executable, "-c", code], env=environ, cwd="/", capture_output=True, text=True,
                          timeout=60)


def report(done):
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    return lines, json.loads(next(line for line in lines if line.startswith(REPORT_START)))


def test_the_staged_library_is_bound():
    lines, r = report(load())
    assert r["library"] == os.path.join(PACKAGE, "qorvex_toolkit", "__init__.py")
    assert r["bound"] == [True] * 9
    assert r["path"][0] == os.path.join(PACKAGE, "qorvex_toolkit")  # the staged folder is found too
    assert not any(line.startswith("WARNING") for line in lines)


AFTER_MISSING = """
from qorvex.data.cache.kv_cache import KvCache
from qorvex.utils.exceptions import DataProviderError
service = qs.QorvexService(KvCache(CACHE_FILE))
print(service.get_metadata("OGDC"))
try:
    service.get_symbols()
except DataProviderError as e:
    print("raised:", e)
"""


@pytest.mark.parametrize("before", [
    'sys.modules["qorvex_toolkit"] = None',
    "import qorvex_toolkit\ndel qorvex_toolkit.get_sector_constituents",
], ids=["hidden", "lacking-one-name"])
def test_a_missing_library_leaves_every_name_unbound(tmp_path, before):
    done = load(before, AFTER_MISSING.replace("CACHE_FILE", repr(str(tmp_path / "c.db"))))
    lines, r = report(done)
    assert r["library"] is None and r["bound"] == [False] * 9
    text = ("qorvex_toolkit library is not available. Cannot fetch symbols. "
            "Please ensure qorvex_toolkit is installed: pip install qorvex_toolkit")
    assert [line for line in lines if not line.startswith(REPORT_START)] == [
        MISSING_LINE,
        "ERROR qorvex.data.qorvex_service: Qorvex library not available. Service will fail.",
        "{'symbol': 'OGDC'}",
        f"ERROR qorvex.data.qorvex_service: Error calling fetch_syms: {text}",
        f"raised: Library call failed: {text}",
    ]


@pytest.mark.parametrize("init, loads", [
    ("import no_such_dependency\n", True),
    ("from qorvex_toolkit import nothing_here\n", True),
    ("raise RuntimeError('broken library')\n", False),
])
def test_library_import_failures(tmp_path, init, loads):
    (tmp_path / "qorvex_toolkit").mkdir()
    (tmp_path / "qorvex_toolkit" / "__init__.py").write_text(init)
    done = load(pythonpath=os.pathsep.join([str(tmp_path), PACKAGE]))
    if loads:
        lines, r = report(done)
        assert r["library"] is None and MISSING_LINE in lines
    else:
        assert done.returncode != 0 and "RuntimeError: broken library" in done.stderr


SNAPSHOTS = """
from qorvex.data.cache.kv_cache import KvCache
calls = []
qs.lib_get_snapshot = lambda symbol: calls.append(symbol) or [{"current": len(calls)}]
cache = KvCache(CACHE_FILE)
service = qs.QorvexService(cache)
print(qs.PRICES_TTL_SECONDS, service.get_company_snapshot("OGDC"), service.get_company_snapshot("OGDC"),
      len(calls), cache.get("qorvex_snapshot::ogdc").value)
"""


def test_a_lifetime_of_zero_asks_the_library_every_time(tmp_path):
    code = SNAPSHOTS.replace("CACHE_FILE", repr(str(tmp_path / "c.db")))
    lines, _ = report(load(after=code, env={"VELQUIN_PRICES_TTL": "0"}))
    assert lines[-1] == "0 [{'current': 1}] [{'current': 2}] 2 [{'current': 2}]"


@pytest.mark.parametrize("variable, value, outcome", [
    ("VELQUIN_MARKET_WATCH_TTL", " 45 ", "MARKET_WATCH_TTL_SECONDS 45"),
    ("VELQUIN_METADATA_TTL", "1_000", "METADATA_TTL_SECONDS 1000"),
    ("VELQUIN_PRICES_TTL", "x", "ImportError: invalid literal for int() with base 10: 'x'"),
    ("VELQUIN_PRICES_TTL", "", "ImportError: invalid literal for int() with base 10: ''"),
    ("VELQUIN_INTRADAY_TTL", "1.5", "ImportError: invalid literal for int() with base 10: '1.5'"),
])
def test_lifetimes_from_the_environment(variable, value, outcome):
    fails = outcome.startswith("ImportError")
    name = outcome.split()[0]
    done = load(after="" if fails else f"print({name!r}, qs.{name})", env={variable: value})
    if fails:
        assert done.returncode != 0 and done.stderr.strip().splitlines()[-1] == outcome
    else:
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines()[-1] == outcome


# --- the folder search ------------------------------------------------------------------------

FAR_LIBRARY = "WHERE = 'far'\n" + "".join(f"def {n}(*a, **k):\n    return None\n" for n in LIB_NAMES)


@pytest.fixture
def nested_tree(tmp_path):
    """The staged package copied to top/l6/l5/l4/pkg; library folders in l5 (fifth folder up from the
    module's) and in top (seventh, out of reach) besides the staged one in pkg (third)."""
    top = tmp_path / "top"
    l5 = top / "l6" / "l5"
    pkg = l5 / "l4" / "pkg"
    shutil.copytree(PACKAGE, pkg, symlinks=True, ignore=shutil.ignore_patterns("__pycache__"))
    for folder, where in ((l5, "far"), (top, "out of reach")):
        inner = folder / "qorvex_toolkit" / "qorvex_toolkit"
        inner.mkdir(parents=True)
        (inner / "__init__.py").write_text(FAR_LIBRARY.replace("'far'", repr(where)))
        os.chmod(folder / "qorvex_toolkit", 0o755)
    link = tmp_path / "link"
    link.symlink_to(pkg)
    return {"pkg": pkg, "l5": l5, "top": top, "link": link}


@pytest.mark.parametrize("through_link", [False, True])
def test_folders_go_to_the_front_farthest_first(nested_tree, through_link):
    pkg, l5 = nested_tree["pkg"], nested_tree["l5"]
    start = nested_tree["link"] if through_link else pkg  # the search starts at the resolved file
    lines, r = report(load(after="print('where', qs.qorvex_toolkit.WHERE)", pythonpath=start))
    assert r["path"][:2] == [str(l5 / "qorvex_toolkit"), str(pkg / "qorvex_toolkit")]
    assert str(nested_tree["top"] / "qorvex_toolkit") not in r["path"]
    assert r["path"].count(str(pkg / "qorvex_toolkit")) == 1
    assert r["library"] == str(l5 / "qorvex_toolkit" / "qorvex_toolkit" / "__init__.py")
    assert lines[-1] == "where far" and r["bound"] == [True] * 9


def test_a_folder_already_on_the_path_stays_where_it_is(nested_tree):
    pkg, l5 = nested_tree["pkg"], nested_tree["l5"]
    listed = str(pkg / "qorvex_toolkit")
    _, r = report(load(pythonpath=os.pathsep.join([str(pkg), listed])))
    assert r["path"][0] == str(l5 / "qorvex_toolkit") and r["path"].count(listed) == 1
    assert r["path"].index(listed) > r["path"].index(str(pkg))


@pytest.mark.parametrize("mode, owner", [(0o757, None), (0o775, None), (0o755, 65534)])
def test_a_folder_others_can_change_is_skipped(nested_tree, mode, owner):
    pkg, far = nested_tree["pkg"], nested_tree["l5"] / "qorvex_toolkit"
    os.chmod(far, mode)
    if owner is not None:
        if os.geteuid() != 0:
            pytest.skip("handing a folder to another user needs root")
        os.chown(far, owner, owner)
    lines, r = report(load(pythonpath=pkg))
    assert f"WARNING qorvex.data.qorvex_service: Ignoring qorvex_toolkit folder {far}: " \
           "not owned by the current user or writable by others" in lines
    assert str(far) not in r["path"] and r["path"][0] == str(pkg / "qorvex_toolkit")
    assert r["library"] == str(pkg / "qorvex_toolkit" / "__init__.py")  # the staged one
