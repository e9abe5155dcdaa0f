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
def manager(pkg, clock):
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
def test_a_package_function_leading_back_to_the_manager(pkg, manager, label, read):
    package = sys.modules[pkg]
    setattr(package, "#", LEADING_BACK[label](pkg, manager))
    with pytest.raises(RecursionError, match="maximum recursion depth exceeded"):
        manager() if read == "call" else getattr(manager, read)
    setattr(package, "#", lambda: version_module(pkg, "v1"))
    assert manager.current is manager.last is version_module(pkg, "v1")


def test_a_current_function_that_is_get_module_for_its_own_package(pkg):
    sys.modules[pkg].current = functools.partial(VersionManager.get_module, pkg)
    with pytest.raises(RecursionError):
        VersionManager.get_module(pkg)


def test_a_clock_that_reads_the_manager(manager, clock):
    clock(MAR).now = functools.partial(operator.attrgetter("current"), manager)
    with pytest.raises(RecursionError):
        manager.current


def test_a_table_whose_items_assign_it_again(manager):
    class Table(dict):
        pass

    table = Table(v1=JAN)
    table.items = functools.partial(setattr, manager, "versions", table)
    with pytest.raises(RecursionError):
        manager.versions = table
    assert manager.versions == [("#", JAN)]


def test_a_cycle_in_another_thread(pkg, manager):
    setattr(sys.modules[pkg], "#", manager)
    raised = []

    def read():
        try:
            manager.current
        except RecursionError as error:
            raised.append(error)

    thread = threading.Thread(target=read)
    thread.start()
    thread.join()
    assert len(raised) == 1
