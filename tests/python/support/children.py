"""Running a snippet in a child interpreter that imports the built package.

    out = run_child(LIMITS + "limit_file_size(100); ...", tmp_path)
    done = interrupt_child(code, ready=lambda: fake.requests_to("/slow"))

`run_child` runs the snippet to its end (arguments in `sys.argv[1:]`) and returns
the completed process. `interrupt_child` starts it, waits until `ready()` is true
(say, a request reached a loopback server), sends SIGINT and returns the completed
process (killed when it does not end within `timeout` seconds of the signal, which
fails the test).

`LIMITS` defines `limit_file_size(n)` and `lift_file_size_limit()` for the snippet:
a file size limit makes the kernel take only part of a write that crosses it and
refuse the rest (EFBIG; its SIGXFSZ is ignored), as a full disk does, for root too.
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time

LIMITS = """
import resource as _resource, signal as _signal
_signal.signal(_signal.SIGXFSZ, _signal.SIG_IGN)
_SOFT, _HARD = _resource.getrlimit(_resource.RLIMIT_FSIZE)
def limit_file_size(n):
    _resource.setrlimit(_resource.RLIMIT_FSIZE, (n, _HARD))
def lift_file_size_limit():
    _resource.setrlimit(_resource.RLIMIT_FSIZE, (_SOFT, _HARD))
"""


def _command(code, args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return [sys.executable, "-c", code, *map(str, args)], env


def run_child(code: str, *args) -> subprocess.CompletedProcess:
    cmd, env = _command(code, args)
    return subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=60, cwd="/")


def interrupt_child(code: str, *args, ready, timeout: float = 10.0) -> subprocess.CompletedProcess:
    cmd, env = _command(code, args)
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, cwd="/")
    try:
        deadline = time.monotonic() + 30
        while not ready():
            if proc.poll() is not None or time.monotonic() > deadline:
                out, err = proc.communicate()
                raise AssertionError(f"the child never got ready (exit {proc.returncode}):\n{out}\n{err}")
            time.sleep(0.01)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=timeout)
    finally:
        proc.kill()
        proc.wait()
    return subprocess.CompletedProcess(cmd, proc.returncode, out, err)
