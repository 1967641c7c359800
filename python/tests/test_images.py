import os
import pickle
import shutil
import struct
import threading

import numpy as np
import pytest

import ecatio
from conftest import FRAME_FACTORS, NX, NY, NZ, nibabel_or_skip, nifti_values

PATIENT_ORIENTATION_AT = 330  # byte offset in the ECAT 7 main header


class _no_check:
    def __enter__(self):
        import warnings
        self._w = warnings.catch_warnings()
        self._w.__enter__()
        warnings.simplefilter("ignore", ecatio.EcatWarning)

    def __exit__(self, *exc):
        self._w.__exit__(*exc)


def test_every_volume_equals_the_c_api_bit_for_bit(tinypet, pet2bids, medcon_files, c_api):
    for path in [tinypet, pet2bids, medcon_files["float7"], medcon_files["int6"], medcon_files["int7"]]:
        with ecatio.open(path) as img, _no_check():
            floats = c_api.read_volumes(path, img.shape, "EcatReadVolume_FLOAT", np.float32)
            shorts = c_api.read_volumes(path, img.shape, "EcatReadVolume_S16", np.int16)
            everything = img.read_all()
            for v in range(img.shape[0]):
                ours = img.read(v)
                assert ours.shape == img.shape[1:] and ours.dtype == np.float32
                assert ours.tobytes() == floats[v].tobytes(), (path, v)
                assert everything[v].tobytes() == floats[v].tobytes(), (path, v)
                s, scale = img.read_s16(v)
                assert s.dtype == np.int16 and s.tobytes() == shorts[v].tobytes(), (path, v)
                # a float read in between must not change the 16-bit scale
                assert img.read(v, dtype=np.int16)[1] == scale
                if img.unit != "Labels":  # the float reader requantises plane-per-matrix label maps
                    np.testing.assert_array_equal(s * np.float32(scale), ours)


def test_a_medcon_file_is_described_as_written(medcon_files):
    with ecatio.open(medcon_files["float7"]) as img:
        assert isinstance(img, ecatio.Image)
        assert img.shape == (3, NZ, NY, NX) and img.dtype == np.float32 and len(img) == 3
        assert img.voxel_size == pytest.approx((2.0, 2.0, 3.0))
        assert img.file_type == 7 and img.file_type_name == "PetVolume" and not img.gated
        assert img.unit == "Bq/cc"
        assert [f.number for f in img.frames] == [1, 2, 3]
        starts = img.frame_start
        assert list(starts) == sorted(starts)
        assert img.header["file_type"] == 7 and img.header["num_frames"] == 3
        assert img.subheader(0)["x_dimension"] == NX


def nibabel_stored_values(path):
    """nibabel's data with its orientation flips and calibration undone, as (t, z, y, x)."""
    nibabel = nibabel_or_skip()
    img = nibabel.ecat.load(path)
    d = np.asarray(img.get_fdata())
    if d.ndim == 3:
        d = d[..., np.newaxis]
    code = int(img.header["patient_orientation"])
    if code in (0, 2, 4, 6):
        d = d[:, ::-1, ::-1, :]
    elif code in (1, 3, 5, 7):
        d = d[::-1, ::-1, ::-1, :]
    return d.transpose(3, 2, 1, 0) / float(img.header["ecat_calibration_factor"])


def as_gated(src, dst):
    """The frames of src as the gates of one frame: directory matrix numbers and main header counts."""
    data = bytearray(open(src, "rb").read())
    for i in range(1, 32):
        at = 512 + 16 * i
        matnum, _, _, status = struct.unpack_from(">iiii", data, at)
        if status == 1:
            frame = matnum & 0x1FF
            struct.pack_into(">i", data, at, ecatio._ecatio.mat_numcod(1, 1, frame, 0, 0))
    struct.pack_into(">hh", data, 354, 1, 3)
    open(dst, "wb").write(bytes(data))
    return str(dst)


def test_a_gated_file_gives_its_gates_in_order(medcon_files, tmp_path, c_api):
    path = as_gated(medcon_files["float7"], tmp_path / "gated.v")
    with ecatio.open(medcon_files["float7"]) as framed, ecatio.open(path) as gated:
        assert gated.gated and not framed.gated
        assert gated.shape == framed.shape
        assert [f.number for f in gated.frames] == [1, 2, 3]
        np.testing.assert_array_equal(gated.read_all(), framed.read_all())
        floats = c_api.read_volumes(path, gated.shape, "EcatReadVolume_FLOAT", np.float32)
        assert gated.read(2).tobytes() == floats[2].tobytes()


def test_values_agree_with_nibabel(tinypet, pet2bids, medcon_files):
    for path in (tinypet, pet2bids, medcon_files["float7"], medcon_files["int7"]):
        with ecatio.open(path) as img, _no_check():
            ours = img.read_all()
        np.testing.assert_allclose(ours, nibabel_stored_values(path), rtol=1e-6, err_msg=path)
        assert np.count_nonzero(ours) > 0


def test_medcon_values_are_the_nifti_values(medcon_files):
    with ecatio.open(medcon_files["float7"]) as img:
        for t, factor in enumerate(FRAME_FACTORS):
            expected = nifti_values(t, factor).transpose(2, 1, 0)
            step = img.read_s16(t)[1]
            got = img.read(t) * img.calibration_factor
            # medcon may store rows and planes reversed; the first voxel tells
            if abs(got[0, 0, 0] - expected[0, 0, 0]) > abs(got[0, 0, 0] - expected[-1, -1, 0]):
                expected = expected[::-1, ::-1, :]
            np.testing.assert_allclose(got, expected, atol=1.001 * step * img.calibration_factor)


def with_orientation(src, dst, code):
    shutil.copy(src, dst)
    with open(dst, "r+b") as f:
        f.seek(PATIENT_ORIENTATION_AT)
        f.write(struct.pack(">h", code))
    return str(dst)


@pytest.mark.parametrize("code", range(9))
def test_to_nibabel_places_voxels_where_nibabel_does(tinypet, tmp_path, code):
    nibabel = nibabel_or_skip()
    path = with_orientation(tinypet, tmp_path / "oriented.v", code)
    with ecatio.open(path) as img, _no_check():
        ours = img.to_nibabel()
        stored = img.to_nibabel(orientation="stored")
    theirs = nibabel.ecat.load(path)
    assert np.allclose(stored.affine[:3, :3], np.diag(img.voxel_size))
    theirs_data = np.asarray(theirs.get_fdata()) / float(theirs.header["ecat_calibration_factor"])
    ours_data = np.asarray(ours.dataobj)
    assert ours_data.shape == theirs_data.shape
    # every voxel of nibabel's grid names one of ours at the same world point
    to_ours = np.linalg.inv(ours.affine) @ theirs.affine
    assert np.allclose(to_ours, np.round(to_ours), atol=1e-6)
    idx = np.indices(theirs_data.shape).reshape(3, -1)
    mapped = np.round(to_ours @ np.vstack([idx, np.ones(idx.shape[1])])).astype(int)[:3]
    np.testing.assert_allclose(ours_data[tuple(mapped)], theirs_data[tuple(idx)], rtol=1e-6)
    assert np.allclose(nibabel.Nifti1Image.from_bytes(ours.to_bytes()).affine, ours.affine, atol=1e-4)


def test_to_nibabel_agrees_with_the_tool(medcon_files, tmp_path):
    tool = os.environ.get("ECATIO_TOOL")
    if not tool or not os.path.exists(tool):
        pytest.skip("the ecat tool is not built")
    nibabel = nibabel_or_skip()
    import subprocess

    for rule in ("stored", "patient"):
        out = tmp_path / ("tool-%s.nii" % rule)
        args = [tool, "to-nifti", medcon_files["float7"], str(out)]
        if rule == "stored":
            args[2:2] = ["--orientation", "stored"]
        r = subprocess.run(args, capture_output=True, text=True)
        if r.returncode != 0 and "orientation" in r.stderr:
            pytest.skip("this ecat tool has no --orientation yet")
        assert r.returncode == 0, r.stderr
        theirs = nibabel.load(str(out))
        with ecatio.open(medcon_files["float7"]) as img:
            ours = img.to_nibabel(orientation=rule)
        np.testing.assert_allclose(ours.affine, theirs.affine, atol=1e-4)
        np.testing.assert_array_equal(np.asarray(ours.dataobj), np.asarray(theirs.dataobj))


def test_float_round_trip_through_a_template(medcon_files, tmp_path):
    out = tmp_path / "copy.v"
    with ecatio.open(medcon_files["float7"]) as src:
        volumes = src.read_all()
        kept = volumes.copy()
        ecatio.create_image(out, src, volumes)
        np.testing.assert_array_equal(volumes, kept)  # the caller's array is left alone
        steps = [src.read_s16(v)[1] for v in range(len(src))]
        with ecatio.open(out) as back:
            assert back.shape == src.shape and back.unit == src.unit and back.frames == src.frames
            assert back.voxel_size == src.voxel_size
            for v in range(len(src)):
                np.testing.assert_allclose(back.read(v), volumes[v], atol=1.001 * max(steps[v], back.read_s16(v)[1]))


def test_int16_round_trip_is_exact(medcon_files, tmp_path):
    out = tmp_path / "copy.v"
    with ecatio.open(medcon_files["float7"]) as src:
        with ecatio.ImageWriter(out, src) as w:
            for v in range(len(src)):
                values, scale = src.read_s16(v)
                w.write(v, values, scale=scale)
        with ecatio.open(out) as back:
            for v in range(len(src)):
                a, sa = src.read_s16(v)
                b, sb = back.read_s16(v)
                np.testing.assert_array_equal(a, b)
                assert sa == sb


def test_writer_refuses_a_volume_of_another_shape(medcon_files, tmp_path):
    with ecatio.open(medcon_files["float7"]) as src, ecatio.ImageWriter(tmp_path / "x.v", src) as w:
        with pytest.raises(ValueError):
            w.write(0, np.zeros((NZ, NY, NX + 1), np.float32))
        with pytest.raises(IndexError):
            w.write(3, np.zeros((NZ, NY, NX), np.float32))
        w.write(0, src.read(0))


def damaged(src, dst, how):
    data = bytearray(open(src, "rb").read())
    if how == "cut in the data":
        data = data[: len(data) - 300]
    elif how == "cut after the directory":
        data = data[:1024]
    elif how == "empty":
        data = b""
    elif how == "not ECAT":
        data = bytearray(b"\x00" * len(data))
    elif how == "directory past the end":
        struct.pack_into(">iiii", data, 512 + 16, struct.unpack_from(">i", data, 512 + 16)[0], 10 ** 6, 10 ** 6 + 5, 1)
    open(dst, "wb").write(bytes(data))
    return str(dst)


@pytest.mark.parametrize("how", ["cut in the data", "cut after the directory", "empty", "not ECAT",
                                 "directory past the end"])
def test_damaged_files_raise_the_library_message_and_print_nothing(medcon_files, tmp_path, capfd, how):
    path = damaged(medcon_files["float7"], tmp_path / "bad.v", how)
    with pytest.raises(ecatio.EcatError) as e:
        with ecatio.open(path) as img:
            img.read_all()
    assert isinstance(e.value, OSError)
    assert str(e.value).strip()
    assert capfd.readouterr() == ("", "")


def test_errors_carry_the_library_words(medcon_files, tmp_path, capfd):
    with ecatio.open(medcon_files["float7"]) as img:
        with pytest.raises(ecatio.EcatError, match="should be smaller than 3"):
            img.read(7)
    with pytest.raises(ecatio.EcatError, match="missing.v"):
        ecatio.open(tmp_path / "missing.v")
    assert capfd.readouterr() == ("", "")


def test_a_label_map_read_as_floats_warns(tinypet):
    with ecatio.open(tinypet) as img:
        assert img.unit == "Labels"
        with pytest.warns(ecatio.EcatWarning, match="labels converted to floating point"):
            img.read(0)


def test_eight_threads_reading_eight_files(medcon_files, tmp_path):
    paths, expected = [], []
    with ecatio.open(medcon_files["float7"]) as src:
        base = src.read_all()
        for i in range(8):
            p = tmp_path / ("t%d.v" % i)
            vols = base * (i + 1) + i
            ecatio.create_image(p, src, vols)
            with ecatio.open(p) as back:
                expected.append(back.read_all())
            paths.append(p)
    failures = []
    start = threading.Barrier(8)
    shared = ecatio.open(paths[0])  # one record read by every thread as well

    def work(i):
        start.wait()
        try:
            with ecatio.open(paths[i]) as img:
                for _ in range(20):
                    for v in range(len(img)):
                        if not np.array_equal(img.read(v), expected[i][v]):
                            failures.append((i, v))
                        values, scale = shared.read_s16(v)
                        if not np.array_equal(values * np.float32(scale), expected[0][v]):
                            failures.append(("shared", i, v))
        except Exception as e:  # reported below, not lost in the thread
            failures.append((i, repr(e)))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    shared.close()
    assert failures == []


def test_arrays_keep_their_values_while_memory_is_reused(medcon_files):
    with ecatio.open(medcon_files["large7"]) as img:
        a = img.read(0)
        kept = a.copy()
        for _ in range(3):  # blocks released here go to the next reads
            img.read(1)
        b = img.read(2)
        np.testing.assert_array_equal(a, kept)
        assert not np.shares_memory(a, b)
        # a pickled image reopens its file (for process pools)
        np.testing.assert_array_equal(pickle.loads(pickle.dumps(img)).read(0), a)
        into = np.full(a.shape, np.nan, np.float32)
        assert img.read(0, out=into) is into
        np.testing.assert_array_equal(into, a)
        with pytest.raises(ValueError):
            img.read(0, out=np.zeros(a.shape, np.float64))
        with pytest.raises(ValueError):
            img.read(0, out=np.zeros(a.shape[::-1], np.float32).T)  # not C-contiguous
    with pytest.raises(ecatio.EcatError, match="closed"):
        img.read(0)
    # the file is closed; the arrays stay
    assert a.flags.c_contiguous and a.flags.writeable
    np.testing.assert_array_equal(a, kept)
