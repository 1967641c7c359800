"""Shared fixtures: files nobody here wrote (nibabel's tinypet.v, medcon's
ECAT 7 and ECAT 6 output), the C API itself through ctypes, and peers that
skip when missing unless ECATIO_REQUIRE_PEERS is set."""

import ctypes
import os
import shutil
import subprocess

import numpy as np
import pytest

NX, NY, NZ = 7, 5, 4
FRAME_FACTORS = (0.37, 1.5, 20.25)


def peer_missing(what):
    if os.environ.get("ECATIO_REQUIRE_PEERS", "0") not in ("", "0"):
        pytest.fail(what)
    pytest.skip(what)


def nibabel_or_skip():
    try:
        import nibabel
    except ImportError:
        peer_missing("python3-nibabel is not installed (apt-get install python3-nibabel)")
    return nibabel


DATA = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data"))


def data_file(name):
    """A real file that nobody here wrote, from tests/data (its README says where each came from)."""
    return os.path.join(DATA, name)


@pytest.fixture(scope="session")
def tinypet():
    """nibabel's own test file, a scanner's 10x10x3 volume."""
    return data_file("tinypet.v")


def nifti_values(t, factor):
    """A ramp over (x, y, z) that differs per frame."""
    i = np.arange(NX * NY * NZ, dtype=np.float64).reshape((NX, NY, NZ), order="F")
    return (i - 7 + 100 * t) * factor


@pytest.fixture(scope="session")
def medcon_files(tmp_path_factory):
    """medcon's ECAT 7 (floats, three frames) and ECAT 6 (16-bit) conversions of a NIfTI ramp."""
    nibabel = nibabel_or_skip()
    if shutil.which("medcon") is None:
        peer_missing("medcon is not installed (apt-get install medcon)")
    d = tmp_path_factory.mktemp("medcon")
    affine = np.diag([2.0, 2.0, 3.0, 1.0])
    floats = np.stack([nifti_values(t, f) for t, f in enumerate(FRAME_FACTORS)], axis=3).astype(np.float32)
    nibabel.save(nibabel.Nifti1Image(floats, affine), str(d / "float.nii"))
    ints = np.stack([nifti_values(t, 1.0) for t in range(2)], axis=3).astype(np.int16)
    nibabel.save(nibabel.Nifti1Image(ints, affine), str(d / "int.nii"))
    # volumes of 4 MB, big enough for the package to keep their memory for reuse
    large = np.random.default_rng(5).random((128, 128, 64, 3), dtype=np.float32) * 1000
    nibabel.save(nibabel.Nifti1Image(large, affine), str(d / "large.nii"))
    for src, fmt, out in (("float.nii", "ecat7", "float"), ("int.nii", "ecat6", "int6"), ("int.nii", "ecat7", "int7"),
                          ("large.nii", "ecat7", "large")):
        subprocess.run(["medcon", "-n", "-f", src, "-c", fmt, "-o", out], cwd=d, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return {"float7": str(d / "float.v"), "int6": str(d / "int6.img"), "int7": str(d / "int7.v"),
            "large7": str(d / "large.v")}


@pytest.fixture(scope="session")
def pet2bids():
    """PET2BIDS's synthetic ECAT 7 file: four frames numbered with plane 0."""
    return data_file("pet2bids_synthetic_16x16x16x4.v")


class CApi:
    """The library's own readers, called directly, for bit-for-bit comparisons."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.libc = ctypes.CDLL(None)
        self.lib.EcatOpen.restype = ctypes.c_void_p
        self.lib.EcatOpen.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        self.lib.EcatClose.argtypes = [ctypes.c_void_p]
        for name in ("EcatReadVolume_FLOAT", "EcatReadVolume_S16"):
            getattr(self.lib, name).restype = ctypes.c_void_p
            getattr(self.lib, name).argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.libc.free.argtypes = [ctypes.c_void_p]
        sink = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p)
        self._quiet_sink = sink(lambda *_: None)
        self._quiet = ctypes.cast(self._quiet_sink, ctypes.c_void_p)
        self.lib.EcatSetMessageSink.argtypes = [ctypes.c_void_p, ctypes.c_void_p]

    def read_volumes(self, path, shape, reader, dtype):
        """Every volume through one record of the C API, as the package's shapes."""
        self.lib.EcatSetMessageSink(self._quiet, None)
        try:
            u = self.lib.EcatOpen(path.encode(), b"r")
            assert u, "the C API cannot open " + path
            out = []
            for v in range(shape[0]):
                p = getattr(self.lib, reader)(u, v)
                assert p, "the C API cannot read volume %d of %s" % (v, path)
                n = int(np.prod(shape[1:]))
                buf = (ctypes.c_char * (n * np.dtype(dtype).itemsize)).from_address(p)
                out.append(np.frombuffer(bytes(buf), dtype=dtype).reshape(shape[1:]))
                self.libc.free(p)
            self.lib.EcatClose(u)
            return out
        finally:
            self.lib.EcatSetMessageSink(None, None)


@pytest.fixture(scope="session")
def c_api():
    import ecatio

    path = os.environ.get("ECATIO_LIBRARY") or os.path.join(os.path.dirname(ecatio._ecatio.__file__), "..", "..",
                                                            "libecatio.so")
    if not os.path.exists(path):
        pytest.fail("libecatio not found; run the tests through ctest, which sets ECATIO_LIBRARY")
    return CApi(path)


@pytest.fixture(scope="session")
def ecat():
    """The ecat program the tests run (ctest names it)."""
    path = os.environ.get("ECATIO_TOOL")
    if not path:
        pytest.fail("the ecat program is not known; run the tests through ctest, which sets ECATIO_TOOL")
    return path
