"""What an install or a wheel takes from the staged package: only what the build
makes (Python sources, type stubs, the typed marker, extension modules and the
shared native library). Files a test or a demo wrote under the staged folder (a
cache database, a log) and the tests' own module qorvex._native_testing are
never shipped."""
import importlib.machinery
import os

EXTENSION_SUFFIXES = tuple(importlib.machinery.EXTENSION_SUFFIXES)
LEFT_OUT = ("_native_testing",)


def is_shipped(name: str) -> bool:
    if name.split(".")[0] in LEFT_OUT:
        return False
    return (name.endswith((".py", ".pyi") + EXTENSION_SUFFIXES)
            or name == "py.typed"
            or (name.startswith("libqorvex_") and name.endswith(".so")))


def shipped_files(package_root: str) -> list:
    """The paths, relative to `package_root`, of the files of the package
    `qorvex` that an install or a wheel carries."""
    out = []
    for folder, dirs, files in os.walk(os.path.join(package_root, "qorvex")):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for f in sorted(files):
            path = os.path.join(folder, f)
            if is_shipped(f) and os.path.isfile(path):
                out.append(os.path.relpath(path, package_root))
    return out
