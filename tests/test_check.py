"""python -m quorvantide PACKAGE --check, and what the command does with a
package that prints or fails while it is imported."""

import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from conftest import run_interpreter


def quorvantide(tmp_path, *args):
    return run_interpreter(["-m", "quorvantide", *args], path=[tmp_path], check=False, cwd=tmp_path)


def package(table, **versions):
    """A package with one manager, `versions`, over `table` (Python text),
    and a module for each keyword argument, with that text."""
    return {
        "__init__.py": f"""
            from datetime import date, datetime, timezone
            from quorvantide.version_manager import VersionManager
            versions = VersionManager(__name__, {table})
        """,
        **{f"{name}.py": text for name, text in versions.items()},
    }


SOUND = package('{"v1": date(2024, 1, 1), "v2": datetime(2025, 7, 1, 6, 0)}', v1="", v2="")


@pytest.mark.smoke
def test_a_sound_package_passes(tmp_path, make_package):
    pkg = make_package(SOUND)
    run = quorvantide(tmp_path, pkg, "--check")
    assert (run.returncode, run.stdout) == (0, "")
    assert run.stderr == f"python -m quorvantide: {pkg}: no problem in 1 manager, 2 versions\n"


# Where the one manager of package() is built, as the reports name it.
BUILT = " (manager built at {pkg}/__init__.py:4)"


@pytest.mark.parametrize(
    "files, line",
    [
        pytest.param(
            package('{"v1": date(2024, 1, 1), "v2": date(2099, 1, 1)}', v1="", v2="RATE = 1 / 0\n"),
            "versions v2: cannot be imported: ZeroDivisionError: division by zero (at {pkg}/v2.py:1)",
            id="raises on import",
        ),
        pytest.param(
            package('{"v1": date(2024, 1, 1), "v2": date(2099, 1, 1)}', v1="import {pkg}_missing_helper\n", v2=""),
            "versions v1: cannot be imported: ModuleNotFoundError: No module named '{pkg}_missing_helper' "
            "(at {pkg}/v1.py:1)",
            id="imports what is missing",
        ),
        pytest.param(
            package('{"v1": date(2024, 1, 1), "v2": date(2099, 1, 1)}', v1=""),
            'versions v2: cannot be imported: ModuleNotFoundError: Module "{pkg}.v2" not found' + BUILT,
            id="no such module",
        ),
        pytest.param(
            package('{"v1": date(2024, 1, 1), "v2": date(2025, 1, 1)}', v1="", v2="\n\ndef price(:\n"),
            "versions v2: cannot be imported: SyntaxError: invalid syntax (at {pkg}/v2.py:3)",
            id="syntax error",
        ),
        pytest.param(
            package('{"v1": "2024-01-01"}', v1=""),
            "versions v1: start '2024-01-01' is a str, not a date or datetime" + BUILT,
            id="start as text",
        ),
        pytest.param(
            package('{"v1": datetime(2025, 1, 1, tzinfo=timezone.utc)}', v1=""),
            "versions v1: start 2025-01-01T00:00:00+00:00 is aware, but the managers' clock reads naive local time"
            + BUILT,
            id="aware",
        ),
        # The table is the manager's own list, which a program can append to.
        pytest.param(
            {
                **package('{"v1": date(2024, 1, 1)}', v1="", v0=""),
                "__init__.py": """
            from datetime import date, datetime, timezone
            from quorvantide.version_manager import VersionManager
            versions = VersionManager(__name__, {"v1": date(2024, 1, 1)})
            versions.versions.append(("v0", datetime(2020, 1, 1, tzinfo=timezone.utc)))
          """,
            },
            "versions v0: start 2020-01-01T00:00:00+00:00 is aware, but the managers' clock reads naive local time"
            + BUILT,
            id="aware appended",
        ),
        pytest.param(
            {
                **package("{}", v1=""),
                "__init__.py": """
            from datetime import date
            from quorvantide.version_manager import VersionManager
            class Day(date):
                pass
            versions = VersionManager(__name__, {"v1": Day(2024, 1, 1)})
          """,
            },
            "versions v1: start 2024-01-01 is a Day, a kind of date that the managers' clock cannot compare with: "
            "give a datetime, or a plain date for midnight (manager built at {pkg}/__init__.py:6)",
            id="date subclass",
        ),
        pytest.param(
            package('[("v2", date(2025, 1, 1)), ("v1", date(2025, 1, 1))]', v1="", v2=""),
            "versions v1: is never in force: v2 starts at the same moment, 2025-01-01 00:00:00, and comes before it "
            "in the table" + BUILT,
            id="shadowed",
        ),
        # A plain date is midnight: the same rule as two equal datetimes.
        pytest.param(
            package('[("v2", datetime(2025, 1, 1)), ("v1", date(2025, 1, 1))]', v1="", v2=""),
            "versions v1: is never in force: v2 starts at the same moment, 2025-01-01 00:00:00, and comes before it "
            "in the table" + BUILT,
            id="date beside midnight",
        ),
        pytest.param(
            package('{"v1": date(2024, 1, 1), "v2": datetime.max}', v1="", v2=""),
            "versions v2: is never in force: it starts at 9999-12-31 23:59:59.999999, and no moment comes after it"
            + BUILT,
            id="datetime.max",
        ),
        pytest.param(
            package("{}"),
            "versions: has no version: `current` and `last` raise ModuleNotFoundError whenever they are read" + BUILT,
            id="empty",
        ),
        pytest.param(
            package('{"#": date(2025, 1, 1)}'),
            'versions #: cannot be imported: AttributeError: Attribute "{pkg}"."#" not found' + BUILT,
            id="no package function",
        ),
        # What a version raises at import is its fault, whatever it is.
        pytest.param(
            package('{"v1": date(2024, 1, 1)}', v1="\nraise SystemExit(0)\n"),
            "versions v1: cannot be imported: SystemExit: 0 (at {pkg}/v1.py:2)",
            id="SystemExit(0)",
        ),
        pytest.param(
            package('{"v1": date(2024, 1, 1)}', v1="raise SystemExit(3)\n"),
            "versions v1: cannot be imported: SystemExit: 3 (at {pkg}/v1.py:1)",
            id="SystemExit(3)",
        ),
        pytest.param(
            package('{"v1": date(2024, 1, 1)}', v1="raise KeyboardInterrupt\n"),
            "versions v1: cannot be imported: KeyboardInterrupt (at {pkg}/v1.py:1)",
            id="KeyboardInterrupt",
        ),
    ],
)
def test_each_fault_is_one_line_and_status_1(tmp_path, make_package, files, line):
    pkg = make_package(files)
    run = quorvantide(tmp_path, pkg, "--check")
    assert run.returncode == 1, run.stderr
    assert run.stdout.splitlines() == [f"{pkg}." + line.format(pkg=pkg)]
    assert run.stderr.startswith(f"python -m quorvantide: {pkg}: 1 problem in 1 manager")


def test_a_version_that_raises_system_exit_does_not_end_the_check(tmp_path, make_package):
    pkg = make_package(
        package(
            '{"v1": date(2024, 1, 1), "v2": date(2025, 1, 1), "v3": date(2026, 1, 1)}',
            v1="raise SystemExit(0)\n",
            v2="raise KeyboardInterrupt\n",
            v3="1 / 0\n",
        )
    )
    run = quorvantide(tmp_path, pkg, "--check")
    assert run.returncode == 1
    assert [line.split(":")[0] for line in run.stdout.splitlines()] == [
        f"{pkg}.versions v3",
        f"{pkg}.versions v2",
        f"{pkg}.versions v1",
    ]


def test_a_manager_built_elsewhere_is_placed_where_it_was_built(tmp_path, make_package):
    pkg = make_package(
        {
            "__init__.py": """
            from {pkg}.tables import versions
            """,
            "tables.py": """
            from datetime import date
            from quorvantide.version_manager import VersionManager


            def build(table):
                return VersionManager("{pkg}", table)


            versions = build({"v1": date(2024, 1, 1), "v1b": date(2024, 1, 1)})
            """,
            "v1.py": "",
            "v1b.py": "",
        }
    )
    run = quorvantide(tmp_path, pkg, "--check", "--json")
    (problem,) = json.loads(run.stdout)["problems"]
    assert (problem["version"], problem["kind"], problem["file"], problem["line"]) == (
        "v1b",
        "never",
        f"{pkg}/tables.py",
        7,
    )


def test_json_gives_the_same_problems_as_data(tmp_path, make_package):
    pkg = make_package(
        {
            **package('{"v1": date(2024, 1, 1), "v2": "2099-01-01"}', v1="\n\nRATE = 1 / 0\n"),
            "__init__.py": """
            from quorvantide.version_manager import VersionManager
            print("importing the tariffs")
            # Starts as text: accepted when built, as they sort among themselves.
            versions = VersionManager(__name__, {"v1": "2024-01-01", "v2": "2099-01-01"})
            spare = VersionManager(__name__, {})
        """,
        }
    )
    run = quorvantide(tmp_path, pkg, "--check", "--json")
    assert run.returncode == 1
    built = {"file": f"{pkg}/__init__.py", "line": 5}
    # Only a change of interface names the version before and the change.
    not_a_change = {"previous": None, "change": None}
    assert json.loads(run.stdout) == {
        "package": pkg,
        "managers": [{"attribute": "versions", "versions": 2}, {"attribute": "spare", "versions": 0}],
        "problems": [
            {
                "attribute": "versions",
                "version": "v2",
                "kind": "clock",
                **not_a_change,
                "problem": "start '2099-01-01' is a str, not a date or datetime",
                **built,
                "error": None,
            },
            {
                "attribute": "versions",
                "version": "v2",
                "kind": "import",
                **not_a_change,
                "problem": f'cannot be imported: ModuleNotFoundError: Module "{pkg}.v2" not found',
                **built,
                "error": {
                    "type": "ModuleNotFoundError",
                    "message": f'Module "{pkg}.v2" not found',
                    "file": None,
                    "line": None,
                },
            },
            {
                "attribute": "versions",
                "version": "v1",
                "kind": "clock",
                **not_a_change,
                "problem": "start '2024-01-01' is a str, not a date or datetime",
                **built,
                "error": None,
            },
            {
                "attribute": "versions",
                "version": "v1",
                "kind": "import",
                **not_a_change,
                "problem": f"cannot be imported: ZeroDivisionError: division by zero (at {pkg}/v1.py:3)",
                "file": f"{pkg}/v1.py",
                "line": 3,
                "error": {
                    "type": "ZeroDivisionError",
                    "message": "division by zero",
                    "file": f"{pkg}/v1.py",
                    "line": 3,
                },
            },
            {
                "attribute": "spare",
                "version": None,
                "kind": "empty",
                **not_a_change,
                "problem": "has no version: `current` and `last` raise ModuleNotFoundError whenever they are read",
                "file": f"{pkg}/__init__.py",
                "line": 6,
                "error": None,
            },
        ],
        "accepted": [],
        "interfaces_compared": True,
    }
    assert run.stderr.splitlines() == [
        "importing the tariffs",
        f"python -m quorvantide: {pkg}: 5 problems in 2 managers, 2 versions",
    ]


def test_with_at_the_package_function_answers_as_of_then(tmp_path, make_package):
    pkg = make_package(
        {
            "__init__.py": """
            from datetime import date
            from quorvantide.version_manager import VersionManager
            versions = VersionManager(__name__, {"#": date(2024, 1, 1)})
            inner = VersionManager(__name__, {"v1": date(2024, 1, 1), "v2": date(2030, 1, 1)})
            globals()["#"] = lambda: inner.current
        """,
            "v1.py": "",
            "v2.py": "1 / 0\n",
        }
    )
    # The broken v2 is found through inner either way; "#" reaches it only in 2031.
    early = quorvantide(tmp_path, pkg, "--check", "--at", "2025-01-01").stdout.splitlines()
    late = quorvantide(tmp_path, pkg, "--check", "--at", "2031-01-01").stdout.splitlines()
    broken = f"{pkg}.inner v2: cannot be imported: ZeroDivisionError: division by zero (at {pkg}/v2.py:1)"
    assert early == [broken]
    assert late == [
        f"{pkg}.versions #: cannot be imported: ZeroDivisionError: division by zero (at {pkg}/v2.py:1)",
        broken,
    ]


@pytest.mark.parametrize(
    "files, args, message",
    [
        pytest.param(
            {"__init__.py": "1 / 0\n"},
            ["{pkg}", "--check"],
            "cannot import {pkg}: ZeroDivisionError: division by zero (at {pkg}/__init__.py:1)",
            id="package fails",
        ),
        pytest.param(
            {"__init__.py": ""},
            ["{pkg}", "--check", "--json"],
            "{pkg} has no VersionManager among its attributes",
            id="no manager",
        ),
        pytest.param(
            {"__init__.py": ""},
            ["{pkg}", "--check", "--at", "soon"],
            "argument --at: not an ISO 8601 date or datetime: 'soon' (see --help)",
            id="bad argument",
        ),
        pytest.param(
            {"__init__.py": ""},
            ["{pkg}", "--check", "--timeout", "0"],
            "argument --timeout: not a number of seconds above 0: '0' (see --help)",
            id="bad timeout",
        ),
        pytest.param(
            {"__init__.py": ""},
            ["{pkg}", "--timeout", "5"],
            "--timeout applies to --check only (see --help)",
            id="timeout without check",
        ),
        # Neither status 0 and silence, nor the package's own status.
        *(
            pytest.param(
                {"__init__.py": f"\nraise SystemExit({code})\n"},
                ["{pkg}", *mode],
                f"cannot import {{pkg}}: SystemExit: {code} (at {{pkg}}/__init__.py:2)",
                id=f"SystemExit({code}) {' '.join(mode) or 'read'}",
            )
            for code in (0, 3)
            for mode in ([], ["--check"], ["--check", "--json"])
        ),
        # The constructor refuses the table, so the package cannot be imported:
        # the report places the construction.
        *(
            pytest.param(
                {
                    "__init__.py": f"""
                    from datetime import date, datetime, timezone
                    from quorvantide.version_manager import VersionManager

                    versions = VersionManager(
                        __name__,
                        {table},
                    )
                    """
                },
                ["{pkg}", "--check"],
                "cannot import {pkg}: the VersionManager built at {pkg}/__init__.py:5 refuses its table: " + error,
                id=name,
            )
            for name, table, error in [
                (
                    "text beside a date",
                    '{"v1": date(2024, 1, 1), "v2": "2025-01-01"}',
                    "TypeError: '<' not supported between instances of 'datetime.datetime' and 'str'",
                ),
                (
                    "aware beside naive",
                    '{"v1": date(2024, 1, 1), "v2": datetime(2025, 1, 1, tzinfo=timezone.utc)}',
                    "TypeError: can't compare offset-naive and offset-aware datetimes",
                ),
                ("not a pair", '[("v1", date(2024, 1, 1), "x")]', "ValueError: too many values to unpack (expected 2)"),
            ]
        ),
    ],
)
def test_unusable_input_fails_with_status_2(tmp_path, make_package, files, args, message):
    pkg = make_package(files)
    run = quorvantide(tmp_path, *(arg.format(pkg=pkg) for arg in args))
    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr.splitlines() == ["python -m quorvantide: " + message.format(pkg=pkg)]


# Versions v1 and v3 are sound; v2 is given its text by each case.
ENDLESS = package('{"v1": date(2024, 1, 1), "v2": date(2025, 1, 1), "v3": date(2026, 1, 1)}', v1="", v3="")


@pytest.mark.parametrize(
    "init, v2, status, message",
    [
        pytest.param(
            None,
            "import time\ntime.sleep(600)\n",
            1,
            "{pkg}.versions v2: its import did not finish within 2 seconds (--timeout); the check stopped",
            id="version never returns",
        ),
        pytest.param(
            None,
            "while True:\n    pass\n",
            1,
            "{pkg}.versions v2: its import did not finish within 2 seconds (--timeout); the check stopped",
            id="version spins",
        ),
        pytest.param(
            "import time\ntime.sleep(600)\n",
            "",
            2,
            "{pkg}: its import did not finish within 2 seconds (--timeout); the check stopped",
            id="package never returns",
        ),
        pytest.param(
            None,
            "import os\nos._exit(0)\n",
            1,
            "{pkg}.versions v2: the check's process ended (exit status 0) while it was imported; the check stopped",
            id="version ends the process",
        ),
        pytest.param(
            None,
            "import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n",
            1,
            "{pkg}.versions v2: the check's process ended (signal SIGKILL) while it was imported; the check stopped",
            id="version kills the process",
        ),
        pytest.param(
            None,
            "import os, signal\nos.kill(os.getpid(), signal.SIGRTMIN + 2)\n",
            1,
            "{pkg}.versions v2: the check's process ended (signal %d) while it was imported; the check stopped"
            % (signal.SIGRTMIN + 2),
            id="version ends the process with a signal that has no name",
        ),
    ],
)
def test_an_import_that_does_not_return_is_named_and_stops_the_check(tmp_path, make_package, init, v2, status, message):
    files = {**ENDLESS, "v2.py": v2}
    if init is not None:
        files["__init__.py"] = textwrap.dedent(files["__init__.py"]) + init
    pkg = make_package(files)
    run = quorvantide(tmp_path, pkg, "--check", "--timeout", "2")
    assert (run.returncode, run.stdout) == (status, "")
    assert run.stderr.splitlines() == ["python -m quorvantide: " + message.format(pkg=pkg)]


# Prints through print(), through the stream it held before any redirection,
# and straight to file descriptor 1, as C code would.
NOISY = package(
    '{"v1": date(2024, 1, 1), "v2": date(2025, 1, 1)}',
    v1="",
    v2="""
import os, sys
print("v2: print")
sys.__stdout__.write("v2: held stream\\n")
os.write(1, b"v2: file descriptor\\n")
""",
)


@pytest.mark.parametrize(
    "args", [pytest.param(["--json", "--at", "2025-06-01"], id="read"), pytest.param(["--check", "--json"], id="check")]
)
def test_what_the_package_prints_goes_to_stderr(tmp_path, make_package, args):
    pkg = make_package(NOISY)
    run = quorvantide(tmp_path, pkg, *args)
    assert run.returncode == 0
    json.loads(run.stdout)
    assert {"v2: print", "v2: held stream", "v2: file descriptor"} <= set(run.stderr.splitlines())


@pytest.mark.parametrize("json_output", [pytest.param(False, id="text"), pytest.param(True, id="json")])
def test_a_version_in_force_that_fails_says_which_and_why(tmp_path, make_package, json_output):
    pkg = make_package(
        package(
            '{"v1": date(2024, 1, 1), "v2": date(2025, 1, 1), "v3": date(2099, 1, 1)}',
            v1="",
            v2="\nRATE = 1 / 0\n",
            v3="",
        )
    )
    run = quorvantide(tmp_path, pkg, "--at", "2025-06-01", *(["--json"] if json_output else []))
    assert run.returncode == 1
    assert run.stderr.splitlines() == [
        f"python -m quorvantide: {pkg}.versions: version v2 (in force at 2025-06-01 00:00:00) cannot be imported: "
        f"ZeroDivisionError: division by zero (at {pkg}/v2.py:2)"
    ]
    if json_output:
        (manager,) = json.loads(run.stdout)["managers"]
        assert (manager["current"], manager["current_entry"]["name"], manager["last"]) == (None, "v2", f"{pkg}.v3")
        assert manager["current_error"] == {
            "type": "ZeroDivisionError",
            "message": "division by zero",
            "file": f"{pkg}/v2.py",
            "line": 2,
        }
    else:
        assert (
            f"  v2  2025-01-01 00:00:00  in force, but ZeroDivisionError: division by zero (at {pkg}/v2.py:2)"
            in run.stdout.splitlines()
        )


def test_a_newest_version_that_fails_is_reported_too(tmp_path, make_package):
    pkg = make_package(package('{"v1": date(2024, 1, 1), "v2": date(2099, 1, 1)}', v1="", v2="1 / 0\n"))
    run = quorvantide(tmp_path, pkg, "--at", "2025-06-01", "--json")
    (manager,) = json.loads(run.stdout)["managers"]
    assert run.returncode == 1
    assert (manager["current"], manager["last"], manager["last_error"]["line"]) == (f"{pkg}.v1", None, 1)
    assert run.stderr.splitlines() == [
        f"python -m quorvantide: {pkg}.versions: the newest version, v2, cannot be imported: "
        f"ZeroDivisionError: division by zero (at {pkg}/v2.py:1)"
    ]


def test_help_lists_check_and_the_exit_statuses(tmp_path):
    run = quorvantide(tmp_path, "--help")
    assert run.returncode == 0
    assert "python -m quorvantide postage --check" in run.stdout
    assert "(--check: problems found, one line each)" in run.stdout


def test_with_at_the_starts_are_checked_against_the_moment_given(tmp_path, make_package):
    # The package's own clock is aware; --at pins a naive moment, which the
    # naive starts can be compared with.
    pkg = make_package(
        {
            "__init__.py": """
                from datetime import date, datetime, timezone
                import quorvantide.version_manager as vm
                from quorvantide.version_manager import VersionManager

                class AwareClock(datetime):
                    @classmethod
                    def now(cls, tz=None):
                        return datetime(2025, 6, 1, tzinfo=timezone.utc)

                vm.datetime = AwareClock
                versions = VersionManager(__name__, {"v1": date(2024, 1, 1)})
            """,
            "v1.py": "",
        }
    )
    pinned = quorvantide(tmp_path, pkg, "--check", "--at", "2025-06-01")
    assert (pinned.returncode, pinned.stdout) == (0, "")
    unpinned = quorvantide(tmp_path, pkg, "--check")
    assert (unpinned.returncode, unpinned.stdout) == (
        1,
        f"{pkg}.versions v1: start 2024-01-01T00:00:00 is naive, but the managers' clock reads aware datetimes"
        f" (manager built at {pkg}/__init__.py:12)\n",
    )


def test_ctrl_c_ends_the_check_and_its_process(tmp_path, make_package):
    pkg = make_package(
        {
            **ENDLESS,
            "v2.py": """
            import os, sys, time
            print("importing", os.getpid(), flush=True)
            time.sleep(600)
            """,
        }
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(tmp_path), os.environ.get("PYTHONPATH")])))
    with subprocess.Popen(
        [sys.executable, "-m", "quorvantide", pkg, "--check"],
        cwd=tmp_path,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    ) as check:
        # What the package prints goes to stderr: the child's pid, once it is
        # inside the import.
        words = check.stderr.readline().split()
        assert words[0] == "importing", words
        check.send_signal(signal.SIGINT)
        stdout, stderr = check.communicate(timeout=60)
    assert (check.returncode, stdout, stderr) == (130, "", "python -m quorvantide: interrupted\n")
    with pytest.raises(ProcessLookupError):
        os.kill(int(words[1]), 0)
