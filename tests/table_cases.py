"""Version tables as callers write them, each with the table a manager keeps
for it or the error it raises.

test_versions.py checks each against its expected result; test_both_ways.py
builds each in a process with the shortcuts on and in one with them off and
compares what the two managers hold and hand out. Each case makes its input
afresh, since iterators and generators can be read once."""

import types
from datetime import date, datetime, timedelta, timezone

import pytest

MAY_1 = date(2024, 5, 1)
MAY_1_MIDNIGHT = datetime(2024, 5, 1)
MAY_1_NOON = datetime(2024, 5, 1, 12)
UTC = timezone.utc
PLUS_2 = timezone(timedelta(hours=2))


class Day(date):
    pass


class Moment(datetime):
    pass


class Reversed(dict):
    """A dict whose own items() the setter must call."""

    def items(self):
        return reversed(list(super().items()))


def midnight(start):
    """What the table keeps for a start: a plain date becomes midnight."""
    return datetime(start.year, start.month, start.day) if type(start) is date else start


def latest_first(entries):
    """The ordering rule, the one oracle the tests keep for it: latest start
    (each entry's second item) first, equal starts in the order given."""
    return sorted(entries, key=lambda entry: entry[1], reverse=True)


def stored(pairs):
    """The table a manager keeps for `pairs`: plain dates made midnight, then
    ordered by the rule."""
    return latest_first([(name, midnight(start)) for name, start in pairs])


def days(*offsets):
    return [datetime(2024, 1, 1) + timedelta(days=offset) for offset in offsets]


# Each: the input made afresh, and the table kept.
CONTENTS = [
    pytest.param(lambda: None, [], id="None"),
    pytest.param(lambda: {}, [], id="empty dict"),
    pytest.param(lambda: [], [], id="empty list"),
    pytest.param(lambda: (), [], id="empty tuple"),
    pytest.param(lambda: "", [], id="empty string"),
    pytest.param(lambda: {"v1": MAY_1}, [("v1", MAY_1_MIDNIGHT)], id="dict with a date"),
    pytest.param(
        lambda: [("v1", MAY_1), ("v2", MAY_1_NOON)],
        [("v2", MAY_1_NOON), ("v1", MAY_1_MIDNIGHT)],
        id="datetime after date",
    ),
    pytest.param(
        lambda: [("a", MAY_1), ("b", MAY_1_MIDNIGHT)],
        [("a", MAY_1_MIDNIGHT), ("b", MAY_1_MIDNIGHT)],
        id="equal starts keep input order",
    ),
    pytest.param(
        lambda: [("b", MAY_1_MIDNIGHT), ("a", MAY_1)],
        [("b", MAY_1_MIDNIGHT), ("a", MAY_1_MIDNIGHT)],
        id="same, other way round",
    ),
    pytest.param(
        lambda: [("v2", date(2024, 2, 1)), ("v3", date(2024, 3, 1)), ("v1", date(2024, 1, 1))],
        [("v3", datetime(2024, 3, 1)), ("v2", datetime(2024, 2, 1)), ("v1", datetime(2024, 1, 1))],
        id="latest first",
    ),
    pytest.param(
        lambda: [("v1", MAY_1), ("v1", MAY_1_NOON)], [("v1", MAY_1_NOON), ("v1", MAY_1_MIDNIGHT)], id="repeated name"
    ),
    pytest.param(lambda: [["v1", MAY_1]], [("v1", MAY_1_MIDNIGHT)], id="pair as list"),
    pytest.param(lambda: ["xy"], [("x", "y")], id="two-character string"),
    pytest.param(lambda: [iter(["v1", MAY_1])], [("v1", MAY_1_MIDNIGHT)], id="pair as iterator"),
    pytest.param(lambda: (pair for pair in [("v1", MAY_1)]), [("v1", MAY_1_MIDNIGHT)], id="generator of pairs"),
    pytest.param(lambda: [("only", "not a date")], [("only", "not a date")], id="one entry is never compared"),
    pytest.param(lambda: {"v1": 7}, [("v1", 7)], id="any start object"),
    pytest.param(
        lambda: Reversed(a=MAY_1, b=MAY_1), [("b", MAY_1_MIDNIGHT), ("a", MAY_1_MIDNIGHT)], id="dict subclass items"
    ),
    pytest.param(
        lambda: types.MappingProxyType({("v1", MAY_1): "ignored"}),
        [("v1", MAY_1_MIDNIGHT)],
        id="other mappings give their keys",
    ),
    pytest.param(
        lambda: {"tz": datetime(2024, 5, 1, tzinfo=PLUS_2)},
        [("tz", datetime(2024, 5, 1, tzinfo=PLUS_2))],
        id="time zone kept",
    ),
    pytest.param(lambda: {"d": Day(2024, 5, 1)}, [("d", Day(2024, 5, 1))], id="date subclass kept"),
    pytest.param(lambda: {"m": Moment(2024, 5, 1, 7)}, [("m", Moment(2024, 5, 1, 7))], id="datetime subclass kept"),
]

# Starts in orders that the sort handles each its own way, given as a dict,
# a list and a tuple of pairs.
ORDERS = {
    "oldest first": days(0, 1, 2, 3),
    "newest first": days(3, 2, 1, 0),
    "oldest first with ties": days(0, 0, 1, 1, 2),
    "newest first with ties": days(2, 1, 1, 0, 0),
    "all equal": days(5, 5, 5),
    "oldest first but the last": days(0, 1, 2, 3, 1),
    "oldest first ending in a tie": days(0, 1, 2, 3, 3),
    "newest first but the last": days(3, 2, 1, 0, 2),
    "oldest first ending in a subclass": [*days(0, 1, 2), Moment(2024, 1, 2)],
    "oldest first ending in another zone": [
        datetime(2024, 1, 1, tzinfo=UTC),
        datetime(2024, 1, 2, tzinfo=UTC),
        datetime(2024, 1, 3, 3, tzinfo=PLUS_2),
    ],
    "mixed": days(1, 3, 0, 2, 3, 1),
    "dates and datetimes": [MAY_1, MAY_1_NOON, MAY_1_MIDNIGHT, date(2024, 4, 30)],
    "one time zone, three times over": [datetime(2024, 1, 1, tzinfo=UTC), datetime(2023, 1, 1, tzinfo=UTC)] * 3,
    "different zones": [datetime(2024, 1, 1, 1, tzinfo=PLUS_2), datetime(2024, 1, 1, tzinfo=UTC)] * 3,
    "equal instants in different zones": [datetime(2024, 1, 1, tzinfo=UTC), datetime(2024, 1, 1, 2, tzinfo=PLUS_2)] * 3,
    "subclass among date and datetime starts": [Moment(2024, 1, 2), datetime(2024, 1, 1), date(2024, 1, 3)] * 3,
    "field limits": [
        datetime(2024, 1, 1, 0, 0, 0, 999999),
        datetime(2024, 1, 1, 0, 0, 1),
        datetime(9999, 12, 31, 23, 59, 59),
    ]
    * 3,
}


def _order_case(label, shape):
    pairs = [(f"v{i}", start) for i, start in enumerate(ORDERS[label])]
    return pytest.param(lambda: shape(pairs), stored(pairs), id=f"{label}, as {shape.__name__}")


ORDER = [_order_case(label, shape) for label in ORDERS for shape in (dict, list, tuple)]

# Each: the input made afresh, the error and its message.
FAILING = [
    pytest.param(lambda: [("v1",)], ValueError, "need more than 1 value to unpack", id="pair of one"),
    pytest.param(lambda: [()], ValueError, "need more than 0 values to unpack", id="empty pair"),
    pytest.param(
        lambda: [("a", MAY_1, "x")], ValueError, r"too many values to unpack \(expected 2\)", id="pair of three"
    ),
    pytest.param(lambda: [["a"]], ValueError, "need more than 1 value to unpack", id="list of one"),
    pytest.param(lambda: [iter(["a"])], ValueError, "need more than 1 value to unpack", id="iterator of one"),
    pytest.param(lambda: [iter([])], ValueError, "need more than 0 values to unpack", id="empty iterator"),
    pytest.param(
        lambda: [iter("abc")], ValueError, r"too many values to unpack \(expected 2\)", id="iterator of three"
    ),
    pytest.param(lambda: [5], TypeError, "'int' object is not iterable", id="entry not iterable"),
    pytest.param(lambda: 5, TypeError, "'int' object is not iterable", id="table not iterable"),
    pytest.param(lambda: [("s", "text"), ("d", MAY_1)], TypeError, "'<' not supported", id="text beside a date"),
    pytest.param(lambda: [("n", None), ("d", MAY_1)], TypeError, "'<' not supported", id="None beside a date"),
    pytest.param(
        lambda: [("tz", datetime(2024, 1, 1, tzinfo=UTC)), ("d", MAY_1)],
        TypeError,
        "offset-naive",
        id="aware beside naive",
    ),
]

CASES = {param.id: param for param in CONTENTS + ORDER + FAILING}
