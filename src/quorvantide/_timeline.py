"""What the managers of a package hand out at a chosen moment.

The version in force is what `manager.current` itself returns while the clock
of quorvantide.version_manager is pinned at that moment, so the rules (a
version applies strictly after its start, a plain date means midnight, "#"
entries call the package's own function) stay the library's own. Which table
entry it chose is learnt by watching the comparisons its walk makes: it
compares `now > start` entry by entry and stops at the first that is true.
"""

from __future__ import annotations

import contextlib
from collections.abc import Iterator
from dataclasses import dataclass
from datetime import datetime, tzinfo
from types import ModuleType
from typing import Any

import quorvantide.version_manager as version_manager
from quorvantide.version_manager import VersionManager


class _Moment(datetime):
    """The pinned moment as `now()` hands it out: it compares as the plain
    datetime would and records the truth of each `now > start`."""

    __slots__ = ("plain", "outcomes")
    plain: datetime
    outcomes: list[bool]

    def __gt__(self, other: Any) -> bool:
        outcome = bool(self.plain > other)
        self.outcomes.append(outcome)
        return outcome


class _PinnedClock:
    """Stands in for the module's `datetime`: now() is the pinned moment,
    anything else goes to the class it replaces."""

    def __init__(self, real: Any, moment: datetime) -> None:
        self._real = real
        self._moment = moment
        self.handed_out: list[_Moment] = []

    def now(self, tz: tzinfo | None = None) -> datetime:
        if tz is not None:
            return self._moment.astimezone(tz)
        moment = _Moment.combine(self._moment.date(), self._moment.timetz())
        moment.plain = self._moment
        moment.outcomes = []
        self.handed_out.append(moment)
        return moment

    def __call__(self, *args: Any, **kwargs: Any) -> datetime:
        made: datetime = self._real(*args, **kwargs)
        return made

    def __getattr__(self, name: str) -> Any:
        return getattr(self._real, name)


@contextlib.contextmanager
def pinned_clock(moment: datetime) -> Iterator[_PinnedClock]:
    """Rebinds quorvantide.version_manager.datetime to a clock stopped at
    `moment` (naive local time) for the length of the block."""
    real = version_manager.datetime
    clock = _PinnedClock(real, moment)
    version_manager.datetime = clock
    try:
        yield clock
    finally:
        version_manager.datetime = real


@dataclass
class Entry:
    name: object
    start: object
    in_force: bool = False


@dataclass
class Reading:
    """One manager at one moment."""

    attribute: str
    entries: list[Entry]
    current: ModuleType | None = None
    current_error: BaseException | None = None
    current_entry: Entry | None = None
    last: ModuleType | None = None
    last_error: BaseException | None = None


def _entry(item: Any) -> Entry:
    # The table is the manager's own list, which a program may have appended
    # anything to; `current` reports such an item when its walk reaches it.
    try:
        name, start = item
    except Exception:
        return Entry(item, None)
    return Entry(name, start)


def managers_of(package: ModuleType) -> list[tuple[str, VersionManager]]:
    """The package's attributes that hold a VersionManager, in the order the
    package bound them."""
    return [(name, value) for name, value in vars(package).items() if isinstance(value, VersionManager)]


def read(attribute: str, manager: VersionManager, moment: datetime) -> Reading:
    """What `manager` hands out as `current` and `last` at `moment`."""
    with pinned_clock(moment) as clock:
        try:
            reading = Reading(attribute, [_entry(item) for item in manager.versions])
        except Exception as error:  # a subclass's own `versions`
            return Reading(attribute, [], current_error=error, last_error=error)
        try:
            reading.current = manager.current
        except Exception as error:
            reading.current_error = error
        # A "#" entry's function may read other managers, each walk with a
        # moment of its own: this manager's walk used the first one.
        outcomes = clock.handed_out[0].outcomes if clock.handed_out else []
        if True in outcomes and outcomes.index(True) < len(reading.entries):
            reading.current_entry = reading.entries[outcomes.index(True)]
            reading.current_entry.in_force = True
        try:
            reading.last = manager.last
        except Exception as error:
            reading.last_error = error
    return reading
