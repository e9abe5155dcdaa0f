"""What importing the module gives, seen in-process: the module's own
attributes, and the class it builds: a plain slotted class, its members'
metadata, the signatures and type hints users reach, and what help() shows.
How set-up goes, and fails, is tested in fresh interpreters in
test_import_set_up.py."""

import inspect
import pydoc
import re
import subprocess
import sys
import typing
import weakref

import pytest

import quorvantide.version_manager as vm
from conftest import run_python
from members import BY_LABEL, MEMBERS, METHOD, NAMES, PROPERTIES, READ_ONLY, STATIC_METHOD
from quorvantide.version_manager import VersionManager


def test_module_attributes_come_from_the_spec():
    spec = vm.__spec__
    assert vm.__name__ == "quorvantide.version_manager"
    assert vm.__doc__ is None
    assert vm.__file__ == spec.origin
    assert vm.__loader__ is spec.loader
    assert vm.__package__ == "quorvantide"
    assert not hasattr(vm, "__path__")


def test_class_is_a_plain_slotted_class():
    assert type(VersionManager) is type
    assert VersionManager.__bases__ == (object,)
    assert VersionManager.__doc__ is None
    assert VersionManager.__module__ == "quorvantide.version_manager"
    assert VersionManager.__qualname__ == "VersionManager"
    assert VersionManager.__slots__ == ("__module", "__versions")
    members = [name for name in vars(VersionManager) if not name.startswith("_VersionManager__")]
    assert members == ["__module__", "__slots__", *NAMES, "__doc__"]


def test_instances_have_only_the_two_slots(manager):
    assert not hasattr(manager, "__dict__")
    with pytest.raises(AttributeError):
        manager.other = 1
    with pytest.raises(TypeError):
        weakref.ref(manager)
    manager._VersionManager__module = "direct"
    assert manager.module == "direct"


def test_class_can_be_subclassed_and_changed():
    class Child(VersionManager):
        pass

    assert Child("pkg").module == "pkg"


@pytest.mark.parametrize("name, has_setter", PROPERTIES.items())
def test_properties_have_getter_and_setter_as_stated(name, has_setter, manager):
    prop = vars(VersionManager)[name]
    assert type(prop) is property
    assert prop.fdel is None
    assert (prop.fset is not None) is has_setter
    if not has_setter:
        with pytest.raises(AttributeError):
            setattr(manager, name, None)
    with pytest.raises(AttributeError):
        delattr(manager, name)


@pytest.mark.parametrize("member", MEMBERS, ids=[member.label for member in MEMBERS])
def test_function_metadata(member):
    function = member.function()
    assert function.__name__ == member.name
    assert function.__qualname__ == f"VersionManager.{member.name}"
    assert function.__module__ == "quorvantide.version_manager"
    assert function.__doc__ == member.doc
    assert function.__annotations__ == member.annotations
    assert all(type(value) is str for value in function.__annotations__.values())
    assert function.__defaults__ == member.defaults
    assert function.__kwdefaults__ is None
    assert function.__globals__ is vars(vm)
    assert str(inspect.signature(function)) == member.signature
    assert function.__code__.co_argcount == len(inspect.signature(function).parameters)


def test_docstring_lengths_and_property_docs():
    # Counted apart from the table, so that a docstring changed in the module
    # and copied into the table unread still shows.
    assert len(VersionManager.get_module.__doc__) == 162
    assert len(VersionManager.__init__.__doc__.split("\n")) == 18
    for name in PROPERTIES:
        assert vars(VersionManager)[name].__doc__ == BY_LABEL[f"{name} getter"].doc


def test_each_function_has_its_own_annotations_dict():
    dicts = [member.function().__annotations__ for member in MEMBERS]
    assert len({id(d) for d in dicts}) == len(dicts)


def test_get_module_code_lists_its_local_names():
    code = inspect.unwrap(vars(VersionManager)["get_module"].__func__).__code__
    assert code.co_varnames == (
        "module",
        "version",
        "current",
        "module__core",
        "func__current",
        "module__version",
        "exc",
    )
    assert code.co_nlocals == 7


INIT = BY_LABEL["__init__"]


def reached():
    """What a user holds: the class, each member through the class, the
    methods and static methods through an instance too, and the instance,
    as (id, reach, the signature inspect gives, the hints typing resolves,
    None: not a function)."""
    entries = [("VersionManager", lambda m: VersionManager, INIT.bound_signature, None)]
    for member in MEMBERS:
        through_class = f"VersionManager.{member.name}" if member.decorated else member.label
        entries.append((through_class, lambda m, member=member: member.reach(), member.signature, member.hints))
        if member.decorated:
            entries.append(
                (
                    f"manager.{member.name}",
                    lambda m, name=member.name: getattr(m, name),
                    member.bound_signature if member.takes_self else member.signature,
                    member.hints,
                )
            )
    entries.append(("manager", lambda m: m, BY_LABEL["__call__"].bound_signature, None))
    return entries


REACHED = reached()
WITH_HINTS = [entry for entry in REACHED if entry[3] is not None]


@pytest.mark.parametrize("reach, signature", [e[1:3] for e in REACHED], ids=[e[0] for e in REACHED])
def test_signatures_as_users_reach_the_members(reach, signature, manager):
    assert str(inspect.signature(reach(manager))) == signature


@pytest.mark.parametrize("reach, hints", [(e[1], e[3]) for e in WITH_HINTS], ids=[e[0] for e in WITH_HINTS])
def test_type_hints_resolve_in_the_module_namespace(reach, hints, manager):
    assert typing.get_type_hints(reach(manager)) == hints


def class_page(text):
    """The part of a pydoc page that documents VersionManager, as
    {section heading: {entry: its docstring}}. The class's own signature is
    under the heading "", margins are removed, and a signature that pydoc
    spreads over several lines is joined into one."""
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.lstrip().startswith("class VersionManager("))
    body = []
    for line in lines[start + 1 :]:
        match = re.match(r" *\|(?:  |$)", line)
        if not match:
            break
        body.append(line[match.end() :])
    joined, parameters = [], None
    for line in body:
        if parameters is not None and line.startswith(")"):
            joined.append(joined.pop() + ", ".join(parameters) + line)
            parameters = None
        elif parameters is not None:
            parameters.append(line.strip().removesuffix(","))
        else:
            joined.append(line)
            if not line.startswith(" ") and line.endswith("("):
                parameters = []
    sections, heading, entry = {"": {}}, "", None
    for line in joined:
        if line.startswith("-" * 20):
            continue
        if line and not line.startswith(" ") and line.endswith(" defined here:"):
            heading, entry = line, None
            sections[heading] = {}
        elif line and not line.startswith(" "):
            entry = line
            sections[heading][entry] = []
        elif entry is not None:
            sections[heading][entry].append(line.removeprefix("    "))
    return {h: {e: "\n".join(doc).strip("\n") for e, doc in entries.items()} for h, entries in sections.items()}


def shown_doc(member):
    """The docstring of `member` as help() shows it. Every member help()
    lists under a heading of its own is documented."""
    assert member.doc is not None, f"{member.label} has no docstring"
    return inspect.cleandoc(member.doc)


@pytest.mark.parametrize(
    "show",
    [
        pytest.param(lambda: pydoc.render_doc(VersionManager, renderer=pydoc.plaintext), id="pydoc.render_doc"),
        pytest.param(
            lambda: run_python("from quorvantide.version_manager import VersionManager; help(VersionManager)").stdout,
            id="help()",
        ),
        pytest.param(
            lambda: (
                subprocess.run(
                    [sys.executable, "-m", "pydoc", "quorvantide.version_manager"],
                    capture_output=True,
                    text=True,
                    check=True,
                    timeout=120,
                ).stdout
            ),
            id="python -m pydoc",
        ),
    ],
)
def test_help_shows_every_member_with_signature_and_docstring(show):
    def section(kinds):
        return {m.name + m.signature: shown_doc(m) for m in sorted(MEMBERS, key=lambda m: m.name) if m.kind in kinds}

    assert class_page(show()) == {
        "": {"VersionManager" + INIT.bound_signature: ""},
        "Methods defined here:": section({METHOD}),
        "Static methods defined here:": section({STATIC_METHOD}),
        "Readonly properties defined here:": {name: shown_doc(BY_LABEL[f"{name} getter"]) for name in READ_ONLY},
        "Data descriptors defined here:": {name: "" for name, has_setter in PROPERTIES.items() if has_setter},
    }
