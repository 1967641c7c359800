"""Lazy volumes: an image file's array proxy against the whole read, slice by
slice, in the manner of nibabel's own proxy API test."""

from __future__ import annotations

import pickle
from typing import Any, List

import numpy as np
import pytest

import ecatio
from conftest import data_file, nibabel_or_skip

# Two of the files hold whole numbers only, which the library announces as a label map.
pytestmark = pytest.mark.filterwarnings("ignore::ecatio.EcatWarning")

# Several frames; ECAT 7 in one matrix a frame; ECAT 6 in one matrix a plane.
FILES = ["pet2bids_synthetic_16x16x16x4.v", "medcon_ecat7_float4d.v", "medcon_ecat6_int16.img"]


def slicers(shape: tuple) -> List[Any]:
    x, y, z, t = shape
    return [
        (), Ellipsis, 0, -1, (..., 0), (..., -1), (..., t - 1), (-1, ...),
        (slice(None), slice(None), z // 2, slice(None)),
        (slice(None, None, 2),), (slice(None, None, -1),), (..., slice(None, None, -1)), (..., slice(1, None)),
        (..., slice(t, 0)),  # empty
        (slice(1, None, 3), slice(None, None, -2), -1, slice(None, None, 2)),
        (slice(-2, None), ..., slice(-1, None, -2)),
        (None, ..., 1), (0, None, slice(None), None, 1), (np.int64(1), Ellipsis, np.int32(-1)),
        (..., [t - 1, 0]), ([0, x - 1], 1, slice(None), 0), (..., np.arange(t) % 2 == 0),
        ([0, 1], slice(None), 0, [t - 1, 0]),
    ]


@pytest.mark.parametrize("name", FILES)
def test_the_proxy_follows_nibabel_protocol(name: str) -> None:
    nibabel = nibabel_or_skip()
    with ecatio.open(data_file(name)) as img:
        prox = img.dataobj
        full = img.read_all().transpose(3, 2, 1, 0)  # (x, y, z, t)
    # The image is closed: the proxy reads through its own record.
    t, z, y, x = img.shape
    assert prox.shape == full.shape == (x, y, z, t) and prox.ndim == 4 and prox.dtype == np.float32
    assert prox.is_proxy and nibabel.arrayproxy.is_proxy(prox) and not nibabel.arrayproxy.is_proxy(full)
    for attribute in ("shape", "ndim", "dtype", "is_proxy"):
        with pytest.raises(AttributeError):
            setattr(prox, attribute, None)
    whole = np.asarray(prox)
    assert whole.dtype == np.float32
    np.testing.assert_array_equal(whole, full)
    for dtype in (np.float64, np.int64):
        as_type = np.asarray(prox, dtype=dtype)
        assert as_type.dtype == dtype
        np.testing.assert_array_equal(as_type, full.astype(dtype))
    np.testing.assert_array_equal(prox.get_scaled(), full)
    for key in slicers(prox.shape):
        part = prox[key]
        assert part.shape == full[key].shape, key
        np.testing.assert_array_equal(part, full[key], err_msg=repr(key))
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(prox))[..., -1], full[..., -1])


def test_the_unscaled_values_are_those_read_s16_gives() -> None:
    with ecatio.open(data_file(FILES[0])) as img:
        stored = [img.read_s16(v)[0].transpose(2, 1, 0) for v in range(len(img))]
        unscaled = img.dataobj.get_unscaled()
    assert unscaled.dtype == np.int16
    np.testing.assert_array_equal(unscaled, np.stack(stored, axis=-1))


@pytest.mark.parametrize("key", [(..., 4), (..., -5), (0, 0, 0, 0, 0), (..., ...), (16, ...), (..., 1.5)])
def test_a_bad_index_is_an_index_error(key: Any) -> None:
    with ecatio.open(data_file(FILES[0])) as img:  # 16 x 16 x 16, 4 volumes
        with pytest.raises(IndexError):
            img.dataobj[key]


def counted_reads(monkeypatch: pytest.MonkeyPatch) -> List[Any]:
    """Every read the proxies make from here on: (volume, first plane, planes), None for a whole volume."""
    read: List[Any] = []
    whole, planes = ecatio.ImageArrayProxy._volume, ecatio.ImageArrayProxy._planes

    def counting_volume(self: ecatio.ImageArrayProxy, v: int) -> Any:
        read.append((int(v), None))
        return whole(self, v)

    def counting_planes(self: ecatio.ImageArrayProxy, v: int, first: int, count: int) -> Any:
        read.append((int(v), (int(first), int(count))))
        return planes(self, v, first, count)

    monkeypatch.setattr(ecatio.ImageArrayProxy, "_volume", counting_volume)
    monkeypatch.setattr(ecatio.ImageArrayProxy, "_planes", counting_planes)
    return read


def test_a_slice_reads_only_the_volumes_it_touches(monkeypatch: pytest.MonkeyPatch) -> None:
    read = counted_reads(monkeypatch)
    with ecatio.open(data_file(FILES[0])) as img:
        prox = img.dataobj
        assert read == []  # nothing on open
        for key, volumes in (((..., 2), [2]), ((slice(None), slice(None), 7, slice(None)), [0, 1, 2, 3]),
                             ((..., slice(None, None, -2)), [3, 1]), ((0, 0, 0, -1), [3]), ((..., [1, 1]), [1, 1])):
            read.clear()
            prox[key]
            assert [v for v, _ in read] == volumes, key


# One matrix a plane (ECAT 6 and ECAT 7) and one matrix a volume.
PLANE_FILES = ["medcon_ecat6_planes3d.img", "medcon_ecat7_planes3d.v", FILES[0]]


@pytest.mark.parametrize("name", PLANE_FILES)
def test_a_slice_of_planes_reads_only_those_planes(name: str, monkeypatch: pytest.MonkeyPatch) -> None:
    with ecatio.open(data_file(name)) as img:
        full = img.read_all().transpose(3, 2, 1, 0)  # (x, y, z, t)
        prox = img.dataobj
        read = counted_reads(monkeypatch)
        x, y, z, t = prox.shape
        assert z >= 5
        every = list(range(t))
        for key, planes in (
                ((slice(None), slice(None), z // 2, slice(None)), (z // 2, 1)),
                ((..., -1, 0), (z - 1, 1)),
                ((slice(None), 2, slice(1, 3), slice(None)), (1, 2)),
                ((..., slice(z - 2, 0, -2), slice(None)), ((z - 2) % 2 or 2, z - 1 - ((z - 2) % 2 or 2))),
                ((..., slice(1, None, 2), -1), (1, z - 1 - (z % 2))),
                ((slice(None), slice(None), slice(None, None, -1)), None),
                ((..., slice(2, 2), slice(None)), None)):
            read.clear()
            part = prox[key]
            np.testing.assert_array_equal(part, full[key], err_msg=repr(key))
            volumes = [t - 1] if key[-1] == -1 else [0] if isinstance(key[-1], int) else every
            assert read == [(v, planes) for v in volumes], key


def test_to_nibabel_keeps_the_data_in_the_file(tmp_path: Any) -> None:
    nibabel = nibabel_or_skip()
    with ecatio.open(data_file(FILES[1])) as img:
        nii = img.to_nibabel()
        full = img.read_all().transpose(3, 2, 1, 0) * np.float32(img.calibration().multiplier)
    assert nibabel.arrayproxy.is_proxy(nii.dataobj) and not nii.in_memory
    np.testing.assert_array_equal(nii.dataobj[..., 1], full[..., 1])
    np.testing.assert_array_equal(nii.slicer[:, :, 2:4, -1:].get_fdata(), full[:, :, 2:4, -1:])
    out = tmp_path / "lazy.nii"
    nibabel.save(nii, str(out))
    np.testing.assert_array_equal(nibabel.load(str(out)).get_fdata(), full)
