"""Threads reading current, last and the table while others replace it."""

import sys
import threading
import time
from datetime import date, datetime

import pytest

from conftest import FOUR_VERSIONS
from quorvantide.version_manager import VersionManager

PAST = date(2001, 1, 1)  # long started, at any real clock
LATER_PAST = datetime(2002, 6, 1, 12)
FUTURE = datetime(2999, 1, 1)
NAMES = FOUR_VERSIONS

READERS, WRITERS = 4, 2
READS, WRITES = 100_000, 30_000  # per thread: a few seconds in all


class Items(dict):
    """A dict whose own items run Python code: a place for threads to switch."""

    def items(self):
        return [pair for pair in dict.items(self)]


# The tables the writers assign in turn, in the forms callers use, with what
# current and last give for each (None: ModuleNotFoundError).
TABLES = [
    (lambda: {"v1": PAST, "v2": LATER_PAST}, "v2", "v2"),
    (lambda: [("v3", PAST), ("v4", FUTURE)], "v3", "v4"),
    (lambda: Items({"v2": PAST, "v1": FUTURE, "v3": PAST}), "v2", "v1"),
    (lambda: (pair for pair in [("v4", FUTURE), ("v1", PAST)]), "v1", "v4"),
    (lambda: [], None, None),
]


@pytest.fixture
def frequent_switches():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_readers_see_whole_tables_while_writers_replace_them(four_version_pkg, frequent_switches):
    # The real clock: every start lies decades before or after it, and the
    # real datetime class keeps the fast paths in play.
    manager = VersionManager(four_version_pkg, TABLES[0][0]())
    whole_tables = [VersionManager(four_version_pkg, make()).versions for make, _, _ in TABLES]
    version_of = {id(sys.modules[f"{four_version_pkg}.{v}"]): v for v in NAMES}
    start = threading.Barrier(READERS + WRITERS)
    seen = {"current": [], "last": [], "table": []}
    failures = []

    def outcome(read):
        try:
            return version_of.get(id(read()), "not a version module")
        except ModuleNotFoundError:
            return None
        except IndexError:  # last read an empty table the second time
            return "emptied"

    def reader():
        start.wait()
        for _ in range(READS):
            seen["current"].append(outcome(lambda: manager.current))
            seen["last"].append(outcome(lambda: manager.last))
            table = list(manager.versions)
            seen["table"].append(next((k for k, whole in enumerate(whole_tables) if whole == table), repr(table)))

    def writer(first):
        start.wait()
        for k in range(WRITES):
            manager.versions = TABLES[(first + k) % len(TABLES)][0]()
            # Lets the readers in between writes: valgrind runs one thread at
            # a time and, left alone, gives the writers every turn.
            time.sleep(0)

    def guarded(run, *args):
        try:
            run(*args)
        except BaseException as error:  # reported below: an assert in a thread is lost
            failures.append(error)

    threads = [threading.Thread(target=guarded, args=(reader,)) for _ in range(READERS)]
    threads += [threading.Thread(target=guarded, args=(writer, first)) for first in range(WRITERS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    assert failures == []
    assert set(seen["current"]) <= {current for _, current, _ in TABLES}
    assert set(seen["last"]) <= {last for _, _, last in TABLES} | {"emptied"}
    assert set(seen["table"]) <= set(range(len(TABLES))), "a table that was never assigned was seen"
    assert manager.versions in whole_tables
    # The run must have seen the writers at work, not one table throughout.
    assert len(set(seen["table"])) > 1
