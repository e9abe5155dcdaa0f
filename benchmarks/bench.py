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

import argparse
import functools
import importlib
import importlib.machinery
import importlib.util
import math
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
class Scale:
    """The shape of a program that a scale row reads managers in: how many
    packages, how full sys.modules is, how many names the version modules
    hold, how long a table is."""

    label: str
    packages: int = 1
    modules: int = 0  # sys.modules filled up to this many entries (0: as the packages leave it)
    names: int = 0  # one package among the others whose version modules hold this many names
    table: int = 0  # one package whose table holds this many versions, the one in force near its end


@dataclass(frozen=True)
class Case:
    operation: str
    statement: str  # timed for this module and the baseline alike
    floor: str | None = None
    returns: str | None = None  # the version whose module the statement returns
    versions: int = 0  # size of the version table the statement is given
    shuffled: bool = False
    scale: Scale | None = None  # a scale row: `statement` is read round-robin across its packages

    @property
    def repeat(self) -> int:
        if self.scale:
            return len(scale_statements(self))
        return 1 if self.versions else PER_CALL_REPEAT

    @property
    def implementations(self) -> tuple[str, ...]:
        return IMPLEMENTATIONS if self.floor else IMPLEMENTATIONS[:2]

    @property
    def walked(self) -> int:
        """Entries of the table that one read walks, for the long-table row."""
        return LONG_FUTURE + 1 if self.scale and self.scale.table else 0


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

# --- scale rows ---------------------------------------------------------------
# Real programs hold many packages, each with its own manager and a handful of
# imported version modules, among the standard library's modules and many
# more. The scale rows read `current`, `last` and `get_module` round-robin
# across such packages, so that whatever the module remembers between calls
# meets as many packages, modules and dicts as a program gives it.

SCALE_PREFIX = "qvt_scale"
FILL_PREFIX = "qvt_fill"
# Each filler package holds this many submodules.
FILL_WIDTH = 100
# The long table: versions still to come, listed before the one in force.
LONG_FUTURE = 99_990
LONG_PAST = 10
SCALE_OPERATIONS = ("current", "last", "get_module")
# How many times run.py goes through all the scale rows, appending to the
# same results.
SCALE_PASSES = 3
# Each loop turn reads every package at least this many times (each version of
# a package in turn, for get_module), and makes at least PER_CALL_REPEAT reads.
SCALE_ROUNDS = 10

# In the order of the modules they leave behind: a quick run times them all
# in one process.
SCALES = (
    *(Scale(f"{count} package{'s' if count > 1 else ''}", packages=count) for count in (1, 4, 16, 64, 256)),
    Scale("10,000 names", packages=16, names=10_000),
    Scale("sys.modules 2,000", packages=16, modules=2_000),
    Scale("sys.modules 12,000", packages=16, modules=12_000),
)
LONG_TABLE = Scale("100,000 versions", packages=0, table=LONG_FUTURE + LONG_PAST)

# The standard library a service has imported by the time it serves: what
# asyncio, logging, json, http, email and the like bring in with them.
STDLIB = (
    "argparse", "asyncio", "base64", "collections", "concurrent.futures", "contextlib", "copy", "csv",
    "dataclasses", "datetime", "decimal", "email.message", "email.utils", "enum", "functools", "gzip",
    "hashlib", "hmac", "http.client", "http.cookies", "inspect", "io", "ipaddress", "itertools", "json",
    "logging", "logging.handlers", "math", "operator", "os", "pathlib", "pickle", "platform", "queue",
    "random", "re", "secrets", "shutil", "signal", "socket", "ssl", "statistics", "string", "struct",
    "subprocess", "tempfile", "textwrap", "threading", "time", "traceback", "typing", "urllib.parse",
    "urllib.request", "uuid", "warnings", "weakref", "xml.etree.ElementTree", "zipfile", "zlib",
)  # fmt: skip

SCALE_CASES = tuple(
    Case(f"{operation}, {scale.label}", operation, scale=scale) for scale in SCALES for operation in SCALE_OPERATIONS
) + (Case(f"current, {LONG_TABLE.label}", "current", scale=LONG_TABLE),)
CASES += SCALE_CASES


@dataclass(frozen=True)
class Package:
    """A client package of a scale row: its name, its table and the version
    modules that `current` and `last` return."""

    name: str
    versions: dict[str, date]
    current: str
    last: str
    names: int = 0  # names in each version module, beyond the usual few

    @property
    def modules(self) -> list[str]:
        """The versions whose modules are imported."""
        if len(self.versions) > LONG_PAST:
            return [f"v{number}" for number in range(1, LONG_PAST + 1)]
        return list(self.versions)


def ordinary_package(index: int, name: str = "", names: int = 0) -> Package:
    """Package `index` of a scale row: 3 to 10 versions, all but the last
    started, a start every month or so, every other one a datetime."""
    count = 3 + index * 5 % 8
    first = date(2020, 1, 1) + timedelta(days=index)
    versions: dict[str, date] = {}
    for number in range(1, count):
        day = first + timedelta(days=40 * number)
        versions[f"v{number}"] = day if number % 2 else datetime(day.year, day.month, day.day, 6)
    versions[f"v{count}"] = date(2035, 1, 1)
    return Package(name or f"{SCALE_PREFIX}_{index:03d}", versions, f"v{count - 1}", f"v{count}", names)


def long_package() -> Package:
    """A package whose table holds LONG_FUTURE versions still to come before
    the one in force, which `current` walks past to reach it."""
    versions: dict[str, date] = {f"v{number}": date(2000 + number, 1, 1) for number in range(1, LONG_PAST + 1)}
    first = date(2100, 1, 1)
    versions.update((f"f{number}", first + timedelta(days=number)) for number in range(LONG_FUTURE))
    return Package(f"{SCALE_PREFIX}_long", versions, f"v{LONG_PAST}", f"f{LONG_FUTURE - 1}")


@functools.cache
def scale_packages(scale: Scale) -> tuple[Package, ...]:
    if scale.table:
        return (long_package(),)
    packages = [ordinary_package(index) for index in range(scale.packages)]
    if scale.names:
        packages[-1] = ordinary_package(scale.packages - 1, f"{SCALE_PREFIX}_wide", scale.names)
    return tuple(packages)


@functools.cache
def scale_reads(case: Case) -> tuple[tuple[str, str], ...]:
    """The reads of one loop turn, each with the dotted name of the module it
    returns: every package in turn, round after round, and for get_module
    each round the package's next version."""
    packages = scale_packages(case.scale)
    rounds = 1 if case.scale.table else max(SCALE_ROUNDS, math.ceil(PER_CALL_REPEAT / len(packages)))
    reads = []
    for turn in range(rounds):
        for index, package in enumerate(packages):
            if case.statement == "get_module":
                version = package.modules[turn % len(package.modules)]
                statement = f"VersionManager.get_module(module={package.name!r}, version={version!r}, current='#')"
            else:
                statement = f"m{index}.{case.statement}"
                version = getattr(package, case.statement)
            reads.append((statement, f"{package.name}.{version}"))
    return tuple(reads)


def scale_statements(case: Case) -> list[str]:
    return [statement for statement, _ in scale_reads(case)]


VERSION_SOURCE = '''"""Version {version} of {package}."""

VERSION = {version!r}


def handle(request):
    return {{"version": VERSION, "request": request}}
'''
# A generated module: a table of many names, made at import.
WIDE_SOURCE = "\nglobals().update((f'name_{{number}}', number) for number in range({names}))\n"
# What a filler module holds: a few functions and constants, as small modules do.
FILL_SOURCE = compile(
    '''"""A module of the program around the client packages."""

LIMIT = 10


def check(value):
    return 0 <= value < LIMIT


class Record:
    __slots__ = ("value",)
''',
    "<filler>",
    "exec",
)


# The directory of the scale rows' packages: made by the process that runs
# the benchmark and handed to its workers (--scale-root), which then import
# the packages from the bytecode the first import wrote, in a fraction of the time.
SCALE_ROOT: Path | None = None


@functools.cache
def scale_root() -> Path:
    global SCALE_ROOT
    if SCALE_ROOT is None:
        directory = tempfile.TemporaryDirectory(prefix="qvt-scale-")
        scale_root.directory = directory  # kept, and removed when the process ends
        SCALE_ROOT = Path(directory.name)
    sys.path.insert(0, str(SCALE_ROOT))
    return SCALE_ROOT


def import_package(package: Package) -> None:
    if package.name in sys.modules:
        return
    root = scale_root() / package.name
    if not root.exists():
        write_package(package, root)
    for version in package.modules:
        importlib.import_module(f"{package.name}.{version}")


def write_package(package: Package, root: Path) -> None:
    root.mkdir()
    (root / "__init__.py").write_text(f'"""The client package {package.name}."""\n')
    for version in package.modules:
        text = VERSION_SOURCE.format(version=version, package=package.name)
        if package.names:
            text += WIDE_SOURCE.format(names=package.names)
        (root / f"{version}.py").write_text(text)
    importlib.invalidate_caches()


def fill_modules(count: int) -> None:
    """Fills sys.modules up to `count` entries with small modules in packages
    of FILL_WIDTH, made as the import system makes them (a spec, the module
    from it, its code run in its namespace, bound in its parent) but without
    reading files, which would take seconds per process."""
    number = 0
    parent = None
    while len(sys.modules) < count:
        package, index = divmod(number, FILL_WIDTH + 1)
        name = f"{FILL_PREFIX}_{package:03d}"
        if index:
            name += f".m{index:03d}"
        number += 1
        if name in sys.modules:
            parent = sys.modules[name] if not index else parent
            continue
        spec = importlib.machinery.ModuleSpec(name, None, origin=f"{name}.py", is_package=not index)
        module = importlib.util.module_from_spec(spec)
        exec(FILL_SOURCE, module.__dict__)
        sys.modules[name] = module
        if index:
            setattr(parent, name.rpartition(".")[2], module)
        else:
            parent = module


@functools.cache
def build_scale(scale: Scale) -> tuple[Package, ...]:
    """Imports the standard library's usual modules and the packages of
    `scale`, then fills sys.modules; the same for both implementations."""
    for name in STDLIB:
        importlib.import_module(name)
    packages = scale_packages(scale)
    for package in packages:
        import_package(package)
    fill_modules(scale.modules)
    return packages


def settings(case: Case, quick: bool) -> dict[str, int | float]:
    """pyperf's processes, values, warmups, loops (0: calibrate) and min_time for a case."""
    # A call with a million versions takes a large part of a second: one loop
    # and few values keep the run short.
    huge = case.versions >= 1_000_000
    if quick:
        return {"processes": 1, "values": 1, "warmups": 0, "loops": 1 if huge else 0, "min_time": 0.01}
    if huge:
        return {"processes": 2, "values": 2, "warmups": 1, "loops": 1, "min_time": 0.1}
    if case.scale:
        # Twenty-five rows, whose processes each import up to 2,000 modules
        # first: few processes and values a run keep `make bench` within
        # minutes. run.py times each row in SCALE_PASSES runs minutes apart,
        # so that one burst of other work cannot weigh on every value of a row.
        return {"processes": 2, "values": 3, "warmups": 1, "loops": 0, "min_time": 0.05}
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
    if case.scale:
        for index, package in enumerate(build_scale(case.scale)):
            space[f"m{index}"] = cls(package.name, package.versions)
    return space


@functools.cache
def timer(case: Case, implementation: str, cls: type | None):
    """A function of `loops` that returns the seconds taken by that many loop
    turns. The statements are written into its body, as timeit does, so that
    no call of the benchmark's own is timed with them."""
    if case.scale:
        statements = scale_statements(case)
    else:
        statements = [case.floor if implementation == "floor" else case.statement] * case.repeat
    body = textwrap.indent("\n".join(statements), " " * 8)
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
    if case.scale:
        build_scale(case.scale)
        for cls in classes.values():
            space = namespace(case, cls)
            for statement, dotted in scale_reads(case):
                if eval(statement, space) is not sys.modules[dotted]:
                    raise SystemExit(f"{case.operation}: {cls.__module__}: {statement} does not return {dotted}")
    elif case.returns:
        results = [eval(case.statement, namespace(case, cls)) for cls in classes.values()]
        results.append(sys.modules[f"{PACKAGE}.{case.returns}"])
        if any(result is not results[0] for result in results):
            raise SystemExit(f"{case.operation}: the implementations return different modules: {results}")
    elif case.versions <= 10_000:  # a larger table takes seconds to check
        this, baseline = (eval(CONSTRUCT, namespace(case, cls)).versions for cls in classes.values())
        if this != baseline:
            raise SystemExit(f"{case.operation}: the implementations build different version tables")


def main() -> None:
    global SCALE_ROOT

    def add_cmdline_args(cmd: list[str], args) -> None:
        cmd.extend(("--logger", args.logger))
        if args.case:
            cmd.extend(("--case", args.case))
        if args.quick:
            cmd.append("--quick")
        if SCALE_ROOT is not None:
            cmd.extend(("--scale-root", str(SCALE_ROOT)))

    runner = pyperf.Runner(add_cmdline_args=add_cmdline_args)
    runner.argparser.add_argument("--logger", choices=LOGGERS, required=True)
    runner.argparser.add_argument("--case", choices=[case.operation for case in CASES], help="time this case only")
    runner.argparser.add_argument("--quick", action="store_true", help="one value of each, for a smoke test")
    runner.argparser.add_argument("--scale-root", type=Path, help=argparse.SUPPRESS)
    args = runner.parse_args()
    SCALE_ROOT = args.scale_root
    if args.quick:
        # A smoke test: every case once, in this process, rather than in
        # workers that each import the program again.
        args.in_process = True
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
