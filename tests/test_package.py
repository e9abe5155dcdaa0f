"""The package as a user installs it: its version, its license, the names
`quorvantide` itself offers and what importing it loads."""

import importlib.metadata
import re
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest
from packaging.specifiers import SpecifierSet

import quorvantide
import quorvantide.version_manager as vm
from conftest import run_python

ROOT = Path(__file__).resolve().parent.parent
DISTRIBUTION = importlib.metadata.distribution("quorvantide")


def test_version_is_the_one_the_project_declares():
    declared = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
    assert quorvantide.__version__ == declared == DISTRIBUTION.version
    assert re.fullmatch(r"\d+\.\d+\.\d+", quorvantide.__version__)


def test_license_is_declared_and_shipped():
    metadata = DISTRIBUTION.metadata
    # The License field, which every pip shows, and its classifier; never
    # with License-Expression, which may not stand beside it.
    assert metadata["License"] == "MIT"
    assert "License :: OSI Approved :: MIT License" in metadata.get_all("Classifier")
    assert "License-Expression" not in metadata
    # The licence text travels in the wheel, as PEP 639 places it.
    shipped = [file for file in DISTRIBUTION.files if file.name == "LICENSE"]
    assert [file.parent.name for file in shipped] == ["licenses"]
    assert shipped[0].read_text() == (ROOT / "LICENSE").read_text()
    assert "quorvantide contributors" in shipped[0].read_text()


def test_pip_show_names_the_license_and_the_classifiers():
    # As a user asks, with the pip of this environment.
    shown = subprocess.run(
        [sys.executable, "-m", "pip", "show", "--verbose", "quorvantide"],
        capture_output=True,
        text=True,
        check=True,
        timeout=120,
    ).stdout.splitlines()
    assert "License: MIT" in shown
    assert "  Typing :: Typed" in shown


def test_classifiers_name_the_pythons_that_requires_python_allows():
    metadata = DISTRIBUTION.metadata
    allowed = SpecifierSet(metadata["Requires-Python"])
    named = {
        classifier.rsplit(" :: ", 1)[1]
        for classifier in metadata.get_all("Classifier")
        if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", classifier)
    }
    assert named == {f"3.{minor}" for minor in range(20) if f"3.{minor}.0" in allowed} == {"3.13"}
    assert "Programming Language :: Python :: 3 :: Only" in metadata.get_all("Classifier")
    assert metadata["Keywords"]


def test_changelog_has_an_entry_for_this_version():
    changelog = (ROOT / "CHANGELOG.md").read_text()
    assert re.search(rf"^## \[{re.escape(quorvantide.__version__)}\] - \d{{4}}-\d{{2}}-\d{{2}}$", changelog, re.M)


def test_version_manager_is_the_extension_class():
    from quorvantide import VersionManager

    assert VersionManager is vm.VersionManager
    # Re-exported, not moved: the class still belongs to the extension.
    assert VersionManager.__module__ == "quorvantide.version_manager"
    assert not hasattr(vm, "__version__")


def test_names_of_the_package():
    assert quorvantide.__all__ == ["VersionManager", "__version__", "pinned"]
    assert {"VersionManager", "__version__", "pinned", "version_manager"} <= set(dir(quorvantide))
    namespace = {}
    exec("from quorvantide import *", namespace)
    assert namespace["VersionManager"] is vm.VersionManager
    assert namespace["__version__"] == quorvantide.__version__
    assert namespace["pinned"] is quorvantide.pinned


@pytest.mark.parametrize("name", ["versionmanager", "__author__", "logger"])
def test_other_names_are_missing_as_usual(name):
    with pytest.raises(AttributeError, match=rf"^module 'quorvantide' has no attribute '{name}'$"):
        getattr(quorvantide, name)
    assert not hasattr(quorvantide, name)
    with pytest.raises(ImportError, match=rf"^cannot import name '{name}' from 'quorvantide'"):
        exec(f"from quorvantide import {name}", {})


LOADED = """
    import sys
    before = set(sys.modules)
    {statement}
    print(" ".join(sorted(set(sys.modules) - before)))
"""


def loaded_by(statement):
    return set(run_python(LOADED.format(statement=statement)).stdout.split())


def test_importing_the_package_alone_loads_nothing_else():
    assert loaded_by("import quorvantide; quorvantide.__doc__") == {"quorvantide"}


@pytest.mark.parametrize(
    "statement, loads, spares",
    [
        ("from quorvantide import VersionManager", {"quorvantide.version_manager", "logger"}, set()),
        ("from quorvantide import __version__", {"importlib.metadata"}, {"quorvantide.version_manager"}),
        ("from quorvantide import pinned", {"quorvantide._pinned", "quorvantide._pinning"}, set()),
        # The shipped logger brings what it runs with, and nothing only a type
        # checker reads.
        ("import quorvantide.version_manager", {"logger", "logging"}, {"typing", "importlib.metadata"}),
    ],
)
def test_each_name_loads_what_it_needs_on_first_use(statement, loads, spares):
    loaded = loaded_by(statement)
    assert loads <= loaded
    assert not spares & loaded
