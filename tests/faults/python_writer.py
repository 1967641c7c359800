"""The Python writer's side of the fault sweep: the volume series of
fault_driver (the same sizes and stored values), written through
ecatio.ImageWriter with TEMPLATE as its template, telling on standard output
when each call starts and how it ended, as fault_driver does.

    python_writer.py TEMPLATE OUT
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


def main():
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
