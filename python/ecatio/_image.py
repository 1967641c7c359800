"""Image and projection volumes."""

from collections import namedtuple

import numpy as np

from . import _ecatio

Frame = namedtuple("Frame", "number start duration")
Frame.__doc__ = "One volume: its frame (or gate) number, start and duration in seconds."

Calibration = namedtuple("Calibration", "unit multiplier factor")
Calibration.__doc__ = """The unit of converted values: ``read()`` values times ``multiplier`` are in ``unit``
("Bq/cc", "ECAT counts/sec", "Labels" or "Unknown"); ``factor`` is the main header's ecat_calibration_factor."""


def calibration_rule(calibration_units, factor, labels):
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
    """

    dtype = np.dtype(np.float32)

    def __init__(self, path):
        self._file = _ecatio.ImageFile(str(path))
        d = self._file.description()
        v = self._file.volumes()
        self.path = str(path)
        self.shape = tuple(d["shape"])
        self.voxel_size = tuple(float(s) for s in d["voxel_size"])
        self.gated = d["gated"]
        self.file_type = d["type"]
        self.file_type_name = FILE_TYPE_NAMES.get(self.file_type, str(self.file_type))
        self.data_kind = d["data_kind"]
        self.unit = d["unit"]
        self.calibration_factor = float(d["calibration_factor"])
        self.radiopharmaceutical = d["radiopharmaceutical"]
        self.isotope_halflife = float(d["isotope_halflife"])
        self.scan_start_time = d["scan_start_time"]
        self.processing_code = d["proc_code"]
        self.processing = d["proc_names"].split()
        self.frames = [Frame(n, s / 1000.0, t / 1000.0)
                       for n, s, t in zip(v["number"], v["start_ms"], v["duration_ms"])]
        self.scale_factors = [float(s) for s in v["scale"]]
        self._header = None

    # --- facts -------------------------------------------------------------
    @property
    def ndim(self):
        return 4

    def __len__(self):
        return self.shape[0]

    @property
    def frame_start(self):
        """Start of each volume in seconds, in time order."""
        return np.array([f.start for f in self.frames])

    @property
    def frame_duration(self):
        """Duration of each volume in seconds, in time order."""
        return np.array([f.duration for f in self.frames])

    @property
    def header(self):
        """The main header as a dict."""
        if self._header is None:
            self._header = _ecatio.main_header(self.path)
        return dict(self._header)

    def subheader(self, v=0):
        """The image subheader of volume v (of its first matrix) as a dict."""
        return _ecatio.image_subheader(self.path, self._first_matnum(v))

    def _first_matnum(self, v):
        number = self.frames[self._index(v)].number
        entries = _ecatio.directory(self.path)
        for e in entries:
            if (e["gate"] if self.gated else e["frame"]) == number:
                return e["matnum"]
        return entries[0]["matnum"]

    def _index(self, v):
        v = int(v)
        if v < 0:
            v += self.shape[0]
        return v

    # --- data --------------------------------------------------------------
    def read(self, v=0, dtype=np.float32, out=None):
        """Volume v as float32 (z, y, x); with dtype=np.int16 a pair (int16 array, scale).

        With out (a C-contiguous array of the volume's shape and dtype) the
        volume is read into it, which spares fresh memory on every read.
        """
        if np.dtype(dtype) == np.int16:
            return self.read_s16(v, out)
        if np.dtype(dtype) != np.float32:
            raise ValueError("dtype must be float32 or int16")
        return self._file.read_float(self._index(v), out)

    def read_s16(self, v=0, out=None):
        """Volume v as stored 16-bit values and the scale that turns them into read() values."""
        return self._file.read_s16(self._index(v), out)

    def read_all(self):
        """Every volume, in time order, as one float32 (t, z, y, x) array."""
        return self._file.read_all()

    def calibration(self, not_labels=False):
        """The unit rule of converted values (a Calibration); ``not_labels`` reads a label map (every
        scale exactly 1.0) as an image, as ``ecat to-nifti --not-labels`` does."""
        h = self.header
        return calibration_rule(h["calibration_units"], h["ecat_calibration_factor"],
                                self.unit == "Labels" and not not_labels)

    def to_nibabel(self, orientation="patient", not_labels=False):
        """The volumes as a nibabel.Nifti1Image with the voxel-to-world mapping and the values
        (``calibration()``) of ``ecat to-nifti``."""
        from ._nifti import to_nifti1
        return to_nifti1(self, orientation, not_labels)

    # --- life --------------------------------------------------------------
    def close(self):
        self._file.close()

    @property
    def closed(self):
        return self._file.closed

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __reduce__(self):
        # Another process reopens the file by its path.
        return (Image, (self.path,))

    def __repr__(self):
        return "<ecatio.Image %r %s shape=%s>" % (self.path, self.file_type_name, self.shape)


class ImageWriter:
    """A PetVolume (.v) or projection (.p) file written with a read Image as template.

    It takes the template's sizes, volumes, timing and calibration; each
    matrix's subheader comes from the template file's matching matrix. The
    file is finished by close() (or leaving the with block).
    """

    def __init__(self, path, template, calibrated=False):
        self.path = str(path)
        self._writer = _ecatio.ImageWriter(self.path, template._file, bool(calibrated))
        self.shape = tuple(self._writer.shape)

    def write(self, v, data, scale=None):
        """Write volume v: floats (a scale is chosen), or int16 values with their scale."""
        data = np.asarray(data)
        if data.dtype == np.int16:
            self._writer.write_s16(int(v), np.ascontiguousarray(data), 1.0 if scale is None else float(scale))
        else:
            if scale is not None:
                raise ValueError("a scale goes with int16 data only")
            self._writer.write_float(int(v), data)

    def close(self):
        self._writer.close()

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc):
        self.close()


def create_image(path, template, volumes=None, calibrated=False):
    """Create an image file from a template Image; with volumes (t, z, y, x), write them all and finish it."""
    w = ImageWriter(path, template, calibrated)
    if volumes is None:
        return w
    with w:
        volumes = np.asarray(volumes)
        if volumes.ndim == 3:
            volumes = volumes[np.newaxis]
        for v in range(volumes.shape[0]):
            w.write(v, volumes[v])
    return None
