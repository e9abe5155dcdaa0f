"""VersionManager written in plain Python: what a user would write instead of
the extension module, and the yardstick the benchmark holds it against.

It keeps the same contract: slots, properties and a static method; the same
argument and result tests with the same messages; the module-level names
`datetime`, `date`, `import_module`, `ModuleType` and `VersionManager` looked
up on every call; members reaching one another by attribute and keyword; and
the decorator from `logger` on `__init__`, `get_module` and `__call__`, so
that whichever `logger` is first on sys.path weighs on both implementations
alike.

Where Python itself raises (argument binding, unpacking a table entry), the
messages are Python's own wording, and type names in messages are what
`__name__` gives: matching the extension there would take code no user
writes, and none of it runs on the timed paths.
"""

from __future__ import annotations

from datetime import date, datetime
from importlib import import_module
from types import ModuleType

from logger import logging

SUBCLASS_NOTE = "Subclasses of built-in types are rejected here: pass an exact str, for example str(value)."


def incorrect_type(name, value):
    error = TypeError(f"Argument '{name:.200}' has incorrect type (expected str, got {type(value).__name__:.200})")
    if isinstance(value, str):
        error.add_note(SUBCLASS_NOTE)
    return error


class VersionManager:
    __slots__ = ("__module", "__versions")

    @logging(prefix=__name__)
    def __init__(
        self,
        module: str = None,
        versions: dict[str, datetime | date] | list[tuple[str, datetime | date]] = None,
    ):
        """Keep `versions` of the package named `module`: a dict of version
        name to start date, or a list of (version name, start date) pairs."""
        if module is not None and type(module) is not str:
            raise incorrect_type("module", module)
        self.module = module
        self.versions = versions

    @property
    def module(self) -> str:
        module = self.__module
        if module is not None and type(module) is not str:
            raise TypeError(f"Expected str, got {type(module).__name__:.200}")
        return module

    @module.setter
    def module(self, module: str):
        if type(module) is not str:
            raise incorrect_type("module", module)
        self.__module = module

    @property
    def versions(self) -> list[tuple[str, datetime]]:
        versions = self.__versions
        if versions is not None and type(versions) is not list:
            raise TypeError(f"Expected list, got {type(versions).__name__:.200}")
        return versions

    @versions.setter
    def versions(self, versions: dict[str, datetime | date] | list[tuple[str, datetime | date]]):
        if versions is None:
            self.__versions = []
            return

        def convert2datetime(value: datetime | date) -> datetime:
            # An exact type test: every datetime is also a date, and must keep its time.
            if type(value) is date:
                return datetime(value.year, value.month, value.day)
            return value

        if isinstance(versions, dict):
            versions = versions.items()
        table = [(name, convert2datetime(value=start)) for name, start in versions]
        self.__versions = sorted(table, key=lambda item: item[1], reverse=True)

    @logging(prefix=__name__)
    @staticmethod
    def get_module(module: str, version: str = None, current: str = None) -> ModuleType:
        """Import the version `version` of the package `module`, or, when
        `version` equals `current` ("current" by default), return what the
        package's function of that name returns."""
        if type(module) is not str:
            raise incorrect_type("module", module)
        if version is not None and type(version) is not str:
            raise incorrect_type("version", version)
        if current is not None and type(current) is not str:
            raise incorrect_type("current", current)
        if current is None:
            current = "current"
        if version is None:
            version = current
        try:
            if version != current:
                return import_module(name=f"{module}.{version}")
            module__core = import_module(name=module)
            func__current = getattr(module__core, current, None)
            if func__current is None:
                raise AttributeError(f'Attribute "{module}"."{current}" not found')
            if not callable(func__current):
                raise TypeError(f'Attribute "{module}"."{current}" is not callable')
            module__version = func__current()
            if not isinstance(module__version, ModuleType):
                raise TypeError(f'Function "{module}"."{current}" not return a module instance')
            return module__version
        except ModuleNotFoundError as exc:
            if exc.name in (module, f"{module}.{version}"):
                raise ModuleNotFoundError(f'Module "{module}.{version}" not found') from exc
            raise

    @property
    def current(self) -> ModuleType:
        """The module of the version with the latest start strictly before now."""
        now = datetime.now()
        for version, start_date in self.versions:
            if now > start_date:
                return VersionManager.get_module(module=self.module, version=version, current="#")
        raise ModuleNotFoundError(f'Module "{self.module}" current version not found')

    @property
    def last(self) -> ModuleType:
        """The module of the version with the latest start, started or not."""
        if len(self.versions) == 0:
            raise ModuleNotFoundError(f'Module "{self.module}" last version not found')
        version, _ = self.versions[0]
        return VersionManager.get_module(module=self.module, version=version, current="#")

    @logging(prefix=__name__)
    def __call__(self) -> ModuleType:
        """The same as `current`."""
        return self.current
