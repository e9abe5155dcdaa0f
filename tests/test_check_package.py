"""make package-check's own judgement of the wheel's platform tag: PyPI
refuses a Linux wheel that is not manylinux."""

import importlib.util
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
_spec = importlib.util.spec_from_file_location("check_package", ROOT / "tools" / "check_package.py")
check_package = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_package)


@pytest.mark.parametrize(
    "name",
    [
        "quorvantide-0.1.0-cp313-cp313-linux_x86_64.whl",
        "quorvantide-0.1.0-cp313-cp313-manylinux_2_17_x86_64.linux_x86_64.whl",
        "quorvantide-0.1.0-cp313-cp313-musllinux_1_2_x86_64.whl",
    ],
)
def test_a_wheel_not_tagged_manylinux_alone_fails_before_any_audit(name):
    # The audit tool given does not exist: the tag alone must decide.
    with pytest.raises(check_package.CheckFailed, match="not manylinux; PyPI refuses it"):
        check_package.check_platform(Path(name), Path("/nonexistent/auditwheel"))


def fake_auditwheel(tmp_path, consistent_with):
    tool = tmp_path / "auditwheel"
    tool.write_text(
        f"#!/bin/sh\nprintf '%s\\n' \"$2 is consistent with the\" 'following platform tag: \"{consistent_with}\".'\n"
    )
    tool.chmod(0o755)
    return tool


@pytest.mark.parametrize(
    "tag, audited, passes",
    [
        ("manylinux_2_24_x86_64", "manylinux_2_24_x86_64", True),
        ("manylinux_2_17_x86_64.manylinux2014_x86_64", "manylinux_2_17_x86_64", True),
        ("manylinux_2_17_x86_64", "manylinux_2_24_x86_64", False),
        ("manylinux_2_24_x86_64", "linux_x86_64", False),
    ],
)
def test_the_tag_must_be_one_auditwheel_confirms(tmp_path, tag, audited, passes):
    wheel = tmp_path / f"quorvantide-0.1.0-cp313-cp313-{tag}.whl"
    tool = fake_auditwheel(tmp_path, audited)
    if passes:
        check_package.check_platform(wheel, tool)
    else:
        with pytest.raises(check_package.CheckFailed, match="auditwheel does not confirm the tag"):
            check_package.check_platform(wheel, tool)
