"""The version table: what the versions property accepts, stores and returns."""

import types
from datetime import date, datetime, timedelta, timezone

import pytest

import quorvantide.version_manager as vm
from quorvantide.version_manager import VersionManager

MAY_1 = date(2024, 5, 1)
MAY_1_MIDNIGHT = datetime(2024, 5, 1)
MAY_1_NOON = datetime(2024, 5, 1, 12)


def table(versions):
    return VersionManager("pkg", versions).versions


@pytest.mark.parametrize("empty", [None, {}, [], (), ""])
def test_empty_inputs_give_an_empty_table(empty):
    assert table(empty) == []


def test_none_gives_a_new_list_each_time(manager):
    first = manager.versions
    manager.versions = None
    assert manager.versions == [] and manager.versions is not first


@pytest.mark.parametrize(
    "versions, expected",
    [
        ({"v1": MAY_1}, [("v1", MAY_1_MIDNIGHT)]),
        ([("v1", MAY_1), ("v2", MAY_1_NOON)], [("v2", MAY_1_NOON), ("v1", MAY_1_MIDNIGHT)]),
        ([("a", MAY_1), ("b", MAY_1_MIDNIGHT)], [("a", MAY_1_MIDNIGHT), ("b", MAY_1_MIDNIGHT)]),
        ([("b", MAY_1_MIDNIGHT), ("a", MAY_1)], [("b", MAY_1_MIDNIGHT), ("a", MAY_1_MIDNIGHT)]),
        (
            [("v2", date(2024, 2, 1)), ("v3", date(2024, 3, 1)), ("v1", date(2024, 1, 1))],
            [("v3", datetime(2024, 3, 1)), ("v2", datetime(2024, 2, 1)), ("v1", datetime(2024, 1, 1))],
        ),
        ([("v1", MAY_1), ("v1", MAY_1_NOON)], [("v1", MAY_1_NOON), ("v1", MAY_1_MIDNIGHT)]),
        ([["v1", MAY_1]], [("v1", MAY_1_MIDNIGHT)]),
        (["xy"], [("x", "y")]),
        ([iter(["v1", MAY_1])], [("v1", MAY_1_MIDNIGHT)]),
        ((pair for pair in [("v1", MAY_1)]), [("v1", MAY_1_MIDNIGHT)]),
        ([("only", "not a date")], [("only", "not a date")]),
        ({"v1": 7}, [("v1", 7)]),
    ],
    ids=[
        "dict with a date", "datetime after date", "equal starts keep input order", "same, other way round",
        "latest first", "repeated name", "pair as list", "two-character string", "pair as iterator",
        "generator of pairs", "one entry is never compared", "any start object",
    ],
)
def test_table_contents(versions, expected):
    result = table(versions)
    assert result == expected
    assert type(result) is list
    assert all(type(entry) is tuple for entry in result)
    assert [type(start) for _, start in result] == [type(start) for _, start in expected]


def test_equal_starts_keep_input_order_in_long_tables():
    names = [f"v{i}" for i in range(50)]
    versions = [(name, MAY_1 if i % 2 else MAY_1_MIDNIGHT) for i, name in enumerate(names)]
    versions.append(("later", MAY_1_NOON))
    assert [name for name, _ in table(versions)] == ["later", *names]


def test_time_zones_and_subclasses_are_kept():
    aware = datetime(2024, 5, 1, tzinfo=timezone(timedelta(hours=2)))

    class Day(date):
        pass

    class Moment(datetime):
        pass

    day, moment = Day(2024, 5, 1), Moment(2024, 5, 1, 7)
    assert table({"tz": aware}) == [("tz", aware)]
    assert table({"tz": aware})[0][1].tzinfo is aware.tzinfo
    assert table({"d": day})[0][1] is day
    assert table({"m": moment})[0][1] is moment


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


def test_dict_subclass_supplies_its_own_items():
    class Reversed(dict):
        def items(self):
            return reversed(list(super().items()))

    assert table(Reversed(a=MAY_1, b=MAY_1)) == [("b", MAY_1_MIDNIGHT), ("a", MAY_1_MIDNIGHT)]


def test_other_mappings_are_iterated_for_their_keys():
    proxy = types.MappingProxyType({("v1", MAY_1): "ignored"})
    assert table(proxy) == [("v1", MAY_1_MIDNIGHT)]


GOOD = [("v1", MAY_1)]


@pytest.mark.parametrize(
    "versions, error, message",
    [
        ([("v1",)], ValueError, "need more than 1 value to unpack"),
        ([()], ValueError, "need more than 0 values to unpack"),
        ([("a", MAY_1, "x")], ValueError, r"too many values to unpack \(expected 2\)"),
        ([["a"]], ValueError, "need more than 1 value to unpack"),
        ([iter(["a"])], ValueError, "need more than 1 value to unpack"),
        ([iter([])], ValueError, "need more than 0 values to unpack"),
        ([iter("abc")], ValueError, r"too many values to unpack \(expected 2\)"),
        ([5], TypeError, "'int' object is not iterable"),
        (5, TypeError, "'int' object is not iterable"),
        ([("s", "text"), ("d", MAY_1)], TypeError, "'<' not supported"),
        ([("n", None), ("d", MAY_1)], TypeError, "'<' not supported"),
        ([("tz", datetime(2024, 1, 1, tzinfo=timezone.utc)), ("d", MAY_1)], TypeError, "offset-naive"),
    ],
)
def test_failures_leave_the_previous_table(versions, error, message, manager):
    manager.versions = GOOD
    before = manager.versions
    with pytest.raises(error, match=message):
        manager.versions = versions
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


def test_conversion_uses_the_module_level_names(monkeypatch):
    calls = []

    def fake_datetime(*args):
        calls.append(args)
        return datetime(*args)

    monkeypatch.setattr(vm, "datetime", fake_datetime)
    assert table({"v1": MAY_1, "v2": MAY_1_NOON}) == [("v2", MAY_1_NOON), ("v1", MAY_1_MIDNIGHT)]
    assert calls == [(2024, 5, 1)]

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


def _days(*offsets):
    return [datetime(2024, 1, 1) + timedelta(days=offset) for offset in offsets]


@pytest.mark.parametrize(
    "starts",
    [
        _days(0, 1, 2, 3),
        _days(3, 2, 1, 0),
        _days(0, 0, 1, 1, 2),
        _days(2, 1, 1, 0, 0),
        _days(5, 5, 5),
        _days(1, 3, 0, 2, 3, 1),
        [MAY_1, MAY_1_NOON, MAY_1_MIDNIGHT, date(2024, 4, 30)],
    ],
    ids=["oldest first", "newest first", "oldest first with ties", "newest first with ties", "all equal",
         "mixed", "dates and datetimes"],
)
@pytest.mark.parametrize("shape", [dict, list, tuple])
def test_order_of_any_input_matches_a_stable_reverse_sort(starts, shape):
    pairs = [(f"v{i}", start) for i, start in enumerate(starts)]
    converted = [(name, datetime(s.year, s.month, s.day) if type(s) is date else s) for name, s in pairs]
    expected = sorted(converted, key=lambda item: item[1], reverse=True)
    result = table(shape(pairs))
    assert result == expected
    assert [name for name, _ in result] == [name for name, _ in expected]
