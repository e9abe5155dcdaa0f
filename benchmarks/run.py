"""Runs the benchmark for both logger variants, in processes of their own
since the module imports `logger` only once, then the report.

    python benchmarks/run.py [--quick]

`make bench` runs it (`make bench QUICK=1` adds --quick). The pyperf results
go to benchmarks/results/passthrough.json and shipped.json; with --quick all
files written end in .tmp, so a smoke test leaves the committed results alone.
"""

import argparse
import subprocess
import sys
from pathlib import Path

import report
from bench import CASES, LOGGERS, SCALE_PASSES

BENCH = Path(__file__).resolve().parent / "bench.py"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="one value of each, for a smoke test")
    quick = parser.parse_args().quick

    report.RESULTS.mkdir(exist_ok=True)
    for logger in LOGGERS:
        report.raw_path(logger, quick).unlink(missing_ok=True)
    options = ["--quick"] if quick else []
    # Case by case, both variants in turn: a change in the machine's load
    # during the run then weighs on both alike. The scale rows come last, in
    # SCALE_PASSES passes over them all, each adding its values to the
    # results of the passes before: the values of a row are then taken
    # minutes apart, and a burst of other work on a shared machine weighs on
    # some of them, not all. A quick run, whose figures are not for
    # reading, runs every case in one process per variant.
    if quick:
        order = [None]
    else:
        scale = [case for case in CASES if case.scale]
        order = [case for case in CASES if not case.scale] + scale * SCALE_PASSES
    for case in order:
        for logger in LOGGERS:
            raw = report.raw_path(logger, quick)
            command = [sys.executable, str(BENCH), "--logger", logger, "--append", str(raw)]
            if case:
                command += ["--case", case.operation]
            subprocess.run([*command, *options], check=True)
    report.write_report(quick)


if __name__ == "__main__":
    main()
