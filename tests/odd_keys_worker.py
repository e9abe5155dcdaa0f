"""Counts the calls of __eq__ on keys of a str subclass placed in sys.modules,
in sys's namespace and in the namespace the members look their module-level
names up in, while get_module and the constructor run. Prints one JSON
object: scenario -> calls.

    python odd_keys_worker.py DIRECTORY extension|twin

Run with QUORVANTIDE_NO_SHORTCUTS set and not (test_caches.py): the counts
must not differ, and must be the twin's."""

import json
import sys
from datetime import datetime
from pathlib import Path
from types import ModuleType

directory, mode = sys.argv[1], sys.argv[2]
sys.path.insert(0, directory)
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "benchmarks"))

if mode == "twin":
    import baseline as members_module
else:
    import quorvantide.version_manager as members_module

VersionManager = members_module.VersionManager


class Counted(str):
    """A key equal to its own text, counting each comparison."""

    calls = 0

    def __eq__(self, other):
        Counted.calls += 1
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class Replaced(ModuleType):
    pass


def package(name):
    root = Path(directory) / name
    root.mkdir()
    (root / "__init__.py").write_text("from . import v2\n\ndef current():\n    return v2\n")
    for version in ("v1", "v2", "v3"):
        (root / f"{version}.py").write_text("")
    __import__(name)
    for version in ("v1", "v3"):
        __import__(f"{name}.{version}")
    return name


def rekeyed(mapping, key):
    """Moves mapping[key] under a Counted key of the same text; the undo."""
    mapping[Counted(key)] = mapping.pop(key)

    def undo():
        mapping[key] = mapping.pop(key)

    return undo


def get_module_three_times(name):
    for _ in range(3):
        VersionManager.get_module(name, "v1")


def module_under_odd_key(name):
    undo = rekeyed(sys.modules, f"{name}.v1")
    get_module_three_times(name)
    return undo


def module_of_a_subclass_under_odd_key(name):
    undo = rekeyed(sys.modules, f"{name}.v1")
    sys.modules[f"{name}.v1"].__class__ = Replaced
    get_module_three_times(name)
    return undo


def sys_modules_under_odd_key(name):
    undo = rekeyed(vars(sys), "modules")
    get_module_three_times(name)
    return undo


def current_with_odd_modules_key(name):
    undo = rekeyed(vars(sys), "modules")
    manager = VersionManager(name, {"v1": datetime(2001, 1, 1), "v2": datetime(2002, 1, 1)})
    for _ in range(3):
        manager.current
        manager.last
    return undo


def name_under_odd_key(key, table):
    def scenario(name):
        undo = rekeyed(vars(members_module), key)
        for _ in range(3):
            VersionManager(name, table)
        return undo

    return scenario


SCENARIOS = {
    "module under an odd key": module_under_odd_key,
    "module of a ModuleType subclass under an odd key": module_of_a_subclass_under_odd_key,
    "sys.modules under an odd key": sys_modules_under_odd_key,
    "current and last, sys.modules under an odd key": current_with_odd_modules_key,
    "`date` under an odd key, one datetime": name_under_odd_key("date", {"v1": datetime(2001, 1, 1)}),
    "`datetime` under an odd key, one datetime": name_under_odd_key("datetime", {"v1": datetime(2001, 1, 1)}),
    "`date` under an odd key, empty table": name_under_odd_key("date", {}),
    "`datetime` under an odd key, list of lists": name_under_odd_key("datetime", [["v1", datetime(2001, 1, 1)]]),
}

counts = {}
for number, (scenario, run) in enumerate(SCENARIOS.items()):
    name = package(f"qvt_odd_keys_{number}")
    Counted.calls = 0
    undo = run(name)
    counts[scenario] = Counted.calls
    undo()
print(json.dumps(counts))
