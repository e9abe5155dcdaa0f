"""The one judge of a version table, which --check, each_version and the
timeline view report: its findings in-process, kind by kind."""

from datetime import date, datetime, timedelta, timezone
from importlib import import_module

import pytest

import quorvantide
from quorvantide import _judge
from quorvantide.version_manager import VersionManager


class Day(date):
    pass


UTC = timezone.utc
D = datetime(2025, 1, 1)


@pytest.mark.parametrize(
    "table, found",
    [
        pytest.param({"v1": D, "v2": D + timedelta(microseconds=1)}, [], id="a microsecond apart"),
        pytest.param([("a", D), ("b", D)], [("never", "b")], id="tie"),
        pytest.param([("a", D), ("b", date(2025, 1, 1))], [("never", "b")], id="a date is midnight"),
        pytest.param([("a", D), ("b", D), ("c", D)], [("never", "b"), ("never", "c")], id="three alike"),
        pytest.param({"v1": D, "max": datetime.max}, [("never", "max")], id="datetime.max"),
        pytest.param({"v1": datetime(2025, 1, 1, tzinfo=UTC)}, [("clock", "v1")], id="aware against naive"),
        pytest.param({"v1": Day(2025, 1, 1)}, [("clock", "v1")], id="date subclass"),
        pytest.param({"v1": "2025-01-01"}, [("clock", "v1")], id="text"),
        pytest.param({}, [("empty", None)], id="empty"),
    ],
)
def test_what_the_judge_finds(table, found):
    manager = VersionManager("pkg", table)
    problems = _judge.judge_table("versions", manager)
    assert [(problem.kind, problem.version) for problem in problems] == found
    assert all(problem.kind in _judge.KINDS and problem.attribute == "versions" for problem in problems)


def test_an_entry_appended_out_of_order_is_hidden_by_an_earlier_start():
    manager = VersionManager("pkg", {"v2": D})
    manager.versions.append(("late", D + timedelta(days=1)))
    manager.versions.append(42)
    (late, pair) = _judge.judge_table("versions", manager)
    assert (late.kind, late.version, late.index) == ("never", "late", 1)
    assert (
        late.message == "is never in force: v2 starts earlier, at 2025-01-01 00:00:00, and comes before it in the table"
    )
    assert (pair.kind, pair.index, pair.message) == ("entry", 2, "42 is not a (version, start) pair")


def test_starts_are_judged_against_the_pinned_moment():
    # An aware pin makes aware starts the sound ones.
    manager = VersionManager("pkg", {"v1": datetime(2025, 1, 1, tzinfo=UTC)})
    with quorvantide.pinned(datetime(2025, 6, 1, tzinfo=UTC)):
        assert _judge.judge_table("versions", manager) == []
    with quorvantide.pinned(datetime(2025, 6, 1)):
        assert [problem.kind for problem in _judge.judge_table("versions", manager)] == ["clock"]


def test_imports_catch_whatever_a_version_raises(make_package, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    pkg = make_package(
        {
            "__init__.py": """
            from datetime import date
            from quorvantide.version_manager import VersionManager

            table = {"v1": date(2024, 1, 1), "v2": date(2025, 1, 1), "v3": date(2026, 1, 1)}
            versions = VersionManager(__name__, table)
            """,
            "v1.py": "raise SystemExit(0)\n",
            "v2.py": "raise KeyboardInterrupt\n",
            "v3.py": "",
        }
    )
    package, failure = _judge.import_package(pkg)
    assert failure is None
    named = []
    problems = _judge.judge([("versions", package.versions)], imports=True, progress=named.append, package=pkg)
    assert named == [f"{pkg}.versions v3", f"{pkg}.versions v2", f"{pkg}.versions v1"]
    assert [(problem.kind, problem.version, type(problem.error)) for problem in problems] == [
        ("import", "v2", KeyboardInterrupt),
        ("import", "v1", SystemExit),
    ]
    assert [(problem.file, problem.line) for problem in problems] == [(f"{pkg}/v2.py", 1), (f"{pkg}/v1.py", 1)]


def test_a_manager_is_placed_where_it_was_built(make_package, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    pkg = make_package(
        {
            "__init__.py": """
            from {pkg}.tables import build

            first = build()
            second = build()
            """,
            "tables.py": """
            from quorvantide.version_manager import VersionManager


            def build():
                return VersionManager("{pkg}", {})
            """,
        }
    )
    package, failure = _judge.import_package(pkg)
    assert failure is None
    assert _judge.construction(package.first) == (f"{pkg}/tables.py", 6)
    # Without the traces of the import, the source of the module is read.
    assert _judge.construction(VersionManager(pkg, {}), "first") == (f"{pkg}/__init__.py", 4)
    assert import_module(pkg) is package


@pytest.mark.parametrize(
    "text, kind, line",
    [
        pytest.param(
            "\nversions = VersionManager(__name__, {'a': date(2024, 1, 1), 'b': 'x'})\n", "refused", 4, id="refused"
        ),
        pytest.param("\n\nraise SystemExit(3)\n", "package", 5, id="SystemExit"),
    ],
)
def test_a_package_that_cannot_be_imported_is_a_problem(make_package, monkeypatch, tmp_path, text, kind, line):
    monkeypatch.chdir(tmp_path)
    pkg = make_package(
        {"__init__.py": "from datetime import date\nfrom quorvantide.version_manager import VersionManager\n" + text}
    )
    package, failure = _judge.import_package(pkg)
    assert package is None and failure is not None
    assert (failure.kind, failure.file, failure.line) == (kind, f"{pkg}/__init__.py", line)
