"""ecatio.dask on a loopback LocalCluster of two worker processes: parallel
conversion against the serial ecat tool, resuming, failures, and the lazy
array against the C API."""

import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import ecatio
from conftest import peer_missing

TO_NIFTI_FLAGS = ["--bids"]


@pytest.fixture(scope="module")
def client():
    try:
        from distributed import Client
        from ecatio.dask import local_cluster
    except ImportError:
        peer_missing("Dask is not installed (apt-get install python3-dask python3-distributed)")
    import dask
    # Worker processes start by importing numpy and the package; on a machine
    # busy with builds that can outlast Dask's default 30 s connect timeout.
    with dask.config.set({"distributed.comm.timeouts.connect": "180s", "distributed.comm.timeouts.tcp": "180s"}):
        with local_cluster(2) as cluster, Client(cluster) as c:
            yield c


@pytest.fixture(scope="module")
def studies(tmp_path_factory, medcon_files, tinypet, pet2bids):
    """Twenty files: medcon's three (ECAT 7 float and 16-bit, ECAT 6),
    fourteen written through the package with values of their own, one whose
    subheaders are cut off, nibabel's tinypet.v and PET2BIDS's file last."""
    d = tmp_path_factory.mktemp("studies")
    template = ecatio.open(medcon_files["float7"])
    paths = [medcon_files["float7"], medcon_files["int7"], medcon_files["int6"]]
    rng = np.random.default_rng(7)
    for k in range(14):
        path = str(d / f"written-{k:02d}.v")
        ecatio.create_image(path, template, volumes=rng.normal(100 * k, 30, template.shape).astype(np.float32))
        paths.append(path)
    template.close()
    damaged = str(d / "damaged.v")
    with open(paths[3], "rb") as f:
        head = f.read(1536)
    with open(damaged, "wb") as f:
        f.write(head)
    paths.insert(10, damaged)
    paths += [tinypet, pet2bids]
    return paths, damaged


def test_convert_equals_the_serial_tool_reports_the_damaged_file_and_resumes(client, ecat, studies, tmp_path):
    from ecatio.dask import FAILURES, convert, output_path

    paths, shared_damaged = studies
    # A copy of its own, since this test mends it at the end.
    damaged = str(tmp_path / "damaged.v")
    shutil.copyfile(shared_damaged, damaged)
    paths = [damaged if p == shared_damaged else p for p in paths]
    out = tmp_path / "out"
    rows = convert(paths, out, client, ecat=ecat, progress=False)

    assert [r.source for r in rows] == paths
    failed = [r for r in rows if r.error is not None]
    assert [r.source for r in failed] == [damaged]
    assert "damaged.v" in failed[0].error and "subheader" in failed[0].error
    good = [p for p in paths if p != damaged]
    expected = set()
    for source in good:
        nifti = output_path(source, out)
        ref = str(tmp_path / "serial" / os.path.basename(nifti))
        os.makedirs(os.path.dirname(ref), exist_ok=True)
        subprocess.run([ecat, "to-nifti", *TO_NIFTI_FLAGS, source, ref], check=True, stderr=subprocess.DEVNULL)
        for ours, theirs in ((nifti, ref), (nifti[:-7] + ".json", ref[:-7] + ".json")):
            with open(ours, "rb") as a, open(theirs, "rb") as b:
                assert a.read() == b.read(), ours
            expected.add(os.path.basename(ours))
    # Nothing of the damaged file, no temporary file left behind; the hidden
    # record of the failure beside the outputs.
    assert set(os.listdir(out)) == expected | {FAILURES}

    def run(**kw):
        stamps = {name: os.stat(out / name).st_mtime_ns for name in expected}
        rows = convert(paths, out, client, ecat=ecat, progress=False, **kw)
        assert {name: os.stat(out / name).st_mtime_ns for name in expected} == stamps
        return rows

    # The damaged file is not tried again, but its row still says why.
    again = run()
    assert all(r.skipped for r in again)
    assert [r.error for r in again] == [r.error for r in rows]

    retried = run(retry_failed=True)
    assert [r.skipped for r in retried] == [p != damaged for p in paths]
    assert [r.error for r in retried] == [r.error for r in rows]

    # Once changed, it is tried again; converted, it leaves the record.
    shutil.copyfile(paths[3], damaged)
    mended = run()
    assert [r.skipped for r in mended] == [p != damaged for p in paths]
    assert [r.error for r in mended] == [None] * len(paths)
    assert FAILURES not in os.listdir(out) and os.path.exists(output_path(damaged, out))


def test_command_line_on_a_running_scheduler(client, ecat, studies, tmp_path):
    paths, damaged = studies
    out = tmp_path / "out"
    def run(*flags):
        done = subprocess.run([sys.executable, "-m", "ecatio.convert", "--scheduler",
                               client.scheduler_info()["address"], *flags, "--no-bids", "--ecat", ecat, paths[0],
                               damaged, str(out)], capture_output=True, text=True)
        assert done.returncode == 1, done.stderr
        return done.stderr.splitlines()

    # Not a terminal: the count is a line per finished file here.
    lines = run()
    assert lines[0].startswith("ecatio.convert: 1/2 files, ") and lines[1] == "ecatio.convert: 2/2 files, 1 failed", \
        lines
    assert lines[2].startswith(f"ecatio.convert: {damaged}: ecat to-nifti: cannot read"), lines
    assert lines[-1].startswith("ecatio.convert: 1 converted, 0 skipped, 1 failed in "), lines
    assert sorted(os.listdir(out)) == [".ecatio-convert-failures.json", "float.json", "float.nii.gz"]

    again = run("--quiet")
    assert again[0] == lines[2] + " (in an earlier run; --retry-failed tries it again)", again
    assert again[-1].startswith("ecatio.convert: 0 converted, 1 skipped, 1 failed in "), again
    assert run("--quiet", "--retry-failed")[0] == lines[2]


@pytest.mark.parametrize("many", [True, False], ids=["many files", "one file"])
def test_lazy_volumes_hold_the_c_api_values(client, studies, c_api, many):
    from ecatio.dask import volumes

    paths, damaged = studies
    # The medcon and written files share a volume size; PET2BIDS's has four frames of its own.
    files = [p for p in paths[:-2] if p != damaged] if many else [paths[-1]]
    expected = []
    for p in files:
        with ecatio.open(p) as img:
            expected += c_api.read_volumes(p, img.shape, "EcatReadVolume_FLOAT", np.float32)
    expected = np.stack(expected)

    arr = volumes(files if many else files[0])
    assert arr.shape == expected.shape and arr.dtype == np.float32
    assert arr.chunks[0] == (1,) * len(expected)
    # Computed by the cluster's workers, which read the files themselves.
    np.testing.assert_allclose(arr.sum(axis=0).compute(), expected.sum(axis=0), rtol=1e-6)
    np.testing.assert_array_equal(arr.compute(), expected)


def test_a_volume_the_library_cannot_read_names_its_file(client, studies, tmp_path):
    from ecatio.dask import volumes

    source = studies[0][3]
    cut = str(tmp_path / "cut.v")
    with open(source, "rb") as f:
        data = f.read()
    with open(cut, "wb") as f:
        f.write(data[:-412])  # the last matrix's data, not its subheader
    arr = volumes(cut)
    assert arr.shape[0] == 3
    arr[:2].compute()
    with pytest.raises(ecatio.EcatError, match="cut.v, volume 2: "):
        arr[2].compute()


def test_refused_before_any_work(studies, tinypet, tmp_path):
    from ecatio.dask import convert, volumes

    paths = studies[0]
    twin = tmp_path / "elsewhere" / os.path.basename(paths[5])
    os.makedirs(twin.parent)
    shutil.copy(paths[5], twin)
    with pytest.raises(ValueError, match="would both be converted to"):
        convert([paths[5], twin], tmp_path / "out", client=object(), progress=False)
    with pytest.raises(ValueError, match="voxels"):
        volumes([paths[5], tinypet])


def test_the_package_works_without_dask(tinypet):
    # A None entry in sys.modules makes the import fail as if Dask were absent.
    code = ("import sys\n"
            "sys.modules['dask'] = sys.modules['distributed'] = None\n"
            "import ecatio\n"
            "assert ecatio.open(sys.argv[1]).shape[0] == 1\n"
            "try:\n"
            "    import ecatio.dask\n"
            "except ImportError as e:\n"
            "    print(e)\n")
    run = subprocess.run([sys.executable, "-c", code, tinypet], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "ecatio.dask needs Dask (Debian: python3-dask python3-distributed)\n"
