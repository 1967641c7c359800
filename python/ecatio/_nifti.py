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

import numpy as np

ORIENTATION_RULES = ("patient", "stored")


def reversed_axes(code):
    """The axes (x, y, plane) nibabel reverses for a patient_orientation code."""
    known = 0 <= code <= 7
    return (known and code % 2 == 1, known, known)


def voxel_to_world(size, zoom, offset, code, orientation="patient"):
    """The 4x4 mapping of stored voxel indices to world mm."""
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


def image_mapping(image, orientation="patient"):
    """voxel_to_world for an Image: ECAT 6 files carry no orientation code."""
    from . import _ecatio

    t, z, y, x = image.shape
    code = image.header["patient_orientation"] if _ecatio.version(image.path) == 7 else 8
    first = _ecatio.image_subheader(image.path, _ecatio.directory(image.path)[0]["matnum"])
    offset = (first["x_offset"], first["y_offset"], first["z_offset"])
    return voxel_to_world((x, y, z), image.voxel_size, offset, code, orientation)


def to_nifti1(image, orientation="patient", not_labels=False):
    import nibabel

    affine = image_mapping(image, orientation)
    calibration = image.calibration(not_labels)
    data = image.read_all()  # (t, z, y, x)
    if calibration.multiplier != 1.0:
        for volume in data:  # in double, rounded once, as the tool does; one volume at a time
            volume[...] = volume.astype(np.float64) * calibration.multiplier
    volumes = data.transpose(3, 2, 1, 0)  # (x, y, z, t), the same memory
    nii = nibabel.Nifti1Image(volumes, affine)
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
