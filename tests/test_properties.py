"""The version table, current and last against a small model of their rules,
on inputs that hypothesis makes up."""

import collections
import sys
import types
from datetime import date, datetime, timedelta, timezone

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import FOUR_VERSIONS, examples
from quorvantide.version_manager import VersionManager
from table_cases import latest_first, midnight, stored

# Starts cluster on a few days so that equal starts, and a plain date equal
# to a datetime at midnight, come up often.
DAYS = [date(2024, 1, 1), date(2024, 1, 2), date(2024, 3, 1)]
starts = st.one_of(
    st.sampled_from(DAYS),
    st.sampled_from([datetime(d.year, d.month, d.day) for d in DAYS]),
    st.builds(datetime.combine, st.sampled_from(DAYS), st.times()),
    st.dates(date(2023, 12, 1), date(2024, 4, 1)),
    st.datetimes(datetime(2023, 12, 1), datetime(2024, 4, 1)),
)
# Time zones: two equal offsets held by distinct objects, and the same
# instant reached from different offsets, so that equal starts come up.
ZONES = [timezone.utc, timezone(timedelta(0)), timezone(timedelta(hours=2)), timezone(timedelta(hours=2))]
aware_starts = st.builds(
    lambda naive, zone: naive.replace(tzinfo=zone),
    st.one_of(
        st.sampled_from([datetime(2024, 1, 1), datetime(2024, 1, 1, 2), datetime(2023, 12, 31, 22)]),
        st.datetimes(datetime(2023, 12, 1), datetime(2024, 4, 1)),
    ),
    st.sampled_from(ZONES),
)
# The second of two readings of an ambiguous local time (fold=1) compares
# equal to the first.
folded_starts = st.builds(
    lambda start, fold: start.replace(fold=fold),
    st.datetimes(datetime(2024, 1, 1), datetime(2024, 1, 3)),
    st.sampled_from([0, 1]),
)
# Names are not examined by the table: any object will do, and a few
# recurring ones make repeated names likely.
names = st.one_of(st.sampled_from(["v1", "v2", "v3"]), st.text(max_size=4), st.integers(), st.none())


def model_entries(pairs):
    """(name, start, start as given) for each pair of the table kept."""
    return latest_first([(name, midnight(given), given) for name, given in pairs])


class Pairs:
    """An iterable that is neither a list, a tuple nor a dict."""

    def __init__(self, items):
        self.items = items

    def __iter__(self):
        return iter(self.items)


class Mapping(dict):
    pass


class Reversed(dict):
    def items(self):
        return list(super().items())[::-1]


# How one pair is given: each must unpack into exactly (name, start).
PAIR_SHAPES = [tuple, list, lambda pair: iter(pair), lambda pair: (value for value in pair), Pairs]


def unique_names(pairs):
    return list(dict(pairs).items())


# Each container: (id, build, effective). build(pairs, shapes) gives what is
# assigned, effective(pairs) the pairs in the order the table receives them.
CONTAINERS = {
    "list": (lambda pairs, shapes: [shape(p) for shape, p in zip(shapes, pairs)], list),
    "tuple": (lambda pairs, shapes: tuple(shape(p) for shape, p in zip(shapes, pairs)), list),
    "generator": (lambda pairs, shapes: (shape(p) for shape, p in zip(shapes, pairs)), list),
    "deque": (lambda pairs, shapes: collections.deque(shape(p) for shape, p in zip(shapes, pairs)), list),
    "other iterable": (lambda pairs, shapes: Pairs([shape(p) for shape, p in zip(shapes, pairs)]), list),
    "dict": (lambda pairs, shapes: dict(pairs), unique_names),
    "dict subclass": (lambda pairs, shapes: Mapping(pairs), unique_names),
    "dict subclass with its own items": (lambda pairs, shapes: Reversed(pairs), lambda p: unique_names(p)[::-1]),
    "read-only mapping of pairs": (
        lambda pairs, shapes: types.MappingProxyType(dict.fromkeys(pairs)),
        lambda pairs: list(dict.fromkeys(pairs)),
    ),
}


@settings(max_examples=examples(300), deadline=None)
@given(
    pairs=st.lists(st.tuples(names, starts), max_size=12),
    container=st.sampled_from(sorted(CONTAINERS)),
    data=st.data(),
)
def test_table_follows_the_model(pairs, container, data):
    build, effective = CONTAINERS[container]
    shapes = data.draw(st.lists(st.sampled_from(PAIR_SHAPES), min_size=len(pairs), max_size=len(pairs)))
    expected = model_entries(effective(pairs))

    table = VersionManager("pkg", build(pairs, shapes)).versions

    assert table == [(name, start) for name, start, _ in expected]
    assert type(table) is list and all(type(entry) is tuple and len(entry) == 2 for entry in table)
    for (name, start), (expected_name, _, as_given) in zip(table, expected):
        assert name is expected_name
        # Only a plain date is replaced; any other start is the very object given.
        assert type(start) is datetime and (start is as_given) is (type(as_given) is not date)


@settings(max_examples=examples(200), deadline=None)
@given(
    pairs=st.one_of(
        st.lists(st.tuples(names, aware_starts), max_size=10),
        st.lists(st.tuples(names, st.one_of(folded_starts, st.sampled_from(DAYS))), max_size=10),
    ),
    as_dict=st.booleans(),
)
def test_aware_and_folded_starts_follow_the_model(pairs, as_dict):
    versions = dict(pairs) if as_dict else pairs
    table = VersionManager("pkg", versions).versions
    expected = model_entries(unique_names(pairs) if as_dict else pairs)
    assert [(type(name), name) for name, _ in table] == [(type(name), name) for name, _, _ in expected]
    for (_, start), (_, expected_start, as_given) in zip(table, expected):
        assert start == expected_start and (start is as_given) is (type(as_given) is not date)
        assert start.tzinfo is expected_start.tzinfo and start.fold == expected_start.fold


@settings(max_examples=examples(100), deadline=None)
@given(
    pairs=st.lists(st.tuples(names, starts), min_size=1, max_size=8),
    previous=st.lists(st.tuples(names, starts), max_size=3),
    bad_at=st.integers(min_value=0),
    bad=st.sampled_from([(), ("one",), ("a", "b", "c"), 5]),
)
def test_an_assignment_that_fails_leaves_the_previous_table(pairs, previous, bad_at, bad):
    manager = VersionManager("pkg", previous)
    before = manager.versions
    versions = [*pairs]
    versions.insert(bad_at % (len(versions) + 1), bad)
    with pytest.raises((ValueError, TypeError)):
        manager.versions = versions
    assert manager.versions is before
    assert before == stored(previous)


VERSION_NAMES = FOUR_VERSIONS


# A clock reading at one of the starts, or just before or after it, often.
nows = st.one_of(
    st.builds(
        lambda start, offset: datetime(start.year, start.month, start.day) + offset,
        st.sampled_from(DAYS),
        st.sampled_from([timedelta(0), timedelta(microseconds=1), -timedelta(microseconds=1), timedelta(hours=12)]),
    ),
    st.datetimes(datetime(2023, 11, 1), datetime(2024, 5, 1)),
)


@settings(max_examples=examples(200), deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(pairs=st.lists(st.tuples(st.sampled_from(VERSION_NAMES), starts), max_size=6), now=nows)
def test_current_and_last_follow_the_model(four_version_pkg, clock, pairs, now):
    clock(now)
    manager = VersionManager(four_version_pkg, pairs)
    table = stored(pairs)
    started = [name for name, start in table if start < now]

    for read in (lambda: manager.current, manager):
        if started:
            assert read() is sys.modules[f"{four_version_pkg}.{started[0]}"]
        else:
            with pytest.raises(ModuleNotFoundError, match=f'^Module "{four_version_pkg}" current version not found$'):
                read()
    if table:
        assert manager.last is sys.modules[f"{four_version_pkg}.{table[0][0]}"]
    else:
        with pytest.raises(ModuleNotFoundError, match=f'^Module "{four_version_pkg}" last version not found$'):
            manager.last


# Long tables: starts bunched on a few days and minutes, spread over the
# whole range datetime allows, or a few far away from all the others.
long_starts = st.one_of(
    st.sampled_from(DAYS),
    st.builds(
        datetime.combine, st.sampled_from(DAYS), st.sampled_from([datetime.min.time(), datetime(1, 1, 1, 12).time()])
    ),
    st.datetimes(datetime(2024, 1, 1), datetime(2024, 1, 1, 0, 1)),
    st.datetimes(),
    st.sampled_from([datetime.min, datetime.max, date.min, date.max]),
)


@settings(
    max_examples=examples(60), deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large]
)
@given(starts=st.lists(long_starts, min_size=65, max_size=3000), shape=st.sampled_from([list, dict]))
def test_long_tables_keep_the_order_of_a_stable_sort(starts, shape):
    pairs = [(f"v{i}", start) for i, start in enumerate(starts)]
    assert VersionManager("pkg", shape(pairs)).versions == stored(pairs)
