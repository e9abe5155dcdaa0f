"""Callers that raise, lie or come back into the manager while it works. Each
case ends in a Python exception or the stated result, with the table as it
should be and the interpreter alive.

Names here are made at run time: interned strings are immortal, and a
reference miscounted on an immortal object would go unnoticed (by the
sanitizer runs too)."""

import sys
import types
from datetime import date, datetime

import pytest

import quorvantide.version_manager as vm
from conftest import FEB, JAN, MAR, version_module
from quorvantide.version_manager import VersionManager

NOTE = "Subclasses of built-in types are rejected here: pass an exact str, for example str(value)."
get_module = VersionManager.get_module


def text(*parts):
    return "".join(map(str, parts))


def fail(error):
    """A callable that raises `error`: for lambdas in the tables below."""

    def raising(*args, **kwargs):
        raise error

    return raising


@pytest.fixture
def text_pkg(pkg):
    """The name of `pkg` as a str subclass."""
    return text(pkg)


@pytest.fixture
def text_manager(text_pkg, clock):
    """A manager of `text_pkg` whose names are str subclasses too, v2 in force
    (the clock at MAR)."""
    clock(MAR)
    return VersionManager(text_pkg, [(text("v1"), JAN), (text("v2"), FEB)])


# --- start dates that compare badly ------------------------------------------------


class Truth:
    """A comparison result that is not a bool; its truth may raise."""

    def __init__(self, value):
        self.value = value

    def __bool__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


class Start:
    """A start date that is no datetime. Asked `self < other`, it returns
    answer(self, other); `now > start` also ends up there."""

    def __init__(self, rank, answer=lambda self, other: self.rank < other.rank):
        self.rank, self.answer = rank, answer

    def __lt__(self, other):
        return self.answer(self, other)


# Each: (answer, the ranks of [1, 3, 2] once sorted, or the exception).
SORT_ANSWERS = [
    pytest.param(lambda self, other: Truth(self.rank < other.rank), [3, 2, 1], id="truthy objects"),
    pytest.param(lambda self, other: [1] if self.rank < other.rank else [], [3, 2, 1], id="lists"),
    pytest.param(fail(LookupError("compare")), LookupError, id="raises"),
    pytest.param(lambda self, other: Truth(ArithmeticError("truth")), ArithmeticError, id="truth raises"),
    pytest.param(lambda self, other: NotImplemented, TypeError, id="not implemented"),
]


@pytest.mark.parametrize("answer, outcome", SORT_ANSWERS)
def test_starts_compared_by_the_sort(answer, outcome):
    manager = VersionManager(text("pkg"), [(text("v0"), JAN)])
    before = manager.versions
    versions = [(text("v", rank), Start(rank, answer)) for rank in (1, 3, 2)]
    if isinstance(outcome, list):
        manager.versions = versions
        assert [start.rank for _, start in manager.versions] == outcome
    else:
        with pytest.raises(outcome):
            manager.versions = versions
        assert manager.versions is before


# Each: (answer to "is now later than you?", the version current hands
# out, or the exception).
WALK_ANSWERS = [
    pytest.param(lambda self, now: Truth(True), "v1", id="truthy object"),
    pytest.param(lambda self, now: Truth(False), ModuleNotFoundError, id="falsy object"),
    pytest.param(fail(LookupError("compare")), LookupError, id="raises"),
    pytest.param(lambda self, now: Truth(ArithmeticError("truth")), ArithmeticError, id="truth raises"),
    pytest.param(lambda self, now: NotImplemented, TypeError, id="not implemented"),
]


@pytest.mark.parametrize("answer, outcome", WALK_ANSWERS)
def test_starts_compared_with_now(text_pkg, clock, answer, outcome):
    clock(MAR)
    manager = VersionManager(text_pkg, [(text("v1"), Start(1, answer))])
    table = manager.versions
    if isinstance(outcome, str):
        assert manager.current is version_module(text_pkg, outcome)
    else:
        with pytest.raises(outcome):
            manager.current
    assert manager.versions is table
    assert manager.last is version_module(text_pkg, "v1")


# --- coming back into the same manager --------------------------------------------


class Meddling(Start):
    """A start that calls `meddle` the first time it is compared. Compared
    with now (by current) it answers `started`."""

    def __init__(self, rank, meddle, started=False):
        super().__init__(rank, self.compare)
        self.meddle, self.started = meddle, started

    def compare(self, _, other):
        meddle, self.meddle = self.meddle, None
        if meddle:
            meddle()
        return self.started if isinstance(other, datetime) else self.rank < other.rank


def test_the_table_assigned_again_during_the_sort(text_manager):
    assigned = []

    def assign_inner():
        text_manager.versions = [(text("inner"), JAN)]
        assigned.append(text_manager.versions)

    # Either start may be asked first: both carry the assignment.
    text_manager.versions = [(text("a"), Meddling(1, assign_inner)), (text("b"), Meddling(2, assign_inner))]
    assert assigned and assigned[0] == [("inner", JAN)]
    # The outer assignment stores its own result, after the inner one.
    assert [name for name, _ in text_manager.versions] == ["b", "a"]


def test_the_table_assigned_again_before_the_sort_fails(text_manager):
    def assign_then_fail():
        text_manager.versions = [(text("inner"), JAN)]
        raise LookupError("after the inner assignment")

    with pytest.raises(LookupError):
        text_manager.versions = [(text("a"), Meddling(1, assign_then_fail)), (text("b"), Meddling(2, assign_then_fail))]
    # The inner assignment was made; the outer one failed before storing.
    assert text_manager.versions == [("inner", JAN)]


def test_the_table_assigned_again_by_the_input_iterator(text_manager):
    def pairs():
        yield text("a"), JAN
        text_manager.versions = [(text("inner"), FEB)]
        yield text("b"), MAR

    text_manager.versions = pairs()
    assert text_manager.versions == [("b", MAR), ("a", JAN)]


# current walks the list it read; changes to the manager meanwhile must not
# pull entries from under it. Each: (id, change, whether the meddling entry
# has started, the version handed out or the exception).
WALK_CHANGES = [
    pytest.param(lambda m: setattr(m, "versions", []), False, "v1", id="table replaced"),
    pytest.param(lambda m: m.versions.clear(), False, ModuleNotFoundError, id="live list cleared"),
    pytest.param(lambda m: m.versions.clear(), True, "v2", id="live list cleared under a started entry"),
    pytest.param(
        lambda m: m.versions.insert(0, (text("v9"), datetime(2999, 1, 1))), False, "v1", id="entry inserted ahead"
    ),
    pytest.param(lambda m: m.versions.pop(), False, ModuleNotFoundError, id="last entry removed"),
]


@pytest.mark.parametrize("change, started, outcome", WALK_CHANGES)
def test_the_table_changed_while_current_walks_it(text_pkg, clock, change, started, outcome):
    clock(MAR)
    manager = VersionManager(text_pkg)
    manager.versions.append((text("v2"), Meddling(2, lambda: change(manager), started)))
    manager.versions.append((text("v1"), Start(1, lambda self, now: True)))
    if isinstance(outcome, str):
        assert manager.current is version_module(text_pkg, outcome)
    else:
        with pytest.raises(outcome):
            manager.current


def test_a_current_function_that_asks_get_module_again(text_pkg):
    package = sys.modules[text_pkg]
    package.current = lambda: get_module(text_pkg, text("v1"))
    assert get_module(text_pkg) is version_module(text_pkg, "v1")
    package.current = lambda: get_module(text_pkg)
    with pytest.raises(RecursionError):
        get_module(text_pkg)
    assert get_module(text_pkg, text("v2")) is version_module(text_pkg, "v2")


def test_a_current_function_that_asks_the_manager_again(text_pkg, clock):
    clock(MAR)
    manager = VersionManager(text_pkg, [(text("#"), JAN)])
    setattr(sys.modules[text_pkg], "#", lambda: manager.current)
    with pytest.raises(RecursionError):
        manager.current
    setattr(sys.modules[text_pkg], "#", lambda: version_module(text_pkg, "v2"))
    assert manager() is version_module(text_pkg, "v2")


# --- inputs that fail part-way -----------------------------------------------------


class Draws:
    """An iterator giving `values`, then raising `error` (StopIteration: ends)."""

    def __init__(self, *values, error=StopIteration):
        self.values, self.error = list(values), error

    def __iter__(self):
        return self

    def __next__(self):
        if self.values:
            return self.values.pop(0)
        raise self.error


class Items(dict):
    def __init__(self, pairs, items):
        super().__init__(pairs)
        self._items = items

    def items(self):
        return self._items(self)


def growing(mapping):
    for pair in dict.items(mapping):
        mapping[text("added", len(mapping))] = JAN
        yield pair


# Each: (what is assigned (made anew for each run), the exception).
BROKEN_INPUTS = [
    pytest.param(
        lambda: [Draws(text("v1"), error=LookupError("second"))], LookupError, id="pair failing after its name"
    ),
    pytest.param(
        lambda: [Draws(text("v1"), JAN, error=OSError("third"))],
        OSError,
        id="pair failing on the check for a third value",
    ),
    pytest.param(lambda: [Draws(text("v1"))], ValueError, id="pair ending before its start"),
    pytest.param(
        lambda: Draws((text("v1"), JAN), error=LookupError("pairs")), LookupError, id="pairs failing part-way"
    ),
    pytest.param(lambda: Items({text("v1"): JAN}, lambda self: 5), TypeError, id="items giving no iterable"),
    pytest.param(
        lambda: Items({text("v1"): JAN}, lambda self: Draws((text("v1"), JAN), error=KeyError("items"))),
        KeyError,
        id="items failing part-way",
    ),
    pytest.param(
        lambda: Items({text("v1"): JAN, text("v2"): FEB}, growing), RuntimeError, id="items changing the dict"
    ),
]


@pytest.mark.parametrize("make, error", BROKEN_INPUTS)
def test_inputs_failing_part_way_leave_the_table(text_manager, make, error):
    before = text_manager.versions
    with pytest.raises(error):
        text_manager.versions = make()
    assert text_manager.versions is before
    with pytest.raises(error):
        VersionManager(text("pkg"), make())


# --- names with surprising equality --------------------------------------------------


class Touchy(str):
    """A str whose == must never be asked."""

    def __eq__(self, other):
        raise AssertionError("compared with ==")

    __hash__ = str.__hash__


def test_touchy_names_in_the_table_are_refused_by_get_module(text_pkg, clock):
    clock(MAR)
    manager = VersionManager(text_pkg, [(Touchy("v1"), JAN)])
    for read in (lambda: manager.current, lambda: manager.last):
        with pytest.raises(TypeError, match="got Touchy") as raised:
            read()
        assert raised.value.__notes__ == [NOTE]


def test_touchy_keywords_bind_by_their_characters(text_pkg):
    assert get_module(**{Touchy("module"): text_pkg, Touchy("version"): text("v1")}) is version_module(text_pkg, "v1")
    with pytest.raises(TypeError, match="unexpected keyword argument 'modul'"):
        get_module(text_pkg, **{Touchy("modul"): text_pkg})


class OwnHash(str):
    """A str with a hash of its own: a dict keeps it apart from the exact str
    of the same text, so one call can pass both as keywords."""

    def __hash__(self):
        return 1


@pytest.mark.parametrize(
    "call, message",
    [
        pytest.param(
            lambda pkg: get_module(**{"module": pkg, OwnHash("module"): pkg}),
            "get_module() got multiple values for keyword argument 'module'",
            id="get_module",
        ),
        pytest.param(
            lambda pkg: get_module(pkg, **{OwnHash("version"): "v1", "current": "#", "version": "v2"}),
            "get_module() got multiple values for keyword argument 'version'",
            id="the later of two",
        ),
        pytest.param(
            lambda pkg: VersionManager(**{OwnHash("module"): pkg, "module": pkg}),
            "__init__() got multiple values for keyword argument 'module'",
            id="__init__",
        ),
        pytest.param(
            lambda pkg: VersionManager.current.fget(**{"self": None, OwnHash("self"): None}),
            "current() got multiple values for keyword argument 'self'",
            id="a getter",
        ),
    ],
)
def test_a_parameter_named_twice_by_keys_of_one_text(text_pkg, call, message):
    with pytest.raises(TypeError) as raised:
        call(text_pkg)
    assert str(raised.value) == message


class Name:
    """The `name` of a ModuleNotFoundError, whose == answers `answer()`."""

    def __init__(self, answer):
        self.answer = answer

    def __eq__(self, other):
        return self.answer()

    __hash__ = object.__hash__


# Each: (answer, the exception get_module raises: "translated", "passed
# on" (the package's own) or another class).
NAME_ANSWERS = [
    pytest.param(lambda: True, "translated", id="true"),
    pytest.param(lambda: Truth(True), "translated", id="truthy object"),
    pytest.param(lambda: False, "passed on", id="false"),
    pytest.param(fail(LookupError("eq")), LookupError, id="raises"),
    pytest.param(lambda: Truth(ArithmeticError("truth")), ArithmeticError, id="truth raises"),
]


@pytest.mark.parametrize("answer, outcome", NAME_ANSWERS)
def test_failed_import_names_with_surprising_equality(text_pkg, answer, outcome):
    raised_by_package = ModuleNotFoundError("gone", name=Name(answer))
    sys.modules[text_pkg].current = fail(raised_by_package)
    with pytest.raises(Exception) as raised:
        get_module(text_pkg)
    if outcome == "translated":
        assert type(raised.value) is ModuleNotFoundError and raised.value.__cause__ is raised_by_package
        assert str(raised.value) == f'Module "{text_pkg}.current" not found'
    elif outcome == "passed on":
        assert raised.value is raised_by_package
    else:
        assert type(raised.value) is outcome and raised.value.__context__ is raised_by_package


# --- module-level names rebound to objects that misbehave --------------------------


class Checker(type):
    def __instancecheck__(cls, instance):
        raise LookupError("instancecheck")


def current_of(m, pkg):
    return m.current


def last_of(m, pkg):
    return m.last


def assign_dates(m, pkg):
    m.versions = [(text("v1"), date(2024, 1, 1)), (text("v2"), FEB)]


def current_function_of(m, pkg):
    sys.modules[pkg].current = lambda: version_module(pkg, "v1")
    return get_module(pkg)


# Each: (name, what it is bound to, operation, the exception).
REBOUND = [
    pytest.param("datetime", types.SimpleNamespace(), current_of, AttributeError, id="datetime without now"),
    pytest.param(
        "datetime", types.SimpleNamespace(now=fail(LookupError("now"))), current_of, LookupError, id="now raising"
    ),
    pytest.param("datetime", types.SimpleNamespace(now=lambda: None), current_of, TypeError, id="now giving None"),
    pytest.param(
        "datetime", types.SimpleNamespace(now=lambda: MAR), assign_dates, TypeError, id="datetime not callable"
    ),
    pytest.param("datetime", fail(OverflowError("made")), assign_dates, OverflowError, id="datetime raising"),
    pytest.param("date", datetime, assign_dates, TypeError, id="date of another class"),
    pytest.param("import_module", 5, last_of, TypeError, id="import_module not callable"),
    pytest.param("import_module", fail(ImportError("refused")), last_of, ImportError, id="import_module raising"),
    pytest.param("ModuleType", 5, current_function_of, TypeError, id="ModuleType not a class"),
    pytest.param(
        "ModuleType", Checker("Refusing", (), {}), current_function_of, LookupError, id="ModuleType refusing the check"
    ),
    pytest.param("VersionManager", 5, last_of, AttributeError, id="VersionManager without get_module"),
    pytest.param(
        "VersionManager",
        types.SimpleNamespace(get_module=fail(LookupError("get_module"))),
        current_of,
        LookupError,
        id="VersionManager.get_module raising",
    ),
]


@pytest.mark.parametrize("name, value, operation, error", REBOUND)
def test_module_level_names_rebound_to_misbehaving_objects(
    text_manager, text_pkg, monkeypatch, name, value, operation, error
):
    table = text_manager.versions
    monkeypatch.setattr(vm, name, value)
    with pytest.raises(error):
        operation(text_manager, text_pkg)
    assert text_manager.versions is table
    monkeypatch.undo()
    assert text_manager.current is version_module(text_pkg, "v2")


# --- instances made without __init__, and subclasses --------------------------------


@pytest.mark.parametrize(
    "set_up, operation, missing",
    [
        pytest.param(lambda m, pkg: None, current_of, "_VersionManager__versions", id="current"),
        pytest.param(lambda m, pkg: None, last_of, "_VersionManager__versions", id="last"),
        pytest.param(lambda m, pkg: None, lambda m, pkg: m(), "_VersionManager__versions", id="call"),
        pytest.param(
            lambda m, pkg: setattr(m, "module", pkg), current_of, "_VersionManager__versions", id="module only, current"
        ),
        pytest.param(
            lambda m, pkg: setattr(m, "versions", [(text("v1"), JAN)]),
            current_of,
            "_VersionManager__module",
            id="versions only, current",
        ),
        pytest.param(
            lambda m, pkg: setattr(m, "versions", []), last_of, "_VersionManager__module", id="empty versions, last"
        ),
    ],
)
def test_instances_made_without_init(text_pkg, clock, set_up, operation, missing):
    clock(MAR)
    bare = VersionManager.__new__(VersionManager)
    set_up(bare, text_pkg)
    with pytest.raises(AttributeError, match=missing):
        operation(bare, text_pkg)
    bare.__init__(text_pkg, [(text("v1"), JAN)])
    assert operation(bare, text_pkg) is version_module(text_pkg, "v1")


class Unsized:
    def __iter__(self):
        return iter([(text("v1"), JAN)])

    def __len__(self):
        raise LookupError("len")


class Unformattable:
    def __format__(self, spec):
        raise LookupError("format")


# Each: (the subclass's module, its versions, operation, the exception;
# None: the version handed out is v1).
OVERRIDES = [
    pytest.param(
        lambda self: self.name,
        lambda self: (p for p in [(text("v1"), JAN)]),
        current_of,
        None,
        id="versions a generator: current",
    ),
    pytest.param(
        lambda self: self.name,
        lambda self: (p for p in [(text("v1"), JAN)]),
        last_of,
        TypeError,
        id="versions a generator: last",
    ),
    pytest.param(lambda self: self.name, fail(LookupError("versions")), current_of, LookupError, id="versions raising"),
    pytest.param(lambda self: self.name, lambda self: Unsized(), last_of, LookupError, id="versions whose len raises"),
    pytest.param(lambda self: self.name, lambda self: [5], current_of, TypeError, id="versions of non-pairs"),
    pytest.param(
        fail(LookupError("module")), lambda self: [(text("v1"), JAN)], last_of, LookupError, id="module raising"
    ),
    pytest.param(lambda self: 5, lambda self: [(text("v1"), JAN)], current_of, TypeError, id="module an int"),
    pytest.param(
        lambda self: Touchy(self.name), lambda self: [(text("v1"), JAN)], last_of, TypeError, id="module a str subclass"
    ),
    pytest.param(
        lambda self: Unformattable(), lambda self: [], last_of, LookupError, id="module unformattable, no version"
    ),
]


@pytest.mark.parametrize("module, versions, operation, error", OVERRIDES)
def test_subclasses_overriding_module_and_versions(text_pkg, clock, module, versions, operation, error):
    clock(MAR)
    Child = type(
        "Child", (VersionManager,), {"__slots__": ("name",), "module": property(module), "versions": property(versions)}
    )
    child = Child.__new__(Child)
    child.name = text_pkg
    if error is None:
        assert operation(child, text_pkg) is version_module(text_pkg, "v1")
    else:
        with pytest.raises(error):
            operation(child, text_pkg)
