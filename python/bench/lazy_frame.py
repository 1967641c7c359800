"""Peak memory of one frame read through the lazy array proxy, in a fresh
process, against the frame's own size and the whole file's. Prints one row
for scripts/bench.

    lazy_frame.py FILE.v [FRAME]
"""

import json
import subprocess
import sys

CHILD = r"""
import json, resource, sys
import ecatio
path, frame = sys.argv[1], int(sys.argv[2])
with ecatio.open(path) as img:
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    part = img.dataobj[..., frame]
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"grew_kib": after - before, "bytes": part.nbytes, "shape": img.dataobj.shape}))
"""


def measure(path, frame):
    out = subprocess.run([sys.executable, "-c", CHILD, path, str(frame)], check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out)


def main(argv):
    path = argv[1]
    frame = int(argv[2]) if len(argv) > 2 else 0
    one = measure(path, frame)
    x, y, z, t = one["shape"]
    mb = 1e6
    print(f"lazy slice dataobj[..., {frame}] of a {x}x{y}x{z}x{t} file: peak grew by "
          f"{one['grew_kib'] * 1024 / mb:.1f} MB for a frame of {one['bytes'] / mb:.1f} MB "
          f"({one['grew_kib'] * 1024 / one['bytes']:.2f} frames; the whole file as floats is "
          f"{one['bytes'] * t / mb:.0f} MB)")


if __name__ == "__main__":
    main(sys.argv)
