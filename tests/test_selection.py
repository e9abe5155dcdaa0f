"""current, last and calling a manager: which version is handed out."""

import sys
from datetime import date, datetime, timezone

import pytest

import quorvantide.version_manager as vm
from conftest import FEB, JAN, MAR
from quorvantide.version_manager import VersionManager


@pytest.fixture
def lazy_pkg(make_package):
    """A package with versions v1, v2, v3, tie_a and tie_b, none of them
    imported yet; its name."""
    name = make_package({"__init__.py": "", "v1.py": "", "v2.py": "", "v3.py": "", "tie_a.py": "", "tie_b.py": ""})
    __import__(name)
    return name


def module(pkg, version):
    __import__(f"{pkg}.{version}")
    return sys.modules[f"{pkg}.{version}"]


@pytest.fixture
def shuffled_manager(lazy_pkg):
    """A manager of `lazy_pkg` given its versions out of order, v1 as a plain
    date; the clock is left to each test."""
    return VersionManager(lazy_pkg, {"v1": date(2024, 1, 1), "v3": MAR, "v2": FEB})


@pytest.mark.parametrize(
    "now, expected",
    [
        pytest.param(datetime(2024, 1, 1, 0, 0, 0, 1), "v1", id="just after v1"),
        pytest.param(FEB, "v1", id="exactly at v2"),
        pytest.param(datetime(2024, 2, 1, 0, 0, 0, 1), "v2", id="just after v2"),
        pytest.param(datetime(2024, 2, 29, 23, 59), "v2", id="before v3"),
        pytest.param(datetime(2030, 1, 1), "v3", id="long after"),
    ],
)
def test_current_is_the_latest_start_strictly_before_now(shuffled_manager, lazy_pkg, clock, now, expected):
    clock(now)
    assert shuffled_manager.current is module(lazy_pkg, expected)
    assert shuffled_manager() is module(lazy_pkg, expected)


def test_nothing_started_yet(shuffled_manager, lazy_pkg, clock):
    clock(JAN)
    for read in (lambda: shuffled_manager.current, shuffled_manager):
        with pytest.raises(ModuleNotFoundError) as raised:
            read()
        assert str(raised.value) == f'Module "{lazy_pkg}" current version not found'
        assert raised.value.name is None and raised.value.path is None
    assert shuffled_manager.last is module(lazy_pkg, "v3")


class Later(datetime):
    pass


# Entries that the walk cannot pass over by their fields alone, each behind
# two versions to come: what current makes of each, or the error it raises.
AFTER_VERSIONS_TO_COME = [
    pytest.param(("v2", FEB), "v2", id="a plain start"),
    pytest.param(["v2", FEB], "v2", id="an entry that is a list"),
    pytest.param(("v2", Later(2024, 2, 1)), "v2", id="a datetime subclass"),
    pytest.param(("v2", date(2024, 2, 1)), TypeError, id="a date"),
    pytest.param(("v2", FEB.replace(tzinfo=timezone.utc)), TypeError, id="an aware start"),
    pytest.param(("v2", FEB, "extra"), ValueError, id="three items"),
    pytest.param(("v2", datetime(2099, 1, 1)), "v1", id="a version to come"),
]


@pytest.mark.parametrize("entry, outcome", AFTER_VERSIONS_TO_COME)
@pytest.mark.parametrize("container", [list, tuple])
def test_current_judges_in_full_the_first_entry_after_versions_to_come(lazy_pkg, clock, entry, outcome, container):
    table = container([("v3", datetime(2099, 1, 2)), ("tie_a", datetime(2099, 1, 1)), entry, ("v1", JAN)])

    class Handed(VersionManager):
        versions = property(lambda self: table, lambda self, value: None)

    clock(MAR)
    manager = Handed(lazy_pkg, {"v1": JAN})
    if isinstance(outcome, str):
        assert manager.current is module(lazy_pkg, outcome)
    else:
        with pytest.raises(outcome):
            manager.current


def test_empty_table(lazy_pkg, clock):
    clock(MAR)
    empty = VersionManager(lazy_pkg)
    for read, which in [(lambda: empty.current, "current"), (empty, "current"), (lambda: empty.last, "last")]:
        with pytest.raises(ModuleNotFoundError) as raised:
            read()
        assert str(raised.value) == f'Module "{lazy_pkg}" {which} version not found'


def test_not_found_message_formats_whatever_the_module_property_gives(clock):
    clock(MAR)
    manager = VersionManager("pkg")
    manager._VersionManager__module = None
    with pytest.raises(ModuleNotFoundError, match='^Module "None" last version not found$'):
        manager.last


def test_the_clock_moving_past_a_start(shuffled_manager, lazy_pkg, clock):
    fixed = clock(datetime(2024, 2, 1))
    assert shuffled_manager.current is module(lazy_pkg, "v1")
    fixed.moment = datetime(2024, 2, 1, 0, 0, 1)
    assert shuffled_manager.current is module(lazy_pkg, "v2")
    assert shuffled_manager.versions[1] == ("v2", FEB)


def test_equal_starts_the_first_in_the_table_wins(lazy_pkg, clock):
    manager = VersionManager(lazy_pkg, [("v1", JAN), ("tie_a", FEB), ("tie_b", FEB)])
    clock(MAR)
    assert manager.current is module(lazy_pkg, "tie_a")
    assert manager.last is module(lazy_pkg, "tie_a")


def test_last_ignores_the_clock(shuffled_manager, lazy_pkg, monkeypatch):
    monkeypatch.delattr(vm, "datetime")
    assert shuffled_manager.last is module(lazy_pkg, "v3")
    with pytest.raises(NameError, match="^name 'datetime' is not defined$"):
        shuffled_manager.current


@pytest.mark.parametrize("name", ["#", None])
def test_marker_and_none_entries_call_the_package_function(lazy_pkg, clock, name):
    target = module(lazy_pkg, "v2")
    setattr(sys.modules[lazy_pkg], "#", lambda: target)
    manager = VersionManager(lazy_pkg, [("v1", JAN)])
    manager.versions.insert(0, (name, FEB))
    clock(MAR)
    assert manager.current is target
    assert manager.last is target


class Start:
    """A start date that records being compared with now."""

    def __init__(self, log, name, started):
        self.log, self.name, self.started = log, name, started

    def __lt__(self, now):
        self.log.append(self.name)
        return self.started

    def __gt__(self, now):
        return NotImplemented


def test_the_walk_stops_at_the_first_started_entry(lazy_pkg, clock):
    clock(MAR)
    compared = []
    manager = VersionManager(lazy_pkg)
    manager.versions.extend(
        [
            ("v3", Start(compared, "v3", False)),
            ("v2", Start(compared, "v2", True)),
            ("v1", Start(compared, "v1", True)),
            ("broken",),
        ]
    )
    assert manager.current is module(lazy_pkg, "v2")
    assert compared == ["v3", "v2"]


@pytest.mark.parametrize(
    "entry, message",
    [
        (("v0",), "need more than 1 value to unpack"),
        ((), "need more than 0 values to unpack"),
        (("v0", JAN, "x"), r"too many values to unpack \(expected 2\)"),
        (["v0"], "need more than 1 value to unpack"),
    ],
)
def test_unpacking_errors_only_for_examined_entries(lazy_pkg, clock, entry, message):
    manager = VersionManager(lazy_pkg, [("v2", FEB)])
    manager.versions.append(entry)
    clock(MAR)
    assert manager.current is module(lazy_pkg, "v2")
    clock(JAN)
    with pytest.raises(ValueError, match=message):
        manager.current
    manager.versions.insert(0, entry)
    with pytest.raises(ValueError, match=message):
        manager.last


def test_entries_that_are_not_pairs(lazy_pkg, clock):
    clock(MAR)
    manager = VersionManager(lazy_pkg)
    manager.versions.append(5)
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        manager.current
    manager.versions[:] = [iter(["v1", JAN])]
    assert manager.current is module(lazy_pkg, "v1")


def test_aware_start_fails_the_comparison_but_not_last(lazy_pkg, clock):
    clock(MAR)
    manager = VersionManager(lazy_pkg, {"v1": datetime(2024, 1, 1, tzinfo=timezone.utc)})
    with pytest.raises(TypeError, match="offset-naive and offset-aware"):
        manager.current
    assert manager.last is module(lazy_pkg, "v1")


def test_missing_version_module_error_propagates(lazy_pkg, clock):
    clock(MAR)
    manager = VersionManager(lazy_pkg, {"v9": JAN})
    for read in (lambda: manager.current, lambda: manager.last):
        with pytest.raises(ModuleNotFoundError, match=f'^Module "{lazy_pkg}.v9" not found$'):
            read()


def test_get_module_is_called_through_the_module_level_class(monkeypatch, clock):
    calls = []

    class Stand_in:
        @staticmethod
        def get_module(*args, **kwargs):
            calls.append((args, kwargs))
            return "resolved"

    class Child(VersionManager):
        __slots__ = ()

        @staticmethod
        def get_module(*args, **kwargs):
            raise AssertionError("a subclass's get_module is not used")

    clock(MAR)
    manager = Child("pkg", {"v1": JAN})
    monkeypatch.setattr(vm, "VersionManager", Stand_in)
    assert manager.current == "resolved"
    assert manager.last == "resolved"
    assert calls == [((), {"module": "pkg", "version": "v1", "current": "#"})] * 2
    monkeypatch.delattr(vm, "VersionManager")
    with pytest.raises(NameError, match="^name 'VersionManager' is not defined$"):
        manager.last


def test_reads_go_through_the_properties(lazy_pkg, clock):
    reads = []

    class Counting(VersionManager):
        __slots__ = ()

        @property
        def versions(self):
            reads.append("versions")
            return [("v2", FEB), ("v1", JAN)]

        @property
        def module(self):
            reads.append("module")
            return lazy_pkg

    clock(MAR)
    manager = Counting.__new__(Counting)
    assert manager.current is module(lazy_pkg, "v2")
    assert reads == ["versions", "module"]
    reads.clear()
    assert manager.last is module(lazy_pkg, "v2")
    assert reads == ["versions", "versions", "module"]


def test_last_sees_a_table_emptied_between_its_two_reads(lazy_pkg):
    tables = iter([[("v1", JAN)], []])

    class Shrinking(VersionManager):
        __slots__ = ()
        versions = property(lambda self: next(tables))
        module = property(lambda self: lazy_pkg)

    with pytest.raises(IndexError):
        Shrinking.__new__(Shrinking).last


def test_none_table_from_the_getter(lazy_pkg, clock):
    clock(MAR)
    manager = VersionManager(lazy_pkg)
    manager._VersionManager__versions = None
    with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
        manager.current
    with pytest.raises(TypeError, match="has no len"):
        manager.last


def test_calling_a_manager_reads_its_current_attribute(lazy_pkg, clock):
    class Fixed(VersionManager):
        __slots__ = ()
        current = property(lambda self: "from the subclass")

    assert Fixed(lazy_pkg)() == "from the subclass"
