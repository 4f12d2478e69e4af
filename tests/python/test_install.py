"""Installing the package as a user would: `make install`'s script into a staging
root, a wheel built by `python3 -m build` into a virtual environment, and the
README's quick start run and type-checked against the staged package."""

import contextlib
import importlib.machinery
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import time
import zipfile

import pytest

from support.emulation import needs_native_prefix

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.abspath(os.environ.get("QORVEX_BUILD", os.path.join(ROOT, "build")))
PACKAGE = os.path.join(BUILD, "package")
EXTENSION_SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]
# Files a test or a demo might leave under the staged package.
RUN_TIME_FILES = ("qorvex/data/cache/kv_cache.db", "qorvex/session.log", "qorvex/__pycache__/config.cpython-311.pyc",
                  "qorvex/telemetry/equity.jsonl")

IMPORT_ALL = r"""
import importlib, os, sys
import qorvex
root = os.path.dirname(os.path.dirname(qorvex.__file__))
names = []
for folder, dirs, files in os.walk(os.path.join(root, "qorvex")):
    for f in files:
        if f.endswith((".py", {suffix!r})):
            rel = os.path.relpath(os.path.join(folder, f.split(".")[0]), root)
            names.append(rel.replace(os.sep, ".").removesuffix(".__init__"))
for name in sorted(set(names)):
    importlib.import_module(name)
print(qorvex.__file__)
print(len(names))
"""


def module_names(package_root):
    names = set()
    for folder, _, files in os.walk(os.path.join(package_root, "qorvex")):
        for f in files:
            if f.endswith((".py", EXTENSION_SUFFIX)) and "__pycache__" not in folder:
                names.add(os.path.relpath(os.path.join(folder, f.split(".")[0]), package_root))
    return names


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP")}
    env.update(extra)
    return env


def check_shipped(names, where):
    """Only what the build makes, a stub beside every compiled module, py.typed."""
    files = {n for n in names if n.startswith("qorvex/") and not n.endswith("/")}
    assert files, where
    for name in files:
        leaf = name.rsplit("/", 1)[-1]
        assert leaf.endswith((".py", ".pyi", EXTENSION_SUFFIX)) or leaf in ("py.typed", "libqorvex_native.so"), \
            f"{name} in {where}"
        assert "_native_testing" not in name and "__pycache__" not in name, f"{name} in {where}"
    assert "qorvex/py.typed" in files
    compiled = [n for n in files if n.endswith(EXTENSION_SUFFIX)]
    assert len(compiled) > 40
    for name in compiled:
        assert name[:-len(EXTENSION_SUFFIX)] + ".pyi" in files, f"no stub for {name} in {where}"


@pytest.fixture
def staged_with_leftovers(tmp_path):
    """A copy of the staged package with run-time files a test or demo wrote in it."""
    copy = tmp_path / "package"
    shutil.copytree(os.path.join(PACKAGE, "qorvex"), copy / "qorvex", symlinks=True)
    for rel in RUN_TIME_FILES:
        (copy / rel).parent.mkdir(parents=True, exist_ok=True)
        (copy / rel).write_text("left at run time\n")
    return copy


@needs_native_prefix
def test_install_into_a_staging_root_imports_from_a_fresh_interpreter(tmp_path, staged_with_leftovers):
    root = tmp_path / "root"
    out = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "install-package"),
                          "--package", str(staged_with_leftovers), "--prefix", "/usr/local"],
                         env=clean_env(DESTDIR=str(root)), capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    # The folder Debian's interpreter reads for /usr/local, under the staging root.
    site_folder = sysconfig.get_path("platlib")
    assert site_folder == f"/usr/local/lib/python3.{sys.version_info.minor}/dist-packages"
    fresh_path = subprocess.run([sys.executable, "-I", "-c", "import sys; print(sys.path)"],
                                capture_output=True, text=True, check=True).stdout
    assert repr(site_folder) in fresh_path
    staged_site = str(root) + site_folder
    assert sorted(os.listdir(root)) == ["usr"]
    installed = [os.path.relpath(os.path.join(d, f), staged_site)
                 for d, _, fs in os.walk(staged_site) for f in fs]
    check_shipped(installed, "the staging root")
    for rel in RUN_TIME_FILES:
        assert rel not in installed

    # A fresh interpreter with no site folder but the staged one (and Debian's, for pandas).
    code = ("import site, sys; site.addsitedir(sys.argv[1]); site.addsitedir('/usr/lib/python3/dist-packages');"
            + IMPORT_ALL.format(suffix=EXTENSION_SUFFIX))
    run = subprocess.run([sys.executable, "-I", "-S", "-c", code, staged_site], cwd=tmp_path, env=clean_env(),
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    where, count = run.stdout.split()
    assert where == os.path.join(staged_site, "qorvex", "__init__.py")
    assert int(count) == len(module_names(staged_site)) > 50


def cross_build():
    cache = os.path.join(BUILD, "CMakeCache.txt")
    with open(cache, encoding="utf-8") as fh:
        return any(line.startswith("CMAKE_TOOLCHAIN_FILE:") for line in fh)


@pytest.mark.skipif(cross_build(), reason="a wheel is built where it is installed; a cross build is checked "
                                         "by the staging-root install")
def test_wheel_installs_into_a_venv_and_every_module_imports_outside_the_tree(tmp_path):
    leftover = os.path.join(PACKAGE, "qorvex", "data", "cache", "left_by_a_test.db")
    with open(leftover, "w") as fh:
        fh.write("run time\n")
    try:
        out = subprocess.run([sys.executable, "-m", "build", "--no-isolation", "--wheel",
                              "--outdir", str(tmp_path / "dist"), ROOT],
                             cwd=ROOT, env=clean_env(QORVEX_CMAKE_BUILD_DIR=BUILD, JOBS="4"),
                             capture_output=True, text=True, timeout=900)
    finally:
        os.remove(leftover)
    assert out.returncode == 0, out.stdout[-3000:] + out.stderr[-3000:]
    wheels = list((tmp_path / "dist").glob("qorvex-*.whl"))
    assert len(wheels) == 1
    wheel = wheels[0]
    tag = f"cp3{sys.version_info.minor}"
    assert f"-{tag}-{tag}-linux_" in wheel.name  # a binary wheel for this interpreter
    with zipfile.ZipFile(wheel) as zf:
        names = zf.namelist()
    assert all(n.startswith(("qorvex/", "qorvex-")) for n in names)
    check_shipped(names, wheel.name)
    assert not any(n.endswith(".db") for n in names)

    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True, timeout=120)
    python = str(venv / "bin" / "python")
    out = subprocess.run([python, "-m", "pip", "install", "--no-index", "--no-input", str(wheel)],
                         env=clean_env(), capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stdout[-3000:] + out.stderr[-3000:]
    run = subprocess.run([python, "-I", "-c", IMPORT_ALL.format(suffix=EXTENSION_SUFFIX)], cwd=tmp_path,
                         env=clean_env(), capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    where, count = run.stdout.split()
    assert where.startswith(str(venv)) and where.endswith("/qorvex/__init__.py")
    assert int(count) > 50


def readme_quick_start():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as fh:
        text = fh.read()
    section = text.split("## Quick start", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


MYPY_CONFIG = "[mypy]\n[mypy-pandas.*]\nignore_missing_imports = True\n"


def mypy(script, tmp_path):
    (tmp_path / "mypy.ini").write_text(MYPY_CONFIG)
    (tmp_path / "quick_start.py").write_text(script)
    return subprocess.run([sys.executable, "-m", "mypy", "--config-file", "mypy.ini", "--no-incremental",
                           "--cache-dir", os.devnull, "quick_start.py"],
                          cwd=tmp_path, env=clean_env(MYPYPATH=PACKAGE), capture_output=True, text=True,
                          timeout=300)


def test_the_readme_quick_start_type_checks_against_the_stubs(tmp_path):
    script = readme_quick_start()
    out = mypy(script, tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr
    # The stubs are what mypy read: a misuse of a typed answer is found.
    wrong = script + "\nPSXExchangeHours.get_trading_status(at) + 1\n"
    out = mypy(wrong, tmp_path)
    assert out.returncode == 1 and 'Unsupported operand types for + ("str" and "int")' in out.stdout


@contextlib.contextmanager
def simulator_program(tmp_path):
    """The simulator as `make sim` runs it, on a free port; yields its address."""
    log_path = tmp_path / "sim.log"
    with open(log_path, "w") as log:  # a file: the simulator's lines never fill a pipe
        sim = subprocess.Popen([sys.executable, "-m", "sim", "--port", "0"], cwd=ROOT, stdout=log,
                               stderr=subprocess.STDOUT, env=clean_env())
        try:
            deadline = time.monotonic() + 30
            while "\n" not in log_path.read_text() and time.monotonic() < deadline and sim.poll() is None:
                time.sleep(0.05)
            first = log_path.read_text().partition("\n")[0]
            assert first.startswith("listening on http://127.0.0.1:"), first
            yield first.split()[-1]
        finally:
            sim.terminate()
            sim.wait(timeout=10)


def test_the_readme_quick_start_runs_against_the_simulator(tmp_path):
    (tmp_path / "quick_start.py").write_text(readme_quick_start())
    with simulator_program(tmp_path) as url:
        out = subprocess.run([sys.executable, "quick_start.py"], cwd=tmp_path, capture_output=True, text=True,
                             env=clean_env(PYTHONPATH=PACKAGE, QORVEX_BACKEND_URL=url), timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "375.0" and lines[1] == "(9.0, True)"
    assert lines[2] == "True 2025-01-07 09:30:00+05:00"
    ticks = [line.split() for line in lines if re.fullmatch(r"[A-Z]+ [0-9.]+ \d+", line)]
    assert ticks and all(float(price) > 0 for _, price, _ in ticks)


def test_make_demo_builds_every_module_the_demo_runs(tmp_path):
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as fh:
        listed = set(re.search(r"set\(QORVEX_DEMO_MODULES ([^)]*)\)", fh.read()).group(1).split())
    report = ("import atexit, sys\n"
              "atexit.register(lambda: print('LOADED', *sorted(n for n, m in list(sys.modules.items())"
              " if n.startswith('qorvex') and str(getattr(m, '__file__', '')).endswith({suffix!r})), file=sys.stderr))\n"
              "sys.argv = ['stream-demo', '--seconds', '1']\n"
              "exec(compile(open({script!r}).read(), 'stream-demo', 'exec'))\n").format(
                  suffix=EXTENSION_SUFFIX, script=os.path.join(ROOT, "scripts", "stream-demo"))
    with simulator_program(tmp_path) as url:
        out = subprocess.run([sys.executable, "-c", report], cwd=tmp_path, capture_output=True, text=True,
                             env=clean_env(PYTHONPATH=PACKAGE, QORVEX_BACKEND_URL=url), timeout=60)
    loaded = set(out.stderr.rpartition("LOADED")[2].split())
    assert "qorvex.data._stream_demo" in loaded and loaded <= listed, out.stderr[-2000:]
