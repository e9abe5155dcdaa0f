"""Typed use of quorvantide and logger, checked by `make typecheck` (mypy --strict).

Not a test module: nothing here runs. Each assert_type pins a type that the
stubs give; each `type: ignore[code]` marks a call that fails at run time and
that the stubs must reject, and mypy's check for unused ignores makes the line
fail the run as soon as the stubs accept it.
"""

from collections.abc import Callable, Iterator
from datetime import date, datetime
from types import MethodType, ModuleType
from typing import Any, assert_type

import quorvantide
import quorvantide.version_manager as version_manager
from logger import logging
from logger._calls import LoggedCall
from quorvantide.version_manager import VersionManager


def tables() -> None:
    plain: dict[str, date] = {"v1": date(2024, 1, 1)}
    timed: dict[str, datetime] = {"v2": datetime(2025, 7, 1, 6, 0)}
    declared: dict[str, datetime | date] = {"v1": date(2024, 1, 1), "v2": datetime(2025, 7, 1)}
    pairs: list[tuple[str, datetime]] = [("v2", datetime(2025, 7, 1))]

    def generated() -> Iterator[tuple[str, date]]:
        yield "v1", date(2024, 1, 1)

    VersionManager(__name__)
    VersionManager(__name__, None)
    VersionManager(__name__, plain)
    VersionManager(__name__, timed)
    VersionManager(module=__name__, versions=declared)
    VersionManager(__name__, pairs)
    VersionManager(__name__, (("v1", date(2024, 1, 1)), ("v2", datetime(2025, 7, 1))))
    VersionManager(__name__, generated())
    # "#" and None are version names that lead to the package's own current function.
    VersionManager(__name__, {"#": date(2024, 1, 1)})
    VersionManager(__name__, [(None, date(2024, 1, 1))])

    VersionManager()  # type: ignore[call-arg]
    VersionManager(None)  # type: ignore[arg-type]
    VersionManager(b"pkg")  # type: ignore[arg-type]
    VersionManager(__name__, 5)  # type: ignore[arg-type]
    VersionManager(__name__, {"v1": "2024-01-01"})  # type: ignore[type-var]
    VersionManager(__name__, {1: date(2024, 1, 1)})  # type: ignore[type-var]
    VersionManager(__name__, [("v1", "2024-01-01")])  # type: ignore[list-item]


def properties(manager: VersionManager) -> None:
    assert_type(manager.module, str)
    manager.module = "other"
    manager.module = None  # type: ignore[assignment]

    assert_type(manager.versions, list[tuple[str | None, datetime]])
    manager.versions = {"v1": date(2024, 1, 1)}
    manager.versions = [("v1", datetime(2024, 1, 1, 12, 0))]
    manager.versions = None
    manager.versions = 5  # type: ignore[arg-type, assignment]
    for name, start in manager.versions:
        assert_type(name, str | None)
        assert_type(start, datetime)

    assert_type(manager.current, ModuleType)
    assert_type(manager.last, ModuleType)
    assert_type(manager(), ModuleType)
    manager.current = manager.last  # type: ignore[misc]
    manager.last = manager.current  # type: ignore[misc]
    manager.other = 1  # type: ignore[attr-defined]


def module_resolution() -> None:
    assert_type(VersionManager.get_module("postage"), ModuleType)
    assert_type(VersionManager.get_module("postage", "v1"), ModuleType)
    assert_type(VersionManager.get_module(module="postage", version=None, current="now"), ModuleType)
    assert_type(VersionManager("postage").get_module("postage", "v1"), ModuleType)
    VersionManager.get_module()  # type: ignore[call-arg]
    VersionManager.get_module(None)  # type: ignore[arg-type]
    VersionManager.get_module("postage", 1)  # type: ignore[arg-type]
    VersionManager.get_module("postage", "v1", "current", "extra")  # type: ignore[call-arg]


class Tariffs(VersionManager):
    """A subclass keeps every member, with its types."""


def subclassing(manager: Tariffs) -> VersionManager:
    assert_type(manager.current, ModuleType)
    return manager


def module_names() -> None:
    # The names set-up binds in the module namespace are the standard ones.
    assert_type(version_manager.datetime.now(), datetime)
    assert_type(version_manager.datetime(2024, 1, 1), datetime)
    assert_type(version_manager.date(2024, 1, 1), date)
    assert_type(version_manager.import_module("postage"), ModuleType)
    assert_type(version_manager.import_module(name="postage"), ModuleType)
    assert_type(version_manager.ModuleType, type[ModuleType])
    assert_type(version_manager.VersionManager, type[VersionManager])
    assert version_manager.logging is logging


class FixedClock:
    def __init__(self, moment: datetime) -> None:
        self.moment = moment

    def now(self) -> datetime:
        return self.moment

    def __call__(self, year: int, month: int, day: int) -> datetime:
        return datetime(year, month, day)


def rebinding() -> None:
    # The members look these names up at each call, so they may be rebound.
    real = version_manager.datetime
    version_manager.datetime = FixedClock(datetime(2030, 1, 1))
    version_manager.datetime = real
    version_manager.datetime = datetime
    version_manager.import_module = lambda name: ModuleType(name)
    version_manager.datetime = date  # type: ignore[assignment]
    version_manager.datetime = 5  # type: ignore[assignment]
    version_manager.import_module = len  # type: ignore[assignment]


@logging(prefix="usage")
def double(value: int) -> int:
    return 2 * value


class Counter:
    @logging(prefix="usage")
    def add(self, step: int) -> int:
        return step

    @logging(prefix="usage")
    @staticmethod
    def zero() -> int:
        return 0

    @logging(prefix="usage")
    @classmethod
    def make(cls) -> "Counter":
        return cls()


def decorated() -> None:
    # A decorated callable keeps its signature.
    assert_type(double(2), int)
    assert_type(Counter().add(1), int)
    assert_type(Counter.zero(), int)
    assert_type(Counter.make(), Counter)
    double("2")  # type: ignore[arg-type]
    logging(prefix="usage")(42)  # type: ignore[type-var]
    logging("usage")  # type: ignore[call-arg]


def logged_call(call: LoggedCall) -> None:
    assert_type(call.__func__, Callable[..., Any])
    assert_type(call.__get__(None, Counter), LoggedCall)
    assert_type(call.__get__(Counter(), Counter), MethodType)


def package_names() -> None:
    # The package's own names, resolved on first use, are what they stand for.
    from quorvantide import VersionManager as Reexported

    assert_type(quorvantide.__version__, str)
    assert_type(Reexported("pkg"), VersionManager)
    assert_type(quorvantide.VersionManager, type[VersionManager])
    quorvantide.versionmanager  # type: ignore[attr-defined]


def pins(manager: VersionManager) -> None:
    # A pin is a context manager that gives the moment, and a decorator that
    # keeps the signature of what it decorates.
    with quorvantide.pinned(date(2025, 7, 1)) as moment:
        assert_type(moment, datetime)
        assert_type(manager.current, ModuleType)
    assert_type(quorvantide.pinned(datetime(2025, 7, 1)).when, datetime)
    assert_type(quorvantide.pinned(date(2025, 7, 1))(double)(2), int)
    assert_type(quorvantide.pinned("2025-07-01T06:01").when, datetime)
    quorvantide.pinned(20250701)  # type: ignore[arg-type]
