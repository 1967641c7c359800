"""ecat to-nifti's .nii.gz against its peers and its own .nii, side by side
in one run, as ratios; its peak memory on a large study; and folder
conversion by python3 -m ecatio.convert against xargs -P N ecat to-nifti.

    /usr/bin/python3 nifti_speed.py --data-dir DIR --ecat PROGRAM [--quick]

The studies (reconstructions: a body with smooth noise over the field of
view) are written once into DIR and reused. Every row is the fastest of several
runs, the commands taking turns, so that a machine shared with other work
slows them alike; the load is printed before and after.
"""

import argparse
import gzip
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

import numpy as np

import ecatio

SMALL = (30, 63, 128, 128)   # t, z, y, x
LARGE = (20, 207, 256, 256)


def load():
    return "%.1f" % os.getloadavg()[0]


def template(folder, shape):
    """An ECAT 7 file of the shape, all zeros, written by medcon from a NIfTI."""
    path = os.path.join(folder, "template-%s.v" % "x".join(map(str, shape)))
    if os.path.exists(path):
        return path
    import nibabel
    with tempfile.TemporaryDirectory(dir=folder) as tmp:
        zeros = np.zeros(shape[::-1], dtype=np.int16)
        nibabel.save(nibabel.Nifti1Image(zeros, np.diag([2.0, 2.0, 2.425, 1.0])), os.path.join(tmp, "t.nii"))
        subprocess.run(["medcon", "-n", "-f", "t.nii", "-c", "ecat7", "-o", "template"], cwd=tmp, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.replace(os.path.join(tmp, "template.v"), path)
    return path


def _smooth_noise(rng, shape, sigma):
    """Unit-variance noise, Gaussian-smoothed within each plane (the
    reconstruction filter correlates neighbouring voxels)."""
    white = rng.standard_normal(shape)
    fy = np.fft.fftfreq(shape[-2])[:, None]
    fx = np.fft.rfftfreq(shape[-1])[None, :]
    gain = np.exp(-2 * (np.pi * sigma) ** 2 * (fy ** 2 + fx ** 2))
    smooth = np.fft.irfft2(np.fft.rfft2(white) * gain, s=shape[-2:])
    return smooth / smooth.std()


def _phantom(shape):
    """An elliptic body with two organs that take up tracer over time:
    mean(f), the mean activity of frame f over (z, y, x), and the mask of
    the scanner's field of view."""
    t, nz, ny, nx = shape
    z, y, x = np.ogrid[:nz, :ny, :nx]
    zc, yc, xc = (nz - 1) / 2, (ny - 1) / 2, (nx - 1) / 2
    body = (((x - xc) / (0.39 * nx)) ** 2 + ((y - yc) / (0.33 * ny)) ** 2 < 1) & (np.abs(z - zc) < 0.48 * nz)
    organ = (4 * np.exp(-(((x - 0.4 * nx) / (0.06 * nx)) ** 2 + ((y - 0.55 * ny) / (0.06 * ny)) ** 2
                          + ((z - zc) / (0.12 * nz)) ** 2))
             + 2 * np.exp(-(((x - 0.62 * nx) / (0.09 * nx)) ** 2 + ((y - 0.43 * ny) / (0.09 * ny)) ** 2
                            + ((z - 0.3 * nz) / (0.18 * nz)) ** 2)))
    field = ((x - xc) ** 2 + (y - yc) ** 2 < (0.47 * nx) ** 2) & (z >= 0)

    def mean(f):
        return 200.0 * body * (1 + organ * (1 - np.exp(-(f + 1) / 8)))

    return mean, field


def _write_study(folder, shape, name, frame):
    """The ECAT 7 file name in folder, reused when it has the shape, else
    written from frame(rng, f) frame by frame, so the large study never is
    in memory whole."""
    path = os.path.join(folder, name)
    try:
        with ecatio.open(path) as img:
            if img.shape == shape:
                return path
    except ecatio.EcatError:
        pass
    rng = np.random.default_rng(24)
    tmp = path + ".tmp.v"
    with ecatio.open(template(folder, shape)) as tpl, ecatio.create_image(tmp, tpl) as w:
        for f in range(shape[0]):
            w.write(f, frame(rng, f).astype(np.float32))
    os.replace(tmp, path)
    return path


def study(folder, shape, name):
    """A reconstructed dynamic study: activity in a body with two organs and
    smooth noise over the scanner's whole field of view (a circle; zeros
    outside it), as filtered back-projection gives. Its float NIfTI
    compresses as the real 128x128x63x30 study we compared with did (124 MB
    to 45 MB at zlib -6, 3.3 s; that study: 48 MB, 3.2 s), so its sizes and
    times stand for an archive's."""
    mean, field = _phantom(shape)

    def frame(rng, f):
        noise = _smooth_noise(rng, shape[1:], 2.0)
        return (mean(f) * (1 + 0.1 * noise / np.sqrt((f + 1) / 4)) + 0.5 * noise) * field

    return _write_study(folder, shape, name, frame)


def counts_study(folder, shape, name):
    """Poisson counts in the same body with exact zeros around it: few
    distinct values, a float NIfTI that compresses 6:1, the kind that is
    hardest on fast levels."""
    mean, _ = _phantom(shape)

    def frame(rng, f):
        return rng.poisson(mean(f) * (f + 1) / 4) / ((f + 1) / 4)

    return _write_study(folder, shape, name, frame)


def timed(cmd, **kw):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
    return time.perf_counter() - start


def peak_rss_mb(cmd):
    """The command's peak resident memory, as GNU time reports it (a child
    forked from this process would count this process's memory too, as
    its own before the exec)."""
    with tempfile.NamedTemporaryFile("r") as f:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", f.name, *cmd], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        return int(f.read().split()[-1]) / 1024.0


def fastest(jobs, repeats):
    """jobs: name -> callable returning seconds; the minimum of each over
    repeats rounds, the order shuffled every round."""
    best = {name: float("inf") for name in jobs}
    names = list(jobs)
    for _ in range(repeats):
        random.shuffle(names)
        for name in names:
            best[name] = min(best[name], jobs[name]())
    return best


def verdict(value, target, higher):
    return "yes" if (value >= target if higher else value <= target) else "NO"


def single_study(a, ecat, folder, work):
    src = study(folder, SMALL, "recon-128x128x63x30.v")
    nii, gz, gz1 = (os.path.join(work, n) for n in ("x.nii", "x.nii.gz", "x1.nii.gz"))
    d2n = os.path.join(work, "dcm2niix")
    os.makedirs(d2n, exist_ok=True)
    subprocess.run([ecat, "to-nifti", "--force", src, nii], check=True)
    with open(nii, "rb") as f:
        raw = f.read()
    z6 = {}

    def zlib6():
        start = time.perf_counter()
        c = zlib.compressobj(6, zlib.DEFLATED, 31)
        z6["size"] = len(c.compress(raw)) + len(c.flush())
        return time.perf_counter() - start

    def nibabel_save():
        import nibabel
        start = time.perf_counter()
        img = nibabel.ecat.load(src)
        nibabel.save(nibabel.Nifti1Image(np.asanyarray(img.dataobj), img.affine), os.path.join(work, "nib.nii.gz"))
        return time.perf_counter() - start

    have_d2n = shutil.which("dcm2niix") is not None
    jobs = {
        "nii": lambda: timed([ecat, "to-nifti", "--force", src, nii]),
        "gz": lambda: timed([ecat, "to-nifti", "--force", src, gz]),
        "gz1": lambda: timed([ecat, "to-nifti", "--force", "--threads", "1", src, gz1]),
        "zlib6": zlib6,
        "nibabel": nibabel_save,
    }
    if have_d2n:
        jobs["dcm2niix"] = lambda: timed(["dcm2niix", "-z", "y", "-f", "d", "-o", d2n, src])
    before = load()
    t = fastest(jobs, a.repeats)
    after = load()
    with gzip.open(gz) as f:
        assert f.read() == raw, "the .nii.gz does not hold the .nii"
    size = {"gz": os.path.getsize(gz), "gz1": os.path.getsize(gz1), "zlib6": z6["size"], "nii": len(raw),
            "nibabel": os.path.getsize(os.path.join(work, "nib.nii.gz"))}
    if have_d2n:
        size["dcm2niix"] = os.path.getsize(os.path.join(d2n, "d.nii.gz"))
    cores = os.cpu_count()
    print(f"ecat to-nifti on a 128x128x63x30 study ({len(raw) / 1e6:.0f} MB as float NIfTI), fastest of "
          f"{a.repeats} interleaved runs, {cores} cores, load {before} -> {after}")
    print("| command | ms | MB |\n|---|---|---|")
    label = {"nii": "ecat to-nifti X.nii", "gz": f"ecat to-nifti X.nii.gz ({cores} threads)",
             "gz1": "ecat to-nifti X.nii.gz --threads 1", "zlib6": "zlib -6 of the same .nii (Python's zlib)",
             "nibabel": "nibabel load + save .nii.gz", "dcm2niix": "dcm2niix -z y (pigz)"}
    for k in label:
        if k in t:
            print(f"| {label[k]} | {t[k] * 1000:.0f} | {size[k] / 1e6:.1f} |")
    print("\n| ratio | value | target | met |\n|---|---|---|---|")
    rows = [("nibabel / ecat .nii.gz (time)", t["nibabel"] / t["gz"], 10, True),
            ("dcm2niix -z y / ecat .nii.gz (time)", t["dcm2niix"] / t["gz"] if have_d2n else float("nan"), 2, True),
            ("ecat .nii.gz / zlib -6 (size)", size["gz"] / size["zlib6"], 1.02, False),
            ("zlib -6 / ecat .nii.gz --threads 1 (time)", t["zlib6"] / t["gz1"], 2, True),
            ("ecat .nii.gz / ecat .nii (time)", t["gz"] / t["nii"], 3, False)]
    for name, value, target, higher in rows:
        print(f"| {name} | {value:.2f} | {'>=' if higher else '<='} {target} | {verdict(value, target, higher)} |")
    return src


def levels(a, ecat, folder, work, recon):
    """One thread at each level on the reconstruction and on the counts
    study, against zlib -6's size: what the default level is chosen by."""
    from ecatio import _ecatio
    kinds = {"reconstruction": recon, "counts, zeros around": counts_study(folder, SMALL, "counts-128x128x63x30.v")}
    out = os.path.join(work, "level.nii.gz")
    rows, z6 = {}, {}
    for kind, src in kinds.items():
        nii = os.path.join(work, "level.nii")
        subprocess.run([ecat, "to-nifti", "--force", src, nii], check=True)
        with open(nii, "rb") as f:
            z6[kind] = len(zlib.compress(f.read(), 6))
        os.remove(nii)
        for level in range(1, 10):
            cmd = [ecat, "to-nifti", "--force", "--threads", "1", "--level", str(level), src, out]
            best = min(timed(cmd) for _ in range(a.repeats))
            rows[kind, level] = (best, os.path.getsize(out) / z6[kind])
    default = _ecatio.nifti_default_level
    print(f"\nOne thread at each level, fastest of {a.repeats}, size against zlib -6's "
          f"({', '.join(f'{k}: {z6[k] / 1e6:.1f} MB' for k in kinds)}); levels 10 to 12 take 3 to 12 times level 7's")
    print("| level | " + " | ".join(f"{k} ms | size" for k in kinds) + " |")
    print("|---" * (1 + 2 * len(kinds)) + "|")
    for level in range(1, 10):
        cells = " | ".join(f"{rows[k, level][0] * 1000:.0f} | {rows[k, level][1]:.3f}" for k in kinds)
        print(f"| {level}{' (default)' if level == default else ''} | {cells} |")


def memory(a, ecat, folder, work):
    frames = [4] if a.quick else [4, LARGE[0]]
    cores = os.cpu_count()
    frame_mb = np.prod(LARGE[1:]) * 4 / 2 ** 20
    print(f"\nPeak memory of ecat to-nifti on 256x256x207 studies ({frame_mb:.0f} MiB a float frame); "
          f"chunk buffers: 4 MiB for each of threads + 2")
    print("| frames | output | threads | peak MiB | in frames |\n|---|---|---|---|---|")
    if not os.access("/usr/bin/time", os.X_OK):
        print("(not measured: GNU time, Debian's package time, is missing)")
        return
    for t in frames:
        src = study(folder, (t,) + LARGE[1:], f"recon-256x256x207x{t}.v")
        for out, threads in (("x.nii", None), ("x.nii.gz", 1), ("x.nii.gz", None)):
            cmd = [ecat, "to-nifti", "--force", src, os.path.join(work, out)]
            if threads:
                cmd += ["--threads", str(threads)]
            mb = peak_rss_mb(cmd)
            print(f"| {t} | {out} | {threads or cores} | {mb:.0f} | {mb / frame_mb:.2f} |")
            os.remove(os.path.join(work, out))


def folder_runs(a, ecat, src, work):
    count = 16
    inputs = os.path.join(work, "folder-in")
    os.makedirs(inputs, exist_ok=True)
    names = [f"study-{i:02d}.v" for i in range(count)]
    for n in names:
        p = os.path.join(inputs, n)
        if not os.path.exists(p) or os.path.getsize(p) != os.path.getsize(src):
            shutil.copyfile(src, p)
    env = dict(os.environ)
    here = os.path.dirname(os.path.dirname(os.path.abspath(ecatio.__file__)))
    env["PYTHONPATH"] = here + os.pathsep + env.get("PYTHONPATH", "")

    def out_dir():
        d = os.path.join(work, "folder-out")
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        return d

    def xargs(n, ext, files):
        def run():
            d = out_dir()
            listing = "".join(f + "\n" for f in files).encode()
            start = time.perf_counter()
            subprocess.run(["xargs", "-P", str(n), "-I{}", ecat, "to-nifti", "{}", f"{d}/{{}}{ext}"],
                           input=listing, cwd=inputs, check=True, stdout=subprocess.DEVNULL)
            return time.perf_counter() - start
        return run

    def convert(n, ext, files):
        def run():
            d = out_dir()
            cmd = [sys.executable, "-m", "ecatio.convert", "--workers", str(n), "--no-bids", "--quiet", "--ecat",
                   ecat] + (["--nii"] if ext == ".nii" else []) + [os.path.join(inputs, f) for f in files] + [d]
            return timed(cmd, env=env)
        return run

    counts = [1, 4, 8, os.cpu_count()]
    jobs = {}
    for n in counts:
        for ext in (".nii", ".nii.gz"):
            jobs[("xargs", n, ext)] = xargs(n, ext, names)
            jobs[("convert", n, ext)] = convert(n, ext, names)
    jobs[("one", "ecat")] = lambda: timed([ecat, "to-nifti", "--force", os.path.join(inputs, names[0]),
                                           os.path.join(work, "one.nii.gz")])
    jobs[("one", "convert")] = convert(1, ".nii.gz", names[:1])
    before = load()
    # A folder of .nii takes well under a second, most of it the disk's
    # write-back, whose pace varies by half from run to run: more rounds
    # for a steadier minimum.
    rounds = a.repeats if a.quick else 2 * a.repeats
    t = fastest(jobs, rounds)
    after = load()
    shutil.rmtree(os.path.join(work, "folder-out"), ignore_errors=True)
    print(f"\nFolder conversion of {count} such studies, files/s, fastest of {rounds} interleaved runs, "
          f"load {before} -> {after}")
    print("| workers | output | xargs -P N ecat to-nifti | python3 -m ecatio.convert --workers N | ratio "
          "(target >= 0.9) |\n|---|---|---|---|---|")
    for n in counts:
        for ext in (".nii", ".nii.gz"):
            x, c = count / t[("xargs", n, ext)], count / t[("convert", n, ext)]
            print(f"| {n} | {ext} | {x:.2f} | {c:.2f} | {c / x:.2f} {verdict(c / x, 0.9, True)} |")
    n = counts[-1]
    rate = t[("convert", n, ".nii")] / t[("convert", n, ".nii.gz")]
    print(f"\n{n} workers, .nii.gz files/s / .nii files/s: {rate:.2f} (target >= 0.5: {verdict(rate, 0.5, True)})")
    extra = t[("one", "convert")] - t[("one", "ecat")]
    print(f"one file: ecatio.convert {t[('one', 'convert')]:.2f} s, ecat to-nifti {t[('one', 'ecat')]:.2f} s, "
          f"{extra:+.2f} s (target <= 0.2: {verdict(extra, 0.2, False)})")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--data-dir", required=True)
    p.add_argument("--ecat", required=True)
    p.add_argument("--quick", action="store_true")
    a = p.parse_args()
    a.data_dir, a.ecat = os.path.abspath(a.data_dir), os.path.abspath(a.ecat)
    a.repeats = 1 if a.quick else 3
    folder = os.path.join(a.data_dir, "nifti-studies")
    os.makedirs(folder, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=a.data_dir) as work:
        src = single_study(a, a.ecat, folder, work)
        levels(a, a.ecat, folder, work, src)
        memory(a, a.ecat, folder, work)
        folder_runs(a, a.ecat, src, work)


if __name__ == "__main__":
    main()
