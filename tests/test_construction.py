"""Constructing a manager, and its module name."""

import pytest

from quorvantide.version_manager import VersionManager

NOTE = "Subclasses of built-in types are rejected here: pass an exact str, for example str(value)."


class Text(str):
    pass


def argument_error(got):
    return f"Argument 'module' has incorrect type (expected str, got {got})"


@pytest.mark.parametrize(
    "args, kwargs",
    [(("pkg",), {}), (("pkg", None), {}), ((), {"module": "pkg"}), ((), {"versions": None, "module": "pkg"})],
)
def test_module_name_only_gives_an_empty_table(args, kwargs):
    manager = VersionManager(*args, **kwargs)
    assert manager.module == "pkg"
    assert manager.versions == []


def test_keywords_behave_as_positions():
    versions = {"v1": __import__("datetime").date(2024, 1, 1)}
    assert VersionManager(module="pkg", versions=versions).versions == VersionManager("pkg", versions).versions


@pytest.mark.parametrize(
    "args",
    [
        pytest.param((), id="no argument"),
        pytest.param((None,), id="None"),
        pytest.param((None, 5), id="None with bad versions"),
        pytest.param((None, [("too", "many", "values")]), id="None with bad entry"),
    ],
)
def test_missing_module_is_refused_by_the_setter_before_versions_are_read(args):
    with pytest.raises(TypeError) as raised:
        VersionManager(*args)
    assert str(raised.value) == argument_error("NoneType")
    assert not hasattr(raised.value, "__notes__")


@pytest.mark.parametrize("value, got", [(42, "int"), (b"pkg", "bytes"), (Text("pkg"), "Text")])
def test_wrong_module_type_is_refused_before_anything_is_stored(value, got):
    manager = VersionManager("before", [("v1", __import__("datetime").date(2024, 1, 1))])
    table = manager.versions
    with pytest.raises(TypeError) as raised:
        manager.__init__(value, None)
    assert str(raised.value) == argument_error(got)
    assert getattr(raised.value, "__notes__", []) == ([NOTE] if isinstance(value, str) else [])
    assert manager.module == "before"
    assert manager.versions is table


def test_empty_module_name_is_stored_as_given():
    name = "".join([])
    manager = VersionManager(name)
    assert manager.module is name


def test_module_reads_back_the_very_object():
    name = "".join(["p", "k", "g"])
    manager = VersionManager(name)
    assert manager.module is name
    assert manager.module is manager.module


def test_bad_versions_fail_after_the_module_name_is_stored():
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        VersionManager("pkg", 5)
    manager = VersionManager("old", [("v1", __import__("datetime").date(2024, 1, 1))])
    table = manager.versions
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        manager.__init__("new", 5)
    assert manager.module == "new"
    assert manager.versions is table


def test_assigning_module_keeps_the_table():
    manager = VersionManager("pkg", [("v1", __import__("datetime").date(2024, 1, 1))])
    table = manager.versions
    manager.module = "other"
    assert manager.module == "other"
    assert manager.versions is table


@pytest.mark.parametrize("value, got", [(None, "NoneType"), (1, "int"), (Text("x"), "Text")])
def test_setter_refuses_anything_but_an_exact_str(value, got, manager):
    with pytest.raises(TypeError) as raised:
        manager.module = value
    assert str(raised.value) == argument_error(got)
    assert getattr(raised.value, "__notes__", []) == ([NOTE] if isinstance(value, str) else [])
    assert manager.module == "pkg"


def test_getter_tests_what_the_slot_holds(manager):
    manager._VersionManager__module = 3
    with pytest.raises(TypeError, match=r"^Expected str, got int$"):
        manager.module
    manager._VersionManager__module = None
    assert manager.module is None


def test_module_cannot_be_deleted_or_read_before_it_is_set(manager):
    with pytest.raises(AttributeError):
        del manager.module
    bare = VersionManager.__new__(VersionManager)
    with pytest.raises(AttributeError, match="_VersionManager__module"):
        bare.module


def test_constructor_assigns_through_the_subclass_properties():
    seen = []

    class Recording(VersionManager):
        __slots__ = ()

        @property
        def module(self):
            return "recorded"

        @module.setter
        def module(self, value):
            seen.append(("module", value))

        @property
        def versions(self):
            return []

        @versions.setter
        def versions(self, value):
            seen.append(("versions", value))

    Recording(None, "anything")
    assert seen == [("module", None), ("versions", "anything")]
