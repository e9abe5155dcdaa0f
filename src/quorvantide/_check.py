"""python -m quorvantide PACKAGE --check: what would go wrong in a package's
version tables, found before the day it goes wrong.

Every version of every manager is imported as `current` would import it
(a "#" entry calls the package's own function), and every start must be a
date or datetime that `current` can compare with its clock and with the
other starts of its table.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from datetime import date, datetime
from typing import Any

import quorvantide.version_manager as version_manager
from quorvantide import _failures, _pinning
from quorvantide._marker import MARKER
from quorvantide.version_manager import VersionManager


@dataclass
class Problem:
    attribute: str
    version: object  # the entry's name; None for a fault of the whole table
    what: str
    error: BaseException | None = None


@dataclass
class Report:
    managers: list[tuple[str, int]] = field(default_factory=list)  # attribute, number of versions
    problems: list[Problem] = field(default_factory=list)


def _aware(start: date) -> bool:
    return isinstance(start, datetime) and start.utcoffset() is not None


def _clock_is_aware() -> bool | None:
    """Whether the managers' clock reads aware datetimes: False for the
    standard naive local time; None when a clock put in its place cannot be
    read. Inside a pin (--check --at), the pinned moment is the clock."""
    moment = _pinning.moment()
    if moment is not None:
        return _aware(moment)
    clock: Any = version_manager.datetime
    if clock is datetime:
        return False
    try:
        return _aware(clock.now())
    except Exception:
        return None


def _start_problem(start: object, clock_aware: bool | None, first_aware: bool | None) -> str | None:
    if not isinstance(start, date):
        return f"start {start!r} is a {type(start).__name__}, not a date or datetime"
    aware = _aware(start)
    if clock_aware is not None and aware != clock_aware:
        clock = "aware datetimes" if clock_aware else "naive local time"
        return f"start {start.isoformat()} is {'aware' if aware else 'naive'}, but the managers' clock reads {clock}"
    if clock_aware is None and first_aware is not None and aware != first_aware:
        return f"start {start.isoformat()} is {'aware' if aware else 'naive'}, unlike the table's first start"
    return None


def _check_manager(attribute: str, manager: VersionManager, clock_aware: bool | None, report: Report) -> None:
    def problem(version: object, what: str, error: BaseException | None = None) -> None:
        report.problems.append(Problem(attribute, version, what, error))

    try:
        table = list(manager.versions)
        module = manager.module
    except Exception as error:
        report.managers.append((attribute, 0))
        problem(None, f"its table cannot be read: {_failures.describe_where(error)}", error)
        return
    report.managers.append((attribute, len(table)))
    first_aware: bool | None = None
    # The table runs from the latest start to the earliest, so equal starts
    # sit side by side, and only the first of them can ever be in force.
    previous: tuple[object, object] | None = None  # a start, and the first version with it
    for item in table:
        try:
            name, start = item
        except Exception:
            problem(None, f"{item!r} is not a (version, start) pair")
            continue
        wrong = _start_problem(start, clock_aware, first_aware)
        if wrong is not None:
            problem(name, wrong)
        elif first_aware is None and isinstance(start, date):
            first_aware = _aware(start)
        try:
            same = previous is not None and bool(start == previous[0])
        except Exception:
            same = False  # starts that cannot be compared: reported above
        if same and previous is not None:
            problem(name, f"is never in force: {name_text(previous[1])} starts at the same moment and comes first")
        else:
            previous = (start, name)
        try:
            VersionManager.get_module(module=module, version=name, current=MARKER)
        except Exception as error:
            problem(name, f"cannot be imported: {_failures.describe_where(error)}", error)


def name_text(version: object) -> str:
    """A version's name as the reports show it."""
    return version if isinstance(version, str) else repr(version)


def check(managers: list[tuple[str, VersionManager]]) -> Report:
    report = Report()
    clock_aware = _clock_is_aware()
    for attribute, manager in managers:
        _check_manager(attribute, manager, clock_aware, report)
    return report
