"""Times VersionManager with pyperf, for one logger variant per run.

Each operation is timed for this module (the extension), for the plain-Python
baseline and, for the per-call operations, for the floor: the least that any
implementation has to do for it. Run it through `make bench`, which runs it
once per logger variant and then the report; by hand:

    python benchmarks/bench.py --logger passthrough -o passthrough.json [--case NAME] [--quick]

`--logger passthrough` puts benchmarks/passthrough first on sys.path, so that
both implementations get a `logger` whose decorator returns its argument;
`--logger shipped` leaves the `logger` installed with the package, at its
default level. The module imports `logger` once, at set-up, so a run covers
one variant only. The number of processes, values and loops is fixed per
case here; `--quick` takes one value of each, for a smoke test.
"""

from __future__ import annotations

import functools
import importlib
import random
import sys
import tempfile
import textwrap
from dataclasses import dataclass
from datetime import date, datetime, timedelta
from pathlib import Path
from time import perf_counter

import pyperf

PASSTHROUGH = Path(__file__).resolve().parent / "passthrough"
# The Python twin lives with the tests, which hold the extension to it.
TESTS = Path(__file__).resolve().parent.parent / "tests"
LOGGERS = ("passthrough", "shipped")
IMPLEMENTATIONS = ("this", "baseline", "floor")

PACKAGE = "qvt_bench_client"
# As in a real package: two versions in force and one still to come, so that
# `current` passes over an entry and `last` picks a version not yet started.
CLIENT_VERSIONS = {"v1": date(2024, 1, 1), "v2": datetime(2025, 7, 1, 6, 0), "v3": date(2035, 1, 1)}
CLIENT_FILES = {
    "__init__.py": '''
        """A client package of the benchmark."""

        from . import v2


        def current():
            # Hands back a module at hand, so that timing the current-function
            # path does not also time a manager read, which has rows of its own.
            return v2
    ''',
    **{f"{version}.py": f'"""Version {version} of the client package."""\n' for version in CLIENT_VERSIONS},
}

# Each loop turn runs the statement this many times, so that the loop's own
# cost is a small share of a per-call timing.
PER_CALL_REPEAT = 20


@dataclass(frozen=True)
class Case:
    operation: str
    statement: str  # timed for this module and the baseline alike
    floor: str | None = None
    returns: str | None = None  # the version whose module the statement returns
    versions: int = 0  # size of the version table the statement is given
    shuffled: bool = False

    @property
    def repeat(self) -> int:
        return 1 if self.versions else PER_CALL_REPEAT

    @property
    def implementations(self) -> tuple[str, ...]:
        return IMPLEMENTATIONS if self.floor else IMPLEMENTATIONS[:2]


CONSTRUCT = "VersionManager(package, versions)"
# The floors bind once whatever can be bound once (`now` is datetime.now,
# `modules` is sys.modules), so that each is the least any implementation
# must do on every call.
CASES = (
    Case("current", "manager.current", floor="now(); modules[dotted]", returns="v2"),
    Case("manager()", "manager()", floor="now(); modules[dotted]", returns="v2"),
    Case("last", "manager.last", floor="modules[package + '.' + version]", returns="v3"),
    Case(
        "get_module",
        "VersionManager.get_module(module=package, version=version, current='#')",
        floor="modules[package + '.' + version]",
        returns="v1",
    ),
    # The floor of the current-function path: find the package module, fetch
    # its current function and call it, with none of get_module's tests.
    Case("current function", "VersionManager.get_module(package)", floor="modules[package].current()", returns="v2"),
    Case("construct 2", CONSTRUCT, versions=2),
    Case("construct 100", CONSTRUCT, versions=100),
    Case("construct 10,000", CONSTRUCT, versions=10_000),
    Case("construct 1,000,000", CONSTRUCT, versions=1_000_000),
    Case("construct 100 shuffled", CONSTRUCT, versions=100, shuffled=True),
    Case("construct 10,000 shuffled", CONSTRUCT, versions=10_000, shuffled=True),
    Case("construct 1,000,000 shuffled", CONSTRUCT, versions=1_000_000, shuffled=True),
    Case("assign versions 100", "manager.versions = versions", versions=100),
)


def settings(case: Case, quick: bool) -> dict[str, int | float]:
    """pyperf's processes, values, warmups, loops (0: calibrate) and min_time for a case."""
    # A call with a million versions takes a large part of a second: one loop
    # and few values keep the run short.
    huge = case.versions >= 1_000_000
    if quick:
        return {"processes": 1, "values": 1, "warmups": 0, "loops": 1 if huge else 0, "min_time": 0.01}
    if huge:
        return {"processes": 2, "values": 2, "warmups": 1, "loops": 1, "min_time": 0.1}
    # Many short values rather than a few long ones: more of them fall
    # between the bursts of other work on a shared machine.
    return {"processes": 5, "values": 4, "warmups": 1, "loops": 0, "min_time": 0.05}


def write_client_package(root: Path) -> None:
    for relative, text in CLIENT_FILES.items():
        path = root / PACKAGE / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text).lstrip())
    sys.path.insert(0, str(root))
    for version in CLIENT_VERSIONS:
        importlib.import_module(f"{PACKAGE}.{version}")


def load_classes(logger_variant: str) -> dict[str, type]:
    if logger_variant == "passthrough":
        sys.path.insert(0, str(PASSTHROUGH))
    import logger

    if (Path(logger.__file__).parent == PASSTHROUGH) != (logger_variant == "passthrough"):
        raise SystemExit(f"expected the {logger_variant} logger, imported {logger.__file__}")
    sys.path.insert(0, str(TESTS))
    import baseline
    from quorvantide.version_manager import VersionManager

    return {"this": VersionManager, "baseline": baseline.VersionManager}


def version_table(count: int, shuffled: bool) -> dict[str, date]:
    """`count` versions as a user lists them, oldest first: a version a day,
    every other one starting on a plain date and the rest at noon. Shuffled,
    the table is listed in random order instead, and its starts repeat: four
    versions a day, two on the plain date, one at midnight (the same start)
    and one at noon."""
    first = date(2000, 1, 1)
    entries = []
    for number in range(count):
        day = first + timedelta(days=number // 4 if shuffled else number)
        kind = number % 4 if shuffled else 3 * (number % 2)
        if kind < 2:
            start: date = day
        else:
            start = datetime(day.year, day.month, day.day, 0 if kind == 2 else 12)
        entries.append((f"v{number + 1}", start))
    if shuffled:
        random.Random(count).shuffle(entries)
    return dict(entries)


def namespace(case: Case, cls: type | None) -> dict[str, object]:
    """The globals a statement runs with; `cls` None for the floor."""
    space: dict[str, object] = {
        "perf_counter": perf_counter,
        "now": datetime.now,
        "modules": sys.modules,
        "package": PACKAGE,
    }
    if case.returns:
        space["version"] = case.returns
        space["dotted"] = f"{PACKAGE}.{case.returns}"
    if case.versions:
        space["versions"] = version_table(case.versions, case.shuffled)
    if cls is not None:
        space["VersionManager"] = cls
        space["manager"] = cls(PACKAGE, CLIENT_VERSIONS)
    return space


@functools.cache
def timer(case: Case, implementation: str, cls: type | None):
    """A function of `loops` that returns the seconds taken by that many loop
    turns. The statements are written into its body, as timeit does, so that
    no call of the benchmark's own is timed with them."""
    statement = case.floor if implementation == "floor" else case.statement
    body = textwrap.indent("\n".join([statement] * case.repeat), " " * 8)
    source = (
        "def run(loops):\n"
        "    start = perf_counter()\n"
        "    for _ in range(loops):\n"
        f"{body}\n"
        "    return perf_counter() - start\n"
    )
    space = namespace(case, cls)
    exec(source, space)
    return space["run"]


def time_case(loops: int, case: Case, implementation: str, cls: type | None) -> float:
    return timer(case, implementation, cls)(loops)


def check_alike(case: Case, classes: dict[str, type]) -> None:
    """Like is compared with like only if both implementations return the
    same module, which is the one the floor looks up, or build the same table."""
    if case.returns:
        results = [eval(case.statement, namespace(case, cls)) for cls in classes.values()]
        results.append(sys.modules[f"{PACKAGE}.{case.returns}"])
        if any(result is not results[0] for result in results):
            raise SystemExit(f"{case.operation}: the implementations return different modules: {results}")
    elif case.versions <= 10_000:  # a larger table takes seconds to check
        this, baseline = (eval(CONSTRUCT, namespace(case, cls)).versions for cls in classes.values())
        if this != baseline:
            raise SystemExit(f"{case.operation}: the implementations build different version tables")


def main() -> None:
    def add_cmdline_args(cmd: list[str], args) -> None:
        cmd.extend(("--logger", args.logger))
        if args.case:
            cmd.extend(("--case", args.case))
        if args.quick:
            cmd.append("--quick")

    runner = pyperf.Runner(add_cmdline_args=add_cmdline_args)
    runner.argparser.add_argument("--logger", choices=LOGGERS, required=True)
    runner.argparser.add_argument("--case", choices=[case.operation for case in CASES], help="time this case only")
    runner.argparser.add_argument("--quick", action="store_true", help="one value of each, for a smoke test")
    args = runner.parse_args()
    runner.metadata["logger"] = args.logger

    client = tempfile.TemporaryDirectory(prefix="qvt-bench-")
    with client:
        write_client_package(Path(client.name))
        classes = load_classes(args.logger)
        for case in CASES:
            if args.case not in (None, case.operation):
                continue
            if not args.worker:
                check_alike(case, classes)
                # Workers take their settings from the command line that pyperf gives them.
                vars(args).update(settings(case, args.quick))
            for implementation in case.implementations:
                runner.bench_time_func(
                    f"{case.operation} | {implementation}",
                    time_case,
                    case,
                    implementation,
                    classes.get(implementation),
                    inner_loops=case.repeat,
                )


if __name__ == "__main__":
    main()
