"""The name that `current` and `last` pass to `get_module` as its `current`
argument: a table entry of this name (or None) calls the package's own
function of this name instead of importing a submodule. The extension
spells it once, in C++ (version_manager/state.cpp); the Python code of the
package and its call logger take it from here."""

MARKER = "#"
