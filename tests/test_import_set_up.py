"""Importing the module, each case in a fresh interpreter: how set-up uses
`logger`, what a failed set-up leaves behind and how its failures explain
themselves, the module's creation and execution steps and the namespace it
fills. The class it builds is tested in-process in test_class.py."""

import json
import shutil
import sys
import textwrap
import types
from datetime import date, datetime
from importlib import import_module
from pathlib import Path

import pytest

import quorvantide
import quorvantide.version_manager as vm
from conftest import run_python
from members import MEMBERS, STATIC_METHOD

# A `logger` that records how set-up uses it; its decorator returns what it gets.
RECORDING_LOGGER = """
import gc
calls = []

def _members_made():
    return sorted(o.__name__ for o in gc.get_objects()
                  if repr(type(o)) == "<class 'quorvantide.version_manager.function'>")

def logging(*args, **kwargs):
    calls.append(("logging", args, kwargs, _members_made()))
    def decorator(member):
        calls.append(("decorate", member))
        return member
    return decorator
"""


@pytest.fixture
def package_copy(tmp_path):
    """A directory holding a copy of the installed quorvantide package and
    nothing else, for interpreters started without site-packages (-S)."""
    shutil.copytree(Path(quorvantide.__file__).parent, tmp_path / "quorvantide")
    return tmp_path


def run_isolated(code, package_copy, *extra_path, check=True):
    prelude = "import sys; sys.path[:0] = %r\n" % [str(p) for p in (*extra_path, package_copy)]
    return run_python(prelude + textwrap.dedent(code), check=check, flags=["-S"])


def write_logger(directory, text):
    directory.mkdir(exist_ok=True)
    (directory / "logger.py").write_text(text)
    return directory


# --- the logging decorator factory ------------------------------------------


def test_logging_is_called_with_prefix_before_each_method(tmp_path):
    fake = write_logger(tmp_path / "fake", RECORDING_LOGGER)
    out = run_python(
        """
        import logger
        import quorvantide.version_manager as vm
        import importlib, sys
        del sys.modules["quorvantide.version_manager"]
        again = importlib.import_module("quorvantide.version_manager")
        print(again is vm, again.VersionManager is vm.VersionManager)
        for call in logger.calls:
            if call[0] == "logging":
                print("logging", call[1], call[2], call[3])
            else:
                member = call[1]
                print("decorate", type(member).__name__, getattr(member, "__func__", member).__name__)
        ns = vm.VersionManager.__dict__
        print(type(ns["get_module"]).__name__, vm.VersionManager.get_module.__defaults__)
        """,
        path=[fake],
    ).stdout.splitlines()
    # Before each method and static method it makes, set-up asks for a
    # decorator and hands it the member; the members made so far are listed.
    expected = ["True True"]
    for index, member in enumerate(MEMBERS):
        if member.decorated:
            made = sorted(m.name for m in MEMBERS[:index])
            expected.append(f"logging () {{'prefix': 'quorvantide.version_manager'}} {made}")
            expected.append(f"decorate {'staticmethod' if member.kind == STATIC_METHOD else 'function'} {member.name}")
    assert out == [*expected, "staticmethod (None, None)"]


def test_decorated_members_are_what_the_decorator_returns(tmp_path):
    fake = write_logger(
        tmp_path / "fake",
        """
def logging(*, prefix):
    def decorator(member):
        class Marked:
            def __init__(self, inner): self.inner = inner
            def __get__(self, instance, owner):
                inner = self.inner.__get__(instance, owner)
                def call(*args, **kwargs):
                    print("through", prefix, getattr(inner, "__name__", "?"))
                    return inner(*args, **kwargs)
                return call
        return Marked(member)
    return decorator
""",
    )
    out = run_python(
        """
        import sys, types
        from quorvantide.version_manager import VersionManager
        pkg = types.ModuleType("pkg_marked"); v1 = types.ModuleType("pkg_marked.v1")
        sys.modules.update({"pkg_marked": pkg, "pkg_marked.v1": v1})
        m = VersionManager("pkg_marked", [("v1", __import__("datetime").date(2000, 1, 1))])
        print(m() is v1)
        """,
        path=[fake],
    ).stdout.splitlines()
    assert out == [
        "through quorvantide.version_manager __init__",
        "through quorvantide.version_manager __call__",
        "through quorvantide.version_manager get_module",
        "True",
    ]


@pytest.mark.parametrize(
    "swap, expected",
    [
        # staticmethod of the __init__ function the decorator was given first:
        # it is what the class holds, so it is what current and last call.
        pytest.param(
            "staticmethod(kept[0]) if isinstance(member, staticmethod) else member",
            ["TypeError __init__() takes at least 1 positional argument (0 given)"] * 2,
            id="another member function",
        ),
        # A stand-in whose __wrapped__ leads back to itself.
        pytest.param(
            "stand_in if isinstance(member, staticmethod) else member",
            ["stand-in {'module': 'pkg_swap', 'version': 'v1', 'current': '#'}"] * 2,
            id="a wrapper wrapping itself",
        ),
    ],
)
def test_get_module_swapped_by_the_decorator_is_what_current_and_last_call(tmp_path, swap, expected):
    fake = write_logger(
        tmp_path / "fake",
        f"""
kept = []
def stand_in(**kwargs):
    return "stand-in " + repr(kwargs)
stand_in.__wrapped__ = stand_in
stand_in = staticmethod(stand_in)
def logging(*, prefix):
    def decorator(member):
        kept.append(member)
        return {swap}
    return decorator
""",
    )
    out = run_python(
        """
        import sys, types
        from quorvantide.version_manager import VersionManager
        sys.modules.update({"pkg_swap": types.ModuleType("pkg_swap"), "pkg_swap.v1": types.ModuleType("pkg_swap.v1")})
        manager = VersionManager("pkg_swap", [("v1", __import__("datetime").date(2000, 1, 1))])
        for read in ("current", "last"):
            try:
                print(getattr(manager, read))
            except TypeError as error:
                print("TypeError", error)
        """,
        path=[fake],
        timeout=30,
    ).stdout.splitlines()
    assert out == expected


def test_logging_failure_stops_set_up_and_publishes_nothing(tmp_path):
    fake = write_logger(
        tmp_path / "fake",
        """
count = 0
def logging(*, prefix):
    global count
    count += 1
    if count == 2:
        raise LookupError("no decorator for you")
    return lambda member: member
""",
    )
    out = run_python(
        """
        import sys
        try:
            import quorvantide.version_manager
        except LookupError as error:
            print("LookupError", error)
        print("quorvantide.version_manager" in sys.modules)
        import logger
        print(logger.count)
        """,
        path=[fake],
    ).stdout.splitlines()
    assert out == ["LookupError no decorator for you", "False", "2"]


@pytest.mark.parametrize(
    "logger_text, expected",
    [
        pytest.param(None, "ModuleNotFoundError No module named 'logger'", id="no logger module"),
        pytest.param("def other(): pass\n", "ImportError cannot import name logging", id="logger without logging"),
    ],
)
def test_import_fails_without_logging_and_publishes_nothing(package_copy, tmp_path, logger_text, expected):
    extra = [write_logger(tmp_path / "fake", logger_text)] if logger_text else []
    out = run_isolated(
        """
        import sys
        try:
            import quorvantide.version_manager
        except ImportError as error:
            print(type(error).__name__, error)
        print("quorvantide.version_manager" in sys.modules)
        """,
        package_copy,
        *extra,
    ).stdout.splitlines()
    assert out == [expected, "False"]


def test_failed_set_up_releases_the_module_and_a_later_import_succeeds(package_copy, tmp_path):
    later = tmp_path / "later"
    later.mkdir()
    out = run_isolated(
        f"""
        import gc, importlib, importlib.util, sys, weakref
        spec = importlib.util.find_spec("quorvantide.version_manager")
        first = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(first)
        except ModuleNotFoundError as error:
            print("failed:", error)
        print("VersionManager" in vars(first))
        gone = weakref.ref(first)
        del first
        gc.collect()
        print("released:", gone() is None)
        sys.path.insert(0, {str(later)!r})
        with open({str(later / "logger.py")!r}, "w") as f:
            f.write("def logging(*, prefix):\\n    return lambda member: member\\n")
        importlib.invalidate_caches()
        module = importlib.import_module("quorvantide.version_manager")
        print(module.VersionManager("pkg").module)
        """,
        package_copy,
        later,
    ).stdout.splitlines()
    assert out == ["failed: No module named 'logger'", "False", "released: True", "pkg"]


def test_members_kept_from_a_failed_set_up_work_in_their_own_namespace(tmp_path):
    # The decorator keeps each member; the first set-up fails at its third call of logging.
    fake = write_logger(
        tmp_path / "fake",
        """
kept = []
def logging(*, prefix):
    if len(kept) == 2 and not failed:
        failed.append(True)
        raise LookupError("no decorator for __call__")
    return lambda member: kept.append(member) or member
failed = []
""",
    )
    out = run_python(
        """
        import gc, sys
        import logger
        try:
            import quorvantide.version_manager
        except LookupError as error:
            print("failed:", error)
        gc.collect()
        init, get_module = logger.kept[0], logger.kept[1].__func__
        print(get_module("os", "path") is sys.modules["os.path"])
        try:
            get_module("os")
        except AttributeError as error:
            print("AttributeError", error)
        try:
            init(object(), "pkg")
        except AttributeError as error:
            print("AttributeError", error)
        logger.kept.clear()
        from quorvantide.version_manager import VersionManager
        print(VersionManager.get_module("os", "path") is get_module("os", "path"))
        """,
        path=[fake],
    ).stdout.splitlines()
    assert out == [
        "failed: no decorator for __call__",
        "True",
        'AttributeError Attribute "os"."current" not found',
        "AttributeError 'object' object has no attribute 'module' and no __dict__ for setting new attributes",
        "True",
    ]


# --- failures that come from `logger` explain themselves ------------------------

NEEDED = "quorvantide.version_manager needs logging(*, prefix) from it, returning a decorator"

# Imports the module in a fresh interpreter and prints, as JSON, how the
# import failed and what the import system holds as `logger` afterwards.
REPORT_FAILURE = """
import json, sys
try:
    import quorvantide.version_manager
except Exception as error:
    found = sys.modules.get("logger")
    print(json.dumps({
        "error": f"{type(error).__name__}: {error}",
        "notes": getattr(error, "__notes__", []),
        "published": "quorvantide.version_manager" in sys.modules,
        "file": getattr(found, "__file__", None),
        "repr": repr(found),
    }))
"""


DECORATOR_RAISES = """
def logging(*, prefix):
    def decorator(member):
        raise ValueError(f"cannot wrap {getattr(member, '__func__', member).__name__}")
    return decorator
"""


@pytest.mark.parametrize(
    "file, text, error",
    [
        pytest.param(
            "logger.py",
            "import logging\n",
            "TypeError: 'module' object is not callable",
            id="a logger.py that imports the standard logging",
        ),
        pytest.param(
            "logger/__init__.py",
            "import logging\n",
            "TypeError: 'module' object is not callable",
            id="a logger package that imports the standard logging",
        ),
        pytest.param("logger.py", "def other(): pass\n", "ImportError: cannot import name logging", id="no logging"),
        pytest.param(
            "logger.py", "logging = 42\n", "TypeError: 'int' object is not callable", id="logging not callable"
        ),
        pytest.param(
            "logger.py",
            "def logging(): pass\n",
            "TypeError: logging() got an unexpected keyword argument 'prefix'",
            id="logging without prefix",
        ),
        pytest.param(
            "logger.py",
            "def logging(*, prefix):\n    raise LookupError(prefix)\n",
            "LookupError: quorvantide.version_manager",
            id="logging raises",
        ),
        pytest.param(
            "logger.py",
            "def logging(*, prefix): pass\n",
            "TypeError: 'NoneType' object is not callable",
            id="logging returns no decorator",
        ),
        pytest.param("logger.py", DECORATOR_RAISES, "ValueError: cannot wrap __init__", id="the decorator raises"),
    ],
)
def test_a_logger_failure_keeps_its_error_and_names_the_file(tmp_path, file, text, error):
    path = tmp_path / "app" / file
    path.parent.mkdir(parents=True)
    path.write_text(text)
    report = json.loads(run_python(REPORT_FAILURE, path=[tmp_path / "app"]).stdout)
    assert report["error"] == error
    assert report["notes"] == [f"the module 'logger' found is {path}; {NEEDED}"]
    assert report["published"] is False


@pytest.mark.parametrize(
    "setting_up",
    [
        pytest.param("", id="a directory named logger"),
        pytest.param(
            "import sys, types\nsys.modules['logger'] = types.ModuleType('logger')\n", id="a module made in code"
        ),
    ],
)
def test_a_logger_that_is_not_a_file_is_shown_as_found(package_copy, tmp_path, setting_up):
    (tmp_path / "app" / "logger").mkdir(parents=True)
    report = json.loads(run_isolated(setting_up + REPORT_FAILURE, package_copy, tmp_path / "app").stdout)
    assert report["error"] == "ImportError: cannot import name logging"
    assert report["file"] is None
    assert report["notes"] == [f"the module 'logger' found is not a file but {report['repr']}; {NEEDED}"]


def test_a_missing_logger_says_what_is_needed_of_one(package_copy):
    out = run_isolated(REPORT_FAILURE, package_copy).stdout
    assert json.loads(out)["notes"] == [f"the module 'logger' could not be imported; {NEEDED}"]


def test_the_note_follows_the_message_in_the_traceback(tmp_path):
    app = write_logger(tmp_path / "app", "import logging\n")
    failed = run_python("import quorvantide.version_manager", path=[app], check=False)
    assert failed.returncode == 1
    assert failed.stderr.splitlines()[-2:] == [
        "TypeError: 'module' object is not callable",
        f"the module 'logger' found is {app / 'logger.py'}; {NEEDED}",
    ]


def test_failures_of_other_imports_carry_no_note(package_copy, tmp_path):
    shadow = write_logger(tmp_path / "shadow", "def logging(*, prefix):\n    return lambda member: member\n")
    (shadow / "datetime.py").write_text("datetime = None\n")
    report = json.loads(run_isolated(REPORT_FAILURE, package_copy, shadow).stdout)
    assert report["error"] == "ImportError: cannot import name date"
    assert report["notes"] == []


# --- creation and execution steps ---------------------------------------------


def test_executing_a_second_module_object_is_refused():
    out = run_python(
        """
        import importlib.util
        spec = importlib.util.find_spec("quorvantide.version_manager")
        first = spec.loader.create_module(spec)
        second = spec.loader.create_module(spec)
        print(first is second)
        spec.loader.exec_module(first)
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
        except RuntimeError as error:
            print(error)
        print("VersionManager" in vars(second))
        print(spec.loader.create_module(spec) is first)
        """
    ).stdout.splitlines()
    assert out == [
        "False",
        "Module 'version_manager' has already been imported. Re-initialisation is not supported.",
        "False",
        "True",
    ]


# quorvantide._pinning reaches the pins of version_manager, so it is refused
# there too: a second interpreter cannot reach the first one's pins.
@pytest.mark.parametrize("module", ["quorvantide.version_manager", "quorvantide._pinning"])
def test_a_second_interpreter_cannot_load_the_module(module):
    out = run_python(
        f"""
        import _interpreters
        import {module}
        interp = _interpreters.create("legacy")
        try:
            failure = _interpreters.run_string(interp, "import {module}")
            print(failure.type.__name__, failure.msg)
        finally:
            _interpreters.destroy(interp)
        """
    ).stdout.splitlines()
    assert out == [
        "ImportError Interpreter change detected - this module can only be loaded into one interpreter per process."
    ]


def test_namespace_holds_the_imported_names_in_order():
    # In a fresh interpreter: other tests rebind these names and so reorder them.
    out = run_python(
        """
        import quorvantide.version_manager as vm
        print([name for name in vars(vm) if not name.startswith("__")])
        """
    ).stdout
    assert out == "['logging', 'datetime', 'date', 'import_module', 'ModuleType', 'VersionManager']\n"
    assert vm.datetime is datetime and vm.date is date
    assert vm.import_module is import_module
    assert vm.ModuleType is types.ModuleType
    assert vm.logging is sys.modules["logger"].logging
