"""python3 -m ecatio.convert: many ECAT files to NIfTI, on this machine or on a Dask cluster.

The conversion itself is ``ecat to-nifti``, one run per file: ``convert``
here runs them on a pool of local processes, with no cluster to start, and
``ecatio.dask.convert`` on the workers of a Dask cluster. Both skip what an
earlier run finished, remember what failed and report a row per file.
"""

from __future__ import annotations

import argparse
import collections
import io
import os
import selectors
import shutil
import subprocess
import sys
import time

import ecatio

# typing.TYPE_CHECKING without loading typing: a run needs none of it, and
# loading it takes about 6 ms, a tenth of a small conversion.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Dict, Iterable, List, NamedTuple, Optional, Sequence, Union

    PathLike = Union[str, "os.PathLike[str]"]  # a file or folder name
    Paths = Union[PathLike, Iterable[PathLike]]  # one file name or many

__all__ = ["convert", "Conversion", "output_path", "find_ecat", "FAILURES"]

if TYPE_CHECKING:
    class Conversion(NamedTuple):
        """One row of the table ``convert`` returns."""
        source: str             # the file as given
        output: str             # the NIfTI file (its sidecar is beside it, .json)
        seconds: float          # time spent on the worker
        error: Optional[str]    # None when converted (now or earlier), else the reason
        skipped: bool = False   # not tried: an earlier run converted it, or failed on it (error) and it is unchanged
        messages: str = ""      # what ecat printed on a successful conversion (warnings)
else:  # the class typing.NamedTuple makes of the one above
    Conversion = collections.namedtuple("Conversion", "source output seconds error skipped messages",
                                        defaults=(False, ""))
    Conversion.__doc__ = "One row of the table ``convert`` returns."


def output_path(source: PathLike, out_dir: PathLike, compress: bool = True) -> str:
    """Where ``convert`` writes the NIfTI file for ``source``: its name with
    the last extension replaced by .nii.gz (.nii when not compressed)."""
    stem = os.path.splitext(os.path.basename(os.fspath(source)))[0]
    return os.path.join(os.fspath(out_dir), stem + (".nii.gz" if compress else ".nii"))


def _sidecar(output):
    return output[:-7 if output.endswith(".nii.gz") else -4] + ".json"


def find_ecat(ecat: Optional[str] = None) -> str:
    """The ecat program: ``ecat`` if given, else $ECATIO_ECAT, else the first
    on PATH, else the one installed with the package (ecatio/bin/ecat inside
    a package installed by pip, or PREFIX/bin/ecat beside
    PREFIX/lib/python3/dist-packages/ecatio). Looked up on the machine that
    calls it (for ``convert``, on each worker)."""
    for candidate in (ecat, os.environ.get("ECATIO_ECAT")):
        if candidate:
            found = shutil.which(candidate) if os.sep not in candidate else candidate
            if found is None or not os.access(found, os.X_OK):
                raise FileNotFoundError(f"no ecat program at '{candidate}'")
            return found
    found = shutil.which("ecat")
    if found is not None:
        return found
    package = os.path.dirname(os.path.abspath(ecatio.__file__))
    for installed in (os.path.join(package, "bin", "ecat"), os.path.join(package, *[os.pardir] * 4, "bin", "ecat")):
        if os.access(installed, os.X_OK):
            return os.path.normpath(installed)
    raise FileNotFoundError("no ecat program: put it on PATH, set ECATIO_ECAT or pass ecat=")


FAILURES = ".ecatio-convert-failures.json"
"""The record ``convert`` keeps in its output folder of the files that failed:
hidden, so that a BIDS dataset's validator passes over it."""


def _stamp(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return [st.st_size, st.st_mtime_ns]


def _load_failures(path):
    # Only a hint for skipping: a record that cannot be read means that the
    # files it named are tried again, never that anything is lost.
    try:
        with open(path, encoding="utf-8") as f:
            import json
            record = json.load(f)
        return {source: entry for source, entry in record.items()
                if isinstance(entry, dict) and isinstance(entry.get("reason"), str)
                and all(type(entry.get(k)) is int for k in ("size", "mtime_ns"))}
    except (OSError, ValueError, AttributeError):
        return {}


def _save_failures(path, record):
    if not record:
        try:
            os.remove(path)
        except FileNotFoundError:
            pass
        return
    import json

    os.makedirs(os.path.dirname(path), exist_ok=True)
    temporary = f"{path}.{os.getpid()}.tmp"
    try:
        with open(temporary, "w", encoding="utf-8") as f:
            json.dump(record, f, indent=1, sort_keys=True)
            f.write("\n")
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.remove(temporary)
        except OSError:
            pass
        raise


class _File:
    """One file's conversion: decided at once (done earlier, failed earlier
    and unchanged, or ecat cannot run), else the ecat command to run and the
    row its end gives."""

    def __init__(self, source, output, failed_before, ecat, options, force):
        self.start = time.perf_counter()
        self.stamp = _stamp(source)
        self.source, self.output = source, output
        self.command: Optional[List[str]] = None
        self.result: Any = None  # (row, stamp) once decided
        # ecat renames both files into place only after a complete
        # conversion, so finding the pair means an earlier run finished this file.
        if not force and os.path.exists(output) and os.path.exists(_sidecar(output)):
            self.result = self.row(skipped=True)
        elif failed_before is not None and self.stamp == [failed_before["size"], failed_before["mtime_ns"]]:
            self.result = self.row(failed_before["reason"], skipped=True, remember=True)
        else:
            try:
                os.makedirs(os.path.dirname(output), exist_ok=True)
                self.command = [find_ecat(ecat), "to-nifti", *options, source, output]
            except OSError as e:  # no output folder, or no ecat
                self.result = self.cannot_run(e)

    def row(self, error=None, skipped=False, messages="", remember=False):
        # The row and, when ecat itself failed on the file, the file's
        # (size, mtime) as this worker sees it, for the record of failures.
        return Conversion(self.source, self.output, time.perf_counter() - self.start, error, skipped, messages), \
            (self.stamp if remember else None)

    def cannot_run(self, e):
        return self.row(f"cannot run ecat: {e}")

    def ended(self, status, said):
        said = said.strip()
        if status == 0:
            return self.row(messages=said)
        if status < 0:
            # Killed (often for memory): worth another try, so not remembered.
            return self.row(said or f"ecat to-nifti was stopped by signal {-status}")
        return self.row(said or f"ecat to-nifti failed with exit status {status}", remember=True)


def _convert_file(source, output, failed_before, ecat, options, force):
    # One file on a Dask worker: the row and the stamp for the record of failures.
    f = _File(source, output, failed_before, ecat, options, force)
    if f.command is None:
        return f.result
    try:
        done = subprocess.run(f.command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              text=True, errors="replace")
    except OSError as e:  # ecat would not start
        return f.cannot_run(e)
    return f.ended(done.returncode, done.stderr)


def _run_here(count, begin, workers, finished):
    """Conversions 0 .. count-1, begin(i) making each a _File, at most
    ``workers`` ecat processes at a time; finished(i, result) or
    finished(i, failure=exception) as each ends.

    One thread waits on the processes' stderr pipes, which starts a file's
    process as soon as a slot frees, sooner than a pool of threads passing
    the interpreter's lock around would.
    """
    waiting = iter(range(count))
    running: Dict[int, Any] = {}  # stderr pipe -> (i, _File, process, what it said)
    with selectors.DefaultSelector() as selector:
        def fill():
            while len(running) < workers:
                i = next(waiting, None)
                if i is None:
                    return
                try:
                    f = begin(i)
                    if f.command is not None:
                        try:
                            p = subprocess.Popen(f.command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                                 stderr=subprocess.PIPE)
                        except OSError as e:  # ecat would not start
                            f.result = f.cannot_run(e)
                        else:
                            pipe: Any = p.stderr  # there is one: stderr=PIPE
                            running[pipe.fileno()] = (i, f, p, [])
                            selector.register(pipe, selectors.EVENT_READ)
                            continue
                except Exception as e:  # pragma: no cover - _File reports its own failures
                    finished(i, failure=e)
                    continue
                finished(i, f.result)

        try:
            fill()
            while running:
                for key, _ in selector.select():
                    i, f, p, said = running[key.fd]
                    chunk = os.read(key.fd, 65536)
                    if chunk:
                        said.append(chunk)
                        continue
                    selector.unregister(key.fd)
                    del running[key.fd]
                    p.stderr.close()
                    p.wait()
                    try:
                        # Decoded as text=True would have: the locale's encoding, universal newlines.
                        result = f.ended(p.returncode, io.TextIOWrapper(io.BytesIO(b"".join(said)),
                                                                        errors="replace").read())
                    except Exception as e:  # pragma: no cover - as above
                        finished(i, failure=e)
                    else:
                        finished(i, result)
                fill()
        except BaseException:
            # Interrupted: the running ecat processes got the signal too and
            # remove their temporaries; none of the waiting files is started.
            for i, f, p, said in running.values():
                p.stderr.read()
                p.stderr.close()
                p.wait()
            raise


class _Count:
    """A count of finished files on stderr: one updated line on a terminal,
    a line per twentieth of the work in a log."""

    def __init__(self, total):
        self.total, self.done, self.failed, self.stream = total, 0, 0, sys.stderr
        self.tty = self.stream.isatty()
        self.every = max(1, total // 20)

    def step(self, row):
        self.done += 1
        self.failed += row.error is not None
        line = f"ecatio.convert: {self.done}/{self.total} files, {self.failed} failed"
        if self.tty:
            print("\r" + line, end="\n" if self.done == self.total else "", file=self.stream, flush=True)
        elif self.done % self.every == 0 or self.done == self.total:
            print(line, file=self.stream, flush=True)



def _plan(paths, out_dir, compress):
    """Sources (as given), their absolute paths and outputs; ValueError
    before any work when two files would get the same output."""
    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = [paths]
    sources = [os.fspath(p) for p in paths]
    out_dir = os.path.abspath(os.fspath(out_dir))
    outputs: List[str] = []
    taken: Dict[str, str] = {}
    for source in sources:
        out = output_path(source, out_dir, compress)
        if out in taken:
            raise ValueError(f"'{taken[out]}' and '{source}' would both be converted to '{out}'")
        taken[out] = source
        outputs.append(out)
    return sources, [os.path.abspath(s) for s in sources], outputs, os.path.join(out_dir, FAILURES)


def _tool_flags(bids, force, options, threads, level):
    flags = (["--bids"] if bids else []) + (["--force"] if force else [])
    if threads is not None:
        flags.append(f"--threads={int(threads)}")
    if level is not None:
        flags.append(f"--level={int(level)}")
    return flags + [os.fspath(o) for o in options]


class _Rows:
    """The table being filled as files finish, and the record of failures
    it changes."""

    def __init__(self, sources, absolute, outputs, record, progress):
        self.sources, self.absolute, self.outputs, self.record = sources, absolute, outputs, record
        self.kept = dict(record)
        self.rows: List[Any] = [None] * len(sources)
        self.count = _Count(len(sources)) if progress else None

    def done(self, i, result=None, failure=None):
        if failure is None:
            row, stamp = result
            row = row._replace(source=self.sources[i])
            if stamp is not None:
                self.kept[self.absolute[i]] = {"size": stamp[0], "mtime_ns": stamp[1], "reason": row.error}
            elif row.error is None:
                self.kept.pop(self.absolute[i], None)
        else:  # the task itself failed (a worker lost or killed), not ecat
            row = Conversion(self.sources[i], self.outputs[i], 0.0,
                             f"the task failed: {type(failure).__name__}: {failure}")
        self.rows[i] = row
        if self.count:
            self.count.step(row)

    def changed(self):
        return self.kept != self.record


def convert(paths: Paths, out_dir: PathLike, workers: Optional[int] = None, bids: bool = True, *, force: bool = False,
            retry_failed: bool = False, compress: bool = True, ecat: Optional[str] = None, options: Sequence[str] = (),
            progress: bool = True, threads: Optional[int] = None, level: Optional[int] = None) -> List[Conversion]:
    """Converts ECAT image files to NIfTI on this machine, ``workers``
    conversions at a time (default: one per core), one ``ecat to-nifti``
    process per file; no cluster is started.

    Outputs, skipping, the record of failures and the rows are those of
    ``ecatio.dask.convert``. threads: ``--threads`` for each conversion
    (default: ecat's, a thread per core, which keeps the cores busy when
    fewer files than workers are left); level: ``--level``.
    """
    sources, absolute, outputs, record_path = _plan(paths, out_dir, compress)
    if not sources:
        return []
    workers = workers or os.cpu_count() or 1
    if workers < 1:
        raise ValueError("workers must be 1 or more")
    flags = _tool_flags(bids, force, options, threads, level)
    record = _load_failures(record_path)
    earlier = [None if force or retry_failed else record.get(s) for s in absolute]
    table = _Rows(sources, absolute, outputs, record, progress)
    _run_here(len(sources), lambda i: _File(absolute[i], outputs[i], earlier[i], ecat, flags, force), workers,
              table.done)
    if table.changed():
        _save_failures(record_path, table.kept)
    return table.rows


USAGE = "python3 -m ecatio.convert [--workers N | --scheduler ADDRESS] [options] IN... OUT_DIR"

DESCRIPTION = """\
Converts ECAT image files to NIfTI (OUT_DIR/NAME.nii.gz and NAME.json, NAME
being the file's name without its extension), one ecat to-nifti run per
file: N at a time on this machine (--workers, the default being one per
core), or on a running Dask cluster (--scheduler), one thread each there
unless --threads says otherwise. Files converted by an earlier run are
skipped, so an interrupted run resumes where it stopped. A failing file is
named with its reason and does not stop the others; the exit status is 1
when any failed. Files that failed are remembered in
OUT_DIR/.ecatio-convert-failures.json and not tried again while unchanged
(--retry-failed tries them)."""


def _parser():
    p = argparse.ArgumentParser(prog="python3 -m ecatio.convert", usage=USAGE, description=DESCRIPTION,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    where = p.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="a Dask scheduler, for example tcp://host:8786")
    where.add_argument("--workers", metavar="N", type=int, help="N conversions at a time on this machine")
    p.add_argument("--no-bids", action="store_true", help="the plain sidecar instead of the BIDS one")
    p.add_argument("--nii", action="store_true", help="write .nii instead of .nii.gz")
    p.add_argument("--force", action="store_true", help="convert again files that have outputs")
    p.add_argument("--retry-failed", action="store_true", help="try again unchanged files that failed before")
    p.add_argument("--ecat", metavar="PROGRAM", help="the ecat program on the workers (default: $ECATIO_ECAT, "
                   "then PATH)")
    p.add_argument("--threads", metavar="N", type=int, help="threads compressing each .nii.gz (default: one per "
                   "core here, 1 on a cluster)")
    p.add_argument("--level", metavar="L", type=int, help="gzip level, 1 fastest to 12 smallest (ecat's default: 3)")
    p.add_argument("--meta", metavar="KEY=VALUE", action="append", default=[],
                   help="a sidecar field for every file (repeatable), as ecat to-nifti takes it")
    p.add_argument("--meta-file", metavar="FILE.json", help="sidecar fields for every file, as ecat to-nifti takes them")
    p.add_argument("--orientation", choices=("patient", "stored"), help="as ecat to-nifti takes it")
    p.add_argument("--quiet", action="store_true", help="no progress count")
    p.add_argument("paths", nargs="+", metavar="IN... OUT_DIR")
    return p


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The command line: ``ecatio-convert`` or ``python3 -m ecatio.convert``; returns the exit status."""
    p = _parser()
    a = p.parse_args(argv)
    if len(a.paths) < 2:
        p.error("give at least one IN and the OUT_DIR")
    if a.workers is not None and a.workers < 1:
        p.error("--workers needs a count of 1 or more")
    if a.threads is not None and a.threads < 1:
        p.error("--threads needs a count of 1 or more")
    if a.level is not None and not 1 <= a.level <= 12:
        p.error("--level needs a number from 1 to 12")
    *sources, out_dir = a.paths

    options = [f"--meta={m}" for m in a.meta]
    if a.meta_file:
        options.append(f"--meta-file={os.path.abspath(a.meta_file)}")
    if a.orientation:
        options.append(f"--orientation={a.orientation}")
    common = dict(bids=not a.no_bids, force=a.force, retry_failed=a.retry_failed, compress=not a.nii, ecat=a.ecat,
                  options=options, progress=not a.quiet, level=a.level)

    start = time.perf_counter()
    try:
        if a.scheduler:
            # Dask is imported only for a cluster: it takes longer to load
            # than a small conversion takes.
            try:
                from ecatio.dask import convert as on_cluster
                from distributed import Client
            except ImportError as e:
                print(f"ecatio.convert: {e}", file=sys.stderr)
                return 2
            with Client(a.scheduler) as client:
                rows = on_cluster(sources, out_dir, client, threads=a.threads or 1, **common)
        else:
            rows = convert(sources, out_dir, a.workers, threads=a.threads, **common)
    except (ValueError, OSError) as e:
        print(f"ecatio.convert: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("ecatio.convert: interrupted; a new run goes on where this one stopped", file=sys.stderr)
        return 130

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
