"""Image.save_nifti: the ecat tool's writer inside the package, so its files
are the tool's byte for byte; a failure part way leaves nothing."""

import os
import subprocess

import pytest

import ecatio
from conftest import data_file


@pytest.mark.parametrize("threads", [None, 2])
@pytest.mark.parametrize("ext", [".nii", ".nii.gz"])
def test_the_tools_file_byte_for_byte(ecat, medcon_files, tinypet, pet2bids, tmp_path, ext, threads):
    sources = [medcon_files["float7"], medcon_files["int6"], medcon_files["large7"], tinypet, pet2bids,
               data_file("medcon_ecat6_float4d.img")]
    for i, source in enumerate(sources):
        ref, ours = str(tmp_path / f"tool{i}{ext}"), str(tmp_path / f"ours{i}{ext}")
        subprocess.run([ecat, "to-nifti", source, ref], check=True, stderr=subprocess.DEVNULL)
        with ecatio.open(source) as img:
            img.save_nifti(ours, threads=threads, level=None if threads is None else 6)
        if threads is not None:  # another level: the tool's file at that level
            os.remove(ref)
            subprocess.run([ecat, "to-nifti", "--force", "--level", "6", source, ref], check=True,
                           stderr=subprocess.DEVNULL)
        with open(ref, "rb") as a, open(ours, "rb") as b:
            assert a.read() == b.read(), source


def test_a_failure_part_way_keeps_the_earlier_file(medcon_files, tmp_path):
    source = medcon_files["large7"]
    cut = str(tmp_path / "cut.v")
    with open(source, "rb") as f:
        data = f.read()
    with open(cut, "wb") as f:
        f.write(data[:-4096])  # the last volume cannot be read
    out = tmp_path / "out"
    out.mkdir()
    target = out / "x.nii.gz"
    target.write_bytes(b"earlier")
    with ecatio.open(cut) as img, pytest.raises(ecatio.EcatError):
        img.save_nifti(target, threads=4)
    assert os.listdir(out) == ["x.nii.gz"] and target.read_bytes() == b"earlier"
    with ecatio.open(source) as img:
        with pytest.raises(ValueError, match="must be named"):
            img.save_nifti(out / "x.img")
        with pytest.raises(ValueError, match="level must be 1 to 12"):
            img.save_nifti(target, level=13)
    assert os.listdir(out) == ["x.nii.gz"]
