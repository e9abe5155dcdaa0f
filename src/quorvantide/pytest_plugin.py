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

from dataclasses import dataclass
from datetime import date, datetime, time, timedelta
from typing import TYPE_CHECKING, NoReturn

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
    "names. A version hidden by an entry placed before it with the same start is reported as skipped."
)
JUST_AFTER = timedelta(microseconds=1)


@dataclass(frozen=True)
class _Run:
    """One run of an each_version test."""

    name: object
    moment: datetime


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line("markers", PINNED)
    config.addinivalue_line("markers", EACH_VERSION)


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


def pytest_generate_tests(metafunc: pytest.Metafunc) -> None:
    marker = metafunc.definition.get_closest_marker("each_version")
    if marker is None:
        return
    from quorvantide.version_manager import VersionManager

    manager = _one_argument(marker, "manager", "a VersionManager")
    if not isinstance(manager, VersionManager):
        _misuse(f"@pytest.mark.each_version takes a VersionManager, not {type(manager).__name__}")
    if metafunc.definition.get_closest_marker("pinned") is not None:
        _misuse(f"{metafunc.definition.nodeid}: each_version pins each run itself: leave out @pytest.mark.pinned")
    params = []
    # The table runs from the latest start to the earliest: of entries with
    # equal starts, the first is the one in force.
    first_with_start: dict[datetime, int] = {}
    for index, entry in enumerate(manager.versions):
        try:
            name, start = entry
        except Exception:
            _misuse(f"@pytest.mark.each_version: {entry!r} in the table is not a (version, start) pair")
        if not isinstance(start, date):
            _misuse(f"@pytest.mark.each_version: version {_id(name)} starts at {start!r}, not a date or datetime")
        moment = (start if isinstance(start, datetime) else datetime.combine(start, time())) + JUST_AFTER
        winner = first_with_start.setdefault(moment, index)
        marks = []
        if winner != index:
            winner_name = _id(manager.versions[winner][0])
            marks.append(
                pytest.mark.skip(
                    reason=f"{_id(name)} is never in force: {winner_name} starts at the same moment, "
                    f"{start.isoformat(' ')}, and comes before it in the table"
                )
            )
        params.append(pytest.param(_Run(name, moment), id=_id(name), marks=marks))
    if "version" not in metafunc.fixturenames:
        metafunc.fixturenames.append("version")
    metafunc.parametrize("version", params, indirect=True)


@pytest.fixture
def version(request: pytest.FixtureRequest) -> object:
    """The name of the version in force in this run of an each_version test."""
    run = getattr(request, "param", None)
    if not isinstance(run, _Run):
        _misuse(f"{request.node.nodeid}: the fixture `version` needs @pytest.mark.each_version(manager)")
    return run.name


def _pin_of(item: pytest.Item) -> datetime | None:
    callspec = getattr(item, "callspec", None)
    run = callspec.params.get("version") if callspec is not None else None
    if isinstance(run, _Run) and item.get_closest_marker("each_version") is not None:
        return run.moment
    marker = item.get_closest_marker("pinned")
    return (
        None if marker is None else _moment(_one_argument(marker, "when", "a date, a datetime or an ISO 8601 string"))
    )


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
