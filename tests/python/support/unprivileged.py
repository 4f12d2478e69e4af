"""Running a snippet as an unprivileged user, for tests of permission failures.

CI runs as root, who may write anywhere; a test that needs a permission to be
refused runs its snippet through `run_python` instead of in-process:

    def test_read_only(shared_tmp):
        ...                                   # prepare files as root
        out = run_python("import json, sys; ...; print(...)", shared_tmp)

As root the snippet runs with `setpriv` as the user "nobody" (65534), and
`shared_tmp` (a folder under the system temporary directory, open to everyone)
is handed to that user; otherwise it runs as the current user. The snippet sees
the same `sys.path` as the test, so it imports the built package.
"""

from __future__ import annotations

import atexit
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

NOBODY = 65534


def as_root() -> bool:
    return os.geteuid() == 0


@pytest.fixture
def shared_tmp():
    path = Path(tempfile.mkdtemp(prefix="qorvex-unpriv-"))
    os.chmod(path, 0o755)
    if as_root():
        os.chown(path, NOBODY, NOBODY)
    try:
        yield path
    finally:
        for p in [path, *path.rglob("*")]:
            if p.is_dir() and not p.is_symlink():
                os.chmod(p, 0o755)
        shutil.rmtree(path, ignore_errors=True)


def give_away(*paths: Path) -> None:
    """Hands files made by the test (as root) to the unprivileged user."""
    if as_root():
        for p in paths:
            os.chown(p, NOBODY, NOBODY, follow_symlinks=False)


_open_package: str | None = None


def _package_for_nobody() -> str:
    """A copy of the built package that the unprivileged user can read.

    The checkout may lie under a folder closed to other users (a 0700 home or
    temporary folder), so as root the snippet imports a world-readable copy.
    """
    global _open_package
    if _open_package is None:
        import qorvex

        built = Path(qorvex.__file__).resolve().parent.parent
        copy = Path(tempfile.mkdtemp(prefix="qorvex-package-"))
        shutil.copytree(built / "qorvex", copy / "qorvex", symlinks=True,
                        ignore=shutil.ignore_patterns("__pycache__"))
        for p in [copy, *copy.rglob("*")]:
            os.chmod(p, 0o755 if p.is_dir() else 0o644 | (p.stat().st_mode & 0o111))
        atexit.register(shutil.rmtree, copy, ignore_errors=True)
        _open_package = str(copy)
    return _open_package


def _closed_folder(path: Path) -> Path | None:
    """The first folder above `path` that other users cannot pass through, if any."""
    for folder in path.parents:
        if not folder.stat().st_mode & 0o001:
            return folder
    return None


def run_python(code: str, *args, check: bool = True) -> subprocess.CompletedProcess:
    """Runs `code` with the built package importable, as "nobody" when root.

    The package is copied where "nobody" reads it; the interpreter is not (an
    emulated run's lies in its sysroot, inside the checkout): when a folder
    above it is closed to other users, the test is skipped."""
    cmd = [sys.executable, "-c", code, *map(str, args)]
    path = [p for p in sys.path if p]
    if as_root():
        closed = _closed_folder(Path(sys.executable).resolve())
        if closed is not None:
            pytest.skip(f"the interpreter lies under {closed}, which the unprivileged user cannot reach")
        cmd = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *cmd]
        path.insert(0, _package_for_nobody())
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    return subprocess.run(cmd, capture_output=True, text=True, env=env, check=check, cwd="/")
