"""A library failure is an OSError about a file: it names the file, says
the system's errno where the file could not be opened or created, and keeps
the library's words as its text, also after a trip to another process."""

from __future__ import annotations

import errno
import pickle
from typing import Any, Callable, Optional

import pytest

import ecatio
from conftest import data_file

SOURCE = "pet2bids_synthetic_16x16x16x4.v"


def cut_copy(tmp_path: Any) -> str:
    path = str(tmp_path / "cut.v")
    with open(data_file(SOURCE), "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data[: len(data) // 2])  # the last frames' data are gone
    return path


CASES = [
    # (what, the file, the call, errno)
    ("a missing file opened", lambda d: str(d / "missing.v"), lambda p: ecatio.Image(p), errno.ENOENT),
    ("a missing file's header", lambda d: str(d / "missing.v"), lambda p: ecatio.main_header(p), errno.ENOENT),
    ("a file created in a missing folder", lambda d: str(d / "no" / "such" / "x.v"),
     lambda p: ecatio.ImageWriter(p, ecatio.Image(data_file(SOURCE))), errno.ENOENT),
    ("a sinogram that is no file", lambda d: str(d / "missing.S"), lambda p: ecatio.Sinogram(p), errno.ENOENT),
    ("a damaged file read", cut_copy, lambda p: ecatio.Image(p).read(3), None),
    ("a damaged file sliced lazily", cut_copy, lambda p: ecatio.Image(p).dataobj[..., 3], None),
]


@pytest.mark.filterwarnings("ignore::ecatio.EcatWarning")
@pytest.mark.parametrize("what, make, call, code", CASES, ids=[c[0] for c in CASES])
def test_a_failure_names_its_file(tmp_path: Any, what: str, make: Callable[[Any], str],
                                  call: Callable[[str], Any], code: Optional[int]) -> None:
    path = make(tmp_path)
    with pytest.raises(ecatio.EcatError) as raised:
        call(path)
    e = raised.value
    assert isinstance(e, OSError) and e.filename == path and e.errno == code
    assert not str(e).startswith("[Errno") and str(e) == e.args[0]  # the library's words alone
    again = pickle.loads(pickle.dumps(e))
    assert (str(again), again.errno, again.filename, again.code) == (str(e), e.errno, e.filename, e.code)


def test_a_warning_points_at_the_callers_line() -> None:
    # Naming files must not put a frame of the package's own between the
    # caller and the library, or every warning would point into the package.
    with ecatio.open(data_file("tinypet.v")) as img:  # a label map: every read warns
        with pytest.warns(ecatio.EcatWarning) as seen:
            img.read(0)
    assert seen[0].filename == __file__
