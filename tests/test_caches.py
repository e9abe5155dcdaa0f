"""The caches behind get_module, current and last: what they keep alive,
what a change to one dict drops, and that a lookup they spare is one the
ordinary code would make (never one it would not)."""

import copy
import gc
import json
import os
import subprocess
import sys
import weakref
from pathlib import Path

import pytest

from conftest import version_module
from fast_paths_taken import SHORTCUTS_ON, counts
from quorvantide.version_manager import VersionManager

VM = "quorvantide.version_manager"

WORKER = Path(__file__).with_name("odd_keys_worker.py")


def odd_key_counts(directory, mode, switch):
    env = dict(os.environ)
    env.pop("QUORVANTIDE_NO_SHORTCUTS", None)
    if switch:
        env["QUORVANTIDE_NO_SHORTCUTS"] = "1"
    directory.mkdir()
    done = subprocess.run(
        [sys.executable, str(WORKER), str(directory), mode], capture_output=True, text=True, env=env, timeout=300
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_odd_keys_are_compared_as_often_as_the_ordinary_code_compares_them(tmp_path):
    """A str-subclass key with an __eq__ of its own, in sys.modules, in sys's
    namespace or in the module's namespace, is called as often with the
    shortcuts as without them, and as with the Python twin."""
    shortcuts = odd_key_counts(tmp_path / "shortcuts", "extension", switch=False)
    ordinary = odd_key_counts(tmp_path / "ordinary", "extension", switch=True)
    twin = odd_key_counts(tmp_path / "twin", "twin", switch=False)
    assert shortcuts == ordinary == twin
    # The scenarios reach the odd keys at all.
    assert shortcuts["module under an odd key"] > 0
    assert shortcuts["module of a ModuleType subclass under an odd key"] > 0
    assert shortcuts["`date` under an odd key, one datetime"] > 0


def delete(name):
    del sys.modules[name]


def pop(name):
    sys.modules.pop(name)


def replace_module(name):
    sys.modules[name] = type(sys)(name)


def rebind_sys_modules(name):
    modules = dict(sys.modules)
    del modules[name]
    sys.modules = modules


@pytest.mark.parametrize(
    "leave",
    [
        pytest.param(delete, id="deleted"),
        pytest.param(pop, id="popped"),
        pytest.param(replace_module, id="replaced"),
        pytest.param(rebind_sys_modules, id="sys.modules rebound"),
    ],
)
def test_a_module_that_leaves_sys_modules_is_not_kept_alive(versioned_package, monkeypatch, leave):
    monkeypatch.setattr(sys, "modules", dict(sys.modules))
    pkg = versioned_package(["v1", "v2"])
    name = f"{pkg}.v1"
    for _ in range(3):
        assert VersionManager.get_module(pkg, "v1") is version_module(pkg, "v1")
    left = weakref.ref(sys.modules[name])
    leave(name)
    del sys.modules[pkg].v1  # the package's attribute, bound by the import
    gc.collect()
    assert left() is None
    # What sys.modules holds now, or the module imported afresh.
    assert VersionManager.get_module(pkg, "v1") is sys.modules[name]


def write_a_counter_in_another_module(pkg):
    module = version_module(pkg, "v2")
    module.counter = 1
    module.counter += 1


def remove_another_module(pkg):
    del sys.modules[f"{pkg}.v3"]


def reassign_stdout(pkg):
    sys.stdout = sys.stdout


def rebind_another_name_in_sys(pkg):
    sys.qvt_unrelated = 1
    del sys.qvt_unrelated


@pytest.mark.parametrize(
    ("change", "entry", "version"),
    [
        pytest.param(write_a_counter_in_another_module, "The module cache", "v1", id="counter-module-cache"),
        pytest.param(remove_another_module, "The module cache", "v1", id="other-left-module-cache"),
        pytest.param(reassign_stdout, "The module cache", "v1", id="stdout-module-cache"),
        pytest.param(rebind_another_name_in_sys, "The module cache", "v1", id="sys-name-module-cache"),
        pytest.param(reassign_stdout, "The sys.modules cache", "v2", id="stdout-sys-modules-cache"),
    ],
)
def test_a_change_to_one_key_drops_nothing_that_depends_on_another(pkg, monkeypatch, change, entry, version):
    """What the caches hold about sys.modules and the version modules stays
    while other keys of the same dicts change: the module cache's entry of
    v1, and sys.modules itself."""
    monkeypatch.setattr(sys, "stdout", sys.stdout)
    for each in ("v1", "v3"):
        # Found, and their namespaces watched.
        VersionManager.get_module(pkg, each)
        VersionManager.get_module(pkg, each)
    v2 = VersionManager.get_module(pkg, "v2")
    # A new __spec__ drops v2 alone: asked for again, it is looked up in
    # sys.modules, found through the sys.modules cache.
    v2.__spec__ = copy.copy(v2.__spec__)
    change(pkg)
    before = counts(VM)
    assert VersionManager.get_module(pkg, version) is version_module(pkg, version)
    after = counts(VM)
    if SHORTCUTS_ON:
        assert after[entry] > before[entry], f"{entry!r} was not taken"
    else:
        assert after == before
