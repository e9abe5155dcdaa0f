"""What the managers of a package hand out at a chosen moment.

The version in force is what `manager.current` itself returns inside
quorvantide.pinned(moment), so the rules (a version applies strictly after
its start, a plain date means midnight, "#" entries call the package's own
function) stay the library's own. Which table entry it chose is learnt by
watching the comparisons its walk makes: it compares `now > start` entry by
entry and stops at the first that is true.
"""

from __future__ import annotations

import contextlib
from collections.abc import Iterator
from dataclasses import dataclass, field
from datetime import datetime
from types import ModuleType
from typing import TYPE_CHECKING, Any

from quorvantide._marker import MARKER
from quorvantide._pinned import pinned
from quorvantide.version_manager import VersionManager

if TYPE_CHECKING:
    from quorvantide._interface import Change


class _Moment(datetime):
    """The pinned moment: it compares as the plain datetime would and records
    the truth of each `now > start`. Being a subclass, it is compared through
    its own __gt__, never on packed fields."""

    __slots__ = ("plain", "outcomes")
    plain: datetime
    outcomes: list[bool]

    def __gt__(self, other: Any) -> bool:
        outcome = bool(self.plain > other)
        self.outcomes.append(outcome)
        return outcome


@contextlib.contextmanager
def pinned_at(moment: datetime) -> Iterator[_Moment]:
    """Pins the managers at `moment` for the length of the block; the moment
    they see records their comparisons."""
    recorder = _Moment.combine(moment.date(), moment.timetz())
    recorder.plain = moment
    recorder.outcomes = []
    with pinned(recorder):
        yield recorder


@dataclass
class Entry:
    name: object
    start: object
    in_force: bool = False
    # For a version still to come: the breaking changes, not accepted, that
    # callers of the version before it would meet at its start.
    breaks: list[Change] = field(default_factory=list)
    breaks_callers_of: object = None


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
    with pinned_at(moment) as recorder:
        try:
            reading = Reading(attribute, [_entry(item) for item in manager.versions])
        except Exception as error:  # a subclass's own `versions`
            return Reading(attribute, [], current_error=error, last_error=error)
        recorder.outcomes.clear()
        try:
            reading.current = manager.current
        except BaseException as error:  # noqa: B036 - a version's SystemExit is the version's fault
            reading.current_error = error
        # A "#" entry's function may read other managers, which compare the
        # same moment: their comparisons come after this walk's first true.
        outcomes = recorder.outcomes
        if True in outcomes and outcomes.index(True) < len(reading.entries):
            reading.current_entry = reading.entries[outcomes.index(True)]
            reading.current_entry.in_force = True
        try:
            reading.last = manager.last
        except BaseException as error:  # noqa: B036 - as for current
            reading.last_error = error
    return reading


def mark_breaking_switches(readings: list[Reading], managers: dict[str, VersionManager], moment: datetime) -> None:
    """Marks each version still to come at `moment` whose interface breaks
    callers of the version before it. Without griffe, or for versions that
    cannot be imported (reported by --check), nothing is marked."""
    try:
        from quorvantide import _interface

        reader = _interface.Reader()
    except Exception:
        return
    for reading in readings:
        entries = reading.entries
        upcoming = entries.index(reading.current_entry) if reading.current_entry in entries else len(entries) - 1
        manager = managers[reading.attribute]
        modules: dict[int, ModuleType | None] = {}

        def module_of(index: int) -> ModuleType | None:
            if index not in modules:
                try:
                    with pinned(moment):
                        # The name as the table holds it, whatever its type:
                        # get_module reports one it cannot use.
                        version: Any = entries[index].name
                        modules[index] = VersionManager.get_module(
                            module=manager.module, version=version, current=MARKER
                        )
                except BaseException:  # noqa: B036 - a version's SystemExit is the version's fault, as in read()
                    modules[index] = None
            return modules[index]

        for index in range(upcoming):
            newer, older = module_of(index), module_of(index + 1)
            if newer is None or older is None or newer is older:
                continue
            try:
                breaks = reader.compare(older, newer).breaks
            except Exception:
                continue
            entries[index].breaks = breaks
            entries[index].breaks_callers_of = entries[index + 1].name
