"""One unit rule for every output that states a unit: ``ecat to-nifti``'s values, its plain and BIDS sidecars,
``ecat info``, ``ecat view``'s colour bar and ``Image.to_nibabel``, on real files whose main-header units code
(offset 148) and calibration factor (offset 144) are set case by case."""

import json
import os
import shutil
import struct
import subprocess

import numpy as np
import pytest

import ecatio
from conftest import data_file, nibabel_or_skip

FACTOR_AT, UNITS_AT = 144, 148

# units code, factor, --not-labels: unit, multiplier of the values read (stored x scale)
IMAGE_CASES = [
    (0, 1.0, False, "ECAT counts/sec", 1.0),  # a factor of 1 calibrates nothing
    (0, 2.5, False, "Bq/cc", 2.5),
    (0, 6.45e7, False, "Bq/cc", 6.45e7),
    (1, 1.0, False, "Bq/cc", 1.0),  # calibrated by the scanner: the factor is in the values already
    (1, 2.5, False, "Bq/cc", 1.0),
    (1, 6.45e7, False, "Bq/cc", 1.0),
    (2, 1.0, False, "Unknown", 1.0),  # processed data: no rule converts them
    (2, 2.5, False, "Unknown", 1.0),
    (2, 6.45e7, False, "Unknown", 1.0),
]
# every scale exactly 1.0: a label map unless --not-labels
LABEL_CASES = [
    (1, 25007614.0, False, "Labels", 1.0),  # tinypet.v as it is
    (1, 25007614.0, True, "Bq/cc", 1.0),
    (0, 2.5, False, "Labels", 1.0),
    (0, 2.5, True, "Bq/cc", 2.5),
    (2, 2.5, True, "Unknown", 1.0),
]


def tool():
    path = os.environ.get("ECATIO_TOOL")
    if not path:
        pytest.fail("the ecat program is not known; run the tests through ctest, which sets ECATIO_TOOL")
    return path


def with_calibration(source, path, units, factor):
    shutil.copyfile(source, path)
    with open(path, "r+b") as f:
        f.seek(FACTOR_AT)
        f.write(struct.pack(">f", factor))
        f.seek(UNITS_AT)
        f.write(struct.pack(">h", units))
    return str(path)


def run(*args):
    done = subprocess.run([tool(), *args], capture_output=True, text=True)
    assert done.returncode == 0, (args, done.stderr)
    return done


@pytest.mark.parametrize("source, case", [("medcon_ecat7_float4d.v", c) for c in IMAGE_CASES] +
                         [("tinypet.v", c) for c in LABEL_CASES])
def test_every_output_states_one_unit(tmp_path, source, case):
    nibabel = nibabel_or_skip()
    units, factor, not_labels, unit, multiplier = case
    path = with_calibration(data_file(source), tmp_path / source, units, factor)
    bids_unit = "Bq/mL" if unit == "Bq/cc" else "arbitrary"
    flag = ["--not-labels"] if not_labels else []
    with ecatio.open(path) as img:
        assert img.calibration(not_labels) == (unit, multiplier, np.float32(factor))
        as_read = img.read_all().transpose(3, 2, 1, 0)
        ours = img.to_nibabel(not_labels=not_labels)
    expected = (as_read.astype(np.float64) * multiplier).astype(np.float32)

    for options, name, want in (([], "plain", unit), (["--bids"], "bids", bids_unit)):
        out = str(tmp_path / (name + ".nii"))
        run("to-nifti", path, out, *options, *flag)
        nii = nibabel.load(out)
        data = np.asarray(nii.dataobj)
        assert data.tobytes() == expected.tobytes(), (name, float(np.abs(data - expected).max()))
        assert nii.header["descrip"].tobytes().rstrip(b"\0").decode() == "ecat to-nifti, unit " + unit
        side = json.load(open(str(tmp_path / (name + ".json"))))
        assert side["Units"] == want, side
        assert side["DoseCalibrationFactor"] == pytest.approx(factor, rel=1e-7), side
    assert np.asarray(ours.dataobj).tobytes() == expected.tobytes()
    assert ours.header["descrip"].tobytes().rstrip(b"\0").decode() == "ecat to-nifti, unit " + unit

    # info and view, given the same --not-labels, state what to-nifti writes
    info = json.loads(run("info", "--json", path, *flag).stdout)["image"]
    assert (info["unit"], info["applied_calibration_factor"]) == (unit, pytest.approx(multiplier)), info
    text = run("info", path, *flag).stdout
    assert "\nunit          " + unit + " (" in text, text
    view = subprocess.run([tool(), "view", path, *flag, "-o", str(tmp_path / "v.png")], capture_output=True, text=True)
    if "without cairo" not in view.stderr:
        assert view.returncode == 0, view.stderr
        assert ", unit %s, black " % unit in view.stdout, view.stdout
        black, white = view.stdout.split(" black ")[1].split(", voxel")[0].split(" to white ")
        volume = expected[..., 0]
        assert float(black) == pytest.approx(float(volume.min()), rel=1e-6), view.stdout
        assert float(white) == pytest.approx(float(volume.max()), rel=1e-6), view.stdout


REAL_FILES = sorted(f for f in os.listdir(os.path.dirname(data_file("tinypet.v"))) if f.endswith((".v", ".img")))


@pytest.mark.parametrize("name", REAL_FILES)
def test_tool_and_package_convert_every_real_file_alike(tmp_path, name):
    """The agreement table judges ecatio by to_nibabel(); ecat to-nifti (and so the Dask conversion) must write
    the same voxels, mapping and frame times."""
    nibabel = nibabel_or_skip()
    out = str(tmp_path / "out.nii")
    run("to-nifti", data_file(name), out)
    nii = nibabel.load(out)
    side = json.load(open(str(tmp_path / "out.json")))
    with ecatio.open(data_file(name)) as img:
        ours = img.to_nibabel()
        assert side["FrameTimesStart"] == pytest.approx([f.start for f in img.frames])
        assert side["FrameDuration"] == pytest.approx([f.duration for f in img.frames])
        assert side["Units"] == img.calibration().unit
    assert np.asarray(nii.dataobj).tobytes() == np.asarray(ours.dataobj).tobytes()
    assert np.allclose(nii.affine, ours.affine, atol=1e-4)
    assert nii.header.get_zooms() == pytest.approx(ours.header.get_zooms())
