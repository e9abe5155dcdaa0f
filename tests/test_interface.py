"""What callers of one version lose in the next: the interfaces of two version
modules compared, in the process (quorvantide._interface) and through
python -m quorvantide --check and --diff."""

import importlib
import json
import textwrap

import pytest

from conftest import run_interpreter
from quorvantide import _interface

V2_SHOP = textwrap.dedent(
    """
    from datetime import date
    import math

    RATE = 1.10


    def price(kind, kilograms=0.0):
        return RATE


    def label(kilograms):
        return ""


    class Base:
        def shared(self):
            return 1


    class Parcel(Base):
        def __init__(self, kilograms):
            self.kilograms = kilograms

        def price(self, insured=False):
            return RATE

        def weigh(self):
            return self.kilograms

        def _private(self):
            return 0
"""
)


def compare(make_package, old, new, **others):
    """Compares modules v1 and v2 of a new package with the given texts."""
    pkg = make_package({"__init__.py": "", "v1.py": old, "v2.py": new, **others})
    modules = [importlib.import_module(f"{pkg}.{name}") for name in ("v1", "v2")]
    return pkg, _interface.compare(*modules)


def summary(comparison):
    return [(change.name, change.kind, change.breaking, change.what) for change in comparison.changes]


def edited(text, *replacements):
    for old, new in replacements:
        assert old in text, old
        text = text.replace(old, new)
    return text


@pytest.mark.parametrize(
    "new, changes",
    [
        pytest.param(V2_SHOP, [], id="the same"),
        pytest.param(
            edited(V2_SHOP, ('def label(kilograms):\n    return ""\n', "")),
            [("label", "removed", True, "function removed")],
            id="function removed",
        ),
        pytest.param(
            edited(V2_SHOP, ("def price(kind,", "def price_for(kind,")),
            [
                ("price", "removed", True, "function removed"),
                ("price_for", "added", False, "function added"),
            ],
            id="function renamed",
        ),
        pytest.param(
            edited(V2_SHOP, ("def label(kilograms):", "def label(kilograms, zone):")),
            [("label", "parameter-added-required", True, "required parameter zone added")],
            id="required parameter added",
        ),
        pytest.param(
            edited(V2_SHOP, ("def label(kilograms):", "def label(kilograms, zone='A'):")),
            [("label", "parameter-added", False, "optional parameter zone added")],
            id="optional parameter added",
        ),
        pytest.param(
            edited(V2_SHOP, ("def price(kind, kilograms=0.0):", "def price(kind):")),
            [("price", "parameter-removed", True, "parameter kilograms removed")],
            id="parameter removed",
        ),
        pytest.param(
            edited(V2_SHOP, ("def price(kind, kilograms=0.0):", "def price(kilograms=0.0, kind='letter'):")),
            [
                ("price", "parameter-moved", True, "parameter kind moved from 1st to 2nd place"),
                ("price", "parameter-moved", True, "parameter kilograms moved from 2nd to 1st place"),
            ],
            id="parameters swapped",
        ),
        pytest.param(
            edited(V2_SHOP, ("def price(kind, kilograms=0.0):", "def price(kind, *, kilograms=0.0):")),
            [
                (
                    "price",
                    "parameter-kind-changed",
                    True,
                    "parameter kilograms was positional or keyword, now keyword-only",
                )
            ],
            id="parameter made keyword-only",
        ),
        pytest.param(
            edited(V2_SHOP, ("def price(kind, kilograms=0.0):", "def price(kind, kilograms=1.0):")),
            [("price", "parameter-default-changed", True, "default of kilograms changed from 0.0 to 1.0")],
            id="default changed",
        ),
        pytest.param(
            edited(V2_SHOP, ("def price(kind, kilograms=0.0):", "def price(kind, kilograms):")),
            [("price", "parameter-now-required", True, "parameter kilograms lost its default, now required")],
            id="parameter made required",
        ),
        pytest.param(
            edited(V2_SHOP, ("def weigh(self):", "def weigh(self) -> float:")),
            [],
            id="return annotation added",
        ),
        pytest.param(
            edited(V2_SHOP, ("def weigh(self):\n        return self.kilograms\n", "")),
            [("Parcel.weigh", "removed", True, "method removed")],
            id="method removed",
        ),
        pytest.param(
            edited(V2_SHOP, ("def price(self, insured=False):", "def price(self, zone, insured=False):")),
            [
                ("Parcel.price", "parameter-moved", True, "parameter insured moved from 2nd to 3rd place"),
                ("Parcel.price", "parameter-added-required", True, "required parameter zone added"),
            ],
            id="method with a new required parameter",
        ),
        pytest.param(
            edited(V2_SHOP, ("class Parcel(Base):", "class Parcel:")),
            [
                ("Parcel", "base-removed", True, "base class Base removed"),
                ("Parcel.shared", "removed", True, "method removed"),
            ],
            id="base class removed",
        ),
        pytest.param(
            edited(V2_SHOP, ('def label(kilograms):\n    return ""\n', "label = 'parcel'\n")),
            [("label", "kind-changed", True, "was a function, now an attribute")],
            id="function made a constant",
        ),
        pytest.param(
            # Moved to the base class: still there for callers.
            edited(
                V2_SHOP,
                ("def weigh(self):\n        return self.kilograms\n", ""),
                ("def shared(self):", "def weigh(self):\n        return 0\n\n    def shared(self):"),
            ),
            [("Base.weigh", "added", False, "method added")],
            id="method moved to a base class",
        ),
        pytest.param(
            edited(
                V2_SHOP, ("import math\n", ""), ("from datetime import date\n", ""), ("def _private", "def _secret")
            ),
            [],
            id="imports and private names are not the interface",
        ),
        pytest.param(
            V2_SHOP + "\n__all__ = ['price', 'Parcel']\n",
            [
                ("RATE", "removed", True, "left out of __all__"),
                ("label", "removed", True, "left out of __all__"),
                ("Base", "removed", True, "left out of __all__"),
            ],
            id="__all__ leaves names out",
        ),
    ],
)
def test_each_kind_of_change(make_package, new, changes):
    _, comparison = compare(make_package, V2_SHOP, new)
    assert summary(comparison) == changes
    assert comparison.read_from == _interface.READ_FROM_SOURCE
    assert comparison.breaks == [change for change in comparison.changes if change.breaking]


def test_a_break_is_placed_in_the_newer_version(make_package):
    new = edited(
        V2_SHOP,
        ("def label(kilograms):", "def label(kilograms, zone):"),
        ("def weigh(self):\n        return self.kilograms\n", ""),
        ("def price(kind,", "def price_for(kind,"),
    )
    pkg, comparison = compare(make_package, V2_SHOP, new)
    lines = {change.name: (change.file.rsplit("/", 2)[-2:], change.line) for change in comparison.changes}
    newer = [pkg, "v2.py"]
    assert lines == {
        # A name removed from the module: the module itself, at its top.
        "price": (newer, 1),
        "price_for": (newer, 8),
        "label": (newer, 12),
        # A method removed: its class, where it would have been.
        "Parcel.weigh": (newer, 21),
    }


@pytest.mark.parametrize(
    "old, new, changes",
    [
        pytest.param(
            "__all__ = ['price']\n\ndef price(): pass\n\ndef helper(): pass\n",
            "__all__ = ['price']\n\ndef price(): pass\n",
            [],
            id="outside __all__, a name can go",
        ),
        pytest.param(
            "def price(): pass\n\ndef helper(): pass\n",
            "def price(): pass\n",
            [("helper", "removed", True, "function removed")],
            id="without __all__, every public name counts",
        ),
        pytest.param(
            "from {pkg}._shared import price\n",
            "",
            [("price", "removed", True, "function removed")],
            id="a name imported from the package itself counts",
        ),
        pytest.param(
            "from {pkg}._shared import price\n",
            "from {pkg}._shared import price as _price\n\ndef price(kind): return _price(kind)\n",
            [("price", "parameter-removed", True, "parameter kilograms removed")],
            id="a shared function replaced by its own",
        ),
        pytest.param(
            "def price() -> float:\n    return 1.0\n",
            "def price():\n    return 1.0\n",
            [("price", "return-type-changed", True, "return annotation float removed")],
            id="a return annotation removed",
        ),
        pytest.param(
            "from datetime import date\nimport math\n",
            "",
            [],
            id="modules and other packages' names do not",
        ),
        pytest.param(
            "from datetime import date\n__all__ = ['date']\n",
            "__all__ = []\n",
            [("date", "removed", True, "name removed")],
            id="unless __all__ names them",
        ),
    ],
)
def test_what_counts_as_the_interface(make_package, old, new, changes):
    shared = {"_shared.py": "def price(kind, kilograms=0.0):\n    return 1.0\n"}
    pkg = make_package({"__init__.py": "", "v1.py": old, "v2.py": new, **shared})
    modules = [importlib.import_module(f"{pkg}.{name}") for name in ("v1", "v2")]
    assert summary(_interface.compare(*modules)) == changes


@pytest.mark.parametrize(
    "old, new, changes, why",
    [
        pytest.param(
            "def price(): pass\n\ndef label(): pass\n",
            "def price(): pass\n\nfor _name in ('other',):\n    globals()[_name] = price\n",
            [("label", "removed", True, "function removed"), ("other", "added", False, "function added")],
            "{pkg}.v2 makes other at run time",
            id="names made in a loop",
        ),
        pytest.param(
            "def price(kind): pass\n\n__all__ = ['price']\n",
            "def price(kind, zone): pass\n\n__all__ = [n for n in ('price',)]\n",
            [("price", "parameter-added-required", True, "required parameter zone added")],
            "the __all__ of {pkg}.v2 is made at run time",
            id="__all__ made at run time",
        ),
        pytest.param(
            "def price(kind): pass\n\n__all__ = ['price']\n",
            "__all__ = ['price']\n\ndef __getattr__(name):\n    if name == 'price':\n        return len\n"
            "    raise AttributeError(name)\n",
            [],
            "{pkg}.v2 defines __getattr__",
            id="a module __getattr__",
        ),
    ],
)
def test_what_the_source_does_not_show_is_read_from_the_imported_module(make_package, old, new, changes, why):
    pkg, comparison = compare(make_package, old, new)
    assert comparison.read_from == _interface.READ_FROM_IMPORTS
    assert comparison.why_imports == why.format(pkg=pkg)
    assert comparison.read_from_text() == f"read from the imported modules ({why.format(pkg=pkg)})"
    assert [change[:3] for change in summary(comparison)] == [change[:3] for change in changes]


@pytest.mark.parametrize(
    "declaration, accepted, faults",
    [
        pytest.param({"price": "renamed to price_for"}, {"price": "renamed to price_for"}, [], id="one break"),
        pytest.param(
            {"Parcel": "weighing moved to the scales"},
            {"Parcel.weigh": "weighing moved to the scales"},
            [],
            id="a class accepts its members' breaks",
        ),
        pytest.param(
            {"price": "renamed", "label": "no such break"},
            {"price": "renamed"},
            ["__accepted_breaks__ of {pkg}.v2 accepts a break of label, but label breaks nothing that {pkg}.v1 offers"],
            id="a declaration that accepts nothing",
        ),
        pytest.param(
            ["price"],
            {},
            ["__accepted_breaks__ of {pkg}.v2 must be a dict of names to reasons (str: str), not ['price']"],
            id="not a dict",
        ),
    ],
)
def test_a_newer_version_accepts_breaks_by_name(make_package, declaration, accepted, faults):
    new = edited(
        V2_SHOP, ("def price(kind,", "def price_for(kind,"), ("def weigh(self):\n        return self.kilograms\n", "")
    )
    pkg, comparison = compare(make_package, V2_SHOP, new + f"\n__accepted_breaks__ = {declaration!r}\n")
    assert {change.name: change.accepted for change in comparison.accepted} == accepted
    assert {change.name for change in comparison.breaks} == {"price", "Parcel.weigh"} - set(accepted)
    assert comparison.acceptance_faults == [fault.format(pkg=pkg) for fault in faults]
    # The declaration is no name of the interface.
    assert "__accepted_breaks__" not in {change.name for change in comparison.changes}


@pytest.mark.parametrize(
    "imports, kinds",
    [
        pytest.param(True, ["accepted", "interface", "interface"], id="with imports, each pair compared"),
        # each_version judges without importing: no comparison, no griffe.
        pytest.param(False, [], id="without imports, none"),
    ],
)
def test_the_judge_reports_breaks_with_the_newer_version(make_package, imports, kinds):
    from quorvantide import _judge

    pkg = make_package(shop({"price": "renamed to price_for"}))
    package = importlib.import_module(pkg)
    found = _judge.judge_table("versions", package.versions, imports=imports)
    assert [problem.kind for problem in found] == kinds
    for problem in found:
        assert (problem.version, problem.previous, problem.index) == ("v3", "v2", 0)
        assert (problem.file, problem.line) == (problem.change.file, problem.change.line)
        assert problem.message == problem.change.text()


# --- through the command line -------------------------------------------


def quorvantide(tmp_path, *args):
    return run_interpreter(["-m", "quorvantide", *args], path=[tmp_path], check=False, cwd=tmp_path)


SHOP_V3 = textwrap.dedent(
    """
    RATE = 1.50


    def price_for(kind, kilograms=0.0):
        return RATE


    def label(kilograms, zone):
        return ""


    class Parcel:
        def price(self):
            return RATE
"""
)

SHOP_V2 = """
    RATE = 1.10


    def price(kind, kilograms=0.0):
        return RATE


    def label(kilograms):
        return ""


    class Parcel:
        def price(self):
            return RATE

        def weigh(self):
            return 1.0
"""


def shop(accepted=""):
    return {
        "__init__.py": """
            from datetime import date
            from quorvantide.version_manager import VersionManager
            versions = VersionManager(
                __name__, {"v1": date(2024, 1, 1), "v2": date(2025, 1, 1), "v3": date(2035, 1, 1)}
            )
        """,
        "v1.py": SHOP_V2,
        "v2.py": SHOP_V2,
        "v3.py": SHOP_V3 + (f"\n__accepted_breaks__ = {accepted!r}\n" if accepted else ""),
    }


BREAKS = [
    "v2 -> v3: price: function removed (at {pkg}/v3.py:1)",
    "v2 -> v3: label: required parameter zone added (at {pkg}/v3.py:9)",
    "v2 -> v3: Parcel.weigh: method removed (at {pkg}/v3.py:13)",
]
ALL_ACCEPTED = {"price": "renamed to price_for", "label": "zones came in 2035", "Parcel.weigh": "no more scales"}


@pytest.mark.parametrize(
    "accepted, problems, accepted_lines, status",
    [
        pytest.param("", BREAKS, [], 1, id="nothing accepted"),
        pytest.param({"price": "renamed to price_for"}, BREAKS[1:], BREAKS[:1], 1, id="the rename accepted"),
        pytest.param(ALL_ACCEPTED, [], BREAKS, 0, id="every break accepted"),
    ],
)
def test_check_reports_each_break_on_one_line(tmp_path, make_package, accepted, problems, accepted_lines, status):
    pkg = make_package(shop(accepted))
    run = quorvantide(tmp_path, pkg, "--check")
    reasons = accepted if isinstance(accepted, dict) else {}
    expected = [f"{pkg}.versions {line.format(pkg=pkg)}" for line in problems] + [
        f"{pkg}.versions {line.format(pkg=pkg)}; accepted: {reasons[line.split(': ')[1]]}" for line in accepted_lines
    ]
    assert (run.returncode, run.stdout.splitlines()) == (status, expected)
    found = f"{len(problems)} problem{'' if len(problems) == 1 else 's'}" if problems else "no problem"
    tail = f" ({len(accepted_lines)} accepted break{'' if len(accepted_lines) == 1 else 's'})" if accepted_lines else ""
    assert run.stderr == f"python -m quorvantide: {pkg}: {found} in 1 manager, 3 versions{tail}\n"


def test_only_the_rename_accepted_passes(tmp_path, make_package):
    files = shop({"price": "renamed to price_for"})
    files["v3.py"] = edited(
        files["v3.py"],
        ("def label(kilograms, zone):", "def label(kilograms):"),
        ("return RATE\n", "return RATE\n\n    def weigh(self):\n        return 1.0\n"),
    )
    pkg = make_package(files)
    run = quorvantide(tmp_path, pkg, "--check")
    assert run.returncode == 0
    assert run.stdout.splitlines() == [
        f"{pkg}.versions v2 -> v3: price: function removed (at {pkg}/v3.py:1); accepted: renamed to price_for"
    ]


def test_check_json_holds_the_breaks_and_the_accepted(tmp_path, make_package):
    pkg = make_package(shop({"price": "renamed to price_for"}))
    run = quorvantide(tmp_path, pkg, "--check", "--json")
    assert run.returncode == 1
    document = json.loads(run.stdout)
    assert document["interfaces_compared"] is True

    def change(name, kind, what, line, accepted=None):
        text = f"{name}: {what} (at {pkg}/v3.py:{line})"
        return {
            "attribute": "versions",
            "version": "v3",
            "kind": "interface" if accepted is None else "accepted",
            "previous": "v2",
            "problem": text,
            "file": f"{pkg}/v3.py",
            "line": line,
            "error": None,
            "change": {
                "name": name,
                "kind": kind,
                "breaking": True,
                "change": what,
                "file": f"{pkg}/v3.py",
                "line": line,
                "accepted": accepted,
                "read_from": "source",
            },
        }

    assert document["problems"] == [
        change("label", "parameter-added-required", "required parameter zone added", 9),
        change("Parcel.weigh", "removed", "method removed", 13),
    ]
    assert document["accepted"] == [change("price", "removed", "function removed", 1, "renamed to price_for")]


def test_a_version_that_cannot_be_imported_is_reported_and_not_compared(tmp_path, make_package):
    files = shop()
    files["v2.py"] = "RATE = 1 / 0\n"
    pkg = make_package(files)
    run = quorvantide(tmp_path, pkg, "--check")
    assert run.returncode == 1
    assert run.stdout.splitlines() == [
        f"{pkg}.versions v2: cannot be imported: ZeroDivisionError: division by zero (at {pkg}/v2.py:1)"
    ]


def test_diff_lists_every_difference_in_the_same_words(tmp_path, make_package):
    pkg = make_package(shop({"price": "renamed to price_for"}))
    run = quorvantide(tmp_path, pkg, "--diff", "v2", "v3")
    assert run.returncode == 1
    assert run.stdout.splitlines() == [
        f"{pkg}.versions v2 -> v3, read from the source:",
        f"  breaking    price: function removed (at {pkg}/v3.py:1); accepted: renamed to price_for",
        f"  breaking    label: required parameter zone added (at {pkg}/v3.py:9)",
        f"  breaking    Parcel.weigh: method removed (at {pkg}/v3.py:13)",
        f"  compatible  price_for: function added (at {pkg}/v3.py:5)",
    ]
    assert run.stderr == (
        f"python -m quorvantide: {pkg}.versions: 3 breaking changes (1 accepted), 1 compatible change from v2 to v3\n"
    )
    run = quorvantide(tmp_path, pkg, "--diff", "v2", "v3", "--json")
    document = json.loads(run.stdout)
    assert (document["old"], document["new"]) == (
        {"name": "v2", "module": f"{pkg}.v2"},
        {"name": "v3", "module": f"{pkg}.v3"},
    )
    assert [(change["name"], change["breaking"], change["accepted"]) for change in document["changes"]] == [
        ("price", True, "renamed to price_for"),
        ("label", True, None),
        ("Parcel.weigh", True, None),
        ("price_for", False, None),
    ]
    assert (document["read_from"], document["problems"]) == ("source", [])


def test_diff_of_versions_that_agree(tmp_path, make_package):
    pkg = make_package(shop())
    run = quorvantide(tmp_path, pkg, "--diff", "v1", "v2")
    assert (run.returncode, run.stdout) == (0, f"{pkg}.versions v1 -> v2, read from the source:\n  no difference\n")


TWO_MANAGERS = {
    "__init__.py": """
        from datetime import date
        from quorvantide.version_manager import VersionManager
        letters = VersionManager(__name__, {"v1": date(2024, 1, 1), "v2": date(2025, 1, 1)})
        parcels = VersionManager(__name__, {"v1": date(2024, 1, 1), "v2": date(2025, 1, 1), "v3": date(2026, 1, 1)})
    """,
    "v1.py": "def price(): pass\n",
    "v2.py": "",
    "v3.py": "",
}


@pytest.mark.parametrize(
    "args, status, output",
    [
        pytest.param(["--diff", "v2", "v3"], 0, "{pkg}.parcels v2 -> v3", id="the one manager with both"),
        pytest.param(["--diff", "v1", "v2", "--manager", "letters"], 1, "{pkg}.letters v1 -> v2", id="--manager"),
        pytest.param(
            ["--diff", "v1", "v2"],
            2,
            "python -m quorvantide: v1 and v2 are versions of several managers of {pkg} (letters, parcels): "
            "choose one with --manager",
            id="ambiguous",
        ),
        pytest.param(
            ["--diff", "v1", "v9"],
            2,
            "python -m quorvantide: no manager of {pkg} has both versions v1 and v9 "
            "(letters has v1, v2; parcels has v1, v2, v3)",
            id="no such version",
        ),
        pytest.param(
            ["--diff", "v1", "v2", "--manager", "stamps"],
            2,
            "python -m quorvantide: {pkg} has no VersionManager named 'stamps' (--manager)",
            id="no such manager",
        ),
        pytest.param(
            ["--manager", "letters"],
            2,
            "python -m quorvantide: --manager goes with --diff (see --help)",
            id="--manager alone",
        ),
    ],
)
def test_diff_picks_one_manager(tmp_path, make_package, args, status, output):
    pkg = make_package(TWO_MANAGERS)
    run = quorvantide(tmp_path, pkg, *args)
    assert run.returncode == status
    first = (run.stdout or run.stderr).splitlines()[0]
    assert first.startswith(output.format(pkg=pkg))


def test_diff_of_a_version_that_cannot_be_imported(tmp_path, make_package):
    files = shop()
    files["v3.py"] = "import {pkg}_nowhere\n"
    pkg = make_package(files)
    run = quorvantide(tmp_path, pkg, "--diff", "v2", "v3")
    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr == (
        f"python -m quorvantide: {pkg}.versions: version v3 cannot be imported: ModuleNotFoundError: "
        f"No module named '{pkg}_nowhere' (at {pkg}/v3.py:1)\n"
    )


def without_griffe(tmp_path, *args):
    # A package that fails to import as a missing one does, first on the path
    # of this process and of the one --check starts.
    hidden = tmp_path / "no_griffe" / "griffe"
    hidden.mkdir(parents=True, exist_ok=True)
    (hidden / "__init__.py").write_text("raise ModuleNotFoundError(\"No module named 'griffe'\", name='griffe')\n")
    return run_interpreter(["-m", "quorvantide", *args], path=[hidden.parent, tmp_path], check=False, cwd=tmp_path)


def test_without_griffe_the_extra_to_install_is_named(tmp_path, make_package):
    pkg = make_package(shop())
    run = without_griffe(tmp_path, pkg, "--diff", "v2", "v3")
    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr == (
        "python -m quorvantide: comparing interfaces needs griffe: pip install 'quorvantide[check]'\n"
    )
    # The other checks still run, and the report says what was left out.
    run = without_griffe(tmp_path, pkg, "--check")
    assert (run.returncode, run.stdout) == (0, "")
    assert run.stderr.splitlines() == [
        "python -m quorvantide: versions not compared: comparing interfaces needs griffe: "
        "pip install 'quorvantide[check]'",
        f"python -m quorvantide: {pkg}: no problem in 1 manager, 3 versions",
    ]
    run = without_griffe(tmp_path, pkg, "--check", "--json")
    assert (run.returncode, json.loads(run.stdout)["interfaces_compared"]) == (0, False)


@pytest.mark.parametrize(
    "when, marks",
    [
        pytest.param(
            "2024-06-01",
            [
                "  v3  2035-01-01 00:00:00  newest: {pkg}.v3; breaks callers of v2 (see --diff v2 v3)",
                "  v2  2025-01-01 00:00:00",
                "  v1  2024-01-01 00:00:00  in force: {pkg}.v1",
            ],
            id="a breaking switch to come",
        ),
        pytest.param(
            "2036-01-01",
            [
                "  v3  2035-01-01 00:00:00  in force, newest: {pkg}.v3",
                "  v2  2025-01-01 00:00:00",
                "  v1  2024-01-01 00:00:00",
            ],
            id="once it came, no mark",
        ),
    ],
)
def test_the_timeline_marks_a_switch_that_breaks_callers(tmp_path, make_package, when, marks):
    pkg = make_package(shop())
    run = quorvantide(tmp_path, pkg, "--at", when)
    assert run.returncode == 0
    assert run.stdout.splitlines()[3:] == [mark.format(pkg=pkg) for mark in marks]


def test_the_json_timeline_holds_the_breaks_to_come(tmp_path, make_package):
    pkg = make_package(shop({"price": "renamed to price_for"}))
    run = quorvantide(tmp_path, pkg, "--at", "2024-06-01", "--json")
    assert run.returncode == 0
    (manager,) = json.loads(run.stdout)["managers"]
    v3, v2, v1 = manager["versions"]
    assert (v2["breaks"], v1["breaks"]) == (None, None)
    # The accepted rename is no break of callers.
    assert v3["breaks"]["previous"] == "v2"
    assert [(change["name"], change["change"], change["line"]) for change in v3["breaks"]["changes"]] == [
        ("label", "required parameter zone added", 9),
        ("Parcel.weigh", "method removed", 13),
    ]


def test_importing_the_library_imports_no_comparison():
    run = run_interpreter(["-X", "importtime", "-c", "import quorvantide.version_manager, quorvantide"])
    imported = {line.rsplit("|", 1)[-1].strip() for line in run.stderr.splitlines()}
    assert "quorvantide.version_manager" in imported
    assert not {name for name in imported if name.startswith(("griffe", "quorvantide._interface"))}
