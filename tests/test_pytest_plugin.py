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


@pytest.mark.parametrize(
    "marks, message",
    [
        pytest.param(
            "@pytest.mark.each_version(42)",
            "@pytest.mark.each_version takes a VersionManager, not int",
            id="not a manager",
        ),
        pytest.param(
            "@pytest.mark.each_version(tariffs.versions, 1)",
            "@pytest.mark.each_version takes one argument, manager",
            id="two arguments",
        ),
        pytest.param(
            "@pytest.mark.each_version(tariffs.texts)",
            "@pytest.mark.each_version: version v1 starts at '2024-01-01', not a date or datetime",
            id="a start as text",
        ),
        pytest.param(
            "@pytest.mark.each_version(tariffs.appended)",
            "@pytest.mark.each_version: 42 in the table is not a (version, start) pair",
            id="not a pair",
        ),
        pytest.param(
            "@pytest.mark.each_version(tariffs.versions)\n@pytest.mark.pinned('2025-01-01')",
            "each_version pins each run itself: leave out @pytest.mark.pinned",
            id="pinned too",
        ),
    ],
)
def test_a_misused_each_version_is_a_collection_error(tmp_path, marks, message):
    files = {
        **TARIFFS,
        "tariffs/__init__.py": TARIFFS["tariffs/__init__.py"]
        + """
        texts = VersionManager(__name__, {"v1": "2024-01-01"})
        appended = VersionManager(__name__, {"v1": date(2024, 1, 1)})
        appended.versions.append(42)
    """,
    }
    run, found = run_pytest(
        tmp_path, f"import pytest\nimport tariffs\n\n{marks}\ndef test_it():\n    pass\n", files=files
    )
    assert run.returncode == 2
    assert "ERROR collecting test_it.py" in run.stdout
    assert message in run.stdout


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
