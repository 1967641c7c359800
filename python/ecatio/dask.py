"""Many ECAT files on a Dask cluster.

``volumes(paths)`` is a lazy ``dask.array`` of every volume of one or many
files, one chunk per volume, each read by the library inside the worker that
computes it. ``convert(paths, out_dir)`` converts files to NIfTI in parallel,
one task per file, each running ``ecat to-nifti`` on its worker, so a
cluster's outputs are the serial tool's outputs. (On one machine,
``ecatio.convert.convert`` does the same without a cluster.)

Dask is optional for the rest of the package; this module alone needs it
(Debian: python3-dask, python3-distributed).
"""

from __future__ import annotations

import os
import warnings
from typing import Any, Iterable, List, Optional, Sequence, Tuple, Union

import numpy as np

try:
    import dask.array as _da
    from dask.base import tokenize as _tokenize
except ImportError as _e:  # pragma: no cover - depends on the machine
    raise ImportError("ecatio.dask needs Dask (Debian: python3-dask python3-distributed)") from _e

import ecatio
from .convert import FAILURES, Conversion, _convert_file, _load_failures, _plan, _Rows, _save_failures, \
    _tool_flags, find_ecat, output_path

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
        named = ecatio.EcatError(f"{path}, volume {v}: {e}")
        named.code = getattr(e, "code", ecatio.ErrorCode.OTHER)
        named.filename, named.errno = path, e.errno
        raise named from None


def volumes(paths: Union[str, "os.PathLike[str]", Iterable[Union[str, "os.PathLike[str]"]]]) -> Any:
    """A lazy float32 array of shape (volumes, z, y, x) over the volumes of
    one file, or of many files one after the other (in the order given, each
    file's volumes in time order). One chunk per volume.

    Only the headers are read here, to learn the shape; every volume is read
    when its chunk is computed. All files must have the same (z, y, x) size.
    """
    names = _as_path_list(paths)
    if not names:
        raise ValueError("volumes() needs at least one file")
    tasks: List[Tuple[str, int]] = []
    stamp: List[Tuple[str, int, int]] = []
    size: Optional[Tuple[int, ...]] = None
    for path in names:
        with ecatio.open(path) as image:
            if not isinstance(image, ecatio.Image):
                raise ValueError(f"'{path}' is a {type(image).__name__.lower()} file, not an image: it has no volumes")
            count, volume_size = image.shape[0], tuple(image.shape[1:])
        if size is None:
            size = volume_size
        elif volume_size != size:
            raise ValueError(f"'{path}' has volumes of {volume_size} voxels (z, y, x), '{names[0]}' of {size}")
        source = os.path.abspath(path)
        st = os.stat(source)
        stamp.append((source, st.st_size, st.st_mtime_ns))
        tasks.extend((source, v) for v in range(count))
    if not tasks:
        raise ValueError("the files hold no volume")
    # A rewritten file gets a new name, so no stale result is reused.
    name = "ecatio-volumes-" + _tokenize(stamp)
    graph = {(name, i, 0, 0, 0): (_read_chunk, source, v) for i, (source, v) in enumerate(tasks)}
    chunks = ((1,) * len(tasks),) + tuple((n,) for n in size or ())
    return _da.Array(graph, name, chunks, dtype=np.float32)


# ---------------------------------------------------------------- conversion

def local_cluster(workers: Optional[int] = None) -> Any:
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


def convert(paths: Any, out_dir: Union[str, "os.PathLike[str]"], client: Any = None, bids: bool = True, *,
            force: bool = False, retry_failed: bool = False, compress: bool = True, ecat: Optional[str] = None,
            options: Sequence[str] = (), progress: bool = True, threads: Optional[int] = 1,
            level: Optional[int] = None) -> List[Conversion]:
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
    threads: ``--threads`` for each task's gzip: 1, as a cluster runs a task
        per core (None: ecat's default, a thread per core); level: ``--level``.
    options: further ``ecat to-nifti`` arguments, for example
        ``["--meta", "ModeOfAdministration=bolus"]``.
    progress: print a count of finished files on stderr.

    Returns a list of ``Conversion`` rows in the order of ``paths``. Raises
    ValueError before any work when two files would get the same output.
    """
    sources, absolute, outputs, record_path = _plan(paths, out_dir, compress)
    if not sources:
        return []
    flags = _tool_flags(bids, force, options, threads, level)

    from distributed import as_completed

    own_cluster = None
    if client is None:
        client, own_cluster = _default_client()
    try:
        # Workers may start elsewhere than here: they get absolute paths. The
        # record lives with the outputs, on the workers' file system, which
        # this machine need not see: a worker reads it, and writes it once
        # all files are done, so there is one writer.
        record = client.submit(_load_failures, record_path, pure=False).result()
        earlier = [None if force or retry_failed else record.get(s) for s in absolute]
        futures = client.map(_convert_file, absolute, outputs, earlier, ecat=ecat, options=flags, force=force,
                             pure=False)
        index = {f.key: i for i, f in enumerate(futures)}
        table = _Rows(sources, absolute, outputs, record, progress)
        for future in as_completed(futures):
            try:
                table.done(index[future.key], future.result())
            except Exception as e:  # the task itself failed (a worker lost or killed), not ecat
                table.done(index[future.key], failure=e)
        if table.changed():
            try:
                client.submit(_save_failures, record_path, table.kept, pure=False).result()
            except Exception as e:  # the conversions stand; only the next run's skipping is lost
                warnings.warn(f"ecatio.dask: the record of failed files was not written: {e}")
        return table.rows
    finally:
        if own_cluster is not None:
            client.close()
            own_cluster.close()
