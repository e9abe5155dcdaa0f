"""Reads the pyperf results of both logger variants, prints the table and the
speed targets met or missed, and writes both as report.md, with the bar chart
chart.png, into benchmarks/results/; then the headline figures into README.md
and the table into docs/performance.md.

    python benchmarks/report.py [--quick]

`make bench` runs it after the timings; run by hand, it renders the results
already there again. With --quick it reads and writes the smoke-test files,
which end in .tmp and stay out of version control.
"""

from __future__ import annotations

import argparse
import itertools
import math
from dataclasses import dataclass
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only: no display is needed, nor wanted
import matplotlib.pyplot as plt
import pyperf

from bench import CASES, CONSTRUCT, LOGGERS, SCALE_OPERATIONS, Case

RESULTS = Path(__file__).resolve().parent / "results"
LOGGER_LABELS = {"passthrough": "pass-through", "shipped": "shipped"}
# The targets are judged with the pass-through logger, apart from the one on
# the shipped logger's own cost.
JUDGED = "passthrough"


def result_path(name: str, quick: bool) -> Path:
    return RESULTS / (f"{name}.tmp" if quick else name)


def raw_path(logger_variant: str, quick: bool) -> Path:
    return result_path(f"{logger_variant}.json", quick)


@dataclass(frozen=True)
class Timing:
    best: float  # ns per operation: the fastest value
    median: float


@dataclass(frozen=True)
class Row:
    case: Case
    logger: str
    timings: dict[str, Timing]  # by implementation

    def ratio(self, numerator: str, denominator: str) -> float | None:
        if numerator in self.timings and denominator in self.timings:
            return self.timings[numerator].best / self.timings[denominator].best
        return None

    def per_version(self, implementation: str) -> float | None:
        return self.timings[implementation].best / self.case.versions if self.case.versions else None

    def per_entry(self, implementation: str) -> float | None:
        """ns per table entry that one read walks, for the long-table row."""
        return self.timings[implementation].best / self.case.walked if self.case.walked else None

    def noise(self) -> float:
        """How far above the fastest value the median lies, at worst in the row."""
        return max(timing.median / timing.best - 1 for timing in self.timings.values())


def number(value: float | None) -> str:
    if value is None:
        return "—"
    return f"{value:,.0f}" if value >= 100 else f"{value:.3g}"


def times(value: float | None) -> str:
    return "—" if value is None else f"{value:.2f}x"


def load(quick: bool) -> tuple[list[Row], dict[str, object]]:
    """The rows case by case, each case's logger variants together, and the
    metadata of the run."""
    suites = {logger: pyperf.BenchmarkSuite.load(str(raw_path(logger, quick))) for logger in LOGGERS}
    rows = []
    for case in CASES:
        for logger, suite in suites.items():
            if case.scale and f"{case.operation} | this" not in suite.get_benchmark_names():
                continue  # results from before the scale rows
            timings = {}
            for implementation in case.implementations:
                bench = suite.get_benchmark(f"{case.operation} | {implementation}")
                # The fastest value, as timeit advises: the code timed does the
                # same work every time, so slower values come from other
                # processes taking the core, which on a shared machine is often.
                timings[implementation] = Timing(min(bench.get_values()) * 1e9, bench.median() * 1e9)
            rows.append(Row(case, logger, timings))
    return rows, suites[JUDGED].get_metadata()


def table(rows: list[Row]) -> list[str]:
    lines = [
        (
            "| operation | logger | this (ns) | baseline (ns) | floor (ns) | baseline/this | this/floor "
            "| this per version (ns) | baseline per version (ns) | noise |"
        ),
        "|---|---|--:|--:|--:|--:|--:|--:|--:|--:|",
    ]
    for row in rows:
        if row.case.scale:
            continue
        cells = [
            row.case.operation,
            LOGGER_LABELS[row.logger],
            *(number(row.timings[name].best) if name in row.timings else "—" for name in ("this", "baseline", "floor")),
            times(row.ratio("baseline", "this")),
            times(row.ratio("this", "floor")),
            number(row.per_version("this")),
            number(row.per_version("baseline")),
            f"{row.noise():+.0%}",
        ]
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def single(rows: list[Row], row: Row) -> Row | None:
    """The one-package row that a scale row is held against: the same
    operation and logger, one package among the standard library alone."""
    if row.case.scale.table:
        return None
    for other in rows:
        if (
            other.case.scale
            and other.case.scale.packages == 1
            and other.case.statement == row.case.statement
            and other.logger == row.logger
        ):
            return other
    return None


def scale_table(rows: list[Row]) -> list[str]:
    lines = [
        "| row | logger | this (ns) | baseline (ns) | baseline/this | this / its 1-package row | noise |",
        "|---|---|--:|--:|--:|--:|--:|",
    ]
    for row in rows:
        if not row.case.scale:
            continue
        one = single(rows, row)
        growth = row.timings["this"].best / one.timings["this"].best if one else None
        if row.case.walked:
            this, baseline = (
                f"{number(row.timings[name].best)} ({number(row.per_entry(name))} per entry)"
                for name in ("this", "baseline")
            )
        else:
            this, baseline = (number(row.timings[name].best) for name in ("this", "baseline"))
        cells = [
            row.case.operation,
            LOGGER_LABELS[row.logger],
            this,
            baseline,
            times(row.ratio("baseline", "this")),
            times(growth),
            f"{row.noise():+.0%}",
        ]
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def scale_targets(rows: list[Row], judge) -> None:
    """Per operation and logger, the worst scale row against each target."""
    scaled = [row for row in rows if row.case.scale and not row.case.walked]
    for operation, logger in itertools.product(SCALE_OPERATIONS, LOGGERS):
        mine = [row for row in scaled if row.case.statement == operation and row.logger == logger]
        if not mine:
            continue
        label = LOGGER_LABELS[logger]
        growth = max(mine, key=lambda row: row.timings["this"].best / single(rows, row).timings["this"].best)
        worst = growth.timings["this"].best / single(rows, growth).timings["this"].best
        judge(
            f"`{operation}` in every scale row within 1.3x of its 1-package row ({label})",
            f"worst {times(worst)} ({growth.case.scale.label})",
            worst <= 1.3,
        )
        slowest = min(mine, key=lambda row: row.ratio("baseline", "this"))
        gain = slowest.ratio("baseline", "this")
        judge(
            f"`{operation}` in every scale row at least 3x faster than the baseline ({label})",
            f"least {times(gain)} ({slowest.case.scale.label})",
            gain >= 3,
        )
    for row in rows:
        if row.case.walked:
            gain = row.ratio("baseline", "this")
            judge(
                f"`current` over {row.case.scale.label} at least 4x faster than the baseline per entry walked "
                f"({LOGGER_LABELS[row.logger]})",
                f"{times(gain)} ({number(row.per_entry('this'))} ns against {number(row.per_entry('baseline'))} ns)",
                gain >= 4,
            )


def targets(rows: list[Row]) -> list[str]:
    judged = {row.case.operation: row for row in rows if row.logger == JUDGED}
    lines = ["| target | figure | verdict |", "|---|---|---|"]

    def judge(target: str, figure: str, met: bool) -> None:
        lines.append(f"| {target} | {figure} | {'met' if met else '**missed**'} |")

    def speed(operation: str, faster: float, floor: float) -> None:
        gain = judged[operation].ratio("baseline", "this")
        cost = judged[operation].ratio("this", "floor")
        judge(f"`{operation}` at least {faster:g}x faster than the baseline", times(gain), gain >= faster)
        judge(f"`{operation}` at most {floor:g}x the floor", times(cost), cost <= floor)

    speed("current", 3, 1.5)
    speed("manager()", 3, 1.5)
    speed("last", 4, 3)
    speed("get_module", 4, 3)
    cost = judged["current function"].ratio("this", "floor")
    judge("`current function` at most 1.5x the floor", times(cost), cost <= 1.5)

    for operation in ("construct 10,000", "construct 10,000 shuffled"):
        gain = judged[operation].ratio("baseline", "this")
        judge(
            f"{operation.replace('construct', 'construction from')} versions at least 4x faster than the baseline",
            times(gain),
            gain >= 4,
        )

    def growth(shuffled: bool) -> list[tuple[Row, Row]]:
        sizes = sorted(
            (row for row in judged.values() if row.case.statement == CONSTRUCT and row.case.shuffled == shuffled),
            key=lambda row: row.case.versions,
        )
        return list(itertools.pairwise(sizes))

    # Cost per version c(n) grows no faster than log n when c(n) / log n never
    # rises as n does; between each pair of neighbouring sizes n1 < n2 that is
    # c(n2) / c(n1) <= log n2 / log n1.
    steps = []
    within = True
    for smaller, larger in growth(shuffled=False):
        rise = larger.per_version("this") / smaller.per_version("this")
        allowed = math.log(larger.case.versions) / math.log(smaller.case.versions)
        within &= rise <= allowed
        steps.append(f"{smaller.case.versions:,} → {larger.case.versions:,}: {rise:.2f}x (log allows {allowed:.2f}x)")
    judge("construction cost per version grows no faster than log n, from 2 to 1,000,000", "; ".join(steps), within)

    # Shuffled, from 10,000 versions on, no faster than the baseline's own.
    for smaller, larger in growth(shuffled=True):
        if smaller.case.versions < 10_000:
            continue
        rise = larger.per_version("this") / smaller.per_version("this")
        allowed = larger.per_version("baseline") / smaller.per_version("baseline")
        judge(
            f"shuffled construction cost per version grows no faster than the baseline's, "
            f"{smaller.case.versions:,} → {larger.case.versions:,}",
            f"{rise:.2f}x (baseline {allowed:.2f}x)",
            rise <= allowed,
        )

    current = {row.logger: row.timings["this"].best for row in rows if row.case.operation == "current"}
    added = current["shipped"] / current["passthrough"] - 1
    judge("shipped logger at its default level adds at most 10% to `current`", f"{added:+.0%}", added <= 0.10)
    scale_targets(rows, judge)
    return lines


def chart(rows: list[Row], path: Path) -> None:
    rows = [row for row in rows if not row.case.scale]
    per_call = [row for row in rows if not row.case.versions]
    tables = [row for row in rows if row.case.versions]
    figure, (left, right) = plt.subplots(1, 2, figsize=(14, 7), layout="constrained")
    bars(left, per_call, lambda row, name: row.timings[name].best, ("this", "baseline", "floor"))
    left.set_title("Per call")
    left.set_xlabel("ns per call (fastest value), lower is better")
    bars(right, tables, lambda row, name: row.per_version(name), ("this", "baseline"))
    right.set_title("Building the version table")
    right.set_xlabel("ns per version (fastest value), lower is better")
    figure.savefig(path, format="png", dpi=100)
    plt.close(figure)


def bars(axes, rows: list[Row], value, implementations: tuple[str, ...]) -> None:
    height = 0.8 / len(implementations)
    positions = range(len(rows))
    for offset, name in enumerate(implementations):
        axes.barh(
            [position + offset * height for position in positions],
            [value(row, name) if name in row.timings else 0 for row in rows],
            height=height,
            label=name,
        )
    axes.set_yticks([position + height * (len(implementations) - 1) / 2 for position in positions])
    axes.set_yticklabels([f"{row.case.operation} ({LOGGER_LABELS[row.logger]})" for row in rows])
    axes.invert_yaxis()
    axes.legend()


PROJECT = Path(__file__).resolve().parent.parent
# The figures go where readers look for them, between lines that mark them:
# the headline into the README, the table into docs/performance.md.
BEGIN = "<!-- benchmarks: written by benchmarks/report.py from the last make bench -->"
END = "<!-- end of benchmarks -->"
# The rows of docs/performance.md: operation and how the page names it.
PERFORMANCE_ROWS = {
    "current": "`manager.current`",
    "manager()": "`manager()`",
    "last": "`manager.last`",
    "get_module": '`get_module(module=..., version=..., current="#")`',
    "current function": "`get_module(package)`, the package's own function",
    "construct 100": "building from a dict of 100 versions",
    "construct 10,000": "building from a dict of 10,000 versions",
    "construct 1,000,000": "building from a dict of 1,000,000 versions",
    "construct 100 shuffled": "the same, shuffled, equal starts: 100 versions",
    "construct 10,000 shuffled": "10,000 versions",
    "construct 1,000,000 shuffled": "1,000,000 versions",
}


def headline(rows: list[Row]) -> list[str]:
    """The README's one paragraph: reading current and building a table,
    against plain Python, first with the shipped logger, which is what users
    run, then with the pass-through one, which the targets are judged by."""
    by_logger = {
        logger: {row.case.operation: row for row in rows if row.logger == logger} for logger in ("shipped", JUDGED)
    }
    shipped, passthrough = by_logger["shipped"], by_logger[JUDGED]
    return [
        f"With the `logger` the wheel installs (at its default level, DEBUG off), reading `current` takes "
        f"{number(shipped['current'].timings['this'].best)} ns, "
        f"{times(shipped['current'].ratio('baseline', 'this'))} faster than the same class in plain Python; "
        f"building a table of 10,000 versions takes {number(shipped['construct 10,000'].per_version('this'))} ns "
        f"a version ({times(shipped['construct 10,000'].ratio('baseline', 'this'))} faster). With a pass-through "
        f"`logger`, reading `current` takes {number(passthrough['current'].timings['this'].best)} ns "
        f"({times(passthrough['current'].ratio('baseline', 'this'))} faster). "
        "See [Performance](docs/performance.md)."
    ]


def performance_section(rows: list[Row]) -> list[str]:
    """The figures of docs/performance.md, for the pass-through logger, with
    the shipped logger's cost."""
    judged = {row.case.operation: row for row in rows if row.logger == JUDGED}
    lines = [
        "| operation (pass-through logger) | this | plain Python | floor | plain Python / this | this / floor |",
        "|---|--:|--:|--:|--:|--:|",
    ]
    for operation, label in PERFORMANCE_ROWS.items():
        row = judged[operation]
        unit = " per version" if row.case.versions else ""
        this, baseline = (
            row.per_version(name) if row.case.versions else row.timings[name].best for name in ("this", "baseline")
        )
        floor = f"{number(row.timings['floor'].best)} ns" if "floor" in row.timings else ""
        cost = times(row.ratio("this", "floor")) if "floor" in row.timings else ""
        lines.append(
            f"| {label} | {number(this)} ns{unit} | {number(baseline)} ns | {floor} | "
            f"{times(row.ratio('baseline', 'this'))} | {cost} |"
        )
    shipped = {row.case.operation: row for row in rows if row.logger != JUDGED}["current"].timings["this"].best
    passthrough = judged["current"].timings["this"].best
    lines += [
        "",
        f"With the shipped `logger` at its default level, reading `current` takes {number(shipped)} ns "
        f"({shipped / passthrough - 1:+.0%}).",
    ]
    return lines


def scale_section(rows: list[Row]) -> list[str]:
    """The scale rows of docs/performance.md, for the pass-through logger:
    each read against plain Python and against its 1-package row."""
    lines = [
        "| program (pass-through logger) | read | this | plain Python | plain Python / this | this / 1 package |",
        "|---|---|--:|--:|--:|--:|",
    ]
    walks = []
    for row in rows:
        if not row.case.scale or row.logger != JUDGED:
            continue
        if row.case.walked:
            walks += [
                "",
                f"`current` over a table of {row.case.scale.label}, walking {row.case.walked:,} entries: "
                f"{number(row.per_entry('this'))} ns per entry, against {number(row.per_entry('baseline'))} ns "
                f"in plain Python ({times(row.ratio('baseline', 'this'))}).",
            ]
            continue
        one = single(rows, row)
        lines.append(
            f"| {row.case.scale.label} | `{row.case.statement}` | {number(row.timings['this'].best)} ns | "
            f"{number(row.timings['baseline'].best)} ns | {times(row.ratio('baseline', 'this'))} | "
            f"{times(row.timings['this'].best / one.timings['this'].best)} |"
        )
    return lines + walks


SCALE_BEGIN = "<!-- scale benchmarks: written by benchmarks/report.py from the last make bench -->"
SCALE_END = "<!-- end of scale benchmarks -->"


def update_marked(path: Path, lines: list[str], begin: str = BEGIN, end: str = END) -> None:
    text = path.read_text()
    if begin not in text or end not in text:
        raise SystemExit(f"{path} lacks the lines that mark where the figures go")
    before, rest = text.split(begin, 1)
    after = rest.split(end, 1)[1]
    path.write_text(before + begin + "\n" + "\n".join(lines) + "\n" + end + after)


def write_report(quick: bool) -> None:
    rows, metadata = load(quick)
    markdown = "\n".join(
        [
            "# VersionManager timings",
            "",
            (
                f"Python {metadata['python_version']}, pyperf {metadata['perf_version']}, "
                f"{metadata['cpu_model_name']} ({metadata['cpu_count']} cores). The fastest value of each, "
                'in nanoseconds per operation; "noise" is how far above it the median lies, at worst in the '
                'row. "this" is the extension module, '
                '"baseline" the same contract in plain Python (tests/baseline.py), "floor" the '
                "least any implementation must do (benchmarks/README.md says what each floor is)."
            ),
            "",
            *table(rows),
            "",
            "## Scale",
            "",
            (
                "`current`, `last` and `get_module` read round-robin across the packages of a program "
                "of each shape (benchmarks/README.md says how each is made); nanoseconds per read."
            ),
            "",
            *scale_table(rows),
            "",
            "## Targets",
            "",
            "Judged with the pass-through logger, except the shipped logger's own cost and the scale rows, "
            "which name their logger.",
            "",
            *targets(rows),
            *([] if quick else ["", "![Timings per call and per version](chart.png)"]),
        ]
    )
    print(markdown)
    result_path("report.md", quick).write_text(markdown + "\n")
    chart(rows, result_path("chart.png", quick))
    if not quick:
        update_marked(PROJECT / "README.md", headline(rows))
        update_marked(PROJECT / "docs" / "performance.md", performance_section(rows))
        update_marked(PROJECT / "docs" / "performance.md", scale_section(rows), SCALE_BEGIN, SCALE_END)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="report on the smoke-test results")
    write_report(parser.parse_args().quick)


if __name__ == "__main__":
    main()
