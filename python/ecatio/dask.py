"""Many ECAT files on a Dask cluster.

``volumes(paths)`` is a lazy ``dask.array`` of every volume of one or many
files, one chunk per volume, each read by the library inside the worker that
computes it. ``convert(paths, out_dir)`` converts files to NIfTI in parallel,
one task per file, each running ``ecat to-nifti`` on its worker, so a
cluster's outputs are the serial tool's outputs.

Dask is optional for the rest of the package; this module alone needs it
(Debian: python3-dask, python3-distributed).
"""

import json
import os
import shutil
import subprocess
import sys
import time
import warnings
from typing import NamedTuple, Optional

import numpy as np

try:
    import dask.array as _da
    from dask.base import tokenize as _tokenize
except ImportError as _e:  # pragma: no cover - depends on the machine
    raise ImportError("ecatio.dask needs Dask (Debian: python3-dask python3-distributed)") from _e

import ecatio

__all__ = ["volumes", "convert", "Conversion", "output_path", "find_ecat", "local_cluster"]


# ---------------------------------------------------------------- lazy arrays

def _as_path_list(paths):
    if isinstance(paths, (str, bytes, os.PathLike)):
        return [os.fspath(paths)]
    return [os.fspath(p) for p in paths]


def _read_chunk(path, v):
    # Opened where the chunk is computed: an image object stays on the
    # worker that reads it, and the library keeps no state between calls.
    try:
        with ecatio.open(path) as image:
            return image.read(v)[np.newaxis]
    except ecatio.EcatError as e:
        # Among thousands of chunks the library's reason alone names no file.
        raise ecatio.EcatError(f"{path}, volume {v}: {e}") from None


def volumes(paths):
    """A lazy float32 array of shape (volumes, z, y, x) over the volumes of
    one file, or of many files one after the other (in the order given, each
    file's volumes in time order). One chunk per volume.

    Only the headers are read here, to learn the shape; every volume is read
    when its chunk is computed. All files must have the same (z, y, x) size.
    """
    paths = _as_path_list(paths)
    if not paths:
        raise ValueError("volumes() needs at least one file")
    tasks, stamp, size = [], [], None
    for path in paths:
        with ecatio.open(path) as image:
            count, volume_size = image.shape[0], tuple(image.shape[1:])
        if size is None:
            size = volume_size
        elif volume_size != size:
            raise ValueError(f"'{path}' has volumes of {volume_size} voxels (z, y, x), '{paths[0]}' of {size}")
        source = os.path.abspath(path)
        st = os.stat(source)
        stamp.append((source, st.st_size, st.st_mtime_ns))
        tasks.extend((source, v) for v in range(count))
    if not tasks:
        raise ValueError("the files hold no volume")
    # A rewritten file gets a new name, so no stale result is reused.
    name = "ecatio-volumes-" + _tokenize(stamp)
    graph = {(name, i, 0, 0, 0): (_read_chunk, source, v) for i, (source, v) in enumerate(tasks)}
    chunks = ((1,) * len(tasks),) + tuple((n,) for n in size)
    return _da.Array(graph, name, chunks, dtype=np.float32)


# ---------------------------------------------------------------- conversion

class Conversion(NamedTuple):
    """One row of the table ``convert`` returns."""
    source: str             # the file as given
    output: str             # the NIfTI file (its sidecar is beside it, .json)
    seconds: float          # time spent on the worker
    error: Optional[str]    # None when converted (now or earlier), else the reason
    skipped: bool = False   # not tried: an earlier run converted it, or failed on it (error) and it is unchanged
    messages: str = ""      # what ecat printed on a successful conversion (warnings)


def output_path(source, out_dir, compress=True):
    """Where ``convert`` writes the NIfTI file for ``source``: its name with
    the last extension replaced by .nii.gz (.nii when not compressed)."""
    stem = os.path.splitext(os.path.basename(os.fspath(source)))[0]
    return os.path.join(os.fspath(out_dir), stem + (".nii.gz" if compress else ".nii"))


def _sidecar(output):
    return output[:-7 if output.endswith(".nii.gz") else -4] + ".json"


def find_ecat(ecat=None):
    """The ecat program: ``ecat`` if given, else $ECATIO_ECAT, else the first
    on PATH, else the one installed with the package (PREFIX/bin/ecat beside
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
    installed = os.path.join(package, *[os.pardir] * 4, "bin", "ecat")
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


def _convert_file(source, output, failed_before, ecat, options, force):
    # Returns the row and, when ecat itself failed on the file, the file's
    # (size, mtime) as this worker sees it, for the record of failures.
    start = time.perf_counter()
    stamp = _stamp(source)

    def row(error=None, skipped=False, messages="", remember=False):
        return Conversion(source, output, time.perf_counter() - start, error, skipped, messages), \
            (stamp if remember else None)

    # ecat renames both files into place only after a complete conversion, so
    # finding the pair means an earlier run finished this file.
    if not force and os.path.exists(output) and os.path.exists(_sidecar(output)):
        return row(skipped=True)
    if failed_before is not None and stamp == [failed_before["size"], failed_before["mtime_ns"]]:
        return row(failed_before["reason"], skipped=True, remember=True)
    try:
        os.makedirs(os.path.dirname(output), exist_ok=True)
        program = find_ecat(ecat)
        done = subprocess.run([program, "to-nifti", *options, source, output], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace")
    except OSError as e:  # no output folder, no ecat, or ecat would not start
        return row(f"cannot run ecat: {e}")
    said = done.stderr.strip()
    if done.returncode == 0:
        return row(messages=said)
    if done.returncode < 0:
        # Killed (often for memory): worth another try, so not remembered.
        return row(said or f"ecat to-nifti was stopped by signal {-done.returncode}")
    return row(said or f"ecat to-nifti failed with exit status {done.returncode}", remember=True)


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


def local_cluster(workers=None):
    """A ``distributed.LocalCluster`` of ``workers`` processes (default: one
    per core) of one thread each, so that as many files are converted (or
    volumes read) at a time as there are workers; reachable from this
    machine only, without a dashboard."""
    from distributed import LocalCluster
    # The scheduler's HTTP endpoint (health, metrics) starts even without a
    # dashboard; a free port keeps it from contending for 8787.
    return LocalCluster(n_workers=workers or os.cpu_count() or 1, threads_per_worker=1, processes=True,
                        host="127.0.0.1", dashboard_address=None,
                        scheduler_kwargs={"dashboard_address": "127.0.0.1:0"})


def _default_client():
    from distributed import Client, get_client
    try:
        return get_client(), None
    except ValueError:
        cluster = local_cluster()
        return Client(cluster), cluster


def convert(paths, out_dir, client=None, bids=True, *, force=False, retry_failed=False, compress=True, ecat=None,
            options=(), progress=True):
    """Converts ECAT image files to NIfTI on a Dask cluster, one task per file.

    Each task runs ``ecat to-nifti`` (``--bids`` when ``bids``) on its worker,
    which writes ``output_path(source, out_dir)`` and its .json sidecar
    atomically. A file whose two outputs exist already is skipped, so an
    interrupted run resumes where it stopped; ``force`` converts it again.
    A failing file is reported in its row and does not stop the others; it is
    remembered in ``out_dir/.ecatio-convert-failures.json`` and later runs skip
    it, with the earlier reason in its row, while its size and modification
    time are unchanged (``retry_failed`` or ``force`` tries it again).

    client: a ``distributed.Client``; None uses the current one, or starts a
        local cluster with one worker process per core for this call.
    ecat: the ecat program for the workers (see ``find_ecat``).
    options: further ``ecat to-nifti`` arguments, for example
        ``["--meta", "ModeOfAdministration=bolus"]``.
    progress: print a count of finished files on stderr.

    Returns a list of ``Conversion`` rows in the order of ``paths``. Raises
    ValueError before any work when two files would get the same output.
    """
    sources = _as_path_list(paths)
    out_dir = os.path.abspath(os.fspath(out_dir))
    outputs, taken = [], {}
    for source in sources:
        out = output_path(source, out_dir, compress)
        if out in taken:
            raise ValueError(f"'{taken[out]}' and '{source}' would both be converted to '{out}'")
        taken[out] = source
        outputs.append(out)
    if not sources:
        return []
    flags = (["--bids"] if bids else []) + (["--force"] if force else []) + [os.fspath(o) for o in options]

    from distributed import as_completed

    own_cluster = None
    if client is None:
        client, own_cluster = _default_client()
    try:
        # Workers may start elsewhere than here: they get absolute paths. The
        # record lives with the outputs, on the workers' file system, which
        # this machine need not see: a worker reads it, and writes it once
        # all files are done, so there is one writer.
        absolute = [os.path.abspath(s) for s in sources]
        record_path = os.path.join(out_dir, FAILURES)
        record = client.submit(_load_failures, record_path, pure=False).result()
        earlier = [None if force or retry_failed else record.get(s) for s in absolute]
        futures = client.map(_convert_file, absolute, outputs, earlier, ecat=ecat, options=flags, force=force,
                             pure=False)
        index = {f.key: i for i, f in enumerate(futures)}
        rows = [None] * len(sources)
        kept = dict(record)
        count = _Count(len(sources)) if progress else None
        for future in as_completed(futures):
            i = index[future.key]
            try:
                row, stamp = future.result()
                row = row._replace(source=sources[i])
                if stamp is not None:
                    kept[absolute[i]] = {"size": stamp[0], "mtime_ns": stamp[1], "reason": row.error}
                elif row.error is None:
                    kept.pop(absolute[i], None)
            except Exception as e:  # the task itself failed (a worker lost or killed), not ecat
                row = Conversion(sources[i], outputs[i], 0.0, f"the task failed: {type(e).__name__}: {e}")
            rows[i] = row
            if count:
                count.step(row)
        if kept != record:
            try:
                client.submit(_save_failures, record_path, kept, pure=False).result()
            except Exception as e:  # the conversions stand; only the next run's skipping is lost
                warnings.warn(f"ecatio.dask: the record of failed files was not written: {e}")
        return rows
    finally:
        if own_cluster is not None:
            client.close()
            own_cluster.close()
