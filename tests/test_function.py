"""The function-like members: calling, binding and their attributes."""

import builtins
import gc
import inspect
import types
import weakref

import pytest

import quorvantide.version_manager as vm
from members import MEMBERS
from quorvantide.version_manager import VersionManager

M = VersionManager("pkg")
CURRENT = VersionManager.current.fget
MODULE_SETTER = VersionManager.module.fset
GET_MODULE = inspect.unwrap(VersionManager.get_module)
INIT = inspect.unwrap(VersionManager.__init__)
CALL = inspect.unwrap(VersionManager.__call__)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: CURRENT(), "current() takes exactly 1 positional argument (0 given)"),
        (lambda: CURRENT(M, M), "current() takes exactly 1 positional argument (2 given)"),
        (lambda: CURRENT(x=1), "current() takes exactly 1 positional argument (0 given)"),
        (lambda: CURRENT(M, x=1), "current() got an unexpected keyword argument 'x'"),
        (lambda: CURRENT(M, self=M), "current() got multiple values for keyword argument 'self'"),
        (lambda: VersionManager.last.fget(M, 1, 2), "last() takes exactly 1 positional argument (3 given)"),
        (lambda: CALL(), "__call__() takes exactly 1 positional argument (0 given)"),
        (lambda: M(1), "__call__() takes exactly 1 positional argument (2 given)"),
        (lambda: M(version="v1"), "__call__() got an unexpected keyword argument 'version'"),
        (lambda: GET_MODULE(), "get_module() takes at least 1 positional argument (0 given)"),
        (lambda: GET_MODULE(version="v1"), "get_module() takes at least 1 positional argument (0 given)"),
        (lambda: GET_MODULE("a", "b", "c", "d"), "get_module() takes at most 3 positional arguments (4 given)"),
        (lambda: GET_MODULE("a", module="a"), "get_module() got multiple values for keyword argument 'module'"),
        (lambda: GET_MODULE("a", other=1), "get_module() got an unexpected keyword argument 'other'"),
        (lambda: VersionManager.get_module(), "get_module() takes at least 1 positional argument (0 given)"),
        (lambda: INIT(), "__init__() takes at least 1 positional argument (0 given)"),
        (lambda: VersionManager("a", None, 3), "__init__() takes at most 3 positional arguments (4 given)"),
        (lambda: VersionManager("a", module="b"), "__init__() got multiple values for keyword argument 'module'"),
        (lambda: VersionManager(modul="a"), "__init__() got an unexpected keyword argument 'modul'"),
        (lambda: MODULE_SETTER(M), "module() takes exactly 2 positional arguments (1 given)"),
        (lambda: MODULE_SETTER(M, "a", "b"), "module() takes exactly 2 positional arguments (3 given)"),
        (lambda: VersionManager.versions.fset(M), "versions() takes exactly 2 positional arguments (1 given)"),
        (lambda: VersionManager.versions.fget(), "versions() takes exactly 1 positional argument (0 given)"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


def arity_message(member, given):
    total = len(member.parameters) + member.takes_self
    fewest = total - len(member.defaults or ())
    if not member.defaults:
        bound = f"exactly {total}"
    elif given < fewest:
        bound, total = f"at least {fewest}", fewest
    else:
        bound = f"at most {total}"
    return f"{member.name}() takes {bound} positional argument{'s' if total != 1 else ''} ({given} given)"


@pytest.mark.parametrize("member", MEMBERS, ids=[member.label for member in MEMBERS])
def test_every_member_counts_its_positional_arguments(member):
    function = member.function()
    too_many = len(member.parameters) + member.takes_self + 1
    for given in (0, too_many):
        with pytest.raises(TypeError) as raised:
            function(*[None] * given)
        assert str(raised.value) == arity_message(member, given)


@pytest.mark.parametrize("member", MEMBERS, ids=[member.label for member in MEMBERS])
def test_every_member_binds_like_a_function(member):
    function = member.function()
    bound = function.__get__(M, VersionManager)
    assert isinstance(bound, types.MethodType)
    assert bound.__self__ is M and bound.__func__ is function
    assert function.__get__(None, VersionManager) is function


def test_missing_parameter_is_checked_before_unknown_keywords():
    with pytest.raises(TypeError, match=r"^get_module\(\) takes at least 1 positional argument \(0 given\)$"):
        GET_MODULE(other=1)


def test_every_parameter_binds_by_position_or_keyword():
    manager = VersionManager.__new__(VersionManager)
    INIT(self=manager, versions=None, module="kw")
    assert manager.module == "kw"
    MODULE_SETTER(module="again", self=manager)
    assert VersionManager.module.fget(self=manager) == "again"
    assert GET_MODULE(module="json", version="decoder", current="#").__name__ == "json.decoder"


def test_keywords_equal_but_not_identical_to_parameter_names():
    name = "".join(["mod", "ule"])
    assert GET_MODULE(**{name: "json", "version": "decoder"}).__name__ == "json.decoder"


def test_members_bind_like_functions():
    bound = CURRENT.__get__(M, VersionManager)
    assert isinstance(bound, types.MethodType)
    assert bound.__self__ is M and bound.__func__ is CURRENT
    assert CURRENT.__get__(None, VersionManager) is CURRENT


def test_error_messages_follow_a_renamed_function():
    original = CURRENT.__name__
    try:
        CURRENT.__name__ = "renamed"
        with pytest.raises(TypeError, match=r"^renamed\(\) takes exactly 1 positional argument \(0 given\)$"):
            CURRENT()
    finally:
        CURRENT.__name__ = original


@pytest.mark.parametrize(
    "attribute, value, error",
    [
        ("__name__", 1, "__name__ must be set to a string object"),
        ("__qualname__", None, "__qualname__ must be set to a string object"),
        ("__annotations__", [], "__annotations__ must be set to a dict object"),
    ],
)
def test_attribute_assignments_are_type_checked(attribute, value, error):
    with pytest.raises(TypeError, match=error):
        setattr(CURRENT, attribute, value)


@pytest.mark.parametrize("attribute", ["__defaults__", "__code__", "__globals__", "__kwdefaults__"])
def test_describing_attributes_are_read_only(attribute):
    with pytest.raises(AttributeError):
        setattr(GET_MODULE, attribute, None)


def test_function_attributes():
    assert repr(CURRENT).startswith("<function VersionManager.current at 0x")
    assert isinstance(CURRENT.__code__, types.CodeType)
    assert CURRENT.__code__.co_name == "current"
    assert CURRENT.__code__.co_qualname == "VersionManager.current"
    assert CURRENT.__builtins__ is vars(builtins)
    assert CURRENT.__type_params__ == ()
    assert callable(CURRENT) and not inspect.isfunction(CURRENT)
    CURRENT.marker = "kept"
    try:
        assert CURRENT.__dict__ == {"marker": "kept"}
    finally:
        del CURRENT.marker


def test_functions_take_part_in_garbage_collection():
    assert gc.is_tracked(CURRENT)
    assert vars(vm) in gc.get_referents(CURRENT)
    ref = weakref.ref(CURRENT)
    assert ref() is CURRENT
