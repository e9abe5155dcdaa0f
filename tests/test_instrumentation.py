"""What programs bind around importlib is called, and what watches Python
code sees the import run, exactly as if every import went through
importlib.import_module, even for modules that are imported already."""

import builtins
import cProfile
import functools
import importlib
import importlib._bootstrap as bootstrap
import pstats
import sys
import types

import pytest

from conftest import run_python, version_module
from quorvantide.version_manager import VersionManager

get_module = VersionManager.get_module


@pytest.fixture
def v1(pkg):
    return version_module(pkg, "v1")


def recording(function, calls):
    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        calls.append(args)
        return function(*args, **kwargs)

    return wrapper


def test_a_wrapper_bound_before_the_first_import_is_called():
    out = run_python(
        """
        import functools, importlib, os.path
        calls = []
        real = importlib.import_module

        @functools.wraps(real)
        def wrapper(name, package=None):
            calls.append(name)
            return real(name, package)

        importlib.import_module = wrapper
        from quorvantide.version_manager import VersionManager
        print(VersionManager.get_module("os", "path") is os.path, calls)
        """
    ).stdout
    assert out == "True ['os.path']\n"


@pytest.mark.parametrize("name", ["_gcd_import", "_sanity_check", "_find_and_load"])
def test_a_wrapper_around_a_bootstrap_function_is_called(pkg, v1, monkeypatch, name):
    calls = []
    monkeypatch.setattr(bootstrap, name, recording(getattr(bootstrap, name), calls))
    assert get_module(pkg, "v1") is v1
    assert calls[0][0] == f"{pkg}.v1"
    monkeypatch.undo()
    calls.clear()
    assert get_module(pkg, "v1") is v1
    assert calls == []


def test_replaced_code_of_import_module_runs(pkg, v1, monkeypatch):
    calls = []

    def replacement(name, package=None, calls=calls):
        calls.append(name)
        return _bootstrap._gcd_import(name, package, 0)  # noqa: F821 - runs in importlib's namespace

    monkeypatch.setattr(importlib.import_module, "__defaults__", (None, calls))
    monkeypatch.setattr(importlib.import_module, "__code__", replacement.__code__)
    assert get_module(pkg, "v1") is v1
    assert calls == [f"{pkg}.v1"]


@pytest.mark.parametrize("name", ["getattr", "isinstance"])
def test_a_wrapped_builtin_on_the_way_is_called(pkg, v1, monkeypatch, name):
    calls = []
    monkeypatch.setattr(builtins, name, recording(getattr(builtins, name), calls))
    assert get_module(pkg, "v1") is v1
    monkeypatch.undo()
    assert calls and calls[0][0] in (f"{pkg}.v1", v1)


def test_a_module_spec_class_that_computes_initializing(pkg, v1, monkeypatch):
    seen = []

    def initializing(spec):
        seen.append(spec.name)
        return vars(spec).get("_initializing", False)

    def set_initializing(spec, value):
        vars(spec)["_initializing"] = value

    monkeypatch.setattr(bootstrap.ModuleSpec, "_initializing", property(initializing, set_initializing), raising=False)
    assert get_module(pkg, "v1") is v1
    assert seen == [f"{pkg}.v1"]
    monkeypatch.undo()
    assert get_module(pkg, "v1") is v1
    assert seen == [f"{pkg}.v1"]


def test_cprofile_sees_import_module(pkg, v1):
    profile = cProfile.Profile()
    profile.enable()
    try:
        assert get_module(pkg, "v1") is v1
    finally:
        profile.disable()
    called = {function for _, _, function in pstats.Stats(profile).stats}
    assert {"import_module", "_gcd_import", "_find_and_load"} <= called


def test_a_profile_function_sees_import_module(pkg, v1):
    started = []

    def profile(frame, event, arg):
        if event == "call":
            started.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        assert get_module(pkg, "v1") is v1
    finally:
        sys.setprofile(None)
    on_the_way = {"import_module", "_gcd_import", "_sanity_check", "_find_and_load"}
    assert [name for name in started if name in on_the_way] == [
        "import_module",
        "_gcd_import",
        "_sanity_check",
        "_find_and_load",
    ]


def test_a_monitoring_tool_sees_import_module(pkg, v1):
    monitoring = sys.monitoring
    tool = monitoring.DEBUGGER_ID
    started = []
    monitoring.use_tool_id(tool, "test")
    try:
        monitoring.register_callback(
            tool, monitoring.events.PY_START, lambda code, offset: started.append(code.co_name)
        )
        monitoring.set_events(tool, monitoring.events.PY_START)
        assert get_module(pkg, "v1") is v1
        monitoring.set_events(tool, 0)
    finally:
        monitoring.free_tool_id(tool)
    assert "import_module" in started


class Rebinding(str):
    """A key of sys.modules that, asked whether it equals the name looked up,
    puts the original sys.modules back: the dict being searched then loses
    its last reference but the one the search must hold."""

    def __hash__(self):
        return hash(str(self))

    def __eq__(self, other):
        sys.modules = self.original
        return False


def test_sys_modules_replaced_during_its_own_lookup(pkg, v1):
    name = f"{pkg}.v1"
    key = Rebinding(name)
    key.original = original = sys.modules
    searched = {key: None}
    searched.update(original)
    sys.modules = searched
    del searched
    try:
        assert get_module(pkg, "v1") is v1
        assert sys.modules is original
    finally:
        sys.modules = original


# --- sys.monitoring: every event kind, for all code or on one function --------

ON_THE_WAY = {
    "import_module": importlib.import_module,
    "_gcd_import": bootstrap._gcd_import,
    "_sanity_check": bootstrap._sanity_check,
    "_find_and_load": bootstrap._find_and_load,
}


@pytest.fixture
def monitoring_tool():
    """A sys.monitoring tool that counts the events it gets by the name of
    the code they come from; its events are all cleared again."""
    monitoring = sys.monitoring
    tool = monitoring.DEBUGGER_ID
    seen = []

    def callback(code, *rest):
        seen.append(code.co_name)

    monitoring.use_tool_id(tool, "test")
    events = monitoring.events
    for event in (
        events.PY_START,
        events.PY_RETURN,
        events.CALL,
        events.LINE,
        events.INSTRUCTION,
        events.JUMP,
        events.BRANCH,
        events.C_RETURN,
    ):
        monitoring.register_callback(tool, event, callback)
    yield tool, seen
    monitoring.set_events(tool, 0)
    for function in ON_THE_WAY.values():
        monitoring.set_local_events(tool, function.__code__, 0)
    monitoring.free_tool_id(tool)


EVENT_KINDS = ["PY_START", "PY_RETURN", "CALL", "LINE", "INSTRUCTION", "BRANCH"]


@pytest.mark.parametrize("event", EVENT_KINDS)
def test_a_tool_with_a_global_event_sees_the_way(pkg, v1, monitoring_tool, event):
    tool, seen = monitoring_tool
    get_module(pkg, "v1")  # the module is found once before the tool starts
    sys.monitoring.set_events(tool, getattr(sys.monitoring.events, event))
    assert get_module(pkg, "v1") is v1
    sys.monitoring.set_events(tool, 0)
    assert "_find_and_load" in seen


@pytest.mark.parametrize("event", ["PY_START", "PY_RETURN", "CALL", "LINE", "INSTRUCTION"])
@pytest.mark.parametrize("function", list(ON_THE_WAY))
def test_a_tool_with_a_local_event_on_a_function_on_the_way_sees_it(pkg, v1, monitoring_tool, function, event):
    tool, seen = monitoring_tool
    get_module(pkg, "v1")
    sys.monitoring.set_local_events(tool, ON_THE_WAY[function].__code__, getattr(sys.monitoring.events, event))
    assert get_module(pkg, "v1") is v1
    assert get_module(pkg, "v1") is v1
    sys.monitoring.set_local_events(tool, ON_THE_WAY[function].__code__, 0)
    assert seen and set(seen) == {function}
    assert seen[: len(seen) // 2] == seen[len(seen) // 2 :]  # the same events on each call


# --- a module's class replaced ------------------------------------------------


@pytest.mark.parametrize(
    "module, attribute",
    [pytest.param(sys, "modules", id="sys"), pytest.param(bootstrap, "_gcd_import", id="importlib._bootstrap")],
)
def test_a_module_class_with_its_own_attribute_lookup_is_consulted(pkg, v1, module, attribute):
    looked_up = []

    class Watching(type(module)):
        def __getattribute__(self, name):
            looked_up.append(name)
            return super().__getattribute__(name)

    get_module(pkg, "v1")
    module.__class__ = Watching
    try:
        assert get_module(pkg, "v1") is v1
    finally:
        object.__setattr__(module, "__class__", types.ModuleType)
    assert attribute in looked_up
    looked_up.clear()
    assert get_module(pkg, "v1") is v1
    assert looked_up == []


# --- built-ins replaced before the first import --------------------------------


def test_a_sorted_bound_before_the_first_import_orders_every_table():
    out = run_python(
        """
        import builtins
        from datetime import date, datetime
        real = builtins.sorted
        tables = None  # what the set-up sorts is not counted

        def sorted(iterable, /, *, key=None, reverse=False):
            if tables is not None:
                tables.append(len(iterable))
            return real(iterable, key=key, reverse=reverse)

        builtins.sorted = sorted
        from quorvantide.version_manager import VersionManager
        builtins.sorted = real
        tables = []
        early, late = date(2020, 1, 1), datetime(2021, 6, 1, 12)
        VersionManager("pkg", {"a": late, "b": early})
        VersionManager("pkg", [("a", early), ("b", late)])
        VersionManager("pkg", [("a", late), ("b", early), ("c", datetime(2022, 1, 1))])
        VersionManager("pkg", [["a", early]])
        m = VersionManager("pkg", None)
        m.versions = {"x": datetime(2020, 1, 1)}
        print(tables)
        """
    ).stdout
    assert out == "[2, 2, 3, 1, 1]\n"
