"""Instructions per operation under callgrind, for comparing two builds.

pyperf's timings move with whatever else the cores are doing; callgrind's
instruction counts do not, so a change of a few instructions on a hot path
shows even on a busy machine. Each operation runs N and 2N times in a process
of its own under callgrind, and the difference of the two totals, divided by
N, is its cost. The client package and table are the ones bench.py times
(with the logger installed beside the module).

    python benchmarks/icount.py [--calls N] [--case NAME ...]

Run it with the Python of the environment whose build is to be measured, for
example `.venv/bin/python benchmarks/icount.py`; valgrind must be on PATH.
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

SET_UP = """
import sys
sys.path.insert(0, {directory!r})
from datetime import date, datetime, timedelta
from quorvantide.version_manager import VersionManager
import qvt_icount, qvt_icount.v1, qvt_icount.v3

manager = VersionManager(
    "qvt_icount", {{"v1": date(2024, 1, 1), "v2": datetime(2025, 7, 1, 6, 0), "v3": date(2035, 1, 1)}}
)
start = datetime(2000, 1, 1)
table = {{
    f"v{{day}}": (start + timedelta(days=day)).date() if day % 2 else start + timedelta(days=day, hours=12)
    for day in range(10_000)
}}
get_module = VersionManager.get_module
manager.current, manager(), manager.last, VersionManager("qvt_icount", table)
get_module(module="qvt_icount", version="v1", current="#")
"""

# name: (statement, how many times fewer calls it gets than the others)
CASES = {
    "current": ("manager.current", 1),
    "manager()": ("manager()", 1),
    "last": ("manager.last", 1),
    "get_module": ("get_module(module='qvt_icount', version='v1', current='#')", 1),
    "construct 10,000": ("VersionManager('qvt_icount', table)", 100),
}


def client_package(directory: Path) -> None:
    package = directory / "qvt_icount"
    package.mkdir()
    (package / "__init__.py").write_text("from . import v2\n\n\ndef current():\n    return v2\n")
    for version in ("v1", "v2", "v3"):
        (package / f"{version}.py").write_text("")


def instructions(directory: Path, statement: str, calls: int) -> int:
    script = directory / "script.py"
    set_up = textwrap.dedent(SET_UP).format(directory=str(directory))
    script.write_text(f"{set_up}\nfor _ in range({calls}):\n    {statement}\n")
    out = directory / "callgrind.out"
    subprocess.run(
        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, str(script)],
        check=True,
        capture_output=True,
        env={**os.environ, "PYTHONHASHSEED": "0"},
    )
    found = re.search(r"^(?:summary|totals): (\d+)", out.read_text(), re.M)
    if found is None:
        raise SystemExit(f"no total in {out}")
    return int(found.group(1))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=2000, help="N, the calls of a per-call operation (default 2000)")
    parser.add_argument("--case", action="append", choices=CASES, help="one case (may be repeated; default: all)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as name:
        directory = Path(name)
        client_package(directory)
        for case in args.case or CASES:
            statement, fewer = CASES[case]
            calls = max(args.calls // fewer, 5)
            once, twice = instructions(directory, statement, calls), instructions(directory, statement, 2 * calls)
            print(f"{case:18} {(twice - once) / calls:14,.0f} instructions per operation", flush=True)


if __name__ == "__main__":
    main()
