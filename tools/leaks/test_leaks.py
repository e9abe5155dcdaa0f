"""Every operation of the extension, on its success paths and on each error it
raises, repeated until a leak would show (see conftest.hunt)."""

import ctypes
import logging
import subprocess
import sys
import types
from datetime import datetime, timedelta, timezone
from functools import partial
from pathlib import Path

import pytest

import importlib._bootstrap as bootstrap
import quorvantide.version_manager as vm
from conftest import Inputs, hunt, text
from logger._calls import LoggedCall
from quorvantide.version_manager import VersionManager

get_module = VersionManager.get_module
CURRENT = VersionManager.current.fget
FUTURE = datetime(2999, 1, 1)
AWARE = datetime(2020, 1, 1, tzinfo=timezone(timedelta(hours=1)))


class Text(str):
    pass


class Reversed(dict):
    def items(self):
        return list(super().items())[::-1]


class Clock:
    """Stands in for the module's `datetime` with a fixed now()."""

    def __init__(self, moment):
        self.moment = moment

    def now(self):
        return self.moment

    def __call__(self, *args):
        return datetime(*args)


class Child(VersionManager):
    __slots__ = ()


def manager(i, versions=None, cls=VersionManager):
    return cls(i.pkg, [(i.v1, i.jan), (i.v2, i.feb)] if versions is None else versions)


def read(obj, name):
    return partial(getattr, obj, name)


def assign(obj, name, make):
    """Assigns a value made anew on each call (iterators are used up)."""
    return lambda: setattr(obj, name, make())


def with_entry(i, entry):
    """A manager whose one version starts in the far future, followed by
    `entry`, which the setter itself would have refused."""
    m = manager(i, [(i.v1, FUTURE)])
    m.versions.append(entry)
    return m


def shrinking(i):
    """A manager whose table is emptied between the two reads `last` makes."""
    tables = [[(i.v1, i.jan)], []]

    class Shrinking(VersionManager):
        __slots__ = ()
        module = property(lambda self: i.pkg)
        versions = property(lambda self: tables.append(tables.pop(0)) or tables[-1])

    return Shrinking.__new__(Shrinking)


def debug_on(monkeypatch):
    log = logging.getLogger(vm.__name__)
    monkeypatch.setattr(log, "level", logging.DEBUG)
    monkeypatch.setattr(log, "handlers", [logging.NullHandler()])
    monkeypatch.setattr(log, "propagate", False)
    monkeypatch.setattr(log, "_cache", {})


def passing_through(function):
    """A wrapper such as instrumentation puts around an importlib function."""
    return lambda *args, **kwargs: function(*args, **kwargs)


def profiled(operation):
    """Runs `operation` while a profile function watches Python code start."""

    def run():
        sys.setprofile(lambda frame, event, arg: None)
        try:
            return operation()
        finally:
            sys.setprofile(None)

    return run


def shallow(operation, levels=40):
    """Runs `operation` with only `levels` Python frames to spare, so that a
    cycle reaches the recursion limit quickly."""

    def run():
        depth, frame = 0, sys._getframe()
        while frame:
            depth, frame = depth + 1, frame.f_back
        limit = sys.getrecursionlimit()
        sys.setrecursionlimit(depth + levels)
        try:
            return operation()
        finally:
            sys.setrecursionlimit(limit)

    return run


def in_cycle(i, p, monkeypatch):
    """A manager whose one entry is "#", and a package whose "#" reads the
    manager again."""
    m = manager(i, [("#", i.jan)])
    monkeypatch.setattr(sys.modules[p.name], "#", lambda: m.current, raising=False)
    return m


class OwnHash(str):
    def __hash__(self):
        return 1


def execute_another_module():
    """Runs the module's execution step on a module object other than its own."""
    api = ctypes.pythonapi
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_ExecDef.restype = ctypes.c_int
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    definition = api.PyModule_GetDef(vm)
    return lambda: api.PyModule_ExecDef(types.ModuleType("other"), definition)


def rebind(monkeypatch, name, value):
    if value is None:
        monkeypatch.delattr(vm, name)
    else:
        monkeypatch.setattr(vm, name, value)


# Each entry: (id, make). make(i, p, mp), given the inputs, the package and
# monkeypatch, returns the operation and the objects whose reference counts
# must come back.
SUCCESS = [
    ("construct from a dict", lambda i, p, mp: (
        lambda: VersionManager(i.pkg, {i.v1: i.jan, i.v2: i.feb}), [i.pkg, i.v1, i.v2, i.jan, i.feb])),
    ("construct from tuples, lists and iterators", lambda i, p, mp: (
        lambda: VersionManager(i.pkg, [(i.v1, i.jan), [i.v2, i.feb], iter((i.v3, i.mar))]),
        [i.pkg, i.v1, i.v2, i.v3, i.jan, i.feb, i.mar])),
    ("construct by keyword with the module name only", lambda i, p, mp: (
        partial(VersionManager, module=i.pkg), [i.pkg])),
    ("run __init__ again", lambda i, p, mp: (
        partial(manager(i).__init__, i.pkg, {i.v3: i.mar}), [i.pkg, i.v3, i.mar])),
    ("read and assign the module name", lambda i, p, mp: (
        assign(m := manager(i), "module", read(m, "module")), [i.pkg])),
    ("assign a dict subclass with its own items", lambda i, p, mp: (
        assign(manager(i), "versions", lambda: Reversed({i.v1: i.jan, i.v2: i.feb})), [i.v1, i.v2, i.jan, i.feb])),
    ("assign a read-only mapping of pairs", lambda i, p, mp: (
        assign(manager(i), "versions", lambda: types.MappingProxyType({(i.v1, i.jan): None})), [i.v1, i.jan])),
    ("assign a generator of pairs", lambda i, p, mp: (
        assign(manager(i), "versions", lambda: (pair for pair in [(i.v1, i.jan), (i.v2, i.feb)])),
        [i.v1, i.v2, i.jan, i.feb])),
    ("assign None", lambda i, p, mp: (assign(manager(i), "versions", lambda: None), [])),
    ("assign starts that need the general sort", lambda i, p, mp: (
        assign(manager(i), "versions", lambda: [(i.v1, i.day), (i.v2, i.later_day), (i.v3, i.day)]),
        [i.v1, i.v2, i.v3, i.day, i.later_day])),
    ("assign dates converted by a rebound datetime", lambda i, p, mp: (
        rebind(mp, "datetime", Clock(i.feb)),
        assign(manager(i), "versions", lambda: [(i.v1, i.jan), (i.v2, i.feb)]), [i.v1, i.v2, i.jan, i.feb])[1:]),
    ("read the version table", lambda i, p, mp: (read(manager(i), "versions"), [i.v1, i.jan])),
    ("get_module of an imported version", lambda i, p, mp: (
        partial(get_module, i.pkg, i.v1), [i.pkg, i.v1, p.modules["v1"]])),
    ("get_module by keywords equal to the parameter names", lambda i, p, mp: (
        partial(get_module, **{text("module"): i.pkg, text("version"): i.v1}), [i.pkg, i.v1, p.modules["v1"]])),
    ("get_module through a rebound import_module", lambda i, p, mp: (
        rebind(mp, "import_module", lambda name: sys.modules[name]),
        partial(get_module, i.pkg, i.v2), [i.pkg, i.v2, p.modules["v2"]])[1:]),
    ("get_module of the package's current function", lambda i, p, mp: (
        partial(get_module, i.pkg), [i.pkg, p.modules["v2"]])),
    ("current at the real clock", lambda i, p, mp: (
        read(manager(i), "current"), [i.pkg, i.v2, i.feb, p.modules["v2"]])),
    ("current at a fixed clock", lambda i, p, mp: (
        rebind(mp, "datetime", Clock(datetime(2020, 1, 15))),
        read(manager(i), "current"), [i.pkg, i.v1, i.jan, p.modules["v1"]])[1:]),
    ("last", lambda i, p, mp: (read(manager(i), "last"), [i.pkg, i.v2, p.modules["v2"]])),
    ("calling a manager", lambda i, p, mp: (manager(i), [i.pkg, i.v2, p.modules["v2"]])),
    ("current, last and calling on a subclass", lambda i, p, mp: (
        lambda m=manager(i, cls=Child): (m.current, m.last, m()), [i.pkg, i.v2, p.modules["v2"]])),
    ("current through a rebound VersionManager", lambda i, p, mp: (
        rebind(mp, "VersionManager", Child), read(manager(i), "current"), [i.pkg, i.v2, p.modules["v2"]])[1:]),
    ("get_module past a wrapped bootstrap function", lambda i, p, mp: (
        mp.setattr(bootstrap, "_find_and_load", passing_through(bootstrap._find_and_load)),
        partial(get_module, i.pkg, i.v1), [i.pkg, i.v1, p.modules["v1"]])[1:]),
    ("get_module while a profile function is set", lambda i, p, mp: (
        profiled(partial(get_module, i.pkg, i.v1)), [i.pkg, i.v1, p.modules["v1"]])),
    ("calls logged at DEBUG", lambda i, p, mp: (
        debug_on(mp), lambda m=manager(i): (m(), get_module(i.pkg, i.v1)), [i.pkg, i.v1, p.modules["v1"]])[1:]),
    ("LoggedCall made and called", lambda i, p, mp: (
        lambda log=logging.getLogger(text("qvt.hunt")): LoggedCall(len, log, len, logging.DEBUG)(i.pkg), [i.pkg])),
    ("function attributes read and written", lambda i, p, mp: (
        lambda: (CURRENT.__name__, CURRENT.__qualname__, setattr(CURRENT, "__doc__", CURRENT.__doc__),
                 CURRENT.__annotations__, CURRENT.__code__, CURRENT.__defaults__, repr(CURRENT),
                 CURRENT.__get__(i, Inputs)), [i])),
]

# Each entry: (id, exception, message pattern, make), make as above.
ERRORS = [
    ("module of a wrong type", TypeError, "expected str, got bytes", lambda i, p, mp: (
        partial(VersionManager, text("pkg").encode()), [])),
    ("module of a str subclass, with a note", TypeError, "got Text", lambda i, p, mp: (
        partial(VersionManager, Text(i.pkg)), [])),
    ("module None, refused by the setter", TypeError, "got NoneType", lambda i, p, mp: (
        partial(VersionManager, None, [(i.v1, i.jan)]), [i.v1, i.jan])),
    ("module setter given a float", TypeError, "got float", lambda i, p, mp: (
        partial(setattr, manager(i), "module", 2.5), [i.pkg])),
    ("get_module version of a wrong type", TypeError, "'version'", lambda i, p, mp: (
        partial(get_module, i.pkg, [i.v1]), [i.pkg, i.v1])),
    ("get_module current of a str subclass", TypeError, "'current'", lambda i, p, mp: (
        partial(get_module, i.pkg, None, Text(i.v1)), [i.pkg])),
    ("too many positional arguments", TypeError, "at most 3", lambda i, p, mp: (
        partial(get_module, i.pkg, i.v1, i.v2, i.v3), [i.pkg, i.v1, i.v2, i.v3])),
    ("unexpected keyword", TypeError, "unexpected keyword", lambda i, p, mp: (
        partial(get_module, i.pkg, **{text("other"): i.v1}), [i.pkg, i.v1])),
    ("multiple values for a parameter", TypeError, "multiple values", lambda i, p, mp: (
        partial(get_module, i.pkg, module=i.pkg), [i.pkg])),
    ("missing argument", TypeError, "at least 1", lambda i, p, mp: (partial(get_module, version=i.v1), [i.v1])),
    ("versions not iterable", TypeError, "not iterable", lambda i, p, mp: (
        partial(setattr, manager(i), "versions", 2.5), [i.v1, i.jan])),
    ("starts that cannot be compared", TypeError, "not supported", lambda i, p, mp: (
        assign(manager(i), "versions", lambda: [(i.v1, i.pkg), (i.v2, i.jan)]), [i.pkg, i.v1, i.v2, i.jan])),
    ("naive and aware starts", TypeError, "offset-naive", lambda i, p, mp: (
        assign(manager(i), "versions", lambda: [(i.v1, AWARE), (i.v2, i.jan)]), [i.v1, i.v2, i.jan, AWARE])),
    ("aware start compared with now", TypeError, "offset-naive", lambda i, p, mp: (
        read(manager(i, [(i.v1, AWARE)]), "current"), [i.v1, AWARE])),
    ("current function not callable", TypeError, "is not callable", lambda i, p, mp: (
        partial(get_module, i.pkg, current=text("number")), [i.pkg])),
    ("current function returns no module", TypeError, "not return a module", lambda i, p, mp: (
        partial(get_module, i.pkg, current=text("gives_none")), [i.pkg])),
    ("module slot holding a float", TypeError, "Expected str, got float", lambda i, p, mp: (
        read(m := manager(i), "module"), setattr(m, "_VersionManager__module", 2.5), [])[::2]),
    ("versions slot holding a tuple", TypeError, "Expected list, got tuple", lambda i, p, mp: (
        read(m := manager(i), "versions"), setattr(m, "_VersionManager__versions", (i.v1,)), [i.v1])[::2]),
    ("function attribute of a wrong type", TypeError, "__name__ must be", lambda i, p, mp: (
        partial(setattr, CURRENT, "__name__", 2.5), [])),
    ("LoggedCall without callables", TypeError, "needs callables", lambda i, p, mp: (
        partial(LoggedCall, i.pkg, None, i.pkg, 10), [i.pkg])),
    ("pair of one value", ValueError, "need more than 1 value", lambda i, p, mp: (
        assign(manager(i), "versions", lambda: [(i.v1,)]), [i.v1])),
    ("pair of three values", ValueError, "too many values", lambda i, p, mp: (
        assign(manager(i), "versions", lambda: [[i.v1, i.jan, i.v2]]), [i.v1, i.v2, i.jan])),
    ("iterator of one value", ValueError, "need more than 1 value", lambda i, p, mp: (
        assign(manager(i), "versions", lambda: [iter([i.v1])]), [i.v1])),
    ("entry of three values met by current", ValueError, "too many values", lambda i, p, mp: (
        read(with_entry(i, (i.v2, i.jan, i.v3)), "current"), [i.v1, i.v2, i.v3, i.jan])),
    ("current function absent", AttributeError, "not found", lambda i, p, mp: (
        partial(get_module, i.pkg, current=text("absent")), [i.pkg])),
    ("current function None", AttributeError, "not found", lambda i, p, mp: (
        partial(get_module, i.pkg, current=text("nothing")), [i.pkg])),
    ("instance made without __init__", AttributeError, "_VersionManager__", lambda i, p, mp: (
        read(VersionManager.__new__(VersionManager), "last"), [])),
    ("deleting a property", AttributeError, "has no deleter", lambda i, p, mp: (
        partial(delattr, manager(i), "module"), [i.pkg])),
    ("version submodule missing, translated", ModuleNotFoundError, r"\.v9\" not found", lambda i, p, mp: (
        partial(get_module, i.pkg, text("v9")), [i.pkg])),
    ("package missing, translated", ModuleNotFoundError, "not found", lambda i, p, mp: (
        partial(get_module, text("qvt_leak_hunt_missing"), i.v1), [i.v1])),
    ("dependency missing, passed on", ModuleNotFoundError, "qvt_leak_hunt_missing_dependency", lambda i, p, mp: (
        partial(get_module, i.pkg, text("broken")), [i.pkg])),
    ("package function raising for the package", ModuleNotFoundError, "raises_for_package", lambda i, p, mp: (
        partial(get_module, i.pkg, current=text("raises_for_package")), [i.pkg])),
    ("no version started yet", ModuleNotFoundError, "current version not found", lambda i, p, mp: (
        read(manager(i, [(i.v1, FUTURE)]), "current"), [i.pkg, i.v1])),
    ("empty table", ModuleNotFoundError, "last version not found", lambda i, p, mp: (
        read(VersionManager(i.pkg), "last"), [i.pkg])),
    ("datetime deleted", NameError, "'datetime'", lambda i, p, mp: (
        read(manager(i), "current"), rebind(mp, "datetime", None), [i.pkg])[::2]),
    ("date deleted", NameError, "'date'", lambda i, p, mp: (
        rebind(mp, "date", None), assign(manager(i, []), "versions", lambda: [(i.v1, i.jan)]), [i.v1, i.jan])[1:]),
    ("import_module deleted", NameError, "'import_module'", lambda i, p, mp: (
        rebind(mp, "import_module", None), partial(get_module, i.pkg, i.v1), [i.pkg, i.v1])[1:]),
    ("ModuleType deleted", NameError, "'ModuleType'", lambda i, p, mp: (
        rebind(mp, "ModuleType", None), partial(get_module, i.pkg), [i.pkg])[1:]),
    ("VersionManager deleted", NameError, "'VersionManager'", lambda i, p, mp: (
        rebind(mp, "VersionManager", None), read(manager(i), "last"), [i.pkg])[1:]),
    ("a cycle through the package's function", RecursionError, "maximum recursion", lambda i, p, mp: (
        shallow(read(in_cycle(i, p, mp), "current")), [i.pkg, i.jan])),
    ("a keyword given twice", TypeError, "multiple values", lambda i, p, mp: (
        lambda: get_module(**{"module": i.pkg, OwnHash("module"): i.pkg}), [i.pkg])),
    ("executing a second module object", RuntimeError, "already been imported", lambda i, p, mp: (
        execute_another_module(), [])),
    ("table emptied between last's two reads", IndexError, None, lambda i, p, mp: (
        read(shrinking(i), "last"), [i.pkg, i.v1, i.jan])),
]


@pytest.mark.parametrize("make", [make for _, make in SUCCESS], ids=[name for name, _ in SUCCESS])
def test_success_paths_keep_memory_flat(make, inputs, package, monkeypatch):
    operation, watched = make(inputs, package, monkeypatch)
    hunt(operation, watched=watched)


@pytest.mark.parametrize("error, match, make", [case[1:] for case in ERRORS], ids=[case[0] for case in ERRORS])
def test_errors_keep_memory_flat(error, match, make, inputs, package, monkeypatch):
    operation, watched = make(inputs, package, monkeypatch)
    hunt(operation, watched=watched, raises=error, match=match)


def test_importing_again_keeps_memory_flat():
    # The creation step hands back the module set up before; the interpreter
    # then runs the execution step on it again, which returns at once.
    def import_again():
        del sys.modules["quorvantide.version_manager"]
        assert __import__("quorvantide.version_manager").version_manager is vm

    hunt(import_again)


# A `logger` whose factory, or whose decorator, fails at the member chosen
# (0: __init__, 1: get_module, 2: __call__; -1: never): set-up stops there
# and must give back all it built.
FAILING_LOGGER = """
calls = 0
def logging(*, prefix):
    global calls
    calls += 1
    if calls - 1 == {factory_fails_at}:
        raise LookupError("no decorator")
    def decorator(member):
        if calls - 1 == {decorator_fails_at}:
            raise LookupError("cannot wrap")
        return member
    return decorator
"""

SET_UP_HUNT = """
import sys
sys.path[:0] = [{logger_dir!r}, {harness_dir!r}]
{block_logger}
from conftest import hunt

def attempt():
    if "logger" in sys.modules and sys.modules["logger"] is not None:
        sys.modules["logger"].calls = 0
    import quorvantide.version_manager

hunt(attempt, raises={error}, match={match!r})
assert "quorvantide.version_manager" not in sys.modules
print("flat")
"""


@pytest.mark.parametrize(
    "logger, error, match",
    [
        (None, "ModuleNotFoundError", "logger"),
        ("def other(): pass\n", "ImportError", "cannot import name"),
        (FAILING_LOGGER.format(factory_fails_at=0, decorator_fails_at=-1), "LookupError", "no decorator"),
        (FAILING_LOGGER.format(factory_fails_at=-1, decorator_fails_at=1), "LookupError", "cannot wrap"),
        (FAILING_LOGGER.format(factory_fails_at=2, decorator_fails_at=-1), "LookupError", "no decorator"),
    ],
    ids=["no logger", "logger without logging", "no decorator for __init__", "get_module not wrapped",
         "no decorator for __call__"],
)
def test_failed_set_up_keeps_memory_flat(tmp_path, logger, error, match):
    if logger is not None:
        (tmp_path / "logger.py").write_text(logger)
    script = SET_UP_HUNT.format(
        logger_dir=str(tmp_path),
        harness_dir=str(Path(__file__).parent),
        block_logger="" if logger else 'sys.modules["logger"] = None',
        error=error,
        match=match,
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0 and result.stdout.strip() == "flat", result.stdout + result.stderr
