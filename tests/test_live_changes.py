"""Changes made after set-up take effect on the next call: to the class, its
properties and static method, the module-level names and sys.modules."""

import builtins
import importlib
import sys
import types
from datetime import datetime

import pytest

import quorvantide.version_manager as vm
from conftest import JAN, version_module
from members import NAMES
from quorvantide.version_manager import VersionManager


@pytest.fixture
def restore_class():
    saved = dict(vars(VersionManager))
    yield
    for name in list(vars(VersionManager)):
        if name not in saved:
            delattr(VersionManager, name)
    for name in NAMES:
        setattr(VersionManager, name, saved[name])


def test_a_replaced_property_is_used_at_once(pkg_manager, pkg, restore_class):
    assert pkg_manager.current is version_module(pkg, "v2")
    VersionManager.versions = property(lambda self: [("v1", JAN)])
    assert pkg_manager.current is version_module(pkg, "v1")
    assert pkg_manager.last is version_module(pkg, "v1")
    VersionManager.module = property(lambda self: "qvt_other_pkg")
    with pytest.raises(ModuleNotFoundError, match='^Module "qvt_other_pkg.v1" not found$'):
        pkg_manager.current


def test_a_reinitialised_property_is_used_at_once(pkg_manager, pkg, restore_class):
    original = VersionManager.versions
    replacement = property(original.fget, original.fset)
    VersionManager.versions = replacement
    assert pkg_manager.current is version_module(pkg, "v2")
    replacement.__init__(lambda self: [("v1", JAN)], original.fset)
    assert pkg_manager.current is version_module(pkg, "v1")
    setter_calls = []
    replacement.__init__(original.fget, lambda self, value: setter_calls.append(value))
    pkg_manager.__init__(pkg, {"v9": JAN})
    assert setter_calls == [{"v9": JAN}]


def test_a_reinitialised_static_method_is_used_at_once(pkg_manager, restore_class):
    member = vars(VersionManager)["get_module"]
    replacement = staticmethod(member.__func__)
    VersionManager.get_module = replacement
    replacement.__init__(lambda **kwargs: ("stand-in", kwargs["version"]))
    assert pkg_manager.current == ("stand-in", "v2")
    assert pkg_manager.last == ("stand-in", "v2")


def test_attribute_hooks_on_the_class_are_honoured(pkg_manager, pkg, restore_class):
    seen = []

    def __getattribute__(self, name):
        seen.append(name)
        return object.__getattribute__(self, name)

    VersionManager.__getattribute__ = __getattribute__
    assert pkg_manager() is version_module(pkg, "v2")
    assert seen == ["current", "versions", "_VersionManager__versions", "module", "_VersionManager__module"]


def test_a_slot_written_directly_is_read_back(pkg_manager, pkg):
    pkg_manager._VersionManager__versions = [("v1", JAN)]
    assert pkg_manager.current is version_module(pkg, "v1")
    pkg_manager._VersionManager__module = 5
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        pkg_manager.last


def test_rebound_module_level_names_are_used_at_once(pkg_manager, pkg, monkeypatch):
    assert pkg_manager.current is version_module(pkg, "v2")
    monkeypatch.setattr(vm, "import_module", lambda name: ("imported", name))
    assert pkg_manager.current == ("imported", f"{pkg}.v2")
    monkeypatch.setattr(vm, "VersionManager", types.SimpleNamespace(get_module=lambda **kw: "other class"))
    assert pkg_manager.last == "other class"
    monkeypatch.delattr(vm, "VersionManager")
    stand_in = types.SimpleNamespace(get_module=lambda **kw: "from builtins")
    monkeypatch.setattr(builtins, "VersionManager", stand_in, raising=False)
    assert pkg_manager.last == "from builtins"


def test_a_datetime_subclass_as_the_clock(pkg_manager, pkg, monkeypatch):
    class Frozen(datetime):
        @classmethod
        def now(cls, tz=None):
            return cls(2024, 1, 15)

    monkeypatch.setattr(vm, "datetime", Frozen)
    assert pkg_manager.current is version_module(pkg, "v1")


def test_rebinding_sys_modules_is_seen(pkg, monkeypatch):
    assert VersionManager.get_module(pkg, "v1") is version_module(pkg, "v1")
    stand_in = object()
    monkeypatch.setattr(sys, "modules", dict(sys.modules, **{f"{pkg}.v1": stand_in}))
    assert VersionManager.get_module(pkg, "v1") is stand_in


def test_a_module_replaced_in_sys_modules_after_it_was_handed_out(pkg, monkeypatch):
    name = f"{pkg}.v1"
    assert VersionManager.get_module(pkg, "v1") is version_module(pkg, "v1")
    stand_in = types.ModuleType(name)
    monkeypatch.setitem(sys.modules, name, stand_in)
    assert VersionManager.get_module(pkg, "v1") is stand_in
    monkeypatch.delitem(sys.modules, name)
    assert VersionManager.get_module(pkg, "v1") is sys.modules[name] is not stand_in


class Watched:
    """A module spec whose `_initializing` reports each reading."""

    def __init__(self, seen):
        self.seen = seen

    @property
    def _initializing(self):
        self.seen.append("_initializing")
        return False


def watched_class(seen):
    """A module class that reports each attribute looked up on its modules."""

    def __getattribute__(module, name):
        seen.append(name)
        return types.ModuleType.__getattribute__(module, name)

    return type("Watched", (types.ModuleType,), {"__getattribute__": __getattribute__})


@pytest.mark.parametrize(
    "change, looked_up",
    [
        pytest.param(
            lambda module, seen: setattr(module, "__spec__", Watched(seen)), "_initializing", id="its __spec__"
        ),
        pytest.param(
            lambda module, seen: setattr(module, "__class__", watched_class(seen)), "__spec__", id="its class"
        ),
    ],
)
def test_a_module_changed_after_it_was_handed_out_is_imported_again(pkg, change, looked_up):
    module = version_module(pkg, "v1")
    assert VersionManager.get_module(pkg, "v1") is module
    saved_spec, saved_class = module.__spec__, type(module)
    seen = []
    change(module, seen)
    try:
        assert VersionManager.get_module(pkg, "v1") is module
        assert looked_up in seen
    finally:
        module.__class__ = saved_class
        module.__spec__ = saved_spec


def test_a_spec_marked_as_initialising_sends_the_next_call_to_the_import(pkg, monkeypatch):
    module = version_module(pkg, "v1")
    assert VersionManager.get_module(pkg, "v1") is module
    waited = []
    real = importlib._bootstrap._lock_unlock_module
    monkeypatch.setattr(importlib._bootstrap, "_lock_unlock_module", lambda name: waited.append(name) or real(name))
    monkeypatch.setattr(module.__spec__, "_initializing", True)
    assert VersionManager.get_module(pkg, "v1") is module
    assert waited == [f"{pkg}.v1"]


@pytest.mark.parametrize(
    "registered, outcome",
    [
        pytest.param(None, 'Module "{pkg}.v1" not found', id="None halts the import"),
        pytest.param(type("Lazy", (types.ModuleType,), {})("lazy"), "module", id="module subclass"),
        pytest.param(types.SimpleNamespace(), "module", id="any object"),
    ],
)
def test_what_sys_modules_holds_decides(pkg, monkeypatch, registered, outcome):
    monkeypatch.setitem(sys.modules, f"{pkg}.v1", registered)
    if outcome == "module":
        assert VersionManager.get_module(pkg, "v1") is registered
    else:
        with pytest.raises(ModuleNotFoundError) as raised:
            VersionManager.get_module(pkg, "v1")
        assert str(raised.value) == outcome.format(pkg=pkg)
        assert "halted; None in sys.modules" in str(raised.value.__cause__)


def test_a_module_still_initialising_is_handed_out_as_the_import_does(make_package):
    pkg = make_package(
        {
            "__init__.py": """
                from datetime import date
                from quorvantide.version_manager import VersionManager
                manager = VersionManager(__name__, {"v1": date(2000, 1, 1)})
            """,
            "v1.py": """
                import sys
                from {pkg} import manager
                SEEN_DURING_IMPORT = manager.last is sys.modules[__name__]
            """,
        }
    )
    module = __import__(f"{pkg}.v1").v1
    assert module.SEEN_DURING_IMPORT is True


@pytest.mark.parametrize("version", ["vé", "v\u0394", "v\U0001f600", "é"])
def test_names_beyond_ascii(pkg, monkeypatch, version):
    target = types.ModuleType(f"{pkg}.{version}")
    monkeypatch.setitem(sys.modules, f"{pkg}.{version}", target)
    for _ in range(2):
        assert VersionManager.get_module(pkg, version) is target
    assert VersionManager.get_module(pkg, "v1") is version_module(pkg, "v1")


class Fickle(str):
    """A key that compares equal to its text until told otherwise: nobody
    hears when it stops."""

    equal = True

    def __eq__(self, other):
        return Fickle.equal and str.__eq__(self, other)

    __hash__ = str.__hash__


@pytest.fixture
def fickle():
    Fickle.equal = True
    yield Fickle
    Fickle.equal = True


def rekey(mapping, name):
    """Moves mapping[name] under a Fickle key of the same text."""
    mapping[Fickle(name)] = mapping.pop(name)


def test_a_module_under_a_key_that_stops_comparing_equal_is_imported_afresh(pkg, fickle, monkeypatch):
    name = f"{pkg}.v1"
    monkeypatch.setattr(sys, "modules", dict(sys.modules))
    original = sys.modules[name]
    rekey(sys.modules, name)
    assert VersionManager.get_module(pkg, "v1") is original
    assert VersionManager.get_module(pkg, "v1") is original
    fickle.equal = False
    again = VersionManager.get_module(pkg, "v1")
    assert again is not original
    assert again is sys.modules[name]


def test_a_module_level_name_under_a_key_that_stops_comparing_equal(pkg_manager, pkg, fickle):
    namespace = vars(vm)
    clock = namespace["datetime"]
    rekey(namespace, "datetime")
    try:
        assert pkg_manager.current is version_module(pkg, "v2")
        assert pkg_manager.current is version_module(pkg, "v2")
        fickle.equal = False
        with pytest.raises(NameError, match="name 'datetime' is not defined"):
            pkg_manager.current
    finally:
        for key in [key for key in namespace if type(key) is Fickle]:
            del namespace[key]
        namespace["datetime"] = clock


def test_sys_modules_under_a_key_that_stops_comparing_equal(pkg, fickle):
    namespace = vars(sys)
    modules = namespace["modules"]
    rekey(namespace, "modules")
    try:
        assert VersionManager.get_module(pkg, "v1") is version_module(pkg, "v1")
        assert VersionManager.get_module(pkg, "v1") is version_module(pkg, "v1")
        fickle.equal = False
        with pytest.raises(AttributeError, match="modules"):
            VersionManager.get_module(pkg, "v1")
    finally:
        for key in [key for key in namespace if type(key) is Fickle]:
            del namespace[key]
        namespace["modules"] = modules
