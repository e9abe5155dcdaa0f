"""python -m quorvantide PACKAGE [--at WHEN] [--json] [--check | --diff OLD NEW]:
which version each manager of PACKAGE has in force at WHEN, and which is the
newest; with --check, what is wrong in its version tables; with --diff, how
the interface of one version differs from another's."""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import select
import signal
import subprocess
import sys
import time
from collections.abc import Iterator, Sequence
from datetime import date, datetime
from pathlib import Path
from types import ModuleType
from typing import TYPE_CHECKING, NoReturn

# Plain Python with nothing to import that can fail: the one-line reports of
# every failure, including that of importing the extension, and the marker.
from quorvantide import _failures
from quorvantide._marker import MARKER

if TYPE_CHECKING:
    from quorvantide._interface import Comparison
    from quorvantide._judge import Problem
    from quorvantide._timeline import Entry, Reading
    from quorvantide.version_manager import VersionManager

PROG = "python -m quorvantide"

EPILOG = """\
WHEN is naive local time, as the managers' own clock reads it. A plain date
means midnight at its start, and a version is in force strictly after its
start.

--check imports every version of every manager (a "#" entry calls the
package's own function), and checks that every start is a date or datetime
that can be compared with the managers' clock, that every version can be in
force, and that no table is empty. It also compares each version with the
one before it, and reports what callers of the older would lose (a breaking
change) unless the newer version accepts it in __accepted_breaks__. It
prints one line per problem, naming the file and line to mend; with --at,
"#" entries are called as of WHEN. It imports in a process of its own: an
import that takes longer than --timeout seconds, or that ends that process,
stops the check with one line on stderr naming the version. Comparing
versions needs griffe: pip install 'quorvantide[check]'.

--diff OLD NEW lists every difference between the interfaces of two versions
of one manager, breaking or not. OLD and NEW are version names; --manager
ATTR chooses the manager when several have both.

Whatever PACKAGE prints while it is imported goes to stderr.

examples, run from the root of a checkout of quorvantide, whose examples/
holds the package postage (for a package of your own, give its name, and
run from where Python can import it):
  PYTHONPATH=examples python -m quorvantide postage
  PYTHONPATH=examples python -m quorvantide postage --at 2025-07-01T06:01
  PYTHONPATH=examples python -m quorvantide postage --at 2025-07-01 --json
  PYTHONPATH=examples python -m quorvantide postage --check
  PYTHONPATH=examples python -m quorvantide breaking_postage --diff v2 v3

exit status:
  0  every manager has a version in force at WHEN, and it and the newest
     can be imported (--check: no problem found)
  1  a manager has no version in force, or its version in force or its
     newest cannot be imported; stderr says which, and why
     (--check: problems found, one line each)
     (--check: also an import of a version that did not finish in time or
     ended the process)
     (--diff: a breaking change that NEW does not accept)
  2  a bad argument, a package that cannot be imported (also in time, with
     --check), or one with no manager
     (--diff: no manager with both versions, a version that cannot be
     imported, or griffe missing)
  130  interrupted (Ctrl-C)
"""

PROBLEMS = 1
UNUSABLE = 2
INTERRUPTED = 130
TIMEOUT = 60.0

# Set in the process that --check imports the package in: the file
# descriptor to write progress to, and the parent's sys.path.
_CHILD = "QUORVANTIDE_CHECK_PROGRESS"
_CHILD_PATH = "QUORVANTIDE_CHECK_PATH"
_DONE = "\0done"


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


def _seconds(text: str) -> float:
    try:
        seconds = float(text)
    except ValueError:
        seconds = float("nan")
    if not seconds > 0 or seconds == float("inf"):
        raise argparse.ArgumentTypeError(f"not a number of seconds above 0: {text!r}")
    return seconds


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description="Shows the version table of each VersionManager among the attributes of PACKAGE,\n"
        "latest start first, and marks the version in force at WHEN and the newest.\n"
        "With --check, looks for what would fail in those tables instead; with --diff,\n"
        "compares the interfaces of two versions.",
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
    modes = parser.add_mutually_exclusive_group()
    modes.add_argument(
        "--check",
        action="store_true",
        help="import every version, check every start and compare each version with the one before; "
        "one line per problem",
    )
    modes.add_argument(
        "--diff",
        nargs=2,
        metavar=("OLD", "NEW"),
        help="list the differences between the interfaces of versions OLD and NEW, breaking or not",
    )
    parser.add_argument(
        "--manager",
        metavar="ATTR",
        help="with --diff: the attribute of PACKAGE that holds the manager, when several have OLD and NEW",
    )
    parser.add_argument(
        "--timeout",
        metavar="SECONDS",
        type=_seconds,
        help=f"with --check, the longest one import may take (default: {TIMEOUT:g})",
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
    if entry.breaks:
        # A switch still to come that callers of the version before would feel.
        before = _json_name(entry.breaks_callers_of)
        marks.append(f"breaks callers of {before} (see --diff {before} {_json_name(entry.name)})")
    return "; ".join(marks)


def _as_text(package: str, at: datetime, readings: list[Reading], never: set[tuple[str, int]]) -> str:
    """The tables as text; `never` holds the (attribute, index) of the
    entries that the judge finds can never be in force."""
    lines = [f"{package} at {_iso(at, ' ')} (local time)"]
    for reading in readings:
        lines += ["", f"{package}.{reading.attribute}, latest start first:"]
        names = [entry.name if isinstance(entry.name, str) else repr(entry.name) for entry in reading.entries]
        starts = [_iso(entry.start, " ") for entry in reading.entries]
        name_width, start_width = max(map(len, names), default=0), max(map(len, starts), default=0)
        for index, (entry, name, start) in enumerate(zip(reading.entries, names, starts)):
            marks = _marks(reading, entry, newest=index == 0)
            if (reading.attribute, index) in never:
                marks = "; ".join(filter(None, [marks, "never in force"]))
            lines.append(f"  {name:<{name_width}}  {start:<{start_width}}  {marks}".rstrip())
        if reading.current_error is not None and reading.current_entry is None:
            lines.append(f"  nothing in force: {_failures.describe_where(reading.current_error)}")
    return "\n".join(lines)


def _breaks_data(entry: Entry) -> dict[str, object] | None:
    """A switch still to come that breaks callers: the version before, and
    the changes that break its callers."""
    if not entry.breaks:
        return None
    return {
        "previous": _json_name(entry.breaks_callers_of),
        "changes": [change.as_data() for change in entry.breaks],
    }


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
                    "versions": [
                        entry(each) | {"in_force": each.in_force, "breaks": _breaks_data(each)}
                        for each in reading.entries
                    ],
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


def _where(problem: Problem) -> str:
    """Where to mend a problem, when its message does not say so already."""
    if problem.file is None or (
        problem.kind == "import" and problem.error is not None and _failures.location(problem.error)[0] is not None
    ):
        return ""
    if problem.kind in ("interface", "accepted"):
        return ""  # the change's own place, in the newer version
    return f" (manager built at {problem.file}" + (f":{problem.line})" if problem.line is not None else ")")


def _check_as_text(package: str, problems: list[Problem]) -> str:
    from quorvantide._judge import name_text

    lines = []
    for problem in problems:
        version = "" if problem.version is None else f" {name_text(problem.version)}"
        if problem.previous is not None:
            version = f" {name_text(problem.previous)} ->{version}"
        line = f"{package}.{problem.attribute}{version}: {problem.message}{_where(problem)}"
        if problem.change is not None and problem.change.accepted is not None:
            line += f"; accepted: {problem.change.accepted}"
        lines.append(line)
    return "\n".join(lines)


def _problem_data(problem: Problem) -> dict[str, object]:
    return {
        "attribute": problem.attribute,
        "version": _json_name(problem.version),
        "kind": problem.kind,
        "problem": problem.message,
        "file": problem.file,
        "line": problem.line,
        "error": _failures.as_data(problem.error),
        "previous": _json_name(problem.previous),
        "change": None if problem.change is None else problem.change.as_data(),
    }


def _check_as_json(
    package: str, managers: list[tuple[str, int]], problems: list[Problem], accepted: list[Problem], compared: bool
) -> str:
    return json.dumps(
        {
            "package": package,
            "managers": [{"attribute": attribute, "versions": count} for attribute, count in managers],
            "problems": [_problem_data(problem) for problem in problems],
            "accepted": [_problem_data(problem) for problem in accepted],
            "interfaces_compared": compared,
        },
        indent=2,
    )


def _summary(package: str, managers: list[tuple[str, int]], problems: list[Problem], accepted: int = 0) -> str:
    def count(number: int, thing: str) -> str:
        return f"{number} {thing}{'' if number == 1 else 's'}"

    checked = f"{count(len(managers), 'manager')}, {count(sum(n for _, n in managers), 'version')}"
    found = count(len(problems), "problem") if problems else "no problem"
    listed = f" ({count(accepted, 'accepted break')})" if accepted else ""
    return f"{PROG}: {package}: {found} in {checked}{listed}"


def _table_size(manager: object) -> int:
    try:
        return len(manager.versions)  # type: ignore[attr-defined]
    except Exception:
        return 0


def _managers(name: str) -> tuple[list[tuple[str, VersionManager]], str | None]:
    """The package's managers by attribute, or the one line saying why there
    are none: the package cannot be imported, or holds no manager."""
    from quorvantide import _judge, _timeline

    package, failure = _judge.import_package(name)
    if package is None:
        assert failure is not None
        return [], f"cannot import {name}: {failure.message}"
    managers = _timeline.managers_of(package)
    if not managers:
        return [], f"{name} has no VersionManager among its attributes"
    return managers, None


def _check_here(args: argparse.Namespace, progress_fd: int) -> int:
    """--check in this process, telling the parent through `progress_fd`
    what it imports, so that the parent can name it if it never returns."""

    def progress(text: str) -> None:
        with contextlib.suppress(OSError):
            os.write(progress_fd, text.encode("utf-8", "backslashreplace").replace(b"\n", b" ") + b"\n")

    try:
        from quorvantide import _interface, _judge
        from quorvantide._pinned import pinned
    except Exception as error:
        return _fail(f"cannot import quorvantide.version_manager: {_failures.describe(error)}")
    compared = _interface.available()
    with _output_to_stderr():
        progress(args.package)
        managers, trouble = _managers(args.package)
        if trouble is not None:
            return _fail(trouble)
        with pinned(args.at) if args.at is not None else contextlib.nullcontext():
            problems = _judge.judge(managers, imports=True, progress=progress, package=args.package)
        sizes = [(attribute, _table_size(manager)) for attribute, manager in managers]
    # Accepted breaks are listed after the problems, and never counted.
    accepted = [problem for problem in problems if problem.kind == "accepted"]
    problems = [problem for problem in problems if problem.kind != "accepted"]
    if args.json:
        _print(_check_as_json(args.package, sizes, problems, accepted, compared))
    elif problems or accepted:
        _print(_check_as_text(args.package, problems + accepted))
    if not compared:
        print(f"{PROG}: versions not compared: {_interface.GriffeMissing()}", file=sys.stderr)
    print(_summary(args.package, sizes, problems, len(accepted)), file=sys.stderr)
    return PROBLEMS if problems else 0


def _check_in_child(args: argparse.Namespace, argv: Sequence[str]) -> int:
    """Runs --check in a child process and watches it: each import has
    `--timeout` seconds, and a child that ends before it finishes, whatever
    the package did (SystemExit, os._exit, a signal), is reported as such."""
    timeout = args.timeout if args.timeout is not None else TIMEOUT
    reader, writer = os.pipe()
    env = dict(os.environ, **{_CHILD: str(writer), _CHILD_PATH: json.dumps(sys.path)})
    # The child runs this very quorvantide, with the interpreter's own
    # options (-X dev, -W error, -I...); it takes this process's sys.path.
    here = str(Path(__file__).resolve().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [here, os.environ.get("PYTHONPATH")]))
    try:
        flags: list[str] = subprocess._args_from_interpreter_flags()  # type: ignore[attr-defined]
    except Exception:
        flags = []
    try:
        child = subprocess.Popen([sys.executable, *flags, "-m", "quorvantide", *argv], env=env, pass_fds=[writer])
    except OSError as error:
        os.close(reader)
        os.close(writer)
        return _fail(f"cannot start {sys.executable}: {_failures.describe(error)}")
    os.close(writer)
    doing, done, pending = args.package, False, b""
    # The clock runs from the child's first word, which it says once the
    # interpreter and the extension are loaded: only the package's imports
    # are timed.
    deadline: float | None = None
    try:
        while not done:
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                child.kill()
                child.wait()
                return _fail_with(
                    PROBLEMS if doing != args.package else UNUSABLE,
                    f"{doing}: its import did not finish within {timeout:g} second{'' if timeout == 1 else 's'} "
                    "(--timeout); the check stopped",
                )
            if not select.select([reader], [], [], left)[0]:
                continue
            chunk = os.read(reader, 65536)
            if not chunk:
                break  # the child has ended, or closed the pipe
            *lines, pending = (pending + chunk).split(b"\n")
            for line in lines:
                text = line.decode("utf-8", "replace")
                if text == _DONE:
                    done = True
                else:
                    doing, deadline = text, time.monotonic() + timeout
        status = child.wait()
    except KeyboardInterrupt:
        child.kill()
        child.wait()
        print(f"{PROG}: interrupted", file=sys.stderr)
        return INTERRUPTED
    finally:
        os.close(reader)
    if done and status in (0, PROBLEMS, UNUSABLE):
        return status
    ended = f"signal {_signal_name(-status)}" if status < 0 else f"exit status {status}"
    return _fail_with(
        UNUSABLE if doing == args.package else PROBLEMS,
        f"{doing}: the check's process ended ({ended}) while it was imported; the check stopped",
    )


def _signal_name(number: int) -> str:
    """SIGKILL for 9; the number alone for one the signal module does not
    name (the real-time signals)."""
    try:
        return signal.Signals(number).name
    except ValueError:
        return str(number)


def _fail_with(status: int, message: str) -> int:
    print(f"{PROG}: {message}", file=sys.stderr)
    return status


def _diff(
    package: str, managers: list[tuple[str, VersionManager]], names: list[str], attribute: str | None
) -> tuple[str, Comparison] | str:
    """The comparison of versions OLD and NEW of the one manager that has
    both, or what stops it, in words."""
    from quorvantide import _interface
    from quorvantide._judge import name_text
    from quorvantide.version_manager import VersionManager

    old, new = names
    if attribute is not None:
        managers = [(name, manager) for name, manager in managers if name == attribute]
        if not managers:
            return f"{package} has no VersionManager named {attribute!r} (--manager)"

    def names_of(manager: VersionManager) -> list[str]:
        try:
            return [name_text(item[0]) for item in manager.versions]
        except Exception:
            return []

    holding = [(name, manager) for name, manager in managers if {old, new} <= set(names_of(manager))]
    if not holding:
        tables = "; ".join(f"{name} has {', '.join(reversed(names_of(manager)))}" for name, manager in managers)
        return f"no manager of {package} has both versions {old} and {new} ({tables})"
    if len(holding) > 1:
        several = ", ".join(name for name, _ in holding)
        return f"{old} and {new} are versions of several managers of {package} ({several}): choose one with --manager"
    (chosen, manager), modules = holding[0], []
    for version in (old, new):
        # The entry itself, which need not be a str (the reports show it as text).
        entry = next(item[0] for item in manager.versions if name_text(item[0]) == version)
        try:
            modules.append(VersionManager.get_module(module=manager.module, version=entry, current=MARKER))
        except Exception as error:
            return f"{package}.{chosen}: version {version} cannot be imported: {_failures.describe_where(error)}"
    try:
        return chosen, _interface.Reader().compare(modules[0], modules[1])
    except _interface.GriffeMissing as missing:
        return str(missing)
    except Exception as error:
        return f"{package}.{chosen}: {old} and {new} cannot be compared: {_failures.describe_where(error)}"


def _change_mark(breaking: bool) -> str:
    return "breaking" if breaking else "compatible"


def _diff_as_text(package: str, attribute: str, old: str, new: str, comparison: Comparison) -> str:
    lines = [f"{package}.{attribute} {old} -> {new}, {comparison.read_from_text()}:"]
    for change in comparison.changes:
        accepted = "" if change.accepted is None else f"; accepted: {change.accepted}"
        lines.append(f"  {_change_mark(change.breaking):<10}  {change.text()}{accepted}")
    lines += [f"  {'problem':<10}  {fault}" for fault in comparison.acceptance_faults]
    if not comparison.changes and not comparison.acceptance_faults:
        lines.append("  no difference")
    return "\n".join(lines)


def _diff_as_json(package: str, attribute: str, old: str, new: str, comparison: Comparison) -> str:
    return json.dumps(
        {
            "package": package,
            "attribute": attribute,
            "old": {"name": old, "module": comparison.older},
            "new": {"name": new, "module": comparison.newer},
            "read_from": comparison.read_from,
            "read_from_why": comparison.why_imports,
            "changes": [change.as_data() for change in comparison.changes],
            "problems": comparison.acceptance_faults,
        },
        indent=2,
    )


def _diff_summary(package: str, attribute: str, old: str, new: str, comparison: Comparison) -> str:
    def count(number: int, thing: str) -> str:
        return f"{number} {thing}{'' if number == 1 else 's'}"

    breaking = [change for change in comparison.changes if change.breaking]
    found = count(len(breaking), "breaking change")
    if comparison.accepted:
        found += f" ({len(comparison.accepted)} accepted)"
    found += f", {count(len(comparison.changes) - len(breaking), 'compatible change')}"
    if comparison.acceptance_faults:
        found += f", {count(len(comparison.acceptance_faults), 'problem')}"
    return f"{PROG}: {package}.{attribute}: {found} from {old} to {new}"


def main(argv: Sequence[str] | None = None) -> int:
    arguments = list(sys.argv[1:] if argv is None else argv)
    parser = _parser()
    args = parser.parse_args(arguments)
    if args.timeout is not None and not args.check:
        return _fail("--timeout applies to --check only (see --help)")
    if args.manager is not None and args.diff is None:
        parser.error("--manager goes with --diff")
    if args.check:
        progress_fd = os.environ.pop(_CHILD, None)
        if progress_fd is None:
            return _check_in_child(args, arguments)
        sys.path[:] = json.loads(os.environ.pop(_CHILD_PATH, "[]")) or sys.path
        status = _check_here(args, int(progress_fd))
        with contextlib.suppress(OSError):
            os.write(int(progress_fd), _DONE.encode() + b"\n")
        return status
    # Imported here rather than at the top: the extension imports `logger` as
    # it loads, and a failure there must end in one line, not a traceback.
    try:
        from quorvantide import _judge, _timeline
        from quorvantide._pinned import pinned
    except Exception as error:
        return _fail(f"cannot import quorvantide.version_manager: {_failures.describe(error)}")
    with _output_to_stderr():
        managers, trouble = _managers(args.package)
        if trouble is not None:
            return _fail(trouble)
        at: datetime = args.at if args.at is not None else datetime.now()
        if args.diff is not None:
            with pinned(at) if args.at is not None else contextlib.nullcontext():
                compared = _diff(args.package, managers, args.diff, args.manager)
            if isinstance(compared, str):
                return _fail(compared)
            attribute, comparison = compared
        else:
            readings = [_timeline.read(attribute, manager, at) for attribute, manager in managers]
            never = {
                (problem.attribute, problem.index)
                for problem in _judge.judge(managers, imports=False)
                if problem.kind == "never" and problem.index is not None
            }
            _timeline.mark_breaking_switches(readings, dict(managers), at)

    if args.diff is not None:
        old, new = args.diff
        _print((_diff_as_json if args.json else _diff_as_text)(args.package, attribute, old, new, comparison))
        print(_diff_summary(args.package, attribute, old, new, comparison), file=sys.stderr)
        return PROBLEMS if comparison.breaks or comparison.acceptance_faults else 0

    _print(_as_json(args.package, at, readings) if args.json else _as_text(args.package, at, readings, never))
    troubles = [line for reading in readings for line in _troubles(args.package, at, reading)]
    for line in troubles:
        print(line, file=sys.stderr)
    return PROBLEMS if troubles else 0


if __name__ == "__main__":
    sys.exit(main())
