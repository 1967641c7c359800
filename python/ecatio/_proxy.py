"""Lazy arrays over an image file's volumes, in the manner of nibabel's
array proxies: the shape and dtype are known without reading, and slicing
reads only the volumes, and the planes, the slice touches."""

from __future__ import annotations

import operator
from typing import Any, Callable, List, Optional, Tuple

import numpy as np
import numpy.typing as npt

from . import _ecatio
from ._errors import naming

def _is_int(k: Any) -> bool:
    if isinstance(k, (bool, np.bool_)):
        return False
    try:
        operator.index(k)
    except TypeError:
        return False
    return True


def _expand(key: Any, ndim: int) -> List[Any]:
    """The key as one entry per axis, None entries kept where they stand."""
    if not isinstance(key, tuple):
        key = (key,)
    ellipses = sum(1 for k in key if k is Ellipsis)
    if ellipses > 1:
        raise IndexError("an index can only have a single ellipsis ('...')")
    named = sum(1 for k in key if k is not None and k is not Ellipsis)
    if named > ndim:
        raise IndexError(f"too many indices: the array is {ndim}-dimensional, but {named} were indexed")
    out: List[Any] = []
    for k in key:
        if k is Ellipsis:
            out.extend([slice(None)] * (ndim - named))
        else:
            out.append(k)
    if ellipses == 0:
        out.extend([slice(None)] * (ndim - named))
    return out


class ImageArrayProxy:
    """The volumes of an image file as a lazy float32 array of shape (x, y, z, t).

    The axes are NIfTI's and nibabel's: x fastest in the file, then y, then
    the plane z, then the volume t in time order (ascending frame, or gate for
    a gated file). Values are those of ``Image.read``: the stored numbers
    times each matrix's scale factor. Nothing is read until the proxy is
    sliced or turned into an array; ``proxy[..., 3]`` reads volume 3 only,
    and any slice reads one volume at a time, keeping only the part the
    slice selects; a slice that selects some planes (``proxy[:, :, 10, :]``)
    reads only the planes from the first selected to the last. The proxy opens its own record of the file, so it stays
    usable after the Image it came from is closed, and it pickles as its path.

    ``multiplier`` (1.0 for ``Image.dataobj``) calibrates the values as
    ``ecat to-nifti`` does: each product taken in double, rounded once.
    """

    def __init__(self, path: str, shape: Tuple[int, int, int, int], multiplier: float = 1.0) -> None:
        self._path = str(path)
        self._shape = tuple(int(n) for n in shape)
        self._multiplier = float(multiplier)
        self._file: Optional[_ecatio.ImageFile] = None

    @property
    def shape(self) -> Tuple[int, int, int, int]:
        """(x, y, z, t): voxels along x and y, planes, volumes."""
        return self._shape  # type: ignore[return-value]

    @property
    def ndim(self) -> int:
        """4."""
        return len(self._shape)

    @property
    def dtype(self) -> np.dtype[np.float32]:
        """float32, the type of every value handed out."""
        return np.dtype(np.float32)

    @property
    def is_proxy(self) -> bool:
        """True: nibabel's mark of an array proxy."""
        return True

    @property
    def path(self) -> str:
        """The file the proxy reads."""
        return self._path

    def _volume(self, v: int) -> npt.NDArray[np.float32]:
        # (x, y, z) view of one volume as the library reads it (z, y, x).
        with naming(self.path):
            if self._file is None:
                self._file = _ecatio.ImageFile(self._path)
            volume = self._file.read_float(int(v), None)
            if self._multiplier != 1.0:
                for plane in volume:  # in double, rounded once; a plane at a time keeps the memory small
                    plane[...] = plane.astype(np.float64) * self._multiplier
            return volume.transpose(2, 1, 0)

    def _planes(self, v: int, first: int, count: int) -> npt.NDArray[np.float32]:
        # (x, y, count) view of planes [first, first + count) of one volume.
        with naming(self.path):
            if self._file is None:
                self._file = _ecatio.ImageFile(self._path)
            planes = self._file.read_planes(int(v), int(first), int(count))
            if self._multiplier != 1.0:
                for plane in planes:
                    plane[...] = plane.astype(np.float64) * self._multiplier
            return planes.transpose(2, 1, 0)

    def _reader(self, spatial: Tuple[Any, ...]) -> Tuple[Callable[[int], npt.NDArray[np.float32]], Tuple[Any, ...]]:
        """How to read one volume's part for a basic key: the whole volume, or
        only the planes from the first the key selects to the last, with the
        key renumbered over them."""
        z = self._shape[2]
        picked = np.arange(z)[spatial[2]]
        if picked.size == 0 or picked.size == z:
            return self._volume, spatial
        lo, hi = int(picked.min()), int(picked.max()) + 1
        if hi - lo == z:
            return self._volume, spatial
        if _is_int(spatial[2]):
            renumbered: Any = int(picked) - lo
        else:
            step = spatial[2].step or 1
            start = int(picked[0]) - lo
            stop = int(picked[-1]) - lo + (1 if step > 0 else -1)
            renumbered = slice(start, None if stop < 0 else stop, step)
        return (lambda v: self._planes(v, lo, hi - lo)), (spatial[0], spatial[1], renumbered)

    def get_scaled(self, dtype: npt.DTypeLike = None) -> npt.NDArray[Any]:
        """Every volume as one (x, y, z, t) array of stored values times their scale factors.

        ``dtype`` converts the result; it is float32 by default.
        """
        out = self[...]
        return out if dtype is None else out.astype(dtype, copy=False)

    def get_unscaled(self) -> npt.NDArray[np.int16]:
        """Every volume's stored 16-bit values as one (x, y, z, t) int16 array.

        Each volume has its own scale factor (``Image.read_s16`` gives it),
        so these values are comparable within one volume only; ``multiplier``
        is not applied.
        """
        with naming(self.path):
            if self._file is None:
                self._file = _ecatio.ImageFile(self._path)
            out = np.empty(self._shape, dtype=np.int16, order="F")
            for v in range(self._shape[3]):
                values, _ = self._file.read_s16(v, None)
                out[..., v] = values.transpose(2, 1, 0)
            return out

    def __array__(self, dtype: npt.DTypeLike = None, copy: Optional[bool] = None) -> npt.NDArray[Any]:
        return self.get_scaled(dtype)

    def __getitem__(self, key: Any) -> npt.NDArray[Any]:
        keys = _expand(key, 4)
        axes = [k for k in keys if k is not None]
        frame_key = axes[3]
        try:  # numpy's rules for the volume axis, negative and stepped alike
            frames = np.arange(self._shape[3])[frame_key]
        except IndexError as e:
            raise IndexError(f"volume index {frame_key!r} is outside axis 3 (t) of size {self._shape[3]}: {e}") from None
        basic = all(_is_int(k) or isinstance(k, slice) for k in axes)
        if not basic:
            # Fancy indexing: the touched volumes whole, then numpy's own
            # indexing on them with the volume axis renumbered.
            picked = np.atleast_1d(frames)
            stack = np.empty(self._shape[:3] + (len(picked),), dtype=np.float32, order="F")
            for i, v in enumerate(picked):
                stack[..., i] = self._volume(v)
            renumbered = 0 if _is_int(frame_key) else (
                slice(None) if isinstance(frame_key, slice) else np.arange(len(picked)))
            it = iter([axes[0], axes[1], axes[2], renumbered])
            return stack[tuple(None if k is None else next(it) for k in keys)]
        spatial = tuple(axes[:3])
        # The shape of one volume's part, found without reading.
        part_shape = np.broadcast_to(np.float32(0), self._shape[:3])[spatial].shape
        read, spatial = self._reader(spatial)
        if _is_int(frame_key):
            volume = read(int(frames))
            part = volume[spatial]
            # The whole volume is handed out as read; a part is copied, so
            # that the rest of the volume is released.
            out = part if part.size == volume.size else np.array(part)
        else:
            out = np.empty(part_shape + (len(frames),), dtype=np.float32, order="F")
            for i, v in enumerate(frames):
                out[..., i] = read(v)[spatial]
        # None entries add axes of length 1 where they stand among the rest.
        if any(k is None for k in keys):
            shape: List[int] = []
            dims = iter(out.shape)
            for k in keys:
                if k is None:
                    shape.append(1)
                elif not _is_int(k):
                    shape.append(next(dims))
            out = out.reshape(shape)
        return out

    def __reduce__(self) -> Tuple[Any, ...]:
        return (ImageArrayProxy, (self._path, self._shape, self._multiplier))

    def __repr__(self) -> str:
        return "<ecatio.ImageArrayProxy %r shape=%s float32>" % (self._path, self._shape)
