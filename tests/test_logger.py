"""The shipped `logger` module: a decorator that logs calls and otherwise passes them through."""

import inspect
import logging as stdlib_logging

import pytest

from logger import logging
from quorvantide.version_manager import VersionManager

PREFIX = "qvt.tests.logger"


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
    assert messages(debug) == [
        (PREFIX, stdlib_logging.DEBUG, "call add(1, b=5)"),
        (PREFIX, stdlib_logging.DEBUG, "add returned 6"),
        (PREFIX, stdlib_logging.DEBUG, "call fail(Failure('boom'))"),
        (PREFIX, stdlib_logging.DEBUG, "fail raised Failure('boom')"),
    ]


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
    assert [message for *_, message in messages(caplog)] == ["call add(2)", "add returned 4"]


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
    assert f"call {Thing.static.__qualname__}(3)" in [record.getMessage() for record in debug.records]


def test_wraps_the_version_manager_members(debug, make_package):
    pkg = make_package({"__init__.py": "", "v1.py": ""})
    debug.set_level(stdlib_logging.DEBUG, logger="quorvantide.version_manager")
    manager = VersionManager(pkg, [("v1", __import__("datetime").date(2000, 1, 1))])
    assert manager() is __import__(f"{pkg}.v1").v1
    logged = [record.getMessage() for record in debug.records if record.name == "quorvantide.version_manager"]
    assert logged[0].startswith("call VersionManager.__init__(<quorvantide.version_manager.VersionManager")
    assert logged[2].startswith("call VersionManager.__call__(")
    assert logged[3] == f"call VersionManager.get_module(module='{pkg}', version='v1', current='#')"
    assert logged[4].startswith("VersionManager.get_module returned <module")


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


def test_every_way_of_switching_debug_is_seen(fresh_logger):
    log = fresh_logger("qvt.tests.switches")
    log.setLevel(stdlib_logging.DEBUG)
    records = []
    handler = stdlib_logging.Handler()
    handler.emit = records.append
    log.addHandler(handler)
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
