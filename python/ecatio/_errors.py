"""Library failures name the file they are about: EcatError is an OSError,
so ``filename`` is set to the file, and ``errno`` too where the file could not
be opened or created (ENOENT, EACCES, ... as the system says of it now)."""

from __future__ import annotations

import errno
import os
from typing import Any, Optional

from ._ecatio import EcatError

_OPEN = 2  # ErrorCode.OPEN: the file could not be opened or created


def _message(self: BaseException) -> str:
    # The library's words as they are: OSError would put "[Errno n] ..." in
    # front of them once a filename is set.
    return str(self.args[0]) if len(self.args) == 1 else OSError.__str__(self)


def _reduce(self: OSError) -> Any:
    # Across processes (Dask workers) the file and errno go with the message.
    return (type(self), self.args, {**self.__dict__, "errno": self.errno, "filename": self.filename})


EcatError.__str__ = _message  # type: ignore[assignment]
EcatError.__reduce__ = _reduce  # type: ignore[assignment]


def about(e: EcatError, path: str, creating: bool = False) -> None:
    """Set e.filename to path and, for a file that cannot be opened or created, e.errno."""
    if e.filename is None:
        e.filename = path
    if e.errno is not None or getattr(e, "code", None) != _OPEN:
        return
    where = os.path.dirname(os.path.abspath(path)) if creating else path
    try:
        os.stat(where)
    except OSError as why:
        e.errno = why.errno
        return
    if not os.access(where, os.W_OK if creating else os.R_OK):
        e.errno = errno.EACCES
    elif creating and os.path.isdir(path):
        e.errno = errno.EISDIR


class naming:
    """``with naming(path):`` around library calls: an EcatError raised inside names ``path``.

    A context manager rather than a decorator, so that the library's warnings,
    issued for the caller's caller, still point at the user's line.
    """

    def __init__(self, path: str, creating: bool = False) -> None:
        self.path, self.creating = path, creating

    def __enter__(self) -> None:
        return None

    def __exit__(self, kind: Any, e: Optional[BaseException], trace: Any) -> None:
        if isinstance(e, EcatError):
            about(e, self.path, self.creating)  # and the exception goes on


def close_after_block(close: Any, failed: bool) -> None:
    """The end of a writer's ``with`` block: close(), and when an error left the
    block, that error is the one raised (it says more than the unfinished file's)."""
    if not failed:
        close()
        return
    try:
        close()
    except EcatError:
        pass
