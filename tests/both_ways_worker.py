"""Runs scenarios for test_both_ways.py and reports what each gave.

Started twice, once with the shortcuts on and once with
QUORVANTIDE_NO_SHORTCUTS=1, with the directory holding the package
`qvt_both_ways` as its argument; with "baseline" as its second argument it
runs the Python twin baseline.py beside it instead of the extension,
and with a third, the name of a built-in (or "import_module"), it replaces
that with a recording wrapper before the module is first imported. Reads
one scenario per line of stdin (JSON) and writes one line of JSON
per scenario: what each operation returned or raised, and what the
stand-ins and tools it installed were asked. Every change a scenario makes
is undone before the next one starts.
"""

import builtins
import functools
import importlib
import json
import sys
import types

# The worker's own code uses the real ones, whatever a prelude replaces.
from builtins import getattr, isinstance, sorted, str  # noqa: E402,A004
from datetime import date, datetime, timedelta, timezone

import time_machine

PRELUDE_CALLS = []


def wrap_before_import(name):
    """Replaces builtins.<name> (or importlib.import_module) with a wrapper
    that counts its calls, before the module under test is imported."""
    owner = importlib if name == "import_module" else builtins
    real = getattr(owner, name)
    if name == "str":

        class Recording(type):
            def __instancecheck__(cls, value):
                PRELUDE_CALLS.append(name)
                return isinstance(value, real)

            def __subclasscheck__(cls, subclass):
                return issubclass(subclass, real)

            def __call__(cls, *args, **kwargs):
                PRELUDE_CALLS.append(name)
                return real(*args, **kwargs)

        wrapper = Recording("str", (), {})
    else:

        @functools.wraps(real)
        def wrapper(*args, **kwargs):
            PRELUDE_CALLS.append(name)
            return real(*args, **kwargs)

    setattr(owner, name, wrapper)


_mode = sys.argv[2] if len(sys.argv) > 2 else "extension"
if len(sys.argv) > 3:
    wrap_before_import(sys.argv[3])
if _mode == "baseline":
    import baseline as vm
else:
    import quorvantide.version_manager as vm
VersionManager = vm.VersionManager

# Both import the extension: only once a prelude has run.
from fixed_clock import FixedClock  # noqa: E402
from members import PROPERTIES  # noqa: E402
from table_cases import CASES  # noqa: E402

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


# Their reprs name the class and every field: "Day(2024, 5, 1)".
class Day(date):
    pass


class Moment(datetime):
    pass


class Name(str):
    pass


class Fickle(str):
    """A key that compares equal to its text until told otherwise."""

    equal = True

    def __eq__(self, other):
        return Fickle.equal and str.__eq__(self, other)

    __hash__ = str.__hash__


WATCHED_NAMES = {"modules", "_gcd_import", "_find_and_load", "__spec__", "current", "#", "__class__"}


def watching(module, calls):
    """A subclass of the module's class that reports the lookups of a few names."""

    class Watching(type(module)):
        def __getattribute__(self, attribute):
            if attribute in WATCHED_NAMES:
                calls.append(["looked up", type(module).__name__, attribute])
            return super().__getattribute__(attribute)

    return Watching


ON_THE_WAY = ("import_module", "_gcd_import", "_sanity_check", "_find_and_load")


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


# The modules imported when the worker started: a module imported afresh
# since (its entry gone from sys.modules) has the same name but is another.
FIRST_IMPORTED = {}


def describe(value):
    if isinstance(value, types.ModuleType):
        first = FIRST_IMPORTED.get(value.__name__, value) is value
        return ["module", value.__name__] if first else ["module", value.__name__, "imported afresh"]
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
        self.events = {}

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
        elif change.startswith("fickle "):
            # Re-keyed under a key that compares equal until "unfickle".
            where, key = change.split()[1:]
            mapping = modules if where == "modules" else vars(vm)
            key = f"{PKG}.{key}" if where == "modules" else key
            if key in mapping and type(key) is str:
                value = mapping[key]
                fickle = Fickle(key)

                def restore():
                    Fickle.equal = True
                    for each in [k for k in mapping if type(k) is Fickle]:
                        del mapping[each]
                    mapping[key] = value

                self.undo.append(restore)
                del mapping[key]
                mapping[fickle] = value
        elif change.startswith("class "):
            target = {
                "sys": sys,
                "bootstrap": sys.modules["importlib._bootstrap"],
                "package": self.package,
                "v1": modules[f"{PKG}.v1"],
            }[change.split()[1]]
            original = type(target)
            target.__class__ = watching(target, self.calls)
            self.undo.append(lambda: object.__setattr__(target, "__class__", original))
        elif change.startswith("monitor "):
            self.monitor(*change.split()[1:])
        else:
            raise ValueError(change)

    def monitor(self, event, scope):
        """A sys.monitoring tool that counts its events by the name of the
        code they come from: for all code, or on one function's code."""
        monitoring = sys.monitoring
        tool = monitoring.DEBUGGER_ID
        monitoring.use_tool_id(tool, "both ways")
        kind = getattr(monitoring.events, event)

        def callback(code, *rest):
            if code.co_name in ON_THE_WAY:
                self.events[code.co_name] = self.events.get(code.co_name, 0) + 1

        monitoring.register_callback(tool, kind, callback)
        functions = {
            "import_module": importlib.import_module,
            "_find_and_load": sys.modules["importlib._bootstrap"]._find_and_load,
            "_gcd_import": sys.modules["importlib._bootstrap"]._gcd_import,
        }
        if scope == "global" or event == "RAISE":  # RAISE cannot be set on one code object
            monitoring.set_events(tool, kind)
            code = None
        else:
            code = functions[scope].__code__
            monitoring.set_local_events(tool, code, kind)

        def stop():
            monitoring.set_events(tool, 0)
            if code is not None:
                monitoring.set_local_events(tool, code, 0)
            monitoring.register_callback(tool, kind, None)
            monitoring.free_tool_id(tool)

        self.undo.append(stop)

    def perform(self, op):
        kind = op[0]
        if kind == "unfickle":
            Fickle.equal = False
            return ["value", None]
        if kind == "new":
            self.manager = VersionManager(name(op[1]), table(op[2]))
            return ["value", None]
        if kind == "table case":
            self.manager = VersionManager(PKG, CASES[op[1]].values[0]())
            return describe(self.manager.versions)
        if self.manager is None:
            self.manager = VersionManager(PKG)
        if kind == "set versions":
            self.manager.versions = table(op[1])
            return describe(self.manager.versions)
        if kind == "set module":
            self.manager.module = name(op[1])
            return describe(self.manager.module)
        if kind in PROPERTIES:
            return describe(getattr(self.manager, kind))
        if kind == "call":
            return describe(self.manager())
        if kind == "get_module":
            args = [name(a) for a in op[1]]
            kwargs = {k: name(v) for k, v in op[2].items()}
            return describe(VersionManager.get_module(*args, **kwargs))
        raise ValueError(kind)

    def run(self):
        Fickle.equal = True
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
        prelude = PRELUDE_CALLS.count(sys.argv[3]) if len(sys.argv) > 3 else None
        PRELUDE_CALLS.clear()
        return {"results": results, "calls": self.calls, "events": self.events, "prelude": prelude}


def main():
    sys.path.insert(0, sys.argv[1])
    __import__(PKG)
    for version in ("v1", "v2", "v3"):
        __import__(f"{PKG}.{version}")
    FIRST_IMPORTED.update((name, sys.modules[name]) for name in (PKG, *(f"{PKG}.{v}" for v in ("v1", "v2", "v3"))))
    sys.setrecursionlimit(400)
    for line in sys.stdin:
        print(json.dumps(Scenario(json.loads(line)).run()), flush=True)


if __name__ == "__main__":
    main()
