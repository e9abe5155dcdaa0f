"""The private details of the standard library that src/common/internals.hpp
relies on are still used the way it says. A failure here means a new Python
release changed one of them: the fast path built on it must change too."""

import ast
import importlib
import importlib._bootstrap as bootstrap
import inspect
import logging
import sys
from pathlib import Path

import pytest

# importlib._bootstrap is frozen into the interpreter, compiled from this file.
BOOTSTRAP_SOURCE = Path(importlib.__file__).with_name("_bootstrap.py")


def body(function):
    """The source of `function`; for a frozen function, from the file it was
    compiled from, found by name at the line its code starts on."""
    code = function.__code__
    if not code.co_filename.startswith("<frozen"):
        return inspect.getsource(function)
    text = BOOTSTRAP_SOURCE.read_text()
    for node in ast.walk(ast.parse(text)):
        if isinstance(node, ast.FunctionDef) and node.name == code.co_name and node.lineno == code.co_firstlineno:
            return ast.get_source_segment(text, node)
    raise AssertionError(f"{code.co_name} is not at line {code.co_firstlineno} of {BOOTSTRAP_SOURCE}")


@pytest.mark.parametrize(
    "function, lines",
    [
        pytest.param(
            importlib.import_module,
            ["return _bootstrap._gcd_import(name[level:], package, level)"],
            id="import_module goes to _gcd_import",
        ),
        pytest.param(
            bootstrap._gcd_import,
            ["_sanity_check(name, package, level)", "return _find_and_load(name, _gcd_import)"],
            id="_gcd_import checks, then finds and loads",
        ),
        pytest.param(
            bootstrap._find_and_load,
            [
                "module = sys.modules.get(name, _NEEDS_LOADING)",
                'getattr(getattr(module, "__spec__", None), "_initializing", False)):',
                "return module",
            ],
            id="_find_and_load returns what sys.modules holds unless it is initialising",
        ),
        pytest.param(
            bootstrap._load_unlocked,
            ["spec._initializing = True", "spec._initializing = False"],
            id="a spec is marked while its module loads",
        ),
        pytest.param(
            logging.Logger.isEnabledFor,
            ["if self.disabled:", "return False", "return self._cache[level]"],
            id="isEnabledFor reads disabled, then the cache",
        ),
        pytest.param(
            logging.Manager._clear_cache,
            ["logger._cache.clear()", "self.root._cache.clear()"],
            id="the manager empties every cache",
        ),
        pytest.param(logging.Logger.setLevel, ["self.manager._clear_cache()"], id="setLevel empties the caches"),
        pytest.param(logging.disable, ["root.manager._clear_cache()"], id="logging.disable empties the caches"),
    ],
)
def test_the_standard_library_still_works_this_way(function, lines):
    source = body(function)
    for line in lines:
        assert line in source, f"{function.__qualname__} no longer has: {line}"


def test_a_logger_keeps_both_as_plain_instance_attributes():
    log = logging.Logger("qvt.tests.internals")
    assert vars(log)["disabled"] is False
    assert type(vars(log)["_cache"]) is dict
    assert log.isEnabledFor(logging.WARNING) is True
    assert vars(log)["_cache"] == {logging.WARNING: True}


def test_local_monitoring_events_live_in_the_code_object_alone(pkg):
    """internals::local_events reads a code object's own monitoring data:
    a local event leaves the global events, all PyMonitoring_EnterScope
    sees, at nothing, and the import shortcut must still step aside."""
    from quorvantide.version_manager import VersionManager

    monitoring = sys.monitoring
    tool = monitoring.DEBUGGER_ID
    code = bootstrap._find_and_load.__code__
    lines = []
    monitoring.use_tool_id(tool, "test")
    try:
        monitoring.register_callback(tool, monitoring.events.LINE, lambda code, line: lines.append(code.co_name))
        monitoring.set_local_events(tool, code, monitoring.events.LINE)
        assert monitoring.get_events(tool) == 0
        assert monitoring.get_local_events(tool, code) == monitoring.events.LINE
        VersionManager.get_module(pkg, "v1")
        monitoring.set_local_events(tool, code, 0)
    finally:
        monitoring.free_tool_id(tool)
    assert lines and set(lines) == {"_find_and_load"}
