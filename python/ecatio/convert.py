"""python3 -m ecatio.convert: many ECAT files to NIfTI on a Dask cluster."""

import argparse
import os
import sys
import time

USAGE = "python3 -m ecatio.convert (--scheduler ADDRESS | --workers N) [options] IN... OUT_DIR"

DESCRIPTION = """\
Converts ECAT image files to NIfTI (OUT_DIR/NAME.nii.gz and NAME.json, NAME
being the file's name without its extension), one ecat to-nifti task per
file, on a Dask cluster: a running one (--scheduler) or N worker processes
started here (--workers, the default being one per core). Files converted by
an earlier run are skipped, so an interrupted run resumes where it stopped.
A failing file is named with its reason and does not stop the others; the
exit status is 1 when any failed. Files that failed are remembered in
OUT_DIR/.ecatio-convert-failures.json and not tried again while unchanged
(--retry-failed tries them)."""


def _parser():
    p = argparse.ArgumentParser(prog="python3 -m ecatio.convert", usage=USAGE, description=DESCRIPTION,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    where = p.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="a Dask scheduler, for example tcp://host:8786")
    where.add_argument("--workers", metavar="N", type=int, help="start N local worker processes")
    p.add_argument("--no-bids", action="store_true", help="the plain sidecar instead of the BIDS one")
    p.add_argument("--nii", action="store_true", help="write .nii instead of .nii.gz")
    p.add_argument("--force", action="store_true", help="convert again files that have outputs")
    p.add_argument("--retry-failed", action="store_true", help="try again unchanged files that failed before")
    p.add_argument("--ecat", metavar="PROGRAM", help="the ecat program on the workers (default: $ECATIO_ECAT, "
                   "then PATH)")
    p.add_argument("--meta", metavar="KEY=VALUE", action="append", default=[],
                   help="a sidecar field for every file (repeatable), as ecat to-nifti takes it")
    p.add_argument("--meta-file", metavar="FILE.json", help="sidecar fields for every file, as ecat to-nifti takes them")
    p.add_argument("--orientation", choices=("patient", "stored"), help="as ecat to-nifti takes it")
    p.add_argument("--quiet", action="store_true", help="no progress count")
    p.add_argument("paths", nargs="+", metavar="IN... OUT_DIR")
    return p


def main(argv=None):
    p = _parser()
    a = p.parse_args(argv)
    if len(a.paths) < 2:
        p.error("give at least one IN and the OUT_DIR")
    if a.workers is not None and a.workers < 1:
        p.error("--workers needs a count of 1 or more")
    *sources, out_dir = a.paths
    try:
        from ecatio.dask import convert, local_cluster
        from distributed import Client
    except ImportError as e:
        print(f"ecatio.convert: {e}", file=sys.stderr)
        return 2

    options = [f"--meta={m}" for m in a.meta]
    if a.meta_file:
        options.append(f"--meta-file={os.path.abspath(a.meta_file)}")
    if a.orientation:
        options.append(f"--orientation={a.orientation}")

    start = time.perf_counter()
    cluster = None
    try:
        if a.scheduler:
            client = Client(a.scheduler)
        else:
            cluster = local_cluster(a.workers)
            client = Client(cluster)
        with client:
            rows = convert(sources, out_dir, client, bids=not a.no_bids, force=a.force, retry_failed=a.retry_failed,
                           compress=not a.nii, ecat=a.ecat, options=options, progress=not a.quiet)
    except (ValueError, OSError) as e:
        print(f"ecatio.convert: {e}", file=sys.stderr)
        return 2
    finally:
        if cluster is not None:
            cluster.close()

    failed = [r for r in rows if r.error is not None]
    skipped = sum(r.skipped and r.error is None for r in rows)
    for r in failed:
        again = " (in an earlier run; --retry-failed tries it again)" if r.skipped else ""
        print(f"ecatio.convert: {r.source}: {r.error}{again}", file=sys.stderr)
    warned = [r for r in rows if r.messages]
    if warned:
        # Usually the same warning for every file of an archive: shown once.
        print(f"ecatio.convert: {len(warned)} converted with warnings, the first {warned[0].source}: "
              f"{warned[0].messages}", file=sys.stderr)
    print(f"ecatio.convert: {len(rows) - len(failed) - skipped} converted, {skipped} skipped, {len(failed)} failed "
          f"in {time.perf_counter() - start:.1f} s", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
