"""What callers of one version lose in the next: the public interfaces of two
version modules compared, name by name, with griffe.

griffe reads the modules' source without running it. Where the source does
not show the interface as the imported module has it (a module `__getattr__`,
an `__all__` or names made at run time), both modules are read again from
their imported objects, and the comparison says so.

The public interface of a version module is its `__all__` where it defines
one. Otherwise it is every name not starting with "_" that the module
defines, and every name it imports from its own top-level package, since
versions commonly share code that callers reach through each version alike;
modules, and names imported from other packages (`date` from `datetime`),
are left out.

griffe is imported only here, and this module only by the command line, so
that importing quorvantide costs what it did.
"""

from __future__ import annotations

import contextlib
import dataclasses
import logging
import re
from collections.abc import Iterator
from dataclasses import dataclass, field
from types import ModuleType
from typing import TYPE_CHECKING, Any

from quorvantide import _failures

if TYPE_CHECKING:
    from quorvantide._judge import Problem

EXTRA = "quorvantide[check]"

# Where a version declares the breaks it makes on purpose: names of its
# predecessor's interface mapped to the reason, shown beside each break.
ACCEPTED = "__accepted_breaks__"

READ_FROM_SOURCE = "source"
READ_FROM_IMPORTS = "imported modules"


class GriffeMissing(Exception):
    def __init__(self) -> None:
        super().__init__(f"comparing interfaces needs griffe: pip install '{EXTRA}'")


@dataclass(frozen=True)
class Change:
    """One difference between the interfaces of two versions."""

    name: str  # as callers write it after the module: "price", "Tariff.surcharge"
    kind: str  # a fixed word for programs: "removed", "parameter-added-required", ...
    breaking: bool
    what: str  # in words: "function removed", "required parameter zone added"
    file: str | None  # in the newer version, or where the changed object lives
    line: int | None
    accepted: str | None = None  # the reason given in __accepted_breaks__
    read_from: str = READ_FROM_SOURCE  # how both interfaces were read

    def where(self) -> str:
        if self.file is None:
            return ""
        return f" (at {self.file}:{self.line})" if self.line else f" (at {self.file})"

    def text(self) -> str:
        """The change on one line, as the reports show it."""
        return f"{self.name}: {self.what}{self.where()}"

    def as_data(self) -> dict[str, object]:
        return {
            "name": self.name,
            "kind": self.kind,
            "breaking": self.breaking,
            "change": self.what,
            "file": self.file,
            "line": self.line,
            "accepted": self.accepted,
            "read_from": self.read_from,
        }


@dataclass
class Comparison:
    older: str  # module names
    newer: str
    read_from: str  # READ_FROM_SOURCE or READ_FROM_IMPORTS
    why_imports: str | None = None  # what the source could not show
    changes: list[Change] = field(default_factory=list)
    # Faults of the newer version's __accepted_breaks__, in words.
    acceptance_faults: list[str] = field(default_factory=list)

    @property
    def breaks(self) -> list[Change]:
        """The breaking changes that no declaration accepts."""
        return [change for change in self.changes if change.breaking and change.accepted is None]

    @property
    def accepted(self) -> list[Change]:
        return [change for change in self.changes if change.breaking and change.accepted is not None]

    def read_from_text(self) -> str:
        if self.read_from == READ_FROM_SOURCE:
            return "read from the source"
        return f"read from the imported modules ({self.why_imports})"


def _griffe() -> Any:
    try:
        import griffe
    except ImportError:
        raise GriffeMissing() from None
    return griffe


@contextlib.contextmanager
def _quiet() -> Iterator[None]:
    # griffe logs what it cannot resolve (names from other packages, which
    # are not part of the interface): no reader of the report needs that.
    log = logging.getLogger("griffe")
    saved = log.disabled
    log.disabled = True
    try:
        yield
    finally:
        log.disabled = saved


class Reader:
    """Reads version modules with griffe, each package once per reader."""

    def __init__(self) -> None:
        self._griffe = _griffe()
        self._loaders: dict[bool, Any] = {}

    def _module(self, name: str, inspect: bool) -> Any:
        loader = self._loaders.get(inspect)
        if loader is None:
            loader = self._loaders[inspect] = self._griffe.GriffeLoader(force_inspection=inspect)
        with _quiet():
            try:
                return loader.modules_collection.get_member(name)
            except (KeyError, ValueError, AttributeError):
                pass
            loader.load(name)
            loader.resolve_aliases(external=False, implicit=False)
            return loader.modules_collection.get_member(name)

    def compare(self, older: ModuleType, newer: ModuleType) -> Comparison:
        """The differences between the interfaces of `older` and `newer`,
        breaking and not; the breaks `newer` accepts carry the reason."""
        old_name, new_name = older.__name__, newer.__name__
        old = new = None
        why = None
        try:
            old, new = self._module(old_name, False), self._module(new_name, False)
            why = _unseen(old, older) or _unseen(new, newer)
        except Exception as error:
            # A module griffe cannot find or parse as a file (built at run
            # time, or from a zip): what it offers is read from the objects.
            why = f"the source cannot be read: {_failures.describe(error)}"
        if why is not None:
            old, new = self._module(old_name, True), self._module(new_name, True)
        comparison = Comparison(old_name, new_name, READ_FROM_SOURCE if why is None else READ_FROM_IMPORTS, why)
        for module, imported in ((old, older), (new, newer)):
            _mark_public(module, imported)
        with _quiet():
            changes = [*_breaks(self._griffe, old, new), *_hidden(old, new), *_additions(old, new, new, "")]
        comparison.changes = [
            dataclasses.replace(change, read_from=comparison.read_from)
            for change in changes
            if not _served(change, newer)
        ]
        _apply_acceptances(comparison, newer)
        return comparison


def available() -> bool:
    """Whether griffe can be imported, so that versions can be compared."""
    try:
        _griffe()
    except GriffeMissing:
        return False
    return True


def judge_versions(attribute: str, imported: list[tuple[int, object, ModuleType | None]]) -> list[Problem]:
    """The judge's findings about one table's interfaces: each version
    against the one before it in start order. `imported` holds each entry's
    place in the table, its name and its module (None when it cannot be
    imported: that is reported as such, and not compared). Without griffe,
    nothing: the command line says the comparison was left out."""
    from quorvantide._judge import Problem, name_text

    try:
        reader = Reader()
    except GriffeMissing:
        return []
    found: list[Problem] = []
    # The table runs from the latest start to the earliest.
    in_start_order = sorted(imported, key=lambda entry: -entry[0])
    for (_, older_name, older), (index, newer_name, newer) in zip(in_start_order, in_start_order[1:]):
        if older is None or newer is None or older is newer:
            continue
        try:
            comparison = reader.compare(older, newer)
        except Exception as error:
            file, line = _failures.location(error)
            message = f"cannot be compared with {name_text(older_name)}: {_failures.describe_where(error)}"
            found.append(Problem(attribute, newer_name, "interface", message, file, line, index, error, older_name))
            continue
        for fault in comparison.acceptance_faults:
            file = _shown(getattr(newer, "__file__", None))
            found.append(Problem(attribute, newer_name, "interface", fault, file, None, index, None, older_name))
        for change in comparison.changes:
            if change.breaking:
                kind = "interface" if change.accepted is None else "accepted"
                found.append(
                    Problem(
                        attribute,
                        newer_name,
                        kind,
                        change.text(),
                        change.file,
                        change.line,
                        index,
                        None,
                        older_name,
                        change,
                    )
                )
    return found


def compare(older: ModuleType, newer: ModuleType) -> Comparison:
    """Compares two version modules, as Reader().compare does."""
    return Reader().compare(older, newer)


def _served(change: Change, module: ModuleType) -> bool:
    """Whether a name that looks removed is still served by the module's
    __getattr__, which no reading of the module can list."""
    if change.kind != "removed" or "." in change.name or "__getattr__" not in vars(module):
        return False
    try:
        getattr(module, change.name)
    except Exception:
        return False
    return True


def _public_runtime_names(module: ModuleType) -> set[str]:
    return {name for name in vars(module) if not name.startswith("_")}


def _unseen(static: Any, imported: ModuleType) -> str | None:
    """Why the source does not show the interface that `imported` has, or
    None when it does."""
    namespace = vars(imported)
    if "__getattr__" in namespace:
        return f"{imported.__name__} defines __getattr__"
    declared = namespace.get("__all__")
    if declared is not None:
        try:
            runtime = [str(name) for name in declared]
        except TypeError:
            runtime = []
        written = [str(getattr(name, "name", name)) for name in (static.exports or ())]
        if runtime != written:
            return f"the __all__ of {imported.__name__} is made at run time"
    made = sorted(_public_runtime_names(imported) - set(static.members))
    if made:
        return f"{imported.__name__} makes {', '.join(made)} at run time"
    gone = sorted({name for name in static.members if not name.startswith("_")} - set(namespace))
    if gone:
        return f"{imported.__name__} does not have {', '.join(gone)} once imported"
    return None


def _top(dotted: str) -> str:
    return dotted.partition(".")[0]


def _mark_public(module: Any, imported: ModuleType) -> None:
    """Decides which module-level names are the interface where the module
    has no __all__ (with one, griffe follows it)."""
    if module.exports:
        return
    namespace = vars(imported)
    for name, member in module.members.items():
        if name.startswith("_") or isinstance(namespace.get(name), ModuleType):
            member.public = False
        elif member.is_alias:
            member.public = _top(str(member.target_path)) == _top(module.path)
        elif member.is_module:
            member.public = False


def _shown(path: Any) -> str | None:
    return None if path is None else _failures.shown(str(path))


def _located(obj: Any) -> tuple[str | None, int | None]:
    """The file and line of an object griffe read; for an alias, the line
    that imports it."""
    try:
        if obj.is_alias:
            return _shown(obj.parent.filepath), obj.alias_lineno
        path = obj.filepath
    except Exception:
        return None, None
    if isinstance(path, list):  # a namespace package
        path = path[0] if path else None
    return _shown(path), obj.lineno


def _name_in(module: Any, path: str) -> str:
    """The name by which callers reach the object at `path` through `module`:
    its own, or that of the module's import of it."""
    prefix = f"{module.path}."
    if path.startswith(prefix):
        return path[len(prefix) :]
    for name, member in module.members.items():
        if member.is_alias and member.is_public:
            target = str(member.target_path)
            if path == target or path.startswith(target + "."):
                return f"{name}{path[len(target) :]}"
    return path


def _kind_word(obj: Any) -> str:
    try:
        kind = str((obj.final_target if obj.is_alias else obj).kind.value)
    except Exception:
        return "name"
    if kind == "function" and obj.parent is not None and getattr(obj.parent, "is_class", False):
        return "method"
    return kind


def _ordinal(number: int) -> str:
    suffix = "th" if 10 <= number % 100 <= 20 else {1: "st", 2: "nd", 3: "rd"}.get(number % 10, "th")
    return f"{number}{suffix}"


def _removed_location(old_member: Any, new: Any) -> tuple[str | None, int | None]:
    """Where a removed name would be in the newer version: its class there,
    or the module (at its __all__ when it has one)."""
    parent_path = _name_in(old_member.parent.module, old_member.parent.path) if not old_member.parent.is_module else ""
    container = new
    if parent_path:
        with contextlib.suppress(Exception):
            container = new.get_member(parent_path)
    if container is new:
        declared = new.members.get("__all__")
        file, _ = _located(new)
        return file, (declared.lineno if declared is not None and not declared.is_alias else 1)
    return _located(container)


def _breaks(griffe: Any, old: Any, new: Any) -> Iterator[Change]:
    kinds = griffe.BreakageKind
    for breakage in griffe.find_breaking_changes(old, new):
        kind = breakage.kind
        obj = breakage.obj
        if kind is kinds.OBJECT_REMOVED:
            name = _name_in(old, obj.path)
            file, line = _removed_location(obj, new)
            yield Change(name, "removed", True, f"{_kind_word(obj)} removed", file, line)
            continue
        name = _name_in(new, obj.path)
        file, line = _located(obj)
        before, after = breakage.old_value, breakage.new_value
        if kind is kinds.PARAMETER_REMOVED:
            what, word = f"parameter {before.name} removed", "parameter-removed"
        elif kind is kinds.PARAMETER_MOVED:
            numbers = [int(n) + 1 for n in re.findall(r"-?\d+", breakage.details)[:2]]
            moved = f" from {_ordinal(numbers[0])} to {_ordinal(numbers[1])} place" if len(numbers) == 2 else ""
            what, word = f"parameter {before.name} moved{moved}", "parameter-moved"
        elif kind is kinds.PARAMETER_CHANGED_KIND:
            what = f"parameter {before.name} was {before.kind.value}, now {after.kind.value}"
            word = "parameter-kind-changed"
        elif kind is kinds.PARAMETER_CHANGED_DEFAULT:
            what = f"default of {before.name} changed from {before.default} to {after.default}"
            word = "parameter-default-changed"
        elif kind is kinds.PARAMETER_CHANGED_REQUIRED:
            what, word = f"parameter {before.name} lost its default, now required", "parameter-now-required"
        elif kind is kinds.PARAMETER_ADDED_REQUIRED:
            what, word = f"required parameter {after.name} added", "parameter-added-required"
        elif kind is kinds.RETURN_CHANGED_TYPE:
            if after is None:
                what = f"return annotation {before} removed"
            else:
                what = f"return type changed from {before} to {after}"
            word = "return-type-changed"
        elif kind is kinds.OBJECT_CHANGED_KIND:
            what, word = f"was {_article(before.value)}, now {_article(after.value)}", "kind-changed"
        elif kind is kinds.CLASS_REMOVED_BASE:
            # As the class statement writes them.
            kept = {str(base) for base in after}
            gone = [str(base) for base in before]
            gone = [base for base in gone if base not in kept] or gone
            plural = "es" if len(gone) > 1 else ""
            what, word = f"base class{plural} {', '.join(gone)} removed", "base-removed"
        elif kind is kinds.ATTRIBUTE_CHANGED_TYPE:
            what, word = f"type changed from {before} to {after}", "type-changed"
        else:
            what, word = f"{kind.value}: {before} -> {after}", str(kind.name).lower().replace("_", "-")
        yield Change(name, word, True, what, file, line)


def _hidden(old: Any, new: Any) -> Iterator[Change]:
    """Names still defined in the newer module but no longer part of its
    interface, which griffe, comparing objects, does not report."""
    new_members = new.members
    for name, member in old.members.items():
        after = new_members.get(name)
        try:
            if after is None or not member.is_public or after.is_public:
                continue
        except Exception:
            continue
        file, line = _removed_location(member, new)
        what = "left out of __all__" if new.exports else f"{_kind_word(member)} no longer public"
        yield Change(name, "removed", True, what, file, line)


def _article(word: str) -> str:
    return f"an {word}" if word[:1] in "aeiou" else f"a {word}"


def _additions(old: Any, new: Any, module: Any, prefix: str) -> Iterator[Change]:
    """Names and optional parameters that `new` offers beyond `old`: no
    caller of `old` can be broken by them."""
    try:
        old_members, new_members = old.all_members, new.all_members
    except Exception:
        return
    for name, member in new_members.items():
        try:
            public = member.is_public
        except Exception:
            public = False
        if not public or (new.is_module and name.startswith("__")):
            continue
        before = old_members.get(name)
        try:
            was_public = before is not None and before.is_public
        except Exception:
            was_public = True
        shown = f"{prefix}{name}"
        if not was_public:
            file, line = _located(member)
            yield Change(shown, "added", False, f"{_kind_word(member)} added", file, line)
            continue
        try:
            old_target = before.final_target if before.is_alias else before
            new_target = member.final_target if member.is_alias else member
        except Exception:
            continue
        if old_target.path == new_target.path and old_target is not new_target and old_target.is_alias:
            continue
        if old_target.is_class and new_target.is_class:
            yield from _additions(old_target, new_target, module, f"{shown}.")
        elif old_target.is_function and new_target.is_function:
            known = {parameter.name for parameter in old_target.parameters}
            for parameter in new_target.parameters:
                if parameter.name not in known and not parameter.required:
                    file, line = _located(new_target)
                    yield Change(
                        shown, "parameter-added", False, f"optional parameter {parameter.name} added", file, line
                    )


def _apply_acceptances(comparison: Comparison, newer: ModuleType) -> None:
    declared = vars(newer).get(ACCEPTED)
    if declared is None:
        return
    where = f"{ACCEPTED} of {newer.__name__}"
    if not isinstance(declared, dict) or not all(
        isinstance(key, str) and isinstance(value, str) for key, value in declared.items()
    ):
        comparison.acceptance_faults.append(f"{where} must be a dict of names to reasons (str: str), not {declared!r}")
        return
    used: set[str] = set()
    changes = []
    for change in comparison.changes:
        reason = None
        if change.breaking:
            for key, text in declared.items():
                if change.name == key or change.name.startswith(key + "."):
                    reason = text
                    used.add(key)
                    break
        changes.append(change if reason is None else _with_reason(change, reason))
    comparison.changes = changes
    for key in declared:
        if key not in used:
            comparison.acceptance_faults.append(
                f"{where} accepts a break of {key}, but {key} breaks nothing that {comparison.older} offers"
            )


def _with_reason(change: Change, reason: str) -> Change:
    return dataclasses.replace(change, accepted=reason)
