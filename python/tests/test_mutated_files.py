"""Damaged files through every Python reader: real files nobody here wrote
and files of every kind the package writes, each with header words set to
hostile values, random bytes changed, and cut at every block. Whatever the
damage, a reader raises EcatError (or ValueError, IndexError, KeyError for
what the damage makes of the request) and never crashes, never raises
another error and never returns an array of the wrong size."""

import glob
import os
import random
import warnings

import numpy as np
import pytest

import ecatio
from conftest import DATA, data_file
from test_projections import PLANES, SEGMENTS, VIEWS, BINS, segment_values, write_sinogram

REFUSALS = (ecatio.EcatError, ValueError, IndexError, KeyError)
HOSTILE_WORDS = (b"\xff\xff", b"\x80\x00", b"\x7f\xff", b"\x00\x00")


def read_everything(path):
    """Every reader the package has, on path; returns how many arrays came back."""
    ecatio.main_header(path)
    ecatio.directory(path)
    arrays = 0
    with ecatio.open(path) as f:
        if isinstance(f, ecatio.Image):
            for v in range(len(f)):
                a = f.read(v)
                assert a.shape == f.shape[1:]
                assert f.read_s16(v)[0].shape == f.shape[1:]
                f.subheader(v)
                arrays += 1
            assert f.read_all().shape == f.shape
            f.calibration()
            if nibabel is not None:
                # the lazy proxy and nibabel's image: their own sizes and mapping
                assert np.asarray(f.to_nibabel().dataobj).shape == f.dataobj.shape
                assert f.dataobj[..., -1].shape == f.dataobj.shape[:3]
        elif isinstance(f, ecatio.Sinogram):
            for frame in range(len(f.matrices)):
                for s in f.segments:
                    assert f.read(s, frame=frame).shape == f.segment_shape(s)
                    arrays += 1
        else:
            for s in f.segments:
                assert f.read(s).shape == f.segment_shape(s)
                arrays += 1
    return arrays


def damages(data, rng):
    """(name, bytes) of hostile versions of data."""
    blocks = min(len(data) // 512, 4)
    for at in range(0, blocks * 512, 2):
        for word in HOSTILE_WORDS:
            if data[at:at + 2] != word:
                yield "word %d = %s" % (at, word.hex()), data[:at] + word + data[at + 2:]
    # Neighbouring words of the first subheader at once: sizes multiplied together.
    for at in range(1024, min(1024 + 160, len(data) - 3), 2):
        for word in (b"\xff\xff", b"\x7f\xff"):
            yield "words %d, %d = %s" % (at, at + 2, word.hex()), data[:at] + word + word + data[at + 4:]
    for k in range(150):
        b = bytearray(data)
        for _ in range(rng.randint(1, 8)):
            b[rng.randrange(len(b))] = rng.randrange(256)
        yield "random bytes %d" % k, bytes(b)
    for cut in range(0, len(data), 512):
        yield "cut at %d" % cut, data[:cut]


def written_files(tmp_path):
    paths = [write_sinogram(tmp_path / "s.S", np.int16, 1, frames=2),
             write_sinogram(tmp_path / "f.S", np.float32, 0, frames=1)]
    sub = {"num_r_elements": BINS, "num_angles": VIEWS, "z_elements": PLANES, "num_z_elements": PLANES[0],
           "num_dimensions": 3}
    with ecatio.create_attenuation(tmp_path / "a.a", header={"num_planes": 3}, subheader=sub) as w:
        for seg in SEGMENTS:
            w.write(seg, segment_values(seg, 0, np.float32))
    paths.append(str(tmp_path / "a.a"))
    return paths


# Every real file when ECATIO_SWEEP_ALL is set (the sanitizer stage sets it);
# one of each kind otherwise.
SOURCES = ["tinypet.v", "medcon_ecat7_int16.v", "medcon_ecat7_planes3d.v", "medcon_ecat6_int16.img"]
if os.environ.get("ECATIO_SWEEP_ALL", "0") not in ("", "0"):
    SOURCES = sorted(os.path.basename(p) for pattern in ("*.v", "*.img")
                     for p in glob.glob(os.path.join(DATA, pattern)))
try:
    import nibabel
except ImportError:
    nibabel = None


@pytest.mark.parametrize("source", SOURCES + ["written"])
def test_damaged_files_are_refused_cleanly(tmp_path, source):
    paths = written_files(tmp_path) if source == "written" else [data_file(source)]
    rng = random.Random(source)
    warnings.simplefilter("ignore", ecatio.EcatWarning)
    tried = 0
    for original in paths:
        with open(original, "rb") as f:
            data = f.read()
        assert read_everything(original) > 0
        target = str(tmp_path / ("damaged" + os.path.splitext(original)[1]))
        for name, bytes_ in damages(data, rng):
            with open(target, "wb") as f:
                f.write(bytes_)
            try:
                read_everything(target)
            except REFUSALS:
                pass
            except Exception as e:  # noqa: BLE001 - the point is to name any other error
                pytest.fail("%s, %s: %s: %s" % (os.path.basename(original), name, type(e).__name__, e))
            tried += 1
    print("%s: %d damaged files read" % (source, tried))
