"""What is wrong with a package's version tables: one judge, whose findings
`python -m quorvantide --check`, the pytest mark `each_version` and the
timeline view all report, so that they never disagree.

The API:

- ``judge(managers, imports=True, progress=None) -> list[Problem]``: the
  problems of each (attribute, manager) pair, managers in the order given,
  each manager's in table order. With `imports`, every version is imported
  as `current` would import it (a "#" entry calls the package's own
  function); `progress(text)` is called just before each import, with the
  text naming it (for a watchdog). Each version imported is then compared
  with the one before it in start order, when griffe is installed: a break
  of its callers is a problem of kind "interface", one the newer version
  accepts is listed with kind "accepted" and is no fault (see _interface).
- ``judge_table(attribute, manager, imports=False) -> list[Problem]``: the
  same for one manager.
- ``import_package(name) -> (module, Problem | None)``: imports the package
  as the judge needs it (keeping where its managers were built); a failure,
  whatever it raised, SystemExit and KeyboardInterrupt included, comes back
  as a Problem and a None module.
- ``construction(manager) -> (file, line)``: where the manager was built.
- ``Problem``: one finding, below; ``KINDS`` lists its kinds.

A version is in force at moment t when `current` picks it: t is strictly
after its start and not after the start of any entry placed before it. So a
version is never in force when an entry before it starts at the same moment
or earlier (a tie: the first wins), or when nothing comes after its start
(`datetime.max`). The table holds a plain date as midnight, so a date beside
a datetime at midnight is a tie like any other.
"""

from __future__ import annotations

import ast
import importlib
import os
import sys
import tracemalloc
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from datetime import date, datetime, timedelta
from pathlib import Path
from types import ModuleType
from typing import Any

from quorvantide import _failures
from quorvantide._marker import MARKER

# The kinds of problem, in the words the reports use for them.
KINDS = {
    "package": "the package cannot be imported",
    "refused": "the constructor refuses the table, so the package cannot be imported",
    "unreadable": "the table cannot be read",
    "empty": "the table has no version",
    "entry": "an entry is not a (version, start) pair",
    "clock": "a start that the managers' clock cannot compare with",
    "never": "a version that can never be in force",
    "import": "a version that cannot be imported",
    "interface": "a version that breaks callers of the version before it",
    # Not a problem: a break that the newer version declares deliberate,
    # listed so that it is not hidden, and never counted.
    "accepted": "a break that the newer version accepts",
}

# A run of each_version is pinned this long after its version's start: the
# first moment at which `current` picks it.
JUST_AFTER = timedelta(microseconds=1)


@dataclass(frozen=True)
class Problem:
    """One finding about a table.

    attribute: the package's attribute that holds the manager ("" for the
        package itself);
    version: the entry's name, or None for the whole table or package;
    kind: one of KINDS;
    message: what is wrong, in one line, without the attribute or version;
    file, line: where to mend it: the manager's construction, or the place a
        failing import raised; None when unknown;
    index: the entry's place in the table, or None;
    error: the exception behind the problem, if any;
    previous, change: for kinds "interface" and "accepted", the version
        before and what changed.
    """

    attribute: str
    version: object
    kind: str
    message: str
    file: str | None
    line: int | None
    index: int | None = None
    error: BaseException | None = None
    # For a change of interface: the version before, whose callers it
    # breaks, and the change (an _interface.Change).
    previous: object = None
    change: Any = None


def name_text(version: object) -> str:
    """A version's name as the reports show it."""
    return version if isinstance(version, str) else repr(version)


# Where a manager was built -----------------------------------------------

# Frames of these directories are the library's and the import system's own,
# never the place a user mends.
_SKIPPED = tuple(
    str(Path(path).resolve()) + os.sep
    for path in (
        Path(__file__).parent,  # quorvantide
        Path(importlib.__file__).parent,  # importlib
        Path(_failures.__file__).parent.parent / "logger",  # the call logger around __init__
    )
)
_FRAMES = 64


def _own(path: str) -> bool:
    return path.startswith("<") or str(Path(path).resolve()).startswith(_SKIPPED)


def _traced(manager: object) -> tuple[str, int] | None:
    """Where tracemalloc saw the manager allocated: the innermost frame
    outside the library, the call logger and the import system."""
    if not tracemalloc.is_tracing():
        return None
    try:
        traceback = tracemalloc.get_object_traceback(manager)
    except Exception:
        return None
    if traceback is None:
        return None
    for frame in reversed(list(traceback)):  # oldest first: innermost is last
        if not _own(frame.filename):
            return frame.filename, frame.lineno
    return None


# The constructions found in a source file, by its path and modification
# time: each_version judges a table once per test that names it.
_sources: dict[tuple[str, int], tuple[dict[str, int], list[int]]] = {}


def _constructions(path: str) -> tuple[dict[str, int], list[int]]:
    """The lines of a file's top-level-or-nested assignments of a call, by
    the name bound, and the lines of its calls of a name ending in
    VersionManager."""
    source = Path(path)
    key = (path, source.stat().st_mtime_ns)
    found = _sources.get(key)
    if found is None:
        tree = ast.parse(source.read_bytes(), path)
        bound: dict[str, int] = {}
        calls = []
        for node in ast.walk(tree):
            if isinstance(node, ast.Call):
                called = node.func
                name = called.attr if isinstance(called, ast.Attribute) else getattr(called, "id", "")
                if name.endswith("VersionManager"):
                    calls.append(node.lineno)
            if isinstance(node, (ast.Assign, ast.AnnAssign)) and isinstance(node.value, ast.Call):
                targets = node.targets if isinstance(node, ast.Assign) else [node.target]
                for target in targets:
                    if isinstance(target, ast.Name):
                        bound.setdefault(target.id, node.value.lineno)
        found = _sources[key] = (bound, sorted(calls))
    return found


def _scanned(attribute: str, manager: Any) -> tuple[str, int | None] | None:
    """Where the source of the manager's module builds it: the call bound to
    `attribute`, else the only call of a name ending in VersionManager; with
    neither, the file alone."""
    try:
        module = sys.modules.get(manager.module)
        path = getattr(module, "__file__", None)
    except Exception:
        return None
    if not isinstance(path, str) or not path.endswith(".py"):
        return None
    try:
        bound, calls = _constructions(path)
    except Exception:
        return path, None
    if attribute in bound:
        return path, bound[attribute]
    return path, calls[0] if len(calls) == 1 else None


# Managers placed while their package was imported, by id (kept alive here,
# so that the id stays theirs): their place in the source.
_built_at: dict[int, tuple[object, tuple[str | None, int | None]]] = {}


def construction(manager: object, attribute: str = "") -> tuple[str | None, int | None]:
    """The file and line where `manager` was built, as the reports show them.

    Found first by tracemalloc, which import_package runs while the package
    is imported, so a manager built anywhere (a helper module, a function)
    is placed exactly; failing that, by reading the source of the manager's
    module for the call bound to `attribute`."""
    known = _built_at.get(id(manager))
    if known is not None and known[0] is manager:
        return known[1]
    found = _traced(manager) or _scanned(attribute, manager)
    if found is None:
        return None, None
    return _failures.shown(found[0]), found[1]


def import_package(name: str) -> tuple[ModuleType | None, Problem | None]:
    """Imports the package `name`, tracing allocations meanwhile so that
    construction() can place each manager. A failure of any kind, including
    SystemExit and KeyboardInterrupt raised by the package, is returned as a
    Problem of kind "package" placed where it was raised: a table the
    constructor refuses is placed at the construction."""
    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start(_FRAMES)
    try:
        module = importlib.import_module(name)
    except BaseException as error:  # noqa: B036 - whatever the package raises is its fault, reported
        path, line = _failures.location(error)
        if path is not None and line is not None and _refused(error, path, line):
            message = f"the VersionManager built at {path}:{line} refuses its table: {_failures.describe(error)}"
            return None, Problem("", None, "refused", message, path, line, error=error)
        return None, Problem("", None, "package", _failures.describe_where(error), path, line, error=error)
    else:
        # Placed now, while the traces last: tracing slows every import after.
        from quorvantide.version_manager import VersionManager

        for attribute, value in list(vars(module).items()):
            if isinstance(value, VersionManager) and id(value) not in _built_at:
                _built_at[id(value)] = (value, construction(value, attribute))
    finally:
        if started:
            tracemalloc.stop()
    return module, None


def _refused(error: BaseException, path: str, line: int) -> bool:
    """Whether `error`, raised at `path`:`line`, is a constructor refusing
    its table: a table that cannot be sorted (TypeError) or an entry that is
    not a pair (ValueError), raised by a VersionManager call on that line."""
    if not (
        isinstance(error, TypeError)
        or (isinstance(error, ValueError) and str(error).startswith(("too many values", "need more than")))
    ):
        return False
    try:
        tree = ast.parse(Path(path).read_bytes(), path)
    except Exception:
        return False
    for node in ast.walk(tree):
        if isinstance(node, ast.Call) and node.lineno <= line <= (node.end_lineno or node.lineno):
            called = node.func
            name = called.attr if isinstance(called, ast.Attribute) else getattr(called, "id", "")
            if name.endswith("VersionManager"):
                return True
    return False


# The judge ------------------------------------------------------------------


def _aware(start: date) -> bool:
    return isinstance(start, datetime) and start.utcoffset() is not None


def _clock() -> tuple[object, bool | None]:
    """A reading of the managers' clock, as `current` would take it, and
    whether it is aware; (None, None) when it cannot be read. Inside a pin
    (--check --at, a test's pin), the pinned moment is the clock."""
    import quorvantide.version_manager as version_manager
    from quorvantide import _pinning

    moment = _pinning.moment()
    if moment is not None:
        return moment, _aware(moment)
    try:
        now = version_manager.datetime.now()
    except Exception:
        return None, None
    return now, _aware(now) if isinstance(now, date) else None


def _clock_problem(start: object, now: object, now_aware: bool | None, first_aware: bool | None) -> str | None:
    """Why `current` cannot compare `now` with `start`, or None."""
    if not isinstance(start, date):
        return f"start {start!r} is a {type(start).__name__}, not a date or datetime"
    aware = _aware(start)
    if now is None:
        # The clock cannot be read: at least the starts must agree.
        if first_aware is not None and aware != first_aware:
            return f"start {start.isoformat()} is {'aware' if aware else 'naive'}, unlike the table's first start"
        return None
    try:
        bool(now > start)  # type: ignore[operator]  # any clock put in place of datetime
    except Exception as error:
        if now_aware is not None and isinstance(start, datetime) and aware != now_aware:
            clock = "aware datetimes" if now_aware else "naive local time"
            return (
                f"start {start.isoformat()} is {'aware' if aware else 'naive'}, but the managers' clock reads {clock}"
            )
        if not isinstance(start, datetime):
            return (
                f"start {start.isoformat()} is a {type(start).__name__}, a kind of date that the managers' clock "
                f"cannot compare with: give a datetime, or a plain date for midnight"
            )
        return f"start {start.isoformat()} cannot be compared with the managers' clock: {_failures.describe(error)}"
    return None


def _iso(start: date) -> str:
    return start.isoformat(" ") if isinstance(start, datetime) else start.isoformat()


def judge_table(
    attribute: str,
    manager: Any,
    imports: bool = False,
    progress: Callable[[str], None] | None = None,
    *,
    package: str = "",
    interfaces: bool = True,
) -> list[Problem]:
    """The problems of one manager's table; see the module's docstring.
    With `imports` and `interfaces`, each version is also compared with the
    one before it (when griffe is installed)."""
    file, line = construction(manager, attribute)
    problems: list[Problem] = []

    def problem(kind: str, message: str, version: object = None, index: int | None = None) -> None:
        problems.append(Problem(attribute, version, kind, message, file, line, index))

    try:
        table = list(manager.versions)
        module = manager.module
    except Exception as error:
        problems.append(
            Problem(
                attribute,
                None,
                "unreadable",
                f"its table cannot be read: {_failures.describe_where(error)}",
                file,
                line,
                error=error,
            )
        )
        return problems
    if not table:
        problem("empty", "has no version: `current` and `last` raise ModuleNotFoundError whenever they are read")
        return problems

    now, now_aware = _clock()
    first_aware: bool | None = None
    # The earliest start placed so far, and the first entry with it: any
    # entry after it that starts no later is hidden by it.
    earliest: tuple[Any, object] | None = None
    names: list[tuple[int, object]] = []
    for index, item in enumerate(table):
        try:
            name, start = item
        except Exception:
            problem("entry", f"{item!r} is not a (version, start) pair", index=index)
            continue
        names.append((index, name))
        wrong = _clock_problem(start, now, now_aware, first_aware)
        if wrong is not None:
            problem("clock", wrong, name, index)
            continue
        if first_aware is None:
            first_aware = _aware(start)
        try:
            start + JUST_AFTER
        except OverflowError:
            problem(
                "never", f"is never in force: it starts at {_iso(start)}, and no moment comes after it", name, index
            )
            continue
        except Exception:
            pass
        try:
            hidden = earliest is not None and bool(start >= earliest[0])
            same = hidden and earliest is not None and bool(start == earliest[0])
        except Exception:
            hidden = same = False
        if hidden and earliest is not None:
            by = name_text(earliest[1])
            message = (
                f"is never in force: {by} starts at the same moment, {_iso(start)}, and comes before it in the table"
                if same
                else f"is never in force: {by} starts earlier, at {_iso(earliest[0])}, and comes before it in the table"
            )
            problem("never", message, name, index)
        else:
            earliest = (start, name)

    if imports:
        from quorvantide.version_manager import VersionManager

        imported: list[tuple[int, object, ModuleType | None]] = []
        for index, name in names:
            if progress is not None:
                progress(f"{package}.{attribute} {name_text(name)}" if package else f"{attribute} {name_text(name)}")
            try:
                # The names are the caller's objects; get_module judges them.
                loaded = VersionManager.get_module(module=module, version=name, current=MARKER)  # type: ignore[arg-type]
                imported.append((index, name, loaded))
            except BaseException as error:  # noqa: B036 - SystemExit or KeyboardInterrupt at import is the version's fault
                where, at = _failures.location(error)
                problems.append(
                    Problem(
                        attribute,
                        name,
                        "import",
                        f"cannot be imported: {_failures.describe_where(error)}",
                        where if where is not None else file,
                        at if where is not None else line,
                        index,
                        error,
                    )
                )
                imported.append((index, name, None))
        if interfaces:
            from quorvantide import _interface

            problems += _interface.judge_versions(attribute, imported)
    problems.sort(key=lambda found: -1 if found.index is None else found.index)
    return problems


def judge(
    managers: Sequence[tuple[str, Any]],
    imports: bool = True,
    progress: Callable[[str], None] | None = None,
    *,
    package: str = "",
) -> list[Problem]:
    """The problems of every manager, in the order given."""
    return [
        found
        for attribute, manager in managers
        for found in judge_table(attribute, manager, imports, progress, package=package)
    ]


def in_force_moment(start: object) -> datetime | None:
    """The first moment at which a version starting at `start` can be in
    force (None if there is none): what each_version pins a run to."""
    if not isinstance(start, datetime):
        return None
    try:
        return start + JUST_AFTER
    except OverflowError:
        return None
