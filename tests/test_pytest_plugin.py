"""The pytest plugin, as an installed package registers it: pytest runs in a
subprocess on small test projects."""

import re
import textwrap
from pathlib import Path

import pytest

from conftest import run_interpreter

ROOT = Path(__file__).resolve().parent.parent

# A package whose v1 and v1b start at the same moment: v1, placed first,
# hides v1b. "#" hands over to the package's own function.
TARIFFS = {
    "tariffs/__init__.py": """
        from datetime import date, datetime
        from quorvantide.version_manager import VersionManager

        versions = VersionManager(__name__, [
            ("v3", datetime(2030, 1, 1, 6, 0)),
            ("v2", date(2025, 7, 1)),
            ("v1", date(2024, 1, 1)),
            ("v1b", date(2024, 1, 1)),
        ])
        inner = VersionManager(__name__, {"v1": date(2024, 1, 1)})
        shop = VersionManager(__name__, {"#": date(2024, 1, 1)})
        globals()["#"] = lambda: inner.current
    """,
    "tariffs/v1.py": "",
    "tariffs/v1b.py": "",
    "tariffs/v2.py": "",
    "tariffs/v3.py": "",
}


def run_pytest(tmp_path, tests, *args, files=TARIFFS):
    """Writes `tests` (and `files`) to tmp_path, runs pytest there and
    returns the process and {outcome line: ...} of its short summary."""
    for relative, text in {**files, "test_it.py": tests}.items():
        path = tmp_path / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    run = run_interpreter(
        ["-m", "pytest", "-rA", "-p", "no:cacheprovider", *args], path=[tmp_path], check=False, cwd=tmp_path
    )
    return run, outcomes(run.stdout)


def outcomes(stdout):
    """{test id: outcome} from the short test summary, and {id: reason} for skips."""
    found = {}
    for line in stdout.splitlines():
        if match := re.match(r"(PASSED|FAILED|ERROR) [^:\s]+::(\S+)(?: - (.*))?$", line):
            found[match[2]] = (match[1], match[3]) if match[3] else match[1]
        elif match := re.match(r"SKIPPED \[\d+\] \S+: (.*)$", line):
            found.setdefault("skipped", []).append(match[1])
    return found


def verdicts(found):
    """{test id: outcome} from outcomes(), without the messages."""
    return {name: outcome if isinstance(outcome, str) else outcome[0] for name, outcome in found.items()}


@pytest.mark.smoke
def test_the_every_version_example_gives_one_result_per_version(tmp_path):
    run = run_interpreter(
        ["-m", "pytest", "-rA", "-p", "no:cacheprovider", str(ROOT / "examples/test_postage.py")],
        path=[ROOT / "examples"],
        check=False,
        cwd=ROOT,
    )
    assert run.returncode == 0, run.stdout
    assert outcomes(run.stdout) == {
        f"test_a_parcel_costs_more_than_a_letter[{name}]": "PASSED" for name in ("v3", "v2", "v1")
    }


def test_each_version_pins_each_run_just_after_its_start(tmp_path):
    run, found = run_pytest(
        tmp_path,
        """
        from datetime import datetime, timedelta
        import pytest
        import quorvantide._pinning
        import tariffs

        STARTS = {"v3": datetime(2030, 1, 1, 6, 0), "v2": datetime(2025, 7, 1), "v1": datetime(2024, 1, 1),
                  "v1b": datetime(2024, 1, 1)}

        @pytest.mark.each_version(tariffs.versions)
        def test_runs(version):
            assert tariffs.versions.current.__name__ == f"tariffs.{version}"
            assert quorvantide._pinning.moment() == STARTS[version] + timedelta(microseconds=1)
            assert datetime.now().year < 2030

        @pytest.mark.each_version(manager=tariffs.shop)
        def test_hash_entry(version):
            assert (version, tariffs.shop.current.__name__) == ("#", "tariffs.v1")

        @pytest.mark.each_version(tariffs.inner)
        def test_without_the_fixture():
            assert tariffs.inner().__name__ == "tariffs.v1"

        def test_outside_the_marks_nothing_is_pinned():
            assert quorvantide._pinning.moment() is None
    """,
    )
    assert run.returncode == 0, run.stdout
    assert found == {
        "test_runs[v3]": "PASSED",
        "test_runs[v2]": "PASSED",
        "test_runs[v1]": "PASSED",
        "test_hash_entry[#]": "PASSED",
        "test_without_the_fixture[v1]": "PASSED",
        "test_outside_the_marks_nothing_is_pinned": "PASSED",
        "skipped": [
            "v1b is never in force: v1 starts at the same moment, 2024-01-01 00:00:00, and comes before it in the table"
        ],
    }
    assert (
        "test_runs[v1b] SKIPPED"
        in run_interpreter(
            ["-m", "pytest", "-v", "-p", "no:cacheprovider"], path=[tmp_path], check=False, cwd=tmp_path
        ).stdout
    )


def test_pinned_takes_a_date_a_datetime_or_iso_text(tmp_path):
    run, found = run_pytest(
        tmp_path,
        """
        import asyncio
        from datetime import date, datetime
        import pytest
        import tariffs

        @pytest.mark.parametrize("expected", ["v1"])
        @pytest.mark.pinned("2025-07-01")
        def test_text(expected):
            assert tariffs.versions.current.__name__ == f"tariffs.{expected}"

        @pytest.mark.pinned(date(2025, 7, 2))
        def test_date():
            assert tariffs.versions().__name__ == "tariffs.v2"

        @pytest.mark.pinned(when=datetime(2030, 1, 1, 6, 0, 1))
        def test_datetime_and_a_task():
            async def read():
                return tariffs.versions.current.__name__
            assert asyncio.run(read()) == "tariffs.v3"

        @pytest.mark.pinned("2025-07-01")
        class TestAClass:
            def test_method(self):
                assert tariffs.versions.current.__name__ == "tariffs.v1"
    """,
    )
    assert run.returncode == 0, run.stdout
    assert found == {
        name: "PASSED" for name in ("test_text[v1]", "test_date", "test_datetime_and_a_task", "TestAClass::test_method")
    }


def test_misused_marks_fail_with_the_reason(tmp_path):
    run, found = run_pytest(
        tmp_path,
        """
        import pytest
        import tariffs

        @pytest.mark.pinned("1 July")
        def test_bad_text():
            pass

        @pytest.mark.pinned(20250701)
        def test_bad_type():
            pass

        @pytest.mark.pinned()
        def test_no_argument():
            pass

        def test_version_without_each_version(version):
            pass
    """,
    )
    assert run.returncode == 1
    assert {name: outcome[0] for name, outcome in found.items()} == {
        "test_bad_text": "FAILED",
        "test_bad_type": "FAILED",
        "test_no_argument": "FAILED",
        "test_version_without_each_version": "ERROR",
    }
    for message in [
        "@pytest.mark.pinned: not an ISO 8601 date or datetime: '1 July'",
        "@pytest.mark.pinned takes a date, a datetime or an ISO 8601 string, not int",
        "@pytest.mark.pinned takes one argument, when: a date, a datetime or an ISO 8601 string",
        "test_it.py::test_version_without_each_version: the fixture `version` needs @pytest.mark.each_version(manager)",
    ]:
        assert message in run.stdout


# Tables that each_version is given by the tests below, besides TARIFFS's.
FAULTY = {
    **TARIFFS,
    "tariffs/__init__.py": TARIFFS["tariffs/__init__.py"]
    + """
        from datetime import timezone

        texts = VersionManager(__name__, {"v1": "2024-01-01"})
        appended = VersionManager(__name__, {"v1": date(2024, 1, 1)})
        appended.versions.append(42)
        aware = VersionManager(__name__, {
            "v1": datetime(2024, 1, 1, tzinfo=timezone.utc),
            "v2": datetime(2025, 1, 1, tzinfo=timezone.utc),
        })
        class Day(date):
            pass
        days = VersionManager(__name__, {"v1": Day(2024, 1, 1)})
        empty = VersionManager(__name__, {})
        far = VersionManager(__name__, {"v1": date(2024, 1, 1), "v2": datetime.max})
        twice = VersionManager(__name__, [
            ("v1", date(2024, 1, 1)), ("v1", date(2025, 1, 1)), ("v1#2", date(2026, 1, 1)), ("v1", date(2027, 1, 1)),
        ])
    """,
}
# Where the managers of FAULTY are built.
LINES = {
    name: index + 1
    for index, line in enumerate(textwrap.dedent(FAULTY["tariffs/__init__.py"]).splitlines())
    for name in [line.partition(" = VersionManager")[0]]
    if " = VersionManager" in line
}


def test_mistakes_fail_the_tests_that_made_them_and_the_rest_runs(tmp_path):
    run, found = run_pytest(
        tmp_path,
        """
        import pytest
        import tariffs

        @pytest.mark.each_version(42)
        def test_not_a_manager():
            pass

        @pytest.mark.each_version(tariffs.versions, 1)
        def test_two_arguments():
            pass

        @pytest.mark.each_version(tariffs.versions)
        @pytest.mark.pinned("2025-01-01")
        def test_pinned_too():
            pass

        def test_sound():
            pass

        @pytest.mark.each_version(tariffs.inner)
        def test_sound_each_version(version):
            pass
        """,
        files=FAULTY,
    )
    assert run.returncode == 1, run.stdout
    assert verdicts(found) == {
        "test_not_a_manager": "FAILED",
        "test_two_arguments": "FAILED",
        "test_pinned_too": "FAILED",
        "test_sound": "PASSED",
        "test_sound_each_version[v1]": "PASSED",
    }
    for message in [
        "test_it.py::test_not_a_manager: @pytest.mark.each_version takes a VersionManager, not int",
        "test_it.py::test_two_arguments: @pytest.mark.each_version takes one argument, manager: a VersionManager",
        "test_it.py::test_pinned_too: each_version pins each run itself: leave out @pytest.mark.pinned beside it",
    ]:
        assert f"\n{message}\n" in run.stdout


@pytest.mark.parametrize(
    "manager, runs, reason",
    [
        pytest.param(
            "aware",
            ["v2", "v1"],
            "tariffs.aware cannot be used outside a pin: "
            "v2: start 2025-01-01T00:00:00+00:00 is aware, but the managers' clock reads naive local time "
            "(manager built at tariffs/__init__.py:{aware}); "
            "v1: start 2024-01-01T00:00:00+00:00 is aware, but the managers' clock reads naive local time "
            "(manager built at tariffs/__init__.py:{aware})",
            id="aware starts, naive clock",
        ),
        pytest.param(
            "days",
            ["v1"],
            "tariffs.days cannot be used outside a pin: v1: start 2024-01-01 is a Day, a kind of date that the "
            "managers' clock cannot compare with: give a datetime, or a plain date for midnight "
            "(manager built at tariffs/__init__.py:{days})",
            id="date subclass",
        ),
        pytest.param(
            "texts",
            ["v1"],
            "tariffs.texts cannot be used outside a pin: v1: start '2024-01-01' is a str, not a date or datetime "
            "(manager built at tariffs/__init__.py:{texts})",
            id="start as text",
        ),
        pytest.param(
            "appended",
            ["v1", "42"],
            "tariffs.appended cannot be used outside a pin: 42 is not a (version, start) pair "
            "(manager built at tariffs/__init__.py:{appended})",
            id="not a pair",
        ),
        pytest.param(
            "empty",
            [None],
            "tariffs.empty cannot be used outside a pin: has no version: `current` and `last` raise "
            "ModuleNotFoundError whenever they are read (manager built at tariffs/__init__.py:{empty})",
            id="empty",
        ),
    ],
)
def test_a_table_that_fails_outside_a_pin_fails_every_run(tmp_path, manager, runs, reason):
    run, found = run_pytest(
        tmp_path,
        f"""
        import pytest
        import tariffs

        @pytest.mark.each_version(tariffs.{manager})
        def test_it():
            pass
        """,
        files=FAULTY,
    )
    assert run.returncode == 1, run.stdout
    names = ["test_it" if each is None else f"test_it[{each}]" for each in runs]
    assert verdicts(found) == dict.fromkeys(names, "FAILED")
    for name in names:
        assert f"\ntest_it.py::{name}: {reason.format(**LINES)}\n" in run.stdout
    assert "empty parameter set" not in run.stdout


def test_a_version_never_in_force_is_skipped_and_ids_are_unique_names(tmp_path):
    run, found = run_pytest(
        tmp_path,
        """
        import pytest
        import tariffs

        @pytest.mark.each_version(tariffs.far)
        def test_far(version):
            assert version == "v1"

        @pytest.mark.each_version(tariffs.twice)
        def test_twice(version):
            assert tariffs.twice.current.__name__ == f"tariffs.{version}"

        def test_after():
            pass
        """,
        files={**FAULTY, "tariffs/v1#2.py": ""},
    )
    assert run.returncode == 0, run.stdout
    assert found == {
        "test_far[v1]": "PASSED",
        # Latest start first; the second "v1" is v1#3, as v1#2 is taken.
        "test_twice[v1]": "PASSED",
        "test_twice[v1#2]": "PASSED",
        "test_twice[v1#3]": "PASSED",
        "test_twice[v1#4]": "PASSED",
        "test_after": "PASSED",
        "skipped": ["v2 is never in force: it starts at 9999-12-31 23:59:59.999999, and no moment comes after it"],
    }


def test_the_closer_mark_wins(tmp_path):
    run, found = run_pytest(
        tmp_path,
        """
        import pytest
        import tariffs

        pytestmark = pytest.mark.pinned("2030-06-01")

        def test_module_pin():
            assert tariffs.versions.current.__name__ == "tariffs.v3"

        @pytest.mark.each_version(tariffs.inner)
        def test_each_version_over_the_module(version):
            assert tariffs.inner.current.__name__ == "tariffs.v1"

        @pytest.mark.pinned("2025-01-01")
        class TestPinned:
            def test_class_pin(self):
                assert tariffs.versions.current.__name__ == "tariffs.v1"

            @pytest.mark.each_version(tariffs.versions)
            def test_each_version_over_the_class(self, version):
                assert tariffs.versions.current.__name__ == f"tariffs.{version}"

        @pytest.mark.each_version(tariffs.versions)
        class TestEachVersion:
            @pytest.mark.pinned("2025-07-02")
            def test_pin_over_each_version(self):
                assert tariffs.versions.current.__name__ == "tariffs.v2"
        """,
    )
    assert run.returncode == 0, run.stdout
    assert found == {
        "test_module_pin": "PASSED",
        "test_each_version_over_the_module[v1]": "PASSED",
        "TestPinned::test_class_pin": "PASSED",
        "TestPinned::test_each_version_over_the_class[v3]": "PASSED",
        "TestPinned::test_each_version_over_the_class[v2]": "PASSED",
        "TestPinned::test_each_version_over_the_class[v1]": "PASSED",
        "TestEachVersion::test_pin_over_each_version": "PASSED",
        "skipped": [
            "v1b is never in force: v1 starts at the same moment, 2024-01-01 00:00:00, and comes before it in the table"
        ],
    }


def test_a_failure_inside_a_pin_names_the_moment(tmp_path):
    run, found = run_pytest(
        tmp_path,
        """
        import pytest
        import tariffs

        @pytest.mark.each_version(tariffs.inner)
        def test_each_version(version):
            assert tariffs.inner.current.__name__ == "tariffs.v2"

        @pytest.mark.pinned("2025-07-02T06:30")
        def test_pinned():
            assert False, "no"
        """,
    )
    assert verdicts(found) == {
        "test_each_version[v1]": "FAILED",
        "test_pinned": "FAILED",
    }
    sections = run.stdout.split("___ test_pinned ___")
    assert "pinned at 2024-01-01 00:00:00.000001, one microsecond after the start of version v1" in sections[0]
    assert "pinned at 2025-07-02 06:30:00\n" in sections[1]


def test_the_markers_are_documented(tmp_path):
    run = run_interpreter(["-m", "pytest", "--markers", "-p", "no:cacheprovider"], cwd=tmp_path)
    lines = run.stdout.splitlines()
    assert any(
        line.startswith("@pytest.mark.pinned(when): run the test inside quorvantide.pinned(when)") for line in lines
    )
    assert any(line.startswith("@pytest.mark.each_version(manager): run the test once per version") for line in lines)


def test_a_session_without_the_marks_imports_nothing_of_quorvantide(tmp_path):
    run, found = run_pytest(
        tmp_path,
        """
        import sys

        def test_nothing_imported():
            loaded = {name for name in sys.modules if name.startswith("quorvantide")}
            assert loaded == {"quorvantide", "quorvantide.pytest_plugin"}
    """,
        files={},
    )
    assert found == {"test_nothing_imported": "PASSED"}, run.stdout
