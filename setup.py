"""The package build behind pyproject.toml: runs the project's CMake build and
puts the staged package (modules, Python files, stubs) into the wheel.

QORVEX_CMAKE_BUILD_DIR names a build folder already configured (by the
Makefile) to build in instead of a private one; JOBS caps the compile jobs."""
import os
import shutil
import subprocess
import sys

from setuptools import Distribution, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
from package_files import shipped_files  # noqa: E402


class CMakeBuild(build_ext):
    """The extension modules, the Python files and the stubs, all from the CMake build."""

    def run(self):
        build_dir = os.environ.get("QORVEX_CMAKE_BUILD_DIR")
        if not build_dir:
            build_dir = os.path.join(os.path.abspath(self.build_temp), "cmake")
            # A compiler other than the project's may warn where g++ 12 does not:
            # warnings do not fail a package build.
            subprocess.check_call(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja",
                                   "-DCMAKE_BUILD_TYPE=Release", "-DQORVEX_WERROR=OFF",
                                   f"-DPython3_EXECUTABLE={sys.executable}"])
        jobs = os.environ.get("JOBS") or str(os.cpu_count() or 1)
        subprocess.check_call(["cmake", "--build", build_dir, "-j", jobs, "--target", "qorvex_package"])
        package = os.path.join(build_dir, "package")
        shutil.rmtree(os.path.join(self.build_lib, "qorvex"), ignore_errors=True)  # nothing of an earlier build
        for rel in shipped_files(package):
            target = os.path.join(self.build_lib, rel)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(os.path.join(package, rel), target)


class BinaryDistribution(Distribution):
    """The wheel holds extension modules: tagged for this interpreter and platform."""

    def has_ext_modules(self):
        return True


setup(cmdclass={"build_ext": CMakeBuild}, distclass=BinaryDistribution)
