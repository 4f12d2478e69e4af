"""A scratch folder for a benchmark's files, on a memory file system when there
is one (/dev/shm), removed with everything in it when the run ends."""
import atexit
import os
import shutil
import tempfile


def scratch_dir(prefix: str) -> str:
    root = tempfile.mkdtemp(prefix=prefix, dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    atexit.register(shutil.rmtree, root, ignore_errors=True)
    return root
