"""3D sinograms and attenuation files, segment by segment.

Segments are numbered as the file stores them: 0, +1, -1, +2, -2, ... A
segment is a (planes, views, bins) array whatever the file's storage order
(for a view-ordered file, storage_order 0, it is a transposed view of the
values as stored). Frames, gates and beds count from 0 here.
"""

import numpy as np

from . import _ecatio


def _plane_list(entries):
    groups = []
    for n in entries:
        if n < 1:
            break
        groups.append(n)
    return groups


def _segments(groups):
    out = [0] if groups else []
    for k in range(1, len(groups)):
        out += [k, -k]
    return out


def _segment_planes(groups, segment):
    k = abs(int(segment))
    if k >= len(groups):
        raise IndexError("segment %d is not in the plane list %s" % (segment, groups))
    return groups[0] if k == 0 else groups[k] // 2


def _to_planes_views_bins(a, storage_order):
    return a.transpose(1, 0, 2) if storage_order == 0 else a


def _to_file_order(data, storage_order, dtype):
    data = np.asarray(data, dtype=dtype)
    if data.ndim == 3 and storage_order == 0:
        data = data.transpose(1, 0, 2)
    return np.ascontiguousarray(data)


class _Closing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Sinogram(_Closing):
    """A 3D sinogram file (Short3dSinogram or Float3dSinogram) opened for reading.

    ``header`` is the main header copy the library keeps, ``geometry`` the
    first matrix's geometry and ``matrices`` one dict per matrix (counts,
    times, singles) in directory order; together they describe the file
    fully enough to write a new one (see create_sinogram).
    """

    def __init__(self, path):
        self.path = str(path)
        self._file = _ecatio.SinoFile(self.path)
        self.header = self._file.header()
        self.geometry = self._file.geometry()
        self.matrices = self._file.matrices()
        self.file_type_name = self.header["file_type"]
        self.dtype = np.dtype(np.float32 if self._file.is_float else np.int16)
        self.plane_list = _plane_list(self.geometry["num_z_elements"])
        self.segments = _segments(self.plane_list)
        self.views = self.geometry["num_angles"]
        self.bins = self.geometry["num_r_elements"]

    def segment_shape(self, segment):
        """(planes, views, bins) of a segment."""
        return (_segment_planes(self.plane_list, segment), self.views, self.bins)

    @property
    def segment_sizes(self):
        """Values per segment, in storage order, as {segment: count}."""
        return {s: int(np.prod(self.segment_shape(s))) for s in self.segments}

    def read(self, segment=0, frame=0, gate=0, bed=0):
        """One segment of the matrix of frame, gate and bed (all from 0) as (planes, views, bins)."""
        a = self._file.read(int(segment), int(bed), int(gate) + 1, int(frame) + 1)
        return _to_planes_views_bins(a, self.geometry["storage_order"])

    def close(self):
        self._file.close()

    def __reduce__(self):
        return (Sinogram, (self.path,))

    def __repr__(self):
        return "<ecatio.Sinogram %r %s segments=%d>" % (self.path, self.file_type_name, len(self.segments))


class SinogramWriter(_Closing):
    """A new 3D sinogram file, written segment by segment.

    The first segment written for a matrix creates it with every other
    segment zero. int16 data make a Short3dSinogram, float32 data a
    Float3dSinogram; values are stored as given.
    """

    def __init__(self, path, header, geometry, matrices):
        self.path = str(path)
        self.geometry = dict(geometry)
        self.plane_list = _plane_list(self.geometry.get("num_z_elements", []))
        self._writer = _ecatio.SinoWriter(self.path, dict(header), self.geometry, [dict(m) for m in matrices])

    def write(self, segment, data, frame=0, gate=0, bed=0):
        """Write one segment (planes, views, bins) of the matrix of frame, gate and bed (all from 0)."""
        storage_order = self.geometry.get("storage_order", 0)
        if np.asarray(data).dtype == np.int16:
            self._writer.write_s16(int(segment), _to_file_order(data, storage_order, np.int16), int(bed), int(gate), int(frame))
        else:
            self._writer.write_float(int(segment), _to_file_order(data, storage_order, np.float32), int(bed), int(gate),
                                     int(frame))

    def close(self):
        self._writer.close()


def create_sinogram(path, template=None, header=None, geometry=None, matrices=None):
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
    """An attenuation file (AttenCor) opened for reading, through the matrix toolbox."""

    dtype = np.dtype(np.float32)

    def __init__(self, path):
        self.path = str(path)
        self.header = _ecatio.main_header(self.path)
        self.matrices = _ecatio.directory(self.path)
        if not self.matrices:
            raise _ecatio.EcatError("%s contains NO matrix" % self.path)
        self.subheader = _ecatio.attn_subheader(self.path, self.matrices[0]["matnum"])
        self.plane_list = _plane_list(self.subheader["z_elements"])
        self.segments = _segments(self.plane_list)
        self.views = self.subheader["num_angles"]
        self.bins = self.subheader["num_r_elements"]


    def segment_shape(self, segment):
        return (_segment_planes(self.plane_list, segment), self.views, self.bins)

    def read(self, segment=0, frame=0, gate=0, bed=0):
        """One segment of the matrix of frame, gate and bed (all from 0) as float32 (planes, views, bins)."""
        matnum = _ecatio.mat_numcod(int(frame) + 1, 1, int(gate) + 1, 0, int(bed))
        if len(self.matrices) == 1:
            matnum = self.matrices[0]["matnum"]
        a, sh = _ecatio.read_attenuation(self.path, int(matnum), int(segment))
        return _to_planes_views_bins(a, sh["storage_order"])

    def close(self):
        pass

    def __reduce__(self):
        return (Attenuation, (self.path,))

    def __repr__(self):
        return "<ecatio.Attenuation %r segments=%d>" % (self.path, len(self.segments))


class AttenuationWriter(_Closing):
    """A new attenuation file, written segment by segment (floats, stored unscaled)."""

    def __init__(self, path, header, subheader):
        self.path = str(path)
        self.subheader = dict(subheader)
        h = dict(header)
        h.pop("file_type", None)
        self._writer = _ecatio.AttnWriter(self.path, h)

    def write(self, segment, data, frame=0, gate=0, bed=0):
        """Write one segment (planes, views, bins) of the matrix of frame, gate and bed (all from 0)."""
        matnum = _ecatio.mat_numcod(int(frame) + 1, 1, int(gate) + 1, 0, int(bed))
        data = _to_file_order(data, self.subheader.get("storage_order", 0), np.float32)
        self._writer.write(matnum, int(segment), data, self.subheader)

    def close(self):
        self._writer.close()


def create_attenuation(path, template=None, header=None, subheader=None):
    """An AttenuationWriter described by a template Attenuation and/or header and subheader dicts."""
    h = dict(template.header) if template is not None else {}
    s = dict(template.subheader) if template is not None else {}
    h.update(header or {})
    s.update(subheader or {})
    return AttenuationWriter(path, h, s)
