"""Proves that the package can be shipped and installed as a user gets it.

Run by `make package-check` on the release build that the Makefile makes
once from the sources as they stand: an sdist (`python -m build --sdist`),
and the wheel built from that sdist alone, which could not have been built
had the sdist lacked anything the build needs. Then:

1. the sdist must hold every file that git tracks outside .ci/;
2. the wheel must hold the two extension modules, the Python files, the
   type stubs, py.typed and the license, and no C++ sources;
3. the wheel must carry a manylinux tag, which `auditwheel show` confirms
   from the symbols its extensions use: PyPI takes no other Linux wheel;
4. the wheel is installed, without any package index, into a new virtual
   environment, which imports both packages from its own site-packages,
   pins a moment through the second extension, lists the pytest plugin
   among its entry points and runs examples/demo.py;
5. the test tools are added to that environment as wheels only (so nothing
   there is compiled), and the smoke tests of each tool (the command line,
   --check, the pytest plugin, an example of README.md) run against the
   installed wheel. make test has run the whole suite on the same wheel.
"""

from __future__ import annotations

import argparse
import fnmatch
import os
import shutil
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# What an installed package needs, as paths inside the wheel.
WHEEL_MUST_HOLD = [
    "quorvantide/__init__.py",
    "quorvantide/__init__.pyi",
    "quorvantide/__main__.py",
    "quorvantide/_timeline.py",
    "quorvantide/_pinned.py",
    "quorvantide/_judge.py",
    "quorvantide/_failures.py",
    "quorvantide/_marker.py",
    "quorvantide/pytest_plugin.py",
    "quorvantide/_pinning.cpython-313-*.so",
    "quorvantide/_pinning.pyi",
    "quorvantide/version_manager.cpython-313-*.so",
    "quorvantide/version_manager.pyi",
    "quorvantide/py.typed",
    "logger/__init__.py",
    "logger/__init__.pyi",
    "logger/_calls.cpython-313-*.so",
    "logger/_calls.pyi",
    "logger/py.typed",
    "quorvantide-*.dist-info/licenses/LICENSE",
]
WHEEL_MUST_NOT_HOLD = ["*.cpp", "*.hpp", "*CMakeLists.txt"]
# CI's own script is no part of what a user builds from.
SDIST_MAY_LACK = [".ci/*"]


class CheckFailed(Exception):
    pass


def run(
    command: list[str | Path], cwd: Path | None = None, env: dict[str, str] | None = None
) -> subprocess.CompletedProcess[str]:
    print("+", " ".join(map(str, command)), flush=True)
    result = subprocess.run(list(map(str, command)), cwd=cwd, env=env, text=True, capture_output=True)
    if result.returncode != 0:
        raise CheckFailed(f"exit {result.returncode}\n{result.stdout}\n{result.stderr}")
    return result


def only_file(directory: Path, pattern: str) -> Path:
    found = sorted(directory.glob(pattern))
    if len(found) != 1:
        raise CheckFailed(f"expected one {pattern} in {directory}, found {[p.name for p in found]}")
    return found[0]


def check_wheel(wheel: Path) -> None:
    names = zipfile.ZipFile(wheel).namelist()
    missing = [pattern for pattern in WHEEL_MUST_HOLD if not fnmatch.filter(names, pattern)]
    unwanted = [name for name in names if any(fnmatch.fnmatch(name, p) for p in WHEEL_MUST_NOT_HOLD)]
    if missing or unwanted:
        raise CheckFailed(f"{wheel.name}: missing {missing}, should not hold {unwanted}")
    print(f"{wheel.name}: {len(names)} files, stubs and extensions present")


def check_platform(wheel: Path, auditwheel: Path) -> None:
    # name-version-python-abi-platform.whl; a platform may be several tags
    # joined by dots, each of which must be a manylinux one.
    platforms = wheel.stem.split("-")[-1].split(".")
    if not all(platform.startswith("manylinux") for platform in platforms):
        raise CheckFailed(f"{wheel.name}: tagged {'.'.join(platforms)}, not manylinux; PyPI refuses it")
    shown = run([auditwheel, "show", wheel]).stdout
    consistent = " ".join(shown.split())
    if not any(f'consistent with the following platform tag: "{platform}"' in consistent for platform in platforms):
        raise CheckFailed(f"auditwheel does not confirm the tag {'.'.join(platforms)}:\n{shown}")
    print(shown.strip())


def check_sdist(sdist: Path) -> None:
    with tarfile.open(sdist) as archive:
        # Every member sits under one top directory, name-version/.
        names = {name.partition("/")[2] for name in archive.getnames()}
    tracked = run(["git", "ls-files"], cwd=ROOT).stdout.split()
    missing = [
        name for name in tracked if name not in names and not any(fnmatch.fnmatch(name, p) for p in SDIST_MAY_LACK)
    ]
    if missing:
        raise CheckFailed(f"{sdist.name} lacks tracked files: {missing}")
    print(f"{sdist.name}: all {len(tracked)} tracked files present")


def check_install(wheel: Path, python: str, out: Path) -> None:
    venv = out / "venv"
    run([python, "-m", "venv", venv])
    venv_python = venv / "bin" / "python"
    run([venv_python, "-m", "pip", "install", "--quiet", "--no-index", wheel])
    # Outside the project and with no PYTHONPATH, only the environment's own
    # site-packages can supply the packages.
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    where = run(
        [
            venv_python,
            "-c",
            "import quorvantide.version_manager as vm, logger, logger._calls as calls\n"
            "print(vm.__file__); print(logger.__file__); print(calls.__file__)\n"
            "print(vm.VersionManager('pkg').module)",
        ],
        cwd=out,
        env=env,
    ).stdout.splitlines()
    site = run([venv_python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"], env=env).stdout.strip()
    if where[-1] != "pkg" or not all(path.startswith(site + os.sep) for path in where[:-1]):
        raise CheckFailed(f"imported from the wrong place, or failed to construct a manager: {where}")
    pinning = run(
        [
            venv_python,
            "-c",
            "from datetime import date\nfrom importlib.metadata import entry_points\nimport quorvantide\n"
            "print([e.value for e in entry_points(group='pytest11') if e.name == 'quorvantide'])\n"
            "with quorvantide.pinned(date(2025, 1, 1)) as moment: print(moment)",
        ],
        cwd=out,
        env=env,
    ).stdout.splitlines()
    if pinning != ["['quorvantide.pytest_plugin']", "2025-01-01 00:00:00"]:
        raise CheckFailed(f"the pytest plugin is not registered, or pinned() failed: {pinning}")
    demo = run([venv_python, ROOT / "examples" / "demo.py"], cwd=out, env=env).stdout
    if "Version table" not in demo or "ModuleNotFoundError" not in demo:
        raise CheckFailed(f"the demo's output is not what it prints:\n{demo}")
    print(demo)
    print(f"installed into {venv}; imports and the demo run from {site}")

    # The test tools from the index, as wheels only: with no compiler at hand
    # nothing may need building, and the package itself is already there.
    run([venv_python, "-m", "pip", "install", "--quiet", "--only-binary=:all:", f"{wheel}[test]"], env=env)
    # From the project root, so that pytest reads its settings and test paths;
    # the sources sit under src/, out of the import path.
    tests = run([venv_python, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-m", "smoke"], cwd=ROOT, env=env).stdout
    print(tests.strip().splitlines()[-1])
    print(f"the smoke tests passed against the wheel installed in {venv}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", required=True, help="Python 3.13 that makes the new virtual environment")
    parser.add_argument("--release", required=True, type=Path, help="directory holding the sdist and its wheel")
    parser.add_argument("--out", required=True, type=Path, help="directory for the artefacts, emptied first")
    args = parser.parse_args()
    out: Path = args.out.resolve()
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    try:
        check_sdist(only_file(args.release, "quorvantide-*.tar.gz"))
        wheel = only_file(args.release, "quorvantide-*.whl").resolve()
        check_wheel(wheel)
        check_platform(wheel, Path(sys.executable).parent / "auditwheel")
        check_install(wheel, args.python, out)
    except CheckFailed as failure:
        print(f"package check failed: {failure}", file=sys.stderr)
        return 1
    print("package check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
