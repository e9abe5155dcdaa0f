"""The pytest plugin of quorvantide, registered when the package is installed.

- ``@pytest.mark.pinned(when)`` runs the test inside
  ``quorvantide.pinned(when)``; `when` is a date, a datetime or an ISO 8601
  string.
- ``@pytest.mark.each_version(manager)`` runs the test once per version of
  `manager` that can be in force, pinned one microsecond after its start,
  with the version's name as the test id; the fixture ``version`` gives that
  name.

Loading the plugin imports nothing of quorvantide: a test session that uses
neither marker pays nothing for it.
"""

from __future__ import annotations

import sys
from dataclasses import dataclass
from datetime import datetime
from typing import TYPE_CHECKING, Any, NoReturn

import pytest

if TYPE_CHECKING:
    from collections.abc import Generator

PINNED = (
    "pinned(when): run the test inside quorvantide.pinned(when), so that every VersionManager answers as "
    "of `when`: a date (midnight), a datetime, or an ISO 8601 string such as '2025-07-01T06:01'."
)
EACH_VERSION = (
    "each_version(manager): run the test once per version of the VersionManager `manager` that can be in "
    "force, pinned one microsecond after its start; the test ids and the fixture `version` are the version "
    "names (a name met again gets #2, #3... after it). A version that can never be in force is reported as "
    "skipped; a table that `current` cannot use outside the pin fails every run."
)


@dataclass(frozen=True)
class _Run:
    """One run of an each_version test: pinned at `moment`, or failed with
    `failure` when the table cannot be used."""

    name: object
    moment: datetime | None
    failure: str | None = None


# What each_version found wrong for a test that it could not run once per
# version (a mistake in the mark, an empty table), by the test's node id: the
# test fails with it when it runs, and the rest of the file runs as usual.
_FAILURES = pytest.StashKey[dict[str, str]]()


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line("markers", PINNED)
    config.addinivalue_line("markers", EACH_VERSION)
    config.stash[_FAILURES] = {}


def _misuse(message: str) -> NoReturn:
    # A mistake in the test's own marks: the message alone, no traceback
    # into the plugin.
    pytest.fail(message, pytrace=False)


def _one_argument(marker: pytest.Mark, keyword: str, what: str) -> object:
    """The marker's one argument, given by position or by keyword."""
    if len(marker.args) + len(marker.kwargs) != 1 or (marker.kwargs and keyword not in marker.kwargs):
        _misuse(f"@pytest.mark.{marker.name} takes one argument, {keyword}: {what}")
    return marker.args[0] if marker.args else marker.kwargs[keyword]


def _moment(when: object) -> datetime:
    """The moment of @pytest.mark.pinned(when), read as quorvantide.pinned reads it."""
    from quorvantide._when import moment

    try:
        return moment(when, "@pytest.mark.pinned")
    except (TypeError, ValueError) as error:
        _misuse(str(error))


def _id(name: object) -> str:
    return name if isinstance(name, str) else repr(name)


def _ids(names: list[object]) -> list[str]:
    """The version names as test ids, each unique: a name met again gets
    "#2", "#3"... after it, skipping any id that a version already has."""
    taken = {_id(name) for name in names}
    seen: set[str] = set()
    ids = []
    for name in names:
        text = candidate = _id(name)
        number = 1
        while candidate in seen or (number > 1 and candidate in taken):
            number += 1
            candidate = f"{text}#{number}"
        seen.add(candidate)
        ids.append(candidate)
    return ids


def _closest(metafunc: pytest.Metafunc) -> tuple[pytest.Mark | None, str | None]:
    """The each_version mark that applies, and a mistake, if any: the mark
    closer to the test wins over a pinned one further out (a class's, a
    module's); both on the same level is a mistake."""
    level: object = None
    found: dict[str, pytest.Mark] = {}
    for node, mark in metafunc.definition.iter_markers_with_node():
        if mark.name not in ("each_version", "pinned") or mark.name in found:
            continue
        if found and node is not level:
            break
        level = node
        found[mark.name] = mark
    if "each_version" in found and "pinned" in found:
        return found["each_version"], "each_version pins each run itself: leave out @pytest.mark.pinned beside it"
    return found.get("each_version"), None


def _attribute(manager: object) -> tuple[str, str]:
    """The package's attribute that holds the manager, and the manager's name
    in reports ("pkg.versions", or "the manager" when no attribute holds it)."""
    try:
        module = manager.module  # type: ignore[attr-defined]
        for attribute, value in vars(sys.modules[module]).items():
            if value is manager:
                return attribute, f"{module}.{attribute}"
    except Exception:
        pass
    return "", "the manager"


def pytest_generate_tests(metafunc: pytest.Metafunc) -> None:
    marker, mistake = _closest(metafunc)
    if marker is None:
        return
    failures = metafunc.config.stash[_FAILURES]
    node_id = metafunc.definition.nodeid
    if mistake is not None:
        failures[node_id] = mistake
        return
    from quorvantide import _judge
    from quorvantide.version_manager import VersionManager

    try:
        manager = _one_argument(marker, "manager", "a VersionManager")
    except pytest.fail.Exception as error:
        failures[node_id] = str(error)
        return
    if not isinstance(manager, VersionManager):
        failures[node_id] = f"@pytest.mark.each_version takes a VersionManager, not {type(manager).__name__}"
        return
    attribute, name = _attribute(manager)
    problems = _judge.judge_table(attribute, manager)
    unusable = [problem for problem in problems if problem.kind != "never"]
    failure = None
    if unusable:
        failure = f"{name} cannot be used outside a pin: " + "; ".join(
            (f"{_judge.name_text(problem.version)}: " if problem.version is not None else "")
            + problem.message
            + (f" (manager built at {problem.file}:{problem.line})" if problem.file and problem.line else "")
            for problem in unusable
        )
    never = {problem.index: problem.message for problem in problems if problem.kind == "never"}
    try:
        table = list(manager.versions)
    except Exception:
        table = []
    entries: list[tuple[int, object, object]] = []
    for index, entry in enumerate(table):
        try:
            pair: tuple[object, object] = tuple(entry)  # type: ignore[assignment]
            version, start = pair
        except Exception:
            version, start = entry, None
        entries.append((index, version, start))
    if not entries:
        failures[node_id] = failure or f"{name} has no version"
        return
    params = []
    for (index, version, start), test_id in zip(entries, _ids([version for _, version, _ in entries])):
        marks = []
        if index in never:
            marks.append(pytest.mark.skip(reason=f"{_id(version)} {never[index]}"))
        run = _Run(version, _judge.in_force_moment(start), failure)
        params.append(pytest.param(run, id=test_id, marks=marks))
    if "version" not in metafunc.fixturenames:
        metafunc.fixturenames.append("version")
    metafunc.parametrize("version", params, indirect=True)


@pytest.fixture
def version(request: pytest.FixtureRequest) -> object:
    """The name of the version in force in this run of an each_version test."""
    run = getattr(request, "param", None)
    if not isinstance(run, _Run):
        if _failure_of(request.node) is not None:
            return None  # the test fails with the reason when it runs
        _misuse(f"{request.node.nodeid}: the fixture `version` needs @pytest.mark.each_version(manager)")
    return run.name


def _run_of(item: pytest.Item) -> _Run | None:
    callspec = getattr(item, "callspec", None)
    run = callspec.params.get("version") if callspec is not None else None
    return run if isinstance(run, _Run) else None


def _failure_of(item: pytest.Item) -> str | None:
    """Why an each_version test cannot run, when it cannot."""
    run = _run_of(item)
    if run is not None:
        return run.failure
    definition = getattr(item, "originalname", None)
    if definition is None:
        return None
    node_id = item.nodeid.partition("[")[0]
    return item.config.stash.get(_FAILURES, {}).get(node_id)


def _pin_of(item: pytest.Item) -> datetime | None:
    run = _run_of(item)
    if run is not None:
        return run.moment
    marker = item.get_closest_marker("pinned")
    return (
        None if marker is None else _moment(_one_argument(marker, "when", "a date, a datetime or an ISO 8601 string"))
    )


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem: pytest.Function) -> None:
    # In place of the test: why it cannot run.
    failure = _failure_of(pyfuncitem)
    if failure is not None:
        _misuse(f"{pyfuncitem.nodeid}: {failure}")


# An old-style wrapper, which every pytest that runs on Python 3.13 knows.
@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_call(item: pytest.Item) -> Generator[None, None, None]:
    moment = _pin_of(item)
    if moment is None:
        yield
        return
    from quorvantide._pinned import pinned

    with pinned(moment):
        yield


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item: pytest.Item, call: pytest.CallInfo[None]) -> Generator[None, Any, None]:
    # A failure inside a pin names the moment: it is the test's "now".
    outcome = yield
    report: pytest.TestReport = outcome.get_result()
    if call.when != "call" or not report.failed or _failure_of(item) is not None:
        return
    try:
        moment = _pin_of(item)
    except pytest.fail.Exception:
        return
    if moment is None:
        return
    run = _run_of(item)
    text = f"pinned at {moment.isoformat(' ')}" + (
        f", one microsecond after the start of version {_id(run.name)}" if run is not None else ""
    )
    longrepr = report.longrepr
    add_section = getattr(longrepr, "addsection", None)  # a traceback's own sections
    if callable(add_section):
        add_section("quorvantide", text)
    elif isinstance(longrepr, str):
        report.longrepr = f"{longrepr}\n{text}"
