"""Image volumes as NIfTI-1, with the voxel-to-world mapping of ``ecat to-nifti``.

World coordinates are NIfTI's (mm, +x right, +y anterior, +z superior) and
voxels stay in stored order (x fastest, then y, then plane). The "patient"
mapping puts the anatomy where nibabel's own ECAT reader puts it: nibabel
reverses y and plane for the feet-first patient_orientation codes (0, 2, 4,
6) and x, y and plane for the head-first ones (1, 3, 5, 7), then applies
diag(zooms) with the volume's centre at the first subheader's (x_offset,
y_offset, z_offset); here the reversals go into the mapping instead of the
data. The "stored" mapping is diag(zooms) centred on the origin.
"""

from __future__ import annotations

import os
import tempfile
import warnings
from typing import TYPE_CHECKING, Any, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from ._proxy import ImageArrayProxy

if TYPE_CHECKING:
    from ._image import Image

ORIENTATION_RULES = ("patient", "stored")


def reversed_axes(code: int) -> Tuple[bool, bool, bool]:
    """The axes (x, y, plane) nibabel reverses for a patient_orientation code."""
    known = 0 <= code <= 7
    return (known and code % 2 == 1, known, known)


def voxel_to_world(size: Sequence[int], zoom: Sequence[float], offset: Sequence[float], code: int,
                   orientation: str = "patient") -> npt.NDArray[np.float64]:
    """The 4x4 mapping of stored voxel indices (x, y, plane) to world mm; size in voxels, zoom and offset in mm."""
    if orientation not in ORIENTATION_RULES:
        raise ValueError("orientation must be one of %s" % (ORIENTATION_RULES,))
    patient = orientation == "patient"
    flips = reversed_axes(code) if patient else (False, False, False)
    affine = np.eye(4)
    for a in range(3):
        centre = (size[a] - 1) / 2.0
        shift = offset[a] if patient else 0.0
        # nibabel: world = zoom * (index - centre) + offset, its index being
        # n - 1 - ours on a reversed axis.
        if flips[a]:
            affine[a, a] = -zoom[a]
            affine[a, 3] = zoom[a] * centre + shift
        else:
            affine[a, a] = zoom[a]
            affine[a, 3] = -zoom[a] * centre + shift
    return affine


def image_mapping(image: Image, orientation: str = "patient") -> npt.NDArray[np.float64]:
    """voxel_to_world for an Image: ECAT 6 files carry no orientation code."""
    from . import _ecatio

    t, z, y, x = image.shape
    code = image.header["patient_orientation"] if _ecatio.version(image.path) == 7 else 8
    first = _ecatio.image_subheader(image.path, _ecatio.directory(image.path)[0]["matnum"])
    offset = (first["x_offset"], first["y_offset"], first["z_offset"])
    return voxel_to_world((x, y, z), image.voxel_size, offset, code, orientation)


def to_nifti1(image: Image, orientation: str = "patient", not_labels: bool = False) -> Any:
    """The Nifti1Image of ``Image.to_nibabel``."""
    import nibabel

    affine = image_mapping(image, orientation)
    # nibabel takes the mapping apart into rotation and zooms, which a voxel
    # size of 0 (a damaged header) does not allow.
    if not all(np.isfinite(d) and d != 0 for d in image.voxel_size):
        raise ValueError("'%s' has voxel size %s mm: nibabel cannot map it to the world" %
                         (image.path, tuple(image.voxel_size)))
    calibration = image.calibration(not_labels)
    # The data stay in the file: nibabel reads through the proxy, a volume at
    # a time, when a slice or an array is asked for.
    t, z, y, x = image.shape
    proxy = ImageArrayProxy(image.path, (x, y, z, t), calibration.multiplier)
    nii = nibabel.Nifti1Image(proxy, affine)
    hdr = nii.header
    hdr.set_xyzt_units("mm", "sec")
    durations = image.frame_duration
    zooms = list(hdr.get_zooms())
    # one frame length when all agree and it is one (a damaged duration is no zoom)
    zooms[3] = float(durations[0]) if np.all(durations == durations[0]) and durations[0] > 0 else 0.0
    hdr.set_zooms(zooms)
    hdr["toffset"] = image.frames[0].start if image.frames else 0.0
    hdr["descrip"] = ("ecat to-nifti, unit " + calibration.unit).encode()[:79]
    nii.set_qform(affine, code=1)
    nii.set_sform(affine, code=1)
    return nii


def save_nifti(image: Image, path: Any, orientation: str = "patient", not_labels: bool = False,
               threads: int | None = None, level: int | None = None) -> None:
    """Image.save_nifti: the volumes through the tool's NIfTI writer."""
    from . import _ecatio

    if not hasattr(_ecatio, "NiftiFile"):
        raise NotImplementedError("this ecatio was built without libniftiio or libdeflate")
    path = os.fspath(path)
    suffix = ".nii.gz" if path.endswith(".nii.gz") else ".nii" if path.endswith(".nii") else None
    if suffix is None:
        raise ValueError(f"'{path}': the NIfTI file must be named *.nii or *.nii.gz")
    for name, n, top in (("threads", threads, 1024), ("level", level, 12)):
        if n is not None and not 1 <= n <= top:
            raise ValueError(f"{name} must be 1 to {top}, not {n}")
    affine = image_mapping(image, orientation)
    calibration = image.calibration(not_labels)
    t, z, y, x = image.shape
    durations = image.frame_duration
    dt = float(durations[0]) if t and np.all(durations == durations[0]) and durations[0] > 0 else 0.0
    toffset = image.frames[0].start if image.frames else 0.0
    # As the tool does: a temporary beside the file, renamed into place once
    # complete, so a failure leaves an earlier file as it was.
    folder, name = os.path.split(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(prefix="." + name[:-len(suffix)] + ".", suffix=suffix, dir=folder)
    os.close(fd)
    writer = None
    try:
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(temporary, 0o666 & ~mask)
        vx, vy, vz = (float(d) for d in image.voxel_size)
        writer = _ecatio.NiftiFile(temporary, path, (x, y, z, t), (vx, vy, vz), dt, toffset,
                                   np.asarray(affine, dtype=np.float32), "ecat to-nifti, unit " + calibration.unit,
                                   threads or 0, level or 0)
        for v in range(t):
            with warnings.catch_warnings():
                # the float read's note on label maps: the unit in the header says it
                warnings.simplefilter("ignore", _ecatio.EcatWarning)
                volume = image.read(v)
            if calibration.multiplier != 1.0:  # in double, rounded once, as the tool does
                volume = (volume.astype(np.float64) * calibration.multiplier).astype(np.float32)
            writer.write_frame(volume)
        writer.finish()
        os.replace(temporary, path)
    except BaseException:
        if writer is not None:
            writer.abandon()
        try:
            os.remove(temporary)
        except OSError:
            pass
        raise
