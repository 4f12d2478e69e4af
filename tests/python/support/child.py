"""Running a snippet in a fresh interpreter that imports the built package.

For behaviour that only a fresh process shows (what an import loads, how a
module's own load falls back):

    out = run_child("import qorvex.strategy_finder as f; print(len(f.BUILTIN_STRATEGIES))", tmp_path)

The child runs in `cwd` (away from the source tree, whose own qorvex/ folder
would shadow the staged package) with the staged package first on its search
path, then `extra_path`. A child that fails fails the test with its stderr;
the result is the child's standard output.
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import qorvex

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(qorvex.__file__)))


def run_child(code: str, cwd, *extra_path) -> str:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PACKAGE_ROOT, *map(str, extra_path)]))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout
