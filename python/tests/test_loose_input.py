"""Input the package must not take loosely: header text that is not UTF-8,
sizes a damaged header claims, and arguments that are not what they seem."""

import json
import os
import shutil
import subprocess

import numpy as np
import pytest

import ecatio
from conftest import nibabel_or_skip
from test_projections import BINS, PLANES, SEGMENTS, VIEWS, segment_values, write_sinogram

MAIN_PATIENT_NAME, MAIN_FACILITY_NAME = 182, 332  # byte offsets in the main header
IMAGE_X_DIMENSION, IMAGE_Z_PIXEL_SIZE = 4, 42  # in an image subheader
SCAN3D_NUM_ANGLES = 6  # in a scan3D subheader


def patched(src, dst, changes):
    shutil.copyfile(src, dst)
    with open(dst, "r+b") as f:
        for at, data in changes:
            f.seek(at)
            f.write(data)
    return str(dst)


def first_subheader(path):
    return (ecatio.directory(path)[0]["strtblk"] - 1) * 512


def test_header_text_is_latin1(tmp_path, tinypet):
    path = patched(tinypet, tmp_path / "latin.v",
                   [(MAIN_PATIENT_NAME, b"M\xfcller\0"), (MAIN_FACILITY_NAME, b"Klinik K\xf6ln\0")])
    with ecatio.open(path) as im:
        assert im.header["patient_name"] == "M\u00fcller"
        assert im.header["facility_name"] == "Klinik K\u00f6ln"
        assert im.read(0).shape == im.shape[1:]
    tool = os.environ.get("ECATIO_TOOL")
    if tool:
        out = tmp_path / "latin.nii"
        r = subprocess.run([tool, "to-nifti", path, str(out), "--bids"], capture_output=True)
        assert r.returncode == 0, r.stderr
        with open(tmp_path / "latin.json", "rb") as f:
            sidecar = json.loads(f.read().decode("utf-8"))
        assert sidecar["InstitutionName"] == "Klinik K\u00f6ln"
        info = subprocess.run([tool, "info", "--json", path], capture_output=True, check=True)
        assert json.loads(info.stdout.decode("utf-8"))
        # A participants table is typed in UTF-8: the header's Latin-1 name must match it.
        (tmp_path / "scans").mkdir()
        shutil.copyfile(path, tmp_path / "scans" / "latin.v")
        (tmp_path / "map.tsv").write_text("patient_id\tparticipant_id\nM\u00fcller\tmueller\n", encoding="utf-8")
        r = subprocess.run([tool, "bids", str(tmp_path / "scans"), "-o", str(tmp_path / "ds"), "--quiet",
                            "--participants", str(tmp_path / "map.tsv")], capture_output=True)
        assert r.returncode == 0, r.stderr
        assert (tmp_path / "ds" / "sub-mueller").is_dir()
        for root, _, names in os.walk(tmp_path / "ds"):
            for n in names:
                if n.endswith((".json", ".tsv", ".html")):
                    with open(os.path.join(root, n), "rb") as f:
                        f.read().decode("utf-8")


def test_header_text_written_as_latin1(tmp_path):
    path = tmp_path / "a.a"
    sub = {"num_r_elements": BINS, "num_angles": VIEWS, "z_elements": PLANES, "num_z_elements": PLANES[0],
           "num_dimensions": 3}
    with ecatio.create_attenuation(path, header={"patient_name": "J\u00f6rg"}, subheader=sub) as w:
        w.write(0, segment_values(0, 0, np.float32))
    with open(path, "rb") as f:
        assert f.read(512)[MAIN_PATIENT_NAME:MAIN_PATIENT_NAME + 5] == b"J\xf6rg\0"
    assert ecatio.main_header(str(path))["patient_name"] == "J\u00f6rg"
    with pytest.raises(ValueError, match="Latin-1"):
        ecatio.create_attenuation(tmp_path / "b.a", header={"patient_name": "\u4e2d"}, subheader=sub)


def test_damaged_sizes_are_refused(tmp_path, tinypet):
    bad = patched(tinypet, tmp_path / "x.v", [(first_subheader(tinypet) + IMAGE_X_DIMENSION, b"\xff\xff")])
    with pytest.raises(ecatio.EcatError, match="damaged"):
        ecatio.open(bad)
    # planes of 32767 x 32767 voxels: more than the file holds, refused before memory is sized by them
    bad = patched(tinypet, tmp_path / "huge.v", [(first_subheader(tinypet) + IMAGE_X_DIMENSION, b"\x7f\xff\x7f\xff")])
    with pytest.raises(ecatio.EcatError, match="impossible volume size 32767 X 32767"):
        ecatio.open(bad)
    # a voxel size of 0 gives no mapping nibabel can hold: a ValueError that says so
    flat = patched(tinypet, tmp_path / "flat.v", [(first_subheader(tinypet) + IMAGE_Z_PIXEL_SIZE, b"\0\0\0\0")])
    nibabel_or_skip()
    with ecatio.open(flat) as im:
        with pytest.raises(ValueError, match="voxel size"):
            im.to_nibabel()
    good = write_sinogram(tmp_path / "s.S", np.int16, 1, frames=1)
    bad = patched(good, tmp_path / "angles.S", [(first_subheader(good) + SCAN3D_NUM_ANGLES, b"\xff\xff")])
    try:
        s = ecatio.open(bad)
    except ecatio.EcatError:
        return
    with s, pytest.raises(ecatio.EcatError):
        s.read(0)


def test_indices_must_be_integers(tmp_path, tinypet):
    with ecatio.open(tinypet) as im:
        for v in (1.5, "2", None):
            with pytest.raises(TypeError):
                im.read(v)
        w = ecatio.ImageWriter(tmp_path / "w.v", im)
        with pytest.raises(TypeError):
            w.write(0.5, im.read(0))
        w.write(np.int64(0), im.read(0))
        w.close()
    path = write_sinogram(tmp_path / "s.S", np.int16, 1, frames=1)
    with ecatio.open(path) as s:
        with pytest.raises(TypeError):
            s.read(0, frame=1.5)
        with pytest.raises(TypeError):
            s.read("0")
    w = ecatio.create_sinogram(tmp_path / "t.S", template=ecatio.open(path))
    for address in ({"frame": -1}, {"gate": -1}, {"bed": -1}):
        with pytest.raises(ValueError):
            w.write(0, segment_values(0, 0, np.int16), **address)
    w.write(0, segment_values(0, 0, np.int16))
    w.close()


def test_attenuation_of_one_matrix(tmp_path):
    sub = {"num_r_elements": BINS, "num_angles": VIEWS, "z_elements": PLANES, "num_z_elements": PLANES[0],
           "num_dimensions": 3}
    path = tmp_path / "a.a"
    with ecatio.create_attenuation(path, header={"num_planes": 3, "num_frames": 1}, subheader=sub) as w:
        for seg in SEGMENTS:
            w.write(seg, segment_values(seg, 0, np.float32))
    a = ecatio.open(path)
    np.testing.assert_array_equal(a.read(0), segment_values(0, 0, np.float32))
    for address in ({"frame": 1}, {"gate": 2}, {"bed": 1}):
        with pytest.raises(ecatio.EcatError, match="not in"):
            a.read(0, **address)
    a.close()
    with pytest.raises(ecatio.EcatError, match="closed"):
        a.read(0)


def test_an_error_in_a_with_block_is_the_one_raised(tmp_path):
    geometry = {"num_r_elements": BINS, "num_angles": VIEWS, "num_z_elements": PLANES, "num_dimensions": 4}
    with pytest.raises(ZeroDivisionError):
        with ecatio.create_sinogram(tmp_path / "s.S", geometry=geometry, matrices=[{}]):
            1 / 0  # nothing written: close() alone would raise EcatError
    with pytest.raises(ecatio.EcatError, match="no segment was written"):
        with ecatio.create_sinogram(tmp_path / "t.S", geometry=geometry, matrices=[{}]):
            pass
