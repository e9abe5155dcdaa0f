"""Runs scenarios for test_both_ways.py and reports what each gave.

Started twice, once with the shortcuts on and once with
QUORVANTIDE_NO_SHORTCUTS=1, with the directory holding the package
`qvt_both_ways` as its argument. Reads one scenario per line of standard
input (JSON) and writes one line of JSON per scenario: what each operation
returned or raised, and what the stand-ins it installed were asked. Every
change a scenario makes is undone before the next one starts.
"""

import functools
import json
import sys
import types
from datetime import date, datetime, timedelta, timezone

import time_machine

import quorvantide.version_manager as vm
from conftest import FixedClock
from quorvantide.version_manager import VersionManager
from table_cases import CASES

PKG = "qvt_both_ways"


class Start:
    """A start that is no date: ordered by rank, compared with anything."""

    def __init__(self, rank):
        self.rank = rank

    def __lt__(self, other):
        return self.rank < getattr(other, "rank", 0)

    def __gt__(self, other):
        return self.rank > getattr(other, "rank", 0)

    def __repr__(self):
        return f"Start({self.rank})"


class Day(date):
    def __repr__(self):
        return "Day" + date.__repr__(self)[len("datetime.date"):]


class Moment(datetime):
    def __repr__(self):
        return "Moment" + datetime.__repr__(self)[len("datetime.datetime"):]


class Name(str):
    pass


class Pairs(dict):
    def items(self):
        return reversed(list(dict.items(self)))


def start(spec):
    kind, value = spec
    makers = {
        "date": lambda v: date(*v),
        "datetime": lambda v: datetime(*v),
        "aware": lambda v: datetime(*v, tzinfo=timezone(timedelta(hours=v[3] % 3))),
        "day": lambda v: Day(*v),
        "moment": lambda v: Moment(*v),
        "text": str,
        "none": lambda v: None,
        "start": Start,
    }
    return makers[kind](value)


def name(spec):
    if isinstance(spec, list):
        kind, value = spec
        return Name(value) if kind == "sub" else int(value)
    return spec


def table(spec):
    if spec is None:
        return None
    form, entries = spec
    pairs = [(name(n), start(s)) for n, s in entries]
    shapes = {
        "dict": dict,
        "pairs": Pairs,
        "list": list,
        "tuple": tuple,
        "lists": lambda ps: [list(p) for p in ps],
        "iterator": lambda ps: iter([iter(p) for p in ps]),
        "short": lambda ps: [*ps, ("lonely",)],
    }
    return shapes[form](pairs)


def show(value):
    """repr without addresses."""
    if callable(value) and hasattr(value, "__qualname__"):
        return value.__qualname__
    return repr(value)


def describe(value):
    if isinstance(value, types.ModuleType):
        return ["module", value.__name__]
    return ["value", repr(value)]


def failure(error):
    # A recursion limit is reached at a depth that depends on the path taken.
    message = "" if isinstance(error, RecursionError) else str(error)
    cause = type(error.__cause__).__name__ if error.__cause__ is not None else None
    return ["raised", type(error).__name__, message, cause, getattr(error, "__notes__", None)]


class Scenario:
    def __init__(self, spec):
        self.spec = spec
        self.undo = []
        self.calls = []
        self.manager = None
        self.package = sys.modules[PKG]

    def set(self, target, attribute, value):
        missing = object()
        old = getattr(target, attribute, missing) if not isinstance(target, dict) else target.get(attribute, missing)

        def restore():
            if isinstance(target, dict):
                target.pop(attribute, None) if old is missing else target.__setitem__(attribute, old)
            elif old is missing:
                delattr(target, attribute)
            else:
                setattr(target, attribute, old)

        self.undo.append(restore)
        if isinstance(target, dict):
            target[attribute] = value
        else:
            setattr(target, attribute, value)

    def record(self, label, function):
        @functools.wraps(function)
        def recorded(*args, **kwargs):
            self.calls.append([label, [show(a) for a in args], [[k, show(v)] for k, v in sorted(kwargs.items())]])
            return function(*args, **kwargs)

        return recorded

    def rebind(self, change):
        modules = sys.modules
        if change == "import wrapper":
            self.set(vm, "import_module", self.record("import_module", vm.import_module))
        elif change == "bootstrap wrapper":
            bootstrap = sys.modules["importlib._bootstrap"]
            self.set(bootstrap, "_find_and_load", self.record("_find_and_load", bootstrap._find_and_load))
        elif change == "stand-in get_module":
            self.set(VersionManager, "get_module", staticmethod(lambda **kw: f"stand-in {kw['version']!r}"))
        elif change == "recorded get_module":
            self.set(VersionManager, "get_module", staticmethod(self.record("get_module", VersionManager.get_module)))
        elif change == "subclass current":
            self.set(VersionManager, "current", property(lambda self: ("overridden", self.versions[:1])))
        elif change == "ModuleType object":
            self.set(vm, "ModuleType", object)
        elif change == "date unbound":
            self.set(vm, "date", type("NoDate", (), {}))
        elif change == "v2 None":
            self.set(modules, f"{PKG}.v2", None)
        elif change == "v3 stand-in":
            self.set(modules, f"{PKG}.v3", types.SimpleNamespace(__name__="stand-in v3"))
        elif change == "# module":
            self.set(self.package, "#", lambda: modules[f"{PKG}.v1"])
        elif change == "# None":
            self.set(self.package, "#", lambda: None)
        elif change == "# not callable":
            self.set(self.package, "#", 5)
        elif change == "# raises":
            self.set(self.package, "#", lambda: modules["no such module"])
        elif change == "# manager":
            self.set(self.package, "#", lambda: self.manager.current)
        elif change == "# partial":
            self.set(self.package, "#", functools.partial(VersionManager.get_module, PKG, "#", "#"))
        else:
            raise ValueError(change)

    def perform(self, op):
        kind = op[0]
        if kind == "new":
            self.manager = VersionManager(name(op[1]), table(op[2]))
            return ["value", None]
        if kind == "table case":
            self.manager = VersionManager(PKG, CASES[op[1]].values[0]())
            return describe(self.manager.versions)
        if self.manager is None:
            self.manager = VersionManager(PKG)
        if kind == "versions":
            return describe(self.manager.versions)
        if kind == "set versions":
            self.manager.versions = table(op[1])
            return describe(self.manager.versions)
        if kind == "set module":
            self.manager.module = name(op[1])
            return describe(self.manager.module)
        if kind in ("current", "last"):
            return describe(getattr(self.manager, kind))
        if kind == "call":
            return describe(self.manager())
        if kind == "get_module":
            args = [name(a) for a in op[1]]
            kwargs = {k: name(v) for k, v in op[2].items()}
            return describe(VersionManager.get_module(*args, **kwargs))
        raise ValueError(kind)

    def run(self):
        results = []
        clock_kind, moment = self.spec["clock"]
        try:
            if clock_kind == "fixed":
                self.set(vm, "datetime", FixedClock(datetime, datetime(*moment)))
            elif clock_kind == "time-machine":
                traveller = time_machine.travel(datetime(*moment), tick=False)
                traveller.start()
                self.undo.append(traveller.stop)
            for change in self.spec["changes"]:
                self.rebind(change)
            for op in self.spec["ops"]:
                try:
                    results.append(self.perform(op))
                except Exception as error:
                    results.append(failure(error))
        finally:
            while self.undo:
                self.undo.pop()()
        return {"results": results, "calls": self.calls}


def main():
    sys.path.insert(0, sys.argv[1])
    __import__(PKG)
    for version in ("v1", "v2", "v3"):
        __import__(f"{PKG}.{version}")
    sys.setrecursionlimit(400)
    for line in sys.stdin:
        print(json.dumps(Scenario(json.loads(line)).run()), flush=True)


if __name__ == "__main__":
    main()
