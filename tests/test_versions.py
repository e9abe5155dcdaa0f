"""The version table: what the versions property accepts, stores and returns."""

from datetime import date, datetime, timedelta, timezone

import pytest

import quorvantide.version_manager as vm
from quorvantide.version_manager import VersionManager
from table_cases import CONTENTS, FAILING, MAY_1, MAY_1_MIDNIGHT, MAY_1_NOON, ORDER


def table(versions):
    return VersionManager("pkg", versions).versions


def test_none_gives_a_new_list_each_time(manager):
    first = manager.versions
    manager.versions = None
    assert manager.versions == [] and manager.versions is not first


@pytest.mark.parametrize("make, expected", CONTENTS + ORDER)
def test_table_contents(make, expected):
    result = table(make())
    assert result == expected
    assert type(result) is list
    assert all(type(entry) is tuple for entry in result)
    assert [type(start) for _, start in result] == [type(start) for _, start in expected]
    assert [name for name, _ in result] == [name for name, _ in expected]


def test_equal_starts_keep_input_order_in_long_tables():
    names = [f"v{i}" for i in range(50)]
    versions = [(name, MAY_1 if i % 2 else MAY_1_MIDNIGHT) for i, name in enumerate(names)]
    versions.append(("later", MAY_1_NOON))
    assert [name for name, _ in table(versions)] == ["later", *names]


def test_time_zones_and_subclasses_are_kept_as_given():
    aware = datetime(2024, 5, 1, tzinfo=timezone(timedelta(hours=2)))

    class Day(date):
        pass

    day = Day(2024, 5, 1)
    assert table({"tz": aware})[0][1] is aware
    assert table({"d": day})[0][1] is day


def test_entries_are_new_tuples_and_the_input_is_not_kept():
    pair = ("v1", MAY_1_MIDNIGHT)
    source = {"v0": date(2020, 1, 1)}
    manager = VersionManager("pkg", [pair])
    assert manager.versions[0] == pair and manager.versions[0] is not pair
    manager.versions = source
    source["v9"] = date(2030, 1, 1)
    assert manager.versions == [("v0", datetime(2020, 1, 1))]


def test_getter_returns_the_live_list(manager):
    manager.versions = {"v1": MAY_1}
    live = manager.versions
    assert manager.versions is live
    live.append(("raw", MAY_1))
    assert manager.versions == [("v1", MAY_1_MIDNIGHT), ("raw", MAY_1)]


GOOD = [("v1", MAY_1)]


@pytest.mark.parametrize("make, error, message", FAILING)
def test_failures_leave_the_previous_table(make, error, message, manager):
    manager.versions = GOOD
    before = manager.versions
    with pytest.raises(error, match=message):
        manager.versions = make()
    assert manager.versions is before


def test_errors_from_the_input_itself_propagate(manager):
    class Broken(dict):
        def items(self):
            raise KeyError("items")

    def pairs():
        yield ("v1", MAY_1)
        raise LookupError("mid-way")

    class BadPair:
        def __iter__(self):
            return self

        def __next__(self):
            raise OSError("draw")

    before = manager.versions
    for bad, error in [(Broken(), KeyError), (pairs(), LookupError), ([BadPair()], OSError)]:
        with pytest.raises(error):
            manager.versions = bad
        assert manager.versions is before


def test_conversion_uses_the_module_level_names(monkeypatch, clock):
    fixed = clock(None, record=True)
    assert table({"v1": MAY_1, "v2": MAY_1_NOON}) == [("v2", MAY_1_NOON), ("v1", MAY_1_MIDNIGHT)]
    assert fixed.made == [(2024, 5, 1)]

    monkeypatch.setattr(vm, "date", datetime)
    assert table({"v1": MAY_1}) == [("v1", MAY_1)]
    assert type(table({"v1": MAY_1})[0][1]) is date


def test_missing_module_level_date_fails_only_when_an_entry_needs_it(monkeypatch, manager):
    monkeypatch.delattr(vm, "date")
    manager.versions = []
    with pytest.raises(NameError, match="^name 'date' is not defined$"):
        manager.versions = {"v1": MAY_1}


@pytest.mark.parametrize("stored, got", [(3, "int"), ((), "tuple"), (type("Rows", (list,), {})(), "Rows")])
def test_getter_tests_what_the_slot_holds(stored, got, manager):
    manager._VersionManager__versions = stored
    with pytest.raises(TypeError, match=f"^Expected list, got {got}$"):
        manager.versions
    manager._VersionManager__versions = None
    assert manager.versions is None


def test_versions_cannot_be_deleted_or_read_before_it_is_set(manager):
    with pytest.raises(AttributeError):
        del manager.versions
    with pytest.raises(AttributeError, match="_VersionManager__versions"):
        VersionManager.__new__(VersionManager).versions
