"""python -m quorvantide: the version tables of a package at a chosen moment."""

import json
import os
import subprocess
import sys
from datetime import datetime
from importlib import import_module
from pathlib import Path

import pytest

import quorvantide.version_manager as vm
from conftest import run_interpreter
from quorvantide import _pinning, _timeline

TARIFF = {
    "__init__.py": """
        from datetime import date, datetime

        from quorvantide.version_manager import VersionManager

        versions = VersionManager(__name__, {
            "v1": date(2024, 1, 1),
            "v2": datetime(2025, 7, 1, 6, 0),
            "v3": date(2035, 1, 1),
        })
    """,
    "v1.py": "",
    "v2.py": "",
    "v3.py": "",
}

# "#" hands over to the package's own function, which asks another manager.
SHOP = {
    "__init__.py": """
        from datetime import date

        from quorvantide.version_manager import VersionManager

        versions = VersionManager(__name__, {"v1": date(2024, 1, 1), "#": date(2025, 1, 1)})
        inner = VersionManager(__name__, {"v2": date(2024, 6, 1)})

        globals()["#"] = lambda: inner.current
    """,
    "v1.py": "",
    "v2.py": "",
}


def quorvantide(tmp_path, *args):
    """Runs `python -m quorvantide ARGS` in `tmp_path`, where make_package
    writes its packages."""
    return run_interpreter(["-m", "quorvantide", *args], path=[tmp_path], check=False, cwd=tmp_path)


def only_manager(run):
    (manager,) = json.loads(run.stdout)["managers"]
    return manager


@pytest.mark.parametrize(
    "when, in_force",
    [
        pytest.param("2024-01-01", None, id="at the first start"),
        pytest.param("2024-01-01T00:00:00.000001", "v1", id="just after it"),
        pytest.param("2025-07-01", "v1", id="a plain date is midnight"),
        pytest.param("2025-07-01T06:00", "v1", id="at a start"),
        pytest.param("2025-07-01T06:00:00.000001", "v2", id="just after it"),
        pytest.param("2035-06-01", "v3", id="the newest"),
    ],
)
def test_the_version_in_force_is_what_current_returns(tmp_path, make_package, clock, when, in_force):
    pkg = make_package(TARIFF)
    run = quorvantide(tmp_path, pkg, "--at", when, "--json")
    manager = only_manager(run)
    assert run.returncode == (0 if in_force else 1)
    assert manager["current"] == (in_force and f"{pkg}.{in_force}")
    assert [entry["in_force"] for entry in manager["versions"]] == [name == in_force for name in ("v3", "v2", "v1")]
    assert manager["last"] == f"{pkg}.v3"

    # The library, its clock set to the same moment, agrees.
    clock(datetime.fromisoformat(when))
    versions = import_module(pkg).versions
    if in_force:
        assert versions.current.__name__ == manager["current"]
    else:
        with pytest.raises(ModuleNotFoundError):
            versions.current


@pytest.mark.smoke
def test_json_document(tmp_path, make_package):
    pkg = make_package(TARIFF)
    run = quorvantide(tmp_path, pkg, "--json", "--at", "2025-08-01T12:30")
    assert (run.returncode, run.stderr) == (0, "")
    assert json.loads(run.stdout) == {
        "package": pkg,
        "at": "2025-08-01T12:30:00",
        "managers": [
            {
                "attribute": "versions",
                "current": f"{pkg}.v2",
                "current_entry": {"name": "v2", "start": "2025-07-01T06:00:00"},
                "current_error": None,
                "last": f"{pkg}.v3",
                "last_error": None,
                "versions": [
                    {"name": "v3", "start": "2035-01-01T00:00:00", "in_force": False, "breaks": None},
                    {"name": "v2", "start": "2025-07-01T06:00:00", "in_force": True, "breaks": None},
                    {"name": "v1", "start": "2024-01-01T00:00:00", "in_force": False, "breaks": None},
                ],
            }
        ],
    }


@pytest.mark.parametrize(
    "when, marks, status",
    [
        ("2025-08-01T12:30", ["newest: {pkg}.v3", "in force: {pkg}.v2", ""], 0),
        ("2036-01-01", ["in force, newest: {pkg}.v3", "", ""], 0),
        ("2023-01-01", ["newest: {pkg}.v3", "", ""], 1),
    ],
)
def test_text_table(tmp_path, make_package, when, marks, status):
    pkg = make_package(TARIFF)
    run = quorvantide(tmp_path, pkg, "--at", when)
    at = datetime.fromisoformat(when)
    rows = [
        f"  v3  2035-01-01 00:00:00  {marks[0]}",
        f"  v2  2025-07-01 06:00:00  {marks[1]}",
        f"  v1  2024-01-01 00:00:00  {marks[2]}",
    ]
    nothing = [f'  nothing in force: ModuleNotFoundError: Module "{pkg}" current version not found'] if status else []
    assert run.returncode == status
    assert run.stdout.splitlines() == [
        f"{pkg} at {at} (local time)",
        "",
        f"{pkg}.versions, latest start first:",
        *(row.format(pkg=pkg).rstrip() for row in rows),
        *nothing,
    ]


def test_a_hash_entry_shows_what_the_package_function_returns(tmp_path, make_package):
    pkg = make_package(SHOP)
    run = quorvantide(tmp_path, pkg, "--at", "2025-03-01", "--json")
    assert run.returncode == 0
    versions, inner = json.loads(run.stdout)["managers"]
    assert (versions["attribute"], inner["attribute"]) == ("versions", "inner")
    assert versions["current"] == versions["last"] == f"{pkg}.v2"
    assert versions["current_entry"] == {"name": "#", "start": "2025-01-01T00:00:00"}
    assert [entry["in_force"] for entry in versions["versions"]] == [True, False]
    assert inner["current_entry"] == {"name": "v2", "start": "2024-06-01T00:00:00"}

    text = quorvantide(tmp_path, pkg, "--at", "2025-03-01").stdout
    assert f"  #   2025-01-01 00:00:00  in force, newest: {pkg}.v2" in text.splitlines()


def test_of_equal_starts_the_first_is_in_force(tmp_path, make_package):
    pkg = make_package(
        {
            "__init__.py": """
            from datetime import date
            from quorvantide.version_manager import VersionManager
            versions = VersionManager(__name__, [("b", date(2024, 1, 1)), ("a", date(2024, 1, 1))])
        """,
            "a.py": "",
            "b.py": "",
        }
    )
    manager = only_manager(quorvantide(tmp_path, pkg, "--at", "2024-02-01", "--json"))
    assert manager["current"] == f"{pkg}.b"
    assert [(entry["name"], entry["in_force"]) for entry in manager["versions"]] == [("b", True), ("a", False)]


def test_a_manager_with_nothing_in_force_fails_with_one_line(tmp_path, make_package):
    pkg = make_package(
        {
            "__init__.py": """
            from datetime import date
            from quorvantide.version_manager import VersionManager
            early = VersionManager(__name__, {"v1": date(2024, 1, 1)})
            late = VersionManager(__name__, {"v2": date(2030, 1, 1)})
            empty = VersionManager(__name__, {})
        """,
            "v1.py": "",
            "v2.py": "",
        }
    )
    run = quorvantide(tmp_path, pkg, "--at", "2025-01-01", "--json")
    assert run.returncode == 1
    early, late, empty = json.loads(run.stdout)["managers"]
    assert (early["current"], late["current"], empty["current"]) == (f"{pkg}.v1", None, None)
    assert (late["current_entry"], late["last"], empty["last"], empty["versions"]) == (None, f"{pkg}.v2", None, [])
    assert run.stderr.splitlines() == [
        f"python -m quorvantide: {pkg}.{name}: no version in force at 2025-01-01 00:00:00: "
        f'ModuleNotFoundError: Module "{pkg}" current version not found'
        for name in ("late", "empty")
    ]


def test_a_chosen_version_that_cannot_be_imported(tmp_path, make_package):
    pkg = make_package(
        {
            "__init__.py": """
            from datetime import date
            from quorvantide.version_manager import VersionManager
            versions = VersionManager(__name__, {"v1": date(2024, 1, 1), "v9": date(2025, 1, 1)})
        """,
            "v1.py": "",
        }
    )
    run = quorvantide(tmp_path, pkg, "--at", "2025-06-01", "--json")
    manager = only_manager(run)
    assert run.returncode == 1
    assert (manager["current"], manager["last"]) == (None, None)
    assert manager["current_entry"] == {"name": "v9", "start": "2025-01-01T00:00:00"}
    error = {"type": "ModuleNotFoundError", "message": f'Module "{pkg}.v9" not found', "file": None, "line": None}
    assert manager["current_error"] == manager["last_error"] == error
    assert run.stderr.splitlines() == [
        f"python -m quorvantide: {pkg}.versions: version v9 (in force and newest) cannot be imported: "
        f'ModuleNotFoundError: Module "{pkg}.v9" not found'
    ]
    text = quorvantide(tmp_path, pkg, "--at", "2025-06-01").stdout.splitlines()
    assert (
        text[3] == f'  v9  2025-01-01 00:00:00  in force, newest, but ModuleNotFoundError: Module "{pkg}.v9" not found'
    )


@pytest.mark.parametrize(
    "files, args, message",
    [
        pytest.param(
            TARIFF,
            ["{pkg}", "--at", "1 July"],
            "argument --at: not an ISO 8601 date or datetime: '1 July' (see --help)",
            id="not a date",
        ),
        pytest.param(
            TARIFF,
            ["{pkg}", "--at", "2025-13-01"],
            "argument --at: not an ISO 8601 date or datetime: '2025-13-01' (see --help)",
            id="no such month",
        ),
        pytest.param(
            TARIFF,
            ["{pkg}", "--at", "2025-07-01T06:00+02:00"],
            "argument --at: not naive local time (it has a time zone): '2025-07-01T06:00+02:00' (see --help)",
            id="with a time zone",
        ),
        pytest.param(
            TARIFF, ["{pkg}", "--when", "2025"], "unrecognized arguments: --when 2025 (see --help)", id="unknown option"
        ),
        pytest.param(TARIFF, [], "the following arguments are required: PACKAGE (see --help)", id="no package"),
        pytest.param(
            TARIFF,
            ["{pkg}_missing"],
            "cannot import {pkg}_missing: ModuleNotFoundError: No module named '{pkg}_missing'",
            id="no such package",
        ),
        pytest.param(
            {"__init__.py": "1 / 0\n"},
            ["{pkg}"],
            "cannot import {pkg}: ZeroDivisionError: division by zero (at {pkg}/__init__.py:1)",
            id="package fails",
        ),
        pytest.param(TARIFF, ["{pkg}.v1"], "{pkg}.v1 has no VersionManager among its attributes", id="no manager"),
    ],
)
def test_unusable_input_fails_with_status_2_and_one_line(tmp_path, make_package, files, args, message):
    pkg = make_package(files)
    run = quorvantide(tmp_path, *(arg.format(pkg=pkg) for arg in args))
    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr.splitlines() == ["python -m quorvantide: " + message.format(pkg=pkg)]


def test_a_broken_logger_fails_with_status_2_and_its_note_on_one_line(tmp_path):
    (tmp_path / "logger.py").write_text("import logging\n")
    run = quorvantide(tmp_path, "postage")
    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr.splitlines() == [
        "python -m quorvantide: cannot import quorvantide.version_manager: TypeError: 'module' object is not "
        f"callable (the module 'logger' found is {tmp_path / 'logger.py'}; quorvantide.version_manager needs "
        "logging(*, prefix) from it, returning a decorator)"
    ]


def test_help_shows_an_example(tmp_path):
    run = quorvantide(tmp_path, "--help")
    assert run.returncode == 0
    assert "python -m quorvantide postage --at 2025-07-01" in run.stdout


def test_the_examples_of_help_run_where_it_says(tmp_path):
    # The help says its examples run from the root of a checkout; each must
    # then find its package and succeed, but the --diff of breaking_postage,
    # whose status 1 says that v3 breaks callers of v2.
    help_text = quorvantide(tmp_path, "--help").stdout
    assert "from the root of a checkout of quorvantide" in help_text
    examples = [line.strip() for line in help_text.splitlines() if line.startswith("  PYTHONPATH=examples ")]
    assert len(examples) == 5
    root = Path(__file__).resolve().parent.parent
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    env["PATH"] = f"{Path(sys.executable).parent}{os.pathsep}{env.get('PATH', '')}"
    for example in examples:
        run = subprocess.run(["bash", "-c", example], cwd=root, env=env, capture_output=True, text=True, timeout=120)
        # --check gives its verdict on stderr, the tables go to stdout.
        assert run.returncode == (1 if "breaking_postage --diff" in example else 0), (example, run.stderr)
        assert "postage" in (run.stderr if "--check" in example else run.stdout), example


def test_without_at_the_moment_is_now(tmp_path, make_package):
    pkg = make_package(
        {
            "__init__.py": """
            from datetime import date
            from quorvantide.version_manager import VersionManager
            versions = VersionManager(__name__, {"v1": date(2000, 1, 1), "v2": date(2999, 1, 1)})
        """,
            "v1.py": "",
            "v2.py": "",
        }
    )
    before = datetime.now()
    run = quorvantide(tmp_path, pkg, "--json")
    after = datetime.now()
    document = json.loads(run.stdout)
    assert before <= datetime.fromisoformat(document["at"]) <= after
    assert document["managers"][0]["current"] == f"{pkg}.v1"


@pytest.mark.parametrize(
    "when", [pytest.param("2023-01-01", id="current raises"), pytest.param("2025-03-01", id="current returns")]
)
@pytest.mark.in_process
def test_reading_a_manager_restores_the_clock(make_package, when):
    pkg = make_package(SHOP)
    real = vm.datetime
    reading = _timeline.read("versions", import_module(pkg).versions, datetime.fromisoformat(when))
    assert vm.datetime is real
    assert _pinning.moment() is None
    assert (reading.current is None) == (when < "2024")


@pytest.mark.in_process
def test_the_pin_is_let_go_when_the_block_fails():
    real = vm.datetime
    with pytest.raises(LookupError), _timeline.pinned_at(datetime(2025, 1, 1)) as moment:
        assert _pinning.moment() is moment == datetime(2025, 1, 1)
        assert vm.datetime is real
        raise LookupError
    assert _pinning.moment() is None


def test_a_reader_that_goes_away_ends_the_output_quietly(tmp_path, make_package):
    # Longer than a pipe holds, so that the command is still writing when
    # the reader closes its end, as `... | head` does.
    pkg = make_package(
        {
            "__init__.py": """
                import sys
                from datetime import date, timedelta
                from quorvantide.version_manager import VersionManager
                versions = VersionManager(__name__, [("#", date(2000, 1, 1) + timedelta(days=i)) for i in range(5000)])
                globals()["#"] = lambda: sys.modules[__name__]
            """,
        }
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")]))
    process = subprocess.Popen(
        [sys.executable, "-m", "quorvantide", pkg, "--at", "2001-01-01"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        cwd=tmp_path,
        env=env,
    )
    process.stdout.read(100)
    process.stdout.close()
    stderr = process.stderr.read()
    assert process.wait(timeout=120) == 0
    assert stderr == b""


def test_the_table_marks_the_versions_that_can_never_be_in_force(tmp_path, make_package):
    # The same judgement as --check's: a date is midnight, so v2b ties with
    # v2; nothing comes after datetime.max.
    pkg = make_package(
        {
            "__init__.py": """
            from datetime import date, datetime
            from quorvantide.version_manager import VersionManager
            versions = VersionManager(__name__, [
                ("v3", datetime.max), ("v2", datetime(2025, 1, 1)), ("v2b", date(2025, 1, 1)), ("v1", date(2024, 1, 1)),
            ])
        """,
            **{f"{name}.py": "" for name in ("v1", "v2", "v2b", "v3")},
        }
    )
    run = quorvantide(tmp_path, pkg, "--at", "2025-06-01")
    assert run.stdout.splitlines()[3:] == [
        f"  v3   9999-12-31 23:59:59.999999  newest: {pkg}.v3; never in force",
        f"  v2   2025-01-01 00:00:00         in force: {pkg}.v2",
        "  v2b  2025-01-01 00:00:00         never in force",
        "  v1   2024-01-01 00:00:00",
    ]


@pytest.mark.parametrize("code", [0, 3])
def test_a_version_in_force_that_raises_system_exit_is_reported(tmp_path, make_package, code):
    pkg = make_package(
        {
            "__init__.py": """
            from datetime import date
            from quorvantide.version_manager import VersionManager
            versions = VersionManager(__name__, {"v1": date(2024, 1, 1)})
        """,
            "v1.py": f"raise SystemExit({code})\n",
        }
    )
    run = quorvantide(tmp_path, pkg, "--at", "2025-06-01")
    assert run.returncode == 1
    assert run.stderr.splitlines() == [
        f"python -m quorvantide: {pkg}.versions: version v1 (in force and newest) cannot be imported: "
        f"SystemExit: {code} (at {pkg}/v1.py:1)"
    ]
