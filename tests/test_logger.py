"""The shipped `logger` module: a decorator that logs calls and otherwise passes them through."""

import inspect
import logging as stdlib_logging
import re
import threading
import types
from datetime import date, datetime
from importlib import import_module

import pytest

from logger import logging
from quorvantide.version_manager import VersionManager

PREFIX = "qvt.tests.logger"
VM = "quorvantide.version_manager"
MARKER_MEANING = "(the marker of .current and .last)"


def add(a: int, b: int = 2) -> int:
    """Adds."""
    return a + b


class Failure(Exception):
    pass


def fail(error):
    raise error


@pytest.fixture
def debug(caplog):
    caplog.set_level(stdlib_logging.DEBUG, logger=PREFIX)
    return caplog


def messages(caplog):
    return [(record.name, record.levelno, record.getMessage()) for record in caplog.records]


LINE = re.compile(r"(?P<indent>(?:  )*)#(?P<number>[1-9][0-9]*) (?P<text>\S.*)")


def trace(caplog, name=PREFIX):
    """The lines logged through `name` as (depth, call, text): the call
    numbers, which run across the whole process, renumbered from 1 in the
    order in which they first appear. Each text is the one formatted when the
    record was emitted (`record.message`), as a handler writes it, not as its
    arguments would be formatted now."""
    lines, renumbered = [], {}
    for record in caplog.records:
        if record.name == name:
            match = LINE.fullmatch(record.message)
            assert match, record.message
            call = renumbered.setdefault(int(match["number"]), len(renumbered) + 1)
            lines.append((len(match["indent"]) // 2, call, match["text"]))
    return lines


def call_numbers(caplog):
    return [int(LINE.fullmatch(record.message)["number"]) for record in caplog.records]


def test_calls_pass_through_unchanged_with_debug_off(caplog):
    caplog.set_level(stdlib_logging.INFO, logger=PREFIX)
    logged_add = logging(prefix=PREFIX)(add)
    assert logged_add(1, b=5) == 6
    error = Failure("boom")
    with pytest.raises(Failure) as raised:
        logging(prefix=PREFIX)(fail)(error)
    assert raised.value is error
    assert caplog.records == []


def test_calls_are_logged_at_debug(debug):
    assert logging(prefix=PREFIX)(add)(1, b=5) == 6
    error = Failure("boom")
    with pytest.raises(Failure) as raised:
        logging(prefix=PREFIX)(fail)(error)
    assert raised.value is error
    assert {(name, level) for name, level, _ in messages(debug)} == {(PREFIX, stdlib_logging.DEBUG)}
    assert trace(debug) == [
        (0, 1, "call add(1, b=5)"),
        (0, 1, "add returned 6"),
        (0, 2, "call fail(Failure('boom'))"),
        (0, 2, "fail raised Failure: boom"),
    ]
    numbers = call_numbers(debug)
    assert numbers[0] == numbers[1] < numbers[2] == numbers[3]


def test_logging_follows_level_changes(caplog):
    logged_add = logging(prefix=PREFIX)(add)
    caplog.set_level(stdlib_logging.WARNING, logger=PREFIX)
    logged_add(1)
    caplog.set_level(stdlib_logging.DEBUG, logger=PREFIX)
    logged_add(2)
    stdlib_logging.disable(stdlib_logging.DEBUG)
    try:
        logged_add(3)
    finally:
        stdlib_logging.disable(stdlib_logging.NOTSET)
    assert trace(caplog) == [(0, 1, "call add(2)"), (0, 1, "add returned 4")]


def test_wrapper_keeps_the_metadata_and_signature():
    logged_add = logging(prefix=PREFIX)(add)
    assert logged_add.__wrapped__ is add
    assert (logged_add.__name__, logged_add.__qualname__, logged_add.__doc__) == ("add", "add", "Adds.")
    assert logged_add.__annotations__ == add.__annotations__
    assert logged_add.__module__ == add.__module__
    assert inspect.signature(logged_add) == inspect.signature(add)


def test_methods_static_methods_and_class_methods(debug):
    class Thing:
        @logging(prefix=PREFIX)
        def method(self, x):
            return (self, x)

        @logging(prefix=PREFIX)
        @staticmethod
        def static(x):
            return x

        @logging(prefix=PREFIX)
        @classmethod
        def klass(cls, x):
            return (cls, x)

    thing = Thing()
    assert thing.method(1) == (thing, 1)
    assert Thing.method(thing, 2) == (thing, 2)
    assert type(vars(Thing)["static"]) is staticmethod
    assert Thing.static(3) == 3 and thing.static(4) == 4
    assert type(vars(Thing)["klass"]) is classmethod
    assert thing.klass(5) == (Thing, 5)
    assert (0, 3, f"call {Thing.static.__qualname__}(3)") in trace(debug)


def test_wraps_the_version_manager_members(debug, make_package):
    debug.set_level(stdlib_logging.DEBUG, logger=VM)
    pkg = make_package(
        {
            "__init__.py": """
            from datetime import date
            from quorvantide.version_manager import VersionManager

            versions = VersionManager(__name__, [("v1", date(2000, 1, 1))])

            def current():
                return versions.current
        """,
            "v1.py": "",
        }
    )
    package, v1 = import_module(pkg), import_module(f"{pkg}.v1")
    assert package.versions() is v1
    assert VersionManager.get_module(pkg) is v1
    with pytest.raises(ModuleNotFoundError):
        VersionManager.get_module(pkg, "v9")
    by_current = f"call VersionManager.get_module(module='{pkg}', version='v1', current='#' {MARKER_MEANING})"
    assert trace(debug, VM) == [
        (0, 1, f"call VersionManager.__init__(<VersionManager>, '{pkg}', [('v1', datetime.date(2000, 1, 1))])"),
        (0, 1, "VersionManager.__init__ returned None"),
        (0, 2, f"call VersionManager.__call__(<VersionManager '{pkg}'>)"),
        (1, 3, by_current),
        (1, 3, f"VersionManager.get_module returned <module '{pkg}.v1'>"),
        (0, 2, f"VersionManager.__call__ returned <module '{pkg}.v1'>"),
        (0, 4, f"call VersionManager.get_module('{pkg}')"),
        (1, 5, by_current),
        (1, 5, f"VersionManager.get_module returned <module '{pkg}.v1'>"),
        (0, 4, f"VersionManager.get_module returned <module '{pkg}.v1'>"),
        (0, 6, f"call VersionManager.get_module('{pkg}', 'v9')"),
        (0, 6, f'VersionManager.get_module raised ModuleNotFoundError: Module "{pkg}.v9" not found'),
    ]


@logging(prefix=PREFIX)
def double(x):
    if x < 0:
        raise ValueError("negative")
    return 2 * x


@logging(prefix=PREFIX)
def outer(x):
    try:
        double(-x)
    except ValueError:
        pass
    return double(x)


def test_nested_calls_are_indented_and_numbered(debug):
    assert outer(2) == 4
    assert trace(debug) == [
        (0, 1, "call outer(2)"),
        (1, 2, "call double(-2)"),
        (1, 2, "double raised ValueError: negative"),
        (1, 3, "call double(2)"),
        (1, 3, "double returned 4"),
        (0, 1, "outer returned 4"),
    ]
    numbers = call_numbers(debug)
    assert numbers[0] < numbers[1] < numbers[3]


def test_depth_is_counted_per_thread(debug):
    logged_add = logging(prefix=PREFIX)(add)

    @logging(prefix=PREFIX)
    def both(x):
        thread = threading.Thread(target=logged_add, args=(x,))
        thread.start()
        thread.join()
        return logged_add(x)

    both(1)
    assert [(depth, call) for depth, call, _ in trace(debug)] == [(0, 1), (0, 2), (0, 2), (1, 3), (1, 3), (0, 1)]


def echo(value):
    return value


class Child(VersionManager):
    pass


@pytest.mark.parametrize(
    "make, shown",
    [
        pytest.param(lambda: types.ModuleType("pkg.v2"), "<module 'pkg.v2'>", id="module"),
        pytest.param(lambda: stdlib_logging, "<module 'logging'>", id="module from a file"),
        pytest.param(lambda: VersionManager("postage"), "<VersionManager 'postage'>", id="manager"),
        pytest.param(lambda: Child("postage"), "<Child 'postage'>", id="manager subclass"),
        pytest.param(lambda: VersionManager.__new__(VersionManager), "<VersionManager>", id="manager before __init__"),
        pytest.param(
            lambda: [types.ModuleType("a"), {"v1": date(2024, 1, 1)}],
            "[<module 'a'>, {'v1': datetime.date(2024, 1, 1)}]",
            id="nested",
        ),
        pytest.param(lambda: {"v2": 2, "v1": 1}, "{'v2': 2, 'v1': 1}", id="dict in its own order"),
        pytest.param(lambda: list(range(10)), "[0, 1, 2, 3, 4, 5, ...]", id="long list"),
        pytest.param(lambda: datetime(2025, 7, 1, 6, 0), "datetime.datetime(2025, 7, 1, 6, 0)", id="datetime"),
    ],
)
def test_values_are_shown_short(debug, make, shown):
    value = make()
    assert logging(prefix=PREFIX)(echo)(value) is value
    assert trace(debug) == [(0, 1, f"call echo({shown})"), (0, 1, f"echo returned {shown}")]


def test_long_strings_are_cut(debug):
    logging(prefix=PREFIX)(echo)("x" * 1000)
    shown = trace(debug)[1][2].removeprefix("echo returned ")
    assert shown.startswith("'xxx") and shown.endswith("xxx'") and "..." in shown
    assert len(shown) < 100


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize(
    "error, shown",
    [
        pytest.param(Failure("boom"), "Failure: boom", id="with a message"),
        pytest.param(Failure(), "Failure", id="without one"),
        pytest.param(Unprintable("boom"), "Unprintable", id="whose text fails"),
        pytest.param(KeyboardInterrupt(), "KeyboardInterrupt", id="not an Exception"),
    ],
)
def test_exceptions_are_shown_by_type_and_message(debug, error, shown):
    with pytest.raises(type(error)) as raised:
        logging(prefix=PREFIX)(fail)(error)
    assert raised.value is error
    assert trace(debug)[1] == (0, 1, f"fail raised {shown}")


def test_refuses_what_it_cannot_call():
    with pytest.raises(TypeError, match="not callable"):
        logging(prefix=PREFIX)(42)


@pytest.fixture
def fresh_logger():
    """A logger of its own, dropped from the logging manager afterwards."""
    names = []

    def make(name, cls=None):
        if cls is not None:
            stdlib_logging.setLoggerClass(cls)
        try:
            names.append(name)
            return stdlib_logging.getLogger(name)
        finally:
            stdlib_logging.setLoggerClass(stdlib_logging.Logger)

    yield make
    for name in names:
        stdlib_logging.root.manager.loggerDict.pop(name, None)


def recording(log):
    """`log` at DEBUG, with a handler that keeps what it is given: the
    logger and the list of its records."""
    log.setLevel(stdlib_logging.DEBUG)
    records = []
    handler = stdlib_logging.Handler()
    handler.emit = records.append
    log.addHandler(handler)
    return log, records


def test_every_way_of_switching_debug_is_seen(fresh_logger):
    log, records = recording(fresh_logger("qvt.tests.switches"))
    logged_add = logging(prefix="qvt.tests.switches")(add)

    def logged_calls():
        records.clear()
        logged_add(1)
        return len(records)

    assert logged_calls() == 2
    log.disabled = True
    assert logged_calls() == 0
    log.disabled = False
    assert logged_calls() == 2
    log.isEnabledFor = lambda level: False
    assert logged_calls() == 0
    del log.isEnabledFor
    assert logged_calls() == 2
    log._cache[stdlib_logging.DEBUG] = False
    assert logged_calls() == 0
    log._cache.clear()
    assert logged_calls() == 2
    original = stdlib_logging.Logger.isEnabledFor
    stdlib_logging.Logger.isEnabledFor = lambda self, level: False
    try:
        assert logged_calls() == 0
    finally:
        stdlib_logging.Logger.isEnabledFor = original
    assert logged_calls() == 2


def test_logger_subclasses_are_asked(fresh_logger):
    asked = []

    class Asking(stdlib_logging.Logger):
        def isEnabledFor(self, level):
            asked.append(level)
            return False

    fresh_logger("qvt.tests.asking", Asking)
    logging(prefix="qvt.tests.asking")(add)(1)
    logging(prefix="qvt.tests.asking")(add)(2)
    assert asked == [stdlib_logging.DEBUG] * 2


def test_a_cached_level_under_a_key_that_stops_comparing_equal(fresh_logger):
    class FickleLevel(int):
        """A level that equals its number until told otherwise."""

        equal = True

        def __eq__(self, other):
            return FickleLevel.equal and int.__eq__(self, other)

        __hash__ = int.__hash__

    log, records = recording(fresh_logger("qvt.tests.fickle"))
    logged_add = logging(prefix="qvt.tests.fickle")(add)
    log._cache.clear()
    log._cache[FickleLevel(stdlib_logging.DEBUG)] = False
    logged_add(1)
    logged_add(1)
    assert records == []
    FickleLevel.equal = False  # isEnabledFor now misses the cache and asks the level
    logged_add(1)
    assert len(records) == 2
