"""python -m quorvantide PACKAGE [--at WHEN] [--json] [--check]: which
version each manager of PACKAGE has in force at WHEN, and which is the
newest; or, with --check, what is wrong in its version tables."""

from __future__ import annotations

import argparse
import contextlib
import importlib
import json
import os
import sys
from collections.abc import Iterator, Sequence
from datetime import date, datetime
from types import ModuleType
from typing import TYPE_CHECKING, NoReturn

# Plain Python with nothing to import that can fail: the one-line reports of
# every failure, including that of importing the extension.
from quorvantide import _failures

if TYPE_CHECKING:
    from quorvantide._check import Report
    from quorvantide._timeline import Entry, Reading

PROG = "python -m quorvantide"

EPILOG = """\
WHEN is naive local time, as the managers' own clock reads it. A plain date
means midnight at its start, and a version is in force strictly after its
start.

--check imports every version of every manager (a "#" entry calls the
package's own function), and checks that every start is a date or datetime
that can be compared with the other starts of its table and with the
managers' clock. It prints one line per problem; with --at, "#" entries are
called as of WHEN.

Whatever PACKAGE prints while it is imported goes to stderr.

examples, run from the root of a checkout of quorvantide, whose examples/
holds the package postage (for a package of your own, give its name, and
run from where Python can import it):
  PYTHONPATH=examples python -m quorvantide postage
  PYTHONPATH=examples python -m quorvantide postage --at 2025-07-01T06:01
  PYTHONPATH=examples python -m quorvantide postage --at 2025-07-01 --json
  PYTHONPATH=examples python -m quorvantide postage --check

exit status:
  0  every manager has a version in force at WHEN, and it and the newest
     can be imported (--check: no problem found)
  1  a manager has no version in force, or its version in force or its
     newest cannot be imported; stderr says which, and why
     (--check: problems found, one line each)
  2  a bad argument, a package that cannot be imported, or one with no manager
"""

PROBLEMS = 1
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
        "latest start first, and marks the version in force at WHEN and the newest.\n"
        "With --check, looks for what would fail in those tables instead.",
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
    parser.add_argument("--json", action="store_true", help="print one JSON document instead of text")
    parser.add_argument(
        "--check",
        action="store_true",
        help="import every version and check every start; one line per problem",
    )
    return parser


def _fail(message: str) -> int:
    print(f"{PROG}: {message}", file=sys.stderr)
    return UNUSABLE


@contextlib.contextmanager
def _output_to_stderr() -> Iterator[None]:
    """Sends to stderr what the package writes to stdout while the block
    runs: through sys.stdout, through the stream it held before, and
    straight to file descriptor 1 from C code. stdout keeps the data alone."""
    real = sys.__stdout__
    if real is not None:
        real.flush()
    try:
        stdout_fd, stderr_fd = real.fileno() if real is not None else -1, sys.stderr.fileno()
    except (AttributeError, OSError, ValueError):
        stdout_fd = stderr_fd = -1
    saved = os.dup(stdout_fd) if stdout_fd >= 0 and stderr_fd >= 0 else -1
    if saved >= 0:
        os.dup2(stderr_fd, stdout_fd)
    try:
        with contextlib.redirect_stdout(sys.stderr):
            yield
    finally:
        if saved >= 0:
            if real is not None:
                with contextlib.suppress(Exception):
                    real.flush()
            os.dup2(saved, stdout_fd)
            os.close(saved)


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
    return f", but {_failures.describe_where(error)}" if error is not None else ""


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
            lines.append(f"  nothing in force: {_failures.describe_where(reading.current_error)}")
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
                    "current_error": _failures.as_data(reading.current_error),
                    "last": _module_name(reading.last),
                    "last_error": _failures.as_data(reading.last_error),
                    "versions": [entry(each) | {"in_force": each.in_force} for each in reading.entries],
                }
                for reading in readings
            ],
        },
        indent=2,
    )


def _troubles(package: str, at: datetime, reading: Reading) -> list[str]:
    """The lines for stderr about one manager: nothing in force, or a version
    in force or newest that cannot be imported."""
    lines = []
    where = f"{PROG}: {package}.{reading.attribute}"
    newest = reading.entries[0] if reading.entries else None
    error = reading.current_error
    if error is not None and reading.current_entry is None:
        lines.append(f"{where}: no version in force at {_iso(at, ' ')}: {_failures.describe_where(error)}")
    elif error is not None and reading.current_entry is not None:
        name = _json_name(reading.current_entry.name)
        role = "in force and newest" if reading.current_entry is newest else f"in force at {_iso(at, ' ')}"
        lines.append(f"{where}: version {name} ({role}) cannot be imported: {_failures.describe_where(error)}")
    if reading.last_error is not None and newest is not None and newest is not reading.current_entry:
        lines.append(
            f"{where}: the newest version, {_json_name(newest.name)}, cannot be imported: "
            f"{_failures.describe_where(reading.last_error)}"
        )
    return lines


def _print(text: str) -> None:
    try:
        print(text, flush=True)
    except BrokenPipeError:
        # The reader went away (`... | head`): what is left unsaid goes
        # nowhere, as the shell's own tools do it.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


def _check_as_text(package: str, report: Report) -> str:
    from quorvantide._check import name_text

    lines = []
    for problem in report.problems:
        version = "" if problem.version is None else f" {name_text(problem.version)}"
        lines.append(f"{package}.{problem.attribute}{version}: {problem.what}")
    return "\n".join(lines)


def _check_as_json(package: str, report: Report) -> str:
    return json.dumps(
        {
            "package": package,
            "managers": [{"attribute": attribute, "versions": count} for attribute, count in report.managers],
            "problems": [
                {
                    "attribute": problem.attribute,
                    "version": _json_name(problem.version),
                    "problem": problem.what,
                    "error": _failures.as_data(problem.error),
                }
                for problem in report.problems
            ],
        },
        indent=2,
    )


def _summary(package: str, report: Report) -> str:
    def count(number: int, thing: str) -> str:
        return f"{number} {thing}{'' if number == 1 else 's'}"

    checked = f"{count(len(report.managers), 'manager')}, {count(sum(n for _, n in report.managers), 'version')}"
    found = count(len(report.problems), "problem") if report.problems else "no problem"
    return f"{PROG}: {package}: {found} in {checked}"


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    # Imported here rather than at the top: the extension imports `logger` as
    # it loads, and a failure there must end in one line, not a traceback.
    try:
        from quorvantide import _check, _timeline
        from quorvantide._pinned import pinned
    except Exception as error:
        return _fail(f"cannot import quorvantide.version_manager: {_failures.describe(error)}")
    with _output_to_stderr():
        try:
            package = importlib.import_module(args.package)
        except Exception as error:
            return _fail(f"cannot import {args.package}: {_failures.describe_where(error)}")
        managers = _timeline.managers_of(package)
        if not managers:
            return _fail(f"{args.package} has no VersionManager among its attributes")
        at: datetime = args.at if args.at is not None else datetime.now()
        if args.check:
            with pinned(at) if args.at is not None else contextlib.nullcontext():
                report = _check.check(managers)
        else:
            readings = [_timeline.read(attribute, manager, at) for attribute, manager in managers]

    if args.check:
        if args.json:
            _print(_check_as_json(args.package, report))
        elif report.problems:
            _print(_check_as_text(args.package, report))
        print(_summary(args.package, report), file=sys.stderr)
        return PROBLEMS if report.problems else 0

    _print((_as_json if args.json else _as_text)(args.package, at, readings))
    troubles = [line for reading in readings for line in _troubles(args.package, at, reading)]
    for line in troubles:
        print(line, file=sys.stderr)
    return PROBLEMS if troubles else 0


if __name__ == "__main__":
    sys.exit(main())
