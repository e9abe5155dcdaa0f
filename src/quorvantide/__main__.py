"""python -m quorvantide PACKAGE [--at WHEN] [--json]: which version each
manager of PACKAGE has in force at WHEN, and which is the newest."""

from __future__ import annotations

import argparse
import importlib
import json
import os
import sys
from collections.abc import Sequence
from datetime import date, datetime
from types import ModuleType
from typing import TYPE_CHECKING, NoReturn

if TYPE_CHECKING:
    from quorvantide._timeline import Entry, Reading

PROG = "python -m quorvantide"

EPILOG = """\
WHEN is naive local time, as the managers' own clock reads it. A plain date
means midnight at its start, and a version is in force strictly after its
start.

examples:
  PYTHONPATH=examples python -m quorvantide postage
  PYTHONPATH=examples python -m quorvantide postage --at 2025-07-01T06:01
  PYTHONPATH=examples python -m quorvantide postage --at 2025-07-01 --json

exit status:
  0  every manager has a version in force at WHEN
  1  a manager has none (stderr says which, and why)
  2  a bad argument, a package that cannot be imported, or one with no manager
"""

NOTHING_IN_FORCE = 1
UNUSABLE = 2


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        # One line, as for every other failure of the command: no usage block.
        self.exit(UNUSABLE, f"{self.prog}: {message} (see --help)\n")


def _when(text: str) -> datetime:
    try:
        moment = datetime.fromisoformat(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an ISO 8601 date or datetime: {text!r}") from None
    if moment.tzinfo is not None:
        raise argparse.ArgumentTypeError(f"not naive local time (it has a time zone): {text!r}")
    return moment


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description="Shows the version table of each VersionManager among the attributes of PACKAGE,\n"
        "latest start first, and marks the version in force at WHEN and the newest.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("package", metavar="PACKAGE", help="the package to import, by its dotted name")
    parser.add_argument(
        "--at",
        metavar="WHEN",
        type=_when,
        help="an ISO 8601 date or datetime, such as 2025-07-01 or 2025-07-01T06:01 (default: now)",
    )
    parser.add_argument("--json", action="store_true", help="print one JSON document instead of the tables")
    return parser


def _describe(error: BaseException) -> str:
    """An exception on one line: its type, its message and its notes."""
    try:
        message = str(error)
    except Exception:
        message = ""
    text = f"{type(error).__name__}: {message}" if message else type(error).__name__
    for note in getattr(error, "__notes__", None) or ():
        text += f" ({note})"
    return " ".join(text.split())


def _fail(message: str) -> int:
    print(f"{PROG}: {message}", file=sys.stderr)
    return UNUSABLE


def _iso(start: object, sep: str = "T") -> str:
    """A start in ISO 8601, or as text when it is not a date."""
    if isinstance(start, datetime):
        return start.isoformat(sep)
    if isinstance(start, date):
        return start.isoformat()
    return str(start)


def _module_name(module: ModuleType | None) -> str | None:
    return None if module is None else str(getattr(module, "__name__", module))


def _json_name(name: object) -> str | None:
    return name if name is None or isinstance(name, str) else repr(name)


def _outcome(module: ModuleType | None, error: BaseException | None) -> str:
    if module is not None:
        return f": {_module_name(module)}"
    return f", but {_describe(error)}" if error is not None else ""


def _marks(reading: Reading, entry: Entry, newest: bool) -> str:
    """What the entry is: `in force: pkg.v2`, `newest: pkg.v3`, both, or nothing."""
    current = _outcome(reading.current, reading.current_error)
    last = _outcome(reading.last, reading.last_error)
    if entry.in_force and newest and current == last:
        return f"in force, newest{current}"
    marks = [f"in force{current}"] if entry.in_force else []
    if newest:
        marks.append(f"newest{last}")
    return "; ".join(marks)


def _as_text(package: str, at: datetime, readings: list[Reading]) -> str:
    lines = [f"{package} at {_iso(at, ' ')} (local time)"]
    for reading in readings:
        lines += ["", f"{package}.{reading.attribute}, latest start first:"]
        names = [entry.name if isinstance(entry.name, str) else repr(entry.name) for entry in reading.entries]
        starts = [_iso(entry.start, " ") for entry in reading.entries]
        name_width, start_width = max(map(len, names), default=0), max(map(len, starts), default=0)
        for index, (entry, name, start) in enumerate(zip(reading.entries, names, starts)):
            marks = _marks(reading, entry, newest=index == 0)
            lines.append(f"  {name:<{name_width}}  {start:<{start_width}}  {marks}".rstrip())
        if reading.current_error is not None and reading.current_entry is None:
            lines.append(f"  nothing in force: {_describe(reading.current_error)}")
    return "\n".join(lines)


def _as_json(package: str, at: datetime, readings: list[Reading]) -> str:
    def entry(chosen: Entry) -> dict[str, object]:
        return {"name": _json_name(chosen.name), "start": _iso(chosen.start)}

    return json.dumps(
        {
            "package": package,
            "at": _iso(at),
            "managers": [
                {
                    "attribute": reading.attribute,
                    "current": _module_name(reading.current),
                    "current_entry": entry(reading.current_entry) if reading.current_entry is not None else None,
                    "last": _module_name(reading.last),
                    "versions": [entry(each) | {"in_force": each.in_force} for each in reading.entries],
                }
                for reading in readings
            ],
        },
        indent=2,
    )


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    # Imported here rather than at the top: the extension imports `logger` as
    # it loads, and a failure there must end in one line, not a traceback.
    try:
        from quorvantide import _timeline
    except Exception as error:
        return _fail(f"cannot import quorvantide.version_manager: {_describe(error)}")
    try:
        package = importlib.import_module(args.package)
    except Exception as error:
        return _fail(f"cannot import {args.package}: {_describe(error)}")
    managers = _timeline.managers_of(package)
    if not managers:
        return _fail(f"{args.package} has no VersionManager among its attributes")

    at: datetime = args.at if args.at is not None else datetime.now()
    readings = [_timeline.read(attribute, manager, at) for attribute, manager in managers]
    try:
        print((_as_json if args.json else _as_text)(args.package, at, readings), flush=True)
    except BrokenPipeError:
        # The reader went away (`... | head`): what is left unsaid goes
        # nowhere, as the shell's own tools do it.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())

    status = 0
    for reading in readings:
        if reading.current_error is not None:
            print(
                f"{PROG}: {args.package}.{reading.attribute}: no version in force at {_iso(at, ' ')}: "
                f"{_describe(reading.current_error)}",
                file=sys.stderr,
            )
            status = NOTHING_IN_FORCE
    return status


if __name__ == "__main__":
    sys.exit(main())
