// Shortcuts past the interpreter's generic machinery on the hot paths.
//
// Each applies only while its outcome cannot differ from the generic path:
// the instance's class is still exactly as set-up built it (checked through
// the class's version tag, which the interpreter resets on any change to the
// class), its properties still hold the original functions, and
// import_module is still the standard one. Otherwise the caller takes the
// generic path, and every observable step happens as usual.
#pragma once

#include "../../common/ref.hpp"

namespace quorvantide::vm::shortcuts {

// Records what set-up built, once the class exists. Never fails: whatever
// cannot be recorded simply leaves its shortcut off.
void capture(PyObject* cls) noexcept;
void clear() noexcept;

enum class Slot { Module, Versions };

// self.module / self.versions through the original getter, when that runs
// no Python code and succeeds (the result test included).
bool read_property(PyObject* self, Slot slot, PyObject*& value) noexcept;

// self._VersionManager__<slot>, read or assigned as Python code does it:
// straight through the slot when that runs no Python code, as an ordinary
// attribute otherwise. Null / false with an exception set on failure.
Ref get_slot(PyObject* self, Slot slot) noexcept;
bool set_slot(PyObject* self, Slot slot, PyObject* value) noexcept;

// Whether `self.module = value` (or versions) would run the original setter.
bool has_own_setter(PyObject* self, Slot slot) noexcept;
// Whether `self.current` would run the original getter.
bool has_own_current(PyObject* self) noexcept;

// What `cls.get_module` evaluates to, borrowed, when finding it runs no
// Python code; null otherwise.
PyObject* get_module_of(PyObject* cls) noexcept;
// The function set-up made for get_module, before staticmethod and the
// logging decorator.
PyObject* original_get_module() noexcept;

// The module importlib.import_module(name) returns at once, straight from
// sys.modules, when `import_module` is the standard function and `name` is
// imported and initialised already. Null with no exception set when the
// import must run; null with an exception set if reading sys.modules failed
// as it would in the import itself.
Ref imported(PyObject* import_module, PyObject* name) noexcept;

}  // namespace quorvantide::vm::shortcuts
