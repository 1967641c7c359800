"""Scans per second of `ecat bids` on an archive of studies of 128x128x63
voxels x 10 frames with 1, 4 and all cores, and the time of the planning
step alone (headers only, `--dry-run`) for an archive of 10 000 files.

    python3 bids_archive.py --data-dir DIR --ecat PROGRAM [--studies 100] [--files 10000]

The studies are those of dask_convert.py (written once into DIR and reused);
the planning archive is small ECAT 7 files, each with a patient and a scan
time of its own.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dask_convert import make_files  # noqa: E402

TESTS_DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data")


def planning_archive(folder, count):
    """count copies of a small real file, each given a patient ID and a scan
    time of its own (main header bytes 166 and 62), in folders of 100."""
    marker = os.path.join(folder, f".complete-{count}")
    if os.path.exists(marker):
        return
    with open(os.path.join(TESTS_DATA, "pet2bids_synthetic_16x16x16x4.v"), "rb") as f:
        template = bytearray(f.read())
    for i in range(count):
        sub = os.path.join(folder, f"{i // 100:03d}")
        os.makedirs(sub, exist_ok=True)
        b = bytearray(template)
        b[166:182] = f"P{i % 2500:05d}".encode().ljust(16, b"\0")
        b[62:66] = struct.pack(">I", 1500000000 + 3600 * i)
        with open(os.path.join(sub, f"scan-{i:05d}.v"), "wb") as f:
            f.write(b)
    open(marker, "w").close()


def run(ecat, args):
    start = time.perf_counter()
    r = subprocess.run([ecat, "bids", *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - start
    if r.returncode != 0:
        sys.exit(f"ecat bids {' '.join(args)}: {r.stderr.strip()}")
    return seconds


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--data-dir", required=True)
    p.add_argument("--ecat", required=True)
    p.add_argument("--studies", type=int, default=100)
    p.add_argument("--files", type=int, default=10000)
    a = p.parse_args()
    studies = os.path.join(a.data_dir, "dask-files")
    os.makedirs(studies, exist_ok=True)
    paths = make_files(studies, a.studies)
    archive = os.path.join(a.data_dir, "bids-archive")
    shutil.rmtree(archive, ignore_errors=True)
    os.makedirs(archive)
    for path in paths:
        os.symlink(os.path.abspath(path), os.path.join(archive, os.path.basename(path)))
    out = os.path.join(a.data_dir, "bids-out")

    cores = os.cpu_count() or 1
    print(f"ecat bids, {len(paths)} studies of 128x128x63 voxels x 10 frames; load average "
          f"{os.getloadavg()[0]:.1f} on {cores} cores")
    print(f"{'jobs':>8} {'seconds':>9} {'scans/s':>9}")
    for jobs in sorted({1, 4, cores}):
        shutil.rmtree(out, ignore_errors=True)
        try:
            os.remove(out + ".key.tsv")
        except FileNotFoundError:
            pass
        seconds = run(a.ecat, [archive, "-o", out, "--jobs", str(jobs), "--quiet"])
        print(f"{jobs:>8} {seconds:>9.2f} {len(paths) / seconds:>9.2f}")
    shutil.rmtree(out, ignore_errors=True)
    os.remove(out + ".key.tsv")

    plan = os.path.join(a.data_dir, "bids-plan")
    os.makedirs(plan, exist_ok=True)
    planning_archive(plan, a.files)
    seconds = min(run(a.ecat, [plan, "-o", out, "--dry-run"]) for _ in range(3))
    print(f"planning {a.files} files (headers only, --dry-run): {seconds:.2f} s (goal: under 5 s)")


if __name__ == "__main__":
    main()
