"""The agreement table: every real file in tests/data read by ecatio and by each peer (nibabel, medcon, dcm2niix),
compared check by check.

    agreement.py EXPECTED [WORKDIR]     (ecatio importable; ECATIO_REQUIRE_PEERS=1: a missing peer fails)

Checks, per file and peer, against what ecatio reads:
  open       the peer reads the file (and ecatio does)
  shape      the same number of volumes of the same size
  stored     the stored integers, where the peer shows them (nibabel's raw data, a NIfTI of integers)
  values     the values, ecatio's by its unit rule (stored x scale, calibrated ECAT counts times the factor;
             see the README's "Units and calibration"), to float precision
  times      frame starts and durations, where the peer gives them
  placement  voxel-to-world: each peer voxel's world point is the centre of the ecatio voxel that holds the
             same data

EXPECTED lists every known disagreement as "file peer check reason". A disagreement not in it fails, and so
does a row whose check now agrees (or is no longer judged): the table stays true both ways.
ECATIO_AGREEMENT_RECORD=1 rewrites EXPECTED from what is found, keeping the reasons of rows that stay.
"""

import glob
import itertools
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import warnings

import numpy as np

warnings.simplefilter("ignore")
import ecatio  # noqa: E402
import nibabel as nib  # noqa: E402
from nibabel import ecat  # noqa: E402

CHECKS = ("open", "shape", "stored", "values", "times", "placement")
PEERS = ("nibabel", "medcon", "dcm2niix")
DATA = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data"))


class Reading:
    """What one reader makes of a file, axes (x, y, z, volume)."""

    def __init__(self, values, affine, stored=None, starts=None, durations=None):
        self.values = np.asarray(values, dtype=np.float64)
        while self.values.ndim < 4:
            self.values = self.values[..., np.newaxis]
        if self.values.ndim > 4:  # NIfTI writers put volumes on axes 4 to 7
            self.values = self.values.reshape(self.values.shape[:3] + (-1,), order="F")
        self.affine = np.asarray(affine, dtype=np.float64)
        self.stored = None if stored is None else np.asarray(stored).reshape(self.values.shape, order="F")
        self.starts, self.durations = starts, durations


def ecatio_reading(path):
    with ecatio.open(path) as img:
        nii = img.to_nibabel()
        stored = [img.read_s16(v)[0].transpose(2, 1, 0) for v in range(img.shape[0])]
        return Reading(np.asarray(nii.dataobj), nii.affine, np.stack(stored, axis=3),
                       [round(f.start * 1000) for f in img.frames], [round(f.duration * 1000) for f in img.frames])


def nibabel_reading(path, scratch):
    img = ecat.load(path)
    subs = img.get_subheaders()
    n = img.shape[3] if len(img.shape) > 3 else 1
    stored = np.stack([subs.raw_data_from_fileobj(f) for f in range(n)], axis=3)
    return Reading(img.get_fdata(), img.affine, stored,
                   [int(s["frame_start_time"]) for s in subs.subheaders],
                   [int(s["frame_duration"]) for s in subs.subheaders])


def run(cmd, cwd):
    log = os.path.join(cwd, "log")
    with open(log, "wb") as out:
        try:
            rc = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                timeout=20).returncode
        except subprocess.TimeoutExpired:
            rc = "timeout"
    with open(log, "rb") as f:
        lines = [l.strip() for l in f.read().decode("latin-1").splitlines() if l.strip()]
    return rc, lines


def nifti_reading(found, sidecar=None):
    img = nib.load(found)
    stored = np.asarray(img.dataobj.get_unscaled()) if np.issubdtype(img.get_data_dtype(), np.integer) else None
    starts = durations = None
    if sidecar and os.path.exists(sidecar):
        side = json.load(open(sidecar))
        if "FrameTimesStart" in side:
            starts = [round(t * 1000) for t in side["FrameTimesStart"]]
        if "FrameDuration" in side:
            durations = [round(t * 1000) for t in side["FrameDuration"]]
    return Reading(img.get_fdata(), img.affine, stored, starts, durations)


def medcon_reading(path, scratch):
    rc, lines = run(["medcon", "-n", "-q", "-f", path, "-c", "nifti", "-o", "out"], scratch)
    found = sorted(glob.glob(os.path.join(scratch, "out*.nii")))
    bad = [l for l in lines if "Bad read" in l or "rror" in l]
    if rc != 0 or bad or not found:
        said = re.sub(r"^[0-9:.]+: ", "", (bad or lines or ["exit %s" % rc])[-1].split("**: ")[-1])
        raise RuntimeError(("exit %s: " % rc if rc != 0 else "") + said[:80])
    return nifti_reading(found[0])


def dcm2niix_reading(path, scratch):
    rc, lines = run(["dcm2niix", "-f", "out", "-o", scratch, path], scratch)
    found = sorted(glob.glob(os.path.join(scratch, "out*.nii")))
    if not found:
        raise RuntimeError("no output (exit %s)" % rc)
    return nifti_reading(found[0], os.path.splitext(found[0])[0] + ".json")


READERS = {"nibabel": nibabel_reading, "medcon": medcon_reading, "dcm2niix": dcm2niix_reading}


def flipped(a, flips):
    for axis, f in enumerate(flips):
        if f:
            a = np.flip(a, axis)
    return a


def world_flips(ours, peer):
    """The axis reversals that take peer voxels to ours by the two voxel-to-world mappings, or why none do."""
    m = np.linalg.solve(ours.affine, peer.affine)  # peer index -> our index
    n = np.array(ours.values.shape[:3]) - 1
    signs = np.sign(np.round(np.diag(m[:3, :3])))
    if np.abs(m[:3, :3] - np.diag(signs)).max() > 1e-3 or 0 in signs:
        return None, "axes differ: peer to ours %s" % np.round(m[:3, :3], 3).tolist()
    want = np.where(signs < 0, n, 0)
    off = m[:3, 3] - want
    if np.abs(off).max() > 1e-3:
        return None, "shifted by %s voxels" % np.round(off, 3).tolist()
    return tuple(bool(s < 0) for s in signs), None


def compare(ours, peer):
    """Check -> (agrees, detail) for one peer reading; None where a check is not judged."""
    out = {c: None for c in CHECKS}
    out["open"] = (True, "")
    if peer.values.shape != ours.values.shape:
        out["shape"] = (False, "%s, ours %s" % ("x".join(map(str, peer.values.shape)),
                                                "x".join(map(str, ours.values.shape))))
        return out
    out["shape"] = (True, "")
    # Every peer that reads a file reads the same integers and scales: the values agree to float precision.
    tol = 1e-6 * np.abs(ours.values).max(axis=(0, 1, 2))

    def errors(flips):
        return np.abs(flipped(peer.values, flips) - ours.values).max(axis=(0, 1, 2))

    # The data decide which reversals match, independently of the mappings.
    candidates = list(itertools.product((False, True), repeat=3))
    if peer.stored is not None:
        exact = [f for f in candidates if np.array_equal(flipped(peer.stored, f), ours.stored)]
        out["stored"] = (True, "") if exact else (False, "no axis reversal gives ours")
        if exact:
            candidates = exact
    matching = [f for f in candidates if np.all(errors(f) <= tol)]
    best = matching[0] if matching else min(
        candidates, key=lambda f: float((errors(f) / np.maximum(tol, 1e-30)).max()))
    if matching:
        out["values"] = (True, "")
    else:
        err = errors(best)
        nz = np.abs(ours.values) > np.abs(ours.values).max() * 1e-3
        ratio = flipped(peer.values, best)[nz] / ours.values[nz] if nz.any() else np.array([np.nan])
        same = np.isfinite(ratio).all() and np.ptp(ratio) <= 1e-5 * np.abs(ratio).max()
        out["values"] = (False, ("%.7g x ours" % ratio.mean()) if same else
                         "off by up to %.3g" % float(err.max()))
        if out["stored"] and out["stored"][0]:
            matching = candidates  # the integers say which voxel is which
    if peer.starts is not None or peer.durations is not None:
        agree = (peer.starts is None or list(peer.starts) == list(ours.starts)) and \
                (peer.durations is None or list(peer.durations) == list(ours.durations))
        out["times"] = (True, "") if agree else (False, "starts %s durations %s ms, ours %s %s" % (
            peer.starts, peer.durations, ours.starts, ours.durations))
    flips, why = world_flips(ours, peer)
    if flips is None:
        out["placement"] = (False, why)
    elif matching and flips not in matching:
        out["placement"] = (False, "mirrored along axes %s" % [a for a in range(3) if flips[a] != matching[0][a]])
    else:
        out["placement"] = (True, "")  # where no reversal matches, the data do not say which voxel is which
    return out


def read_expected(path):
    rows = {}
    with open(path) as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            name, peer, check, reason = (line.rstrip("\n").split(None, 3) + [""])[:4]
            rows[(name, peer, check)] = reason
    return rows


def main():
    expected_path = sys.argv[1]
    if len(sys.argv) > 2:  # kept, to look at the peers' outputs
        os.makedirs(sys.argv[2], exist_ok=True)
        return judge(expected_path, sys.argv[2])
    with tempfile.TemporaryDirectory() as workdir:
        return judge(expected_path, workdir)


def judge(expected_path, workdir):
    required = os.environ.get("ECATIO_REQUIRE_PEERS", "0") not in ("", "0")
    expected = read_expected(expected_path)
    files = sorted(f for f in os.listdir(DATA) if f.endswith((".v", ".img")))
    missing = [p for p in ("medcon", "dcm2niix") if shutil.which(p) is None]
    found, details = {}, {}
    for name in files:
        path = os.path.join(DATA, name)
        try:
            ours = ecatio_reading(path)
        except ecatio.EcatError as e:
            ours = None
            found[(name, "ecatio", "open")] = False
            details[(name, "ecatio", "open")] = str(e).strip().splitlines()[-1][:90]
        for peer in PEERS:
            if peer in missing:
                continue
            scratch = os.path.join(workdir, "%s-%s" % (name, peer))
            os.makedirs(scratch, exist_ok=True)
            alone = os.path.join(scratch, name)  # dcm2niix converts a whole folder of files it does not know
            if not os.path.lexists(alone):
                os.symlink(path, alone)
            try:
                reading = READERS[peer](alone, scratch)
            except Exception as e:  # each peer refuses in its own way
                found[(name, peer, "open")] = False
                details[(name, peer, "open")] = ("%s: %s" % (type(e).__name__, e))[:90]
                continue
            if ours is None:
                continue
            for check, cell in compare(ours, reading).items():
                if cell is not None:
                    found[(name, peer, check)], details[(name, peer, check)] = cell

    print_table(files, found, details)
    failures = []
    for key, agrees in sorted(found.items()):
        if not agrees and key not in expected:
            failures.append("new disagreement: %s %s %s (%s)" % (key + (details[key],)))
    for key, reason in sorted(expected.items()):
        if key[1] in missing:
            continue
        if key not in found:
            failures.append("no longer judged, remove the row: %s %s %s (%s)" % (key + (reason,)))
        elif found[key]:
            failures.append("agrees now, remove the row: %s %s %s (%s)" % (key + (reason,)))
    if os.environ.get("ECATIO_AGREEMENT_RECORD") == "1":
        record(expected_path, expected, found, details)
    for f in failures:
        print("FAIL " + f)
    if missing:
        print(("FAIL " if required else "SKIP ") + "not installed: " + ", ".join(missing))
        if required:
            failures.append("peers missing")
    return 1 if failures else 0


def print_table(files, found, details):
    print("| file | " + " | ".join(PEERS) + " |")
    print("|---|" + "---|" * len(PEERS))
    for name in files:
        cells = []
        for peer in PEERS:
            if found.get((name, "ecatio", "open")) is False:
                cells.append("ecatio refuses" if found.get((name, peer, "open"), True) else "both refuse")
                continue
            if (name, peer, "open") not in found:
                cells.append("not installed")
                continue
            off = [c for c in CHECKS if found.get((name, peer, c)) is False]
            cells.append("agrees" if not off else ("refuses" if "open" in off else "differs: " + ", ".join(off)))
        print("| `%s` | %s |" % (name, " | ".join(cells)))
    print()
    for key in sorted(k for k, v in found.items() if not v):
        print("  %s / %s / %s: %s" % (key + (details[key],)))


def record(path, expected, found, details):
    head = [l for l in open(path) if l.startswith("#")] if os.path.exists(path) else []
    with open(path, "w") as f:
        f.writelines(head)
        for key in sorted(k for k, v in found.items() if not v):
            f.write("%s %s %s %s\n" % (key + (expected.get(key) or "REASON? " + details[key],)))


if __name__ == "__main__":
    sys.exit(main())
