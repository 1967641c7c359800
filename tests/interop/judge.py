"""Asks each peer to read each file of a manifest and says what came of it.

    judge.py MANIFEST WORKDIR

A manifest line is: name path image|sinogram nx ny nz nt calibration (for
a copy, its source's) steps
starts durations (the last three comma-separated per volume, '-' for none);
NAME.f32 beside the manifest holds what ecatio reads, float32 in host order,
x fastest, volume after volume. Prints one line per cell:

    name peer reads|refuses|differs|missing [why]

A peer 'reads' a file when it gives the same number of volumes of the same
shape and every value within one quantisation step (its own or ours) of
ours, up to the axis flips and the calibration factor that peers apply by
their own conventions; nibabel must also give the same frame times.
"""

import concurrent.futures
import glob
import itertools
import os
import re
import shutil
import subprocess
import sys
import warnings

import numpy as np

warnings.simplefilter('ignore')
import nibabel as nib  # noqa: E402
from nibabel import ecat  # noqa: E402


class Kind:
    def __init__(self, line, workdir):
        f = line.split()
        self.name, self.path, self.what = f[0], f[1], f[2]
        self.shape = tuple(int(v) for v in f[3:7])
        self.cal = float(f[7])

        def floats(s):
            return [] if s == '-' else [float(v) for v in s.split(',')]

        self.steps, self.starts, self.durations = floats(f[8]), floats(f[9]), floats(f[10])
        raw = np.fromfile(os.path.join(workdir, self.name + '.f32'), dtype=np.float32)
        self.values = raw.astype(np.float64).reshape(self.shape, order='F')


def as_4d(a):
    """x, y, z and one axis of volumes: NIfTI writers put frames, gates and
    beds on axes 4 to 7, which are taken here in their file order."""
    a = np.asarray(a, dtype=np.float64)
    while a.ndim < 4:
        a = a[..., np.newaxis]
    if a.ndim == 4 or a.size == 0:
        return a
    return a.reshape(a.shape[:3] + (-1,), order='F')


def compare(kind, data, peer_step=0.0, flips=None, factors=None):
    """None when data holds kind's values times one of the factors (by
    default 1 or the calibration), otherwise why not."""
    data = as_4d(data)
    if data.size and not np.any(data) and np.any(kind.values):
        return 'all zero'
    if data.ndim != 4 or data.shape != kind.shape:
        return 'shape %s, ours %s' % ('x'.join(map(str, data.shape)), 'x'.join(map(str, kind.shape)))
    if kind.values.size == 0:
        return None
    steps = np.array(kind.steps if kind.steps else [0.0] * kind.shape[3], dtype=np.float64)
    if factors is None:
        factors = {1.0, kind.cal} if kind.cal > 0 else {1.0}
    best = None
    for factor in sorted(factors):
        tol = np.maximum(steps * factor, peer_step) * 1.001 + 1e-6 * np.abs(kind.values).max() * factor
        for flip in flips or itertools.product((False, True), repeat=3):
            d = data
            for axis, f in enumerate(flip):
                if f:
                    d = np.flip(d, axis)
            err = np.abs(d - kind.values * factor).max(axis=(0, 1, 2))
            if np.all(err <= tol):
                return None
            worst = float((err / np.maximum(tol, 1e-30)).max())
            best = worst if best is None else min(best, worst)
    return 'values off by %.3g steps' % best


def nibabel_cell(kind, scratch, path):
    try:
        img = ecat.load(kind.path)
        data = img.get_fdata()
        hdr = img.header
        subs = img.get_subheaders().subheaders
    except Exception as e:  # nibabel refuses with many exception types
        return 'refuses', type(e).__name__
    po = int(hdr['patient_orientation'])
    if po in (0, 2, 4, 6):
        data = data[:, ::-1, ::-1, ...]
    elif po in (1, 3, 5, 7):
        data = data[::-1, ::-1, ::-1, ...]
    # nibabel calibrates by the file's factor, which must be the one the
    # file (or, for a copy, its source) was made with.
    why = compare(kind, data, flips=[(False, False, False)], factors=[kind.cal])
    if why:
        return 'differs', why
    if kind.what == 'image':
        starts = [float(s['frame_start_time']) for s in subs]
        durations = [float(s['frame_duration']) for s in subs]
        if starts != kind.starts or durations != kind.durations:
            return 'differs', 'frame times'
    return 'reads', ''


def run(cmd, cwd):
    """Exit status and the last lines a peer printed. Some files send medcon
    into an endless loop of warnings: it gets a while, then counts as
    refusing."""
    log = os.path.join(cwd, 'log')
    with open(log, 'wb') as out:
        try:
            rc = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                timeout=10).returncode
        except subprocess.TimeoutExpired:
            rc = -1
    with open(log, 'rb') as f:
        f.seek(max(0, os.path.getsize(log) - 4096))
        text = f.read().decode('latin-1')
    return rc, text + ('\nno end after 10 s' if rc == -1 else '')


def nifti_cell(kind, scratch, found):
    if not found:
        return 'refuses', 'no output'
    try:
        img = nib.load(found[0])
        data = img.get_fdata()
    except Exception as e:
        return 'refuses', 'unreadable output: ' + type(e).__name__
    slope = img.header['scl_slope']
    peer_step = 0.0
    if np.issubdtype(img.get_data_dtype(), np.integer) and np.isfinite(slope) and slope != 0:
        peer_step = abs(float(slope))
    why = compare(kind, data, peer_step)
    return ('differs', why) if why else ('reads', '')


def medcon_cell(kind, scratch, path):
    rc, out = run(['medcon', '-n', '-q', '-f', path, '-c', 'nifti', '-o', 'out'], scratch)
    if rc != 0 or 'Bad read' in out or 'Error' in out or 'ERROR' in out:
        lines = [re.sub(r'^[0-9:.]+: ', '', l.split('**: ')[-1].strip()) for l in out.splitlines() if l.strip()]
        return 'refuses', (lines[-1] if lines else 'exit %d' % rc)[:70]
    return nifti_cell(kind, scratch, sorted(glob.glob(os.path.join(scratch, 'out*.nii'))))


def dcm2niix_cell(kind, scratch, path):
    rc, out = run(['dcm2niix', '-f', 'out', '-o', scratch, path], scratch)
    found = sorted(glob.glob(os.path.join(scratch, 'out*.nii')))
    if rc != 0 and not found:
        return 'refuses', 'exit %d' % rc
    return nifti_cell(kind, scratch, found)


PEERS = [('nibabel', nibabel_cell, None), ('medcon', medcon_cell, 'medcon'), ('dcm2niix', dcm2niix_cell, 'dcm2niix')]


def main():
    manifest, workdir = sys.argv[1], sys.argv[2]
    with open(manifest) as f:
        kinds = [Kind(line, workdir) for line in f if line.strip()]
    jobs = []
    for kind in kinds:
        for peer, cell, program in PEERS:
            if peer == 'dcm2niix' and kind.what != 'image':
                continue
            jobs.append((kind, peer, cell, program))

    def judge(job):
        kind, peer, cell, program = job
        if program and shutil.which(program) is None:
            return 'missing', program + ' is not installed'
        scratch = os.path.join(workdir, 'peer-%s-%s' % (kind.name, peer))
        os.makedirs(scratch, exist_ok=True)
        # Alone in its directory: dcm2niix converts the whole directory of a
        # file it does not know.
        alone = os.path.join(scratch, 'in' + os.path.splitext(kind.path)[1])
        if not os.path.lexists(alone):
            os.symlink(os.path.abspath(kind.path), alone)
        try:
            return cell(kind, scratch, alone)
        except Exception as e:  # whatever a peer's output does to the judge, the cell does not read
            return 'differs', 'judge: %s: %s' % (type(e).__name__, e)

    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
        results = list(pool.map(judge, jobs))
    for (kind, peer, _, _), (verdict, why) in zip(jobs, results):
        print(kind.name, peer, verdict, why.replace('\n', ' '))


if __name__ == '__main__':
    main()
