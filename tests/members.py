"""The members of VersionManager, named once.

Each row is one function set-up makes, in the order it makes them: what the
tests need to know of it (its kind, parameters, defaults, annotations, the
type hints they resolve to, its docstring, whether the logger's decorator is
given it). The tests that check the class as a whole, the way users reach its
members, help(), the stubs, changes made after set-up, the both-ways
operations and the leak hunt all read this table, so a new member is added
here and nowhere else in those tests.
"""

import inspect
from dataclasses import dataclass
from datetime import date, datetime
from types import ModuleType

from quorvantide.version_manager import VersionManager


def docstring(indent, *lines, closing=12):
    """A docstring as the module stores it: a leading line break, each text
    line indented by `indent` spaces, empty lines left empty, and a closing
    line of `closing` spaces."""
    body = "\n".join(" " * indent + line if line else "" for line in lines)
    return "\n" + body + "\n" + " " * closing


GETTER, SETTER, METHOD, STATIC_METHOD = "getter", "setter", "method", "static method"

VERSIONS_ANNOTATION = "dict[str, datetime | date] | list[tuple[str, datetime | date]]"
VERSIONS_HINT = dict[str, datetime | date] | list[tuple[str, datetime | date]]


@dataclass(frozen=True)
class Member:
    name: str
    kind: str
    # The parameters after self (all of them for a static method), and the
    # defaults of the last ones (None: no defaults).
    parameters: tuple[str, ...]
    defaults: tuple[object, ...] | None
    # Annotations as the function holds them (strings), and the type hints
    # typing resolves them to in the module's namespace.
    annotations: dict[str, str]
    hints: dict[str, object]
    doc: str | None

    @property
    def label(self):
        return f"{self.name} {self.kind}" if self.kind in (GETTER, SETTER) else self.name

    @property
    def decorated(self):
        """Set-up hands methods and static methods to the logger's decorator;
        a property's functions go into the property as made."""
        return self.kind in (METHOD, STATIC_METHOD)

    @property
    def takes_self(self):
        return self.kind != STATIC_METHOD

    @property
    def signature(self):
        """The signature inspect gives the function itself."""
        names = ["self"] if self.takes_self else []
        first_default = len(self.parameters) - len(self.defaults or ())
        for index, name in enumerate(self.parameters):
            text = f"{name}: {self.annotations[name]!r}" if name in self.annotations else name
            names.append(text + (" = None" if index >= first_default else ""))
        returns = f" -> {self.annotations['return']!r}" if "return" in self.annotations else ""
        return f"({', '.join(names)}){returns}"

    @property
    def bound_signature(self):
        """The signature of the function bound to an instance."""
        return self.signature.replace("(self, ", "(").replace("(self)", "()")

    def reach(self, cls=VersionManager):
        """The member as a user reaches it through the class: a property's
        getter or setter, or the (decorated) method or static method."""
        if self.kind == GETTER:
            return vars(cls)[self.name].fget
        if self.kind == SETTER:
            return vars(cls)[self.name].fset
        return getattr(cls, self.name)

    def function(self, cls=VersionManager):
        """The function set-up made, the decorator's wrapping removed."""
        return inspect.unwrap(self.reach(cls))


D_INIT = docstring(
    16,
    "Init quorvantide class.",
    "",
    ":param module: current module, usually __name__",
    ":param versions: dict or list[()] containing version name and start-date",
    "    [",
    "        {",
    "        $version-name: $start-date,",
    "        'v1': dateTime(),",
    "        ...",
    "        },",
    "        [",
    "            ($version-name, $start-date),",
    "            ('v1', dateTime()),",
    "        ]",
    "    ]",
    ":return:",
)
D_GET_MODULE = docstring(
    12, "Return imported module/version.", "", ":param module:", ":param version:", ":param current:", ":return:"
)
D_CURRENT = docstring(16, "Return current version of module.", "", ":return: current version of the module")
D_LAST = docstring(16, "Return last version of module.", "", ":return: last version of the module")
D_CALL = docstring(12, "Return current version of module.", "", ":return: current version of the module")

MODULE_RETURNED = ({"return": "ModuleType"}, {"return": ModuleType})

MEMBERS = [
    Member(
        "__init__",
        METHOD,
        ("module", "versions"),
        (None, None),
        {"module": "str", "versions": VERSIONS_ANNOTATION},
        {"module": str, "versions": VERSIONS_HINT},
        D_INIT,
    ),
    Member("module", GETTER, (), None, {"return": "str"}, {"return": str}, None),
    Member("module", SETTER, ("module",), None, {"module": "str"}, {"module": str}, None),
    Member(
        "versions",
        GETTER,
        (),
        None,
        {"return": "list[tuple[str, datetime]]"},
        {"return": list[tuple[str, datetime]]},
        None,
    ),
    Member(
        "versions", SETTER, ("versions",), None, {"versions": VERSIONS_ANNOTATION}, {"versions": VERSIONS_HINT}, None
    ),
    Member(
        "get_module",
        STATIC_METHOD,
        ("module", "version", "current"),
        (None, None),
        {"module": "str", "version": "str", "current": "str", "return": "ModuleType"},
        {"module": str, "version": str, "current": str, "return": ModuleType},
        D_GET_MODULE,
    ),
    Member("current", GETTER, (), None, *MODULE_RETURNED, D_CURRENT),
    Member("last", GETTER, (), None, *MODULE_RETURNED, D_LAST),
    Member("__call__", METHOD, (), None, *MODULE_RETURNED, D_CALL),
]
BY_LABEL = {member.label: member for member in MEMBERS}
# The class's attributes for its members, each once, in the order set-up sets them.
NAMES = list(dict.fromkeys(member.name for member in MEMBERS))
PROPERTIES = {
    name: any(m.kind == SETTER for m in MEMBERS if m.name == name)
    for name in NAMES
    if any(m.kind == GETTER for m in MEMBERS if m.name == name)
}
# The properties without a setter: what a manager reads.
READ_ONLY = [name for name, has_setter in PROPERTIES.items() if not has_setter]
