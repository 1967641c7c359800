"""ECAT 7 (and ECAT 6) PET files as numpy arrays, through libecatio.

    import ecatio
    with ecatio.open("scan.v") as img:
        print(img.shape, img.voxel_size, img.unit)   # (t, z, y, x), mm
        frame = img.read(0)                          # float32, (z, y, x)
        one = img.dataobj[..., 0]                    # lazy (x, y, z, t): reads volume 0 only

Every failure of the library raises EcatError (an OSError) carrying the
library's own message and, as e.code, an ErrorCode that says why (NOT_ECAT,
DAMAGED, UNSUPPORTED, OPEN, ...); e.filename names the file, and e.errno says
why a file could not be opened or created; nothing is printed. A message that comes with a
success (the float reader's note on label maps, for one) is issued as an
EcatWarning through the warnings module.
"""

from __future__ import annotations

import enum
import os

TYPE_CHECKING = False  # typing's, without loading typing (see ecatio.convert)
if TYPE_CHECKING:
    from typing import Any, Dict, List, Union

    from ._ecatio import EcatError, EcatWarning, __version__
    from ._errors import about
    from ._image import Image, ImageWriter, create_image
    from ._proxy import ImageArrayProxy
    from ._projection import Attenuation, AttenuationWriter, Sinogram, SinogramWriter, create_attenuation, \
        create_sinogram
    from . import _ecatio


class ErrorCode(enum.IntEnum):
    """Why a call failed, EcatError.code: the values of the C library's ecat_error_code."""

    OK = 0
    ARGUMENT = 1     # a request the call refuses: a volume out of range, a closed file
    OPEN = 2         # a file cannot be opened or created
    NOT_ECAT = 3     # not an ECAT 6 or ECAT 7 file
    UNSUPPORTED = 4  # an ECAT file of a kind the call does not handle
    DAMAGED = 5      # cut short, or its headers contradict themselves
    WRITE = 6        # writing failed
    MEMORY = 7       # memory ran out
    OTHER = 8        # no more precise code


__all__ = [
    "EcatError", "EcatWarning", "ErrorCode", "open", "main_header", "directory",
    "Image", "ImageWriter", "create_image", "ImageArrayProxy",
    "Sinogram", "SinogramWriter", "create_sinogram",
    "Attenuation", "AttenuationWriter", "create_attenuation",
]

# The compiled extension and numpy take longer to load than a small
# conversion takes, and python3 -m ecatio.convert needs neither: the names
# that do are loaded when first touched.
_LATER = {
    "EcatError": "_ecatio", "EcatWarning": "_ecatio", "__version__": "_ecatio", "about": "_errors",
    "Image": "_image", "ImageWriter": "_image", "create_image": "_image", "ImageArrayProxy": "_proxy",
    "Sinogram": "_projection", "SinogramWriter": "_projection", "create_sinogram": "_projection",
    "Attenuation": "_projection", "AttenuationWriter": "_projection", "create_attenuation": "_projection",
}
_MODULES = ("_ecatio", "_errors", "_image", "_proxy", "_projection")

if not TYPE_CHECKING:  # a checker sees the imports above, and no attribute it does not know

    def __getattr__(name: str) -> Any:
        if name not in _LATER and name not in _MODULES:
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        import importlib
        # _errors first: it gives EcatError its text and its pickling before
        # anyone can raise one.
        importlib.import_module("._errors", __name__)
        if name in _MODULES:
            return importlib.import_module("." + name, __name__)
        value = getattr(importlib.import_module("." + _LATER[name], __name__), name)
        globals()[name] = value
        return value

    def __dir__() -> List[str]:
        return sorted(set(globals()) | set(_LATER) | set(_MODULES))

SINOGRAM_TYPES = (11, 14)
ATTENUATION_TYPE = 3


def main_header(path: Union[str, "os.PathLike[str]"]) -> Dict[str, Any]:
    """The main header of any ECAT file as a dict (ECAT 6 headers in ECAT 7 names)."""
    from . import _ecatio
    from ._errors import EcatError, about
    try:
        return _ecatio.main_header(str(path))
    except EcatError as e:
        about(e, str(path))
        raise


def directory(path: Union[str, "os.PathLike[str]"]) -> List[Dict[str, int]]:
    """The directory of any ECAT file: one dict per matrix, in file order.

    Each dict holds the matrix number ``matnum``, its ``frame``, ``plane``,
    ``gate``, ``data`` and ``bed``, and the blocks it occupies.
    """
    from . import _ecatio
    from ._errors import EcatError, about
    try:
        return _ecatio.directory(str(path))
    except EcatError as e:
        about(e, str(path))
        raise


def open(path: Union[str, "os.PathLike[str]"]) -> Any:
    """Open an ECAT file for reading: an Image, a Sinogram or an Attenuation.

    Image and projection files (ECAT 7 types 7, 2 and 9, ECAT 6 images) give
    an Image, 3D sinograms (types 11 and 14) a Sinogram, attenuation files
    (type 3) an Attenuation. Each is a context manager. Which one depends on
    the file, so the result is typed Any; code checked by a type checker that
    knows the kind can call ``ecatio.Image(path)`` (or ``Sinogram``,
    ``Attenuation``) itself. Raises EcatError (an OSError) when the file
    cannot be opened.
    """
    from . import _ecatio
    from ._errors import EcatError
    from ._image import Image
    from ._projection import Attenuation, Sinogram
    path = str(path)
    try:
        file_type = _ecatio.main_header(path)["file_type"]
    except EcatError:
        file_type = None  # the image reader says why, in its own words
    if file_type in SINOGRAM_TYPES:
        return Sinogram(path)
    if file_type == ATTENUATION_TYPE:
        return Attenuation(path)
    return Image(path)


