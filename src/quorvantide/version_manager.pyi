# Types of the extension module quorvantide.version_manager.
#
# The runtime annotations are strings naming what the class works with; the
# types here are what its members actually accept and return, so that a type
# checker catches the calls that fail at run time.

from collections.abc import Iterable
from datetime import date as _date
from datetime import datetime as _datetime
from types import ModuleType as _ModuleType
from typing import Protocol, TypeVar

from logger import logging as logging

# The members look these names up in the module each time they run, so a
# program may rebind them (a fixed clock in place of `datetime`, say). They are
# declared as variables holding what the members need of them, not as the
# classes and function bound at import, which a type checker would forbid to
# rebind; the objects bound at import fit these types.

class _Clock(Protocol):
    # `current` reads the clock; the `versions` setter makes midnight of a date.
    def now(self) -> _datetime: ...
    def __call__(self, year: int, month: int, day: int, /) -> _datetime: ...

class _ImportModule(Protocol):
    # get_module always passes the dotted name as the keyword `name`.
    def __call__(self, name: str) -> _ModuleType: ...

datetime: _Clock
# Only values whose type is exactly this class are turned into midnight.
date: type[_date]
import_module: _ImportModule
ModuleType: type[_ModuleType]

# A version name: "#" and None are names too; `current`, `last` and calling a
# manager hand such an entry to the package's own current function.
_Name = TypeVar("_Name", bound=str | None)
# A start: a plain date means midnight. The dict form takes type variables
# because dict is invariant: a dict[str, date] must be as welcome as a
# dict[str, datetime].
_Start = TypeVar("_Start", bound=_date)

class VersionManager:
    __slots__ = ("__module", "__versions")

    # `module` defaults to None at run time, but the `module` setter rejects
    # None, so leaving it out always fails: the stub makes it required.
    def __init__(
        self,
        module: str,
        versions: dict[_Name, _Start] | Iterable[tuple[str | None, _date]] | None = None,
    ) -> None:
        """Init quorvantide class.

        :param module: current module, usually __name__
        :param versions: dict or list[()] containing version name and start-date
            [
                {
                $version-name: $start-date,
                'v1': dateTime(),
                ...
                },
                [
                    ($version-name, $start-date),
                    ('v1', dateTime()),
                ]
            ]
        :return:
        """
    @property
    def module(self) -> str: ...
    @module.setter
    def module(self, module: str) -> None: ...
    # Names come back as they were given, None included; starts come back as
    # datetimes, a plain date having become its midnight.
    @property
    def versions(self) -> list[tuple[str | None, _datetime]]: ...
    @versions.setter
    def versions(self, versions: dict[_Name, _Start] | Iterable[tuple[str | None, _date]] | None) -> None: ...
    @staticmethod
    def get_module(module: str, version: str | None = None, current: str | None = None) -> _ModuleType:
        """Return imported module/version.

        :param module:
        :param version:
        :param current:
        :return:
        """
    @property
    def current(self) -> _ModuleType:
        """Return current version of module.

        :return: current version of the module
        """
    @property
    def last(self) -> _ModuleType:
        """Return last version of module.

        :return: last version of the module
        """
    def __call__(self) -> _ModuleType:
        """Return current version of module.

        :return: current version of the module
        """
