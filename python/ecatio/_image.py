"""Image and projection volumes."""

from __future__ import annotations

import operator
import os
from collections import namedtuple
from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _ecatio
from ._errors import close_after_block, naming
from ._proxy import ImageArrayProxy

PathLike = Union[str, "os.PathLike[str]"]  # a file name

Frame = namedtuple("Frame", "number start duration")
Frame.__doc__ = "One volume: its frame (or gate) number, start and duration in seconds (floats)."

Calibration = namedtuple("Calibration", "unit multiplier factor")
Calibration.__doc__ = """The unit of converted values: ``read()`` values times ``multiplier`` are in ``unit``
("Bq/cc", "ECAT counts/sec", "Labels" or "Unknown"); ``factor`` is the main header's ecat_calibration_factor."""


def calibration_rule(calibration_units: int, factor: float, labels: bool) -> Calibration:
    """The unit rule that ``ecat to-nifti`` follows, for a main header's units code and factor.

    A calibrated file (code 1) holds Bq/cc already: its factor is not applied
    again. ECAT counts (code 0) with a factor other than 0 or 1 are calibrated
    on output, times the factor, in Bq/cc. Other files keep the values read.
    A label map (``labels``) keeps its stored numbers.
    """
    factor = float(factor)
    finite = np.isfinite(factor)
    if labels:
        return Calibration("Labels", 1.0, factor)
    if calibration_units == 1 and finite and factor != 0.0:
        return Calibration("Bq/cc", 1.0, factor)
    if calibration_units == 0 and finite and factor > 0.0 and factor != 1.0:
        return Calibration("Bq/cc", factor, factor)
    if calibration_units == 0:
        return Calibration("ECAT counts/sec", 1.0, factor)
    return Calibration("Unknown", 1.0, factor)

FILE_TYPE_NAMES = {2: "PetImage", 7: "PetVolume", 9: "Projection"}


class Image:
    """An image or projection file opened for reading.

    Volumes are numbered from 0 in time order (ascending frame, or gate for
    a gated file). A volume is a (z, y, x) array in the file's own order: x
    fastest, plane 0 first. ``shape`` is (t, z, y, x) and is known without
    reading any data. Values are the stored numbers times their scale factor.
    ``unit`` and ``calibration_factor`` are the library's record: a "Bq/cc"
    file's values are Bq/cc as read, its factor already applied.
    ``calibration()`` says the unit of converted values (``to_nibabel``,
    ``ecat to-nifti``), which calibrates ECAT counts that carry a factor.
    ``dataobj`` is the same volumes as a lazy (x, y, z, t) array proxy.

    Attributes known on open, before any data are read:
    ``path``; ``shape`` (t, z, y, x); ``voxel_size`` (x, y, z) in mm;
    ``frames``, one Frame per volume (number, start and duration in
    seconds); ``scale_factors`` per volume; ``unit``; ``calibration_factor``;
    ``radiopharmaceutical``; ``isotope_halflife`` in seconds;
    ``scan_start_time`` in seconds since 1970-01-01 UTC; ``processing_code``
    and ``processing`` (the names of the steps applied); ``gated``;
    ``file_type`` (2, 7 or 9) and ``file_type_name``; ``data_kind``.
    """

    dtype: np.dtype[np.float32] = np.dtype(np.float32)

    def __init__(self, path: PathLike) -> None:
        """Open ``path`` for reading; raises EcatError (an OSError naming the file) when the library cannot."""
        self.path: str = str(path)
        with naming(self.path):
            self._file = _ecatio.ImageFile(self.path)
            d = self._file.description()
            v = self._file.volumes()
        self.shape: Tuple[int, int, int, int] = tuple(d["shape"])  # type: ignore[assignment]
        self.voxel_size: Tuple[float, float, float] = tuple(float(s) for s in d["voxel_size"])  # type: ignore[assignment]
        self.gated: bool = d["gated"]
        self.file_type: int = d["type"]
        self.file_type_name: str = FILE_TYPE_NAMES.get(self.file_type, str(self.file_type))
        self.data_kind: str = d["data_kind"]
        self.unit: str = d["unit"]
        self.calibration_factor: float = float(d["calibration_factor"])
        self.radiopharmaceutical: str = d["radiopharmaceutical"]
        self.isotope_halflife: float = float(d["isotope_halflife"])
        self.scan_start_time: int = d["scan_start_time"]
        self.processing_code: int = d["proc_code"]
        self.processing: List[str] = d["proc_names"].split()
        self.frames: List[Frame] = [Frame(n, s / 1000.0, t / 1000.0)
                                    for n, s, t in zip(v["number"], v["start_ms"], v["duration_ms"])]
        self.scale_factors: List[float] = [float(s) for s in v["scale"]]
        self._header: Optional[Dict[str, Any]] = None
        self._dataobj: Optional[ImageArrayProxy] = None

    # --- facts -------------------------------------------------------------
    @property
    def ndim(self) -> int:
        """4: the axes of ``shape``, (t, z, y, x)."""
        return 4

    def __len__(self) -> int:
        return self.shape[0]

    @property
    def frame_start(self) -> npt.NDArray[np.float64]:
        """Start of each volume in seconds, in time order."""
        return np.array([f.start for f in self.frames])

    @property
    def frame_duration(self) -> npt.NDArray[np.float64]:
        """Duration of each volume in seconds, in time order."""
        return np.array([f.duration for f in self.frames])

    @property
    def dataobj(self) -> ImageArrayProxy:
        """The volumes as a lazy float32 array of shape (x, y, z, t), nibabel's axis order.

        An array proxy as nibabel defines one (``shape``, ``dtype``, ``ndim``,
        ``is_proxy``, ``__array__``, slicing): ``img.dataobj[..., 3]`` reads
        volume 3 alone, every slice reads one volume at a time, and a slice of
        some planes reads only those planes of each volume. Values
        are those of ``read``.
        """
        if self._dataobj is None:
            t, z, y, x = self.shape
            self._dataobj = ImageArrayProxy(self.path, (x, y, z, t))
        return self._dataobj

    @property
    def header(self) -> Dict[str, Any]:
        """The main header as a dict, with the ECAT 7 field names (ECAT 6 headers presented alike)."""
        if self._header is None:
            self._header = _ecatio.main_header(self.path)
        return dict(self._header)

    def subheader(self, v: int = 0) -> Dict[str, Any]:
        """The image subheader of volume v (of its first matrix) as a dict; v counts from 0 in time order."""
        with naming(self.path):
            return _ecatio.image_subheader(self.path, self._first_matnum(v))

    def _first_matnum(self, v: int) -> int:
        number = self.frames[self._index(v)].number
        entries = _ecatio.directory(self.path)
        for e in entries:
            if (e["gate"] if self.gated else e["frame"]) == number:
                return e["matnum"]
        return entries[0]["matnum"]

    def _index(self, v: int) -> int:
        try:
            i = operator.index(v)
        except TypeError:
            raise TypeError(f"v must be an integer volume index, not {type(v).__name__}") from None
        # A volume past the end is the library's to refuse, in its own words.
        return i + self.shape[0] if i < 0 else i

    # --- data --------------------------------------------------------------
    def read(self, v: int = 0, dtype: npt.DTypeLike = np.float32,
             out: Optional[npt.NDArray[Any]] = None) -> Any:
        """Volume v (from 0, negative from the end, in time order) as a float32 (z, y, x) array.

        Values are the stored numbers times the volume's scale factor, in
        ``unit``. With dtype=np.int16 the result is a pair (int16 (z, y, x)
        array of stored values, scale). With out (a writeable C-contiguous
        array of the volume's shape and dtype) the volume is read into it,
        which spares fresh memory on every read.
        """
        with naming(self.path):
            if np.dtype(dtype) == np.int16:
                return self.read_s16(v, out)
            if np.dtype(dtype) != np.float32:
                raise ValueError(f"dtype must be float32 or int16, not {np.dtype(dtype)}")
            return self._file.read_float(self._index(v), out)

    def read_s16(self, v: int = 0,
                 out: Optional[npt.NDArray[np.int16]] = None) -> Tuple[npt.NDArray[np.int16], float]:
        """Volume v as its stored 16-bit values, (z, y, x), and the scale that turns them into read() values."""
        with naming(self.path):
            return self._file.read_s16(self._index(v), out)

    def read_all(self) -> npt.NDArray[np.float32]:
        """Every volume, in time order, as one float32 (t, z, y, x) array (values as ``read``)."""
        with naming(self.path):
            return self._file.read_all()

    def calibration(self, not_labels: bool = False) -> Calibration:
        """The unit rule of converted values (a Calibration); ``not_labels`` reads a label map (every
        scale exactly 1.0) as an image, as ``ecat to-nifti --not-labels`` does."""
        h = self.header
        return calibration_rule(h["calibration_units"], h["ecat_calibration_factor"],
                                self.unit == "Labels" and not not_labels)

    def to_nibabel(self, orientation: str = "patient", not_labels: bool = False) -> Any:
        """The volumes as a nibabel.Nifti1Image with the voxel-to-world mapping and the values
        (``calibration()``) of ``ecat to-nifti``.

        Its data stay in the file: the image's ``dataobj`` is an array proxy
        of shape (x, y, z, t) that reads a volume when a slice needs it.
        World coordinates are in mm (+x right, +y anterior, +z superior),
        times in seconds. ``orientation="stored"`` gives the plain diagonal
        mapping centred on 0. Needs nibabel.
        """
        from ._nifti import to_nifti1
        return to_nifti1(self, orientation, not_labels)

    def save_nifti(self, path: Union[str, "os.PathLike[str]"], orientation: str = "patient", not_labels: bool = False,
                   threads: Optional[int] = None, level: Optional[int] = None) -> None:
        """Writes the volumes as ``path`` (.nii or .nii.gz), byte for byte the NIfTI file of ``ecat
        to-nifti`` (without its sidecar), through the tool's own writer: a .nii.gz is compressed on
        ``threads`` threads (default: one per core), at ``level`` 1 to 12 (default 3)."""
        from ._nifti import save_nifti
        save_nifti(self, path, orientation, not_labels, threads, level)

    # --- life --------------------------------------------------------------
    def close(self) -> None:
        """Release the library's record; reads after it raise EcatError. ``dataobj`` stays usable."""
        self._file.close()

    @property
    def closed(self) -> bool:
        """Whether close() was called."""
        return self._file.closed

    def __enter__(self) -> "Image":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __reduce__(self) -> Tuple[Any, ...]:
        # Another process reopens the file by its path.
        return (Image, (self.path,))

    def __repr__(self) -> str:
        return "<ecatio.Image %r %s shape=%s>" % (self.path, self.file_type_name, self.shape)


class ImageWriter:
    """A PetVolume (.v) or projection (.p) file written with a read Image as template.

    It takes the template's sizes, volumes, timing and calibration; each
    matrix's subheader comes from the template file's matching matrix. The
    file is finished by close() (or leaving the with block).
    """

    def __init__(self, path: PathLike, template: Image, calibrated: bool = False) -> None:
        """Create ``path`` modelled on ``template``; ``calibrated`` marks float values as already in Bq/cc."""
        with naming(str(path), creating=True):
            if not isinstance(template, Image):
                raise TypeError(f"template must be an ecatio.Image, not {type(template).__name__}")
            self.path: str = str(path)
            self._writer = _ecatio.ImageWriter(self.path, template._file, bool(calibrated))
            self.shape: Tuple[int, int, int, int] = tuple(self._writer.shape)  # type: ignore[assignment]

    def write(self, v: int, data: npt.ArrayLike, scale: Optional[float] = None) -> None:
        """Write volume v (from 0, in time order) from a (z, y, x) array.

        Floats are quantised to 16 bits with a scale chosen for them; int16
        values are stored as given with their ``scale`` (1.0 by default).
        """
        with naming(self.path):
            try:
                v = operator.index(v)
            except TypeError:
                raise TypeError(f"v must be an integer volume index, not {type(v).__name__}") from None
            data = np.asarray(data)
            if data.dtype == np.int16:
                self._writer.write_s16(v, np.ascontiguousarray(data), 1.0 if scale is None else float(scale))
            else:
                if scale is not None:
                    raise ValueError("a scale goes with int16 data only")
                self._writer.write_float(v, data)

    def close(self) -> None:
        """Finish the file (its main header); raises EcatError when that fails."""
        with naming(self.path):
            self._writer.close()

    def __enter__(self) -> "ImageWriter":
        return self

    def __exit__(self, exc_type: object, *exc: object) -> None:
        close_after_block(self.close, exc_type is not None)


def create_image(path: PathLike, template: Image, volumes: Optional[npt.ArrayLike] = None,
                 calibrated: bool = False) -> Optional[ImageWriter]:
    """Create an image file from a template Image.

    With ``volumes`` (a (t, z, y, x) array, or one (z, y, x) volume) every
    volume is written and the file finished, and None is returned; without
    them an open ImageWriter is returned.
    """
    w = ImageWriter(path, template, calibrated)
    if volumes is None:
        return w
    with w:
        stack = np.asarray(volumes)
        if stack.ndim == 3:
            stack = stack[np.newaxis]
        for v in range(stack.shape[0]):
            w.write(v, stack[v])
    return None
