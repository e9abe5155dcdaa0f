"""Each fast path of the inventory (src/common/fast_paths.hpp) is taken
where it should be: an operation that meets every assumption of one moves
its count, and with QUORVANTIDE_NO_SHORTCUTS=1 no count moves at all.

Results alone cannot show this: a fast path that stops being taken gives
the same results, only slower.
"""

import gc
import re
import sys
from datetime import date, timedelta
from pathlib import Path

import pytest

from conftest import FEB, JAN, MAR
from fast_paths_taken import EXTENSIONS, SHORTCUTS_ON, counts
from quorvantide.version_manager import VersionManager

INVENTORY = Path(__file__).resolve().parent.parent / "src" / "common" / "fast_paths.hpp"

VM = "quorvantide.version_manager"
LOGGER = "logger._calls"


def inventory() -> dict[str, str]:
    """Each entry of the inventory: its title, and the text below it."""
    text = INVENTORY.read_text()
    listing = text[text.index("// ---") : text.index("#pragma once")]
    entries: dict[str, str] = {}
    title = None
    for line in listing.splitlines():
        if found := re.fullmatch(r"// (\w.*?) \(.*", line):
            title = found.group(1)
            entries[title] = ""
        elif line.startswith("// ---"):
            title = None
        elif title is not None:
            entries[title] += line.removeprefix("//") + "\n"
    return entries


# What each operation is given: a package whose version submodules v1, v2
# and v3 are imported, and a manager of it with v1 from JAN and v2 from FEB
# on the real clock, which has passed both.


def get_module_in_order(pkg, manager):
    VersionManager.get_module(module=pkg, version="v1", current="#")


def get_module_out_of_order(pkg, manager):
    VersionManager.get_module(version="v1", module=pkg)


def get_module_by_position(pkg, manager):
    VersionManager.get_module(pkg, "v1")


def get_module_of_each_version(pkg, manager):
    for version in ("v1", "v2", "v3"):
        VersionManager.get_module(pkg, version)


def get_module_twice(pkg, manager):
    # What the first call finds (the dotted name, the module, the logger's
    # level) is remembered for the second.
    VersionManager.get_module(pkg, "v1")
    VersionManager.get_module(pkg, "v1")


def read_current(pkg, manager):
    manager.current


def read_current_past_a_version_to_come(pkg, manager):
    VersionManager(pkg, {"v1": JAN, "v2": FEB, "v3": date(2999, 1, 1)}).current


def read_current_twice(pkg, manager):
    # What a lookup finds is remembered for the next one.
    manager.current
    manager.current


def read_current_with_no_pin_alive(pkg, manager):
    gc.collect()  # a pin another test left in a cycle would rightly stop the shortcut
    manager.current


def read_last(pkg, manager):
    manager.last


def read_versions(pkg, manager):
    manager.versions


def call_manager(pkg, manager):
    manager()


def construct(pkg, manager):
    VersionManager(pkg, {"v1": JAN, "v2": FEB})


def assign_module(pkg, manager):
    manager.module = pkg


def table_of_dates(pkg, manager):
    manager.versions = {"v1": date(2024, 1, 1), "v2": date(2024, 2, 1)}


def table_newest_first(pkg, manager):
    manager.versions = [("v3", MAR), ("v2", FEB), ("v1", JAN)]


def table_oldest_first(pkg, manager):
    manager.versions = [("v1", JAN), ("v2", FEB), ("v3", MAR)]


def table_in_no_order(pkg, manager):
    manager.versions = {"v2": FEB, "v3": MAR, "v1": JAN}


def pairs_in_no_order(pkg, manager):
    manager.versions = (pair for pair in [("v2", date(2024, 2, 1)), ("v3", MAR), ("v1", JAN)])


def long_table_in_no_order(pkg, manager):
    manager.versions = {f"v{day}": JAN + timedelta(days=(day * 7919) % 1000) for day in range(1000)}


def construct_twice(pkg, manager):
    # The namespaces' keys, counted for the first, are known for the second.
    VersionManager(pkg, {"v1": JAN, "v2": FEB})
    VersionManager(pkg, {"v1": JAN, "v2": FEB})


class OddName(str):
    """A key of sys.modules that is not an exact str."""


def get_module_after_an_odd_key_left(pkg, manager):
    # Once the odd key has gone, the keys of sys.modules are known exact again.
    name = f"{pkg}.v1"
    sys.modules[OddName(name)] = sys.modules.pop(name)
    VersionManager.get_module(pkg, "v2")
    sys.modules[name] = sys.modules.pop(name)
    VersionManager.get_module(pkg, "v2")
    VersionManager.get_module(pkg, "v2")


def get_module_by_equal_texts(pkg, manager):
    VersionManager.get_module(pkg, "v1")
    VersionManager.get_module("".join(["", pkg]), "".join(["v", "1"]))


CASES = [
    pytest.param(VM, "Argument binding", get_module_in_order, id="binding-keywords-in-order"),
    pytest.param(VM, "Argument binding", get_module_out_of_order, id="binding-keywords-out-of-order"),
    pytest.param(VM, "Table iteration", read_current, id="iteration-current-walks-the-table"),
    pytest.param(VM, "Table iteration", read_last, id="iteration-last-unpacks-an-entry"),
    pytest.param(VM, "Table iteration", pairs_in_no_order, id="iteration-pairs-from-a-generator"),
    pytest.param(VM, "Calls out straight into vectorcall", read_current, id="calls-out-to-the-clock"),
    pytest.param(LOGGER, "Calls out straight into vectorcall", get_module_by_position, id="calls-out-logger"),
    pytest.param(VM, "The recursion budget in place", get_module_by_position, id="recursion-budget"),
    pytest.param(VM, "Untracking table entries", construct, id="untracking"),
    pytest.param(VM, "The clock", read_current, id="clock"),
    pytest.param(VM, "Unpinned reads", read_current_with_no_pin_alive, id="unpinned-reads"),
    pytest.param(VM, "Dates at midnight", table_of_dates, id="midnight-exact-table"),
    pytest.param(VM, "Dates at midnight", pairs_in_no_order, id="midnight-step-by-step"),
    pytest.param(VM, "Comparing starts with now", read_current, id="comparing-starts"),
    pytest.param(VM, "Passing over versions to come", read_current_past_a_version_to_come, id="versions-to-come"),
    pytest.param(VM, "The ordering shortcut", table_newest_first, id="ordering-newest-first"),
    pytest.param(VM, "The ordering shortcut", table_oldest_first, id="ordering-oldest-first"),
    pytest.param(VM, "The ordering shortcut", table_in_no_order, id="ordering-exact-in-no-order"),
    pytest.param(VM, "The ordering shortcut", long_table_in_no_order, id="ordering-long-in-no-order"),
    pytest.param(VM, "The ordering shortcut", pairs_in_no_order, id="ordering-generator-in-no-order"),
    pytest.param(VM, "The exact-input table", construct, id="exact-input-dict"),
    pytest.param(VM, "The exact-input table", table_newest_first, id="exact-input-list"),
    pytest.param(VM, "The exactness cache", construct_twice, id="exactness-namespaces"),
    pytest.param(VM, "The globals cache", read_current_twice, id="globals-datetime"),
    pytest.param(VM, "The globals cache", get_module_twice, id="globals-import-module"),
    pytest.param(VM, "The sys.modules cache", get_module_of_each_version, id="sys-modules"),
    pytest.param(VM, "The import shortcut", get_module_by_position, id="import-shortcut"),
    pytest.param(VM, "The module cache", get_module_twice, id="module-cache"),
    pytest.param(VM, "The module cache", get_module_after_an_odd_key_left, id="module-cache-odd-key-left"),
    pytest.param(VM, "The dotted-name cache", get_module_twice, id="dotted-names"),
    pytest.param(VM, "The dotted-name cache", get_module_by_equal_texts, id="dotted-names-equal-texts"),
    pytest.param(VM, "The class as set-up built it", read_current, id="class-current"),
    pytest.param(VM, "The class as set-up built it", read_last, id="class-last"),
    pytest.param(VM, "The class as set-up built it", read_versions, id="class-read-versions"),
    pytest.param(VM, "The class as set-up built it", call_manager, id="class-call"),
    pytest.param(VM, "The class as set-up built it", construct, id="class-construct"),
    pytest.param(VM, "The class as set-up built it", assign_module, id="class-assign"),
    pytest.param(LOGGER, "The level check", get_module_twice, id="level-check"),
]


@pytest.fixture
def manager_of_pkg(pkg):
    return VersionManager(pkg, {"v1": JAN, "v2": FEB})


@pytest.mark.parametrize(("extension", "entry", "operation"), CASES)
def test_the_operation_takes_the_fast_path_unless_the_shortcuts_are_off(
    extension, entry, operation, pkg, manager_of_pkg
):
    before = {name: counts(name) for name in EXTENSIONS}
    operation(pkg, manager_of_pkg)
    after = {name: counts(name) for name in EXTENSIONS}
    if SHORTCUTS_ON:
        assert after[extension][entry] > before[extension][entry], f"{entry!r} was not taken"
    else:
        assert after == before


def test_each_entry_of_the_inventory_is_counted_in_both_extensions_in_its_order():
    for extension in EXTENSIONS:
        assert list(counts(extension)) == list(inventory())
    # Each counts only the fast paths it has.
    assert counts(VM)["The level check"] == 0
    assert {entry for entry, taken in counts(LOGGER).items() if taken} <= {
        "Calls out straight into vectorcall",
        "The level check",
    }


def test_each_entry_of_the_inventory_has_a_case_here_and_names_this_file():
    entries = inventory()
    assert {case.values[1] for case in CASES} == set(entries)
    for title, text in entries.items():
        tests = text[text.index("Tests:") :]
        assert Path(__file__).name in tests, f"the inventory's {title!r} does not name {Path(__file__).name}"
