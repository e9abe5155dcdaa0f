"""The leak hunt's harness: each operation runs thousands of times, and the
hunt fails when the interpreter's memory or the reference counts of the
objects handed to the operation grow.

Run with `make leaks`; the test suite proper (tests/) does not collect it.
"""

import gc
import os
import sys
import textwrap
import tracemalloc
from dataclasses import dataclass, field
from datetime import date, datetime

import pytest

CALLS = 2000  # calls of the operation per round
WARM_UP = 2  # rounds not measured: caches, free lists and first imports fill up here
ROUNDS = 4  # measured rounds: a leak grows memory in every one of them
# A leak on an operation's path happens on every call, or at least on every
# few, and so grows memory by hundreds of blocks a round. The interpreter's
# own caches and free lists still move by some blocks after the warm-up:
# failed imports, which build and drop whole modules and types, swing by up
# to about 130 blocks and 20 kB a round, either way. Growth below these
# bounds is not a leak.
MIN_BLOCKS = CALLS // 10
MIN_BYTES = CALLS * 8
# Noise can still rise four rounds running, once in a long while; a leak
# rises in every measurement. Growth must be seen again in a second
# measurement before it counts.
MEASUREMENTS = 2

# Reference counts of immortal objects never change, so watching one would
# prove nothing: every watched object must be an ordinary one.
IMMORTAL = 2**30


def text(*parts):
    """A new str equal to the concatenation of `parts`: literals and
    identifier-like strings are interned, and interned strings are immortal."""
    return "".join(map(str, parts))


def repeat(call):
    for _ in range(CALLS):
        call()


def reading():
    gc.collect()
    return sys.getallocatedblocks(), tracemalloc.get_traced_memory()[0]


def hunt(operation, *, watched=(), raises=None, match=None):
    """Runs `operation` (which must raise `raises`, if given, with a message
    matching `match`) WARM_UP + ROUNDS times CALLS times. Fails when pymalloc's
    block count or the bytes tracemalloc sees grew in every measured round
    (by MIN_BLOCKS or MIN_BYTES at least) in each of MEASUREMENTS runs, or
    when a watched object's reference count differs from what it was after
    the warm-up."""
    if raises is None:
        operation()
        call = operation
    else:
        with pytest.raises(raises, match=match):
            operation()

        def call():
            try:
                operation()
            except raises:
                pass

    for each in watched:
        assert sys.getrefcount(each) < IMMORTAL, f"{each!r} is immortal: its reference count shows nothing"

    counts, counts_after = [], []
    for _ in range(MEASUREMENTS):
        blocks, traced, counts, counts_after = measure(call, watched)
        grown = [
            f"{what} grew in every round of {CALLS} calls: {values}"
            for what, values, bound in [("pymalloc blocks", blocks, MIN_BLOCKS), ("traced bytes", traced, MIN_BYTES)]
            if all(value >= bound for value in values)
        ]
        if not grown:
            break
    changed = [
        f"reference count of {each!r}: {before} -> {after}"
        for each, before, after in zip(watched, counts, counts_after)
        if before != after
    ]
    if grown or changed:
        pytest.fail("LEAK: " + "; ".join(grown + changed), pytrace=False)


def measure(call, watched):
    """The growth of pymalloc's blocks and of tracemalloc's bytes in each of
    ROUNDS rounds after WARM_UP, and the reference counts of `watched`
    after the warm-up and at the end."""
    # The readings are themselves objects: each one replaces the one before,
    # so that every reading is taken with the same bookkeeping alive.
    blocks, traced = [0] * ROUNDS, [0] * ROUNDS
    tracemalloc.start()
    try:
        for _ in range(WARM_UP):
            repeat(call)
        gc.collect()
        counts = [sys.getrefcount(each) for each in watched]
        before = reading()
        for round_ in range(ROUNDS):
            repeat(call)
            after = reading()
            blocks[round_], traced[round_] = after[0] - before[0], after[1] - before[1]
            before = after
        counts_after = [sys.getrefcount(each) for each in watched]
    finally:
        tracemalloc.stop()
    return blocks, traced, counts, counts_after


@dataclass
class Package:
    """A client package on disk: versions v1 to v3, a current function and
    the attributes that make get_module fail in each of its ways."""

    name: str
    root: str
    modules: dict = field(default_factory=dict)


PACKAGE = {
    "__init__.py": """
        import importlib
        def current():
            return importlib.import_module(__name__ + ".v2")
        nothing = None
        number = 5
        def gives_none():
            return None
        def raises_for_package():
            raise ModuleNotFoundError("gone", name=__name__)
    """,
    "v1.py": "",
    "v2.py": "",
    "v3.py": "",
    "broken.py": "import qvt_leak_hunt_missing_dependency\n",
}


@pytest.fixture(scope="session")
def package(tmp_path_factory):
    name = text("qvt_leak_pkg_", os.getpid())
    root = tmp_path_factory.mktemp("leaks")
    (root / name).mkdir()
    for file, source in PACKAGE.items():
        (root / name / file).write_text(textwrap.dedent(source))
    sys.path.insert(0, str(root))
    try:
        __import__(name)
        for version in ("v1", "v2", "v3"):
            __import__(f"{name}.{version}")
        yield Package(name, str(root), {v: sys.modules[f"{name}.{v}"] for v in ("v1", "v2", "v3")})
    finally:
        sys.path.remove(str(root))


class Day(date):
    pass


@dataclass
class Inputs:
    """Ordinary (not immortal) objects for the operations to work on."""

    pkg: str
    v1: str = field(default_factory=lambda: text("v", 1))
    v2: str = field(default_factory=lambda: text("v", 2))
    v3: str = field(default_factory=lambda: text("v", 3))
    jan: date = field(default_factory=lambda: date(2020, 1, 1))
    feb: datetime = field(default_factory=lambda: datetime(2020, 2, 1, 12))
    mar: datetime = field(default_factory=lambda: datetime(2020, 3, 1))
    day: Day = field(default_factory=lambda: Day(2020, 1, 1))
    later_day: Day = field(default_factory=lambda: Day(2020, 6, 1))


@pytest.fixture
def inputs(package):
    return Inputs(text(package.name))
