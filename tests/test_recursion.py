"""Cycles that come back into the manager through C callables alone end in
RecursionError, as a cycle through `def` functions does, and leave the
manager working. Nothing but our own members counts the C levels of such a
cycle, so without that count each of these overflows the C stack."""

import functools
import operator
import sys
import threading

import pytest

from conftest import JAN, MAR, version_module
from quorvantide.version_manager import VersionManager


@pytest.fixture
def marker_manager(pkg, clock):
    """A manager of `pkg` whose one version, in force, is the marker "#": it
    leads to the package's own current function."""
    clock(MAR)
    return VersionManager(pkg, {"#": JAN})


# The package's "#" function, made from the package's name and its manager.
LEADING_BACK = {
    "the manager itself": lambda pkg, manager: manager,
    "its bound __call__": lambda pkg, manager: manager.__call__,
    "attrgetter of current": lambda pkg, manager: functools.partial(operator.attrgetter("current"), manager),
    "get_module with the marker": lambda pkg, manager: functools.partial(VersionManager.get_module, pkg, "#", "#"),
    # What the logging decorator put in the class, without the staticmethod.
    "the class's own member": lambda pkg, manager: functools.partial(
        vars(VersionManager)["get_module"].__func__, pkg, "#", "#"
    ),
}


@pytest.mark.parametrize("label", LEADING_BACK)
@pytest.mark.parametrize("read", ["current", "last", "call"])
def test_a_package_function_leading_back_to_the_manager(pkg, marker_manager, label, read):
    package = sys.modules[pkg]
    setattr(package, "#", LEADING_BACK[label](pkg, marker_manager))
    with pytest.raises(RecursionError, match="maximum recursion depth exceeded"):
        marker_manager() if read == "call" else getattr(marker_manager, read)
    setattr(package, "#", lambda: version_module(pkg, "v1"))
    assert marker_manager.current is marker_manager.last is version_module(pkg, "v1")


def test_a_current_function_that_is_get_module_for_its_own_package(pkg):
    sys.modules[pkg].current = functools.partial(VersionManager.get_module, pkg)
    with pytest.raises(RecursionError):
        VersionManager.get_module(pkg)


def test_a_clock_that_reads_the_manager(marker_manager, clock):
    clock(MAR).now = functools.partial(operator.attrgetter("current"), marker_manager)
    with pytest.raises(RecursionError):
        marker_manager.current


def test_a_table_whose_items_assign_it_again(marker_manager):
    class Table(dict):
        pass

    table = Table(v1=JAN)
    table.items = functools.partial(setattr, marker_manager, "versions", table)
    with pytest.raises(RecursionError):
        marker_manager.versions = table
    assert marker_manager.versions == [("#", JAN)]


def test_a_cycle_in_another_thread(pkg, marker_manager):
    setattr(sys.modules[pkg], "#", marker_manager)
    raised = []

    def read():
        try:
            marker_manager.current
        except RecursionError as error:
            raised.append(error)

    thread = threading.Thread(target=read)
    thread.start()
    thread.join()
    assert len(raised) == 1


def test_member_calls_give_back_every_level(pkg, marker_manager):
    # Each member call takes levels of the thread's C budget and gives them
    # back: were two kept a call, these reads would use it all up.
    setattr(sys.modules[pkg], "#", lambda: version_module(pkg, "v1"))
    for _ in range(20_000):
        assert marker_manager.current is version_module(pkg, "v1")
    setattr(sys.modules[pkg], "#", marker_manager)
    with pytest.raises(RecursionError):
        marker_manager.current
    setattr(sys.modules[pkg], "#", lambda: version_module(pkg, "v1"))
    assert marker_manager() is version_module(pkg, "v1")
