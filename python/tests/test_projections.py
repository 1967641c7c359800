import numpy as np
import pytest

import ecatio

BINS, VIEWS = 5, 4
PLANES = [3, 4, 2]  # segment 0: 3 planes, +-1: 2 each, +-2: 1 each
SEGMENTS = [0, 1, -1, 2, -2]


def geometry(storage_order):
    return {"num_r_elements": BINS, "num_angles": VIEWS, "num_z_elements": PLANES, "storage_order": storage_order,
            "num_dimensions": 4, "ring_difference": 2, "axial_compression": 1, "x_resolution": 0.2}


def segment_values(segment, frame, dtype):
    planes = PLANES[0] if segment == 0 else PLANES[abs(segment)] // 2
    n = planes * VIEWS * BINS
    base = 1000 * frame + 100 * (segment + 2)
    return (np.arange(n) + base).reshape(planes, VIEWS, BINS).astype(dtype)


def stored_segment(path, matnum, segment, itemsize, dtype):
    """A segment as the bytes in the file say, found from the directory alone: (planes, views, bins) in file order."""
    entry = [e for e in ecatio.directory(path) if e["matnum"] == matnum][0]
    groups = [PLANES[0]] + [PLANES[k] // 2 for k in range(1, len(PLANES)) for _ in (0, 1)]
    index = SEGMENTS.index(segment)
    start = entry["strtblk"] * 512 + 512 + sum(groups[:index]) * VIEWS * BINS * itemsize
    with open(path, "rb") as f:
        f.seek(start)
        raw = np.frombuffer(f.read(groups[index] * VIEWS * BINS * itemsize), dtype=dtype)
    return raw


def write_sinogram(path, dtype, storage_order, frames=2):
    header = {"num_planes": PLANES[0], "num_frames": frames, "num_gates": 1, "radiopharmaceutical": "FDG",
              "isotope_halflife": 6586.2}
    matrices = [{"frame_start_time": 60000 * f, "frame_duration": 60000, "prompts": 10 + f} for f in range(frames)]
    with ecatio.create_sinogram(path, header=header, geometry=geometry(storage_order), matrices=matrices) as w:
        for frame in range(frames):
            for s in SEGMENTS:
                w.write(s, segment_values(s, frame, dtype), frame=frame)
    return str(path)


@pytest.mark.parametrize("dtype,type_name", [(np.int16, "Short3dSinogram"), (np.float32, "Float3dSinogram")])
@pytest.mark.parametrize("storage_order", [0, 1])
def test_segments_round_trip_and_sit_where_the_layout_says(tmp_path, dtype, type_name, storage_order):
    path = write_sinogram(tmp_path / "s.S", dtype, storage_order)
    with ecatio.open(path) as s:
        assert isinstance(s, ecatio.Sinogram)
        assert s.file_type_name == type_name and s.dtype == dtype
        assert s.plane_list == PLANES and s.segments == SEGMENTS
        assert s.segment_sizes == {0: 60, 1: 40, -1: 40, 2: 20, -2: 20}
        assert s.header["radiopharmaceutical"] == "FDG" and s.header["num_frames"] == 2
        assert [m["frame_start_time"] for m in s.matrices] == [0, 60000]
        for frame in range(2):
            for seg in SEGMENTS:
                got = s.read(seg, frame=frame)
                assert got.shape == s.segment_shape(seg) and got.dtype == dtype
                np.testing.assert_array_equal(got, segment_values(seg, frame, dtype))
    big = np.dtype(dtype).newbyteorder(">")
    raw = stored_segment(path, ecatio._ecatio.mat_numcod(2, 1, 1, 0, 0), -1, big.itemsize, big)
    expected = segment_values(-1, 1, dtype)
    if storage_order == 0:  # view by view: each view holds all planes of the segment
        expected = expected.transpose(1, 0, 2)
    np.testing.assert_array_equal(raw, expected.ravel())


def test_a_copy_through_a_template_keeps_the_description(tmp_path):
    src = write_sinogram(tmp_path / "a.S", np.int16, 1)
    with ecatio.open(src) as s, ecatio.create_sinogram(tmp_path / "b.S", template=s) as w:
        for frame in range(2):
            for seg in s.segments:
                w.write(seg, s.read(seg, frame=frame), frame=frame)
    with ecatio.open(src) as a, ecatio.open(tmp_path / "b.S") as b:
        assert b.header == a.header and b.geometry == a.geometry and b.matrices == a.matrices
        np.testing.assert_array_equal(b.read(-2, frame=1), a.read(-2, frame=1))


def test_sinogram_errors(tmp_path, capfd):
    path = write_sinogram(tmp_path / "s.S", np.int16, 1)
    with ecatio.open(path) as s:
        with pytest.raises(ecatio.EcatError, match="unexpected segment requested"):
            s.read(3)
        with pytest.raises(ecatio.EcatError, match="not found|can not find|Read"):
            s.read(0, frame=5)
    w = ecatio.create_sinogram(tmp_path / "t.S", geometry=geometry(1), matrices=[{}])
    with pytest.raises(ValueError):
        w.write(0, np.zeros((2, VIEWS, BINS), np.int16))
    with pytest.raises(ecatio.EcatError, match="unexpected segment requested"):
        w.write(5, np.zeros((1, VIEWS, BINS), np.int16))
    with pytest.raises(IndexError):  # no matrix entry for a second frame
        w.write(0, segment_values(0, 0, np.int16), frame=1)
    with pytest.raises(KeyError):
        ecatio.create_sinogram(tmp_path / "u.S", header={"no_such_field": 1})
    # Every write failed: the file is no sinogram, and close says so.
    with pytest.raises(ecatio.EcatError, match="no segment was written"):
        w.close()
    assert capfd.readouterr() == ("", "")


def test_attenuation_round_trip(tmp_path):
    sub = {"num_r_elements": BINS, "num_angles": VIEWS, "z_elements": PLANES, "num_z_elements": PLANES[0],
           "storage_order": 1, "num_dimensions": 3, "x_resolution": 0.3}
    path = tmp_path / "a.a"
    with ecatio.create_attenuation(path, header={"num_planes": 3, "num_frames": 1}, subheader=sub) as w:
        for seg in SEGMENTS:
            w.write(seg, segment_values(seg, 0, np.float32) / 7)
    with ecatio.open(path) as a:
        assert isinstance(a, ecatio.Attenuation) and a.segments == SEGMENTS
        assert a.header["file_type"] == 3
        for seg in SEGMENTS:
            np.testing.assert_allclose(a.read(seg), segment_values(seg, 0, np.float32) / 7, rtol=1e-6)
        with pytest.raises(ecatio.EcatError, match="unexpected segment requested"):
            a.read(4)
