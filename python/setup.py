"""Builds the extension larch_tvl2._larch with CMake (see CMakeLists.txt here).

The core's sources are taken from the checkout this folder lies in, so the
package is built from the checkout (pip builds in place), not from an sdist.
LARCH_PYTHON_BUILD_DIR names a CMake build folder to use (and keep) instead of
setuptools' temporary one; CMAKE_BUILD_PARALLEL_LEVEL sets the build jobs.
"""
import os
import re
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent


def project_version():
    """The version of the CMake project around this folder."""
    text = (HERE.parent / "CMakeLists.txt").read_text()
    found = re.search(r"project\(larch\s+VERSION\s+([0-9.]+)", text)
    if not found:
        raise RuntimeError("no project version in ../CMakeLists.txt")
    return found.group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        build = Path(os.environ.get("LARCH_PYTHON_BUILD_DIR") or Path(self.build_temp) / "cmake")
        build = build.resolve()
        build.mkdir(parents=True, exist_ok=True)
        configure = [
            "cmake", "-S", str(HERE), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython_EXECUTABLE={sys.executable}",
            f"-DPYTHON_EXECUTABLE={sys.executable}",
            f"-DLARCH_PYTHON_OUTPUT_DIR={target.parent}",
        ]
        try:
            import pybind11
            configure.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
        except ImportError:
            pass  # pybind11-dev's CMake files are found without it
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(6, os.cpu_count() or 1))
        subprocess.run(["cmake", "--build", str(build), "--target", "_larch", "-j", jobs],
                       check=True)
        if not target.exists():
            raise RuntimeError(f"CMake did not produce {target}")


setup(version=project_version(), ext_modules=[CMakeExtension("larch_tvl2._larch")],
      cmdclass={"build_ext": CMakeBuild})
