import itertools
import os
import subprocess
import sys
import textwrap
from datetime import datetime
from pathlib import Path

import pytest
from hypothesis import settings

import quorvantide.version_manager as vm
from fixed_clock import FixedClock
from quorvantide.version_manager import VersionManager

ROOT = Path(__file__).resolve().parent.parent
_package_numbers = itertools.count()

# --- where each test runs --------------------------------------------------
# The memory checks (ASan, valgrind) cost 10 to 80 times a native run, and a
# child interpreter costs seconds under them. They run every test that
# reaches the C++ (in-process tests, set-up failures in children, the
# both-ways workers, pins across threads and tasks) but not the tests of the
# Python tooling built on it, whose children walk C++ paths that in-process
# tests already walk: those run natively, in the full run on the shipped
# wheel. See docs/development.md for which make target selects what.

# Files of tooling tests: the command line and --check, the pytest plugin run
# in a subprocess, the collector of the documentation's examples, the stubs
# and the packaging. The examples of README.md and docs/ are tooling too.
TOOLING_FILES = frozenset(
    {
        "test_check.py",
        "test_check_package.py",
        "test_cli.py",
        "test_doc_examples.py",
        "test_interface.py",
        "test_package.py",
        "test_pytest_plugin.py",
        "test_stubs.py",
    }
)
# Files whose tests turn the shortcuts off themselves (for worker processes),
# so that a run with QUORVANTIDE_NO_SHORTCUTS=1 would repeat them unchanged.
SETS_SHORTCUTS_FILES = frozenset({"test_both_ways.py"})

# The memory checks look for faults on the paths through the C++, which a few
# fixed examples of each property walk; the native runs keep hypothesis's
# full counts to find faults of logic. make asan and make valgrind choose
# this profile with --hypothesis-profile=memcheck.
MEMCHECK_EXAMPLES = 10
settings.register_profile(
    "memcheck", max_examples=MEMCHECK_EXAMPLES, derandomize=True, database=None, deadline=None, print_blob=True
)


def examples(count):
    """max_examples for a property: `count` natively, and the memcheck
    profile's few when that profile is loaded (a count given in @settings
    outweighs any profile)."""
    if settings.default is settings.get_profile("memcheck"):
        return min(count, MEMCHECK_EXAMPLES)
    return count


@pytest.hookimpl(tryfirst=True)  # before -m deselects by these marks
def pytest_collection_modifyitems(items):
    for item in items:
        if item.path.suffix == ".md" or item.path.name in TOOLING_FILES:
            item.add_marker(pytest.mark.tooling)
        if item.path.name in SETS_SHORTCUTS_FILES:
            item.add_marker(pytest.mark.sets_shortcuts)
    # The documentation's smoke test: README.md's first example, which runs
    # the command line on the example package.
    readme = next((item for item in items if item.path.name == "README.md" and item.path.parent == ROOT), None)
    if readme is not None:
        readme.add_marker(pytest.mark.smoke)
    # A count written in @settings outweighs the profile: a property that
    # does not pass it through examples() would run its full count under
    # valgrind.
    if settings.default is settings.get_profile("memcheck"):
        for item in items:
            chosen = getattr(getattr(item, "obj", None), "_hypothesis_internal_use_settings", None)
            if chosen is not None and chosen.max_examples > MEMCHECK_EXAMPLES:
                raise pytest.UsageError(
                    f"{item.nodeid}: {chosen.max_examples} examples under the memcheck profile; "
                    "give max_examples as examples(N) from conftest"
                )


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


# Under valgrind (which preloads its own libraries into each process it
# runs) a child interpreter runs some 50 times slower than natively, and one
# that runs pytest takes one to two minutes: its time limit, which is there
# to stop a child that hangs, grows as much.
UNDER_VALGRIND = "vgpreload" in os.environ.get("LD_PRELOAD", "")
TIMEOUT_FACTOR = 5 if UNDER_VALGRIND else 1


def run_interpreter(arguments, *, path=(), check=True, cwd=None, timeout=120):
    """Runs a fresh interpreter with `arguments` (and `path` first on
    PYTHONPATH) in `cwd` and returns the completed process; `timeout` is
    the native limit (TIMEOUT_FACTOR times it under valgrind)."""
    timeout *= TIMEOUT_FACTOR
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
