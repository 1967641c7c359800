"""A wrong argument is refused before the library is called, with the
exception Python code expects and the argument's name in the message."""

from __future__ import annotations

from typing import Any, Callable, Type

import numpy as np
import pytest

import ecatio
from conftest import data_file
from test_projections import write_sinogram

pytestmark = pytest.mark.filterwarnings("ignore::ecatio.EcatWarning")

CASES = [
    # (what, call on (image, sinogram), exception, words in the message)
    ("a float volume", lambda i, s: i.read(1.5), TypeError, "v must be an integer"),
    ("a string volume", lambda i, s: i.read_s16("0"), TypeError, "v must be an integer"),
    ("another dtype", lambda i, s: i.read(0, dtype=np.float64), ValueError, "dtype must be float32 or int16"),
    ("no template", lambda i, s: ecatio.ImageWriter("x.v", "scan.v"),  # type: ignore[arg-type]
     TypeError, "template must be an ecatio.Image"),
    ("a float segment", lambda i, s: s.read(0.0), TypeError, "segment must be an integer"),
    ("a negative frame", lambda i, s: s.read(0, frame=-1), ValueError, "frame must be 0 or more"),
    ("a negative gate", lambda i, s: s.read(0, gate=-2), ValueError, "gate must be 0 or more"),
    ("a segment the file lacks", lambda i, s: s.segment_shape(7), IndexError, "segment 7"),
    ("a volume index past the proxy", lambda i, s: i.dataobj[..., 9], IndexError, "axis 3"),
]


@pytest.mark.parametrize("what, call, error, words", CASES, ids=[c[0] for c in CASES])
def test_wrong_arguments_name_themselves(tmp_path: Any, what: str, call: Callable[[Any, Any], Any],
                                         error: Type[Exception], words: str) -> None:
    sino_path = str(tmp_path / "s.S")
    write_sinogram(sino_path, np.int16, 1)
    with ecatio.open(data_file("pet2bids_synthetic_16x16x16x4.v")) as img, ecatio.Sinogram(sino_path) as sino:
        with pytest.raises(error, match=words) as raised:
            call(img, sino)
        assert not isinstance(raised.value, ecatio.EcatError)  # the library was never asked
