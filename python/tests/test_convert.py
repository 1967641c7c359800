"""python3 -m ecatio.convert on this machine: a pool of ecat processes, no
cluster (and no Dask at all), with the outputs of the serial tool."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

from ecatio.convert import FAILURES, output_path


def run_without_dask(*args):
    # A None entry in sys.modules makes the import fail as if Dask were absent.
    code = ("import sys\n"
            "sys.modules['dask'] = sys.modules['distributed'] = None\n"
            "from ecatio.convert import main\n"
            "sys.exit(main(sys.argv[1:]))\n")
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True)


@pytest.mark.parametrize("nii", [False, True], ids=[".nii.gz", ".nii"])
def test_local_workers_give_the_serial_tool_outputs(ecat, medcon_files, tinypet, pet2bids, tmp_path, nii):
    damaged = str(tmp_path / "damaged.v")
    with open(medcon_files["int7"], "rb") as f:
        head = f.read(1536)
    with open(damaged, "wb") as f:
        f.write(head)
    paths = [medcon_files["float7"], medcon_files["int7"], medcon_files["int6"], damaged, tinypet, pet2bids]
    out = tmp_path / "out"
    flags = ["--nii"] if nii else []

    done = run_without_dask("--workers", "3", "--ecat", ecat, "--quiet", *flags, *paths, str(out))
    assert done.returncode == 1, done.stderr
    lines = done.stderr.splitlines()
    assert lines[0].startswith(f"ecatio.convert: {damaged}: ecat to-nifti: cannot read"), lines
    assert lines[-1].startswith("ecatio.convert: 5 converted, 0 skipped, 1 failed in "), lines

    expected = {FAILURES}
    for source in paths:
        if source == damaged:
            continue
        ours = output_path(source, out, compress=not nii)
        ref = str(tmp_path / "serial" / os.path.basename(ours))
        os.makedirs(os.path.dirname(ref), exist_ok=True)
        subprocess.run([ecat, "to-nifti", "--bids", source, ref], check=True, stderr=subprocess.DEVNULL)
        for a, b in ((ours, ref), (ours[:ours.index(".nii")] + ".json", ref[:ref.index(".nii")] + ".json")):
            with open(a, "rb") as x, open(b, "rb") as y:
                assert x.read() == y.read(), a
            expected.add(os.path.basename(a))
    assert set(os.listdir(out)) == expected
    with open(out / FAILURES) as f:
        assert list(json.load(f)) == [os.path.abspath(damaged)]

    # Run again: everything skipped, the damaged file with its reason; once
    # mended it is converted and leaves the record.
    again = run_without_dask("--workers", "2", "--ecat", ecat, "--quiet", *flags, *paths, str(out))
    assert again.returncode == 1 and "(in an earlier run; --retry-failed tries it again)" in again.stderr
    assert again.stderr.splitlines()[-1].startswith("ecatio.convert: 0 converted, 5 skipped, 1 failed in ")
    shutil.copyfile(medcon_files["int7"], damaged)
    mended = run_without_dask("--ecat", ecat, "--quiet", *flags, *paths, str(out))
    assert mended.returncode == 0, mended.stderr
    assert FAILURES not in os.listdir(out) and os.path.exists(output_path(damaged, out, compress=not nii))


def test_a_local_run_loads_neither_numpy_nor_the_extension(ecat, tinypet, tmp_path):
    # Loading them takes longer than converting a small file to .nii.
    code = ("import runpy, sys\n"
            "try:\n"
            "    runpy.run_module('ecatio.convert', run_name='__main__', alter_sys=True)\n"
            "finally:\n"
            "    print(sorted(m for m in sys.modules if m.split('.')[0] == 'numpy' or m == 'ecatio._ecatio'))\n")
    out = tmp_path / "out"
    done = subprocess.run([sys.executable, "-c", code, "--workers", "2", "--nii", "--ecat", ecat, tinypet, str(out)],
                          capture_output=True, text=True)
    assert done.returncode == 0 and done.stdout == "[]\n", (done.stdout, done.stderr)
    assert os.path.exists(output_path(tinypet, out, compress=False))


def test_bad_counts_are_refused(tinypet, tmp_path):
    for flags in (["--workers", "0"], ["--threads", "0"], ["--level", "13"]):
        done = run_without_dask(*flags, tinypet, str(tmp_path / "out"))
        assert done.returncode == 2 and "ecatio.convert: error:" in done.stderr, (flags, done.stderr)
        assert not os.path.exists(tmp_path / "out")


def test_an_interrupt_stops_the_run_and_leaves_no_temporary(ecat, medcon_files, tmp_path):
    # Slow conversions (one thread, the smallest level), one at a time.
    inputs = []
    for i in range(8):
        inputs.append(str(tmp_path / f"s{i}.v"))
        shutil.copyfile(medcon_files["large7"], inputs[-1])
    out = tmp_path / "out"
    p = subprocess.Popen([sys.executable, "-m", "ecatio.convert", "--workers", "1", "--threads", "1", "--level", "12",
                          "--no-bids", "--quiet", "--ecat", ecat, *inputs, str(out)], stderr=subprocess.PIPE,
                         text=True, start_new_session=True)
    deadline = time.monotonic() + 120
    while not (out.exists() and any(n.endswith(".nii.gz") and not n.startswith(".") for n in os.listdir(out))):
        assert p.poll() is None and time.monotonic() < deadline, "no file was converted"
        time.sleep(0.02)
    os.killpg(p.pid, signal.SIGINT)  # as a terminal's Ctrl-C reaches the whole group
    _, err = p.communicate(timeout=60)
    assert p.returncode == 130, err
    assert "interrupted" in err
    names = os.listdir(out)
    assert not [n for n in names if n.startswith(".")], names  # no temporary, no record of failures
    assert 1 <= len([n for n in names if n.endswith(".nii.gz")]) < len(inputs), names
