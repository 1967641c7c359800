"""The Python writers' side of the fault sweep: fault_driver's series (the
same sizes and stored values), written through the package, telling on
standard output when each call starts and how it ended, as fault_driver
does. The volume series goes through ecatio.ImageWriter with TEMPLATE as its
template; the sinogram series through ecatio.create_sinogram.

    python_writer.py TEMPLATE OUT
    python_writer.py --sino OUT
"""

import sys

import numpy as np

import ecatio


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def sample_values(shape, v):
    """fault_driver's sample_value(i, v) for every voxel, in (z, y, x) order."""
    i = np.arange(int(np.prod(shape)), dtype=np.int64)
    return ((i * 37 + v * 1013) % 4001 - 2000).astype(np.int16).reshape(shape)


# fault_driver's sinogram series: 16 bins, 12 views, plane groups 5, 4, 4, two frames.
BINS, VIEWS, GROUPS, FRAMES = 16, 12, [5, 4, 4], 2
SEGMENTS = [0, 1, -1, 2, -2]


def sino_values(segment, frame):
    """fault_driver's sino_segment_data, in file order, as (planes, views, bins)."""
    planes = GROUPS[0] if segment == 0 else GROUPS[abs(segment)] // 2
    i = np.arange(planes * VIEWS * BINS, dtype=np.int64)
    v = frame * 131 + segment + 64
    return ((i * 37 + v * 1013) % 4001 - 2000).astype(np.int16).reshape(planes, VIEWS, BINS)


def write_sinogram(out):
    header = {"num_planes": sum(GROUPS), "num_frames": FRAMES, "num_gates": 1, "radiopharmaceutical": "FDG"}
    geometry = {"num_r_elements": BINS, "num_angles": VIEWS, "num_z_elements": GROUPS, "storage_order": 1,
                "num_dimensions": 4}
    matrices = [{"frame_start_time": 30000 * f, "frame_duration": 30000} for f in range(FRAMES)]
    say("begin create")
    try:
        w = ecatio.create_sinogram(out, header=header, geometry=geometry, matrices=matrices)
    except (ecatio.EcatError, OSError):
        say("created 0")
        return 0
    say("created 1")
    k = 0
    for frame in range(FRAMES):
        for s in SEGMENTS:
            say("begin %d" % k)
            try:
                w.write(s, sino_values(s, frame), frame=frame)
                say("written %d" % k)
            except (ecatio.EcatError, OSError):
                pass
            k += 1
    say("begin finish")
    try:
        w.close()
        say("finished 1")
    except (ecatio.EcatError, OSError):
        say("finished 0")
    return 0


def main():
    if sys.argv[1] == "--sino":
        return write_sinogram(sys.argv[2])
    template, out = sys.argv[1], sys.argv[2]
    with ecatio.open(template) as t:
        say("begin create")
        try:
            w = ecatio.ImageWriter(out, t)
        except (ecatio.EcatError, OSError):
            say("created 0")
            return 0
        say("created 1")
        volumes = w.shape[0]
        for v in range(volumes):
            say("begin %d" % v)
            try:
                w.write(v, sample_values(w.shape[1:], v), scale=0.5 / (v + 1))
                say("written %d" % v)
            except (ecatio.EcatError, OSError):
                pass
        say("begin finish")
        try:
            w.close()
            say("finished 1")
        except (ecatio.EcatError, OSError):
            say("finished 0")
    return 0


if __name__ == "__main__":
    sys.exit(main())
