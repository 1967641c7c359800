"""Builds the ecatio Python package with CMake: the library, the extension
and the ecat program, all placed inside the package folder (see the wheel
part of python/CMakeLists.txt). The package's description is in
pyproject.toml; this file only runs CMake and reads the version from the
public header, the one place it is written."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def project_version() -> str:
    # The public header holds the version; the library and the tool take it
    # from there too.
    text = (ROOT / "include" / "ecatio.h").read_text()
    found = re.search(r'^#define ECATIO_VERSION "([0-9][0-9.]*)"', text, re.M)
    if found is None:
        raise RuntimeError("include/ecatio.h defines no ECATIO_VERSION")
    return found.group(1)


def cmake_program() -> str:
    # The cmake package of the index puts its program beside its module; a
    # build without isolation uses the one on PATH.
    try:
        import cmake  # type: ignore[import]

        return os.path.join(cmake.CMAKE_BIN_DIR, "cmake")
    except ImportError:
        found = shutil.which("cmake")
        if found is None:
            raise RuntimeError("building ecatio needs CMake 3.25 or newer (apt-get install cmake, or pip install cmake)")
        return found


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        # The folder that holds the ecatio package folder of the build.
        package_root = Path(self.get_ext_fullpath(ext.name)).resolve().parent.parent
        build_dir = Path(self.build_temp).resolve() / "cmake"
        cmake = cmake_program()
        args = [
            f"-DPython_EXECUTABLE={sys.executable}",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DBUILD_SHARED_LIBS=ON",
            "-DECATIO_PYTHON=ON",
            "-DECATIO_PYTHON_WHEEL=ON",
            "-DECATIO_BUILD_TESTS=OFF",
            "-DECATIO_BUILD_DOCS=OFF",
        ]
        try:
            import pybind11  # type: ignore[import]

            args.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
        except ImportError:
            pass  # Debian's pybind11-dev: CMake finds it by itself
        jobs = os.environ.get("ECATIO_JOBS") or os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 2)
        subprocess.run([cmake, "-S", str(ROOT), "-B", str(build_dir), *args], check=True)
        subprocess.run([cmake, "--build", str(build_dir), "--parallel", jobs], check=True)
        subprocess.run([cmake, "--install", str(build_dir), "--component", "wheel", "--prefix", str(package_root)],
                       check=True)


setup(
    version=project_version(),
    ext_modules=[Extension("ecatio._ecatio", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Out of the way of the CMake build trees (build/, build-asan/...).
    options={"build": {"build_base": "build-python"}},
)
