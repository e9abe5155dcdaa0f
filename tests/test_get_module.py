"""get_module: importing a version's module, or calling the package's current function."""

import sys
import types

import pytest

import quorvantide.version_manager as vm
from quorvantide.version_manager import VersionManager

get_module = VersionManager.get_module

NOTE = "Subclasses of built-in types are rejected here: pass an exact str, for example str(value)."

PACKAGE = {
    "__init__.py": """
        import importlib
        calls = []
        def current():
            calls.append("current")
            return importlib.import_module("{pkg}.v2")
        def v1():
            calls.append("v1")
            return importlib.import_module("{pkg}.v2")
        nothing = None
        number = 5
        def gives_none():
            return None
        def gives_class():
            return int
        class Special(type(importlib)):
            pass
        def gives_special():
            return Special("special")
        def raises_for_package():
            raise ModuleNotFoundError("gone", name=__name__)
        def raises_nested():
            from quorvantide.version_manager import VersionManager
            return VersionManager.get_module(module="qvt_surely_missing_package", version="v1")
    """,
    "v1.py": "NAME = 'v1'\n",
    "v2.py": "NAME = 'v2'\n",
    "broken.py": "import qvt_surely_missing_dependency\n",
}


@pytest.fixture
def recording_pkg(make_package):
    """A package of PACKAGE, whose functions current and v1 record their calls
    and hand out v2; its name."""
    return make_package(PACKAGE)


def calls_of(pkg):
    return sys.modules[pkg].calls


def test_version_path_imports_the_submodule(recording_pkg):
    module = get_module(recording_pkg, "v1")
    assert module is sys.modules[f"{recording_pkg}.v1"] and module.NAME == "v1"
    assert get_module(module=recording_pkg, version="v1", current="#") is module
    assert calls_of(recording_pkg) == []


@pytest.mark.parametrize(
    "args, kwargs, called",
    [
        pytest.param((), {}, "current", id="module only"),
        pytest.param(("current",), {}, "current", id="version current"),
        pytest.param((None, None), {}, "current", id="both None"),
        pytest.param(("v1", "v1"), {}, "v1", id="same text"),
        pytest.param((), {"current": "v1"}, "v1", id="current only"),
    ],
)
def test_current_function_path(recording_pkg, args, kwargs, called):
    module = get_module(recording_pkg, *args, **kwargs)
    assert module is sys.modules[f"{recording_pkg}.v2"]
    assert calls_of(recording_pkg) == [called]
    assert f"{recording_pkg}.v1" not in sys.modules


def test_special_module_instances_pass(recording_pkg):
    assert type(get_module(recording_pkg, "gives_special", "gives_special")).__name__ == "Special"


@pytest.mark.parametrize(
    "name, error, message",
    [
        ("nothing", AttributeError, 'Attribute "{pkg}"."nothing" not found'),
        ("absent", AttributeError, 'Attribute "{pkg}"."absent" not found'),
        ("number", TypeError, 'Attribute "{pkg}"."number" is not callable'),
        ("gives_none", TypeError, 'Function "{pkg}"."gives_none" not return a module instance'),
        ("gives_class", TypeError, 'Function "{pkg}"."gives_class" not return a module instance'),
    ],
)
def test_current_function_failures(recording_pkg, name, error, message):
    with pytest.raises(error) as raised:
        get_module(recording_pkg, current=name)
    assert type(raised.value) is error
    assert str(raised.value) == message.format(pkg=recording_pkg)
    assert raised.value.__cause__ is None


def assert_translated(raised, message, cause_name):
    error = raised.value
    assert type(error) is ModuleNotFoundError
    assert str(error) == message
    assert error.name is None and error.path is None
    assert isinstance(error.__cause__, ModuleNotFoundError)
    assert error.__cause__.name == cause_name
    assert error.__suppress_context__ is True
    assert error.__context__ is error.__cause__


def test_missing_submodule_is_translated(recording_pkg):
    with pytest.raises(ModuleNotFoundError) as raised:
        get_module(recording_pkg, "v9")
    assert_translated(raised, f'Module "{recording_pkg}.v9" not found', f"{recording_pkg}.v9")


@pytest.mark.parametrize(
    "args, message",
    [
        pytest.param(("v1",), 'Module "qvt_missing_pkg.v1" not found', id="version path"),
        pytest.param((), 'Module "qvt_missing_pkg.current" not found', id="current path"),
        pytest.param(("x", "x"), 'Module "qvt_missing_pkg.x" not found', id="named current path"),
    ],
)
def test_missing_package_is_translated(args, message):
    with pytest.raises(ModuleNotFoundError) as raised:
        get_module("qvt_missing_pkg", *args)
    assert_translated(raised, message, "qvt_missing_pkg")


def test_empty_version_is_kept_and_its_failure_translated(recording_pkg):
    with pytest.raises(ModuleNotFoundError) as raised:
        get_module(recording_pkg, "")
    assert str(raised.value) == f'Module "{recording_pkg}." not found'


def test_package_function_raising_for_the_package_is_translated(recording_pkg):
    with pytest.raises(ModuleNotFoundError) as raised:
        get_module(recording_pkg, current="raises_for_package")
    assert_translated(raised, f'Module "{recording_pkg}.raises_for_package" not found', recording_pkg)


def test_other_missing_modules_propagate_unchanged(recording_pkg):
    with pytest.raises(ModuleNotFoundError) as raised:
        get_module(recording_pkg, "broken")
    assert raised.value.name == "qvt_surely_missing_dependency"
    assert raised.value.__cause__ is None
    assert "broken.py" in "".join(__import__("traceback").format_tb(raised.value.__traceback__))


def test_nested_translation_propagates_unchanged(recording_pkg):
    with pytest.raises(ModuleNotFoundError) as raised:
        get_module(recording_pkg, current="raises_nested")
    assert str(raised.value) == 'Module "qvt_surely_missing_package.v1" not found'
    assert raised.value.name is None


def test_missing_first_part_of_a_dotted_package_propagates():
    with pytest.raises(ModuleNotFoundError) as raised:
        get_module("qvt_missing_root.sub", "v1")
    assert str(raised.value) == "No module named 'qvt_missing_root'"
    assert raised.value.__cause__ is None


def test_non_module_registered_under_the_dotted_name_is_returned(monkeypatch):
    marker = object()
    monkeypatch.setitem(sys.modules, "qvt_registered.v1", marker)
    monkeypatch.setitem(sys.modules, "qvt_registered", types.ModuleType("qvt_registered"))
    assert get_module("qvt_registered", "v1") is marker


class Text(str):
    pass


@pytest.mark.parametrize(
    "args, parameter, got",
    [
        ((None,), "module", "NoneType"),
        ((b"pkg",), "module", "bytes"),
        ((Text("pkg"),), "module", "Text"),
        (("pkg", 1), "version", "int"),
        (("pkg", Text("v1")), "version", "Text"),
        (("pkg", "v1", 2.5), "current", "float"),
        (("pkg", None, Text("c")), "current", "Text"),
        ((None, 1, 2), "module", "NoneType"),
    ],
)
def test_argument_types(args, parameter, got, monkeypatch):
    monkeypatch.setattr(vm, "import_module", lambda **kw: pytest.fail("imported before the tests"))
    with pytest.raises(TypeError) as raised:
        get_module(*args)
    assert str(raised.value) == f"Argument '{parameter}' has incorrect type (expected str, got {got})"
    is_subclass = isinstance(dict(zip(["module", "version", "current"], args))[parameter], str)
    assert getattr(raised.value, "__notes__", []) == ([NOTE] if is_subclass else [])


def test_import_goes_through_the_module_level_name(monkeypatch):
    seen = []

    def recording_import(*args, **kwargs):
        seen.append((args, kwargs))
        return sys

    monkeypatch.setattr(vm, "import_module", recording_import)
    assert get_module("json", "decoder") is sys
    assert seen == [((), {"name": "json.decoder"})]


def test_module_type_is_read_at_call_time(recording_pkg, monkeypatch):
    monkeypatch.setattr(vm, "ModuleType", int)
    with pytest.raises(TypeError, match="not return a module instance"):
        get_module(recording_pkg)
    assert get_module(recording_pkg, "v1").NAME == "v1"


@pytest.mark.parametrize("name", ["import_module", "ModuleType"])
def test_missing_module_level_names_raise_name_error(recording_pkg, monkeypatch, name):
    monkeypatch.delattr(vm, name)
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
        get_module(recording_pkg)
    if name == "ModuleType":
        assert get_module(recording_pkg, "v1").NAME == "v1"


def test_attribute_lookup_errors_other_than_attribute_error_propagate(make_package):
    pkg = make_package({"__init__.py": "def __getattr__(name):\n    raise LookupError(name)\n"})
    with pytest.raises(LookupError, match="current"):
        get_module(pkg)
    pkg = make_package({"__init__.py": "def __getattr__(name):\n    raise AttributeError(name)\n"})
    with pytest.raises(AttributeError, match=f'^Attribute "{pkg}"."current" not found$'):
        get_module(pkg)


def test_translation_leaves_the_callers_handled_exception_alone():
    def resolve_then_report():
        try:
            get_module("qvt_missing_pkg", "v1")
        except ModuleNotFoundError:
            pass
        yield
        yield sys.exception()

    steps = resolve_then_report()
    try:
        raise KeyError("handled by the caller")
    except KeyError:
        next(steps)
    assert next(steps) is None
