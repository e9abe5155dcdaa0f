"""Memory that VersionManager keeps per version module it has handed out.

Whatever the module remembers between calls (the modules found in
sys.modules, the dotted names, what it knows of each namespace's keys) is
allocated through Python's allocator, so tracemalloc sees it. This imports
`count` version modules, spread over packages of 8, reads each once through
`get_module`, and prints the memory the reads left allocated, per module
read; then it drops the modules from sys.modules and prints what is still
held, which should be nothing.

    python benchmarks/memory.py [COUNT ...]

Run it with the Python of the environment whose build is to be measured, for
example `.venv/bin/python benchmarks/memory.py`. The reads make no objects
of their own, so everything they leave allocated is the module's.
"""

from __future__ import annotations

import argparse
import gc
import importlib
import sys
import tempfile
import tracemalloc
import weakref
from pathlib import Path

import baseline
from quorvantide.version_manager import VersionManager

PER_PACKAGE = 8


def import_modules(root: Path, prefix: str, count: int) -> list[tuple[str, str]]:
    """`count` version modules, imported, as (package, version) pairs."""
    pairs = []
    for number in range(count):
        package, version = f"{prefix}_{number // PER_PACKAGE:04d}", f"v{number % PER_PACKAGE + 1}"
        directory = root / package
        directory.mkdir(exist_ok=True)
        (directory / "__init__.py").write_text(f'"""Package {package}."""\n')
        (directory / f"{version}.py").write_text(f'"""Version {version} of {package}."""\n\nVERSION = {version!r}\n')
        pairs.append((package, version))
    importlib.invalidate_caches()
    for package, version in pairs:
        importlib.import_module(f"{package}.{version}")
    return pairs


def read_all(cls: type, pairs: list[tuple[str, str]]) -> None:
    get_module = cls.get_module
    for package, version in pairs:
        get_module(module=package, version=version, current="#")


def measure(root: Path, cls: type, count: int) -> tuple[float, float, int]:
    """Bytes per module read left allocated by the reads, bytes still held
    per module once the modules have left sys.modules (a hash table keeps
    its capacity when its entries go, as a dict does), and how many of the
    modules something still keeps alive then."""
    prefix = f"qvt_memory_{cls.__module__.replace('.', '_')}_{count}"
    pairs = import_modules(root, prefix, count)
    names = [name for name in sys.modules if name.startswith(prefix)]
    alive = [weakref.ref(sys.modules[name]) for name in names]
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    read_all(cls, pairs)
    read_all(cls, pairs)  # a second read finds what the first remembered: nothing more
    held = tracemalloc.get_traced_memory()[0] - before
    for name in names:
        del sys.modules[name]
    gc.collect()
    left = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    return held / count, left / count, sum(ref() is not None for ref in alive)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("counts", nargs="*", type=int, default=[100, 1_000, 10_000])
    counts = parser.parse_args().counts
    print(
        "| version modules read | bytes held per module | once they left sys.modules | modules kept alive "
        "| plain Python: held | once they left | kept alive |"
    )
    print("|--:|--:|--:|--:|--:|--:|--:|")
    with tempfile.TemporaryDirectory(prefix="qvt-memory-") as directory:
        sys.path.insert(0, directory)
        for count in counts:
            figures = [
                *measure(Path(directory), VersionManager, count),
                *measure(Path(directory), baseline.VersionManager, count),
            ]
            print(f"| {count:,} | " + " | ".join(f"{figure:,.0f}" for figure in figures) + " |")


if __name__ == "__main__":
    main()
