"""Every operation of the extension, on its success paths and on each error it
raises, repeated until a leak would show (see conftest.hunt)."""

import ctypes
import importlib._bootstrap as bootstrap
import logging
import subprocess
import sys
import types
from datetime import datetime, timedelta, timezone
from functools import partial
from pathlib import Path

import pytest

import quorvantide.version_manager as vm
from conftest import Inputs, hunt, text
from logger._calls import LoggedCall
from quorvantide import _pinning
from quorvantide.version_manager import VersionManager

# The member table and the clock stand-in of the test suite (tests/).
sys.path.append(str(Path(__file__).resolve().parents[2] / "tests"))
from fixed_clock import FixedClock  # noqa: E402
from members import PROPERTIES  # noqa: E402

get_module = VersionManager.get_module
CURRENT = VersionManager.current.fget
FUTURE = datetime(2999, 1, 1)
AWARE = datetime(2020, 1, 1, tzinfo=timezone(timedelta(hours=1)))


class Text(str):
    pass


class Reversed(dict):
    def items(self):
        return list(super().items())[::-1]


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


def inside_pin(moment, operation):
    """Runs `operation` with the context pinned at `moment`."""

    def run():
        with _pinning.Pin(moment):
            return operation()

    return run


def rebind(monkeypatch, name, value):
    if value is None:
        monkeypatch.delattr(vm, name)
    else:
        monkeypatch.setattr(vm, name, value)


# The two tables keep each case on a few lines of its own (the operation,
# the objects watched, the id), which the formatter would spread out.
# fmt: off
# Each entry: make(i, p, mp), which, given the inputs, the package and
# monkeypatch, returns the operation and the objects whose reference counts
# must come back.
SUCCESS = [
    pytest.param(lambda i, p, mp: (
        lambda: VersionManager(i.pkg, {i.v1: i.jan, i.v2: i.feb}), [i.pkg, i.v1, i.v2, i.jan, i.feb]),
        id="construct from a dict"),
    pytest.param(lambda i, p, mp: (
        lambda: VersionManager(i.pkg, [(i.v1, i.jan), [i.v2, i.feb], iter((i.v3, i.mar))]),
        [i.pkg, i.v1, i.v2, i.v3, i.jan, i.feb, i.mar]),
        id="construct from tuples, lists and iterators"),
    pytest.param(lambda i, p, mp: (
        partial(VersionManager, module=i.pkg), [i.pkg]),
        id="construct by keyword with the module name only"),
    pytest.param(lambda i, p, mp: (
        partial(manager(i).__init__, i.pkg, {i.v3: i.mar}), [i.pkg, i.v3, i.mar]),
        id="run __init__ again"),
    pytest.param(lambda i, p, mp: (
        assign(m := manager(i), "module", read(m, "module")), [i.pkg]),
        id="read and assign the module name"),
    pytest.param(lambda i, p, mp: (
        assign(manager(i), "versions", lambda: Reversed({i.v1: i.jan, i.v2: i.feb})), [i.v1, i.v2, i.jan, i.feb]),
        id="assign a dict subclass with its own items"),
    pytest.param(lambda i, p, mp: (
        assign(manager(i), "versions", lambda: types.MappingProxyType({(i.v1, i.jan): None})), [i.v1, i.jan]),
        id="assign a read-only mapping of pairs"),
    pytest.param(lambda i, p, mp: (
        assign(manager(i), "versions", lambda: (pair for pair in [(i.v1, i.jan), (i.v2, i.feb)])),
        [i.v1, i.v2, i.jan, i.feb]),
        id="assign a generator of pairs"),
    pytest.param(lambda i, p, mp: (assign(manager(i), "versions", lambda: None), []), id="assign None"),
    pytest.param(lambda i, p, mp: (
        assign(manager(i), "versions", lambda: [(i.v1, i.day), (i.v2, i.later_day), (i.v3, i.day)]),
        [i.v1, i.v2, i.v3, i.day, i.later_day]),
        id="assign starts that need the general sort"),
    pytest.param(lambda i, p, mp: (
        rebind(mp, "datetime", FixedClock(datetime, i.feb)),
        assign(manager(i), "versions", lambda: [(i.v1, i.jan), (i.v2, i.feb)]), [i.v1, i.v2, i.jan, i.feb])[1:],
        id="assign dates converted by a rebound datetime"),
    pytest.param(lambda i, p, mp: (read(manager(i), "versions"), [i.v1, i.jan]), id="read the version table"),
    # Every property read, and every writable one given back what it holds.
    *[pytest.param(lambda i, p, mp, name=name: (
        read(manager(i), name), [i.pkg, i.v1, i.v2, i.jan, i.feb]),
        id=f"read {name}") for name in PROPERTIES],
    *[pytest.param(lambda i, p, mp, name=name: (
        assign(m := manager(i), name, read(m, name)), [i.pkg, i.v1, i.v2, i.jan, i.feb]),
        id=f"assign {name} what it holds") for name, has_setter in PROPERTIES.items() if has_setter],
    pytest.param(lambda i, p, mp: (inside_pin(i.feb + timedelta(days=1), read(manager(i), "current")),
                                   [i.v1, i.v2, i.feb]),
                 id="read current inside a pin"),
    pytest.param(lambda i, p, mp: (inside_pin(i.feb, _pinning.moment), [i.feb]), id="enter, read and leave a pin"),
    pytest.param(lambda i, p, mp: (
        partial(get_module, i.pkg, i.v1), [i.pkg, i.v1, p.modules["v1"]]),
        id="get_module of an imported version"),
    pytest.param(lambda i, p, mp: (
        partial(get_module, **{text("module"): i.pkg, text("version"): i.v1}), [i.pkg, i.v1, p.modules["v1"]]),
        id="get_module by keywords equal to the parameter names"),
    pytest.param(lambda i, p, mp: (
        rebind(mp, "import_module", lambda name: sys.modules[name]),
        partial(get_module, i.pkg, i.v2), [i.pkg, i.v2, p.modules["v2"]])[1:],
        id="get_module through a rebound import_module"),
    pytest.param(lambda i, p, mp: (
        partial(get_module, i.pkg), [i.pkg, p.modules["v2"]]),
        id="get_module of the package's current function"),
    pytest.param(lambda i, p, mp: (
        read(manager(i), "current"), [i.pkg, i.v2, i.feb, p.modules["v2"]]),
        id="current at the real clock"),
    pytest.param(lambda i, p, mp: (
        rebind(mp, "datetime", FixedClock(datetime, datetime(2020, 1, 15))),
        read(manager(i), "current"), [i.pkg, i.v1, i.jan, p.modules["v1"]])[1:],
        id="current at a fixed clock"),
    pytest.param(lambda i, p, mp: (read(manager(i), "last"), [i.pkg, i.v2, p.modules["v2"]]), id="last"),
    pytest.param(lambda i, p, mp: (manager(i), [i.pkg, i.v2, p.modules["v2"]]), id="calling a manager"),
    pytest.param(lambda i, p, mp: (
        lambda m=manager(i, cls=Child): (m.current, m.last, m()), [i.pkg, i.v2, p.modules["v2"]]),
        id="current, last and calling on a subclass"),
    pytest.param(lambda i, p, mp: (
        rebind(mp, "VersionManager", Child), read(manager(i), "current"), [i.pkg, i.v2, p.modules["v2"]])[1:],
        id="current through a rebound VersionManager"),
    pytest.param(lambda i, p, mp: (
        mp.setattr(bootstrap, "_find_and_load", passing_through(bootstrap._find_and_load)),
        partial(get_module, i.pkg, i.v1), [i.pkg, i.v1, p.modules["v1"]])[1:],
        id="get_module past a wrapped bootstrap function"),
    pytest.param(lambda i, p, mp: (
        profiled(partial(get_module, i.pkg, i.v1)), [i.pkg, i.v1, p.modules["v1"]]),
        id="get_module while a profile function is set"),
    pytest.param(lambda i, p, mp: (
        debug_on(mp), lambda m=manager(i): (m(), get_module(i.pkg, i.v1)), [i.pkg, i.v1, p.modules["v1"]])[1:],
        id="calls logged at DEBUG"),
    pytest.param(lambda i, p, mp: (
        lambda log=logging.getLogger(text("qvt.hunt")): LoggedCall(len, log, len, logging.DEBUG)(i.pkg), [i.pkg]),
        id="LoggedCall made and called"),
    pytest.param(lambda i, p, mp: (
        lambda: (CURRENT.__name__, CURRENT.__qualname__, setattr(CURRENT, "__doc__", CURRENT.__doc__),
                 CURRENT.__annotations__, CURRENT.__code__, CURRENT.__defaults__, repr(CURRENT),
                 CURRENT.__get__(i, Inputs)), [i]),
        id="function attributes read and written"),
]

# Each entry: (exception, message pattern, make), make as above.
ERRORS = [
    pytest.param(TypeError, "expected str, got bytes", lambda i, p, mp: (
        partial(VersionManager, text("pkg").encode()), []),
        id="module of a wrong type"),
    pytest.param(TypeError, "got Text", lambda i, p, mp: (
        partial(VersionManager, Text(i.pkg)), []),
        id="module of a str subclass, with a note"),
    pytest.param(TypeError, "got NoneType", lambda i, p, mp: (
        partial(VersionManager, None, [(i.v1, i.jan)]), [i.v1, i.jan]),
        id="module None, refused by the setter"),
    pytest.param(TypeError, "got float", lambda i, p, mp: (
        partial(setattr, manager(i), "module", 2.5), [i.pkg]),
        id="module setter given a float"),
    pytest.param(TypeError, "'version'", lambda i, p, mp: (
        partial(get_module, i.pkg, [i.v1]), [i.pkg, i.v1]),
        id="get_module version of a wrong type"),
    pytest.param(TypeError, "'current'", lambda i, p, mp: (
        partial(get_module, i.pkg, None, Text(i.v1)), [i.pkg]),
        id="get_module current of a str subclass"),
    pytest.param(TypeError, "at most 3", lambda i, p, mp: (
        partial(get_module, i.pkg, i.v1, i.v2, i.v3), [i.pkg, i.v1, i.v2, i.v3]),
        id="too many positional arguments"),
    pytest.param(TypeError, "unexpected keyword", lambda i, p, mp: (
        partial(get_module, i.pkg, **{text("other"): i.v1}), [i.pkg, i.v1]),
        id="unexpected keyword"),
    pytest.param(TypeError, "multiple values", lambda i, p, mp: (
        partial(get_module, i.pkg, module=i.pkg), [i.pkg]),
        id="multiple values for a parameter"),
    pytest.param(TypeError, "at least 1", lambda i, p, mp: (partial(get_module, version=i.v1), [i.v1]),
                 id="missing argument"),
    pytest.param(TypeError, "not iterable", lambda i, p, mp: (
        partial(setattr, manager(i), "versions", 2.5), [i.v1, i.jan]),
        id="versions not iterable"),
    pytest.param(TypeError, "not supported", lambda i, p, mp: (
        assign(manager(i), "versions", lambda: [(i.v1, i.pkg), (i.v2, i.jan)]), [i.pkg, i.v1, i.v2, i.jan]),
        id="starts that cannot be compared"),
    pytest.param(TypeError, "offset-naive", lambda i, p, mp: (
        assign(manager(i), "versions", lambda: [(i.v1, AWARE), (i.v2, i.jan)]), [i.v1, i.v2, i.jan, AWARE]),
        id="naive and aware starts"),
    pytest.param(TypeError, "offset-naive", lambda i, p, mp: (
        read(manager(i, [(i.v1, AWARE)]), "current"), [i.v1, AWARE]),
        id="aware start compared with now"),
    pytest.param(TypeError, "offset-naive", lambda i, p, mp: (
        inside_pin(AWARE, read(manager(i), "current")), [i.v1, AWARE]),
        id="naive starts compared with an aware pin"),
    pytest.param(TypeError, "a pin needs a datetime", lambda i, p, mp: (partial(_pinning.Pin, i.pkg), [i.pkg]),
                 id="a pin of something else"),
    pytest.param(TypeError, "is not callable", lambda i, p, mp: (
        partial(get_module, i.pkg, current=text("number")), [i.pkg]),
        id="current function not callable"),
    pytest.param(TypeError, "not return a module", lambda i, p, mp: (
        partial(get_module, i.pkg, current=text("gives_none")), [i.pkg]),
        id="current function returns no module"),
    pytest.param(TypeError, "Expected str, got float", lambda i, p, mp: (
        read(m := manager(i), "module"), setattr(m, "_VersionManager__module", 2.5), [])[::2],
        id="module slot holding a float"),
    pytest.param(TypeError, "Expected list, got tuple", lambda i, p, mp: (
        read(m := manager(i), "versions"), setattr(m, "_VersionManager__versions", (i.v1,)), [i.v1])[::2],
        id="versions slot holding a tuple"),
    pytest.param(TypeError, "__name__ must be", lambda i, p, mp: (
        partial(setattr, CURRENT, "__name__", 2.5), []),
        id="function attribute of a wrong type"),
    pytest.param(TypeError, "needs callables", lambda i, p, mp: (
        partial(LoggedCall, i.pkg, None, i.pkg, 10), [i.pkg]),
        id="LoggedCall without callables"),
    pytest.param(ValueError, "need more than 1 value", lambda i, p, mp: (
        assign(manager(i), "versions", lambda: [(i.v1,)]), [i.v1]),
        id="pair of one value"),
    pytest.param(ValueError, "too many values", lambda i, p, mp: (
        assign(manager(i), "versions", lambda: [[i.v1, i.jan, i.v2]]), [i.v1, i.v2, i.jan]),
        id="pair of three values"),
    pytest.param(ValueError, "need more than 1 value", lambda i, p, mp: (
        assign(manager(i), "versions", lambda: [iter([i.v1])]), [i.v1]),
        id="iterator of one value"),
    pytest.param(ValueError, "too many values", lambda i, p, mp: (
        read(with_entry(i, (i.v2, i.jan, i.v3)), "current"), [i.v1, i.v2, i.v3, i.jan]),
        id="entry of three values met by current"),
    pytest.param(AttributeError, "not found", lambda i, p, mp: (
        partial(get_module, i.pkg, current=text("absent")), [i.pkg]),
        id="current function absent"),
    pytest.param(AttributeError, "not found", lambda i, p, mp: (
        partial(get_module, i.pkg, current=text("nothing")), [i.pkg]),
        id="current function None"),
    pytest.param(AttributeError, "_VersionManager__", lambda i, p, mp: (
        read(VersionManager.__new__(VersionManager), "last"), []),
        id="instance made without __init__"),
    pytest.param(AttributeError, "has no deleter", lambda i, p, mp: (
        partial(delattr, manager(i), "module"), [i.pkg]),
        id="deleting a property"),
    pytest.param(ModuleNotFoundError, r"\.v9\" not found", lambda i, p, mp: (
        partial(get_module, i.pkg, text("v9")), [i.pkg]),
        id="version submodule missing, translated"),
    pytest.param(ModuleNotFoundError, "not found", lambda i, p, mp: (
        partial(get_module, text("qvt_leak_hunt_missing"), i.v1), [i.v1]),
        id="package missing, translated"),
    pytest.param(ModuleNotFoundError, "qvt_leak_hunt_missing_dependency", lambda i, p, mp: (
        partial(get_module, i.pkg, text("broken")), [i.pkg]),
        id="dependency missing, passed on"),
    pytest.param(ModuleNotFoundError, "raises_for_package", lambda i, p, mp: (
        partial(get_module, i.pkg, current=text("raises_for_package")), [i.pkg]),
        id="package function raising for the package"),
    pytest.param(ModuleNotFoundError, "current version not found", lambda i, p, mp: (
        read(manager(i, [(i.v1, FUTURE)]), "current"), [i.pkg, i.v1]),
        id="no version started yet"),
    pytest.param(ModuleNotFoundError, "last version not found", lambda i, p, mp: (
        read(VersionManager(i.pkg), "last"), [i.pkg]),
        id="empty table"),
    pytest.param(NameError, "'datetime'", lambda i, p, mp: (
        read(manager(i), "current"), rebind(mp, "datetime", None), [i.pkg])[::2],
        id="datetime deleted"),
    pytest.param(NameError, "'date'", lambda i, p, mp: (
        rebind(mp, "date", None), assign(manager(i, []), "versions", lambda: [(i.v1, i.jan)]), [i.v1, i.jan])[1:],
        id="date deleted"),
    pytest.param(NameError, "'import_module'", lambda i, p, mp: (
        rebind(mp, "import_module", None), partial(get_module, i.pkg, i.v1), [i.pkg, i.v1])[1:],
        id="import_module deleted"),
    pytest.param(NameError, "'ModuleType'", lambda i, p, mp: (
        rebind(mp, "ModuleType", None), partial(get_module, i.pkg), [i.pkg])[1:],
        id="ModuleType deleted"),
    pytest.param(NameError, "'VersionManager'", lambda i, p, mp: (
        rebind(mp, "VersionManager", None), read(manager(i), "last"), [i.pkg])[1:],
        id="VersionManager deleted"),
    pytest.param(RecursionError, "maximum recursion", lambda i, p, mp: (
        shallow(read(in_cycle(i, p, mp), "current")), [i.pkg, i.jan]),
        id="a cycle through the package's function"),
    pytest.param(TypeError, "multiple values", lambda i, p, mp: (
        lambda: get_module(**{"module": i.pkg, OwnHash("module"): i.pkg}), [i.pkg]),
        id="a keyword given twice"),
    pytest.param(RuntimeError, "already been imported", lambda i, p, mp: (
        execute_another_module(), []),
        id="executing a second module object"),
    pytest.param(IndexError, None, lambda i, p, mp: (
        read(shrinking(i), "last"), [i.pkg, i.v1, i.jan]),
        id="table emptied between last's two reads"),
]
# fmt: on


@pytest.mark.parametrize("make", SUCCESS)
def test_success_paths_keep_memory_flat(make, inputs, package, monkeypatch):
    operation, watched = make(inputs, package, monkeypatch)
    hunt(operation, watched=watched)


@pytest.mark.parametrize("error, match, make", ERRORS)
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
        pytest.param(None, "ModuleNotFoundError", "logger", id="no logger"),
        pytest.param("def other(): pass\n", "ImportError", "cannot import name", id="logger without logging"),
        pytest.param(
            FAILING_LOGGER.format(factory_fails_at=0, decorator_fails_at=-1),
            "LookupError",
            "no decorator",
            id="no decorator for __init__",
        ),
        pytest.param(
            FAILING_LOGGER.format(factory_fails_at=-1, decorator_fails_at=1),
            "LookupError",
            "cannot wrap",
            id="get_module not wrapped",
        ),
        pytest.param(
            FAILING_LOGGER.format(factory_fails_at=2, decorator_fails_at=-1),
            "LookupError",
            "no decorator",
            id="no decorator for __call__",
        ),
    ],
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


# The hunt itself: leaks as sparse as its bounds allow must fail it.
def leak_every(nth):
    kept, calls = [], [0]

    def operation():
        calls[0] += 1
        if calls[0] % nth == 0:
            kept.append(object())

    return operation, ()


def leak_a_reference():
    watched = text("watch", "ed")
    kept = []
    return partial(kept.append, watched), (watched,)


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(partial(leak_every, 1), id="an object each call"),
        pytest.param(partial(leak_every, 10), id="an object each tenth call"),
        pytest.param(leak_a_reference, id="a reference each call"),
    ],
)
def test_the_hunt_finds_leaks(make):
    operation, watched = make()
    with pytest.raises(pytest.fail.Exception, match="LEAK"):
        hunt(operation, watched=watched)
