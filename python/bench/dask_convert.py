"""Files per second of ecatio.dask.convert with 1, 2 and 4 local worker
processes, and the scaling efficiency (rate at N / (N x rate at 1)).

    python3 dask_convert.py --data-dir DIR [--files 100] [--workers 1,2,4] [--ecat PROGRAM]

The files (128x128x63, 10 frames each) are written once into DIR and reused;
each run converts all of them into a fresh output folder.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

import ecatio
from ecatio.dask import convert, local_cluster
from distributed import Client

SHAPE = (10, 63, 128, 128)


def has_shape(path):
    try:
        with ecatio.open(path) as img:
            return img.shape == SHAPE
    except ecatio.EcatError:
        return False


def template(folder):
    """An ECAT 7 file of the benchmark's shape, written by medcon from a NIfTI."""
    path = os.path.join(folder, "template.v")
    if has_shape(path):
        return path
    import nibabel
    with tempfile.TemporaryDirectory(dir=folder) as tmp:
        volumes = np.zeros(SHAPE[::-1], dtype=np.float32)  # NIfTI order: x, y, z, t
        nibabel.save(nibabel.Nifti1Image(volumes, np.diag([2.0, 2.0, 2.425, 1.0])), os.path.join(tmp, "t.nii"))
        subprocess.run(["medcon", "-n", "-f", "t.nii", "-c", "ecat7", "-o", "template"], cwd=tmp, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.replace(os.path.join(tmp, "template.v"), path)
    return path


def make_files(folder, count):
    """count files of SHAPE, each with values of its own, reused while they fit."""
    paths = [os.path.join(folder, f"study-{i:03d}.v") for i in range(count)]
    if all(has_shape(p) for p in paths):
        return paths
    rng = np.random.default_rng(16)
    z, y, x = np.ogrid[:SHAPE[1], :SHAPE[2], :SHAPE[3]]
    # A smooth body with noise: compresses as reconstructed images do.
    body = 1000.0 * np.exp(-((x - 64) ** 2 + (y - 64) ** 2) / 1800.0 - (z - 31) ** 2 / 900.0)
    with ecatio.open(template(folder)) as t:
        for i, path in enumerate(paths):
            frames = [body * (f + 1) * (1 + i / count) + rng.normal(0, 20, SHAPE[1:]) for f in range(SHAPE[0])]
            ecatio.create_image(path, t, volumes=np.stack(frames).astype(np.float32))
    return paths


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--data-dir", required=True)
    p.add_argument("--files", type=int, default=100)
    p.add_argument("--workers", default="1,2,4")
    p.add_argument("--ecat")
    a = p.parse_args()
    counts = [int(n) for n in a.workers.split(",")]
    folder = os.path.join(a.data_dir, "dask-files")
    os.makedirs(folder, exist_ok=True)
    paths = make_files(folder, a.files)
    out = os.path.join(a.data_dir, "dask-out")

    print(f"ecatio.dask.convert, {a.files} files of 128x128x63 voxels x 10 frames, .nii.gz and BIDS sidecar")
    # s/file is one conversion on its worker and busy the share of the
    # workers' time spent converting: a busy near 1 with a growing s/file
    # means the workers were kept fed and the machine's cores were short.
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(f"{'workers':>8} {'seconds':>9} {'files/s':>9} {'efficiency':>11} {'s/file':>7} {'busy':>5}")
    base = None
    for n in counts:
        shutil.rmtree(out, ignore_errors=True)
        with local_cluster(n) as cluster, Client(cluster) as client:
            start = time.perf_counter()
            rows = convert(paths, out, client, ecat=a.ecat, progress=False)
            seconds = time.perf_counter() - start
        failed = [r for r in rows if r.error]
        if failed:
            sys.exit(f"{failed[0].source}: {failed[0].error}")
        rate = len(paths) / seconds
        base = base or rate / n
        busy = sum(r.seconds for r in rows)
        print(f"{n:>8} {seconds:>9.2f} {rate:>9.2f} {rate / (n * base):>11.2f} {busy / len(rows):>7.2f} "
              f"{busy / (n * seconds):>5.2f}")
    shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
