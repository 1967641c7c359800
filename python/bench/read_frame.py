"""One frame of an ECAT 7 image file as floats: ecatio.Image.read against
nibabel's get_frame, the best of several calls each, with the file in the
page cache. Prints one row for scripts/bench.

    read_frame.py FILE.v [FRAME]
"""

import sys
import time

import ecatio


def best_of(call, repeats=7):
    call()  # warms the page cache and the code paths
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - t)
    return best


def main(argv):
    path = argv[1]
    frame = int(argv[2]) if len(argv) > 2 else 0
    with ecatio.open(path) as img:
        shape = "x".join(str(n) for n in reversed(img.shape[1:]))
        ours = best_of(lambda: img.read(frame))
        into = img.read(frame)
        reused = best_of(lambda: img.read(frame, out=into))
    try:
        import nibabel
    except ImportError:
        print("ecatio.Image.read, volume %s: %.1f ms, into a reused array %.1f ms (nibabel not installed)"
              % (shape, ours * 1e3, reused * 1e3))
        return 0
    peer = nibabel.ecat.load(path)
    theirs = best_of(lambda: peer.get_frame(frame))
    print("ecatio.Image.read vs nibabel get_frame, volume %s: %.1f ms vs %.1f ms (package %.1fx faster, goal >= 8x);"
          " into a reused array %.1f ms (%.1fx)" % (shape, ours * 1e3, theirs * 1e3, theirs / ours, reused * 1e3,
                                                   theirs / reused))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
