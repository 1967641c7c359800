"""Why a call failed, as a code beside the library's words, and one version."""

import os
import subprocess

import pytest

import ecatio
from ecatio import _ecatio


def cut(src, dst, keep):
    data = open(src, "rb").read()[:keep]
    open(dst, "wb").write(data)
    return str(dst)


@pytest.mark.parametrize("name, make, code", [
    ("absent", lambda d, t: str(d / "absent.v"), "OPEN"),
    ("empty", lambda d, t: cut(t, d / "empty.v", 0), "NOT_ECAT"),
    ("text", lambda d, t: (d / "notes.v").write_text("x" * 2048) and str(d / "notes.v"), "NOT_ECAT"),
    ("cut after the directory", lambda d, t: cut(t, d / "cut.v", 1024), "DAMAGED"),
])
def test_a_failure_carries_its_code(tinypet, tmp_path, capfd, name, make, code):
    path = make(tmp_path, tinypet)
    with pytest.raises(ecatio.EcatError) as e:
        ecatio.open(path)
    assert e.value.code == ecatio.ErrorCode[code], (name, str(e.value))
    assert isinstance(e.value, OSError) and str(e.value).strip()
    assert capfd.readouterr() == ("", "")


def test_a_refused_request_is_an_argument_error(tinypet):
    with ecatio.open(tinypet) as img:
        with pytest.raises(ecatio.EcatError, match="should be smaller than 1") as e:
            img.read(4)
    assert e.value.code == ecatio.ErrorCode.ARGUMENT
    with pytest.raises(ecatio.EcatError, match="closed") as e:
        img.read(0)
    assert e.value.code == ecatio.ErrorCode.ARGUMENT


def test_the_codes_are_the_librarys():
    # The values are the C enum's, which callers of either may store.
    assert {c.name: int(c) for c in ecatio.ErrorCode} == _ecatio.error_codes
    # One raised by other code has a code too.
    assert ecatio.EcatError("elsewhere").code == ecatio.ErrorCode.OTHER


def test_one_version_for_package_library_and_tool():
    assert ecatio.__version__ == _ecatio.library_version()
    tool = os.environ.get("ECATIO_TOOL")
    if not tool:
        pytest.skip("the ecat tool was not built")
    shown = subprocess.run([tool, "--version"], capture_output=True, text=True, check=True).stdout
    assert shown == f"ecat {ecatio.__version__}\n"
