"""The type stubs as installed: present, marked typed, and agreeing with the
modules on what type checkers do not compare (docstrings, imported names).
stubtest (`make typecheck`) compares the signatures."""

import ast
import inspect
from pathlib import Path

import pytest

import logger
import logger._calls
import quorvantide.version_manager as vm
from members import MEMBERS, SETTER
from quorvantide.version_manager import VersionManager

PACKAGES = {"quorvantide": Path(vm.__file__).parent, "logger": Path(logger.__file__).parent}


@pytest.mark.parametrize(
    "package, name",
    [
        ("quorvantide", "py.typed"),
        ("quorvantide", "version_manager.pyi"),
        ("quorvantide", "_pinning.pyi"),
        ("logger", "py.typed"),
        ("logger", "__init__.pyi"),
        ("logger", "_calls.pyi"),
    ],
)
def test_installed_beside_the_modules(package, name):
    assert (PACKAGES[package] / name).is_file()


def stub(package, name):
    return ast.parse((PACKAGES[package] / name).read_text())


def stub_functions(tree):
    """{(qualified name, role): node} for each def of a stub, role being
    "setter" for a property setter and "" otherwise."""
    found = {}

    def walk(body, prefix):
        for node in body:
            if isinstance(node, ast.ClassDef):
                found[(prefix + node.name, "")] = node
                walk(node.body, prefix + node.name + ".")
            elif isinstance(node, ast.FunctionDef):
                setter = any(isinstance(d, ast.Attribute) and d.attr == "setter" for d in node.decorator_list)
                # An overload repeats a name; the first def stands for it.
                found.setdefault((prefix + node.name, "setter" if setter else ""), node)

    walk(tree.body, "")
    return found


# Each stub def whose docstring a user's editor shows, with the runtime object
# that carries the docstring help() shows.
DOCUMENTED = [
    ("quorvantide", "version_manager.pyi", "VersionManager", "", lambda: VersionManager),
    *[
        (
            "quorvantide",
            "version_manager.pyi",
            f"VersionManager.{member.name}",
            "setter" if member.kind == SETTER else "",
            member.reach,
        )
        for member in MEMBERS
    ],
    ("logger", "__init__.pyi", "logging", "", lambda: logger.logging),
    ("logger", "_calls.pyi", "LoggedCall", "", lambda: logger._calls.LoggedCall),
    ("logger", "_calls.pyi", "LoggedCall.__func__", "", lambda: vars(logger._calls.LoggedCall)["__func__"]),
]


@pytest.mark.parametrize(
    "package, name, qualname, role, runtime", DOCUMENTED, ids=[f"{row[2]} {row[3]}".strip() for row in DOCUMENTED]
)
def test_docstrings_match_the_runtime(package, name, qualname, role, runtime):
    node = stub_functions(stub(package, name))[(qualname, role)]
    doc = runtime().__doc__
    assert ast.get_docstring(node) == (inspect.cleandoc(doc) if doc is not None else None)


@pytest.mark.parametrize("package, name", sorted({row[:2] for row in DOCUMENTED}))
def test_every_docstring_in_the_stubs_is_compared(package, name):
    documented = {(qualname, role) for key, file, qualname, role, _ in DOCUMENTED if (key, file) == (package, name)}
    with_docstring = {key for key, node in stub_functions(stub(package, name)).items() if ast.get_docstring(node)}
    assert with_docstring <= documented


def test_the_stub_class_declares_the_members_of_the_table():
    functions = stub_functions(stub("quorvantide", "version_manager.pyi"))
    declared = {key for key in functions if key[0].startswith("VersionManager.")}
    assert declared == {(f"VersionManager.{m.name}", "setter" if m.kind == SETTER else "") for m in MEMBERS}


def public_names(tree):
    """Names a stub declares at module level for users, imports re-exported
    with `as` included, private names left out."""
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.ImportFrom):
            names.update(alias.name for alias in node.names if alias.asname == alias.name)
    return {name for name in names if not name.startswith("_")}


@pytest.mark.parametrize(
    "package, name, module",
    [
        ("quorvantide", "version_manager.pyi", vm),
        ("logger", "__init__.pyi", logger),
        ("logger", "_calls.pyi", logger._calls),
    ],
)
def test_stub_declares_the_names_the_module_binds(package, name, module):
    # stubtest leaves out names a module imports; set-up's imports are part of
    # the module's surface, since its members look them up there.
    declared = public_names(stub(package, name))
    runtime = getattr(module, "__all__", None) or [n for n in vars(module) if not n.startswith("_")]
    assert declared == set(runtime)


def declared_types(tree):
    """The type variables a module declares (those under `if TYPE_CHECKING:`
    included) and the signatures of its public functions, as text."""
    found = {}
    for node in ast.walk(tree):
        if (
            isinstance(node, ast.Assign)
            and isinstance(node.value, ast.Call)
            and ast.unparse(node.value.func) == "TypeVar"
        ):
            found[ast.unparse(node.targets[0])] = ast.unparse(node.value)
    for node in tree.body:
        if isinstance(node, ast.FunctionDef) and not node.name.startswith("_"):
            found[node.name] = f"({ast.unparse(node.args)}) -> {ast.unparse(node.returns)}"
    return found


def test_the_logger_declares_the_types_its_stub_does():
    # mypy checks the implementation as it stands and its importers against
    # the stub: only this compares the two.
    implementation = stub("logger", "__init__.py")
    assert declared_types(implementation) == declared_types(stub("logger", "__init__.pyi"))
    assert "logging" in declared_types(implementation)
