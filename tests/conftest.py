import itertools
import os
import subprocess
import sys
import textwrap
from datetime import datetime

import pytest

import quorvantide.version_manager as vm
from fixed_clock import FixedClock
from quorvantide.version_manager import VersionManager

_package_numbers = itertools.count()

# Starts shared by the tests: a month apart, in 2024.
JAN, FEB, MAR = datetime(2024, 1, 1), datetime(2024, 2, 1), datetime(2024, 3, 1)


@pytest.fixture
def make_package(tmp_path, monkeypatch):
    """Writes a client package under a unique name and makes it importable.

    make_package({"__init__.py": "...", "v1.py": "..."}) returns the package
    name; file texts may use {pkg} for that name.
    """
    monkeypatch.syspath_prepend(str(tmp_path))
    created = []

    def make(files):
        name = f"qvt_client_{os.getpid()}_{next(_package_numbers)}"
        root = tmp_path / name
        for relative, text in files.items():
            path = root / relative
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(text).replace("{pkg}", name))
        created.append(name)
        return name

    yield make
    for name in created:
        for module in [m for m in sys.modules if m == name or m.startswith(name + ".")]:
            del sys.modules[module]


@pytest.fixture
def versioned_package(make_package):
    """versioned_package(names) writes a package with an empty submodule for
    each version name, imports them all and returns the package's name."""

    def make(names):
        name = make_package({"__init__.py": "", **{f"{version}.py": "" for version in names}})
        for version in names:
            __import__(f"{name}.{version}")
        return name

    return make


@pytest.fixture
def pkg(versioned_package):
    """A package whose version submodules v1, v2 and v3 are all imported; its name."""
    return versioned_package(["v1", "v2", "v3"])


FOUR_VERSIONS = ["v1", "v2", "v3", "v4"]


@pytest.fixture
def four_version_pkg(versioned_package):
    """A package whose version submodules v1 to v4 are all imported; its name."""
    return versioned_package(FOUR_VERSIONS)


def version_module(pkg, version):
    """The imported submodule `version` of the package `pkg`."""
    return sys.modules[f"{pkg}.{version}"]


@pytest.fixture
def clock(monkeypatch):
    """clock(moment) makes the module's datetime.now() return `moment`, and
    returns the FixedClock; clock(moment, record=True) also keeps the
    arguments of each datetime the module makes."""

    def set_clock(moment, *, record=False):
        fixed = FixedClock(vm.datetime, moment, record=record)
        monkeypatch.setattr(vm, "datetime", fixed)
        return fixed

    return set_clock


def run_interpreter(arguments, *, path=(), check=True, cwd=None, timeout=120):
    """Runs a fresh interpreter with `arguments` (and `path` first on
    PYTHONPATH) in `cwd` and returns the completed process."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([*map(str, path), *filter(None, [env.get("PYTHONPATH")])])
    result = subprocess.run(
        [sys.executable, *arguments], capture_output=True, text=True, env=env, cwd=cwd, timeout=timeout
    )
    if check and result.returncode != 0:
        raise AssertionError(f"exit {result.returncode}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}")
    return result


def run_python(code, *, path=(), flags=(), check=True, timeout=120):
    """Runs `code` in a fresh interpreter with `path` first on PYTHONPATH and
    returns the completed process."""
    return run_interpreter([*flags, "-c", textwrap.dedent(code)], path=path, check=check, timeout=timeout)


@pytest.fixture
def manager():
    """A manager of the name "pkg", which is never imported, with an empty
    table and the real clock: for what needs no package."""
    return VersionManager("pkg", None)


@pytest.fixture
def pkg_manager(pkg, clock):
    """A manager of `pkg` with v1 from JAN and v2 from FEB, the module's clock
    fixed at MAR: v2 is in force."""
    clock(MAR)
    return VersionManager(pkg, {"v1": JAN, "v2": FEB})
