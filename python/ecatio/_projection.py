"""3D sinograms and attenuation files, segment by segment.

Segments are numbered as the file stores them: 0, +1, -1, +2, -2, ... A
segment is a (planes, views, bins) array whatever the file's storage order
(for a view-ordered file, storage_order 0, it is a transposed view of the
values as stored). Frames, gates and beds count from 0 here.
"""

from __future__ import annotations

import operator
import os
from typing import Any, Dict, List, Optional, Sequence, Tuple, TypeVar, Union

import numpy as np
import numpy.typing as npt

from . import _ecatio
from ._errors import close_after_block, naming


def _error(text: str, code: str) -> _ecatio.EcatError:
    # As the extension raises them: the code by its ecat_error_code name.
    e = _ecatio.EcatError(text)
    e.code = _ecatio.error_codes[code]
    return e

PathLike = Union[str, "os.PathLike[str]"]  # a file name
Shape3 = Tuple[int, int, int]
_Self = TypeVar("_Self", bound="_Closing")


def _plane_list(entries: Sequence[int]) -> List[int]:
    groups = []
    for n in entries:
        if n < 1:
            break
        groups.append(n)
    return groups


def _segments(groups: Sequence[int]) -> List[int]:
    out = [0] if groups else []
    for k in range(1, len(groups)):
        out += [k, -k]
    return out


def _segment_planes(groups: Sequence[int], segment: int) -> int:
    k = abs(int(segment))
    if k >= len(groups):
        raise IndexError("segment %d is not in the plane list %s" % (segment, groups))
    return groups[0] if k == 0 else groups[k] // 2


def _to_planes_views_bins(a: npt.NDArray[Any], storage_order: int) -> npt.NDArray[Any]:
    return a.transpose(1, 0, 2) if storage_order == 0 else a


def _to_file_order(data: npt.ArrayLike, storage_order: int, dtype: npt.DTypeLike) -> npt.NDArray[Any]:
    data = np.asarray(data, dtype=dtype)
    if data.ndim == 3 and storage_order == 0:
        data = data.transpose(1, 0, 2)
    return np.ascontiguousarray(data)


def _whole(name: str, value: Any, least: Optional[int] = 0) -> int:
    """value as an int: TypeError for anything that is not an integer (1.5, "2"), ValueError below least."""
    try:
        i = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if least is not None and i < least:
        raise ValueError(f"{name} must be {least} or more, not {i}")
    return i


def _address(segment: Any, frame: Any, gate: Any, bed: Any) -> Tuple[int, int, int, int]:
    """segment (any sign), frame, gate and bed (from 0) checked as integers."""
    return (_whole("segment", segment, None), _whole("frame", frame), _whole("gate", gate), _whole("bed", bed))


class _Closing:
    def close(self) -> None:
        raise NotImplementedError

    def __enter__(self: _Self) -> _Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class Sinogram(_Closing):
    """A 3D sinogram file (Short3dSinogram or Float3dSinogram) opened for reading.

    ``header`` is the main header copy the library keeps, ``geometry`` the
    first matrix's geometry and ``matrices`` one dict per matrix (counts,
    times, singles) in directory order; together they describe the file
    fully enough to write a new one (see create_sinogram).

    ``dtype`` is int16 (Short3dSinogram) or float32 (Float3dSinogram);
    ``plane_list`` the planes of each segment group, ``segments`` the
    segment numbers in storage order (0, +1, -1, ...), ``views`` the angles
    and ``bins`` the radial elements of every segment.
    """

    def __init__(self, path: PathLike) -> None:
        """Open ``path``; raises EcatError (an OSError) when the library cannot."""
        with naming(str(path)):
            self.path: str = str(path)
            self._file = _ecatio.SinoFile(self.path)
            self.header: Dict[str, Any] = self._file.header()
            self.geometry: Dict[str, Any] = self._file.geometry()
            self.matrices: List[Dict[str, Any]] = self._file.matrices()
            self.file_type_name: str = self.header["file_type"]
            self.dtype: np.dtype[Any] = np.dtype(np.float32 if self._file.is_float else np.int16)
            self.plane_list: List[int] = _plane_list(self.geometry["num_z_elements"])
            self.segments: List[int] = _segments(self.plane_list)
            self.views: int = self.geometry["num_angles"]
            self.bins: int = self.geometry["num_r_elements"]

    def segment_shape(self, segment: int) -> Shape3:
        """(planes, views, bins) of a segment; IndexError for a segment the file does not hold."""
        return (_segment_planes(self.plane_list, segment), self.views, self.bins)

    @property
    def segment_sizes(self) -> Dict[int, int]:
        """Values per segment, in storage order, as {segment: count}."""
        return {s: int(np.prod(self.segment_shape(s))) for s in self.segments}

    def read(self, segment: int = 0, frame: int = 0, gate: int = 0, bed: int = 0) -> npt.NDArray[Any]:
        """One segment of the matrix of frame, gate and bed (all from 0) as a (planes, views, bins) array.

        The values are stored counts as the file holds them, in ``dtype``,
        with no scale applied.
        """
        with naming(self.path):
            segment, frame, gate, bed = _address(segment, frame, gate, bed)
            a = self._file.read(segment, bed, gate + 1, frame + 1)
            return _to_planes_views_bins(a, self.geometry["storage_order"])

    def close(self) -> None:
        """Release the library's record; reads after it raise EcatError."""
        self._file.close()

    def __reduce__(self) -> Tuple[Any, ...]:
        return (Sinogram, (self.path,))

    def __repr__(self) -> str:
        return "<ecatio.Sinogram %r %s segments=%d>" % (self.path, self.file_type_name, len(self.segments))


class SinogramWriter(_Closing):
    """A new 3D sinogram file, written segment by segment.

    The first segment written for a matrix creates it with every other
    segment zero. int16 data make a Short3dSinogram, float32 data a
    Float3dSinogram; values are stored as given.
    """

    def __init__(self, path: PathLike, header: Dict[str, Any], geometry: Dict[str, Any],
                 matrices: Sequence[Dict[str, Any]]) -> None:
        """Create ``path`` with main-header fields ``header``, the ``geometry`` of every matrix and one dict
        per matrix (``matrices``), as Sinogram describes a file."""
        with naming(str(path), creating=True):
            self.path: str = str(path)
            self.geometry: Dict[str, Any] = dict(geometry)
            self.plane_list: List[int] = _plane_list(self.geometry.get("num_z_elements", []))
            self._writer = _ecatio.SinoWriter(self.path, dict(header), self.geometry, [dict(m) for m in matrices])

    def write(self, segment: int, data: npt.ArrayLike, frame: int = 0, gate: int = 0, bed: int = 0) -> None:
        """Write one segment, a (planes, views, bins) array, of the matrix of frame, gate and bed (all from 0)."""
        with naming(self.path):
            segment, frame, gate, bed = _address(segment, frame, gate, bed)
            storage_order = self.geometry.get("storage_order", 0)
            if np.asarray(data).dtype == np.int16:
                self._writer.write_s16(segment, _to_file_order(data, storage_order, np.int16), bed, gate, frame)
            else:
                self._writer.write_float(segment, _to_file_order(data, storage_order, np.float32), bed, gate, frame)

    def close(self) -> None:
        """Finish the file; raises EcatError when that fails."""
        with naming(self.path):
            self._writer.close()

    def __exit__(self, *exc: object) -> None:
        close_after_block(self.close, bool(exc) and exc[0] is not None)


def create_sinogram(path: PathLike, template: Optional[Sinogram] = None, header: Optional[Dict[str, Any]] = None,
                    geometry: Optional[Dict[str, Any]] = None,
                    matrices: Optional[Sequence[Dict[str, Any]]] = None) -> SinogramWriter:
    """A SinogramWriter described by a template Sinogram, or by header, geometry and matrices dicts.

    Given dicts replace the template's values field by field; fields given
    nowhere are 0.
    """
    h = dict(template.header) if template is not None else {}
    g = dict(template.geometry) if template is not None else {}
    m = [dict(x) for x in template.matrices] if template is not None else []
    h.update(header or {})
    g.update(geometry or {})
    if matrices is not None:
        m = [dict(x) for x in matrices]
    h.pop("file_type", None)  # the writer sets the file type from the data
    return SinogramWriter(path, h, g, m)


class Attenuation(_Closing):
    """An attenuation file (AttenCor) opened for reading, through the matrix toolbox.

    ``header`` is the main header, ``matrices`` the directory, ``subheader``
    the first matrix's attenuation subheader; segments are numbered and
    shaped as a Sinogram's (``plane_list``, ``segments``, ``views``, ``bins``).
    """

    dtype: np.dtype[np.float32] = np.dtype(np.float32)

    def __init__(self, path: PathLike) -> None:
        """Open ``path``; raises EcatError (an OSError) when the library cannot."""
        with naming(str(path)):
            self.path: str = str(path)
            self._closed = False
            self.header: Dict[str, Any] = _ecatio.main_header(self.path)
            self.matrices: List[Dict[str, Any]] = _ecatio.directory(self.path)
            if not self.matrices:
                raise _error("%s contains NO matrix" % self.path, "UNSUPPORTED")
            self.subheader: Dict[str, Any] = _ecatio.attn_subheader(self.path, self.matrices[0]["matnum"])
            self.plane_list: List[int] = _plane_list(self.subheader["z_elements"])
            self.segments: List[int] = _segments(self.plane_list)
            self.views: int = self.subheader["num_angles"]
            self.bins: int = self.subheader["num_r_elements"]

    def segment_shape(self, segment: int) -> Shape3:
        """(planes, views, bins) of a segment; IndexError for a segment the file does not hold."""
        return (_segment_planes(self.plane_list, segment), self.views, self.bins)

    def read(self, segment: int = 0, frame: int = 0, gate: int = 0, bed: int = 0) -> npt.NDArray[np.float32]:
        """One segment of the matrix of frame, gate and bed (all from 0) as float32 (planes, views, bins).

        The values are the stored attenuation factors, unscaled.
        """
        with naming(self.path):
            segment, frame, gate, bed = _address(segment, frame, gate, bed)
            if self._closed:
                raise _error(f"the attenuation file '{self.path}' is closed", "ARGUMENT")
            matnum = _ecatio.mat_numcod(frame + 1, 1, gate + 1, 0, bed)
            # A file of one matrix numbered otherwise (plane 0, say) gives it as
            # the first matrix; any other address is one the file does not hold.
            numbers = [m["matnum"] for m in self.matrices]
            if matnum not in numbers and len(numbers) == 1 and (frame, gate, bed) == (0, 0, 0):
                matnum = numbers[0]
            a, sh = _ecatio.read_attenuation(self.path, int(matnum), segment)
            return _to_planes_views_bins(a, sh["storage_order"])

    def close(self) -> None:
        """Every read opens the file afresh; after close() reads are refused, as for the other files."""
        self._closed = True

    def __reduce__(self) -> Tuple[Any, ...]:
        return (Attenuation, (self.path,))

    def __repr__(self) -> str:
        return "<ecatio.Attenuation %r segments=%d>" % (self.path, len(self.segments))


class AttenuationWriter(_Closing):
    """A new attenuation file, written segment by segment (floats, stored unscaled)."""

    def __init__(self, path: PathLike, header: Dict[str, Any], subheader: Dict[str, Any]) -> None:
        """Create ``path`` with main-header fields ``header`` and the attenuation ``subheader`` of its matrices."""
        with naming(str(path), creating=True):
            self.path: str = str(path)
            self.subheader: Dict[str, Any] = dict(subheader)
            h = dict(header)
            h.pop("file_type", None)
            self._writer = _ecatio.AttnWriter(self.path, h)

    def write(self, segment: int, data: npt.ArrayLike, frame: int = 0, gate: int = 0, bed: int = 0) -> None:
        """Write one segment, a float (planes, views, bins) array, of the matrix of frame, gate and bed (all from 0)."""
        with naming(self.path):
            matnum = _ecatio.mat_numcod(int(frame) + 1, 1, int(gate) + 1, 0, int(bed))
            data = _to_file_order(data, self.subheader.get("storage_order", 0), np.float32)
            self._writer.write(matnum, int(segment), data, self.subheader)

    def close(self) -> None:
        """Finish the file; raises EcatError when that fails."""
        with naming(self.path):
            self._writer.close()


def create_attenuation(path: PathLike, template: Optional[Attenuation] = None,
                       header: Optional[Dict[str, Any]] = None,
                       subheader: Optional[Dict[str, Any]] = None) -> AttenuationWriter:
    """An AttenuationWriter described by a template Attenuation and/or header and subheader dicts."""
    h = dict(template.header) if template is not None else {}
    s = dict(template.subheader) if template is not None else {}
    h.update(header or {})
    s.update(subheader or {})
    return AttenuationWriter(path, h, s)
