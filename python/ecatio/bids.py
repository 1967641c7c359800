"""python3 -m ecatio.bids: an ECAT archive as one BIDS dataset, on Dask.

The plan is the one ``ecat bids`` makes (``ecat bids --plan-json``): the same
names, checks and refusals. Each scan's task runs ``ecat bids --task`` on a
worker, exactly as ``ecat bids`` runs it in its own worker processes, and the
dataset files are written by ``ecat bids --finish`` at the end, so both
entries make the same dataset byte for byte.
"""

from __future__ import annotations

import argparse
import json
import subprocess
from typing import Optional, Sequence
import sys
import time

USAGE = ("python3 -m ecatio.bids SOURCE... -o DATASET (--scheduler ADDRESS | --workers N) "
         "[ecat bids options]")

DESCRIPTION = """\
Converts every ECAT image file found in the SOURCEs into one BIDS dataset,
as 'ecat bids' does (see 'ecat bids --help' for the names it gives, the files
it writes and its options), with the scans converted on a Dask cluster: a
running one (--scheduler) or N worker processes started here (--workers, the
default being one per core). The workers need the ecat program and the
sources and the dataset at the same paths. Exit status as 'ecat bids': 0 all
converted, 3 some failed, 1 none converted, 2 a usage fault.

example: python3 -m ecatio.bids /archive/pet -o /data/bids --workers 8 \\
             --meta ModeOfAdministration=bolus"""


def _parser():
    p = argparse.ArgumentParser(prog="python3 -m ecatio.bids", usage=USAGE, description=DESCRIPTION,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    where = p.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="a Dask scheduler, for example tcp://host:8786")
    where.add_argument("--workers", "--jobs", metavar="N", type=int, dest="workers",
                       help="start N local worker processes (--jobs N says the same, as ecat bids takes it)")
    p.add_argument("-o", "--output", metavar="DATASET", required=True, help="the dataset folder")
    p.add_argument("--participants", metavar="MAP.tsv", help="labels of the user's, as ecat bids takes them")
    p.add_argument("--meta", metavar="KEY=VALUE", action="append", default=[], help="a sidecar field for every scan")
    p.add_argument("--meta-file", metavar="F.json", action="append", default=[], help="sidecar fields for every scan")
    p.add_argument("--scan-meta", metavar="TABLE.tsv", help="per-scan sidecar fields")
    p.add_argument("--name", metavar="NAME", help="the dataset's Name")
    p.add_argument("--sourcedata", action="store_true", help="copy the sources under DATASET/sourcedata")
    p.add_argument("--not-labels", action="store_true", help="read label maps as images, as ecat bids does")
    p.add_argument("--dry-run", action="store_true", help="print the plan and write nothing")
    p.add_argument("--force", action="store_true", help="convert every scan again")
    p.add_argument("--quiet", action="store_true", help="no progress and no summary")
    p.add_argument("--ecat", metavar="PROGRAM", help="the ecat program (default: $ECATIO_ECAT, then PATH)")
    p.add_argument("sources", nargs="+", metavar="SOURCE")
    return p


def _ecat_options(a):
    """The options as ecat bids takes them, in one order for every call."""
    out = list(a.sources) + ["-o", a.output]
    if a.participants:
        out += ["--participants", a.participants]
    for m in a.meta_file:
        out += ["--meta-file", m]
    for m in a.meta:
        out += ["--meta", m]
    if a.scan_meta:
        out += ["--scan-meta", a.scan_meta]
    if a.name is not None:
        out += ["--name", a.name]
    if a.sourcedata:
        out.append("--sourcedata")
    if a.not_labels:
        out.append("--not-labels")
    if a.force:
        out.append("--force")
    if a.quiet:
        out.append("--quiet")
    return out


def _run_task(ecat, task):
    """One scan, on a worker: what ``ecat bids`` runs in its own workers."""
    r = subprocess.run([ecat, "bids", "--task", task, "--quiet"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return r.returncode, r.stderr


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The command line: ``ecatio-bids`` or ``python3 -m ecatio.bids``; returns the exit status."""
    a = _parser().parse_args(argv)
    if a.workers is not None and a.workers < 1:
        _parser().error("--workers needs a count of 1 or more")
    from ecatio.dask import find_ecat, local_cluster
    try:
        ecat = find_ecat(a.ecat)
    except FileNotFoundError as e:
        print(f"ecatio.bids: {e}", file=sys.stderr)
        return 2
    options = _ecat_options(a)
    if a.dry_run:
        return subprocess.run([ecat, "bids", *options, "--dry-run"]).returncode

    planned = subprocess.run([ecat, "bids", *options, "--plan-json"], stdout=subprocess.PIPE, text=True)
    if planned.returncode != 0:
        return planned.returncode
    tasks = json.loads(planned.stdout)["tasks"]

    start = time.perf_counter()
    if tasks:
        try:
            from distributed import Client, as_completed
        except ImportError as e:
            print(f"ecatio.bids: {e}", file=sys.stderr)
            return 2
        cluster = None
        try:
            if a.scheduler:
                client = Client(a.scheduler)
            else:
                cluster = local_cluster(a.workers)
                client = Client(cluster)
            with client:
                texts = [json.dumps(t) for t in tasks]
                futures = client.map(_run_task, [ecat] * len(texts), texts, pure=False)
                done, shown = 0, not a.quiet and sys.stderr.isatty()
                for future in as_completed(futures):
                    code, said = future.result()
                    done += 1
                    # A crash report is the one thing a worker says.
                    if code not in (0, 1) and said:
                        print(said, end="", file=sys.stderr)
                    if shown:
                        rate = done / max(time.perf_counter() - start, 1e-9)
                        print(f"\r\033[Kecatio.bids: {done}/{len(texts)} scans, {rate:.2f} scans/s, "
                              f"{(len(texts) - done) / rate:.0f} s left", end="", file=sys.stderr, flush=True)
                if shown:
                    print("\r\033[K", end="", file=sys.stderr, flush=True)
        finally:
            if cluster is not None:
                cluster.close()
    if not a.quiet:
        print(f"ecatio.bids: {len(tasks)} scan tasks ran on the cluster in {time.perf_counter() - start:.1f} s",
              flush=True)
    return subprocess.run([ecat, "bids", *options, "--finish"]).returncode


if __name__ == "__main__":
    sys.exit(main())
