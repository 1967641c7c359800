"""Damaged files through every reader of the Python package.

Run by scripts/ci-python-sanitizers inside an interpreter that carries the
AddressSanitizer runtime, against an extension and a library built with
ASan and UBSan. Every real file in tests/data, and a sinogram and an
attenuation file the package writes, are read whole; then each is damaged
in many deterministic ways (bytes of the main header, of subheaders and of
directory blocks set to chosen or random values, the file cut short) and
read again: open, headers, every volume or segment, the nibabel image. The
only outcomes allowed are a result, or EcatError / ValueError / IndexError;
a crash or a sanitizer report ends the process. The damaged file being read
is left as CASE.bin in the work folder, so a crash leaves its input behind.

    python_sweep.py WORKDIR [--per-file N]
"""

import argparse
import glob
import os
import random
import struct
import sys
import warnings

import numpy as np

import ecatio

BLOCK = 512
HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data")
# Values a damaged short or int field is given: signs, extremes, zero.
SHORTS = (0, 1, -1, 0x7FFF, -0x8000, 2, 0x100)
INTS = (0, 1, -1, 0x7FFFFFFF, -0x80000000, 0x10000, 3)
# Only these say "this file is damaged" in an allowed way.
REFUSALS = (ecatio.EcatError, ValueError, IndexError)


def own_files(work):
    """A short and a float sinogram and an attenuation file, as the package writes them."""
    out = []
    geometry = {"num_r_elements": 5, "num_angles": 4, "num_z_elements": [3, 4], "storage_order": 1,
                "num_dimensions": 4}
    for dtype, name in ((np.int16, "short.S"), (np.float32, "float.S")):
        path = os.path.join(work, name)
        with ecatio.create_sinogram(path, header={"num_planes": 3, "num_frames": 2}, geometry=geometry,
                                    matrices=[{}, {}]) as w:
            for frame in range(2):
                for s, planes in ((0, 3), (1, 2), (-1, 2)):
                    w.write(s, (np.arange(planes * 4 * 5) + 7 * frame + s).astype(dtype).reshape(planes, 4, 5),
                            frame=frame)
        out.append(path)
    path = os.path.join(work, "atten.a")
    sub = {"num_r_elements": 5, "num_angles": 4, "z_elements": [3, 4], "num_z_elements": 3,
           "num_dimensions": 3, "storage_order": 1}
    with ecatio.create_attenuation(path, header={"num_planes": 3, "num_frames": 1}, subheader=sub) as w:
        for s, planes in ((0, 3), (1, 2), (-1, 2)):
            w.write(s, np.full((planes, 4, 5), 0.5 + s, np.float32))
    out.append(path)
    return out


def read_everything(path):
    """Every reader of the package on one file; returns the kind of file it opened as."""
    ecatio.main_header(path)
    ecatio.directory(path)
    with ecatio.open(path) as f:
        if isinstance(f, ecatio.Image):
            for v in range(len(f)):
                f.subheader(v)
                f.read(v)
                f.read_s16(v)
            f.read_all()
            f.calibration()
            img = f.to_nibabel()
            np.asarray(img.dataobj)
            np.asarray(f.dataobj[..., -1])
            return "image"
        for frame in range(max(1, len(getattr(f, "matrices", [])))):
            for s in f.segments:
                f.read(s, frame=frame)
        return type(f).__name__.lower()


def subheader_blocks(data):
    """Byte offsets of the subheaders the first directory block names."""
    out = []
    if len(data) < 2 * BLOCK:
        return out
    for i in range(1, 32):  # the first directory block is the file's second, in either byte order
        at = BLOCK + 16 * i
        for fmt in (">iiii", "<iiii"):
            _, strt, end, _ = struct.unpack_from(fmt, data, at)
            if 1 < strt <= end and (strt - 1) * BLOCK < len(data):
                out.append((strt - 1) * BLOCK)
    return sorted(set(out))[:4]


def byte_order(data):
    """'>' for an ECAT 7 file (big-endian, its magic number first), '<' for ECAT 6."""
    return ">" if data[:6] == b"MATRIX" else "<"


def chosen(data):
    """Every field boundary of the places a size or a count is read from, set to values that break sizes."""
    order = byte_order(data)
    subheaders = subheader_blocks(data)[:1]
    for at in range(0, min(BLOCK, len(data)) - 1, 2):
        for v in (-1, 0x7FFF):
            yield "short %d at main+%d" % (v, at), at, struct.pack(order + "h", v)
    for sub in subheaders:
        for at in range(sub, min(sub + 160, len(data)) - 1, 2):
            for v in (-1, 0, 0x7FFF, -0x8000):
                yield "short %d at subheader+%d" % (v, at - sub), at, struct.pack(order + "h", v)
            # two neighbours at once: sizes that are multiplied together
            for v in (-1, 0x7FFF):
                yield "shorts %d at subheader+%d" % (v, at - sub), at, struct.pack(order + "hh", v, v)
    for at in range(BLOCK, min(BLOCK + 5 * 16, len(data)) - 3, 4):
        for v in INTS:
            yield "int %d at directory+%d" % (v, at - BLOCK), at, struct.pack(order + "i", v)


def mutations(data, rng, count):
    """(name, damaged bytes) pairs: chosen values on field boundaries, cuts, then random damage."""
    for name, at, value in chosen(data):
        d = bytearray(data)
        d[at:at + len(value)] = value
        yield name, bytes(d)
    cuts = {0, 1, 100, BLOCK - 1, BLOCK, BLOCK + 100, 2 * BLOCK, 3 * BLOCK - 1, len(data) - 1}
    cuts |= {BLOCK * k for k in range(3, len(data) // BLOCK, max(1, len(data) // BLOCK // 8))}
    for cut in sorted(c for c in cuts if 0 <= c < len(data)):
        yield "cut at %d" % cut, data[:cut]
    regions = [("main", 0, BLOCK), ("directory", BLOCK, 2 * BLOCK)]
    regions += [("subheader@%d" % at, at, at + BLOCK) for at in subheader_blocks(data)]
    regions = [(n, a, min(b, len(data))) for n, a, b in regions if b - a >= 8 and a < len(data)]
    for _ in range(count):
        name, a, b = rng.choice(regions)
        d = bytearray(data)
        if rng.randrange(2):
            at = a + 2 * rng.randrange((b - a) // 2 - 1)
            v = rng.choice(SHORTS)
            d[at:at + 2] = struct.pack(rng.choice((">h", "<h")), v)
            what = "short %d at %s+%d" % (v, name, at - a)
        else:
            n = rng.randrange(1, 9)
            for _ in range(n):
                d[rng.randrange(a, b)] = rng.randrange(256)
            what = "%d random bytes in %s" % (n, name)
        yield what, bytes(d)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("work")
    p.add_argument("--per-file", type=int, default=60)
    args = p.parse_args()
    os.makedirs(args.work, exist_ok=True)
    warnings.simplefilter("ignore", ecatio.EcatWarning)

    real = sorted(glob.glob(os.path.join(DATA, "*.v")) + glob.glob(os.path.join(DATA, "*.img")))
    files = real + own_files(args.work)
    counts = {"read": 0, "refused": 0}
    for path in files:
        # Each file as it is must read without complaint.
        read_everything(path)
        counts["read"] += 1
    case = os.path.join(args.work, "CASE.bin")
    log = os.path.join(args.work, "CASE.txt")
    tried = 0
    for index, path in enumerate(files):
        with open(path, "rb") as f:
            data = f.read()
        rng = random.Random(1000 + index)
        for name, damaged in mutations(data, rng, args.per_file):
            with open(case, "wb") as f:
                f.write(damaged)
            with open(log, "w") as f:
                f.write("%s: %s\n" % (os.path.basename(path), name))
            tried += 1
            try:
                read_everything(case)
                counts["read"] += 1
            except REFUSALS:
                counts["refused"] += 1
            except Exception as e:  # anything else is a fault of the package
                print("python_sweep: %s, %s: %s: %s" % (os.path.basename(path), name, type(e).__name__, e),
                      file=sys.stderr)
                counts[type(e).__name__] = counts.get(type(e).__name__, 0) + 1
    os.remove(case)
    os.remove(log)
    faults = {k: v for k, v in counts.items() if k not in ("read", "refused")}
    print("python_sweep: %d files (%d real), %d damaged versions tried: %d read whole, %d refused%s" %
          (len(files), len(real), tried, counts["read"] - len(files), counts["refused"],
           "".join(", %d %s" % (v, k) for k, v in sorted(faults.items()))))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
